#include "sdk/base/runtime/time_cost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/time_utils.h"

namespace zuv::base {
namespace {

// A manual monotonic clock for rtc::TimeMillis(), installed for one test.
class TimeCostManualClock : public rtc::ClockInterface {
 public:
  TimeCostManualClock() { previous_ = rtc::SetClockForTesting(this); }
  ~TimeCostManualClock() override { rtc::SetClockForTesting(previous_); }
  int64_t TimeNanos() const override { return now_ms_.load() * rtc::kNumNanosecsPerMillisec; }
  void Set(int64_t ms) { now_ms_ = ms; }

 private:
  std::atomic<int64_t> now_ms_{1000};
  rtc::ClockInterface* previous_ = nullptr;
};

class TimeCostRecordingObserver : public TimeCostItem::StopObserver {
 public:
  void OnTimeCostStopped(const TimeCostInfo& info) override {
    stopped.push_back({info.name, info.start.load(), info.end.load()});
  }
  struct Entry {
    std::string name;
    int64_t start;
    int64_t end;
  };
  std::vector<Entry> stopped;
};

TEST(TimeCostItemTest, RecordsCreationStartAndStopOnTheMonotonicClock) {
  TimeCostManualClock clock;
  clock.Set(5000);
  auto item = TimeCostItem::Create("video_process:dispatch", 7);
  const std::shared_ptr<TimeCostInfo> info = item->Info();
  EXPECT_EQ(info->name, "video_process:dispatch");
  EXPECT_EQ(info->kind, 7);
  EXPECT_EQ(info->created, 5000);
  EXPECT_EQ(info->start, 0);
  EXPECT_EQ(info->end, 0);

  TimeCostRecordingObserver observer;
  item->SetStopObserver(&observer);
  clock.Set(5010);
  item->Start();
  EXPECT_TRUE(observer.stopped.empty());
  clock.Set(5032);
  item->Stop();
  EXPECT_EQ(info->start, 5010);
  EXPECT_EQ(info->end, 5032);
  ASSERT_EQ(observer.stopped.size(), 1u);
  EXPECT_EQ(observer.stopped[0].name, "video_process:dispatch");
  EXPECT_EQ(observer.stopped[0].start, 5010);
  EXPECT_EQ(observer.stopped[0].end, 5032);

  item->SetStopObserver(nullptr);
  item->Stop();
  EXPECT_EQ(observer.stopped.size(), 1u);
}

TEST(TimeCostCollectorTest, TotalAndCostByName) {
  struct Step {
    std::string name;
    int64_t start;  // 0: never started
    int64_t end;    // 0: never stopped
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t total;
    std::map<std::string, int64_t> by_name;
  };
  const Case cases[] = {
      {"nothing added", {}, 0, {}},
      {"started, not stopped", {{"a", 100, 0}, {"b", 200, 0}}, 0, {}},
      {"a later item of one name replaces, the total adds",
       {{"video_process:dispatch", 100, 105}, {"video_process:dispatch", 200, 207}},
       12,
       {{"video_process:dispatch", 7}}},
      {"an empty name counts in the total only", {{"", 100, 104}, {"render", 100, 101}}, 5,
       {{"render", 1}}},
      // A stopped item that never started would count the whole clock value.
      {"end not after start, or never started, adds nothing",
       {{"a", 300, 300}, {"b", 0, 40}, {"c", 10, 12}}, 2, {{"c", 2}}},
  };
  TimeCostManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeCostCollector collector;
    for (const Step& step : c.steps) {
      auto item = TimeCostItem::Create(step.name, 0);
      if (step.start) {
        clock.Set(step.start);
        item->Start();
      }
      if (step.end) {
        clock.Set(step.end);
        item->Stop();
      }
      collector.Add(item);
    }
    EXPECT_EQ(collector.TotalCost(), c.total);
    EXPECT_EQ(collector.CostByName(), c.by_name);
  }
}

TEST(TimeCostCollectorTest, EmptyItemIsIgnoredAndDuplicatesAreKept) {
  TimeCostCollector collector;
  collector.Add(nullptr);
  EXPECT_TRUE(collector.Items().empty());
  auto item = TimeCostItem::Create("x", 0);
  collector.Add(item);
  collector.Add(item);
  EXPECT_EQ(collector.Items().size(), 2u);
  EXPECT_EQ(item.use_count(), 3);
}

// Steps on several threads add to one collector while another reads it.
TEST(TimeCostCollectorTest, ConcurrentAddsAndReads) {
  TimeCostCollector collector;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      collector.TotalCost();
      collector.CostByName();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto item = TimeCostItem::Create("step" + std::to_string(t), 0);
        collector.Add(item);
        item->Start();
        item->Stop();
      }
    });
  }
  for (std::thread& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(collector.Items().size(), 800u);
}

}  // namespace
}  // namespace zuv::base
