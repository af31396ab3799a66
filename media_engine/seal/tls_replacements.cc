// Replacements for the two archive members whose thread-locals use the
// local-exec TLS model, which a shared object cannot hold. Same behaviour,
// default (global-dynamic) TLS model.
#include "api/task_queue/task_queue_base.h"
#include "rtc_base/synchronization/yield_policy.h"

namespace rtc {
namespace {
thread_local YieldInterface* current_yield_policy = nullptr;
}  // namespace

ScopedYieldPolicy::ScopedYieldPolicy(YieldInterface* policy)
    : previous_(current_yield_policy) {
  current_yield_policy = policy;
}

ScopedYieldPolicy::~ScopedYieldPolicy() { current_yield_policy = previous_; }

void ScopedYieldPolicy::YieldExecution() {
  YieldInterface* current = current_yield_policy;
  if (current) current->YieldExecution();
}
}  // namespace rtc

namespace webrtc {
namespace {
thread_local TaskQueueBase* current_task_queue = nullptr;
}  // namespace

TaskQueueBase* TaskQueueBase::Current() { return current_task_queue; }

TaskQueueBase::CurrentTaskQueueSetter::CurrentTaskQueueSetter(TaskQueueBase* task_queue)
    : previous_(current_task_queue) {
  current_task_queue = task_queue;
}

TaskQueueBase::CurrentTaskQueueSetter::~CurrentTaskQueueSetter() {
  current_task_queue = previous_;
}
}  // namespace webrtc
