/*
 * Wraps each QueuedTask in a move-only closure for the underlying TaskQueue, so immediate and
 * delayed posts share one deletion rule.
 */
#include "media_engine/rtc_base/queued_task.h"

#include "api/task_queue/default_task_queue_factory.h"
#include "api/units/time_delta.h"

namespace rtc {

namespace {

webrtc::TaskQueueFactory& Factory() {
  // Released and never deleted, so it outlives queues held by static objects.
  static webrtc::TaskQueueFactory* factory = webrtc::CreateDefaultTaskQueueFactory().release();
  return *factory;
}

// Runs the task and applies the ownership rule of Run()'s result.
absl::AnyInvocable<void() &&> Wrap(std::unique_ptr<QueuedTask> task) {
  return [task = std::move(task)]() mutable {
    // After false another owner may hold the task, so only the pointer is dropped. A closure
    // destroyed unrun still deletes its task.
    if (!task->Run()) static_cast<void>(task.release());
  };
}

}  // namespace

NamedTaskQueue::NamedTaskQueue(absl::string_view name, Priority priority)
    : TaskQueue(Factory().CreateTaskQueue(name, priority)) {}

void NamedTaskQueue::PostTask(std::unique_ptr<QueuedTask> task) {
  TaskQueue::PostTask(Wrap(std::move(task)));
}

void NamedTaskQueue::PostDelayedTask(std::unique_ptr<QueuedTask> task, uint32_t milliseconds) {
  TaskQueue::PostDelayedTask(Wrap(std::move(task)), webrtc::TimeDelta::Millis(milliseconds));
}

}  // namespace rtc
