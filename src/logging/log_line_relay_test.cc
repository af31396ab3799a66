// The line relay: the filter, the bounded buffer, the drain's batches and
// the pause, against a recording listener and, end to end, through a
// statistics reporter to the loopback log service.
#include "src/logging/log_line_relay.h"

#include <json/json.h>

#include <chrono>
#include <thread>

#include "log_producer/tinyhttp/http_request.h"
#include "media_engine/rtc_base/log.h"
#include "src/logging/log_manager_test_support.h"
#include "src/logging/log_service_test_support.h"
#include "src/session/engine_event_reporter.h"
#include "testing/https_server/test_server.h"

namespace vela::rtc {
namespace {

using log_testing::LogManagerCase;
using log_testing::LogServiceCase;
using log_testing::Parse;
using log_testing::RecordingListener;
using vela::testing::WaitUntil;

// Only the "filter" key is sent, so the level, the limits and the flags stay as the test left
// them.
void SetFilter(const std::string& filter) {
  Json::Value section(Json::objectValue);
  section["filter"] = filter;
  ApplyLogConfig(section);
}

TEST(LogLineMatchesTest, AlternativesAndTerms) {
  struct Case {
    const char* filter;
    const char* line;
    bool matches;
  };
  // In "a&&&&b||||c" the terms of the first alternative may occur in either order, so "b then a"
  // matches. "only a" fails twice: the first alternative lacks "b" and the second lacks "c".
  // Matching is case-sensitive.
  const Case cases[] = {
      {"ICE", "ICE candidate gathered", true},
      {"ICE", "ice candidate gathered", false},
      {"a&&&&b||||c", "xaxbx", true},
      {"a&&&&b||||c", "only c", true},
      {"a&&&&b||||c", "only a", false},
      {"a&&&&b||||c", "b then a", true},
      {"||||zzz", "anything at all", true},  // an empty first alternative
      {"a&&&&", "has a", true},              // the empty last term is dropped
      {"&&&&q", "has q", true},              // an empty inner term matches
      {"&&&&q", "has none", false},
      {"x||||", "no", false},                // the empty last alternative is dropped
      {"", "anything", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LogLineMatches(c.filter, c.line), c.matches) << c.filter << " / " << c.line;
}

class LogLineRelayTest : public LogManagerCase {};

// Threads of this process with that name.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  // The kernel lists one directory here for each thread of the process, and its "comm" file holds
  // the thread's name followed by a newline, which has to go before the comparison.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = log_testing::ReadFile(task.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n')
      comm.pop_back();
    count += comm == name;
  }
  return count;
}

TEST_F(LogLineRelayTest, BatchesOfTwentyInOrderWithTheirRecords) {
  RecordingListener listener;
  RegisterLogListener(&listener);
  SetFilter("ICE");
  for (int i = 0; i < 25; ++i)
    FilterLogLine(("ICE line " + std::to_string(i) + "\n").c_str());
  FilterLogLine("ice line\n");
  // Of the 26 lines, the lower-case one does not match the filter, which leaves 25.
  EXPECT_EQ(LogBufferSizeForTesting(), 25u);
  // The sequence runs on for the whole process and other tests may have advanced it, so the
  // expected numbers count from here and not from 1.
  const uint64_t first = NextLogSequenceForTesting();
  DrainLogBuffer();
  ASSERT_EQ(listener.size(), 20u);
  // The first drain took 20 lines, so this one gets the remaining 5 and empties the buffer.
  DrainLogBuffer();
  const auto records = listener.records();
  ASSERT_EQ(records.size(), 25u);
  for (size_t i = 0; i < records.size(); ++i) {
    const std::map<std::string, std::string> expected = {
        {"content", "ICE line " + std::to_string(i) + "\n"}, {"event", "log"},
        {"logCatgory", "log"},                              {"logmanid", LogManagerId()},
        {"logs", std::to_string(first + i)},                {"module", "log"}};
    EXPECT_EQ(records[i], expected) << i;
  }
  EXPECT_EQ(LogBufferSizeForTesting(), 0u);
  // The manager keeps a raw pointer, so the listener has to be unregistered before this local
  // object goes away.
  UnregisterLogListener(&listener);
}

TEST_F(LogLineRelayTest, NothingIsKeptWithoutAFilterOrWithForwardingOff) {
  // The built-in defaults: forwarding on, no filter.
  ApplyLogConfig(Parse(R"({"outputToQls":true,"pauseAfterLeave":false})"));
  FilterLogLine("ICE anything\n");
  EXPECT_EQ(LogBufferSizeForTesting(), 0u);
  SetFilter("ICE");
  FilterLogLine("ICE kept\n");
  // No filter key is given, so "ICE" stays in force and only the flag can keep the next line out.
  ApplyLogConfig(Parse(R"({"outputToQls":false})"));
  FilterLogLine("ICE not kept\n");
  // Turning forwarding off does not empty the buffer: the line kept earlier is still there.
  EXPECT_EQ(LogBufferSizeForTesting(), 1u);
  FilterLogLine(nullptr);
  EXPECT_EQ(LogBufferSizeForTesting(), 1u);
}

TEST_F(LogLineRelayTest, WithoutAListenerLinesAreDroppedTwentyAtATime) {
  SetFilter("x");
  for (int i = 0; i < 30; ++i)
    FilterLogLine("x\n");
  const uint64_t sequence = NextLogSequenceForTesting();
  DrainLogBuffer();
  // One drain takes 20 of the 30 lines even though nobody receives them, so 10 remain.
  EXPECT_EQ(LogBufferSizeForTesting(), 10u);
  // A record is never made without a listener, so no sequence number is spent.
  EXPECT_EQ(NextLogSequenceForTesting(), sequence);
}

// The bound: beyond 10,000 lines the oldest go. Measured: how long the
// filter takes for each line with a full buffer.
TEST_F(LogLineRelayTest, TheBufferKeepsTheNewestTenThousandLines) {
  SetFilter("keep");
  // 12,500 lines, so that 2,500 have to be pushed out.
  const size_t total = kLogBufferLimit + 2500;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < total; ++i)
    FilterLogLine(("keep " + std::to_string(i) + "\n").c_str());
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("filter_us_per_line", std::to_string(us / total));
  printf("[ measure ] %zu lines filtered in %.1f ms (%.2f us a line); %zu kept\n", total, us / 1000, us / total,
         LogBufferSizeForTesting());
  EXPECT_EQ(LogBufferSizeForTesting(), kLogBufferLimit);
  RecordingListener listener;
  RegisterLogListener(&listener);
  DrainLogBuffer();
  ASSERT_EQ(listener.size(), kLogDrainBatch);
  EXPECT_EQ(listener.records()[0].at("content"), "keep 2500\n");
  UnregisterLogListener(&listener);
}

