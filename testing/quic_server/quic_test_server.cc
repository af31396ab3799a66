/*
 * Runs a QUIC server engine on a worker thread owned by the same object. Start brings up the
 * thread first and then creates the engine on it, returning null if either step fails. The
 * counters keep no state of their own: each call walks the engine's current connection list.
 */
#include "testing/quic_server/quic_test_server.h"

#include <atomic>

namespace vela::testing {

std::unique_ptr<QuicTestServer> QuicTestServer::Start(const Options& options) {
  std::unique_ptr<QuicTestServer> server(new QuicTestServer());
  server->worker_ = std::make_shared<mvx_common::WorkerThread>("quic-test-server");
  if (!server->worker_->start()) return nullptr;
  QuicEmbedder::Options o;
  o.server = true;
  o.host = options.ipv6 ? "::1" : "127.0.0.1";
  o.port = options.port;
  o.cert_file = options.cert_file;
  o.key_file = options.key_file;
  o.idle_timeout_ms = options.idle_timeout_ms;
  if (options.session_tickets) {
    // A fixed 48-byte key (name, HMAC secret, AES key) per server.
    for (int i = 0; i < 48; ++i) o.ticket_key.push_back(char(0x5a ^ (i * 7)));
  }
  server->embedder_ = QuicEmbedder::Create(*server->worker_, o);
  if (!server->embedder_) return nullptr;
  return server;
}

QuicTestServer::~QuicTestServer() {
  // The engine was created with a reference to the worker, so it goes first, while the thread
  // still runs. After a failed Start embedder_ is null and the reset does nothing.
  embedder_.reset();
  if (worker_) worker_->stop();
}

int QuicTestServer::accepted() { return int(embedder_->Conns().size()); }

int QuicTestServer::open() {
  int n = 0;
  for (const auto& c : embedder_->Conns()) n += c.handshake && !c.closed ? 1 : 0;
  return n;
}

uint64_t QuicTestServer::bytes_received() {
  uint64_t n = 0;
  for (const auto& c : embedder_->Conns()) n += c.received;
  return n;
}

void QuicTestServer::CloseAll() { embedder_->Close(0); }

void QuicTestServer::SetSilent(bool silent) {
  // The filter is swapped on the worker, and sync has to finish before returning because the
  // lambda captures silent by reference.
  worker_->sync([&] {
    if (silent) {
      embedder_->endpoint().SetSendFilter([](uint64_t, const uint8_t*, size_t) { return 1; });
    } else {
      embedder_->endpoint().SetSendFilter(nullptr);
    }
  });
}

}  // namespace vela::testing
