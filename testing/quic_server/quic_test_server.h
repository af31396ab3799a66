// Test support: a loopback QUIC server (our engine in server role on its own
// worker thread) for the connection layer's clients. Every bidirectional
// stream a client opens is echoed back; scripted behaviours: closing every
// connection (the peer closes) and going silent (nothing leaves the server).
//
//   QuicTestServer::Options o;
//   o.cert_file = pki.dir() + "/server.pem"; o.key_file = pki.dir() + "/server.key";
//   auto server = QuicTestServer::Start(o);   // clients use 127.0.0.1:server->port()
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "mvx_common/worker.h"
#include "testing/quic_embedder/quic_embedder.h"

namespace vela::testing {

class QuicTestServer {
 public:
  struct Options {
    bool ipv6 = false;  // ::1 instead of 127.0.0.1
    uint16_t port = 0;  // 0: any free port
    std::string cert_file, key_file;
    uint64_t idle_timeout_ms = 0;  // 0: the library's default
    bool session_tickets = true;   // issue tickets clients can resume with
  };

  // Null when the server could not start.
  static std::unique_ptr<QuicTestServer> Start(const Options& options);
  // Stops the engine (its connections go without a close) and the thread.
  ~QuicTestServer();
  QuicTestServer(const QuicTestServer&) = delete;
  QuicTestServer& operator=(const QuicTestServer&) = delete;

  uint16_t port() const { return embedder_->port(); }
  // Connections the engine created, handshakes included or not.
  int accepted();
  // Connections whose handshake finished and that have not closed.
  int open();
  uint64_t bytes_received();
  // Closes every connection with a plain CONNECTION_CLOSE.
  void CloseAll();
  // While silent the server sends nothing (its peers see a dead path).
  void SetSilent(bool silent);

  QuicEmbedder& embedder() { return *embedder_; }

 private:
  QuicTestServer() = default;

  std::shared_ptr<mvx_common::WorkerThread> worker_;
  std::unique_ptr<QuicEmbedder> embedder_;
};

}  // namespace vela::testing
