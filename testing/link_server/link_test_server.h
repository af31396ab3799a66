// Test support: a loopback link-protocol server over WebSocket (ws or wss)
// or over QUIC (our engine in server role, ALPN "channel-interop") on
// 127.0.0.1 or ::1, started and stopped by the test that uses it. It is
// scriptable (hello and bind answers, pings, rpc answers, server closes,
// killed connections, raw bytes). Its data-sync side is one of two:
// - the raw relay (the default): a client whose data-sync channel is bound
//   gets an attach confirmation, and every data frame is relayed to every
//   other bound client;
// - the data-sync service (Script::ds_service, testing/link_server/
//   ds_service.h): attachments, sessions, node maps, routing, commands,
//   resources, message groups and queues, with scripted faults (DsScript)
//   and a record of every message it decoded or sent (DsRecord).
// On either, a numbered data frame at or below the highest read in its
// binding's numbering (the pid and epoch of the connection's latest
// data-sync bind) is a copy the client sent again: it is dropped unread.
// Its signal channel answers from the script, or, in the conference mode
// (Script::conference), from a conference such as the bridge to the
// conference fixture.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vela::testing {

class DsService;

// A conference that takes the signal-channel requests of the link server's
// connections (LinkTestServer::Script::conference), e.g. the bridge to the
// conference fixture (testing/link_server/conference_bridge.h).
class LinkConference {
 public:
  // What the server lends the conference. Any thread; a call for a
  // connection that is gone, or once the server stops, does nothing.
  struct Outlet {
    // The answer to request `id` of connection `peer`.
    std::function<void(uint64_t peer, uint64_t id, const std::string& method, const std::string& payload)> answer;
    // A server request (a notification) to connection `peer`.
    std::function<void(uint64_t peer, const std::string& method, const std::string& payload, bool need_response)>
        push;
    // Runs `readable` on the server's thread whenever `fd` has input, from
    // then until `unwatch(fd)`, which returns once no call runs any more.
    // False (nothing watched) where the server's thread takes no such
    // descriptor; the conference then reads it on a thread of its own.
    // Called on the server's thread.
    std::function<bool(int fd, std::function<void()> readable)> watch;
    std::function<void(int fd)> unwatch;
  };
  virtual ~LinkConference() = default;
  // Each call below runs on the server's thread. Attach comes first, once
  // per server; Detach when the server stops or takes another conference.
  virtual void Attach(Outlet outlet) = 0;
  // `hello_token`: the token of the connection's hello.
  virtual void OnRequest(uint64_t peer, const std::string& hello_token, uint64_t id, const std::string& method,
                         const std::string& payload) = 0;
  // Connection `peer` bound its signal channel: its requests may follow.
  virtual void OnSignalBound(uint64_t /*peer*/) {}
  virtual void OnGone(uint64_t peer) = 0;
  virtual void Detach() = 0;
};

class LinkTestServer {
 public:
  // kQuicAndWebSocket: one server on both, QUIC on port() and wss on
  // websocket_port() (another number), as a link server offers the WebSocket
  // fallback beside QUIC; the connections of both share one service.
  enum class Transport { kWebSocket, kQuic, kQuicAndWebSocket };

  struct Options {
    Transport transport = Transport::kWebSocket;
    bool tls = true;  // WebSocket: wss instead of ws (QUIC always has TLS)
    std::string cert_file;  // PEM, for tls
    std::string key_file;
    bool ipv6 = false;
  };

  struct Script {
    bool answer_hello = true;
    uint32_t hello_code = 0;
    // The hello's answer is sent so many milliseconds after the hello.
    int hello_delay_ms = 0;
    uint32_t bind_signal_code = 0;
    uint32_t bind_ds_code = 0;
    bool answer_pings = true;
    bool answer_requests = true;
    // Each answer is sent twice.
    bool duplicate_responses = false;
    // Answer payload for a client request; unset: the request's payload.
    std::function<std::string(const std::string& method, const std::string& payload)> responder;
    // pids of the attach confirmations, one per data-sync bind in order; the
    // last one repeats ("pid" when empty). Raw relay only.
    std::vector<std::string> attach_pids;
    // Data-sync traffic goes to the data-sync service instead of the raw
    // relay. Set it before the clients bind.
    bool ds_service = false;
    // Signal-channel requests go to this conference (the conference mode)
    // instead of the answers above; it pushes its notifications. Either
    // data-sync option goes with it.
    std::shared_ptr<LinkConference> conference;
  };

