// Link client: the client of the system's own link protocol (authentication,
// keep-alive and channel binding over QUIC or WebSocket). This header is the
// interface the signalling layer and the data-sync adapters program against;
// the implementation lives with the connection layer.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mvx {

// Reasons that a signal channel's connection reports through
// SignalChannelListener::OnDisConnect. Other negative codes (such as -101)
// occur and carry no further meaning here.
enum LinkDisconnectReason : int32_t {
  kLinkClosedByClient = -1,      // Disconnect() of this side
  kLinkAuthFailed = -2,          // the server refused the authentication
  kLinkChannelBindFailed = -3,   // the server refused the channel binding
  kLinkReliableBroken = -50,     // the reliable channel broke
};

// Error code of LinkClientListener::OnError when the reliable link breaks.
constexpr int32_t kLinkErrorReliableBroken = -1001;
// Error code of LinkClientListener::OnError when data-sync envelopes that
// were handed on may not reach the server: refused because nothing carries
// them, or given up with a connection that ended and was not replaced.
constexpr int32_t kLinkErrorDataUndelivered = -1003;

// Options of the link client itself.
struct LinkClientOptions {
  bool enable_reliable = false;
  bool enable_ds = false;
  int32_t ds_msg_timeout_in_ms = 65000;
  int32_t log_level = 1;  // kept for compatibility; not used
};

// Connection types of SignalChannelOptions::connection_type.
enum SignalConnectionType : int32_t {
  kSignalConnectionQuic = 0,
  kSignalConnectionWebSocket = 1,
};

// What one signal channel connects to.
struct SignalChannelOptions {
  int32_t connection_type = kSignalConnectionQuic;
  std::string address;  // an IPv6 address without brackets
  bool is_ipv6 = false;
  uint16_t port = 0;
  bool migrating = false;
  std::string transport_option;  // the conference token; never logged
};

// Listener of a signal channel's connection. Both operations are called on
// the link client's thread.
class SignalChannelListener {
 public:
  virtual ~SignalChannelListener() = default;
  // The link connection is up.
  virtual void OnConnected() = 0;
  // The connection is lost or closed; `reason` is a LinkDisconnectReason or
  // another negative code.
  virtual void OnDisConnect(int32_t reason) = 0;
  // The server answered one of the connection's keepalive pings: the link is
  // alive even while no signalling passes.
  virtual void OnKeepaliveAnswered() {}
};

// A server request handed to a registered handler.
class IEvent {
 public:
  virtual ~IEvent() = default;
  virtual std::string GetMethod() const = 0;
  virtual std::string GetPayload() const = 0;
  // True when the server expects an answer.
  virtual bool NeedResponse() const = 0;
  // Stores the answer payload; the channel sends it after the handler returns.
  virtual void SetResponse(const std::string& payload) = 0;
};

// Request/response messages over one link connection ("rpc service").
class SignalChannel {
 public:
  // Called once, on the link client's thread, with the response's method and
  // payload.
  using ResponseHandler = std::function<void(const std::string& method, const std::string& payload)>;
  // Called on the link client's thread for every server request of the
  // registered method.
  using EventHandler = std::function<void(const std::shared_ptr<IEvent>& event)>;

  virtual ~SignalChannel() = default;

  // Sets or (with null) clears the listener, under the connection's lock.
  virtual void SetListener(SignalChannelListener* listener) = 0;
  // Starts the link connection: 0 on success, another value on failure;
  // whether the connection comes up is reported through the listener.
  virtual int32_t Init() = 0;
  // Sends an rpc request with a new rpc id. 0 when handed on, -1 when the rpc
  // id is already in use, another non-zero value on other failures.
  virtual int32_t Emit(const std::string& method, const std::string& payload, ResponseHandler handler) = 0;
  // -1 when the name already has a handler (the old one stays), else 0.
  virtual int32_t RegisterEvent(const std::string& method, EventHandler handler) = 0;
  virtual void UnregisterAllEvents() = 0;
  // Closes the link connection with notification; the listener then gets
  // OnDisConnect(kLinkClosedByClient). Nothing happens when already closed.
  virtual void Disconnect() = 0;
  // True while this channel's link connection also carries the bound
  // data-sync channel (closing it would end the data sync too). Any thread.
  virtual bool CarriesDataSync() const { return false; }
};

// Listener of the link client (data-sync readiness and errors).
struct DsSessionKey {
  int32_t type = 0;
  std::string id;
};

class LinkClientListener {
 public:
  virtual ~LinkClientListener() = default;
  virtual void OnReady() = 0;
  virtual void OnError(int32_t code) = 0;
  virtual void OnSessionCreate(const DsSessionKey& key, const std::string& user_data) = 0;
  virtual void OnSessionClose(const DsSessionKey& key, int32_t reason) = 0;
};

// Command kinds of the data-sync channel: 1 and 2 reach the data-sync client
// as themselves, every other value as 0.
enum class DsCmdDataType : int32_t { kNone = 0, kType1 = 1, kType2 = 2 };

