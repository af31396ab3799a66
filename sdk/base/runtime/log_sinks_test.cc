/*
 * Exercises the file sinks against real temporary directories, from budget arithmetic and rotation
 * to buffering, callbacks, failed installs, the console threshold and the asynchronous writer.
 * Some tests go through the static Logging functions and so share the process-wide sinks and the
 * global callback record, which the fixture resets around each test. Others build a sink or stream
 * directly, several with a flush interval of one hour so that the timer cannot write during the
 * test. Since info lines and records wait in memory, a test has to cause a write before it expects
 * them on disk.
 */
#include "sdk/base/runtime/log_sinks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/async_logger.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/logging_test_util.h"

namespace zuv::base {
namespace {

using test::CountOf;
using test::FilesWithPrefix;
using test::ReadAllWithPrefix;
using test::StderrCapture;
using test::TempDir;

constexpr size_t kMiB = 1024 * 1024;

// What the log callback received (the callback is a plain function).
struct CallbackLines {
  // Guards the lines, which arrive on whichever thread is writing. The counter is atomic so that a
  // test can poll it without this lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<int> calls{0};

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
    calls = 0;
  }
  std::string Joined() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const std::string& line : lines) all += line;
    return all;
  }
};
CallbackLines g_callback;

void RecordLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_callback.mutex);
  // Stored as a string copy, since the pointer need not outlive the call. The counter goes up
  // afterwards, so a test that sees n calls finds at least n stored lines.
  g_callback.lines.push_back(line);
  ++g_callback.calls;
}

// Compares the whole message, so a warning that names another directory does not count. Returning
// a number lets a test insist on exactly one warning.
int WarningsContaining(const vela::base::CapturingLogSink& sink, const std::string& text) {
  int n = 0;
  for (const vela::base::LogRecord& record : sink.records()) {
    if (record.severity == rtc::LS_WARNING && record.message == text) ++n;
  }
  return n;
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    g_callback.Reset();
    // Remembered because tests here change the process-wide console threshold; TearDown() puts it
    // back.
    console_ = vela::base::GetConsoleSeverity();
  }
  void TearDown() override {
    // The writer stops first, while the sinks are still installed to take its queue. The sinks go
    // before dir_ does, so their files are closed when the directory is removed. This also runs
    // after a failed assertion, so a test that stops halfway leaves nothing installed for the
    // next.
    Logging::StopAsyncLogger();
    Logging::SetLogCallback(nullptr);
    Logging::RemoveFileSinks();
    vela::base::SetConsoleSeverity(console_);
  }

  std::string LogText() { return ReadAllWithPrefix(dir_.path(), "webrtc"); }
  std::string EventText() { return ReadAllWithPrefix(dir_.path(), "event_tracking"); }

  TempDir dir_;
  vela::base::LogSeverity console_ = vela::base::LogSeverity::kNone;
};

TEST_F(LoggingTest, OrdinaryLinesGoToWebrtcFilesAndRecordsToEventTrackingFiles) {
  Logging::LogToFileRotate(3, dir_.path(), 10 * kMiB);
  ASSERT_NE(Logging::log_sink(), nullptr);
  ASSERT_NE(Logging::event_tracking_sink(), nullptr);
  EXPECT_TRUE(vela::base::EngineLog::IsEventTrackingEnabled());

  // The logging statement must stay on the very next line, because the pattern below looks for
  // this number in the logged prefix.
  const int line = __LINE__ + 1;
  VELA_LOG(INFO) << "ordinary line " << 7;
  vela::base::EngineLog::LogRaw("{\"event\":\"join\"}");
  // An info line and a record wait in the sinks' buffers until written out.
  Logging::FlushFileSinks();

  EXPECT_FALSE(FilesWithPrefix(dir_.path(), "webrtc").empty());
  EXPECT_FALSE(FilesWithPrefix(dir_.path(), "event_tracking").empty());
  // Nothing else is written in the directory.
  EXPECT_EQ(FilesWithPrefix(dir_.path(), "").size(),
            FilesWithPrefix(dir_.path(), "webrtc").size() +
                FilesWithPrefix(dir_.path(), "event_tracking").size());

  const std::string log = LogText();
  const std::string events = EventText();
  // Each stream is checked for the other's text, so a line sent to both sets of files fails the
  // test.
  EXPECT_EQ(events.find("ordinary line"), std::string::npos);
  EXPECT_EQ(log.find("\"event\":\"join\""), std::string::npos);

  // Expects a timestamp with microseconds, a bracketed number, the severity letter and the source
  // position. The leading group lets other lines stand before this one.
  std::regex ordinary("(^|\n)\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}\\[\\d+\\] \\[I\\] "
                      "\\(log_sinks_test\\.cc:" +
                      std::to_string(line) + "\\): ordinary line 7\n");
  EXPECT_TRUE(std::regex_search(log, ordinary)) << log;
  // A raw record has the timestamp directly followed by its text, with no thread, severity or
  // source position in between.
  std::regex raw("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}\\{\"event\":\"join\"\\}\n$");
  EXPECT_TRUE(std::regex_search(events, raw)) << events;
}

