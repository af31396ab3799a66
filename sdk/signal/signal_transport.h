// Signalling transports: the message record that travels between the
// signalling client and its transports, the transport status record, the
// abstract transport and its listener, and the helpers shared by every
// transport (wire envelope, acknowledgement conversion, masked rendering of
// messages for logs, thread-bound callback adaptors).
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "rtc_base/ip_address.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/thread_proxy.h"
#include "sio_client/sio_message.h"

namespace zuv::signal {

// One signalling request, acknowledgement or event.
struct SignalMessage {
  std::string tid;    // transaction id; empty when the sender has none yet
  std::string event;  // event name, e.g. "login"
  // Request arguments, the acknowledgement array, or (received event) the
  // event data as the single element.
  sio::message::list args;
  // An acknowledgement this side made for a request no server answered: no
  // transport took it, or its transport went away first. A consumer tells a
  // delivery failure from a server's refusal by it.
  bool local = false;
};

using SignalAckCallback = std::function<void(const SignalMessage& ack)>;
using SignalEventHandler = std::function<void(const SignalMessage& event)>;
using ExceptionPtr = std::unique_ptr<zuv::base::Exception>;
using ConnectedCallback = std::function<void()>;
using FailedCallback = std::function<void(ExceptionPtr)>;

// WebRTC adapter-type bits used by the pool.
constexpr int32_t kAdapterTypeCellular = 4;
constexpr int32_t kAdapterTypeAny = 32;

// A local network interface through which a transport may be bound.
struct NetInterfaceInfo {
  int64_t handle = 0;
  std::string name = "default";
  int32_t adapter_type = kAdapterTypeAny;
  std::vector<rtc::IPAddress> ips;
};

// Transport status values.
enum TransportStatus : int32_t {
  kDisconnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kReconnecting = 3,
  kDisconnecting = 4,
};

// Transport kinds.
enum TransportType : int32_t {
  kTransportSocketIO = 0,
  kTransportQuic = 1,
  kTransportWebSocket = 2,
};

// "socketio", "quic", "websocket", or "unknown".
const char* TransportTypeName(int32_t type);

// The status record of one transport. Times are rtc::TimeMillis()
// milliseconds; 0 means never.
struct TransportInfo {
  int32_t status = kDisconnected;
  std::string session_id;
  int64_t last_send_ms = 0;
  int64_t last_recv_ack_ms = 0;
  int64_t last_recv_notification_ms = 0;
  int64_t connect_ms = 0;
  int64_t connected_ms = 0;  // last connection state change
  int32_t connect_sequence = 0;  // compared unsigned
  NetInterfaceInfo net_interface;
  // The connection's own keepalive last answered (link transports): proof
  // that the server is there, though not signalling traffic.
  int64_t last_keepalive_ms = 0;
};

// "from now:[status=..., session_id=..., connect=..., ...]]": every time as
// its distance from `now_ms`, -1 for a stamp below 1.
std::string TransportInfoText(const TransportInfo& info, int64_t now_ms);

class SignalTransportListener {
 public:
  virtual ~SignalTransportListener() = default;
  // `kind` "disconnect" (the transport is down) or "reconnecting" (the
  // socket.io client reconnects by itself); `reason` a text such as
  // "reliable broken", empty from the socket.io transport.
  virtual void OnDisconnected(const std::string& transport_id,
                              const std::string& kind,
                              const std::string& reason) = 0;
  // After every acknowledgement and every received server event, once the
  // owner's own callback has run.
  virtual void OnReceiveAckOrEvent(const std::string& transport_id,
                                   const std::string& tid,
                                   const std::string& event) = 0;
};

// A transport's listeners, held weakly.
using SignalTransportListeners = std::vector<std::weak_ptr<SignalTransportListener>>;
// Adds `listener` unless it is gone or already listed.
void AddTransportListener(SignalTransportListeners& listeners, std::weak_ptr<SignalTransportListener> listener);
// Removes every entry that shares ownership with `listener`.
void RemoveTransportListener(SignalTransportListeners& listeners,
                             const std::weak_ptr<SignalTransportListener>& listener);

// One signalling connection. Every operation is called on the thread that was
// current at construction, and every callback runs there.
class SignalTransport {
 public:
  virtual ~SignalTransport() = default;

