// The client and connection contract of the connection layer: a connection
// carries an ordered byte stream to one server over QUIC or WebSocket.
//
// Every callback of a connection runs on its client's worker thread. After
// connect() succeeds the handler sees exactly one of:
//   onConnected, then any number of onData, then exactly one onClosed;
//   onConnectFailed (never connected);
//   onClosed (close() called before the connection came up).
// Nothing is delivered after close() returns except that one onClosed, and
// nothing at all after onClosed or onConnectFailed. The handler is held
// weakly: once its owner destroys it, the connection stops calling it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace mvx_common {

class WorkerThread;

enum class TransportKind { kQuic, kWebSocket };

enum class CloseReason {
  kLocal,          // close() of this side
  kPeer,           // the peer closed the connection
  kKeepaliveLost,  // keepalive pings went unanswered
  kError,          // the transport failed after the connection was up
};

enum class ConnectFailure {
  kTimeout,   // no connection within the connect time-out
  kRefused,   // the network refused or reset the attempt
  kTls,       // the certificate or host name was refused
  kProtocol,  // the server answered but not with the expected handshake
  kOther,
};

// Results of the connection operations.
enum : int {
  kConnOk = 0,
  kConnErrState = -1,         // connect() twice, send() before connected or after close
  kConnErrInvalid = -2,       // bad options or arguments
  kConnErrClientGone = -3,    // the client or its worker is gone
};

struct ConnectOptions {
  // Address or host name, IPv6 literals without brackets.
  std::string host;
  uint16_t port = 0;
  // WebSocket: wss instead of ws. QUIC always uses TLS.
  bool secure = true;
  // Name the server certificate must carry; empty: the host.
  std::string server_name;
  // WebSocket request path.
  std::string path = "/";
  uint32_t connect_timeout_ms = 3000;
  // Keepalive pings every interval once connected (0: none); the connection is
  // reported lost when `keepalive_misses` pings in a row went unanswered.
  uint32_t keepalive_interval_ms = 0;
  uint32_t keepalive_misses = 3;
};

class IConnection;

class IConnectionHandler {
 public:
  virtual ~IConnectionHandler() = default;
  virtual void onConnected(IConnection& connection) = 0;
  virtual void onData(IConnection& connection, const uint8_t* data, size_t size) = 0;
  virtual void onClosed(IConnection& connection, CloseReason reason) = 0;
  virtual void onConnectFailed(IConnection& connection, ConnectFailure failure) = 0;
};

class IConnection {
 public:
  virtual ~IConnection() = default;
  // Starts connecting; the outcome arrives through the handler.
  virtual int connect() = 0;
  // Queues bytes behind those sent before; any thread.
  virtual int send(const void* data, size_t size) = 0;
  // Closes; the handler gets onClosed(kLocal) unless the connection already
  // ended. Any thread; a second call does nothing.
  virtual void close() = 0;
  virtual bool connected() const = 0;
  virtual TransportKind kind() const = 0;
};

class IClient {
 public:
  virtual ~IClient() = default;
  // A new, unconnected connection; null for unusable options. Destroying a
  // connection (dropping its last reference) closes it without further
  // callbacks: off the worker it returns after a callback that is running
  // returned; inside a callback it does not wait.
  virtual std::shared_ptr<IConnection> createConnection(const ConnectOptions& options,
                                                        std::weak_ptr<IConnectionHandler> handler) = 0;
  virtual TransportKind kind() const = 0;
  virtual WorkerThread& worker() = 0;
};

struct WebSocketClientOptions {
  // Trust anchors for wss: empty uses the system's store. Tests point this at
  // the CA they made.
  std::string ca_file;
  // How long a close this side started waits for the peer's close frame
  // before the connection is dropped.
  int close_timeout_ms = 1000;
};

// WebSocket client (websocketpp over Boost.Asio with OpenSSL). Callbacks run
// on `worker`, which must outlive the client. Destroying the client closes
// its connections without callbacks.
std::unique_ptr<IClient> createWebSocketClient(std::shared_ptr<WorkerThread> worker,
                                               const WebSocketClientOptions& options = {});

const char* toString(CloseReason reason);
const char* toString(ConnectFailure failure);

}  // namespace mvx_common
