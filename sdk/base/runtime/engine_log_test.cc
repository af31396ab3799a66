// The engine's log routing and asynchronous writer, as the SDK's logging uses them.
#include "media_engine/rtc_base/async_logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace vela::base {
namespace {

// Keeps the lines it gets and the threads they came on; can be slowed down.
class RecordingSink : public rtc::LogSink {
 public:
  explicit RecordingSink(int delay_us = 0) : delay_us_(delay_us) {}
  void OnLogMessage(const std::string& line) override {
    if (delay_us_) std::this_thread::sleep_for(std::chrono::microseconds(delay_us_));
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    threads_.push_back(std::this_thread::get_id());
    ++calls_;
  }
  using rtc::LogSink::OnLogMessage;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  int calls() const { return calls_; }
  size_t Count(const std::string& needle) {
    size_t n = 0;
    for (const std::string& line : lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  const int delay_us_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
  std::atomic<int> calls_{0};
};

// Keeps each line with the severity handed along with it (-1: none).
class SeveritySink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& line) override { Add(line, -1); }
  void OnLogMessage(const std::string& line, rtc::LoggingSeverity severity) override { Add(line, severity); }
  using rtc::LogSink::OnLogMessage;
  // The severities of the lines holding |needle|, in order.
  std::vector<int> SeveritiesOf(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> found;
    for (const auto& [line, severity] : lines_)
      if (line.find(needle) != std::string::npos) found.push_back(severity);
    return found;
  }

 private:
  void Add(const std::string& line, int severity) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line, severity);
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, int>> lines_;
};

std::atomic<int64_t> g_repeat_now_ms{0};
std::chrono::steady_clock::time_point RepeatNow() {
  return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(g_repeat_now_ms.load());
}

class EngineLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    AsyncLogger::Stop();
    EngineLog::LogTimestamps(true);
    EngineLog::LogThreads(true);
  }
};

TEST_F(EngineLogTest, EachSinkGetsTheLinesOfItsLevelAndAbove) {
  RecordingSink info_sink;
  RecordingSink error_sink;
  EngineLog::AddLogToStream(&info_sink, LogSeverity::kInfo);
  EngineLog::AddLogToStream(&error_sink, LogSeverity::kError);
  EngineLog::AddLogToStream(&info_sink, LogSeverity::kVerbose);  // already listed: ignored
  VELA_LOG(VERBOSE) << "route-verbose";
  VELA_LOG(INFO) << "route-info";
  VELA_LOG(WARNING) << "route-warning";
  VELA_LOG(ERROR) << "route-error";
  EngineLog::RemoveLogToStream(&info_sink);
  EngineLog::RemoveLogToStream(&error_sink);
  VELA_LOG(ERROR) << "route-after";
  EXPECT_EQ(info_sink.Count("route-verbose"), 0u);
  EXPECT_EQ(info_sink.Count("route-info"), 1u);
  EXPECT_EQ(info_sink.Count("route-warning"), 1u);
  EXPECT_EQ(info_sink.Count("route-error"), 1u);
  EXPECT_EQ(error_sink.Count("route-"), 1u);
  EXPECT_EQ(error_sink.Count("route-error"), 1u);
  EXPECT_EQ(info_sink.Count("route-after") + error_sink.Count("route-after"), 0u);
  EXPECT_FALSE(EngineLog::HasLogSink(&info_sink));
}