  virtual int32_t GetTransportType() = 0;
  virtual std::string GetTransportId() = 0;
  // The uri of the last Connect(), empty before.
  virtual std::string GetUri() = 0;
  // A listener already present is not added twice.
  virtual void AddListener(std::weak_ptr<SignalTransportListener> listener) = 0;
  virtual void RemoveListener(std::weak_ptr<SignalTransportListener> listener) = 0;
  // 0 accepted, -1 refused (not connected, or no service); a refused message
  // never gets its acknowledgement.
  virtual int32_t Send(const SignalMessage& message, SignalAckCallback ack) = 0;
  // 0 started, -1 failed to start. `on_connected` runs when the connection
  // opens, `on_failed` (3009 "transport connect failed" or a transport's own
  // text) when the transport gives up; both in tasks of their own.
  virtual int32_t Connect(const std::string& uri,
                          const NetInterfaceInfo& net,
                          ConnectedCallback on_connected,
                          FailedCallback on_failed) = 0;
  // 0 closing or nothing to do, -1 not connected.
  virtual int32_t Disconnect() = 0;
  // A second registration of the same event replaces the first.
  virtual void RegistReceivedEvent(const std::string& event, SignalEventHandler handler) = 0;
  virtual const TransportInfo& GetTransportInfo() = 0;
  virtual void SetReconnectAttempts(int32_t attempts) = 0;
  // From now on no callback of this transport reaches its owner.
  virtual void DisableEventCallback() = 0;
  // Closes the underlying client for good.
  virtual int32_t Stop() = 0;
  virtual void SetTcpProxyEnabled(bool enabled) = 0;
  // The server accepted the transport again (after a re-login).
  virtual void OnTransportReady() = 0;
  virtual void SetTransportOption(const std::string& option) { (void)option; }
  virtual void SetMigrating(bool migrating) { (void)migrating; }
  virtual void SetConnectSequence(int32_t sequence) = 0;
  // Drops the cached request with that tid (socket.io transport).
  virtual void ClearCachedMessage(const std::string& tid) { (void)tid; }
  // Emits without waiting for an acknowledgement; -1 when unsupported.
  virtual int32_t SendWithoutAck(const SignalMessage& message) {
    (void)message;
    return -1;
  }
  // True while the connection under this transport also carries the bound
  // data-sync channel: closing the transport would end the data sync.
  virtual bool CarriesDataSync() { return false; }
};

// ---- Wire helpers ---------------------------------------------------------

// The one-element list that goes on the wire for a request: an object with
// "trace-id" and "tid" taken from the first argument object carrying a
// "trace-id", and "data" from the first argument object carrying "data"
// (which ends the scan); {"tid": tid} when nothing was found.
sio::message::list BuildEnvelope(const std::string& tid, const sio::message::list& args);

// Arguments as the signalling client sends them: each object with "trace-id"
// gets `trace_id` written into it, any other element becomes
// {"trace-id", "data": element}; an empty list becomes [{"trace-id"}].
sio::message::list WrapArgsWithTraceId(const sio::message::list& args, const std::string& trace_id);

// Acknowledgement arguments handed to the owner: [status, payload] for a
// server array of three or more elements (a payload that is neither an object
// nor a non-empty string is dropped), the array unchanged otherwise.
// `received_tid` (may be null) receives the third element's "tid"; `log_id`
// names the transport in the log lines of unexpected payload kinds.
sio::message::list ConvertAck(const sio::message::list& server_ack,
                              std::string* received_tid,
                              const std::string& log_id);

// ["ok", {"tid": tid}]: the immediate answer to a server request.
sio::message::list MakeEventAck(const std::string& tid);

// The "tid" string member of an event's data, else empty.
std::string EventTid(const sio::message::ptr& data);

// ["error", reason] (two strings).
sio::message::list MakeErrorAck(const std::string& reason);

// The acknowledgement ["error", reason] of a request this side could not
// deliver (`local` set).
SignalMessage MakeLocalErrorAck(const std::string& tid, const std::string& event, const std::string& reason);

// ---- Log rendering --------------------------------------------------------

// JSON text of one message with every "token" and "reconnectionTicket"
// member written as "******".
std::string RenderMessage(const sio::message::ptr& message);
// "[" + each element + "]" separated by ", ", rendered as above. `event`
// selects the extra masks: the "data" of a "relogin" request, and the string
// second element of a "relogin" or "refreshReconnectionTicket"
// acknowledgement (`is_ack`).
std::string RenderArgs(const std::string& event, const sio::message::list& args, bool is_ack = false);

// ---- Thread adaptors ------------------------------------------------------

// Calling it posts the callback with a copy of the message to the proxy's
// thread; delivers at most once and nothing once the proxy is gone.
SignalAckCallback ThreadBoundAckCallback(const rtc::Location& location,
                                         std::weak_ptr<zuv::base::ThreadProxy> proxy,
                                         SignalAckCallback callback);
// Runs the callback at once on the proxy's thread, posts it otherwise;
// nothing once the proxy is gone or the callback is empty.
SignalAckCallback ThreadAffineAckCallback(const rtc::Location& location,
                                          std::weak_ptr<zuv::base::ThreadProxy> proxy,
                                          SignalAckCallback callback);

// A new Exception(type, text).
ExceptionPtr MakeException(int32_t type, const std::string& text);

}  // namespace zuv::signal