TEST_F(LoggingTest, LevelSetsTheLowestSeverityInTheFileAndOutOfRangeLevelsAreClamped) {
  struct Case {
    int32_t level;
    bool verbose;
    bool info;
    bool error;
  };
  // Levels 1 and 2 both let verbose lines through, and 5 still passes errors while 6 passes
  // nothing. Out of range, 0 and -7 act as 1, and 7 and 1000 act as 6.
  const Case cases[] = {
      {1, true, true, true},    {2, true, true, true},    {3, false, true, true},
      {4, false, false, true},  {5, false, false, true},  {6, false, false, false},
      {0, true, true, true},    {-7, true, true, true},   {7, false, false, false},
      {1000, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Every case uses the same directory: opening deletes the previous case's files, so the text
    // read below belongs to this level alone.
    Logging::LogToFileRotate(c.level, dir_.path(), kMiB);
    VELA_LOG(VERBOSE) << "lvl-verbose";
    VELA_LOG(INFO) << "lvl-info";
    VELA_LOG(ERROR) << "lvl-error";
    // Removal writes out the buffered verbose and info lines; without it they could be missing for
    // a reason other than the level.
    Logging::RemoveFileSinks();
    const std::string log = LogText();
    EXPECT_EQ(log.find("lvl-verbose") != std::string::npos, c.verbose);
    EXPECT_EQ(log.find("lvl-info") != std::string::npos, c.info);
    EXPECT_EQ(log.find("lvl-error") != std::string::npos, c.error);
  }
}

TEST_F(LoggingTest, StreamSizesFollowTheBudget) {
  struct Case {
    size_t budget;
    size_t rotating;
    size_t first;
    size_t rotating_size;
  };
  // The number of rotating files is the budget divided by 2 MiB, held between 2 and 25: 6 MiB
  // gives 3, 1 MiB gives 0 and so 2, and 1024 MiB gives 512 and so 25. At 4 MiB there are 2 files,
  // whose size is a quarter of the budget, again 1 MiB.
  const Case cases[] = {
      {10 * kMiB, 5, 5 * kMiB, kMiB},
      {kMiB, 2, kMiB / 2, kMiB / 4},
      {100 * kMiB, 25, 50 * kMiB, kMiB},
      {4 * kMiB, 2, 2 * kMiB, kMiB},
      {6 * kMiB, 3, 3 * kMiB, kMiB},
      {1024 * kMiB, 25, 512 * kMiB, kMiB},
      {0, 2, 2, 1},  // raised to the smallest budget the stream accepts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(CallSessionFileRotatingStream::RotatingFileCount(c.budget), c.rotating);
    EXPECT_EQ(CallSessionFileRotatingStream::FirstFileSize(c.budget), c.first);
    EXPECT_EQ(CallSessionFileRotatingStream::RotatingFileSize(c.budget), c.rotating_size);
    CallSessionFileRotatingLogSink sink(dir_.path(), "webrtc", c.budget);
    // The extra file is the first one, which stays out of the rotation. The count is known without
    // Init(), because the stream is built in the constructor.
    EXPECT_EQ(sink.file_count(), c.rotating + 1);
  }
}

// Writes more than the budget and checks what stays on disk: the beginning in
// the first file, the end in the newest, nothing beyond the budget.
TEST_F(LoggingTest, RotationKeepsTheFirstFileAndTheNewestData) {
  struct Case {
    size_t budget;
    size_t written;
  };
  // The two budgets take different paths: 1 MiB has two rotating files of 256 KiB, 10 MiB has five
  // of 1 MiB. Both write 2 MiB more than the budget, so old data has to be dropped.
  const Case cases[] = {{kMiB, 3 * kMiB}, {10 * kMiB, 12 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    TempDir dir;
    const size_t rotating = CallSessionFileRotatingStream::RotatingFileCount(c.budget);
    CallSessionFileRotatingStream stream(dir.path(), "webrtc", c.budget);
    ASSERT_TRUE(stream.Open());
    // Each 4-byte word holds its own index, so every byte says where it came from.
    std::vector<uint32_t> chunk(16 * 1024);
    uint32_t word = 0;
    // A chunk is 16 * 1024 words of 4 bytes, or 64 KiB, so 3 MiB takes 48 writes. The word counter
    // runs on from chunk to chunk.
    for (size_t done = 0; done < c.written; done += chunk.size() * 4) {
      for (uint32_t& w : chunk) w = word++;
      ASSERT_TRUE(stream.Write(chunk.data(), chunk.size() * 4));
    }
    // A short tail, so that the newest file is not a freshly rotated empty one.
    const uint32_t tail[3] = {word, word + 1, word + 2};
    word += 3;
    ASSERT_TRUE(stream.Write(tail, sizeof(tail)));
    ASSERT_TRUE(stream.Flush());
    stream.Close();

    std::vector<std::string> files = FilesWithPrefix(dir.path(), "webrtc");
    ASSERT_EQ(files.size(), rotating + 1);
    // The highest index names the oldest file, which holds the beginning, and index 0 names the
    // newest.
    const std::string first = test::ReadFile(stream.GetFilePath(rotating));
    const std::string newest = test::ReadFile(stream.GetFilePath(0));
    EXPECT_EQ(first.size(), c.budget / 2);
    // Starts at 1 so that the check for 0 can succeed only through the copied bytes.
    uint32_t w0 = 1;
    memcpy(&w0, first.data(), 4);
    EXPECT_EQ(w0, 0u);
    uint32_t last = 0;
    ASSERT_GE(newest.size(), 4u);
    memcpy(&last, newest.data() + newest.size() - 4, 4);
    // The counter has already moved past the three tail words, so the last one written is word -
    // 1.
    EXPECT_EQ(last, word - 1);
    size_t total = 0;
    for (const std::string& name : files) {
      const size_t size = test::ReadFile(dir.path() + "/" + name).size();
      total += size;
      // The first file is exempt from the smaller limit: at 1 MiB it holds 512 KiB while the
      // others may hold 256 KiB each.
      if (dir.path() + "/" + name != stream.GetFilePath(rotating)) {
        EXPECT_LE(size, CallSessionFileRotatingStream::RotatingFileSize(c.budget)) << name;
      }
    }
    // The limits add up to the budget in both cases: 512 + 2 * 256 KiB is 1 MiB, and 5 + 5 * 1 MiB
    // is 10 MiB.
    EXPECT_LE(total, c.budget);
  }
}

TEST_F(LoggingTest, DirectoryThatCannotBeWrittenInstallsNothingAndRemovesTheEarlierSinks) {
  const std::string regular_file = dir_.Sub("plain-file");
  { std::ofstream(regular_file) << "x"; }
  const std::string missing = dir_.Sub("missing/deeper");
  // Neither path is a directory, so the sink gets no stream and Init() fails before any file is
  // touched.
  for (const std::string& bad : {missing, regular_file}) {
    SCOPED_TRACE(bad);
    TempDir good;
    // A working install comes first, to show that the failed call below also takes the earlier
    // sinks away.
    Logging::LogToFileRotate(3, good.path(), kMiB);
    ASSERT_NE(Logging::log_sink(), nullptr);

    vela::base::CapturingLogSink capture;
    {
      vela::base::ScopedLogSink scoped(&capture, vela::base::LogSeverity::kInfo);
      Logging::LogToFileRotate(3, bad, kMiB);
    }
    EXPECT_EQ(Logging::log_sink(), nullptr);
    EXPECT_EQ(Logging::event_tracking_sink(), nullptr);
    EXPECT_EQ(WarningsContaining(capture, "Failed to init logSink[CallSessionFileRotatingLogSink] for path " + bad), 1);
    // An error is written at once by an installed sink, so its absence below cannot be put down to
    // buffering.
    VELA_LOG(ERROR) << "after-failure";
    EXPECT_EQ(ReadAllWithPrefix(good.path(), "webrtc").find("after-failure"), std::string::npos);
  }
}

// The log files open but the event-tracking file cannot be created (a
// directory stands in its place): both sinks go.
TEST_F(LoggingTest, EventTrackingFileThatCannotBeOpenedLeavesFileLoggingOff) {
  ASSERT_EQ(mkdir(dir_.Sub("event_tracking_0").c_str(), 0700), 0);
  // The inner directory keeps the outer one from being empty, so the deletion of old files with
  // this prefix cannot clear it out of the way.
  ASSERT_EQ(mkdir(dir_.Sub("event_tracking_0/keep").c_str(), 0700), 0);
  vela::base::CapturingLogSink capture;
  {
    vela::base::ScopedLogSink scoped(&capture, vela::base::LogSeverity::kInfo);
    Logging::LogToFileRotate(3, dir_.path(), kMiB);
  }
  EXPECT_EQ(Logging::log_sink(), nullptr);
  EXPECT_EQ(Logging::event_tracking_sink(), nullptr);
  EXPECT_EQ(WarningsContaining(capture, "Failed to init eventTrackingSink[CallSessionFileRotatingLogSink] for path " + dir_.path()), 1);
  // The ordinary log sink is opened first and succeeds, so the one failure reported must be that
  // of the second sink.
  EXPECT_FALSE(capture.Contains("Failed to init logSink"));
}

// A directory without write permission. Root writes anywhere, so then the
// check runs in a child process under an unprivileged user.
TEST_F(LoggingTest, ReadOnlyDirectoryIsRefused) {
  // The unprivileged user must be able to reach the directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string ro = dir_.Sub("read-only");
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  // mkdir() applies the process's umask to the mode, so chmod() sets the exact bits.
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  // The directory exists, so the constructor does create a stream and the refusal has to come from
  // opening it. The second condition checks that no file was left behind.
  auto check = [&ro] {
    Logging::LogToFileRotate(3, ro, kMiB);
    return Logging::log_sink() == nullptr && FilesWithPrefix(ro, "").empty();
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // The child gives up its privileges for good, while the parent keeps them for the remaining
  // tests and for cleaning up.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Kills a child that hangs. It then ends by a signal, and the WIFEXITED check fails instead of
    // the test run blocking.
    alarm(20);
    // The group is changed first, because after setuid() the process may no longer do so. Exit
    // status 3 means the privileges could not be dropped, 1 that the check failed. _exit() skips
    // the exit handlers and static destructors inherited from the parent.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LoggingTest, CallbackSetBeforeInstallSeesExactlyWhatTheFileGets) {
  // No sink exists yet, so the callback is kept in the shared state and handed over at the
  // install. Level 2 lets the verbose line through as well.
  Logging::SetLogCallback(RecordLine);
  Logging::LogToFileRotate(2, dir_.path(), kMiB);
  for (int i = 0; i < 5; ++i) VELA_LOG(INFO) << "cb-line " << i;
  VELA_LOG(VERBOSE) << "cb-verbose";
  // Raw records are not ordinary lines: the callback does not see them.
  vela::base::EngineLog::LogRaw("cb-raw-record");
  Logging::RemoveFileSinks();
  const std::string file = LogText();
  EXPECT_EQ(CountOf(file, "cb-line "), 5u);
  // Compares the complete text, so a line that is missing, added or reordered on either side
  // fails. The removal above has already written the buffer out.
  EXPECT_EQ(g_callback.Joined(), file);
  EXPECT_EQ(g_callback.Joined().find("cb-raw-record"), std::string::npos);
}

TEST_F(LoggingTest, CallbackFollowsTheSinkWhenItIsReplaced) {
  TempDir second;
  Logging::SetLogCallback(RecordLine);
  Logging::LogToFileRotate(3, dir_.path(), kMiB);
  VELA_LOG(INFO) << "into-first";
  // Replacing the sink deletes the first one, which writes its buffered line into the first
  // directory, and gives the stored callback to the new sink.
  Logging::LogToFileRotate(3, second.path(), kMiB);
  VELA_LOG(INFO) << "into-second";
  Logging::RemoveFileSinks();
  EXPECT_NE(LogText().find("into-first"), std::string::npos);
  EXPECT_EQ(LogText().find("into-second"), std::string::npos);
  EXPECT_NE(ReadAllWithPrefix(second.path(), "webrtc").find("into-second"), std::string::npos);
  // One call per line; a third would mean that a line reached both sinks.
  EXPECT_EQ(CountOf(g_callback.Joined(), "into-"), 2u);
}

// With lines arriving all the time from another thread, no callback call
// happens once SetLogCallback(nullptr) has returned, whether lines are
// written on the logging thread or by the asynchronous writer.
TEST_F(LoggingTest, NullCallbackStopsTheCallsAtOnce) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    g_callback.Reset();
    Logging::SetLogCallback(RecordLine);
    Logging::LogToFileRotate(3, dir_.path(), 10 * kMiB);
    if (async) Logging::StartAsyncLogger(true);
    // The logger thread uses both variables by reference, so it is joined before they go out of
    // scope.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread logger([&] {
      // Distinct lines: identical ones within a second are held back.
      for (int i = 0; !stop; ++i) {
        VELA_LOG(INFO) << "busy line " << i;
        ++written;
      }
    });
    while (g_callback.calls < 50) std::this_thread::yield();
    // Clearing the callback takes the sink's mutex, which is held during a callback call, so a
    // call in progress has ended by the time this returns.
    Logging::SetLogCallback(nullptr);
    const int at_return = g_callback.calls;
    const int written_at_return = written;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // On a loaded machine the logger may not have run meanwhile: the lines
    // the file must hold beyond the callback's are written before it stops.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for ten more lines, for at most ten seconds, so that the comparison with the file at
    // the end does not depend on scheduling.
    while (written < written_at_return + 10 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    EXPECT_EQ(g_callback.calls, at_return);
    stop = true;
    logger.join();
    Logging::StopAsyncLogger();
    // Checked again because stopping the writer pushes its queued lines through the sink, and
    // these must not reach the old callback either.
    EXPECT_EQ(g_callback.calls, at_return);
    // The file kept receiving lines after the callback stopped.
    Logging::RemoveFileSinks();
    // Every line the callback saw is in the file too, so a larger count proves that later lines
    // were still written.
    EXPECT_GT(CountOf(LogText(), "busy line"), static_cast<size_t>(at_return));
  }
}

