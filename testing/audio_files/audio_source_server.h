// Test support: network audio sources on loopback. The HTTPS test server with
// a trusted listener (0, a localhost certificate of the test CA) and an
// untrusted one (1), and the HTTP client set to trust the test CA while it
// runs. Used from the test's main thread; one at a time per process, as the
// HTTP client's settings are process-wide.
#pragma once

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "log_producer/tinyhttp/http_request.h"
#include "testing/https_server/test_server.h"

namespace vela::testing {

class AudioSourceServer {
 public:
  AudioSourceServer() = default;
  ~AudioSourceServer() { Stop(); }
  AudioSourceServer(const AudioSourceServer&) = delete;
  AudioSourceServer& operator=(const AudioSourceServer&) = delete;

  // Makes the certificates, starts the server and installs the trust.
  ::testing::AssertionResult Start() {
    if (!pki_.ok())
      return ::testing::AssertionFailure() << "test CA not made";
    if (!pki_.MakeLocalhostLeaf("server") || !pki_.MakeUntrustedLeaf("untrusted", {"localhost"}))
      return ::testing::AssertionFailure() << "leaf certificates not made";
    HttpsTestServer::Options options;
    options.listeners = {{"server"}, {"untrusted"}};
    server_ = HttpsTestServer::Start(pki_, options);
    if (!server_)
      return ::testing::AssertionFailure() << "HTTPS test server did not start";
    saved_ = tinyhttp::GetTransportSettings();
    tinyhttp::TransportSettings trust = saved_;
    trust.ca_file = pki_.ca_file();
    tinyhttp::SetTransportSettings(trust);
    trusting_ = true;
    return ::testing::AssertionSuccess();
  }

  // Restores the HTTP client's settings, then stops the server.
  void Stop() {
    if (trusting_)
      tinyhttp::SetTransportSettings(saved_);
    trusting_ = false;
    server_.reset();
  }

  HttpsTestServer* server() const { return server_.get(); }

  // `scheme`://127.0.0.1:<port of `listener`>`path`.
  std::string Url(const std::string& scheme, const std::string& path, int listener = 0) const {
    return scheme + "://127.0.0.1:" + std::to_string(server_->port(listener)) + path;
  }

 private:
  TestPki pki_;
  std::unique_ptr<HttpsTestServer> server_;
  tinyhttp::TransportSettings saved_;
  bool trusting_ = false;
};

}  // namespace vela::testing
