// The asynchronous writer's bounded queue: a stalled sink keeps memory within
// the bound, the dropped lines are counted exactly and reported once in their
// place, and what was kept arrives in order.
#include "media_engine/rtc_base/async_logger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/log_line_queue.h"

namespace vela::base {
namespace {

LogLineEntry Line(size_t size) {
  LogLineEntry entry;
  entry.text.assign(size, 'x');
  return entry;
}

TEST(LogLineQueueTest, RefusesALinePastEitherBoundAndCountsIt) {
  struct Case {
    const char* name;
    size_t line_size;
    size_t accepted;  // lines queued before the first refusal
  };
  const Case cases[] = {
      {"short lines stop at the line bound", 100, LogLineQueue::kMaxLines},
      {"empty lines count as lines", 0, LogLineQueue::kMaxLines},
      {"1 MiB lines stop at the byte bound", 1024 * 1024, 8},
      {"a line of exactly the byte bound fits once", LogLineQueue::kMaxBytes, 1},
      {"a line above the byte bound never fits", LogLineQueue::kMaxBytes + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLineQueue queue;
    size_t accepted = 0;
    while (accepted <= LogLineQueue::kMaxLines && queue.Push(Line(c.line_size))) ++accepted;
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_FALSE(queue.Push(Line(c.line_size)));
    EXPECT_EQ(queue.TakeDropped(), 2u);
    EXPECT_EQ(queue.TakeDropped(), 0u);
    EXPECT_LE(queue.peak_lines(), LogLineQueue::kMaxLines);
    EXPECT_LE(queue.peak_bytes(), LogLineQueue::kMaxBytes);
  }
}

TEST(LogLineQueueTest, TakenLinesStayHeldUntilReleased) {
  LogLineQueue queue;
  for (size_t i = 0; i < LogLineQueue::kMaxLines; ++i) ASSERT_TRUE(queue.Push(Line(10)));
  std::deque<LogLineEntry> taken = queue.TakeAll();
  EXPECT_EQ(taken.size(), LogLineQueue::kMaxLines);
  EXPECT_TRUE(queue.empty());
  // The writer still holds them: no room yet.
  EXPECT_FALSE(queue.Push(Line(10)));
  queue.Release(3, 30);
  EXPECT_TRUE(queue.Push(Line(10)));
  EXPECT_TRUE(queue.Push(Line(10)));
  EXPECT_TRUE(queue.Push(Line(10)));
  EXPECT_FALSE(queue.Push(Line(10)));
  EXPECT_EQ(queue.held_lines(), LogLineQueue::kMaxLines);
  EXPECT_EQ(queue.held_bytes(), LogLineQueue::kMaxLines * 10);
  // The report line passes the bound.
  queue.PushUnbounded(Line(40));
  EXPECT_EQ(queue.held_lines(), LogLineQueue::kMaxLines + 1);
  queue.Clear();
  EXPECT_EQ(queue.held_lines(), 0u);
  EXPECT_EQ(queue.held_bytes(), 0u);
}

// A sink that blocks on the first line carrying "stall-here" until released.
class StallingSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& line) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (line.find("stall-here") != std::string::npos) {
      stalled_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    lines_.push_back(line);
    changed_.notify_all();
  }
  using rtc::LogSink::OnLogMessage;

  void WaitUntilStalled() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stalled_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (at most 10 s) for a line containing |needle|.
  bool WaitFor(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return CountLocked(needle) > 0; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  size_t CountLocked(const std::string& needle) {
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool released_ = false;
  std::vector<std::string> lines_;
};

// What a sink received of the lines "tag T-I|" the producers logged, and the
// drop reports.
struct Received {
  size_t ours = 0;
  bool in_order = true;
  std::vector<size_t> reported;   // N of each "AsyncLogger dropped N lines"
  size_t last_ours_at = 0;        // index of the last of our lines
  size_t first_report_at = 0;
};

Received Parse(const std::vector<std::string>& lines, const std::string& tag) {
  Received r;
  std::map<int, long> last;  // producer -> last index seen
  const std::string marker = "AsyncLogger dropped ";
  for (size_t at = 0; at < lines.size(); ++at) {
    const std::string& line = lines[at];
    size_t pos = line.find(marker);
    if (pos != std::string::npos) {
      if (r.reported.empty()) r.first_report_at = at;
      r.reported.push_back(std::strtoul(line.c_str() + pos + marker.size(), nullptr, 10));
      EXPECT_NE(line.find(" lines\n"), std::string::npos) << line;
      EXPECT_NE(line.find("] [W] AsyncLogger"), std::string::npos) << line;
      continue;
    }
    pos = line.find(tag + " ");
    if (pos == std::string::npos) continue;
    int producer = 0;
    long index = 0;
    if (std::sscanf(line.c_str() + pos + tag.size() + 1, "%d-%ld|", &producer, &index) != 2) continue;
    auto it = last.find(producer);
    if (it != last.end() && index <= it->second) r.in_order = false;
    last[producer] = index;
    ++r.ours;
    r.last_ours_at = at;
  }
  return r;
}

void Produce(const std::string& tag, int threads, int per_thread, size_t padding) {
  const std::string pad(padding, 'p');
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) VELA_LOG(INFO) << tag << " " << t << "-" << i << "|" << pad;
    });
  }
  for (std::thread& p : producers) p.join();
}

class AsyncLoggerBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_console_ = GetConsoleSeverity();
    SetConsoleSeverity(LogSeverity::kNone);
    EngineLog::AddLogToStream(&sink_, LogSeverity::kInfo);
    AsyncLogger::Start(true);
    VELA_LOG(INFO) << "stall-here";
    sink_.WaitUntilStalled();
  }
  void TearDown() override {
    sink_.Release();
    AsyncLogger::Stop();
    EngineLog::RemoveLogToStream(&sink_);
    SetConsoleSeverity(saved_console_);
  }

  StallingSink sink_;
  LogSeverity saved_console_ = LogSeverity::kNone;
};

// With the sink stalled the queue stays within its bound however much is
// logged; once the sink resumes the writer reports the exact number dropped
// in one line, after every kept line, without waiting for Stop.
TEST_F(AsyncLoggerBoundTest, StalledSinkKeepsTheQueueBoundedAndTheDropCountExact) {
  Produce("short", 4, 25000, 0);
  const AsyncLogger::QueueState stalled = AsyncLogger::queue_state();
  EXPECT_LE(stalled.peak_lines, LogLineQueue::kMaxLines);
  EXPECT_LE(stalled.peak_bytes, LogLineQueue::kMaxBytes);
  EXPECT_GT(stalled.dropped, 0u);

  sink_.Release();
  ASSERT_TRUE(sink_.WaitFor("AsyncLogger dropped "));
  const Received r = Parse(sink_.lines(), "short");
  ASSERT_EQ(r.reported.size(), 1u);
  EXPECT_EQ(r.ours + r.reported[0], 100000u);
  EXPECT_EQ(r.reported[0], stalled.dropped);
  EXPECT_TRUE(r.in_order);
  EXPECT_GT(r.first_report_at, r.last_ours_at);
  EXPECT_EQ(AsyncLogger::queue_state().dropped, 0u);
}

TEST_F(AsyncLoggerBoundTest, LongLinesAreBoundByBytes) {
  // 64 KiB lines: the byte bound (about 128 of them) comes long before the
  // line bound.
  Produce("long", 4, 500, 64 * 1024);
  const AsyncLogger::QueueState stalled = AsyncLogger::queue_state();
  EXPECT_LE(stalled.peak_bytes, LogLineQueue::kMaxBytes);
  EXPECT_GT(stalled.peak_bytes, LogLineQueue::kMaxBytes - 2 * 65 * 1024);
  EXPECT_LT(stalled.peak_lines, 200u);
  sink_.Release();
  ASSERT_TRUE(sink_.WaitFor("AsyncLogger dropped "));
  const Received r = Parse(sink_.lines(), "long");
  ASSERT_EQ(r.reported.size(), 1u);
  EXPECT_EQ(r.ours + r.reported[0], 2000u);
  EXPECT_TRUE(r.in_order);
}

// Stop on a stalled writer waits for the sink, then writes what is queued in
// order and the drop report after it.
TEST_F(AsyncLoggerBoundTest, StopDeliversTheQueueInOrderThenTheReport) {
  Produce("stop", 2, 15000, 0);
  std::thread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink_.Release();
  });
  AsyncLogger::Stop();
  releaser.join();
  const std::vector<std::string> lines = sink_.lines();
  const Received r = Parse(lines, "stop");
  ASSERT_EQ(r.reported.size(), 1u);
  // Stop's own first line was queued too, and dropped when there was no room.
  bool stopping_kept = false;
  for (const std::string& line : lines) stopping_kept |= line.find("AsyncLog stopping...") != std::string::npos;
  EXPECT_EQ(r.ours + r.reported[0], 30000u + (stopping_kept ? 0 : 1));
  EXPECT_TRUE(r.in_order);
  EXPECT_GT(r.first_report_at, r.last_ours_at);
  const AsyncLogger::QueueState after = AsyncLogger::queue_state();
  EXPECT_EQ(after.held_lines, 0u);
  EXPECT_EQ(after.dropped, 0u);
}

// Under the bound nothing is dropped and no report is written.
TEST_F(AsyncLoggerBoundTest, NoReportWithoutDrops) {
  Produce("few", 2, 1000, 0);
  sink_.Release();
  AsyncLogger::Stop();
  const Received r = Parse(sink_.lines(), "few");
  EXPECT_EQ(r.ours, 2000u);
  EXPECT_TRUE(r.reported.empty());
  EXPECT_TRUE(r.in_order);
}

}  // namespace
}  // namespace vela::base
