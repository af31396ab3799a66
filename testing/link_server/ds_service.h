// The data-sync service of the loopback link server: it attaches the pid of
// a connection's data-sync bind, keeps sessions by (type, key) with their
// members, node maps, resources, message groups and message-queue subjects,
// answers every client request and routes session data and commands by
// destination kind (a member's node, a channel, a server node).
//
// Addressing: the service's switcher is the node (1 << 41) | (1 << 30), its
// top server 0x20000000000; attached pids are terminal nodes
// (1 << 30) | (n << 8) below the switcher, n counting from 1 (a pid keeps
// its n unless the script renumbers). Switcher-level traffic of every
// client uses endpoint kSwitcherEndpoint; each session gets its own
// endpoint from 2 upwards, never given twice unless the script says so.
// Channel 1 of a session is its default broadcast channel (type 1); its
// message groups get channels 2 to 255 (type 2).
//
// Not thread-safe: every call but records() runs on the link server's
// thread, which also runs the sink's calls back.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/link_server/link_test_server.h"

namespace dsmsg {
class Message;
}
namespace hxmsg {
class Data;
class Message;
}

namespace vela::testing {

// Results the service answers with (besides the script's forced ones).
enum DsResult : uint32_t {
  kDsOk = 0,
  kDsBadRequest = 2,     // malformed request: empty or over-long key or id, pid not the sender's
  kDsNotMember = 3,      // the sender is not a member of the session or group
  kDsNoSession = 4,      // no session of that (type, key)
  kDsTargetGone = 5,     // the command's addressed member is not in the session
  kDsFull = 6,           // a bound was reached (sessions, endpoints, channels, entries)
  kDsQueueClosed = 7,    // publish to a subject whose maximum queue size is 0
};

constexpr uint64_t kDsTopServerNode = uint64_t{1} << 41;
constexpr uint64_t kDsSwitcherNode = (uint64_t{1} << 41) | (uint64_t{1} << 30);
constexpr uint32_t kDsSwitcherEndpoint = 1;
constexpr int32_t kDsBroadcastChannel = 1;

inline uint64_t DsTerminalNode(uint32_t n) { return (uint64_t{1} << 30) | (uint64_t{n} << 8); }

class DsService {
 public:
  using Script = LinkTestServer::DsScript;
  using Record = LinkTestServer::DsRecord;
  using Member = LinkTestServer::DsMember;

  // What the service needs of the link server, all on its thread: send a
  // data frame to a connection, drop a connection, run a task later.
  struct Sink {
    std::function<void(uint64_t peer, uint32_t priority, const std::string& envelope)> send;
    std::function<void(uint64_t peer)> drop;
    std::function<void(int delay_ms, std::function<void()> task)> later;
  };

  // The identity a connection's hello token gives.
  struct Identity {
    std::string id;  // "tokenId"
    std::string uid;
    std::string name;
  };

  explicit DsService(Sink sink);
  ~DsService();
  DsService(const DsService&) = delete;
  DsService& operator=(const DsService&) = delete;

  void SetScript(const Script& script);
  // Whether a Bind{2, pid} on a connection of that identity is accepted.
  bool PidAllowed(const Identity& identity, const std::string& pid) const;
  // Attaches the pid on the connection (after its BindAck{2, 0}): a pid
  // already attached there is confirmed again, another one is detached
  // first, and the same pid on another connection moves here.
  void Attach(uint64_t peer, const std::string& pid, const Identity& identity);
  // The connection ended. A clean end (the client's Close frame) detaches
  // the pid and ends its memberships; a lost one keeps them for the
  // re-attach.
  void OnPeerGone(uint64_t peer, bool clean);
  // One data frame's payload from a connection. False when the script's
  // kill discarded it unhandled, as if it had never been read.
  bool OnData(uint64_t peer, uint32_t priority, const std::string& envelope);

  uint32_t CreateSession(int type, const std::string& key, const std::string& custom_data,
                         const std::vector<std::string>& pids);
  bool CloseSession(int type, const std::string& key);
  bool ServiceStatus(int type, const std::string& key, int status, const std::string& data);
  bool CreateGroup(int type, const std::string& key, const std::string& group);
  bool DestroyGroup(int type, const std::string& key, const std::string& group);
  bool SwitcherUpdate(int type, const std::string& key);
  bool SendRaw(const std::string& pid, const std::string& envelope, uint32_t priority);
  bool Kill(const std::string& pid);

