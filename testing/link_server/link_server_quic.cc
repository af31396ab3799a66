// The link server over QUIC: our engine in server role (the QUIC embedder on
// a worker's loop), ALPN "channel-interop", one bidirectional stream per
// connection as the client opened it.
#include <memory>

#include "mvx_common/worker.h"
#include "testing/link_server/link_server_core.h"
#include "testing/quic_embedder/quic_embedder.h"

namespace vela::testing {

namespace {

// Close code of a dropped connection: an application close without a
// close frame before it.
constexpr uint64_t kDropCode = 0x1001;

class QuicLinkServer final : public LinkServerCore, public QuicEmbedder::App {
 public:
  ~QuicLinkServer() override {
    // The engine reports the end of its connections while it still may;
    // the service's answers to those ends (a member gone, told to the
    // others) would reach connections the engine is destroying, so nothing
    // is sent from here on.
    if (worker_ && embedder_) StopConference();
    if (worker_) worker_->sync([this] { stopping_ = true; });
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
    return embedder_ != nullptr;
  }

  uint16_t port() const override { return embedder_->port(); }

  // QuicEmbedder::App (loop thread).
  void OnAppOpen(int conn) override { OnOpen(uint64_t(conn)); }
  void OnAppData(int conn, const uint8_t* data, size_t len) override { OnBytes(uint64_t(conn), data, len); }
  void OnAppClosed(int conn) override { OnGone(uint64_t(conn)); }

 protected:
  void Send(uint64_t peer, const std::string& bytes) override {
    if (!stopping_) embedder_->AppSend(int(peer), bytes);
  }
  // Both run after the engine callback in progress, if any; a close waits
  // until what was queued before it is acknowledged.
  void Close(uint64_t peer) override {
    worker_->post([this, peer] { embedder_->AppClose(int(peer), true); });
  }
  void Drop(uint64_t peer) override {
    worker_->post([this, peer] { embedder_->AppClose(int(peer), false, kDropCode); });
  }
  void RunOnThread(const std::function<void()>& fn) const override { worker_->sync(fn); }
  void Post(std::function<void()> fn) override { worker_->post(std::move(fn)); }
  void PostDelayed(int delay_ms, std::function<void()> fn) override {
    worker_->postDelayed(static_cast<uint32_t>(delay_ms), std::move(fn));
  }

 private:
  std::shared_ptr<mvx_common::WorkerThread> worker_;
  std::unique_ptr<QuicEmbedder> embedder_;
  bool stopping_ = false;  // loop thread
};

}  // namespace

std::unique_ptr<LinkTestServer> StartQuicLinkServer(const LinkTestServer::Options& options) {
  auto server = std::make_unique<QuicLinkServer>();
  if (!server->Init(options)) return nullptr;
  return server;
}

}  // namespace vela::testing
