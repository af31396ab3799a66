#include "sdk/base/runtime/time_cost.h"

#include <utility>

#include "rtc_base/time_utils.h"

namespace zuv::base {

std::shared_ptr<TimeCostItem> TimeCostItem::Create(const std::string& name, int32_t kind) {
  return std::make_shared<TimeCostItem>(name, kind);
}

TimeCostItem::TimeCostItem(const std::string& name, int32_t kind)
    : info_(std::make_shared<TimeCostInfo>(name, kind, rtc::TimeMillis())) {}

void TimeCostItem::Start() {
  info_->start.store(rtc::TimeMillis(), std::memory_order_relaxed);
}

void TimeCostItem::Stop() {
  info_->end.store(rtc::TimeMillis(), std::memory_order_relaxed);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (observer_) observer_->OnTimeCostStopped(*info_);
}

void TimeCostItem::SetStopObserver(StopObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  observer_ = observer;
}

TimeCostCollector::~TimeCostCollector() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  items_.clear();
}

void TimeCostCollector::Add(const std::shared_ptr<TimeCostItem>& item) {
  if (!item) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  items_.push_back(item);
}

int64_t TimeCostCollector::TotalCost() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int64_t total = 0;
  for (const auto& item : items_) {
    const TimeCostInfo& info = *item->Info();
    const int64_t start = info.start.load(std::memory_order_relaxed);
    const int64_t end = info.end.load(std::memory_order_relaxed);
    if (start > 0 && start < end) total += end - start;
  }
  return total;
}

std::map<std::string, int64_t> TimeCostCollector::CostByName() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::map<std::string, int64_t> costs;
  for (const auto& item : items_) {
    const TimeCostInfo& info = *item->Info();
    const int64_t start = info.start.load(std::memory_order_relaxed);
    const int64_t end = info.end.load(std::memory_order_relaxed);
    if (start > 0 && start < end && !info.name.empty()) costs[info.name] = end - start;
  }
  return costs;
}

std::vector<std::shared_ptr<TimeCostItem>> TimeCostCollector::Items() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return items_;
}

}  // namespace zuv::base