  // Session data from the top server on the group's channel to every
  // member of the group.
  bool GroupData(int type, const std::string& key, const std::string& group, const std::string& data);

  // Members of the service's own (testing/link_server/ds_actors.h). A
  // virtual connection is taken by Attach and OnData like a link
  // connection; what the service sends it reaches `deliver` on this thread,
  // in order, once the call that sent it has returned (so a member's answer
  // never lands inside the service's own loops).
  uint64_t OpenVirtualPeer(std::function<void(const std::string& envelope)> deliver);
  // A clean end of the virtual connection: its pid leaves its sessions.
  void CloseVirtualPeer(uint64_t peer);

  // Happenings the service reports, on this thread, once it has handled
  // them; any member may be empty.
  struct Observer {
    // A pid attached on a link connection (not a virtual one).
    std::function<void(const std::string& pid)> attached;
    // Session data a member sent to a server node (the top server or the
    // switcher): nobody is there to deliver it to.
    std::function<void(const std::string& pid, int type, const std::string& key, uint64_t to,
                       const std::string& data)>
        server_data;
    // A group join (join true) or leave was answered with `result`.
    std::function<void(const std::string& pid, int type, const std::string& key, const std::string& group,
                       bool join, uint32_t result)>
        group;
  };
  int AddObserver(Observer observer);
  void RemoveObserver(int id);

  std::vector<Member> members(int type, const std::string& key) const;
  uint32_t endpoint(int type, const std::string& key) const;
  uint64_t node_id(const std::string& pid) const;
  std::vector<std::string> attached() const;
  // Attached pids of link connections only.
  std::vector<std::string> attached_links() const;
  std::string pid_of_node(uint64_t node) const;  // empty: none
  std::vector<std::string> group_members(int type, const std::string& key, const std::string& group) const;

  // Any thread.
  std::vector<Record> records() const;
  void ClearRecords();

  // Bounds on what clients can make the service hold.
  static constexpr size_t kMaxSessions = 1024;
  static constexpr size_t kMaxKeySize = 128;
  static constexpr size_t kMaxResources = 10000;
  static constexpr size_t kMaxSubjects = 1000;
  static constexpr int kMaxQueueSize = 10000;
  static constexpr size_t kMaxRecords = 200000;
  static constexpr int kMaxFragments = 1000;

 private:
  using Key = std::pair<int, std::string>;
  struct User {
    std::string pid;
    uint32_t terminal = 0;
    uint64_t node = 0;
    uint64_t peer = 0;  // 0: not attached
    std::string uid;
    std::string name;
    uint32_t data_frames = 0;  // for the script's kill
  };
  struct SessionMember {
    uint64_t node = 0;  // node the member joined from
    bool joined = false;
  };
  struct Group {
    int32_t channel = 0;
    std::set<std::string> members;
  };
  struct QueuedMessage {
    uint32_t seq = 0;
    std::string pid;
    uint64_t node = 0;
    std::string data;
  };
  struct Subject {
    int max_size = 0;
    uint32_t next_seq = 1;
    std::deque<QueuedMessage> messages;
    std::set<std::string> subscribers;
  };
  struct Session {
    int type = 0;
    std::string key;
    uint32_t endpoint = 0;
    std::string custom;
    std::map<std::string, SessionMember> members;  // by pid
    std::map<std::string, Group> groups;
    int32_t next_channel = 2;
    std::map<std::string, std::pair<int32_t, std::string>> resources;  // action, data
    std::map<std::string, Subject> subjects;
  };

  void Log(const std::string& line) const;
  // Keeps `record` (as sent to `sent_to`'s pid when given), with the bytes
  // when the script asks for them.
  void AddRecord(const Record& record, const std::string& envelope, const std::string* sent_to = nullptr);
  void RecordEnvelope(bool from_client, const std::string& pid, const std::string& bytes);
  static Record Describe(bool from_client, const std::string& pid, const hxmsg::Message& hx, int type);

