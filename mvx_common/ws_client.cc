// WebSocket transport of the connection layer: the client, its Asio thread,
// what the ws and wss endpoints share and the ws endpoint (ws_client.h).
//
// Built as C++17: websocketpp 0.8.2 does not compile as C++20.
#include "mvx_common/ws_client.h"

#include <chrono>
#include <condition_variable>

// Instantiated in ws_client_connection.cc.
extern template class websocketpp::connection<mvx_common::ws_transport::PlainConfig>;
extern template class websocketpp::transport::asio::connection<mvx_common::ws_transport::PlainConfig::transport_config>;

namespace mvx_common {
namespace ws_transport {

// Turns the error kept by a failed connection into a ConnectFailure for the fail handler in
// open(). The order of the tests matters: TLS errors and time-outs are recognised by their code
// first, so a time-out before TCP stands yields kTimeout, not kRefused.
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
  // Must follow the time-out test and precede the category tests, since tcpConnected only
  // separates the errors left over.
  if (!tcpConnected) return ConnectFailure::kRefused;
  // Both categories are needed: a server answering the upgrade with 404 instead of 101 yields a
  // processor error, not a general websocketpp one.
  if (ec.category() == websocketpp::error::get_category() ||
      ec.category() == websocketpp::processor::error::get_processor_category()) {
    return ConnectFailure::kProtocol;
  }
  return ConnectFailure::kOther;
}

// Both endpoints are built in the initialiser list, before aborts_ and mutex_ exist, so their
// constructors may use only io() and options(). The thread starts last, when every member is
// ready; work_ keeps run() from returning while no connection exists.
WsCore::WsCore(WebSocketClientOptions options)
    : options_(std::move(options)), plain_(makePlainEndpoint(*this)), tls_(makeTlsEndpoint(*this)) {
  thread_ = std::thread([this] {
    io_.run();
  });
}

WsCore::~WsCore() { shutdown(); }

void WsCore::shutdown() {
  {
    // Setting stopped_ and posting the sweep under one lock fixes the order: an open() posted
    // earlier runs first and has registered its abort, a later post() returns false.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    boost::asio::post(io_, [this] {
      // Aborting runs the connection's handlers, which edit the map.
      auto aborts = std::move(aborts_);
      // The handlers call removeAbort() during the loop; they erase from this emptied map, so the
      // iteration over the local one stays valid.
      aborts_.clear();
      for (auto& abort : aborts) abort.second();
    });
    // Without this, run() would never return by itself and each shutdown would last until the
    // watchdog fires.
    work_.reset();
  }
  // Let terminated connections wind down; do not wait on a stuck operation.
  std::thread watchdog;
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  // Bounds the join below: if run() ends after 50 ms, done wakes the watchdog and stop() is not
  // called; after 2 s without that, stop() makes run() return with work still pending. It captures
  // locals by reference, so it has to be joined before they go.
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

using PlainClient = websocketpp::client<PlainConfig>;

// No TLS on ws.
template <>
void WsConnection<PlainClient>::prepareTls(PlainClient::connection_type&, const std::string&) {}
// Explicit specialisations have to stand before PlainEndpoint, whose create() call instantiates
// the connection that uses them.
template <>
void WsConnection<PlainClient>::endTlsOneSided(PlainClient::connection_type&) {}

namespace {

class PlainEndpoint final : public WsEndpoint {
 public:
  explicit PlainEndpoint(WsCore& core) {
    client_.clear_access_channels(websocketpp::log::alevel::all);
    client_.clear_error_channels(websocketpp::log::elevel::all);
    client_.init_asio(&core.io());
  }

  std::shared_ptr<IConnection> createConnection(std::shared_ptr<WorkerThread> worker, const ConnectOptions& options,
                                                std::weak_ptr<IConnectionHandler> handler,
                                                std::shared_ptr<WsCore> core) override {
    // The connection keeps a reference to client_; the core it also holds owns this endpoint,
    // which keeps that reference valid.
    return ConnectionCore::create<WsConnection<PlainClient>>(std::move(worker), options, std::move(handler),
                                                             std::move(core), client_);
  }

 private:
  PlainClient client_;
};

class WsClient final : public IClient {
 public:
  WsClient(std::shared_ptr<WorkerThread> worker, const WebSocketClientOptions& options)
      : worker_(std::move(worker)), core_(std::make_shared<WsCore>(options)) {}
  // Connections share core_ and may outlive the client, so the shutdown cannot be left to the
  // core's destructor.
  ~WsClient() override { core_->shutdown(); }

  std::shared_ptr<IConnection> createConnection(const ConnectOptions& options,
                                                std::weak_ptr<IConnectionHandler> handler) override {
    // Misses count only with keepalive on: interval 5000 with 0 misses is rejected, interval 0
    // with 0 misses passes.
    if (options.host.empty() || options.port == 0 || options.connect_timeout_ms == 0 ||
        (options.keepalive_interval_ms > 0 && options.keepalive_misses == 0)) {
      return nullptr;
    }
    WsEndpoint& endpoint = options.secure ? core_->tls() : core_->plain();
    return endpoint.createConnection(worker_, options, std::move(handler), core_);
  }

  TransportKind kind() const override { return TransportKind::kWebSocket; }
  WorkerThread& worker() override { return *worker_; }

 private:
  const std::shared_ptr<WorkerThread> worker_;
  const std::shared_ptr<WsCore> core_;
};

}  // namespace

std::unique_ptr<WsEndpoint> makePlainEndpoint(WsCore& core) { return std::make_unique<PlainEndpoint>(core); }

}  // namespace ws_transport

std::unique_ptr<IClient> createWebSocketClient(std::shared_ptr<WorkerThread> worker,
                                               const WebSocketClientOptions& options) {
  if (!worker) return nullptr;
  return std::make_unique<ws_transport::WsClient>(std::move(worker), options);
}

}  // namespace mvx_common
