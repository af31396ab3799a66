/*
 * Tests the line format, level names, routing between sink and engine log, and the level test in
 * KEV_LOG. The level, the sink and g_records are global, so the fixture empties the records before
 * each test and resets level and sink afterwards. Tests of the default writer install a
 * CapturingLogSink and read back its records, while sink tests look at g_records.
 */
#include "event_loop/kev_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "event_loop/epoll_poller.h"
#include "event_loop/event_loop.h"
#include "media_engine/rtc_base/log.h"

namespace kev {
namespace {

struct SinkRecord {
  int level;
  std::string text;
};
std::vector<SinkRecord> g_records;
// LogSink is a plain function pointer and can carry no context, which is why the records go to a
// global vector.
void recordingSink(int level, const std::string& text) { g_records.push_back({level, text}); }

// Restores the process-wide log state after each test.
class KevLogTest : public ::testing::Test {
 protected:
  void SetUp() override { g_records.clear(); }
  void TearDown() override {
    setLogSink(nullptr);
    setLogLevel(kLogInfo);
  }
};

// Everything fn writes to file descriptor 1.
std::string captureStdout(const std::function<void()>& fn) {
  // Text buffered before the switch is flushed first; otherwise it would end up in the temporary
  // file and count as output of fn.
  fflush(stdout);
  char path[] = "/tmp/kev-stdout-XXXXXX";
  const int tmp = mkstemp(path);
  const int saved = dup(1);
  dup2(tmp, 1);
  fn();
  // Pushes out what fn left in the stdio buffer while descriptor 1 still points at the file.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  // Descriptor 1 shared its file offset with tmp, so after the writes the position is at the end
  // and must be rewound before reading.
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(tmp, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  unlink(path);
  return out;
}

TEST_F(KevLogTest, LineFormatCarriesStampLevelNameThreadIdAndText) {
  // formatLogLine stamps the id of the thread that calls it, so the id taken here on the same
  // thread must match.
  const std::string tid = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})");
  const std::string line = formatLogLine(kLogInfo, "EPoll::registerFd, fd=9, ev=2147483649");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} INFO \[)" + tid +
                                                R"(\] EPoll::registerFd, fd=9, ev=2147483649\n)")))
      << line;
  // With ", " as separator the comma follows the stamp directly, so \S+ takes in the stamp and the
  // pattern then expects ", WARN".
  const std::string comma = formatLogLine(kLogWarn, "x", ", ");
  EXPECT_TRUE(std::regex_match(comma, std::regex(R"(\S+, WARN \[\d+\] x\n)"))) << comma;
}

TEST_F(KevLogTest, LevelNamesAreClampedToErrorAndVerbos) {
  const struct {
    int level;
    const char* name;
  } cases[] = {{-3, "ERROR"}, {0, "ERROR"}, {1, "ERROR"}, {2, "WARN"},  {3, "INFO"},
               {4, "DEBUG"},  {5, "VERBOS"}, {9, "VERBOS"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(logLevelName(c.level), c.name) << c.level;
    // The surrounding " " and " [" pin the whole name, so a longer word containing it would not
    // pass.
    EXPECT_NE(formatLogLine(c.level, "t").find(std::string(" ") + c.name + " ["), std::string::npos);
  }
}

TEST_F(KevLogTest, SinkGetsEveryLineWithItsLevelUnclamped) {
  vela::base::CapturingLogSink engine;
  vela::base::ScopedLogSink scoped(&engine, vela::base::LogSeverity::kVerbose);
  setLogSink(&recordingSink);
  EXPECT_EQ(logSink(), &recordingSink);
  // Level 9 lies outside 1..5 on purpose: the sink must see 9, not the 5 that the name lookup
  // would use.
  writeLog(9, "to the sink");
  writeLogCopy(0, "a copy");
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].level, 9);
  EXPECT_EQ(g_records[0].text, "to the sink");
  EXPECT_EQ(g_records[1].level, 0);
  EXPECT_FALSE(engine.Contains("to the sink"));
}