  // Faults and choices of the data-sync service. Message types are dsmsg
  // MessageType values; a request type names the client's request.
  struct DsScript {
    // Requests of these types are dropped unanswered.
    std::set<int> drop_types;
    // Requests of these types are handled after so many milliseconds
    // (later requests of other types go ahead).
    std::map<int, int> delay_ms;
    // Results forced on requests of these types, answered instead of
    // handling them: 4 (the attach confirmation), 10 join, 12 leave, 14
    // close, 17 command, 24 group join, 26 group leave, 34 resource, 38
    // subscribe, 41 publish (as a publish failure), 43 queue size.
    std::map<int, uint32_t> results;
    // The attach confirmation names another pid than the one bound.
    bool wrong_pid = false;
    // Node-map snapshots of sessions go out in this many fragments (at
    // least 1; fragments beyond the members are empty).
    int snapshot_fragments = 1;
    // Every SessionClosed is sent twice.
    bool duplicate_session_closed = false;
    // What the attach confirmation of a pid that was attached before lists:
    // its memberships; none, and the service forgets them ("amnesia"); or
    // the sessions in reattach_sessions, the pid becoming a member of those
    // and no other.
    enum class Reattach { kMemberships, kNone, kListed };
    Reattach reattach = Reattach::kMemberships;
    std::vector<std::pair<int, std::string>> reattach_sessions;
    // A freed session endpoint is given again (lowest first); by default
    // endpoints are never reused.
    bool reuse_endpoints = false;
    // A pid that attaches again gets a new terminal number (by default it
    // keeps its node id).
    bool renumber_on_reattach = false;
    // Pids a Bind{2} may name besides its connection's token identity;
    // any_pid accepts every pid.
    std::set<std::string> extra_pids;
    bool any_pid = false;
    // The connection of kill_pid is dropped when its kill_after-th data
    // frame since this script was set (or since its attach, if later)
    // arrives; that frame is not handled, nor is anything behind it on the
    // connection (the ping written with it gets no pong).
    std::string kill_pid;
    int kill_after = 0;
    // The kill_after-th frame is handled before the drop: read and acted
    // on, its ping still unread and unanswered (a server that ends between
    // the two, or whose pong is lost with the connection).
    bool kill_after_handling = false;
    // At most so many connections are dropped so (0: each of them).
    int kill_times = 0;
    // Applied to every envelope the service sends, after serializing.
    std::function<void(std::string* envelope)> mutate;
    // Maximum queue size of a new message-queue subject.
    int default_max_queue_size = 100;
    // Records keep the envelope bytes too.
    bool record_bytes = false;
  };

  // One envelope the service decoded (from_client) or sent. For session
  // data it forwards, the type is read from the payload's top level only.
  struct DsRecord {
    bool from_client = false;
    std::string pid;  // the connection's attached pid, empty when none
    int type = 0;     // dsmsg type; kNoPayload or kNoEnvelope when unreadable
    uint32_t envelope_type = 0;  // hxmsg type
    uint64_t from = 0;
    uint64_t to = 0;
    uint32_t priority = 0;
    bool echo = false;
    bool uniform = false;
    std::string envelope;  // the bytes, with DsScript::record_bytes
    static constexpr int kNoPayload = -1;   // payload is not a dsmsg message
    static constexpr int kNoEnvelope = -2;  // bytes are not an hxmsg message
  };

  struct DsMember {
    std::string pid;
    uint64_t node_id = 0;
    bool joined = false;  // false: listed by the service, not joined yet
  };

  struct Hello {
    std::string token;
    bool migrating = false;
  };
  struct Rpc {
    uint64_t id = 0;
    std::string method;
    std::string payload;
  };

  // Null when the server could not start (or QUIC is not built).
  static std::unique_ptr<LinkTestServer> Start(const Options& options);
  virtual ~LinkTestServer() = default;

