// Repeated log lines: the limiter's windows, and the engine log's sinks
// getting a flood as one line and one count line per second.
#include "media_engine/rtc_base/log_repeat_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/rtc_base/async_logger.h"
#include "media_engine/rtc_base/log.h"

namespace vela::base {
namespace {

using Clock = LogRepeatLimiter::Clock;
using std::chrono::milliseconds;

// A line of kind `key` at `ms`.
struct Step {
  std::string key;
  int ms;
};

struct LimiterCase {
  const char* name;
  std::vector<Step> steps;
  int64_t window_ms;
  // Per step: '+' passed, '-' held back, then "[key xN]" for each count
  // reported at that step.
  std::string expected;
  // What TakeAll() reports afterwards.
  std::string left;
};

std::vector<Step> Burst(const std::string& key, int n, int from_ms, int to_ms) {
  std::vector<Step> steps;
  for (int i = 0; i < n; ++i) steps.push_back({key, from_ms + (to_ms - from_ms) * i / n});
  return steps;
}

std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string Expected(const std::string& head, int held, const std::string& tail) {
  return head + std::string(held, '-') + tail;
}

std::string Describe(const std::vector<LogRepeatLimiter::Repeats>& repeats) {
  std::string text;
  for (const auto& r : repeats) text += "[" + r.key + " x" + std::to_string(r.count) + "]";
  return text;
}

TEST(LogRepeatLimiterTest, WindowsOfEachKind) {
  const LimiterCase cases[] = {
      {"distinct lines pass", {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 2}}, 1000, "++++", ""},
      {"a burst of 2000 in a second is one line and a count",
       Join({Burst("enotconn", 2000, 0, 999), {{"other", 1000}}}), 1000,
       Expected("+", 1999, "[enotconn x1999]+"), ""},
      {"a repeat after a quiet second passes with nothing to count",
       {{"a", 0}, {"a", 1000}, {"a", 2500}}, 1000, "+++", ""},
      {"a steady flood: a line and a count each second",
       Join({Burst("f", 10, 0, 1000), Burst("f", 10, 1000, 2000), {{"f", 2000}}}), 1000,
       Expected("+", 9, "[f x9]+") + std::string(9, '-') + "[f x9]+", ""},
      {"ordinary lines between repeats pass in order",
       {{"r", 0}, {"x", 1}, {"r", 2}, {"y", 3}, {"r", 4}, {"z", 1001}}, 1000, "++-+-[r x2]+", ""},
      {"counts come out oldest first",
       {{"a", 0}, {"b", 10}, {"b", 20}, {"a", 30}, {"c", 1500}}, 1000, "++--[a x1][b x1]+", ""},
      {"counts not yet due are left", {{"a", 0}, {"a", 1}, {"a", 2}, {"b", 3}}, 1000, "+--+", "[a x2]"},
      {"a zero window lets everything pass", Burst("a", 5, 0, 1), 0, "+++++", ""},
  };
  for (const LimiterCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogRepeatLimiter limiter{milliseconds(c.window_ms)};
    const Clock::time_point start{};
    std::string seen;
    for (const Step& step : c.steps) {
      std::vector<LogRepeatLimiter::Repeats> ended;
      const bool passes = limiter.Admit(step.key, {}, start + milliseconds(step.ms), &ended);
      seen += Describe(ended);
      seen += passes ? '+' : '-';
    }
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(Describe(limiter.TakeAll()), c.left);
    EXPECT_EQ(limiter.tracked(), 0u);
  }
}

TEST(LogRepeatLimiterTest, TheSampleOfAKindIsItsFirstLines) {
  LogRepeatLimiter limiter;
  std::vector<LogRepeatLimiter::Repeats> ended;
  const Clock::time_point start{};
  EXPECT_TRUE(limiter.Admit("k", "field 'a'", start, &ended));
  EXPECT_FALSE(limiter.Admit("k", "field 'b'", start + milliseconds(5), &ended));
  EXPECT_TRUE(limiter.Admit("other", "", start + milliseconds(1000), &ended));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].sample, "field 'a'");
  EXPECT_EQ(ended[0].count, 1u);
}

// A flood of distinct lines is not held in memory: past the cap new kinds
// pass untracked.
TEST(LogRepeatLimiterTest, KindsBeyondTheCapPassUntracked) {
  LogRepeatLimiter limiter;
  std::vector<LogRepeatLimiter::Repeats> ended;
  const Clock::time_point start{};
  for (size_t i = 0; i < LogRepeatLimiter::kMaxKinds; ++i)
    ASSERT_TRUE(limiter.Admit("k" + std::to_string(i), {}, start, &ended));
  EXPECT_EQ(limiter.tracked(), LogRepeatLimiter::kMaxKinds);
  EXPECT_TRUE(limiter.Admit("extra", {}, start, &ended));
  EXPECT_TRUE(limiter.Admit("extra", {}, start, &ended));
  EXPECT_FALSE(limiter.Admit("k0", {}, start, &ended));
  EXPECT_EQ(limiter.tracked(), LogRepeatLimiter::kMaxKinds);
  EXPECT_TRUE(ended.empty());
}

// ---- at the engine log's sinks -------------------------------------------

std::atomic<int64_t> g_now_ms{0};
Clock::time_point FakeNow() { return Clock::time_point{} + milliseconds(g_now_ms.load()); }

class LinesSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  using rtc::LogSink::OnLogMessage;
  // The lines containing `needle`, each from its "[W] " on.
  std::vector<std::string> Lines(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(needle) == std::string::npos) continue;
      const size_t at = line.find("] [");
      found.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return found;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class EngineLogRepeatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 0;
    EngineLog::SetRepeatClock(&FakeNow);
    EngineLog::AddLogToStream(&sink_, LogSeverity::kInfo);
  }
  void TearDown() override {
    EngineLog::RemoveLogToStream(&sink_);
    AsyncLogger::Stop();
    EngineLog::SetRepeatClock(nullptr);
  }
  LinesSink sink_;
};

// The release logs "Got ENOTCONN from transport." for every packet it fails
// to send once ICE is down (about 1,800 a second): 2,000 in one second reach
// the sink as the line and one count line, written or queued alike.
TEST_F(EngineLogRepeatsTest, TwoThousandIdenticalLinesInASecondAreOneLineAndACount) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    sink_.Clear();
    AsyncLogger::Start(async);
    const int64_t start = g_now_ms;
    int line = 0;
    for (int i = 0; i < 2000; ++i) {
      g_now_ms = start + i / 2;
      RTC_LOG(LS_WARNING) << "Got ENOTCONN from transport.";
      line = __LINE__ - 1;
    }
    g_now_ms = start + 1000;
    VELA_LOG(INFO) << "ice state: disconnected " << async;
    AsyncLogger::Stop();
    const std::string origin = "(log_repeat_limiter_test.cc:" + std::to_string(line) + "): ";
    const std::vector<std::string> expected = {
        "[W] " + origin + "Got ENOTCONN from transport.\n",
        "[W] " + origin + "Got ENOTCONN from transport. (1999 more in the last second)\n",
    };
    EXPECT_EQ(sink_.Lines("ENOTCONN"), expected);
    // The count comes right before the line that brought it.
    const auto all = sink_.Lines("");
    size_t count_at = 0;
    while (count_at < all.size() && all[count_at].find("1999 more") == std::string::npos) ++count_at;
    ASSERT_LT(count_at + 1, all.size());
    std::string around;
    for (size_t i = count_at >= 3 ? count_at - 3 : 0; i < all.size() && i < count_at + 4; ++i) around += all[i];
    EXPECT_NE(all[count_at + 1].find("ice state: disconnected " + std::to_string(async)), std::string::npos)
        << around;
    g_now_ms += 5000;
  }
}

TEST_F(EngineLogRepeatsTest, OrdinaryLinesPassUntouchedAndInOrder) {
  for (int i = 0; i < 3; ++i) {
    VELA_LOG(INFO) << "ordinary " << i;
    VELA_LOG(WARNING) << "ordinary " << i;  // another severity and origin
  }
  g_now_ms = 1500;
  VELA_LOG(INFO) << "ordinary " << 0;  // a repeat after a quiet second
  const auto lines = sink_.Lines("ordinary");
  ASSERT_EQ(lines.size(), 7u);
  const char* const expected[] = {"[I] ", "[W] ", "[I] ", "[W] ", "[I] ", "[W] ", "[I] "};
  const char* const counters[] = {"0", "0", "1", "1", "2", "2", "0"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].substr(lines[i].size() - 3), std::string(" ") + counters[i] + "\n") << lines[i];
  }
  EXPECT_TRUE(sink_.Lines("more in the last second").empty());
}

// The count line is made of the masked line: no secret gets past the mask
// through it.
TEST_F(EngineLogRepeatsTest, CountLinesAreMasked) {
  for (int i = 0; i < 3; ++i) RTC_LOG(LS_INFO) << "answer a=ice-pwd:TopSecretPwd\r\na=fingerprint:sha-256 AB:CD";
  g_now_ms = 1000;
  RTC_LOG(LS_INFO) << "after";
  const auto lines = sink_.Lines("answer");
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("TopSecret"), std::string::npos) << line;
    EXPECT_EQ(line.find("AB:CD"), std::string::npos) << line;
    EXPECT_NE(line.find("a=ice-pwd:******"), std::string::npos) << line;
  }
  EXPECT_NE(lines[1].find("(2 more in the last second)"), std::string::npos) << lines[1];
}

// Counts still held back when a sink goes are written to it on removal;
// each sink has its own windows.
TEST_F(EngineLogRepeatsTest, RemovalWritesTheCountsHeldBack) {
  auto flood = [] { VELA_LOG(WARNING) << "flood"; };
  LinesSink other;
  EngineLog::AddLogToStream(&other, LogSeverity::kInfo);
  for (int i = 0; i < 4; ++i) flood();
  EngineLog::RemoveLogToStream(&other);
  const auto lines = other.Lines("flood");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("flood (3 more in the last second)"), std::string::npos) << lines[1];
  LinesSink fresh;
  EngineLog::AddLogToStream(&fresh, LogSeverity::kInfo);
  flood();
  EngineLog::RemoveLogToStream(&fresh);
  EXPECT_EQ(fresh.Lines("flood").size(), 1u);
  EXPECT_EQ(sink_.Lines("flood").size(), 1u);  // its window is still open
}

}  // namespace
}  // namespace vela::base
