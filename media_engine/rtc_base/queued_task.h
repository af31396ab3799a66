// Task objects and a named task queue that runs them: the queue owns a task
// and deletes it after a Run() that returns true; a Run() that returns false
// hands the task over to whoever it moved itself to (typically a re-post).
#pragma once

#include <stdint.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "absl/strings/string_view.h"
#include "api/task_queue/task_queue_factory.h"
#include "rtc_base/task_queue.h"

namespace rtc {

class QueuedTask {
 public:
  QueuedTask() = default;
  virtual ~QueuedTask() = default;
  QueuedTask(const QueuedTask&) = delete;
  QueuedTask& operator=(const QueuedTask&) = delete;

  // True: done, the queue deletes the task. False: the queue lets go of it
  // without deleting it.
  virtual bool Run() = 0;
};

namespace queued_task_internal {
template <class Closure>
class ClosureTask final : public QueuedTask {
 public:
  explicit ClosureTask(Closure&& closure) : closure_(std::forward<Closure>(closure)) {}
  bool Run() override {
    if constexpr (std::is_same_v<std::invoke_result_t<std::decay_t<Closure>&>, bool>) {
      return closure_();
    } else {
      closure_();
      return true;
    }
  }

 private:
  std::decay_t<Closure> closure_;
};
}  // namespace queued_task_internal

// A task that runs `closure` once (or, when the closure returns bool, passes
// its result on as Run()'s).
template <class Closure>
std::unique_ptr<QueuedTask> ToQueuedTask(Closure&& closure) {
  return std::make_unique<queued_task_internal::ClosureTask<Closure>>(
      std::forward<Closure>(closure));
}

// A task queue with its own thread, created by name and priority, that also
// takes QueuedTask objects. Destroying it stops its thread; queued tasks are
// deleted without running.
class NamedTaskQueue : public TaskQueue {
 public:
  explicit NamedTaskQueue(absl::string_view name, Priority priority = Priority::NORMAL);

  using TaskQueue::PostDelayedTask;
  using TaskQueue::PostTask;
  void PostTask(std::unique_ptr<QueuedTask> task);
  void PostDelayedTask(std::unique_ptr<QueuedTask> task, uint32_t milliseconds);
};

}  // namespace rtc
