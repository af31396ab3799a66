#include "media_engine/rtc_base/trace_logger.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace {

using vela::base::CallbackLogSink;
using vela::base::GetConsoleSeverity;
using vela::base::LogRecord;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;
using vela::base::SetConsoleSeverity;

// One parsed trace line.
struct TraceLine {
  std::thread::id thread;
  std::string file;
  int line = 0;
  std::string prefix;  // "0x...: " or empty
  bool enter = false;
  unsigned depth = 0;
  unsigned id = 0;
  std::string text;
  long elapse = -1;  // leave lines only
};

// Collects the trace lines written on any thread while it is installed.
class TraceLines {
 public:
  TraceLines()
      : sink_([this](const LogRecord& record) { Add(record); }),
        scoped_(&sink_, LogSeverity::kInfo) {}

  std::vector<TraceLine> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Add(const LogRecord& record) {
    static const std::regex kShape(
        R"(^(0x[0-9a-f]+: )?\[trace (enter|leave)\]\[(\d+)\]\((\d+)\) (.*?)(, elapse:(\d+))?$)");
    std::smatch m;
    if (!std::regex_match(record.message, m, kShape)) return;
    TraceLine t;
    t.thread = std::this_thread::get_id();
    t.file = record.file;
    t.line = record.line;
    t.prefix = m[1];
    t.enter = m[2] == "enter";
    t.depth = std::stoul(m[3]);
    t.id = std::stoul(m[4]);
    t.text = m[5];
    if (m[7].matched) t.elapse = std::stol(m[7]);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(t);
  }

  mutable std::mutex mutex_;
  std::vector<TraceLine> lines_;
  CallbackLogSink sink_;
  ScopedLogSink scoped_;
};

class TraceLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { SetConsoleSeverity(saved_console_); }
  // No sink and no console takes info lines any more.
  void InfoOff() {
    SetConsoleSeverity(LogSeverity::kWarning);
    ASSERT_GT(rtc::LogMessage::GetMinLogSeverity(), rtc::LS_INFO);
  }
  const LogSeverity saved_console_ = GetConsoleSeverity();
};

// Nested scopes on one thread: depths 0, 1, 2 on entry, the same on leave,
// inner ones first; each leave line repeats its enter line's id and text;
// the caller's file and line are the origin; a context prints its address.
TEST_F(TraceLoggerTest, NestedScopesPairAndCarryTheCallersOrigin) {
  InfoOff();
  TraceLines lines;
  int context = 0;
  const int outer_line = __LINE__ + 1;
  VELA_TRACE_LOGGER("Outer(a:1)", nullptr);
  {
    rtc::TraceLogger middle("sdk/conference/client/made_up.cc", 77, "Call Observer::OnX", &context);
    {
      rtc::TraceLogger inner(__FILE__, 5, "Inner", nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::vector<TraceLine> l = lines.lines();
  ASSERT_EQ(l.size(), 5u);  // the outer leave line comes at the end of the test
  const unsigned base = l[0].id;
  struct Expect {
    bool enter;
    unsigned depth;
    unsigned id_offset;
    const char* text;
  };
  const Expect expect[] = {{true, 0, 0, "Outer(a:1)"},
                           {true, 1, 1, "Call Observer::OnX"},
                           {true, 2, 2, "Inner"},
                           {false, 2, 2, "Inner"},
                           {false, 1, 1, "Call Observer::OnX"}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l[i].enter, expect[i].enter);
    EXPECT_EQ(l[i].depth, expect[i].depth);
    EXPECT_EQ(l[i].id, base + expect[i].id_offset);
    EXPECT_EQ(l[i].text, expect[i].text);
    EXPECT_EQ(l[i].elapse >= 0, !expect[i].enter);
  }
  EXPECT_EQ(l[0].file, "trace_logger_test.cc");
  EXPECT_EQ(l[0].line, outer_line);
  EXPECT_EQ(l[1].file, "made_up.cc");
  EXPECT_EQ(l[1].line, 77);
  EXPECT_EQ(l[4].line, 77);
  EXPECT_EQ(l[1].prefix, vela::base::AddressText(&context) + ": ");
  EXPECT_EQ(l[4].prefix, l[1].prefix);
  EXPECT_EQ(l[0].prefix, "");
  EXPECT_EQ(l[2].prefix, "");
  EXPECT_GE(l[3].elapse, 20);  // the inner scope slept 20 ms
  EXPECT_LT(l[3].elapse, 5000);
  EXPECT_GE(l[4].elapse, l[3].elapse);
}

// Several threads trace nested scopes at once: every thread's lines nest as a
// stack from depth 0, every leave line pairs with its own enter line, and no
// thread's depth leaks into another's.
TEST_F(TraceLoggerTest, DepthIsPerThreadAndLinesPairUnderConcurrency) {
  InfoOff();
  TraceLines lines;
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        rtc::TraceLogger a(__FILE__, __LINE__, "t" + std::to_string(t) + " a", nullptr);
        rtc::TraceLogger b(__FILE__, __LINE__, "t" + std::to_string(t) + " b", nullptr);
        if (r % 2 == 0) rtc::TraceLogger c(__FILE__, __LINE__, "t" + std::to_string(t) + " c", nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::map<std::thread::id, std::vector<TraceLine>> by_thread;
  for (const TraceLine& line : lines.lines()) by_thread[line.thread].push_back(line);
  ASSERT_EQ(by_thread.size(), static_cast<size_t>(kThreads));
  std::map<unsigned, int> id_uses;
  for (const auto& [thread, list] : by_thread) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kRounds * 4 + kRounds));
    std::vector<TraceLine> open;
    for (const TraceLine& line : list) {
      if (line.enter) {
        ASSERT_EQ(line.depth, open.size()) << line.text;
        open.push_back(line);
        ++id_uses[line.id];
      } else {
        ASSERT_FALSE(open.empty()) << line.text;
        const TraceLine& start = open.back();
        EXPECT_EQ(line.depth, start.depth);
        EXPECT_EQ(line.id, start.id);
        EXPECT_EQ(line.text, start.text);
        open.pop_back();
      }
    }
    EXPECT_TRUE(open.empty());
  }
  // The counter is stepped atomically: no two enter lines share an id.
  for (const auto& [id, uses] : id_uses) EXPECT_EQ(uses, 1) << id;
}

