// The engine's reachability probe with the system ping utility, against the
// loopback addresses only.
#include <gtest/gtest.h>

#include <json/json.h>

#include <thread>

#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_internal.h"
#include "src/engine/engine_impl_test_fakes.h"
#include "testing/common/process_counts.h"

namespace vela::rtc {
namespace {

// The probe's own threads, named as it starts them: the engine's other
// threads start and end on their own schedule.
int ProbeThreads() {
  return vela::testing::CountThreadsNamed(kPingProbeThreadName);
}

class EngineProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One echo per pass and short pauses; reports still wait 2000 ms.
    fakes_.options.ping.count = 1;
    fakes_.options.ping.passPeriodMs = 700;
    engine_ = fakes_.Create(R"({"arcrtcConfig":{"netDetHosts":"127.0.0.1|::1"}})");
    engine_->ParseConfig(R"({"arcrtcConfig":{"netDetHosts":"127.0.0.1|::1","netDetFullrange":true}})");
  }
  void TearDown() override { fakes_.Destroy(engine_); }
  EngineFakes fakes_;
  std::shared_ptr<RtcEngineImpl> engine_;
};

// Follows ping output from the probe's callback through the stats recorder and checks the fields
// of every recorded event.
TEST_F(EngineProbeTest, ReportsPingOutputPerHostAsEvents) {
  vela::base::CapturingLogSink sink;
  // Declared after the sink so that it is destroyed first, while the sink it points to still
  // exists.
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  engine_->StartPing("app", "room", "user");
  EXPECT_TRUE(sink.Contains("ping: starting"));
  // The timeout is well above the 2000 ms that a report waits, which leaves room for a slow
  // machine.
  ASSERT_TRUE(fakes_.recorder->WaitFor("stats:session", 2, 10000));
  std::set<std::string> hosts;
  for (const auto& line : fakes_.recorder->With("stats:session ")) {
    Json::Value event;
    // "stats:session " is 14 characters long, so substr(14) leaves just the JSON text.
    ASSERT_TRUE(ParseJsonObject(line.substr(14), &event)) << line;
    EXPECT_EQ(event["event"].asString(), "ping");
    EXPECT_EQ(event["module"].asString(), "network");
    EXPECT_EQ(event["apid"].asString(), "app");
    EXPECT_EQ(event["roomName"].asString(), "room");
    EXPECT_EQ(event["usrid"].asString(), "user");
    EXPECT_TRUE(event["date"].isString());
    const std::string output = event["attr_result"].asString();
    EXPECT_LE(output.size(), 2048u);
    EXPECT_NE(output.find(event["attr_host"].asString()), std::string::npos) << output;
    hosts.insert(event["attr_host"].asString());
  }
  // One of the two is enough: both events may come from the same host, for example where IPv6
  // loopback is not available.
  EXPECT_TRUE(hosts.count("127.0.0.1") || hosts.count("::1"));
  engine_->StopPing();
  EXPECT_TRUE(sink.Contains("ping: stopping"));
  EXPECT_FALSE(engine_->has_ping_probe());
}

TEST_F(EngineProbeTest, SecondStartNeverMultipliesThreads) {
  engine_->StartPing("app", "room", "user");
  // The baseline is taken after the first start, so it already includes the thread of each host.
  const int threads = ProbeThreads();
  EXPECT_GE(threads, 2) << "one thread per host";
  for (int i = 0; i < 5; ++i)
    engine_->StartPing("app", "room", "user");
  // Gives threads started by mistake time to show up before they are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An upper bound instead of equality, because a host thread may have ended in the meantime.
  EXPECT_LE(ProbeThreads(), threads);
}

// Covers both silent paths: a stop with no probe installed, and a start that returns before it
// creates one.
TEST_F(EngineProbeTest, StopWithoutProbeLogsNothingAndDisabledProbeDoesNothing) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  engine_->StopPing();
  EXPECT_FALSE(sink.Contains("ping: stopping"));
  engine_->ParseConfig(R"({"arcrtcConfig":{"netDetEnable":false}})");
  engine_->StartPing("app", "room", "user");
  EXPECT_FALSE(engine_->has_ping_probe());
  EXPECT_FALSE(sink.Contains("ping: starting"));
}

TEST_F(EngineProbeTest, HostsThatAreNotNamesAreRefusedAndEmptyOnesSkipped) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  engine_->ParseConfig(R"({"arcrtcConfig":{"netDetHosts":"-c9||127.0.0.1;id|"}})");
  const int threads = ProbeThreads();
  engine_->StartPing("app", "room", "user");
  EXPECT_TRUE(sink.Contains("ping: host refused: -c9"));
  EXPECT_TRUE(sink.Contains("ping: host refused: 127.0.0.1;id"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // No probe thread started (an earlier case's may have ended meanwhile).
  EXPECT_LE(ProbeThreads(), threads);
}

TEST_F(EngineProbeTest, EmptyHostListTakesTheDefaults) {
  engine_->ParseConfig(R"({"arcrtcConfig":{"netDetHosts":""}})");
  // Parsing leaves the list empty; the defaults are filled in only by StartPing().
  ASSERT_TRUE(engine_->net_det_hosts().empty());
  // The ping program is missing here, so the default hosts are never probed.
  EngineFakes fakes;
  // Set before Create() so that the second engine starts out with the missing program.
  fakes.options.ping.program = "/nonexistent/ping";
  auto engine = fakes.Create(nullptr);
  engine->ParseConfig(R"({"arcrtcConfig":{"netDetHosts":""}})");
  engine->StartPing("a", "c", "u");
  EXPECT_EQ(engine->net_det_hosts().size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Without a ping program there is no output, so no session event may reach the recorder.
  EXPECT_EQ(fakes.recorder->Count("stats:session"), 0);
  // TearDown() destroys only engine_, so this second engine has to be destroyed here.
  fakes.Destroy(engine);
}

}  // namespace
}  // namespace vela::rtc
