/*
 * Checks the tracer through the log lines it emits: a capturing sink collects the records, and the
 * tests compare their text, order and count. The base fixture switches information-level output by
 * registering that sink at a lower or higher threshold, with the console silent throughout. The
 * derived fixture also installs a manual clock, so the five-second window is tested without
 * waiting. Tracers sit in inner scopes because the leave line exists only after destruction. The
 * sequence counter lives as long as the process, so tests compare numbers relative to an earlier
 * line, not with fixed values.
 */
#include "src/api/log_tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"

namespace vela::rtc {
namespace {

using base::CapturingLogSink;
using base::LogRecord;
using base::LogSeverity;

// Nanoseconds of the media engine's clock, set by the test.
class ManualClock : public ::rtc::ClockInterface {
 public:
  // The engine clock counts nanoseconds, so 2000000 ms is returned as 2000000000000 and TimeMillis
  // divides it back to 2000000.
  int64_t TimeNanos() const override { return now_ms_.load() * 1000000; }
  void SetMs(int64_t ms) { now_ms_ = ms; }

 private:
  std::atomic<int64_t> now_ms_{1000000};
};

// Captures the log channel; information-level lines are on or off as the
// test switches them (the console stays silent either way).
class LogTracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetConsoleSeverity(LogSeverity::kNone);
    SetInfo(true);
  }
  void TearDown() override { base::RemoveLogSink(&sink_); }

  void SetInfo(bool on) {
    // Removing first keeps the sink registered once, with only the new threshold in force.
    base::RemoveLogSink(&sink_);
    base::AddLogSink(&sink_, on ? LogSeverity::kInfo : LogSeverity::kWarning);
    // Confirms that the switch took effect; otherwise a test for silence could pass or fail for
    // the wrong reason.
    ASSERT_EQ(LogTracer::InfoEnabled(), on);
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const LogRecord& record : sink_.records()) messages.push_back(record.message);
    return messages;
  }

  // The sequence number of a trace line ("...[trace enter][d](N) ...").
  static uint32_t SequenceOf(const std::string& line) {
    // The first "](" follows the depth, even with an address in front: in "[0x1f][trace
    // enter][0](17) T" the address bracket is followed by "[". stoul then reads 17 and stops at
    // the closing parenthesis.
    size_t open = line.find("](");
    EXPECT_NE(open, std::string::npos) << line;
    return static_cast<uint32_t>(std::stoul(line.substr(open + 2)));
  }

  CapturingLogSink sink_;
};

TEST_F(LogTracerTest, EnterAndLeaveLinesOfAnObjectCall) {
  int object = 0;
  std::string address = base::AddressText(&object);
  uint32_t seq;
  {
    LogTracer trace("/src/engine_wrapper.cc", 321, "RtcEngine[API] MuteLocalAudio", &object);
    trace << ", mute:" << true;
    trace.WriteEnter();
  }
  std::vector<LogRecord> records = sink_.records();
  ASSERT_EQ(records.size(), 2u);
  // The number depends on how many traces ran earlier in the process, so it is read from the enter
  // line and then required in the leave line too.
  seq = SequenceOf(records[0].message);
  std::string prefix = "[" + address + "]";
  EXPECT_EQ(records[0].message,
            prefix + "[trace enter][0](" + std::to_string(seq) + ") RtcEngine[API] MuteLocalAudio, mute:1");
  std::string leave = prefix + "[trace leave][0](" + std::to_string(seq) + ") RtcEngine[API] MuteLocalAudio, elapse:";
  EXPECT_TRUE(records[1].message.starts_with(leave)) << records[1].message;
  // The elapsed time varies from run to run, so only its form is checked: nothing but digits up to
  // the end of the line.
  EXPECT_EQ(records[1].message.find_first_not_of("0123456789", leave.size()), std::string::npos);
  for (const LogRecord& record : records) {
    EXPECT_EQ(record.severity, ::rtc::LS_INFO);
    EXPECT_EQ(record.file, "engine_wrapper.cc");  // the traced function's own place
    EXPECT_EQ(record.line, 321);
  }
}