TEST_F(LoggingTest, AsynchronousWriterWritesEveryLineInOrder) {
  Logging::LogToFileRotate(3, dir_.path(), 10 * kMiB);
  Logging::StartAsyncLogger(true);
  EXPECT_TRUE(vela::base::AsyncLogger::running());
  for (int i = 0; i < 200; ++i) VELA_LOG(INFO) << "async-" << i << "-end";
  Logging::StopAsyncLogger();
  EXPECT_FALSE(vela::base::AsyncLogger::running());
  // Can be read without a further flush, because stopping the writer also flushes the sinks.
  const std::string log = LogText();
  size_t pos = 0;
  for (int i = 0; i < 200; ++i) {
    // Searching onward from the previous match checks the order as well as the presence. The
    // "-end" suffix keeps "async-1" from matching inside "async-10".
    size_t next = log.find("async-" + std::to_string(i) + "-end", pos);
    ASSERT_NE(next, std::string::npos) << i;
    pos = next;
  }
  // These texts are written by the asynchronous logger itself and compared letter for letter, so a
  // change of wording there has to be repeated here.
  EXPECT_NE(log.find("AsyncLog starting... flag:0"), std::string::npos);
  EXPECT_NE(log.find("[I] AsyncLogger thread started\n"), std::string::npos);
  EXPECT_NE(log.find("[I] AsyncLogger thread exit...\n"), std::string::npos);
  EXPECT_NE(log.find("AsyncLog stopping... falg:1,1"), std::string::npos);
}

