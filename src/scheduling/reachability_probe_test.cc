/*
 * Checks the ping probe from the inside out: the report context with made-up times, one pass with
 * a shell script in place of ping, the repeating probe thread, and at last the system's own ping.
 * The script writes a line to a file at each run and prints its arguments, so tests can count
 * passes and see exactly what the child was given. Probe callbacks run on a detached thread, so
 * what they collect is guarded by a mutex or is atomic, and tests poll for it with a time limit.
 */
#include "src/scheduling/reachability_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>

#include "src/scheduling/gslb_client_test_util.h"

namespace vela::rtc {
namespace {

using testing_util::WaitUntil;

const PingEventNames kPingNames{"app", "room", "u1"};

// Times are passed in as numbers, so the interval is tested to the millisecond without waiting.
TEST(PingReportContextTest, ReportsAtTheEndOfAPassAtMostEveryTwoSeconds) {
  PingReportContext context;
  // This first piece starts the interval at 1000, which makes 3001 the earliest time for an event.
  EXPECT_FALSE(context.Append("h", false, "a", 1000, kPingNames));
  EXPECT_FALSE(context.Append("h", true, "", 2500, kPingNames)) << "within 2000 ms of the first output";
  EXPECT_FALSE(context.Append("h", false, "b", 3000, kPingNames)) << "not at the end of a pass";
  EXPECT_FALSE(context.Append("h", true, "", 3000, kPingNames)) << "exactly 2000 ms is not more";
  auto event = context.Append("h", true, "", 3001, kPingNames);
  ASSERT_TRUE(event);
  // The result is "ab": pieces that came with no event are still in the next one.
  EXPECT_EQ(*event,
            "{\"logCatgory\":\"room_stats\",\"module\":\"network\",\"event\":\"ping\",\"apid\":\"app\",\"roomName\":"
            "\"room\",\"usrid\":\"u1\",\"attr_host\":\"h\",\"attr_result\":\"ab\",\"date\":\"3001\"}");
  // Only 999 ms after the report at 3001, so "c" is stored and not reported.
  EXPECT_FALSE(context.Append("h", true, "c", 4000, kPingNames)) << "2000 ms after that report";
  EXPECT_EQ(context.Output("h"), "abc") << "output is never cleared";
  // Hosts are counted apart.
  EXPECT_FALSE(context.Append("other", true, "x", 4000, kPingNames));
}

// 2000 and 100 characters make 2100, so the oldest 52 are dropped and 1948 of the first piece
// remain.
TEST(PingReportContextTest, KeepsTheLast2048CharactersAndReplacesQuotes) {
  PingReportContext context;
  std::string first(2000, 'a');
  std::string second = std::string(100, 'b');
  context.Append("h", false, first, 0, kPingNames);
  context.Append("h", false, second, 1, kPingNames);
  std::string kept = context.Output("h");
  ASSERT_EQ(kept.size(), 2048u);
  EXPECT_EQ(kept, std::string(1948, 'a') + second);
  // A piece above the limit pushes out all earlier text and is itself cut to its last 2048
  // characters.
  context.Append("h", false, std::string(5000, 'c'), 2, kPingNames);
  EXPECT_EQ(context.Output("h"), std::string(2048, 'c'));

  PingReportContext quotes;
  auto event = quotes.Append("h", true, "say \"hi\" it's\n", 5000, kPingNames);
  // The host's first piece only starts the interval; 7001 is 2001 ms later and brings the event,
  // with the text of the first call in it.
  EXPECT_FALSE(event);
  event = quotes.Append("h", true, "", 7001, kPingNames);
  ASSERT_TRUE(event);
  EXPECT_NE(event->find("\"attr_result\":\"say %22hi%22 it%27s\\n\""), std::string::npos) << *event;
}

class PingPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a string literal, because mkdtemp writes the chosen name into it.
    char pattern[] = "/tmp/vela-ping-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    // A stand-in for ping: prints its arguments one per line, a long line,
    // and counts its runs.
    program_ = dir_ + "/fakeping";
    // The format %0300d prints 300 zeros, more than one read of 128 bytes can take, so the output
    // has to arrive in several pieces.
    std::ofstream(program_) << "#!/bin/sh\necho run >> " << dir_ << "/runs\n"
                            << "for a in \"$@\"; do echo \"arg:$a\"; done\n"
                            << "printf '%0300d\\n' 0\n";
    // Without the execute bit FindProgram would not accept the script.
    chmod(program_.c_str(), 0755);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A missing file reads as no lines, so the result is 0 before the first run.
  int Runs() {
    std::ifstream in(dir_ + "/runs");
    int n = 0;
    std::string line;
    while (std::getline(in, line))
      ++n;
    return n;
  }
  std::string dir_;
  std::string program_;
};

TEST_F(PingPassTest, APassIsTheDateLineThenTheOutputInPiecesThenTheEnd) {
  PingProbeSettings settings;
  settings.program = program_;
  std::vector<std::pair<std::string, bool>> pieces;
  // The host holds a shell command. If a shell ever read it, the file "owned" would appear; as one
  // argument it is merely printed back.
  RunPingPass("127.0.0.1; touch " + dir_ + "/owned", settings,
              [&](const std::string& piece, bool finished) { pieces.emplace_back(piece, finished); });
  // The date line, at least two pieces of output since that is longer than 128 bytes, and the end.
  ASSERT_GE(pieces.size(), 4u);
  EXPECT_TRUE(std::regex_match(pieces[0].first, std::regex("^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\S+ \\d{4}\n$")))
      << pieces[0].first;
  std::string output;
  // Leaves out the date line and the closing piece. Writing i + 1 < size avoids subtracting from
  // an unsigned size.
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].first.size(), 128u);
    EXPECT_FALSE(pieces[i].second);
    output += pieces[i].first;
  }
  EXPECT_EQ(pieces.back(), std::make_pair(std::string(), true));
  // Where reads split the stream depends on timing, so the joined text is compared and not the
  // single pieces.
  EXPECT_EQ(output, "arg:-c\narg:4\narg:--\narg:127.0.0.1; touch " + dir_ + "/owned\n" + std::string(300, '0') + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/owned")) << "the host reached a shell";

  pieces.clear();
  settings.program = dir_ + "/missing";
  RunPingPass("127.0.0.1", settings, [&](const std::string& piece, bool finished) { pieces.emplace_back(piece, finished); });
  // A pass that cannot start delivers its error as the only piece, without a date line before it.
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], std::make_pair(std::string("error: cannot open pipe"), true));
}

