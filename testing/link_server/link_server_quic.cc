// The link server over QUIC: our engine in server role (the QUIC embedder on
// a worker's loop), ALPN "channel-interop", one bidirectional stream per
// connection as the client opened it. With kQuicAndWebSocket it also
// listens for wss: the WebSocket endpoint runs on its own io thread and hands
// every event to the worker, so the core sees both kinds of connection on
// one thread.
#include <map>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "mvx_common/worker.h"
#include "testing/link_server/link_server_core.h"
#include "testing/quic_embedder/quic_embedder.h"
#include "testing/ws_server/ws_server_endpoint.h"

namespace vela::testing {

namespace {

// Close code of a dropped connection: an application close without a
// close frame before it.
constexpr uint64_t kDropCode = 0x1001;
// Peer ids of WebSocket connections start here (QUIC's are the embedder's
// small connection numbers).
constexpr uint64_t kWsPeerBase = uint64_t{1} << 32;
// websocketpp::close::status::normal
constexpr uint16_t kWssNormalClose = 1000;

class QuicLinkServer final : public LinkServerCore, public QuicEmbedder::App {
 public:
  ~QuicLinkServer() override {
    // The engine reports the end of its connections while it still may;
    // the service's answers to those ends (a member gone, told to the
    // others) would reach connections the engine is destroying, so nothing
    // is sent from here on.
    if (worker_ && embedder_) StopConference();
    if (worker_) worker_->sync([this] { stopping_ = true; });
    if (ws_thread_.joinable()) {
      boost::asio::post(io_, [this] {
        ws_->StopListening();
        for (auto& p : hdls_) ws_->Terminate(p.second);
        io_.stop();
      });
      ws_thread_.join();
    }
    embedder_.reset();
    if (worker_) worker_->stop();
  }

  bool Init(const Options& options) {
    worker_ = std::make_shared<mvx_common::WorkerThread>("link-quic-server");
    if (!worker_->start()) return false;
    QuicEmbedder::Options o;
    o.server = true;
    o.host = options.ipv6 ? "::1" : "127.0.0.1";
    o.cert_file = options.cert_file;
    o.key_file = options.key_file;
    o.app = this;
    embedder_ = QuicEmbedder::Create(*worker_, o);
    if (!embedder_) return false;
    return options.transport != Transport::kQuicAndWebSocket || ListenWebSocket(options);
  }

  uint16_t port() const override { return embedder_->port(); }
  uint16_t websocket_port() const override { return ws_ ? ws_->port() : 0; }

  // QuicEmbedder::App (loop thread).
  void OnAppOpen(int conn) override { OnOpen(uint64_t(conn)); }
  void OnAppData(int conn, const uint8_t* data, size_t len) override { OnBytes(uint64_t(conn), data, len); }
  void OnAppClosed(int conn) override { OnGone(uint64_t(conn)); }

 protected:
  void Send(uint64_t peer, const std::string& bytes) override {
    if (stopping_) return;
    if (peer >= kWsPeerBase) {
      OnWs([peer, bytes](QuicLinkServer* self, WsServerEndpoint::Hdl hdl) { self->ws_->Send(hdl, bytes, true); },
           peer);
      return;
    }
    embedder_->AppSend(int(peer), bytes);
  }
  // Both run after the engine callback in progress, if any; a close waits
  // until what was queued before it is acknowledged.
  void Close(uint64_t peer) override {
    if (peer >= kWsPeerBase) {
      OnWs([](QuicLinkServer* self, WsServerEndpoint::Hdl hdl) { self->ws_->Close(hdl, kWssNormalClose, ""); }, peer);
      return;
    }
    worker_->post([this, peer] { embedder_->AppClose(int(peer), true); });
  }
  void Drop(uint64_t peer) override {
    if (peer >= kWsPeerBase) {
      OnWs([](QuicLinkServer* self, WsServerEndpoint::Hdl hdl) { self->ws_->Terminate(hdl); }, peer);
      return;
    }
    worker_->post([this, peer] { embedder_->AppClose(int(peer), false, kDropCode); });
  }
  void RunOnThread(const std::function<void()>& fn) const override { worker_->sync(fn); }
  void Post(std::function<void()> fn) override { worker_->post(std::move(fn)); }
  void PostDelayed(int delay_ms, std::function<void()> fn) override {
    worker_->postDelayed(static_cast<uint32_t>(delay_ms), std::move(fn));
  }
  bool WatchFd(int fd, std::function<void()> readable) override {
    return worker_->loop().registerFd(fd, kev::kIORead, [readable = std::move(readable)](unsigned int, void*,
                                                                                        unsigned long) {
             readable();
           }) == 0;
  }
  void UnwatchFd(int fd) override { worker_->loop().unregisterFd(fd, false); }

 private:
  bool ListenWebSocket(const Options& options) {
    WsServerEndpoint::Handlers handlers;
    // io thread: ids are given there, the core hears of them on the worker
    // in the order they happened.
    handlers.open = [this](WsServerEndpoint::Hdl hdl) {
      const uint64_t id = next_ws_id_++;
      ids_.emplace(hdl, id);
      hdls_.emplace(id, hdl);
      worker_->post([this, id] { OnOpen(id); });
    };
    handlers.close = [this](WsServerEndpoint::Hdl hdl) {
      auto it = ids_.find(hdl);
      if (it == ids_.end()) return;
      const uint64_t id = it->second;
      hdls_.erase(id);
      ids_.erase(it);
      worker_->post([this, id] { OnGone(id); });
    };
    handlers.message = [this](WsServerEndpoint::Hdl hdl, const std::string& bytes, bool) {
      auto it = ids_.find(hdl);
      if (it == ids_.end()) return;
      const uint64_t id = it->second;
      worker_->post([this, id, bytes] {
        OnBytes(id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      });
    };
    ws_ = WsServerEndpoint::Listen(io_, {true, options.cert_file, options.key_file, options.ipv6},
                                   std::move(handlers), "link test server (wss)");
    if (!ws_) return false;
    ws_thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  // Runs fn on the io thread with the connection of `peer`, if it is still
  // there; in the order of the calls.
  template <typename F>
  void OnWs(F fn, uint64_t peer) {
    boost::asio::post(io_, [this, fn, peer] {
      auto it = hdls_.find(peer);
      if (it != hdls_.end()) fn(this, it->second);
    });
  }

  std::shared_ptr<mvx_common::WorkerThread> worker_;
  std::unique_ptr<QuicEmbedder> embedder_;
  bool stopping_ = false;  // loop thread
  // The WebSocket side (kQuicAndWebSocket only).
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<WsServerEndpoint> ws_;
  // io thread.
  std::map<WsServerEndpoint::Hdl, uint64_t, std::owner_less<WsServerEndpoint::Hdl>> ids_;
  std::map<uint64_t, WsServerEndpoint::Hdl> hdls_;
  uint64_t next_ws_id_ = kWsPeerBase;
  std::thread ws_thread_;
};

}  // namespace

std::unique_ptr<LinkTestServer> StartQuicLinkServer(const LinkTestServer::Options& options) {
  auto server = std::make_unique<QuicLinkServer>();
  if (!server->Init(options)) return nullptr;
  return server;
}

}  // namespace vela::testing
