// Frames whose string fields hold invalid UTF-8, sent by a link server in a
// burst: protobuf's complaint about each reaches the engine's log, once a
// second with a count, and nothing reaches the process's stderr.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "link_client/link_client_impl.h"
#include "link_client/link_connection.h"
#include "media_engine/rtc_base/async_logger.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/protobuf_log.h"
#include "media_engine/rtc_base/stderr_capture_test_util.h"
#include "mvx_common/test_util.h"
#include "testing/https_server/test_server.h"
#include "testing/link_server/link_test_server.h"

namespace mvx {
namespace {

using mvx_common::test::waitUntil;
using vela::testing::LinkTestServer;

std::atomic<int64_t> g_now_ms{0};
std::chrono::steady_clock::time_point FakeNow() {
  return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(g_now_ms.load());
}

// A Close frame whose reason is the byte 0xff: Frame{close: {code: 1,
// reason: "\xff"}} behind its length.
const std::string kInvalidUtf8Frame("\0\0\0\x07\x3a\x05\x08\x01\x12\x01\xff", 11);

class Counts : public SignalChannelListener {
 public:
  void OnConnected() override { ++connected; }
  void OnDisConnect(int32_t reason) override {
    if (reason == link::kCodeProtocolError) ++protocol_errors;
    else ++other_ends;
  }
  std::atomic<int> connected{0};
  std::atomic<int> protocol_errors{0};
  std::atomic<int> other_ends{0};
};

class HostileFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application's "disableLogToConsole": the engine's own console
    // output is off, so whatever reaches stderr came around the engine's log.
    vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
    vela::base::EngineLog::AddLogToStream(&engine_log_, vela::base::LogSeverity::kInfo);
    vela::base::SetProtobufLogClock(&FakeNow);
    ASSERT_TRUE(vela::testing::SharedServerPki().ok());
    LinkTestServer::Options options;
    options.cert_file = vela::testing::SharedServerPki().dir() + "/server.pem";
    options.key_file = vela::testing::SharedServerPki().dir() + "/server.key";
    server_ = LinkTestServer::Start(options);
    ASSERT_TRUE(server_);
    LinkClientEnvironment env;
    env.ca_file = vela::testing::SharedServerPki().ca_file();
    client_ = LinkClientImpl::Create({}, env);
  }
  void TearDown() override {
    if (client_) client_->Destroy();
    server_.reset();
    vela::base::SetProtobufLogClock(nullptr);
    vela::base::EngineLog::RemoveLogToStream(&engine_log_);
    vela::base::SetConsoleSeverity(console_);
  }

  // `n` connections up, then the server sends each the frame; all of them end
  // with a protocol error.
  void Burst(int n) {
    Counts counts;
    std::vector<std::shared_ptr<SignalChannel>> channels;
    for (int i = 0; i < n; ++i) {
      SignalChannelOptions o;
      o.connection_type = kSignalConnectionWebSocket;
      o.address = "127.0.0.1";
      o.port = server_->port();
      o.transport_option = "token";
      channels.push_back(client_->CreateSignalChannel(o));
      ASSERT_TRUE(channels.back());
      channels.back()->SetListener(&counts);
      ASSERT_EQ(channels.back()->Init(), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return counts.connected == n && server_->signal_bound() >= n; }, 20000))
        << counts.connected << " of " << n;
    server_->SendRawAll(kInvalidUtf8Frame);
    ASSERT_TRUE(waitUntil([&] { return counts.protocol_errors == n; }, 20000)) << counts.protocol_errors;
    EXPECT_EQ(counts.other_ends, 0);
    for (auto& channel : channels) channel->SetListener(nullptr);
  }

  const vela::base::LogSeverity console_ = vela::base::GetConsoleSeverity();
  vela::base::CapturingLogSink engine_log_;
  std::unique_ptr<LinkTestServer> server_;
  std::shared_ptr<LinkClientImpl> client_;
};

TEST_F(HostileFramesTest, InvalidUtf8BurstWritesNothingToStderrAndOneLineASecondToTheLog) {
  constexpr int kConnections = 40;
  vela::test::StderrCapture capture;
  ASSERT_TRUE(capture.ok());
  g_now_ms = 0;
  Burst(kConnections);
  // A second later (on the handler's clock) one more.
  g_now_ms = 1500;
  Burst(1);
  const std::string stderr_text = capture.Finish();
  EXPECT_EQ(stderr_text, "");

  const auto lines = engine_log_.LinesContaining("invalid UTF-8");
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("[E] (wire_format_lite.cc:"), std::string::npos) << line;
    // The lite runtime names no field.
    EXPECT_NE(line.find("protobuf: String field contains invalid UTF-8 data when parsing"), std::string::npos)
        << line;
  }
  EXPECT_EQ(lines[0].find("more in the last second"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("(" + std::to_string(kConnections - 1) + " more in the last second)"),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace mvx