TEST_F(LogTracerTest, NullObjectWritesNoBracketedAddress) {
  {
    LogTracer trace(__FILE__, __LINE__, "RtcEngine[API] Create", nullptr);
    // The cast selects the text overload, which appends nothing for null; a null of another
    // pointer type would print 0.
    trace << ", extras:" << static_cast<const char*>(nullptr);
    trace.WriteEnter();
  }
  std::vector<std::string> messages = Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("[trace enter][0](", 0), 0u) << messages[0];
  EXPECT_TRUE(messages[0].ends_with(") RtcEngine[API] Create, extras:")) << messages[0];
  EXPECT_EQ(messages[1].rfind("[trace leave][0](", 0), 0u) << messages[1];
}

// The outer call takes number N at depth 0 and the inner one N+1 at depth 1. Scopes close in
// reverse, so the inner leave line comes before the outer one.
TEST_F(LogTracerTest, NestedCallsShowDepthAndConsecutiveSequence) {
  {
    LogTracer outer(__FILE__, __LINE__, "RtcEngine[API] LeaveChannel", nullptr);
    outer.WriteEnter();
    {
      LogTracer inner(__FILE__, __LINE__, "RtcEngine[API][Callback] OnBye", nullptr);
      inner << ", code:" << 3;
      inner.WriteEnter();
      EXPECT_EQ(LogTracer::trace_hierarchy_top_, 2);
    }
    EXPECT_EQ(LogTracer::trace_hierarchy_top_, 1);
  }
  EXPECT_EQ(LogTracer::trace_hierarchy_top_, 0);
  std::vector<std::string> m = Messages();
  ASSERT_EQ(m.size(), 4u);
  uint32_t outer_seq = SequenceOf(m[0]);
  std::string o = std::to_string(outer_seq), i = std::to_string(outer_seq + 1);
  EXPECT_EQ(m[0], "[trace enter][0](" + o + ") RtcEngine[API] LeaveChannel");
  EXPECT_EQ(m[1], "[trace enter][1](" + i + ") RtcEngine[API][Callback] OnBye, code:3");
  EXPECT_TRUE(m[2].starts_with("[trace leave][1](" + i + ") RtcEngine[API][Callback] OnBye, elapse:")) << m[2];
  EXPECT_TRUE(m[3].starts_with("[trace leave][0](" + o + ") RtcEngine[API] LeaveChannel, elapse:")) << m[3];
}

TEST_F(LogTracerTest, ValueFormats) {
  enum Track { kCamera = 1, kScreen = 2 };
  {
    LogTracer trace(__FILE__, __LINE__, "T", nullptr);
    // The enum promotes to int and prints 2. The int pointer goes through the template to the
    // address form, while the char pointer has its own overload and prints its text.
    trace << ", uid:" << static_cast<const char*>(nullptr) << ", mute:" << false << ", neg:" << -42
          << ", big:" << 4294967295u << ", i64:" << int64_t{-9000000000} << ", u64:" << uint64_t{18446744073709551615u}
          << ", track:" << kScreen << ", view:" << reinterpret_cast<void*>(uintptr_t{0xABCDEF12345})
          << ", sink:" << static_cast<int*>(nullptr) << ", str:" << std::string("abc")
          << ", buf:" << const_cast<char*>("xyz");
    trace.WriteEnter();
  }
  std::vector<std::string> m = Messages();
  ASSERT_FALSE(m.empty());
  EXPECT_TRUE(m[0].ends_with(
      ") T, uid:, mute:0, neg:-42, big:4294967295, i64:-9000000000, u64:18446744073709551615, track:2, "
      "view:0xabcdef12345, sink:0, str:abc, buf:xyz"))
      << m[0];
}