TEST_F(LoggingTest, ConsoleLevelSetsWhatReachesStandardError) {
  struct Case {
    int32_t level;
    const char* expected;  // letters of the severities that reach the console
  };
  // Each level lets its own severity and the higher ones through: 3 gives info, warning and error.
  // 0 is clamped to 1 and shows all four, 7 is clamped to 6 and shows none.
  const Case cases[] = {{2, "VIWE"}, {3, "IWE"}, {4, "WE"}, {5, "E"}, {6, ""},
                        {0, "VIWE"}, {7, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    StderrCapture capture(dir_.Sub("stderr.txt"));
    Logging::LogToConsole(c.level);
    VELA_LOG(VERBOSE) << "console-V";
    VELA_LOG(INFO) << "console-I";
    VELA_LOG(WARNING) << "console-W";
    VELA_LOG(ERROR) << "console-E";
    // Silenced before the capture ends, so that no later line reaches the real standard error.
    vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
    const std::string out = capture.Finish();
    std::string seen;
    // The letters are collected in this fixed order, so the result can be compared with the
    // expected string directly.
    for (char letter : std::string("VIWE")) {
      if (out.find(std::string("console-") + letter) != std::string::npos) seen += letter;
    }
    EXPECT_EQ(seen, c.expected) << out;
  }
}

TEST_F(LoggingTest, SinkWithoutInitReportsOnStandardErrorAndStillCallsBack) {
  // The directory exists, so the sink has a stream, but one that was never opened. Append() calls
  // the callback before it looks at the stream, which is why the line is lost to the file and
  // still reported.
  CallSessionFileRotatingLogSink sink(dir_.path(), "webrtc", kMiB);
  sink.SetCallback(RecordLine);
  StderrCapture capture(dir_.Sub("stderr.txt"));
  sink.OnLogMessage(std::string("lost line\n"));
  const std::string out = capture.Finish();
  EXPECT_NE(out.find("Init() must be called before adding this sink.\n"), std::string::npos);
  EXPECT_EQ(g_callback.Joined(), "lost line\n");
  // Building a sink creates no file; that is left to Init().
  EXPECT_TRUE(FilesWithPrefix(dir_.path(), "webrtc").empty());
}

// Written at once or held for the interval by the severity handed with the
// line, whatever its text shows: the prefix forms vary and a message may
// quote a severity mark.
TEST_F(LoggingTest, WarningsAndErrorsAreWrittenAtOnceByTheirSeverity) {
  struct Case {
    const char* line;
    std::optional<rtc::LoggingSeverity> severity;  // none: the one-argument call
    bool at_once;
  };
  // The [N] case covers the upper bound of the urgent range: LS_NONE ranks above LS_ERROR and
  // still has to wait.
  const Case cases[] = {
      {"2026-12-30 23:40:01.123456[4711] [W] (a.cc:1): w\n", rtc::LS_WARNING, true},
      {"2026-12-30 23:40:01.123456[4711] [E] (a.cc:1): e\n", rtc::LS_ERROR, true},
      {"2026-12-30 23:40:01.123456[4711] [I] (a.cc:1): i\n", rtc::LS_INFO, false},
      {"2026-12-30 23:40:01.123456[4711] [V] (a.cc:1): v\n", rtc::LS_VERBOSE, false},
      {"2026-12-30 23:40:01.123456[4711] [N] n\n", rtc::LS_NONE, false},
      // Without the prefixes the text gives nothing away; the severity does.
      {"plain warning text\n", rtc::LS_WARNING, true},
      {"[E] (a.cc:1): e\n", rtc::LS_ERROR, true},
      // An info line quoting a mark, a warning whose text reads like info.
      {"2026-12-30 23:40:01.123456[4711] [I] (a.cc:1): peer said [E] twice\n", rtc::LS_INFO, false},
      {"[I] looks like info\n", rtc::LS_WARNING, true},
      // A line without its severity waits, whatever it shows.
      {"2026-12-30 23:40:01.123456[4711] [E] (a.cc:1): e\n", std::nullopt, false},
      {"2026-12-30 23:40:01.123456{\"event\":\"[E]\"}\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    {
      CallSessionFileRotatingLogSink sink(dir.path(), "webrtc", 10 * kMiB, std::chrono::hours(1));
      ASSERT_TRUE(sink.Init());
      if (c.severity)
        sink.OnLogMessage(std::string(c.line), *c.severity);
      else
        sink.OnLogMessage(std::string(c.line));
      // Read while the sink is alive. With the timer an hour away, text on disk here can only come
      // from an immediate write.
      EXPECT_EQ(ReadAllWithPrefix(dir.path(), "webrtc"), c.at_once ? c.line : "");
    }
    // Outside the inner scope the sink is gone, and its destructor has written the lines that were
    // waiting.
    EXPECT_EQ(ReadAllWithPrefix(dir.path(), "webrtc"), c.line);
  }
}

// With an interval far beyond the test, what reaches the file is what the
// buffering rules write: warnings and errors at once with everything before
// them, a full buffer, Flush(), and the rest when the sink goes.
TEST_F(LoggingTest, BufferedLinesReachTheFileInOrderOnWarningsFullBufferFlushAndDeletion) {
  using Line = std::pair<std::string, std::optional<rtc::LoggingSeverity>>;
  const Line info{"2026-12-30 23:40:01.123456[1] [I] (a.cc:1): info line\n", rtc::LS_INFO};
  const Line warning{"2026-12-30 23:40:01.123456[1] [W] (a.cc:2): warning line\n", rtc::LS_WARNING};
  const Line error{"2026-12-30 23:40:01.123456[1] [E] (a.cc:3): error line\n", rtc::LS_ERROR};
  // Records come without a severity.
  const Line record{"2026-12-30 23:40:01.123456{\"event\":\"join\"}\n", std::nullopt};
  // Half of kFlushBytes is 32768 characters, and the prefix and newline come on top. One such line
  // stays below the limit of 65536, and two exceed it.
  const Line big_info{"2026-12-30 23:40:01.123456[1] [I] (a.cc:4): " +
                          std::string(CallSessionFileRotatingLogSink::kFlushBytes / 2, 'x') + "\n",
                      rtc::LS_INFO};
  enum class Then { kNothing, kFlush };
  struct Case {
    const char* name;
    std::vector<Line> lines;
    Then then;
    size_t on_disk;  // how many of the lines are in the file before the sink goes
  };
  // In the case of an error followed by info, the first two lines go out together and the third
  // stays in the buffer, hence 2. In the full-buffer case the third line crosses the limit and
  // takes the other two with it.
  const std::vector<Case> cases = {
      {"info alone waits", {info, info}, Then::kNothing, 0},
      {"record alone waits", {record}, Then::kNothing, 0},
      {"warning writes what came before", {info, record, warning}, Then::kNothing, 3},
      {"error writes, later info waits", {info, error, info}, Then::kNothing, 2},
      {"full buffer writes", {big_info, info, big_info}, Then::kNothing, 3},
      {"below the size waits", {big_info, info}, Then::kNothing, 0},
      {"flush writes", {info, record}, Then::kFlush, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string expected_all;
    for (const Line& line : c.lines) expected_all += line.first;
    std::string expected_on_disk;
    for (size_t i = 0; i < c.on_disk; ++i) expected_on_disk += c.lines[i].first;
    {
      CallSessionFileRotatingLogSink sink(dir.path(), "webrtc", 10 * kMiB, std::chrono::hours(1));
      ASSERT_TRUE(sink.Init());
      for (const Line& line : c.lines) {
        if (line.second)
          sink.OnLogMessage(line.first, *line.second);
        else
          sink.OnLogMessage(line.first);
      }
      if (c.then == Then::kFlush) sink.Flush();
      // Compares the exact text, so the order of the lines is checked too, as is the absence of
      // those still waiting.
      EXPECT_EQ(ReadAllWithPrefix(dir.path(), "webrtc"), expected_on_disk);
    }
    EXPECT_EQ(ReadAllWithPrefix(dir.path(), "webrtc"), expected_all);
  }
}

TEST_F(LoggingTest, BufferedInfoLinesReachTheFileWithinTheInterval) {
  const auto interval = std::chrono::milliseconds(300);
  CallSessionFileRotatingLogSink sink(dir_.path(), "webrtc", kMiB, interval);
  ASSERT_TRUE(sink.Init());
  // The second round shows that the flusher goes back to waiting after a write and picks up a new
  // first line.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string line = "2026-12-30 23:40:01.123456[1] [I] (a.cc:1): round " + std::to_string(round) + "\n";
    const auto logged = std::chrono::steady_clock::now();
    sink.OnLogMessage(line);
    const bool seen_at_once = LogText().find(line) != std::string::npos;
    // Only a reading held up past the interval may see it already.
    if (std::chrono::steady_clock::now() - logged < interval) {
      EXPECT_FALSE(seen_at_once);
    }
    // A generous deadline: the test shows that the timer writes the line at all, without failing
    // on a slow machine.
    const auto until = logged + std::chrono::seconds(10);
    while (LogText().find(line) == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(LogText().find(line), std::string::npos);
  }
  // One occurrence per round shows that the buffer is emptied after a write and no line is written
  // twice.
  EXPECT_EQ(CountOf(LogText(), "round "), 2u);
}

// Written through the buffer or line by line with a flush each, the same
// lines make the same files byte for byte, rotations included.
TEST_F(LoggingTest, BufferedFilesAreTheFilesOfALineByLineWrite) {
  constexpr size_t kBudget = 1 * kMiB;
  TempDir buffered_dir;
  TempDir direct_dir;
  std::vector<std::string> lines;
  std::vector<rtc::LoggingSeverity> severities;
  for (int i = 0; lines.size() < 40000; ++i) {
    const rtc::LoggingSeverity severity = i % 97 == 0 ? rtc::LS_WARNING : (i % 331 == 0 ? rtc::LS_ERROR : rtc::LS_INFO);
    severities.push_back(severity);
    // The padding of 0 to 49 characters varies the line length, so file limits can fall inside a
    // line. Even the shortest line has 51 characters, so 40000 of them come to about 2 MB, well
    // over the budget.
    lines.push_back(std::string("2026-12-30 23:40:01.123456[7] [") + vela::base::EngineLog::SeverityLetter(severity) +
                    "] (a.cc:" + std::to_string(i) + "): line " + std::to_string(i) +
                    std::string(static_cast<size_t>(i % 50), 'p') + "\n");
  }
  {
    CallSessionFileRotatingLogSink sink(buffered_dir.path(), "webrtc", kBudget, std::chrono::hours(1));
    ASSERT_TRUE(sink.Init());
    // A piece written from the buffer can span the end of a file, so the stream has to split it
    // where single lines would have been split.
    for (size_t i = 0; i < lines.size(); ++i) sink.OnLogMessage(lines[i], severities[i]);
  }
  {
    CallSessionFileRotatingStream stream(direct_dir.path(), "webrtc", kBudget);
    ASSERT_TRUE(stream.Open());
    for (const std::string& line : lines) {
      ASSERT_TRUE(stream.Write(line.data(), line.size()));
      ASSERT_TRUE(stream.Flush());
    }
    stream.Close();
  }
  const std::vector<std::string> names = FilesWithPrefix(direct_dir.path(), "webrtc");
  ASSERT_GT(names.size(), 2u);  // the lines rotated through the files
  EXPECT_EQ(FilesWithPrefix(buffered_dir.path(), "webrtc"), names);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Also shows that the data is spread over the files in the same way, since each file is
    // compared with its namesake.
    EXPECT_EQ(test::ReadFile(buffered_dir.Sub(name)), test::ReadFile(direct_dir.Sub(name)));
  }
}

// Installed sinks are written out by FlushFileSinks, by stopping the
// asynchronous writer and by their removal, with the writer on or off.
TEST_F(LoggingTest, InstalledSinksAreWrittenOutOnFlushStopAndRemoval) {
  enum class How { kFlushFileSinks, kStopAsyncLogger, kRemoveFileSinks };
  for (How how : {How::kFlushFileSinks, How::kStopAsyncLogger, How::kRemoveFileSinks}) {
    for (bool async : {false, true}) {
      // Gives each combination its own number from 0 to 5; stopping the writer with it turned on
      // is 1 * 2 + 1 = 3.
      SCOPED_TRACE(static_cast<int>(how) * 2 + async);
      TempDir dir;
      Logging::LogToFileRotate(3, dir.path(), 10 * kMiB);
      if (async) Logging::StartAsyncLogger(true);
      for (int i = 0; i < 50; ++i) VELA_LOG(INFO) << "out-" << i << "-end";
      vela::base::EngineLog::LogRaw("out-record");
      switch (how) {
        case How::kFlushFileSinks:
          // FlushFileSinks() writes the sinks' buffers but does not drain the writer's queue, so
          // the writer has to stop first.
          if (async) Logging::StopAsyncLogger();  // the writer's queue first
          Logging::FlushFileSinks();
          break;
        case How::kStopAsyncLogger:
          // No flush follows, on purpose: this call has to write the buffers by itself, even when
          // the writer was not started.
          Logging::StopAsyncLogger();
          break;
        case How::kRemoveFileSinks:
          if (async) Logging::StopAsyncLogger();
          Logging::RemoveFileSinks();
          break;
      }
      // Read before the removal at the end of the loop, which would write the buffers out and hide
      // a missing flush.
      const std::string log = ReadAllWithPrefix(dir.path(), "webrtc");
      size_t pos = 0;
      for (int i = 0; i < 50; ++i) {
        const size_t next = log.find("out-" + std::to_string(i) + "-end\n", pos);
        ASSERT_NE(next, std::string::npos) << i << "\n" << log;
        pos = next;
      }
      EXPECT_NE(ReadAllWithPrefix(dir.path(), "event_tracking").find("out-record\n"), std::string::npos);
      Logging::RemoveFileSinks();
    }
  }
}

TEST_F(LoggingTest, OpeningDeletesOldFilesOfThePrefixOnly) {
  { std::ofstream(dir_.Sub("webrtc_old")) << "stale"; }
  { std::ofstream(dir_.Sub("other.txt")) << "keep"; }
  // "webrtc_old" goes because its name begins with the prefix, although no number follows it;
  // "other.txt" matches neither prefix.
  Logging::LogToFileRotate(3, dir_.path(), kMiB);
  Logging::RemoveFileSinks();
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("webrtc_old")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Sub("other.txt")));
}

}  // namespace
}  // namespace zuv::base