  virtual uint16_t port() const = 0;
  // The WebSocket listener's port of a kQuicAndWebSocket server (0 else).
  virtual uint16_t websocket_port() const { return 0; }
  virtual void SetScript(const Script& script) = 0;

  // Every call below runs on the server's thread and returns once done.
  // Sends Close{code, reason} and closes every connection.
  virtual void CloseAll(uint32_t code, const std::string& reason) = 0;
  // Drops every connection without a close frame.
  virtual void KillAll() = 0;
  // Sends the bytes as they are to every connection.
  virtual void SendRawAll(const std::string& bytes) = 0;
  // A server request to every connection with a bound signal channel.
  virtual void RequestAll(uint64_t id, const std::string& method, const std::string& payload,
                          bool need_response) = 0;

  virtual int open() const = 0;
  virtual int accepted() const = 0;
  virtual int signal_bound() const = 0;
  virtual int ds_bound() const = 0;
  virtual uint64_t pings() const = 0;
  // Numbered data frames dropped as repeats (Data.seq at or below the
  // highest read in their binding's numbering).
  virtual uint64_t data_repeats() const = 0;
  virtual std::vector<Hello> hellos() const = 0;
  virtual std::vector<Rpc> requests() const = 0;       // client requests
  virtual std::vector<Rpc> answers() const = 0;        // answers to server requests
  virtual std::vector<uint32_t> client_closes() const = 0;

  // The data-sync service. Each call runs on the server's thread and
  // returns once done; a session is named by (type, key).
  virtual void SetDsScript(const DsScript& script) = 0;
  virtual std::vector<DsRecord> ds_records() const = 0;
  virtual void ClearDsRecords() = 0;
  // Creates the session (or takes the existing one), lists the pids as its
  // members and sends SessionCreated to those attached; the session's
  // endpoint, 0 when it cannot be made.
  virtual uint32_t DsCreateSession(int type, const std::string& key, const std::string& custom_data,
                                   const std::vector<std::string>& pids) = 0;
  // SessionClosed to every member; the session is gone.
  virtual bool DsCloseSession(int type, const std::string& key) = 0;
  // ServiceStatus to every joined member.
  virtual bool DsServiceStatus(int type, const std::string& key, int status, const std::string& data) = 0;
  // A group made by the service (GroupCreated to the joined members) and
  // its end (GroupDestroyed to them).
  virtual bool DsCreateGroup(int type, const std::string& key, const std::string& group) = 0;
  virtual bool DsDestroyGroup(int type, const std::string& key, const std::string& group) = 0;
  // SwitcherUpdate with the session's channels to every joined member.
  virtual bool DsSwitcherUpdate(int type, const std::string& key) = 0;
  // A data frame holding `envelope` as it is to the pid's connection.
  virtual bool DsSendRaw(const std::string& pid, const std::string& envelope, uint32_t priority) = 0;
  // Drops the pid's connection without a close frame.
  virtual bool DsKill(const std::string& pid) = 0;
  virtual std::vector<DsMember> ds_members(int type, const std::string& key) const = 0;
  virtual uint32_t ds_endpoint(int type, const std::string& key) const = 0;  // 0: no session
  virtual uint64_t ds_node_id(const std::string& pid) const = 0;             // 0: never attached
  virtual std::vector<std::string> ds_attached() const = 0;                  // attached pids
  // Runs fn with the service on the server's thread and returns once it ran
  // (the service's own members, testing/link_server/ds_actors.h, work so).
  virtual void DsRun(const std::function<void(DsService&)>& fn) = 0;
};

// The data frame payload of the attach confirmation sent for `pid`: an
// hxmsg envelope of kind kData whose payload is a dsmsg attach confirmation
// with result 0.
std::string AttachUserConfirmEnvelope(const std::string& pid);

// The transports behind LinkTestServer::Start.
std::unique_ptr<LinkTestServer> StartWebSocketLinkServer(const LinkTestServer::Options& options);
std::unique_ptr<LinkTestServer> StartQuicLinkServer(const LinkTestServer::Options& options);

}  // namespace vela::testing
