// Cases that talk to a loopback HTTPS log service: a server with a leaf for
// 127.0.0.1 and localhost, and the transport trusting its CA directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "log_producer/tinyhttp/http_request.h"
#include "src/logging/log_manager_test_support.h"
#include "testing/https_server/test_server.h"

namespace vela::rtc::log_testing {

class LogServiceCase : public LogManagerCase {
 protected:
  // Callers return on HasFatalFailure(): without the server nothing else holds.
  void SetUp() override {
    LogManagerCase::SetUp();
    ASSERT_TRUE(pki_.ok());
    ASSERT_TRUE(pki_.MakeLeaf("ip", {"localhost"}, {"127.0.0.1"}));
    vela::testing::HttpsTestServer::Options options;
    options.listeners = {{"ip"}};
    server_ = vela::testing::HttpsTestServer::Start(pki_, options);
    ASSERT_TRUE(server_);
    tinyhttp::TransportSettings transport;
    transport.ca_file = pki_.ca_file();
    transport.direct = true;
    tinyhttp::SetTransportSettings(transport);
  }
  void TearDown() override {
    LogManagerCase::TearDown();
    tinyhttp::SetTransportSettings(tinyhttp::TransportSettings());
  }

  vela::testing::TestPki pki_;
  std::unique_ptr<vela::testing::HttpsTestServer> server_;
};

}  // namespace vela::rtc::log_testing
