#include "media_engine/rtc_base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace vela::base {
namespace {

// A bare archive sink: receives the archive's own formatted line.
class RawSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(message);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(LogTest, LinesCarrySourceFileAndLine) {
  CapturingLogSink sink;
  RawSink raw;
  ScopedLogSink scoped(&sink, LogSeverity::kInfo);
  ScopedLogSink scoped_raw(&raw, LogSeverity::kInfo);
  const int line = __LINE__ + 1;
  VELA_LOG(INFO) << "hello " << 42;
  const std::string where = "(log_test.cc:" + std::to_string(line) + "): ";

  std::vector<LogRecord> records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].file, "log_test.cc");
  EXPECT_EQ(records[0].line, line);
  EXPECT_EQ(records[0].message, "hello 42");
  EXPECT_EQ(records[0].severity, rtc::LS_INFO);
  EXPECT_NE(records[0].text.find("[I] " + where + "hello 42"), std::string::npos) << records[0].text;

  // The archive's own line format has the same prefix.
  ASSERT_EQ(raw.lines.size(), 1u);
  EXPECT_NE(raw.lines[0].find(where + "hello 42"), std::string::npos) << raw.lines[0];
}

TEST(LogTest, TextStartsWithTimestampThreadAndSeverity) {
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
  VELA_LOG(WARNING) << "careful";
  std::vector<LogRecord> records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  const std::string& text = records[0].text;
  // "YYYY-MM-DD HH:MM:SS.uuuuuu [tid] [W] (log_test.cc:NN): careful"
  ASSERT_GT(text.size(), 27u);
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[19], '.');
  EXPECT_EQ(text[26], ' ');
  EXPECT_EQ(text[27], '[');
  EXPECT_NE(text.find("] [W] (log_test.cc:"), std::string::npos) << text;
}

struct SeverityCase {
  LogSeverity severity;
  rtc::LoggingSeverity rtc;
  char letter;
};

TEST(LogTest, SeverityMapping) {
  const SeverityCase cases[] = {
      {LogSeverity::kSensitive, rtc::LS_VERBOSE, 'V'}, {LogSeverity::kVerbose, rtc::LS_VERBOSE, 'V'},
      {LogSeverity::kInfo, rtc::LS_INFO, 'I'},         {LogSeverity::kWarning, rtc::LS_WARNING, 'W'},
      {LogSeverity::kError, rtc::LS_ERROR, 'E'},       {LogSeverity::kNone, rtc::LS_NONE, 'N'},
  };
  for (const SeverityCase& c : cases) {
    EXPECT_EQ(ToRtcSeverity(c.severity), c.rtc);
    EXPECT_EQ(SeverityLetter(c.rtc), c.letter);
  }
}

TEST(LogTest, SinkSeesOnlyItsMinimumSeverityAndAbove) {
  CapturingLogSink warnings;
  CapturingLogSink everything;
  ScopedLogSink a(&warnings, LogSeverity::kWarning);
  ScopedLogSink b(&everything, LogSeverity::kSensitive);
  VELA_LOG(SENSITIVE) << "s";
  VELA_LOG(VERBOSE) << "v";
  VELA_LOG(INFO) << "i";
  VELA_LOG(WARNING) << "w";
  VELA_LOG(ERROR) << "e";
  std::vector<std::string> got;
  for (const LogRecord& r : warnings.records()) got.push_back(r.message);
  EXPECT_EQ(got, (std::vector<std::string>{"w", "e"}));
  got.clear();
  for (const LogRecord& r : everything.records()) got.push_back(r.message);
  EXPECT_EQ(got, (std::vector<std::string>{"s", "v", "i", "w", "e"}));
}

TEST(LogTest, RemovedSinkReceivesNothing) {
  CapturingLogSink sink;
  AddLogSink(&sink, LogSeverity::kInfo);
  VELA_LOG(INFO) << "one";
  RemoveLogSink(&sink);
  VELA_LOG(INFO) << "two";
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.records()[0].message, "one");
}

struct Widget {
  void Speak() { VELA_LOG_T(INFO) << "speaking"; }
};

TEST(LogTest, ObjectLinesStartWithTheAddress) {
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kInfo);
  Widget w;
  w.Speak();
  char addr[32];
  snprintf(addr, sizeof(addr), "%p", static_cast<void*>(&w));
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.records()[0].message, std::string(addr) + ": speaking");
}

TEST(LogTest, FileSinkAppendsFormattedLines) {
  char path[] = "/tmp/vela_log_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    FileLogSink file(path);
    ASSERT_TRUE(file.ok());
    ScopedLogSink scoped(&file, LogSeverity::kInfo);
    VELA_LOG(INFO) << "first";
    VELA_LOG(ERROR) << "second";
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  unlink(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[I] (log_test.cc:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("): first"), std::string::npos);
  EXPECT_NE(lines[1].find("[E] (log_test.cc:"), std::string::npos) << lines[1];
  EXPECT_FALSE(FileLogSink("/nonexistent-dir/x.log").ok());
}

TEST(LogTest, CallbackSinkGetsRecords) {
  std::vector<std::string> got;
  CallbackLogSink sink([&](const LogRecord& r) { got.push_back(r.message); });
  ScopedLogSink scoped(&sink, LogSeverity::kInfo);
  VELA_LOG(INFO) << "to callback";
  EXPECT_EQ(got, (std::vector<std::string>{"to callback"}));
}

}  // namespace
}  // namespace vela::base
