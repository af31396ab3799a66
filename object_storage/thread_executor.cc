#include "object_storage/thread_executor.h"

#include <cstdio>

#include "object_storage/log_utils.h"

namespace NimbusCloud::YORB {

namespace {
constexpr int32_t kFree = 0;
constexpr int32_t kHeld = 1;
constexpr int32_t kClosing = 2;
}  // namespace

ThreadExecutor::ThreadExecutor() : threads_(1) { threads_.max_load_factor(1.0f); }

// Spins until the word goes free -> `to`; false once the executor is closing.
bool ThreadExecutor::Lock(int32_t to) {
  for (;;) {
    int32_t expected = kFree;
    if (lock_.compare_exchange_weak(expected, to)) return true;
    if (expected == kClosing) return false;
    std::this_thread::yield();
  }
}

void ThreadExecutor::Unlock() {
  lock_.store(kFree);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ThreadExecutor::execute(Runnable* task) {
  if (!Lock(kHeld)) {
    delete task;
    return;
  }
  // A closure of ours, not a member pointer: the thread state type then
  // takes its hidden visibility.
  std::thread t([this, task] { TaskMain(task); });
  const auto id = t.get_id();
  threads_.emplace(id, std::move(t));
  Unlock();
}

void ThreadExecutor::TaskMain(Runnable* task) {
  // The address as text: the line after the task is gone prints it too.
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(task));
  YORB_LOG(LogDebug, "ThreadExecutor", "task(%s) enter execute main thread", address);
  task->Run();
  delete task;
  if (Lock(kHeld)) {
    auto it = threads_.find(std::this_thread::get_id());
    if (it != threads_.end()) {
      it->second.detach();
      threads_.erase(it);
    }
    Unlock();
  }
  YORB_LOG(LogDebug, "ThreadExecutor", "task(%s) leave execute main thread", address);
}

size_t ThreadExecutor::RunningThreads() {
  if (!Lock(kHeld)) return 0;
  const size_t n = threads_.size();
  Unlock();
  return n;
}

ThreadExecutor::~ThreadExecutor() {
  for (;;) {
    int32_t expected = kFree;
    if (lock_.compare_exchange_weak(expected, kClosing)) break;
    std::this_thread::yield();
  }
  for (auto& [id, t] : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace NimbusCloud::YORB