// With info logging off a tracer writes nothing and counts nothing: the next
// traced scope shows the depth and the id it would have had without it.
TEST_F(TraceLoggerTest, NothingIsWrittenOrCountedWhileInfoIsOff) {
  InfoOff();
  unsigned first_id = 0;
  {
    TraceLines lines;
    { rtc::TraceLogger probe(__FILE__, __LINE__, "probe", nullptr); }
    ASSERT_EQ(lines.lines().size(), 2u);
    first_id = lines.lines()[0].id;
  }
  {
    rtc::TraceLogger a(__FILE__, __LINE__, "silent a", nullptr);
    rtc::TraceLogger b(__FILE__, __LINE__, "silent b", nullptr);
  }
  TraceLines lines;
  { rtc::TraceLogger after(__FILE__, __LINE__, "after", nullptr); }
  const std::vector<TraceLine> l = lines.lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].text, "after");
  EXPECT_EQ(l[0].depth, 0u);
  EXPECT_EQ(l[0].id, first_id + 1);
}

// Switching info logging inside a traced scope writes one of its two lines
// and leaves the thread's depth off by one; switching back the other way
// restores it.
TEST_F(TraceLoggerTest, SwitchWithinAScopeWritesOneLineAndShiftsTheDepth) {
  InfoOff();
  std::vector<TraceLine> seen;
  {
    auto lines = std::make_unique<TraceLines>();
    auto outer = std::make_unique<rtc::TraceLogger>(__FILE__, __LINE__, "on then off", nullptr);
    seen = lines->lines();
    lines.reset();
    outer.reset();  // info is off: no leave line, depth stays at 1
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].enter);
  {
    TraceLines lines;
    { rtc::TraceLogger probe(__FILE__, __LINE__, "shifted", nullptr); }
    ASSERT_EQ(lines.lines().size(), 2u);
    EXPECT_EQ(lines.lines()[0].depth, 1u);
  }
  {
    auto late = std::make_unique<rtc::TraceLogger>(__FILE__, __LINE__, "off then on", nullptr);
    TraceLines lines;
    late.reset();  // leave line only, depth back to 0
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_FALSE(lines.lines()[0].enter);
    EXPECT_EQ(lines.lines()[0].text, "off then on");
  }
  TraceLines lines;
  { rtc::TraceLogger probe(__FILE__, __LINE__, "restored", nullptr); }
  ASSERT_EQ(lines.lines().size(), 2u);
  EXPECT_EQ(lines.lines()[0].depth, 0u);
}

}  // namespace
