#include "sdk/base/task_trace.h"

#include <utility>

#include "rtc_base/time_utils.h"

namespace zuv::base {

TaskTrace::TaskTrace(std::string name) {
  info_.name = std::move(name);
  info_.create_time_ms = rtc::TimeMillis();
}

void TaskTrace::MarkStart() {
  int64_t now = rtc::TimeMillis();
  std::lock_guard<std::mutex> lock(mutex_);
  info_.start_time_ms = now;
}

void TaskTrace::MarkFinish() {
  int64_t now = rtc::TimeMillis();
  std::lock_guard<std::mutex> lock(mutex_);
  info_.finish_time_ms = now;
  if (observer_) observer_->OnTaskTraced(info_);
}

void TaskTrace::SetObserver(std::shared_ptr<Observer> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

TaskTrace::Info TaskTrace::info() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

void TracedItem::AddTrace(const std::shared_ptr<TaskTrace>& trace) {
  if (!trace) return;
  std::lock_guard<std::mutex> lock(mutex_);
  traces_.push_back(trace);
}

std::vector<std::shared_ptr<TaskTrace>> TracedItem::traces() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return traces_;
}

}  // namespace zuv::base