// One membership change of a data-sync session: state 0 joined, 1 left (the
// data-sync client's encoding).
struct DsNodeInfo {
  int32_t state = 0;
  std::string pid;
};

class DsMsgGroupListener {
 public:
  virtual ~DsMsgGroupListener() = default;
  virtual void OnGroupJoinConfirm(int32_t result, const std::string& group_id) {}
  virtual void OnGroupLeaveConfirm(int32_t result, const std::string& group_id) {}
  virtual void OnMessage(const std::string& data, const std::string& from_pid, const std::string& group_id) {}
};

// Notifications of a data-sync channel, called with the channel's listener
// lock taken on the data-sync client's threads.
class DsChannelListener {
 public:
  virtual ~DsChannelListener() = default;
  virtual void OnJoinConfirm(int32_t result, const std::string& user_data) {}
  virtual void OnStatusSync() {}
  virtual void OnServiceStatusChanged(int32_t status, const std::string& ext_info) {}
  virtual void OnLeave(int32_t reason) {}
  virtual void OnCloseConfirm(int32_t result) {}
  virtual void OnNodeInfoUpdate(const std::vector<DsNodeInfo>& nodes) {}
  virtual void OnDataReceived(const std::string& from_pid, bool broadcast, const std::string& data) {}
  virtual void OnCmdDataNotify(const std::string& from_pid, DsCmdDataType type, const std::string& cmd,
                               const std::string& data) {}
  virtual void OnCmdDataConfirm(DsCmdDataType type, const std::string& cmd, uint32_t request_id,
                                uint32_t result) {}
  virtual void OnMessageGroupCreate(const std::string& group_id) {}
  virtual void OnMessageGroupClose(const std::string& group_id) {}
  virtual void OnResourceUpdateNotify(const std::string& resource_id, int32_t action, const std::string& data) {}
  virtual void OnResourceUpdateConfirm(const std::string& resource_id, int32_t request_id, int32_t result) {}
};

// One data-sync session of the link client, held by shared pointer. Every
// operation but SetListener forwards to the session and returns its result
// (0 when queued) without taking the channel's lock.
class DsChannel {
 public:
  using Callback = DsChannelListener;

  class MsgGroup {
   public:
    virtual ~MsgGroup() = default;
    // Null detaches.
    virtual void SetListener(DsMsgGroupListener* listener) = 0;
    virtual int32_t Join() = 0;
    virtual int32_t Leave() = 0;
  };

  virtual ~DsChannel() = default;
  // Null detaches; returns 0.
  virtual int32_t SetListener(DsChannelListener* listener) = 0;
  virtual int32_t Join() = 0;
  virtual int32_t Leave() = 0;
  virtual int32_t Close() = 0;
  virtual int32_t Send(const std::string& to_pid, std::string data) = 0;
  virtual int32_t Broadcast(std::string data, bool echo, bool uniform) = 0;
  virtual int32_t SendCmdData(DsCmdDataType type, std::string cmd, const std::string& to_pid, std::string data,
                              uint32_t request_id) = 0;
  virtual int32_t BroadcastCmdData(DsCmdDataType type, std::string cmd, std::string data, uint32_t request_id,
                                   bool echo) = 0;
  virtual int32_t SetResource(const std::string& resource_id, int32_t action, std::string data,
                              uint32_t request_id) = 0;
  // The session's message group of that id, created on first use; empty on
  // failure.
  virtual std::shared_ptr<MsgGroup> CreateMsgGroup(const std::string& group_id) = 0;
};

// The link-protocol client object, held by shared pointer.
class LinkClient {
 public:
  // Logs "m_dsMsgTimeoutInMs: %d".
  static std::shared_ptr<LinkClient> Create(const LinkClientOptions& options);

  virtual ~LinkClient() = default;

  // Stores the reliable and data-sync flags and the data-sync message
  // time-out; the log level is not used.
  virtual void SetConfig(const LinkClientOptions& options) = 0;
  // With data sync enabled and a participant id different from the stored
  // one: stores it and restarts the data-sync client.
  virtual void InitDS(const std::string& participant_id) = 0;
  // A link connection for the options and a signal channel over it; does not
  // connect yet.
  virtual std::shared_ptr<SignalChannel> CreateSignalChannel(const SignalChannelOptions& options) = 0;
  // Null clears; the listener is called with the link client's lock taken.
  virtual void SetListener(LinkClientListener* listener) = 0;
  // The channel of the data-sync session (type, id), created when needed;
  // empty when the data-sync client is absent or not ready.
  virtual std::shared_ptr<DsChannel> CreateDsChannel(int32_t type,
                                                     const std::string& id,
                                                     const std::string& user_data) = 0;
  virtual int32_t DestroyDsChannel(int32_t type, const std::string& id) = 0;
  // Logs "Destroy"; drops the listener and closes the transports.
  virtual void Destroy() = 0;
};

}  // namespace mvx