// The thread at its production interval: 20 lines every 50 ms. Measured:
// the rate at which a backlog leaves.
TEST_F(LogLineRelayTest, TheThreadSendsAtMostFourHundredLinesASecondAndPausesAfterLeave) {
  RecordingListener listener;
  RegisterLogListener(&listener);
  SetFilter("rate");
  StartLogBufferThread();
  // The second call must not start another thread, which the thread count below checks.
  StartLogBufferThread();
  // The name as the kernel keeps it: its first 15 bytes.
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("log-buffer-main") == 1; }, 2000));
  // Gives a second thread, had one been started, time to set its name before the count is
  // repeated.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ThreadsNamed("log-buffer-main"), 1);
  const size_t backlog = 1200;
  for (size_t i = 0; i < backlog; ++i)
    FilterLogLine("rate\n");
  const auto start = std::chrono::steady_clock::now();
  // 1,200 lines make 60 batches of 20, and at 50 ms each that takes about 3 seconds, well inside
  // the limit of 10.
  ASSERT_TRUE(WaitUntil([&] { return listener.size() == backlog; }, 10000)) << listener.size();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = backlog / s;
  printf("[ measure ] %zu lines left the buffer in %.2f s: %.0f lines/s\n", backlog, s, rate);
  RecordProperty("lines_per_s", std::to_string(rate));
  // The accepted range is 240 to 420 lines a second. The wide lower side allows for late wake-ups
  // and for the polling of the wait.
  EXPECT_LE(rate, 400 * 1.05);
  EXPECT_GE(rate, 400 * 0.6);

  // Paused (a leave with "pauseAfterLeave"): buffered, not sent, until the
  // next join.
  SetLogInChannel(true);
  // Longer than two intervals, so a drain that had passed the pause check before the switch can
  // finish before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const size_t before = listener.size();
  for (int i = 0; i < 30; ++i)
    FilterLogLine("rate\n");
  // Six intervals go by, in which an unpaused thread would have sent all 30 lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listener.size(), before);
  EXPECT_EQ(LogBufferSizeForTesting(), 30u);
  SetLogInChannel(false);
  // After the pause the 30 lines leave in two rounds, 20 and then 10.
  EXPECT_TRUE(WaitUntil([&] { return listener.size() == before + 30; }, 3000));
  // Forwarding off: the thread leaves the buffer alone.
  ApplyLogConfig(Parse(R"({"outputToQls":false})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  ApplyLogConfig(Parse(R"({"outputToQls":true})"));
  // The drain thread is detached and outlives this test, so it is paused again before the listener
  // goes.
  SetLogInChannel(true);
  UnregisterLogListener(&listener);
}

// End to end: lines the file log writes reach the loopback log service as
// records of a statistics reporter, chosen by the filter table.
class LogLineRelayServiceTest : public LogServiceCase {
 protected:
  void SetUp() override {
    LogServiceCase::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // here before the server is used.
    if (HasFatalFailure())
      return;
    keys_.project = "proj";
    keys_.log_store = "rtc";
    keys_.access_key_id = "relay-key";
    keys_.access_key_secret = "relay-secret-0123456789";
    keys_.security_token = "relay-token-0123456789";
    ASSERT_TRUE(server_->AddLogKeys(&keys_));
  }
  void TearDown() override {
    // The reporter goes first, while what the base class set up for it still exists.
    reporter_.reset();
    LogServiceCase::TearDown();
  }
  // Every accepted record whose "content" holds `marker`.
  std::vector<vela::testing::DecodedLog> Relayed(const std::string& marker) {
    std::vector<vela::testing::DecodedLog> logs;
    for (const auto& post : server_->LogPosts()) {
      // A post with an error is skipped whole, so only records from posts without one count as
      // relayed.
      if (!post.error.empty())
        continue;
      for (const auto& log : post.logs) {
        if (log.Get("content").find(marker) != std::string::npos)
          logs.push_back(log);
      }
    }
    return logs;
  }

  vela::testing::LogKeySet keys_;
  std::unique_ptr<EngineEventReporter> reporter_;
};

TEST_F(LogLineRelayServiceTest, TheFilterTableThroughTheReporter) {
  // The folder has to exist before InitLogFile, which opens the log file in the current folder.
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  InitLogFile(R"({"arcrtcLog":{"filter":"RELAY-ICE||||RELAY-A&&&&RELAY-B"}})");
  reporter_ = std::make_unique<EngineEventReporter>();
  reporter_->SetLogServiceKeys(server_->address(0), keys_.project, keys_.log_store, keys_.security_token,
                               "2099-01-01T00:00:00Z", keys_.access_key_secret, keys_.access_key_id);
  struct Case {
    const char* line;
    bool sent;
  };
  const Case cases[] = {
      {"RELAY-ICE candidate 1", true},
      {"relay-ice lower case 2", false},
      {"RELAY-A with RELAY-B 3", true},
      {"RELAY-A alone 4", false},
      {"RELAY-B alone 5", false},
  };
  for (const Case& c : cases)
    VELA_LOG(INFO) << "case: " << c.line;
  // Waits for the two lines that should arrive; the stream output shows how many posts there were
  // if they don't.
  ASSERT_TRUE(WaitUntil([&] { return Relayed("case: ").size() >= 2; }, 20000)) << server_->LogPosts().size();
  // Leaves time for lines that should have been filtered out to arrive as well, so that the exact
  // counts below can catch them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto logs = Relayed("case: ");
  for (const Case& c : cases) {
    size_t found = 0;
    // Each comparison adds 0 or 1, so a line relayed twice gives 2 and fails too.
    for (const auto& log : logs)
      found += log.Get("content").find(c.line) != std::string::npos;
    EXPECT_EQ(found, c.sent ? 1u : 0u) << c.line;
  }
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& log : logs) {
    EXPECT_EQ(log.Get("event"), "log");
    EXPECT_EQ(log.Get("logCatgory"), "log");
    EXPECT_EQ(log.Get("module"), "log");
    EXPECT_EQ(log.Get("logmanid"), LogManagerId());
    EXPECT_FALSE(log.Get("logs").empty());
  }
  // The numbers are given out in buffer order, so the line logged first has the smaller one.
  EXPECT_LT(std::stoll(logs[0].Get("logs")), std::stoll(logs[1].Get("logs")));

  // A filter that begins with "||||" takes every line; with relaying off
  // none is taken.
  SetFilter("||||RELAY-NEVER");
  VELA_LOG(INFO) << "phase two: any line";
  // The filter that takes every line stays in place, so only the flag keeps the next line out.
  ApplyLogConfig(Parse(R"({"outputToQls":false})"));
  VELA_LOG(INFO) << "phase two: relaying off";
  // The drain thread also stops while forwarding is off, so the first line, if still buffered, can
  // leave only after this.
  ApplyLogConfig(Parse(R"({"outputToQls":true})"));
  ASSERT_TRUE(WaitUntil([&] { return !Relayed("phase two: any line").empty(); }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Relayed("phase two: relaying off").empty());
  EXPECT_EQ(server_->LogCounts().refused_signature, 0);
}

}  // namespace
}  // namespace vela::rtc