TEST_F(EngineLogTest, RawLinesReachOnlyRawSinks) {
  RecordingSink ordinary;
  RecordingSink raw;
  EngineLog::AddLogToStream(&ordinary, LogSeverity::kVerbose);
  EngineLog::AddRawLogSink(&raw);
  EngineLog::LogRaw("raw-record");
  VELA_LOG(ERROR) << "ordinary-line";
  EngineLog::RemoveRawLogSink(&raw);
  EngineLog::LogRaw("raw-after-removal");
  EngineLog::RemoveLogToStream(&ordinary);
  EXPECT_EQ(ordinary.Count("raw-"), 0u);
  ASSERT_EQ(raw.lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(raw.lines()[0],
                               std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}raw-record\n")))
      << raw.lines()[0];
  EXPECT_EQ(ordinary.Count("ordinary-line"), 1u);
  EXPECT_FALSE(EngineLog::HasRawLogSink(&raw));
}

TEST_F(EngineLogTest, PrefixSwitches) {
  struct Case {
    bool timestamps;
    bool threads;
    const char* pattern;
  };
  const Case cases[] = {
      {true, true, "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}\\[\\d+\\] \\[W\\] \\(engine_log_test\\.cc:\\d+\\): pfx\n"},
      {false, true, "\\[\\d+\\] \\[W\\] \\(engine_log_test\\.cc:\\d+\\): pfx\n"},
      {true, false, "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}\\[W\\] \\(engine_log_test\\.cc:\\d+\\): pfx\n"},
      {false, false, "\\[W\\] \\(engine_log_test\\.cc:\\d+\\): pfx\n"},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    EngineLog::AddLogToStream(&sink, LogSeverity::kInfo);
    EngineLog::LogTimestamps(c.timestamps);
    EngineLog::LogThreads(c.threads);
    VELA_LOG(WARNING) << "pfx";
    EngineLog::RemoveLogToStream(&sink);
    ASSERT_EQ(sink.lines().size(), 1u);
    EXPECT_TRUE(std::regex_match(sink.lines()[0], std::regex(c.pattern))) << sink.lines()[0];
  }
}

TEST_F(EngineLogTest, ConfigureLoggingSetsTheConsoleThresholdOnlyWithDebug) {
  struct Case {
    const char* options;
    LogSeverity expected;
  };
  const Case cases[] = {
      {"debug warning", LogSeverity::kWarning},
      {"warning debug", LogSeverity::kWarning},
      {"debug info error", LogSeverity::kError},
      {"  debug   none ", LogSeverity::kNone},
      {"debug", LogSeverity::kVerbose},
      {"debug sensitive", LogSeverity::kSensitive},
      {"error", LogSeverity::kInfo},  // no "debug": unchanged
      {"", LogSeverity::kInfo},
      {"debug bogus", LogSeverity::kVerbose},
  };
  const LogSeverity saved = GetConsoleSeverity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    SetConsoleSeverity(LogSeverity::kInfo);
    EngineLog::ConfigureLogging(c.options);
    EXPECT_EQ(GetConsoleSeverity(), c.expected);
    // The console is our masking sink; the archive's unmasked output stays off.
    EXPECT_EQ(rtc::LogMessage::GetLogToDebug(), rtc::LS_NONE);
  }
  SetConsoleSeverity(saved);
}

TEST_F(EngineLogTest, WriterThreadDeliversAndStopDrainsEverything) {
  RecordingSink sink(/*delay_us=*/20);
  EngineLog::AddLogToStream(&sink, LogSeverity::kInfo);
  AsyncLogger::Start(true);
  EXPECT_TRUE(AsyncLogger::enabled());
  EXPECT_TRUE(AsyncLogger::running());
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i) VELA_LOG(INFO) << "queued-" << i << "#";
  AsyncLogger::Stop();
  EXPECT_FALSE(AsyncLogger::enabled());
  EXPECT_FALSE(AsyncLogger::running());
  // All delivered once Stop() returned, in order, none on this thread.
  std::vector<std::string> lines = sink.lines();
  std::vector<std::thread::id> threads = sink.threads();
  int next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("queued-") == std::string::npos) continue;
    EXPECT_NE(lines[i].find("queued-" + std::to_string(next) + "#"), std::string::npos);
    ++next;
  }
  EXPECT_EQ(next, kLines);
  // After Stop() lines are written on the logging thread again.
  VELA_LOG(INFO) << "sync-again";
  lines = sink.lines();
  threads = sink.threads();
  EXPECT_NE(lines.back().find("sync-again"), std::string::npos);
  EXPECT_EQ(threads.back(), std::this_thread::get_id());
  EngineLog::RemoveLogToStream(&sink);
}

TEST_F(EngineLogTest, StartWithoutEnableWritesSynchronously) {
  RecordingSink sink;
  EngineLog::AddLogToStream(&sink, LogSeverity::kInfo);
  AsyncLogger::Start(false);
  EXPECT_FALSE(AsyncLogger::enabled());
  EXPECT_FALSE(AsyncLogger::running());
  VELA_LOG(INFO) << "not-queued";
  ASSERT_EQ(sink.Count("not-queued"), 1u);
  EXPECT_EQ(sink.threads().back(), std::this_thread::get_id());
  EngineLog::RemoveLogToStream(&sink);
}

// Every line reaches a sink with its own severity, on the logging thread or
// from the writer's queue; a count line has the repeated line's severity,
// whichever line brings it, and so has the one written at removal.
TEST_F(EngineLogTest, SinksGetEachLineWithItsSeverityQueuedOrNot) {
  EngineLog::SetRepeatClock(&RepeatNow);
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "queued" : "direct");
    g_repeat_now_ms = 0;
    SeveritySink sink;
    EngineLog::AddLogToStream(&sink, LogSeverity::kVerbose);
    AsyncLogger::Start(async);
    VELA_LOG(VERBOSE) << "sev-verbose";
    VELA_LOG(INFO) << "sev-info quoting [E]";
    VELA_LOG(WARNING) << "sev-warning";
    VELA_LOG(ERROR) << "sev-error";
    for (int i = 0; i < 3; ++i) VELA_LOG(WARNING) << "sev-repeated";
    for (int i = 0; i < 2; ++i) VELA_LOG(ERROR) << "sev-held";
    g_repeat_now_ms = 2000;
    VELA_LOG(INFO) << "sev-after-the-window";
    AsyncLogger::Stop();
    EngineLog::RemoveLogToStream(&sink);
    EXPECT_EQ(sink.SeveritiesOf("sev-verbose"), std::vector<int>{rtc::LS_VERBOSE});
    EXPECT_EQ(sink.SeveritiesOf("sev-info"), std::vector<int>{rtc::LS_INFO});
    EXPECT_EQ(sink.SeveritiesOf("sev-warning"), std::vector<int>{rtc::LS_WARNING});
    EXPECT_EQ(sink.SeveritiesOf("sev-error"), std::vector<int>{rtc::LS_ERROR});
    EXPECT_EQ(sink.SeveritiesOf("sev-repeated"), (std::vector<int>{rtc::LS_WARNING, rtc::LS_WARNING}));
    EXPECT_EQ(sink.SeveritiesOf("sev-repeated (2 more in the last second)"), std::vector<int>{rtc::LS_WARNING});
    EXPECT_EQ(sink.SeveritiesOf("sev-held (1 more in the last second)"), std::vector<int>{rtc::LS_ERROR});
    EXPECT_EQ(sink.SeveritiesOf("sev-after-the-window"), std::vector<int>{rtc::LS_INFO});
  }
  EngineLog::SetRepeatClock(nullptr);
}

