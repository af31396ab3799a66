#include "sdk/base/runtime/routine_queue.h"

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

// What the queue actually runs: the caller's task, its owner and its delay.
class RoutineQueue::RoutineTask final : public rtc::QueuedTask {
 public:
  RoutineTask(RoutineQueue* owner, std::unique_ptr<rtc::QueuedTask> task, uint32_t delay_ms)
      : owner_(owner), task_(std::move(task)), delay_ms_(delay_ms) {}

  bool Run() override {
    if (task_->Run()) return true;
    // Not finished: schedule the caller's task anew; this wrapper, now empty,
    // is deleted by the queue.
    owner_->PostDelayedTask(std::move(task_), static_cast<int>(delay_ms_));
    return true;
  }

 private:
  RoutineQueue* const owner_;
  std::unique_ptr<rtc::QueuedTask> task_;
  const uint32_t delay_ms_;
};

RoutineQueue::RoutineQueue(const rtc::Location& location, absl::string_view name)
    : queue_(new rtc::NamedTaskQueue(name, rtc::TaskQueue::Priority::NORMAL)),
      creator_(location.ToString()) {
  VELA_LOG_T(INFO) << "RoutineQueue::ctor, created from " << creator_;
}

RoutineQueue::~RoutineQueue() {
  VELA_LOG_T(INFO) << "RoutineQueue::~dtor, created from " << creator_;
  // Stops the thread; a routine reposting meanwhile is dropped with the rest.
  delete queue_;
}

void RoutineQueue::PostDelayedTask(std::unique_ptr<rtc::QueuedTask> task, int delay_ms) {
  if (!task) return;
  uint32_t delay = static_cast<uint32_t>(std::max(delay_ms, 0));
  queue_->PostDelayedTask(std::make_unique<RoutineTask>(this, std::move(task), delay), delay);
}

bool RoutineQueue::IsCurrent() const {
  return queue_->IsCurrent();
}

}  // namespace zuv::base