TEST_F(LogTracerTest, ElapseInWholeMilliseconds) {
  {
    LogTracer trace(__FILE__, __LINE__, "Slow", nullptr);
    trace.WriteEnter();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::vector<std::string> m = Messages();
  ASSERT_EQ(m.size(), 2u);
  size_t at = m[1].find(", elapse:");
  ASSERT_NE(at, std::string::npos);
  // The label ", elapse:" is 9 characters long, so the digits start at offset 9 from it.
  std::string digits = m[1].substr(at + 9);
  ASSERT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  int elapse = std::stoi(digits);
  // The start time is taken before the sleep, and sleep_for waits at least the given time, so
  // cutting to whole milliseconds cannot give less than 25. The upper limit is wide to allow for a
  // busy machine.
  EXPECT_GE(elapse, 25);
  EXPECT_LT(elapse, 5000);
}

TEST_F(LogTracerTest, InfoOffWritesNothingAndMovesNeitherCounterNorDepth) {
  uint32_t before;
  {
    LogTracer trace(__FILE__, __LINE__, "Before", nullptr);
    trace.WriteEnter();
  }
  before = SequenceOf(Messages().at(0));
  // Empties the capture so that index 0 below is the enter line of the "After" trace.
  sink_.Reset();

  SetInfo(false);
  {
    LogTracer trace(__FILE__, __LINE__, "Off", nullptr);
    trace << ", a:" << 1 << ", b:" << "x";
    trace.WriteEnter();
    EXPECT_EQ(LogTracer::trace_hierarchy_top_, 0);
  }
  EXPECT_TRUE(sink_.records().empty());

  SetInfo(true);
  {
    LogTracer trace(__FILE__, __LINE__, "After", nullptr);
    trace.WriteEnter();
  }
  // The silent trace in between took no number, so the next written one follows directly.
  EXPECT_EQ(SequenceOf(Messages().at(0)), before + 1);
}

TEST_F(LogTracerTest, InfoSwitchedOnDuringTheCallWritesOnlyTheLeaveLine) {
  SetInfo(false);
  {
    // Begin is skipped because the level is off, but the tracer still counts as active, so its
    // destructor writes once the level is on.
    LogTracer trace(__FILE__, __LINE__, "Late", nullptr);
    trace.WriteEnter();
    SetInfo(true);
  }
  std::vector<std::string> m = Messages();
  ASSERT_EQ(m.size(), 1u);
  // The depth was stored at construction, so the line shows 0 although no enter line was written.
  EXPECT_TRUE(m[0].starts_with("[trace leave][0](")) << m[0];
  EXPECT_EQ(LogTracer::trace_hierarchy_top_, 0);  // never below zero
}

TEST_F(LogTracerTest, LeaveLineAlsoWhenTheCallThrows) {
  auto traced = [] {
    LogTracer trace(__FILE__, __LINE__, "Throws", nullptr);
    trace.WriteEnter();
    throw std::runtime_error("failed");
  };
  // Stack unwinding destroys the tracer before the exception reaches this check, which writes the
  // leave line and lowers the depth.
  EXPECT_THROW(traced(), std::runtime_error);
  std::vector<std::string> m = Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NE(m[1].find("[trace leave][0]"), std::string::npos);
  EXPECT_EQ(LogTracer::trace_hierarchy_top_, 0);
}

TEST_F(LogTracerTest, DepthIsPerThreadAndSequenceNumbersAreDistinct) {
  // Kept open during the whole test, so this thread's depth is 1 while the workers run. A depth
  // shared between threads would show up as a nonzero number in their lines.
  LogTracer outer(__FILE__, __LINE__, "Outer", nullptr);
  outer.WriteEnter();
  constexpr int kThreads = 4, kCalls = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kCalls; ++i) {
        LogTracer trace(__FILE__, __LINE__, "Worker", nullptr);
        trace.WriteEnter();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> sequences;
  int enters = 0;
  for (const std::string& m : Messages()) {
    // Skips the outer call's line and the workers' leave lines, which repeat the numbers of their
    // enter lines.
    if (m.find("Worker") == std::string::npos || m.find("[trace enter]") == std::string::npos) continue;
    ++enters;
    EXPECT_TRUE(m.starts_with("[trace enter][0](")) << m;  // the outer call is on another thread
    sequences.insert(SequenceOf(m));
  }
  EXPECT_EQ(enters, kThreads * kCalls);
  // The set drops duplicates, so 400 entries from 4 threads with 100 calls each prove that no two
  // calls got the same number.
  EXPECT_EQ(sequences.size(), static_cast<size_t>(kThreads * kCalls));
}

class RateLimitedTracerTest : public LogTracerTest {
 protected:
  void SetUp() override {
    LogTracerTest::SetUp();
    ::rtc::SetClockForTesting(&clock_);
  }
  // The clock is a member of the fixture, so it must be uninstalled before the fixture is
  // destroyed, or the engine would keep a dangling pointer.
  void TearDown() override {
    ::rtc::SetClockForTesting(nullptr);
    LogTracerTest::TearDown();
  }

  // One traced push at `ms`; true when it wrote its lines.
  bool PushAt(int64_t ms) {
    clock_.SetMs(ms);
    size_t before = sink_.records().size();
    {
      LogTracer trace(__FILE__, __LINE__, "RtcEngine[API] PushExternalAudioFrame", this, last_traced_ms_);
      trace << ", frame:" << std::string("{}");
      trace.WriteEnter();
    }
    size_t written = sink_.records().size() - before;
    // The level does not change during a push, so the enter and leave lines appear together or not
    // at all.
    EXPECT_TRUE(written == 0 || written == 2) << written;
    return written == 2;
  }

  ManualClock clock_;
  // At -1 the first push passes whatever the clock says. Each test has its own fixture object and
  // so starts with a fresh window.
  std::atomic<int64_t> last_traced_ms_{-1};
};

TEST_F(RateLimitedTracerTest, AtMostOncePerFiveSeconds) {
  const int64_t t0 = 2000000;
  EXPECT_TRUE(PushAt(t0));  // the first call always
  for (int64_t dt = 10; dt < 5000; dt += 10) ASSERT_FALSE(PushAt(t0 + dt)) << dt;
  EXPECT_TRUE(PushAt(t0 + 5000));
  EXPECT_FALSE(PushAt(t0 + 9999));
  // The window runs from the last traced push, at t0 + 5000: the push at t0 + 9999 is 4999 ms
  // later and is skipped, this one is exactly 5000 ms later.
  EXPECT_TRUE(PushAt(t0 + 10000));
  EXPECT_EQ(last_traced_ms_.load(), t0 + 10000);
}

TEST_F(RateLimitedTracerTest, SkippedCallsMoveNeitherCounterNorDepth) {
  ASSERT_TRUE(PushAt(100000));
  uint32_t first = SequenceOf(sink_.records()[0].message);
  {
    // One millisecond after the traced push, well inside its window, so this tracer is inactive.
    clock_.SetMs(100001);
    LogTracer skipped(__FILE__, __LINE__, "RtcEngine[API] PushExternalAudioFrame", this, last_traced_ms_);
    EXPECT_EQ(LogTracer::trace_hierarchy_top_, 0);
  }
  LogTracer plain(__FILE__, __LINE__, "Plain", nullptr);
  plain.WriteEnter();
  // The plain tracer is still open, so the last record is its enter line.
  EXPECT_EQ(SequenceOf(sink_.records().back().message), first + 1);
}

TEST_F(RateLimitedTracerTest, RateTestRunsWithLoggingOff) {
  SetInfo(false);
  // The time is stored before the level is looked at, so a silent call uses up the window just as
  // a written one does.
  EXPECT_FALSE(PushAt(300000));  // takes the window although nothing is written
  EXPECT_EQ(last_traced_ms_.load(), 300000);
  SetInfo(true);
  EXPECT_FALSE(PushAt(300100));
  // Exactly 5000 ms after the silent push at 300000; the skipped push at 300100 did not move the
  // window.
  EXPECT_TRUE(PushAt(305000));
}

}  // namespace
}  // namespace vela::rtc
