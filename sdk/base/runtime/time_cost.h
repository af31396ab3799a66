// TimeCostItem and TimeCostCollector: how long the steps of a frame's
// processing took. Each timed piece of work gets a named item, started just
// before the work and stopped right after it; the frame carries a collector
// of its items, which the end of the chain reads once for the total and the
// cost of each named step. Times are rtc::TimeMillis() (monotonic ms).
//
// Any thread may use both classes: the collector locks for every operation;
// an item's Start() and Stop() write their time without a lock (atomics) and
// its lock only serialises the stop notification.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zuv::base {

// One timed step. Name, kind and creation time are fixed at creation.
struct TimeCostInfo {
  TimeCostInfo(std::string name, int32_t kind, int64_t created_ms)
      : name(std::move(name)), kind(kind), created(created_ms) {}

  const std::string name;
  const int32_t kind;
  const int64_t created;
  std::atomic<int64_t> start{0};  // 0 until TimeCostItem::Start()
  std::atomic<int64_t> end{0};    // 0 until TimeCostItem::Stop()
};

class TimeCostItem {
 public:
  // Told of every Stop(), on the stopping thread, under the item's lock.
  class StopObserver {
   public:
    virtual ~StopObserver() = default;
    virtual void OnTimeCostStopped(const TimeCostInfo& info) = 0;
  };

  static std::shared_ptr<TimeCostItem> Create(const std::string& name, int32_t kind);

  TimeCostItem(const std::string& name, int32_t kind);
  TimeCostItem(const TimeCostItem&) = delete;
  TimeCostItem& operator=(const TimeCostItem&) = delete;

  void Start();
  // Stores the end time, then tells the stop observer when one is set.
  void Stop();

  // The observer is not owned; null detaches it.
  void SetStopObserver(StopObserver* observer);
  std::shared_ptr<TimeCostInfo> Info() const { return info_; }

 private:
  std::recursive_mutex mutex_;
  const std::shared_ptr<TimeCostInfo> info_;
  StopObserver* observer_ = nullptr;  // guarded by mutex_
};

class TimeCostCollector {
 public:
  TimeCostCollector() = default;
  virtual ~TimeCostCollector();
  TimeCostCollector(const TimeCostCollector&) = delete;
  TimeCostCollector& operator=(const TimeCostCollector&) = delete;

  // Appends `item` (duplicates allowed); an empty pointer is ignored.
  void Add(const std::shared_ptr<TimeCostItem>& item);
  // Sum of end - start over the items that were started and then stopped
  // (end > start); ms. An item stopped without a start counts nothing.
  int64_t TotalCost() const;
  // end - start per step name, for such items with a name. A later item
  // of the same name replaces the earlier value: costs are not added up.
  std::map<std::string, int64_t> CostByName() const;
  std::vector<std::shared_ptr<TimeCostItem>> Items() const;

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<std::shared_ptr<TimeCostItem>> items_;  // guarded by mutex_
};

}  // namespace zuv::base
