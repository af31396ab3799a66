// Internal to the WebSocket transport of the connection layer (ws_client*.cc):
// websocketpp over Boost.Asio, OpenSSL for wss. One Asio thread per client
// runs every websocketpp connection of that client; events go to the worker
// through ConnectionCore.
//
// The sources, each instantiating one part of one websocketpp configuration:
//   ws_client.cc                 the client, its Asio thread, the ws endpoint
//   ws_client_connection.cc      the connection of the ws configuration
//   ws_client_tls.cc             the wss endpoint
//   ws_client_tls_connection.cc  the connection of the wss configuration
// A configuration's connection is websocketpp's connection with the Asio
// transport connection under it; the endpoint sources declare it extern.
//
// Built as C++17: websocketpp 0.8.2 does not compile as C++20.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "mvx_common/connection.h"
#include "mvx_common/connection_core.h"

namespace mvx_common {
namespace ws_transport {

// websocketpp's Asio transport connection with two hooks of the client's
// close (Asio thread):
// - a read gate, asked before each read of the connection: false ends the
//   reading. websocketpp's client, once the peer answered its close frame,
//   reads on until the server closes TCP, or its close time-out ends;
// - a hook run as the socket's shutdown starts (for wss: send close_notify
//   without waiting for the peer's).
template <typename TransportConfig>
class ClosingConnection : public websocketpp::transport::asio::connection<TransportConfig> {
  using Base = websocketpp::transport::asio::connection<TransportConfig>;

 public:
  typedef ClosingConnection<TransportConfig> type;
  typedef websocketpp::lib::shared_ptr<type> ptr;

  using Base::Base;

  void set_read_gate(std::function<bool()> gate) { readGate_ = std::move(gate); }
  void set_shutdown_hook(std::function<void()> hook) { shutdownHook_ = std::move(hook); }

 protected:
  void async_read_at_least(size_t num_bytes, char* buf, size_t len, websocketpp::transport::read_handler handler) {
    if (readGate_ && !readGate_()) return;
    Base::async_read_at_least(num_bytes, buf, len, std::move(handler));
  }

  void async_shutdown(websocketpp::transport::shutdown_handler callback) {
    if (shutdownHook_) shutdownHook_();
    // websocketpp leaves a wss connection's TCP socket open after the TLS
    // shutdown, with a read still pending on it that holds the connection:
    // the socket goes now, so the peer sees the end and the connection is
    // released.
    Base::async_shutdown([this, callback = std::move(callback)](const websocketpp::lib::error_code& ec) {
      websocketpp::lib::asio::error_code ignored;
      this->get_socket().lowest_layer().close(ignored);
      callback(ec);
    });
  }

 private:
  std::function<bool()> readGate_;
  std::function<void()> shutdownHook_;
};

// websocketpp's Asio transport with ClosingConnection for its connections.
template <typename TransportConfig>
class ClosingTransport : public websocketpp::transport::asio::endpoint<TransportConfig> {
 public:
  typedef ClosingConnection<TransportConfig> transport_con_type;
  typedef typename transport_con_type::ptr transport_con_ptr;
};

// A connection whose close frame is answered ends at once; a peer that does
// not answer has the close time-out (WebSocketClientOptions, a second by
// default) and at most a second more for the socket's shutdown.
template <typename Base>
struct ClientConfig : Base {
  struct transport_config : Base::transport_config {
    static const long timeout_socket_shutdown = 1000;
  };
  typedef ClosingTransport<transport_config> transport_type;
  static const long timeout_close_handshake = 1000;
};

using PlainConfig = ClientConfig<websocketpp::config::asio_client>;

// websocketpp hands Asio's own error codes on only as "pass through", so a
// failure before the TCP connection stood counts as refused.
ConnectFailure classify(const websocketpp::lib::error_code& ec, bool tcpConnected);

class WsCore;

// One websocketpp client endpoint (ws or wss) of a WsCore.
class WsEndpoint {
 public:
  virtual ~WsEndpoint() = default;
  virtual std::shared_ptr<IConnection> createConnection(std::shared_ptr<WorkerThread> worker,
                                                        const ConnectOptions& options,
                                                        std::weak_ptr<IConnectionHandler> handler,
                                                        std::shared_ptr<WsCore> core) = 0;
};

// Each sets up its endpoint on the core's io context.
std::unique_ptr<WsEndpoint> makePlainEndpoint(WsCore& core);  // ws_client.cc
std::unique_ptr<WsEndpoint> makeTlsEndpoint(WsCore& core);    // ws_client_tls.cc

// The Asio side shared by the client and its connections.
class WsCore {
 public:
  explicit WsCore(WebSocketClientOptions options);
  ~WsCore();

