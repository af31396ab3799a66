// RoutineQueue: a named task queue with its own thread on which periodic
// work runs as routines: a task whose Run() returns false is run again after
// the same delay (counted from the end of the previous run), for as long as
// it keeps returning false. Destroying the queue ends every routine without a
// further run.
#pragma once

#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/queued_task.h"

namespace zuv::base {

class RoutineQueue {
 public:
  RoutineQueue(const rtc::Location& location, absl::string_view name);
  // Stops the queue's thread; routines still waiting are deleted unrun.
  ~RoutineQueue();

  RoutineQueue(const RoutineQueue&) = delete;
  RoutineQueue& operator=(const RoutineQueue&) = delete;

  // Takes `task` over and schedules it as a routine. Any thread, including
  // the queue's own. A negative delay counts as 0.
  void PostDelayedTask(std::unique_ptr<rtc::QueuedTask> task, int delay_ms);

  bool IsCurrent() const;
  const std::string& creator() const { return creator_; }

 private:
  class RoutineTask;

  // Never reset before destruction: routines on the queue's thread read it
  // while the destructor stops that thread.
  rtc::NamedTaskQueue* const queue_;
  const std::string creator_;
};

}  // namespace zuv::base
