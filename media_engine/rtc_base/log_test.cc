/*
 * Sends lines in through VELA_LOG, VELA_LOG_T and the archive's RTC_LOG and reads them back from
 * sinks, a file or captured stderr. The LogTest cases attach sinks for a while, log, and compare
 * what arrived. The ConsoleTest cases change the console threshold and the asynchronous writer,
 * both of which outlive a test, so their fixture puts them back. Two constants read at load time
 * let one of them check the state from before the tests ran.
 */
#include "media_engine/rtc_base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/candidate.h"
#include "media_engine/rtc_base/async_logger.h"
#include "media_engine/rtc_base/stderr_capture_test_util.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket_address.h"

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
  // The + 1 names the logging statement right below, so the two must stay adjacent: a line put
  // between them would make the expected number one too small.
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
  // The positions follow from the fixed width of the timestamp: date in 0 to 9, space at 10, time
  // in 11 to 18, point at 19, six digits in 20 to 25, space at 26, bracket at 27. The thread id
  // has no fixed width, so what follows it is searched for instead.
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
  // Sensitive and verbose both become LS_VERBOSE, so the mapping cannot be reversed and the letter
  // V does not tell them apart.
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
  // Both sinks are attached at once, which shows that one sink's higher threshold takes nothing
  // from the other: of the same five lines, one gets two and the other all five.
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
  // Attached and removed by hand, because the sink has to be detached halfway and still be there
  // to show its records.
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
  // The expected address is made with %p at run time, as its textual form is up to the C library.
  snprintf(addr, sizeof(addr), "%p", static_cast<void*>(&w));
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.records()[0].message, std::string(addr) + ": speaking");
}

TEST(LogTest, FileSinkAppendsFormattedLines) {
  char path[] = "/tmp/vela_log_test_XXXXXX";
  // mkstemp fills in the X's in place, hence the writable array, and creates the file. The
  // descriptor is not needed, since FileLogSink opens the file by its path.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The block ends both objects before the file is read back. The scoped attachment is declared
    // last and so goes first, while the sink it refers to still exists.
    FileLogSink file(path);
    ASSERT_TRUE(file.ok());
    ScopedLogSink scoped(&file, LogSeverity::kInfo);
    VELA_LOG(INFO) << "first";
    VELA_LOG(ERROR) << "second";
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Removed before the lines are checked, since a failing ASSERT_EQ below returns at once and
  // would leave the file behind.
  unlink(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[I] (log_test.cc:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("): first"), std::string::npos);
  EXPECT_NE(lines[1].find("[E] (log_test.cc:"), std::string::npos) << lines[1];
  EXPECT_FALSE(FileLogSink("/nonexistent-dir/x.log").ok());
}

TEST(LogTest, CallbackSinkGetsRecords) {
  std::vector<std::string> got;
  // The result is read right after the logging statement with no flush between, so the callback
  // has to run within that statement.
  CallbackLogSink sink([&](const LogRecord& r) { got.push_back(r.message); });
  ScopedLogSink scoped(&sink, LogSeverity::kInfo);
  VELA_LOG(INFO) << "to callback";
  EXPECT_EQ(got, (std::vector<std::string>{"to callback"}));
}

// Taken by an initialiser of default priority: what code running at load
// time after the logging module's own initialiser finds.
const LogSeverity kConsoleAtLoad = GetConsoleSeverity();
// Initialised right after the constant above, in order of definition, so neither shows what a test
// changes later.
const rtc::LoggingSeverity kArchiveConsoleAtLoad = rtc::LogMessage::GetLogToDebug();

using vela::test::CountOf;
using vela::test::StderrCapture;

class ConsoleTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, when the test body returned before its own Stop().
  void TearDown() override {
    AsyncLogger::Stop();
    SetConsoleSeverity(saved_);
  }
  // Read when the fixture object is built, before the test body; gtest builds a new one for each
  // test.
  const LogSeverity saved_ = GetConsoleSeverity();
};

TEST_F(ConsoleTest, TakenOverAtLoadWithTheArchiveDefault) {
  // The archive (built with checks on) printed from info level by itself.
  EXPECT_EQ(kConsoleAtLoad, LogSeverity::kInfo);
  EXPECT_EQ(kArchiveConsoleAtLoad, rtc::LS_NONE);
  EXPECT_EQ(rtc::LogMessage::GetLogToDebug(), rtc::LS_NONE);
}