TEST_F(KevLogTest, WithoutSinkLinesGoToTheEngineLogAndNeverToStdout) {
  vela::base::CapturingLogSink engine;
  vela::base::ScopedLogSink scoped(&engine, vela::base::LogSeverity::kVerbose);
  const std::string out = captureStdout([] {
    writeLog(kLogError, "kev-error-line");
    writeLog(kLogWarn, "kev-warn-line");
    writeLog(kLogInfo, "kev-info-line");
    KEV_LOG(kLogInfo) << "kev-macro-line " << 42;
    logf(kLogInfo, "kev-logf-line %d", 7);
    EPoll poll;
    poll.init();  // registers its notifier, which logs at level 3
  });
  EXPECT_EQ(out, "");
  const struct {
    const char* text;
    rtc::LoggingSeverity severity;
  } expected[] = {{"kev-error-line", rtc::LS_ERROR},
                  {"kev-warn-line", rtc::LS_WARNING},
                  {"kev-info-line", rtc::LS_INFO},
                  {"kev-macro-line 42", rtc::LS_INFO},
                  {"kev-logf-line 7", rtc::LS_INFO},
                  {"EPoll::registerFd, fd=", rtc::LS_INFO}};
  const std::vector<vela::base::LogRecord> records = engine.records();
  for (const auto& e : expected) {
    bool found = false;
    // Every record containing the text is checked for severity, not just the first, and at least
    // one must exist.
    for (const auto& r : records) {
      if (r.message.find(e.text) == std::string::npos) continue;
      found = true;
      EXPECT_EQ(r.severity, e.severity) << e.text;
    }
    EXPECT_TRUE(found) << e.text;
  }
  // The macro passes its own source position on.
  EXPECT_TRUE(engine.Contains("(kev_log_test.cc:"));
  // The parenthesis directly before the file name means the record must show the name without its
  // directory.
  EXPECT_TRUE(engine.Contains("(epoll_poller.cc:"));
}

int g_built = 0;
// Counts how often a streamed operand is evaluated, which shows whether KEV_LOG skipped the whole
// expression or merely discarded its result.
const char* sideEffect() {
  ++g_built;
  return "built";
}

TEST_F(KevLogTest, CallSitesBuildLinesOnlyUpToTheLevel) {
  g_built = 0;
  setLogSink(&recordingSink);
  // At level 2 the info line fails 2 >= 3 and is skipped, while the warning passes 2 >= 2, so
  // g_built ends at 1.
  setLogLevel(kLogWarn);
  KEV_LOG(kLogInfo) << sideEffect();
  KEV_LOG(kLogWarn) << sideEffect();
  EXPECT_EQ(g_built, 1);
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].level, kLogWarn);
  // Level 0 silences errors too, since 0 >= 1 is false; g_built therefore stays at 1.
  setLogLevel(kLogNone);
  KEV_LOG(kLogError) << sideEffect();
  EXPECT_EQ(g_built, 1);
}

TEST_F(KevLogTest, LogfIgnoresLevelAndSinkAndCutsLongLines) {
  vela::base::CapturingLogSink engine;
  vela::base::ScopedLogSink scoped(&engine, vela::base::LogSeverity::kVerbose);
  setLogSink(&recordingSink);
  setLogLevel(kLogNone);
  // "long:" and 3000 letters make 3005 characters, of which 2046 remain: the prefix and 2041
  // letters.
  const std::string longText(3000, 'k');
  logf(kLogError, "long:%s", longText.c_str());
  EXPECT_TRUE(g_records.empty());
  const auto lines = engine.records();
  ASSERT_FALSE(lines.empty());
  const std::string& message = lines.back().message;
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(message.rfind("long:", 0), 0u);
  EXPECT_EQ(message.size(), 2046u);
}

TEST_F(KevLogTest, LoopHandleSetsTheSinkAndLogsItsStop) {
  setLogSink(nullptr);
  EventLoop loop(1);
  EventLoop::setLogSink(&recordingSink);
  ASSERT_TRUE(loop.init());
  // The stop is requested before loop() runs on this same thread, so loop() has to notice it and
  // return by itself or the test would hang.
  loop.stop();
  loop.loop(1000);
  bool stopped = false;
  for (const auto& r : g_records) {
    if (r.text == loop.name() + ":: loop, stopped" && r.level == kLogInfo) stopped = true;
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace kev
