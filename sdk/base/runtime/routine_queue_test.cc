#include "sdk/base/runtime/routine_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/test_util.h"
#include "rtc_base/time_utils.h"

namespace zuv::base {
namespace {

using vela::base::AddressText;
using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;
using vela::test::WaitUntil;

// Records the start and end of each run; finishes on run `finish_on` (0:
// never); each run takes `run_ms`.
class RecordedRoutine : public rtc::QueuedTask {
 public:
  struct Record {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> runs;  // start, end
    std::atomic<int> deleted{0};
    std::atomic<int> off_queue{0};
    size_t count() {
      std::lock_guard<std::mutex> lock(mutex);
      return runs.size();
    }
  };

  RecordedRoutine(Record* record, const RoutineQueue* queue, int finish_on, int run_ms = 0)
      : record_(record), queue_(queue), finish_on_(finish_on), run_ms_(run_ms) {}
  ~RecordedRoutine() override { ++record_->deleted; }

  bool Run() override {
    if (!queue_->IsCurrent()) ++record_->off_queue;
    int64_t start = rtc::TimeMillis();
    if (run_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(run_ms_));
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->runs.emplace_back(start, rtc::TimeMillis());
    return finish_on_ > 0 && static_cast<int>(record_->runs.size()) >= finish_on_;
  }

 private:
  Record* const record_;
  const RoutineQueue* const queue_;
  const int finish_on_;
  const int run_ms_;
};

TEST(RoutineQueueTest, RoutinesRunUntilTheyReportDone) {
  RoutineQueue queue(RTC_FROM_HERE, "routine-test");
  struct Case {
    const char* name;
    int finish_on;
    int delay_ms;
  };
  for (const Case& c : {Case{"done at once", 1, 5}, Case{"done on the fifth run", 5, 5},
                        Case{"zero delay", 200, 0}}) {
    SCOPED_TRACE(c.name);
    RecordedRoutine::Record record;
    queue.PostDelayedTask(std::make_unique<RecordedRoutine>(&record, &queue, c.finish_on),
                          c.delay_ms);
    ASSERT_TRUE(WaitUntil([&] { return record.deleted.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(record.count(), static_cast<size_t>(c.finish_on));
    EXPECT_EQ(record.off_queue, 0);
  }
}

TEST(RoutineQueueTest, RepeatingRoutineWaitsItsDelayAfterEachRunUntilTheQueueIsGone) {
  RecordedRoutine::Record record;
  constexpr int kDelayMs = 20;
  constexpr int kRunMs = 10;
  {
    RoutineQueue queue(RTC_FROM_HERE, "routine-test");
    queue.PostDelayedTask(std::make_unique<RecordedRoutine>(&record, &queue, 0, kRunMs),
                          kDelayMs);
    ASSERT_TRUE(WaitUntil([&] { return record.count() >= 4; }));
  }
  EXPECT_EQ(record.deleted, 1);
  size_t runs_at_destruction = record.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kDelayMs));
  EXPECT_EQ(record.count(), runs_at_destruction);
  std::lock_guard<std::mutex> lock(record.mutex);
  for (size_t i = 1; i < record.runs.size(); ++i) {
    // The delay counts from the end of the previous run.
    EXPECT_GE(record.runs[i].first - record.runs[i - 1].second, kDelayMs) << "run " << i;
  }
}

TEST(RoutineQueueTest, DestroyingTheQueueDeletesAWaitingRoutineUnrunAndLogsTheCreator) {
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kInfo);
  RecordedRoutine::Record record;
  auto queue =
      std::make_unique<RoutineQueue>(rtc::Location("StartLevels", "levels.cc:40"), "levels");
  const std::string prefix = AddressText(queue.get()) + ": ";
  EXPECT_EQ(queue->creator(), "StartLevels@levels.cc:40");
  queue->PostDelayedTask(std::make_unique<RecordedRoutine>(&record, queue.get(), 0), 10000);
  queue.reset();
  EXPECT_EQ(record.deleted, 1);
  EXPECT_EQ(record.count(), 0u);
  EXPECT_EQ(
      sink.LinesContaining(prefix + "RoutineQueue::ctor, created from StartLevels@levels.cc:40")
          .size(),
      1u);
  EXPECT_EQ(
      sink.LinesContaining(prefix + "RoutineQueue::~dtor, created from StartLevels@levels.cc:40")
          .size(),
      1u);
}

TEST(RoutineQueueTest, RoutinesFromManyThreadsAllRunOnTheQueue) {
  RoutineQueue queue(RTC_FROM_HERE, "routine-test");
  RecordedRoutine::Record record;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        queue.PostDelayedTask(std::make_unique<RecordedRoutine>(&record, &queue, 1), i % 3);
    });
  }
  for (std::thread& t : posters) t.join();
  ASSERT_TRUE(WaitUntil([&] { return record.deleted.load() == 100; }));
  EXPECT_EQ(record.count(), 100u);
  EXPECT_EQ(record.off_queue, 0);
}

}  // namespace
}  // namespace zuv::base