// The archive's own RTC_LOG lines, as engine code writes them, reach stderr
// with their secrets masked, once, even with the asynchronous writer running.
TEST_F(ConsoleTest, ArchiveLinesReachStderrMasked) {
  cricket::Candidate candidate;
  candidate.set_address(rtc::SocketAddress(rtc::IPAddress(INADDR_LOOPBACK), 5000));
  // The name has to stay readable while the password beside it is masked. All the passwords here
  // contain "secret", so one search of the output covers the three lines; the fingerprint needs
  // its own.
  candidate.set_username("candufrag");
  candidate.set_password("candsecret");
  CapturingLogSink queued;  // an engine-log sink, so lines do get queued
  EngineLog::AddLogToStream(&queued, LogSeverity::kInfo);
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    SetConsoleSeverity(LogSeverity::kInfo);
    AsyncLogger::Start(async);
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    RTC_LOG(LS_INFO) << "offer v=0\r\na=fingerprint:sha-256 AB:CD\r\na=ice-pwd:secret\r\n";
    RTC_LOG(LS_WARNING) << "remote " << candidate.ToString();
    RTC_LOG(LS_ERROR) << "ice ufrag: u1 pwd: pwdsecret";
    // Stopping comes before the capture ends, so that lines still queued in the asynchronous round
    // are in the captured text.
    AsyncLogger::Stop();
    const std::string out = capture.Finish();
    // Each value is masked up to its line end, no further.
    EXPECT_EQ(CountOf(out, "\r\na=fingerprint:******\r\na=ice-pwd:******\n"), 1u) << out;
    EXPECT_EQ(CountOf(out, ":candufrag:******:"), 1u) << out;
    EXPECT_EQ(CountOf(out, "pwd: ******"), 1u) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("AB:CD"), std::string::npos) << out;
  }
  EngineLog::RemoveLogToStream(&queued);
}

TEST_F(ConsoleTest, ThresholdDecidesWhatReachesStderr) {
  struct Case {
    LogSeverity threshold;
    const char* expected;  // letters of the severities that reach stderr
  };
  // The first two rows expect the same letters: RTC_LOG is used here with nothing below
  // LS_VERBOSE, so a sensitive threshold lets through no more than a verbose one.
  const Case cases[] = {
      {LogSeverity::kSensitive, "VIWE"}, {LogSeverity::kVerbose, "VIWE"}, {LogSeverity::kInfo, "IWE"},
      {LogSeverity::kWarning, "WE"},     {LogSeverity::kError, "E"},      {LogSeverity::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Whoever switched the archive's unmasked output back on is undone.
    rtc::LogMessage::LogToDebug(rtc::LS_VERBOSE);
    SetConsoleSeverity(c.threshold);
    EXPECT_EQ(GetConsoleSeverity(), c.threshold);
    EXPECT_EQ(rtc::LogMessage::GetLogToDebug(), rtc::LS_NONE);
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    RTC_LOG(LS_VERBOSE) << "console-V";
    RTC_LOG(LS_INFO) << "console-I";
    RTC_LOG(LS_WARNING) << "console-W";
    RTC_LOG(LS_ERROR) << "console-E";
    const std::string out = capture.Finish();
    std::string seen;
    // Letters are tried in the order the table spells them, so the strings compare directly. A
    // count of 2 would mean that a line reached stderr by two ways.
    for (char letter : std::string("VIWE")) {
      const size_t n = CountOf(out, std::string("console-") + letter);
      EXPECT_LE(n, 1u) << out;
      if (n) seen += letter;
    }
    EXPECT_EQ(seen, c.expected) << out;
  }
}

// A line that no sink and not the console takes is not built: its
// arguments are not evaluated (the archive's own check let every line
// through, formatted for nothing, once any sink was attached).
TEST_F(ConsoleTest, LinesBelowEveryThresholdAreNotBuilt) {
  struct Case {
    LogSeverity console;
    LogSeverity sink;
    const char* built;  // letters of the severities whose arguments are evaluated
  };
  // The lower of the two thresholds decides. With the console at info and the sink at warning, an
  // info line is built for the console alone, giving "IWE"; with the console at error and the sink
  // at verbose, the sink alone causes "VIWE".
  const Case cases[] = {
      {LogSeverity::kInfo, LogSeverity::kWarning, "IWE"}, {LogSeverity::kNone, LogSeverity::kWarning, "WE"},
      {LogSeverity::kNone, LogSeverity::kError, "E"},     {LogSeverity::kError, LogSeverity::kVerbose, "VIWE"},
      {LogSeverity::kVerbose, LogSeverity::kError, "VIWE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built);
    SetConsoleSeverity(c.console);
    CapturingLogSink sink;
    EngineLog::AddLogToStream(&sink, c.sink);
    std::string built;
    // The side effect is the measurement: a letter is added only if the logging statement
    // evaluates its argument, whether or not the line is then shown anywhere.
    auto mark = [&built](char letter) {
      built += letter;
      return letter;
    };
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    RTC_LOG(LS_VERBOSE) << mark('V');
    RTC_LOG(LS_INFO) << mark('I');
    RTC_LOG(LS_WARNING) << mark('W');
    RTC_LOG(LS_ERROR) << mark('E');
    capture.Finish();
    // The sink lives only for this round, and left attached its threshold would also count in the
    // next one.
    EngineLog::RemoveLogToStream(&sink);
    EXPECT_EQ(built, c.built);
  }
}

}  // namespace
}  // namespace vela::base