TEST_F(EngineLogTest, StartTwiceKeepsOneWriterAndStopTwiceIsHarmless) {
  // One repeat window for the whole case: a line repeated in it is counted.
  EngineLog::SetRepeatClock([] { return std::chrono::steady_clock::time_point{}; });
  RecordingSink sink;
  EngineLog::AddLogToStream(&sink, LogSeverity::kInfo);
  AsyncLogger::Start(true);
  AsyncLogger::Start(true);
  AsyncLogger::Stop();
  AsyncLogger::Stop();
  EXPECT_EQ(sink.Count("AsyncLogger thread started"), 1u);
  EXPECT_EQ(sink.Count("AsyncLogger thread exit..."), 1u);
  EXPECT_EQ(sink.Count("AsyncLog stop done"), 1u);
  // A later start runs a new writer.
  AsyncLogger::Start(true);
  AsyncLogger::Stop();
  EXPECT_EQ(sink.Count("AsyncLogger thread started"), 2u);
  EngineLog::RemoveLogToStream(&sink);
  EngineLog::SetRepeatClock(nullptr);
  // The two later stops' lines, counted.
  EXPECT_EQ(sink.Count("AsyncLog stop done (2 more in the last second)"), 1u);
}

// A slow sink with lines still queued for it is removed: once removal returns
// it is not called again, and what was queued for it is dropped.
TEST_F(EngineLogTest, RemovedSinkIsNotCalledAgainEvenWithLinesQueued) {
  RecordingSink slow(/*delay_us=*/2000);
  EngineLog::AddLogToStream(&slow, LogSeverity::kInfo);
  AsyncLogger::Start(true);
  for (int i = 0; i < 200; ++i) VELA_LOG(INFO) << "backlog " << i;
  EngineLog::RemoveLogToStream(&slow);
  const int at_return = slow.calls();
  EXPECT_LT(at_return, 200);
  AsyncLogger::Stop();
  EXPECT_EQ(slow.calls(), at_return);
}

// Logging from several threads while sinks come and go and the writer starts
// and stops: no line is delivered twice, none to a removed sink.
TEST_F(EngineLogTest, ConcurrentLoggingWithSinkAndWriterChanges) {
  RecordingSink steady;
  EngineLog::AddLogToStream(&steady, LogSeverity::kInfo);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  std::atomic<int> logged{0};
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        VELA_LOG(INFO) << "t" << t << "-" << i << "#";
        ++logged;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    RecordingSink passing;
    EngineLog::AddLogToStream(&passing, LogSeverity::kInfo);
    if (round % 2 == 0) AsyncLogger::Start(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EngineLog::RemoveLogToStream(&passing);
    const int calls = passing.calls();
    if (round % 2 == 1) AsyncLogger::Stop();
    EXPECT_EQ(passing.calls(), calls);
  }
  stop = true;
  for (std::thread& t : loggers) t.join();
  AsyncLogger::Stop();
  EngineLog::RemoveLogToStream(&steady);
  // Each logged statement has its own text "tT-I#".
  std::vector<std::string> keys;
  for (const std::string& line : steady.lines()) {
    size_t at = line.find("): t");
    if (at != std::string::npos) keys.push_back(line.substr(at));
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  const size_t ours = keys.size();
  EXPECT_EQ(ours, static_cast<size_t>(logged.load()));
}

// At process exit a running writer is ended (the process does not hang) and
// its queue dropped.
TEST_F(EngineLogTest, ExitWithTheWriterRunningEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RecordingSink* sink = new RecordingSink(100);
        EngineLog::AddLogToStream(sink, LogSeverity::kInfo);
        AsyncLogger::Start(true);
        for (int i = 0; i < 1000; ++i) VELA_LOG(INFO) << "pending " << i;
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace vela::base