  // Ends every connection and the Asio thread; later posts are dropped.
  void shutdown();

  // Runs fn on the Asio thread unless the client is shutting down.
  template <typename F>
  bool post(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    boost::asio::post(io_, std::forward<F>(fn));
    return true;
  }

  // Aborts run at shutdown for connections still registered (Asio thread).
  void addAbort(const void* key, std::function<void()> abort) { aborts_[key] = std::move(abort); }
  void removeAbort(const void* key) { aborts_.erase(key); }

  boost::asio::io_context& io() { return io_; }
  WsEndpoint& plain() { return *plain_; }
  WsEndpoint& tls() { return *tls_; }
  const WebSocketClientOptions& options() const { return options_; }

 private:
  const WebSocketClientOptions options_;
  boost::asio::io_context io_;  // destroyed after the endpoints
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(io_.get_executor())};
  std::unique_ptr<WsEndpoint> plain_;
  std::unique_ptr<WsEndpoint> tls_;
  std::map<const void*, std::function<void()>> aborts_;  // Asio thread
  std::mutex mutex_;
  bool stopped_ = false;
  std::thread thread_;
};

// State of one websocketpp connection, touched on the Asio thread only.
template <typename Endpoint>
struct WsLink {
  typename Endpoint::connection_ptr con;
  bool ended = false;
  bool tcpConnected = false;
  bool closeSent = false;  // this side started the close handshake
};

template <typename Endpoint>
class WsConnection final : public ConnectionCore {
 public:
  WsConnection(std::shared_ptr<WorkerThread> worker, ConnectOptions options,
               std::weak_ptr<IConnectionHandler> handler, std::shared_ptr<WsCore> core, Endpoint& endpoint)
      : ConnectionCore(std::move(worker), std::move(options), std::move(handler)),
        core_(std::move(core)),
        endpoint_(endpoint),
        link_(std::make_shared<WsLink<Endpoint>>()) {}

  ~WsConnection() override {
    shutdownCore();
    auto link = link_;
    WsCore* core = core_.get();
    core_->post([link, core] {
      core->removeAbort(link.get());
      abortLink(*link);
    });
  }

  TransportKind kind() const override { return TransportKind::kWebSocket; }

 protected:
  void startTransport() override {
    std::weak_ptr<WsConnection> weak = std::static_pointer_cast<WsConnection>(shared_from_this());
    if (!core_->post([weak, link = link_, core = core_.get(), ep = &endpoint_] {
          if (auto self = weak.lock()) self->open(link, *core, *ep);
        })) {
      transportFailed(ConnectFailure::kOther);
    }
  }

  int sendTransport(const void* data, size_t size) override {
    std::string bytes(static_cast<const char*>(data), size);
    const bool posted = core_->post([link = link_, bytes = std::move(bytes)] {
      if (!link->con || link->ended) return;
      link->con->send(bytes, websocketpp::frame::opcode::binary);
    });
    return posted ? kConnOk : kConnErrClientGone;
  }

  void closeTransport(bool abort) override {
    core_->post([link = link_, abort] {
      if (!link->con || link->ended) return;
      if (abort) {
        abortLink(*link);
        return;
      }
      websocketpp::lib::error_code ec;
      link->closeSent = link->con->get_state() == websocketpp::session::state::open;
      link->con->close(websocketpp::close::status::normal, "", ec);
      if (ec) abortLink(*link);
    });
  }

  void sendPing() override {
    core_->post([link = link_] {
      if (!link->con || link->ended) return;
      websocketpp::lib::error_code ec;
      link->con->ping("", ec);
    });
  }

 private:
  static void abortLink(WsLink<Endpoint>& link) {
    if (!link.con || link.ended) return;
    link.ended = true;
    link.con->terminate(websocketpp::lib::error_code());
  }

  std::string uri() const {
    const ConnectOptions& o = options();
    std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    return std::string(o.secure ? "wss://" : "ws://") + host + ":" + std::to_string(o.port) +
           (o.path.empty() || o.path[0] != '/' ? "/" + o.path : o.path);
  }

