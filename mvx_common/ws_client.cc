// WebSocket transport of the connection layer: websocketpp over Boost.Asio,
// OpenSSL for wss. One Asio thread per client runs every websocketpp
// connection of that client; events go to the worker through ConnectionCore.
//
// Built as C++17: websocketpp 0.8.2 does not compile as C++20.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "mvx_common/connection.h"
#include "mvx_common/connection_core.h"

namespace mvx_common {
namespace {

namespace asio = websocketpp::lib::asio;
// A closed connection waits at most a second for the peer's closing
// handshakes before its socket goes.
template <typename Base>
struct ClientConfig : Base {
  struct transport_config : Base::transport_config {
    static const long timeout_socket_shutdown = 1000;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
  static const long timeout_close_handshake = 1000;
};
using PlainClient = websocketpp::client<ClientConfig<websocketpp::config::asio_client>>;
using TlsClient = websocketpp::client<ClientConfig<websocketpp::config::asio_tls_client>>;
using SslContext = asio::ssl::context;

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// websocketpp hands Asio's own error codes on only as "pass through", so a
// failure before the TCP connection stood counts as refused.
ConnectFailure classify(const websocketpp::lib::error_code& ec, bool tcpConnected) {
  namespace sock = websocketpp::transport::asio::socket;
  namespace terr = websocketpp::transport::error;
  if (ec == sock::make_error_code(sock::error::tls_handshake_failed) ||
      ec == sock::make_error_code(sock::error::security) ||
      ec == sock::make_error_code(sock::error::tls_failed_sni_hostname) ||
      ec == terr::make_error_code(terr::tls_error) || ec == terr::make_error_code(terr::tls_short_read)) {
    return ConnectFailure::kTls;
  }
  if (ec == terr::make_error_code(terr::timeout) || ec == sock::make_error_code(sock::error::tls_handshake_timeout) ||
      ec == websocketpp::error::make_error_code(websocketpp::error::open_handshake_timeout)) {
    return ConnectFailure::kTimeout;
  }
  if (!tcpConnected) return ConnectFailure::kRefused;
  if (ec.category() == websocketpp::error::get_category() ||
      ec.category() == websocketpp::processor::error::get_processor_category()) {
    return ConnectFailure::kProtocol;
  }
  return ConnectFailure::kOther;
}

// The Asio side shared by the client and its connections.
class WsCore {
 public:
  explicit WsCore(WebSocketClientOptions options) : options_(std::move(options)) {
    plain_.clear_access_channels(websocketpp::log::alevel::all);
    plain_.clear_error_channels(websocketpp::log::elevel::all);
    tls_.clear_access_channels(websocketpp::log::alevel::all);
    tls_.clear_error_channels(websocketpp::log::elevel::all);
    plain_.init_asio(&io_);
    tls_.init_asio(&io_);
    tls_.set_tls_init_handler([this](websocketpp::connection_hdl) { return tlsContext(); });
    thread_ = std::thread([this] {
      io_.run();
    });
  }

  ~WsCore() { shutdown(); }

  // Ends every connection and the Asio thread; later posts are dropped.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      asio::post(io_, [this] {
        // Aborting runs the connection's handlers, which edit the map.
        auto aborts = std::move(aborts_);
        aborts_.clear();
        for (auto& abort : aborts) abort.second();
      });
      work_.reset();
    }
    // Let terminated connections wind down; do not wait on a stuck operation.
    std::thread watchdog;
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    watchdog = std::thread([&] {
      std::unique_lock<std::mutex> lock(doneMutex);
      if (!doneCv.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) io_.stop();
    });
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard<std::mutex> lock(doneMutex);
      done = true;
    }
    doneCv.notify_all();
    watchdog.join();
  }

  // Runs fn on the Asio thread unless the client is shutting down.
  template <typename F>
  bool post(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    asio::post(io_, std::forward<F>(fn));
    return true;
  }

  // Aborts run at shutdown for connections still registered (Asio thread).
  void addAbort(const void* key, std::function<void()> abort) { aborts_[key] = std::move(abort); }
  void removeAbort(const void* key) { aborts_.erase(key); }


  PlainClient& plain() { return plain_; }
  TlsClient& tls() { return tls_; }
  const WebSocketClientOptions& options() const { return options_; }

 private:
  std::shared_ptr<SslContext> tlsContext() {
    if (!context_) {
      auto ctx = std::make_shared<SslContext>(SslContext::tls_client);
      ctx->set_options(SslContext::default_workarounds | SslContext::no_sslv2 | SslContext::no_sslv3 |
                       SslContext::no_tlsv1 | SslContext::no_tlsv1_1);
      ctx->set_verify_mode(asio::ssl::verify_peer);
      boost::system::error_code ec;
      if (options_.ca_file.empty()) {
        ctx->set_default_verify_paths(ec);
      } else {
        ctx->load_verify_file(options_.ca_file, ec);
      }
      context_ = ctx;
    }
    return context_;
  }

  const WebSocketClientOptions options_;
  asio::io_context io_;  // destroyed after the endpoints
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      new asio::executor_work_guard<asio::io_context::executor_type>(io_.get_executor())};
  PlainClient plain_;
  TlsClient tls_;
  std::shared_ptr<SslContext> context_;  // Asio thread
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
    core.addAbort(link.get(), [weakLink] {
      if (auto link = weakLink.lock()) abortLink(*link);
    });
    endpoint.connect(con);
  }

  // Once TCP stands and before the TLS handshake: SNI and the name (or IP
  // address) the certificate must carry.
  static void prepareTls(PlainClient::connection_type&, const std::string&) {}
  static void prepareTls(TlsClient::connection_type& con, const std::string& name) {
    SSL* ssl = con.get_socket().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIpLiteral(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }

  const std::shared_ptr<WsCore> core_;
  Endpoint& endpoint_;
  const std::shared_ptr<WsLink<Endpoint>> link_;
};

class WsClient final : public IClient {
 public:
  WsClient(std::shared_ptr<WorkerThread> worker, const WebSocketClientOptions& options)
      : worker_(std::move(worker)), core_(std::make_shared<WsCore>(options)) {}
  ~WsClient() override { core_->shutdown(); }

  std::shared_ptr<IConnection> createConnection(const ConnectOptions& options,
                                                std::weak_ptr<IConnectionHandler> handler) override {
    if (options.host.empty() || options.port == 0 || options.connect_timeout_ms == 0 ||
        (options.keepalive_interval_ms > 0 && options.keepalive_misses == 0)) {
      return nullptr;
    }
    if (options.secure) {
      return std::make_shared<WsConnection<TlsClient>>(worker_, options, std::move(handler), core_, core_->tls());
    }
    return std::make_shared<WsConnection<PlainClient>>(worker_, options, std::move(handler), core_, core_->plain());
  }

  TransportKind kind() const override { return TransportKind::kWebSocket; }
  WorkerThread& worker() override { return *worker_; }

 private:
  const std::shared_ptr<WorkerThread> worker_;
  const std::shared_ptr<WsCore> core_;
};

}  // namespace

std::unique_ptr<IClient> createWebSocketClient(std::shared_ptr<WorkerThread> worker,
                                               const WebSocketClientOptions& options) {
  if (!worker) return nullptr;
  return std::make_unique<WsClient>(std::move(worker), options);
}

}  // namespace mvx_common