// The context shared between the probing thread and the test; its mutex guards both fields.
struct Deliveries {
  std::mutex mutex;
  std::vector<std::string> pieces;
  int finished = 0;
};

TEST_F(PingPassTest, ProbeRunsPassesUntilStopped) {
  PingProbeSettings settings;
  settings.program = program_;
  std::vector<int> pauses;
  std::mutex pause_mutex;
  // Takes the place of the real pause: notes the length asked for, then sleeps only 20 ms so the
  // next pass follows soon.
  settings.sleep = [&](int ms) {
    {
      std::lock_guard<std::mutex> lock(pause_mutex);
      pauses.push_back(ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  auto probe = SimpleNetworkQualityDetection<Deliveries>::Create(settings);
  auto context = std::make_shared<Deliveries>();
  probe->StartTest({"127.0.0.1"}, [](const std::shared_ptr<Deliveries>& ctx, const std::string& host, bool finished,
                                     const std::string& piece) {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->pieces.push_back(host + ":" + piece);
    ctx->finished += finished ? 1 : 0;
  }, context);
  // Two finished passes show that the thread goes round again after a pause.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(context->mutex);
    return context->finished >= 2;
  }, 10000));
  probe->Stop();
  int finished_at_stop;
  {
    std::lock_guard<std::mutex> lock(context->mutex);
    finished_at_stop = context->finished;
  }
  // The first wait lets a pass that had already begun write its line; the count must then stay the
  // same over the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int runs = Runs();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Runs(), runs) << "a stopped probe starts no pass";
  std::lock_guard<std::mutex> lock(context->mutex);
  EXPECT_LE(context->finished, finished_at_stop + 1) << "at most the delivery that was running";
  {
    std::lock_guard<std::mutex> pause_lock(pause_mutex);
    ASSERT_FALSE(pauses.empty());
    // The pause is 4000 less the time taken, and there is one only below 2500 ms, so it lies above
    // 1500 and at most at 4000.
    EXPECT_GT(pauses[0], 4000 - 2500) << "a short pass is padded to 4000 ms";
    EXPECT_LE(pauses[0], 4000);
  }
  EXPECT_EQ(context->pieces[1].rfind("127.0.0.1:arg:-c", 0), 0u) << "the date line, then the output";
}

// The thread looks for the program before each pass and ends when there is none, so not even the
// error piece that RunPingPass would deliver arrives.
TEST_F(PingPassTest, NoPingUtilityNoPass) {
  PingProbeSettings settings;
  settings.program = dir_ + "/missing";
  auto probe = SimpleNetworkQualityDetection<Deliveries>::Create(settings);
  auto context = std::make_shared<Deliveries>();
  std::atomic<int> calls{0};
  probe->StartTest({"127.0.0.1"}, [&](const std::shared_ptr<Deliveries>&, const std::string&, bool, const std::string&) {
    ++calls;
  }, context);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), 0);
}

// Depends on the machine: skipped when ping is missing or prints nothing about the address, for
// example where it lacks the right to send.
TEST(PingProbeTest, TheSystemPingAgainstLoopback) {
  if (FindProgram("ping").empty())
    GTEST_SKIP() << "no ping utility";
  PingProbeSettings settings;
  settings.count = 1;
  auto probe = SimpleNetworkQualityDetection<PingReportContext>::Create(settings);
  auto context = std::make_shared<PingReportContext>();
  std::atomic<bool> done{false};
  probe->StartTest({"127.0.0.1"}, [&](const std::shared_ptr<PingReportContext>& ctx, const std::string& host,
                                       bool finished, const std::string& piece) {
    // The time is 0 in each call, so no interval ever passes and the context only gathers text.
    ctx->Append(host, finished, piece, 0, kPingNames);
    if (finished)
      done = true;
  }, context);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 10000));
  // Between passes the thread holds just a weak pointer, so dropping this last owner makes its
  // next lock() fail.
  probe.reset();  // a released probe ends its threads
  std::string output = context->Output("127.0.0.1");
  if (output.find("127.0.0.1") == std::string::npos)
    GTEST_SKIP() << "ping cannot run here: " << output;
  EXPECT_NE(output.find("PING 127.0.0.1"), std::string::npos) << output;
}

}  // namespace
}  // namespace vela::rtc