  // Asio thread.
  void open(const std::shared_ptr<WsLink<Endpoint>>& link, WsCore& core, Endpoint& endpoint) {
    websocketpp::lib::error_code ec;
    auto con = endpoint.get_connection(uri(), ec);
    if (ec || !con) {
      transportFailed(ConnectFailure::kOther);
      return;
    }
    link->con = con;
    std::weak_ptr<WsConnection> weak = std::static_pointer_cast<WsConnection>(shared_from_this());
    std::weak_ptr<WsLink<Endpoint>> weakLink = link;
    WsCore* corep = &core;
    const std::string verifyName = options().server_name.empty() ? options().host : options().server_name;
    con->set_tcp_pre_init_handler([weakLink, verifyName](websocketpp::connection_hdl) {
      auto link = weakLink.lock();
      if (!link) return;
      link->tcpConnected = true;
      if (link->con) prepareTls(*link->con, verifyName);
    });
    con->set_open_handler([weak](websocketpp::connection_hdl) {
      if (auto self = weak.lock()) self->transportOpened();
    });
    con->set_fail_handler([weak, weakLink, corep](websocketpp::connection_hdl hdl) {
      auto link = weakLink.lock();
      if (!link) return;
      link->ended = true;
      corep->removeAbort(link.get());
      websocketpp::lib::error_code failure = link->con ? link->con->get_ec() : websocketpp::lib::error_code();
      (void)hdl;
      link->con.reset();  // its socket goes with it
      if (auto self = weak.lock()) self->transportFailed(classify(failure, link->tcpConnected));
    });
    con->set_close_handler([weak, weakLink, corep](websocketpp::connection_hdl) {
      auto link = weakLink.lock();
      if (!link) return;
      link->ended = true;
      corep->removeAbort(link.get());
      const bool clean = link->con && link->con->get_remote_close_code() != websocketpp::close::status::abnormal_close;
      link->con.reset();
      if (auto self = weak.lock()) self->transportClosed(clean ? CloseReason::kPeer : CloseReason::kError);
    });
    con->set_message_handler([weak](websocketpp::connection_hdl, typename Endpoint::message_ptr msg) {
      if (auto self = weak.lock()) self->transportData(std::move(msg->get_raw_payload()));
    });
    con->set_pong_handler([weak](websocketpp::connection_hdl, std::string) {
      if (auto self = weak.lock()) self->transportPong();
    });
    // The keepalive miss count decides, not websocketpp's own pong time-out.
    con->set_pong_timeout_handler([](websocketpp::connection_hdl, std::string) {});
    con->set_close_handshake_timeout(core.options().close_timeout_ms);
    // Once the peer's close frame answered ours, nothing more is read: the
    // connection ends now instead of when the server closes TCP.
    con->set_read_gate([weakLink, corep] {
      auto link = weakLink.lock();
      if (!link || !link->con || !link->closeSent) return true;
      if (link->con->get_state() != websocketpp::session::state::closing ||
          link->con->get_remote_close_code() == websocketpp::close::status::abnormal_close) {
        return true;
      }
      // Out of the frame handler that asked.
      boost::asio::post(corep->io(), [weakLink] {
        auto link = weakLink.lock();
        if (link && link->con) link->con->terminate(websocketpp::lib::error_code());
      });
      return false;
    });
    // The close handshake (or its time-out, or an abort) already decided the
    // end: the peer's own close_notify is not waited for.
    con->set_shutdown_hook([raw = con.get()] { endTlsOneSided(*raw); });
    core.addAbort(link.get(), [weakLink] {
      if (auto link = weakLink.lock()) abortLink(*link);
    });
    endpoint.connect(con);
  }

  // Once TCP stands and before the TLS handshake: SNI and the name (or IP
  // address) the certificate must carry. Each endpoint's source defines it.
  static void prepareTls(typename Endpoint::connection_type& con, const std::string& name);
  // As the socket's shutdown starts: a wss connection sends its close_notify
  // and ends without reading the peer's.
  static void endTlsOneSided(typename Endpoint::connection_type& con);

  const std::shared_ptr<WsCore> core_;
  Endpoint& endpoint_;
  const std::shared_ptr<WsLink<Endpoint>> link_;
};

}  // namespace ws_transport
}  // namespace mvx_common