  User* UserByPid(const std::string& pid);
  User* UserByPeer(uint64_t peer);
  User* UserByNode(uint64_t node);
  Session* FindSession(int type, const std::string& key);
  Session* SessionByEndpoint(uint32_t endpoint);
  Session* MakeSession(int type, const std::string& key);
  void EraseSession(const Key& key);
  uint32_t NextEndpoint();

  // Sends a dsmsg message from the service (from_node with endpoint) to a
  // user's node with the endpoint; nothing when the user is not attached.
  void SendTo(const User& user, uint32_t endpoint, uint64_t from_node, dsmsg::Message& message,
              uint32_t priority = 1);
  void SendToChannel(const User& user, uint32_t endpoint, int32_t channel, dsmsg::Message& message,
                     uint32_t priority = 1);
  // Sends bytes the service made or forwards, recorded as `described`
  // unless the script mutates them.
  void SendEnvelope(const User& user, uint32_t priority, const std::string& bytes, const Record* described);

  void SendAttachConfirm(User& user, bool known);
  void SendSwitcherNodeMaps(const User& user);
  void SendSwitcherNodeChange(const User& user, bool join, uint64_t node);
  void SendSessionCreated(const User& user, const Session& session);
  void SendSessionClosed(const User& user, const Session& session);
  void SendSnapshot(const User& user, const Session& session);
  void SendNodeChange(const Session& session, const std::string& about, uint64_t node, bool join);
  void RemoveMember(Session& session, const std::string& pid, bool tell_others);
  void ForgetMemberships(const std::string& pid);

  // An envelope of the attached user `u`'s connection.
  void Handle(User* u, uint32_t priority, const std::string& envelope);
  void Dispatch(const std::string& pid, uint32_t priority, const hxmsg::Data& data, dsmsg::Message& message,
                bool parsed, const std::string& envelope, const Record& in);
  void Route(User& sender, uint32_t priority, uint64_t from, uint64_t to, bool echo, const std::string& bytes,
             const Record& in);
  void HandleRequest(const std::string& pid, const hxmsg::Data& data, dsmsg::Message& message);
  void HandleJoin(User& user, const dsmsg::Message& message);
  void HandleLeave(User& user, const dsmsg::Message& message);
  void HandleClose(User& user, const dsmsg::Message& message);
  void HandleCommand(User& user, Session& session, const dsmsg::Message& message);
  void HandleResource(User& user, Session& session, const dsmsg::Message& message);
  void HandleSubscribe(User& user, Session& session, const dsmsg::Message& message);
  void HandlePublish(User& user, Session& session, const dsmsg::Message& message);
  void HandleQueueSize(User& user, Session& session, const dsmsg::Message& message);
  void HandleGroupJoin(User& user, Session& session, const dsmsg::Message& message);
  void HandleGroupLeave(User& user, Session& session, const dsmsg::Message& message);
  bool Forced(int type, uint32_t* result) const;
  // Every envelope to a connection goes through here: a link connection's
  // to the sink, a virtual one's to its queue.
  void Deliver(uint64_t peer, uint32_t priority, const std::string& bytes);
  void DrainVirtual();
  std::vector<Observer> Observers() const;

  Sink sink_;
  Script script_;
  int kills_ = 0;  // connections the script's kill dropped
  std::map<std::string, User> users_;  // by pid, attached or not
  std::map<uint64_t, std::string> peers_;  // connection to attached pid
  uint32_t next_terminal_ = 1;
  std::map<Key, Session> sessions_;
  std::map<uint32_t, Key> endpoints_;
  uint32_t next_endpoint_ = 2;
  std::set<uint32_t> retired_endpoints_;

  static constexpr uint64_t kFirstVirtualPeer = uint64_t{1} << 62;
  uint64_t next_virtual_peer_ = kFirstVirtualPeer;
  std::map<uint64_t, std::function<void(const std::string&)>> virtual_peers_;
  std::deque<std::pair<uint64_t, std::string>> virtual_inbox_;
  bool drain_posted_ = false;
  std::map<int, Observer> observers_;
  int next_observer_ = 1;

  mutable std::mutex records_mutex_;
  std::deque<Record> records_;  // a ring once full
  size_t records_oldest_ = 0;   // where the ring starts
  bool records_full_logged_ = false;
};

}  // namespace vela::testing
