#include "object_storage/thread_executor.h"

#include <cstdio>

#include "object_storage/log_utils.h"

namespace NimbusCloud::YORB {

namespace {
constexpr int32_t kFree = 0;
constexpr int32_t kHeld = 1;
constexpr int32_t kClosing = 2;
}  // namespace

ThreadExecutor::ThreadExecutor() : state_(std::make_shared<State>()) {
  state_->threads.rehash(1);
  state_->threads.max_load_factor(1.0f);
}

// Spins until the word goes free -> `to`; false once the executor is closing.
bool ThreadExecutor::State::Lock(int32_t to) {
  for (;;) {
    int32_t expected = kFree;
    if (lock.compare_exchange_weak(expected, to)) return true;
    if (expected == kClosing) return false;
    std::this_thread::yield();
  }
}

void ThreadExecutor::State::Unlock() {
  lock.store(kFree);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ThreadExecutor::execute(Runnable* task) {
  if (!state_->Lock(kHeld)) {
    delete task;
    return;
  }
  // A closure of ours, not a member pointer: the thread state type then
  // takes its hidden visibility.
  std::thread t([state = state_, task] { TaskMain(state, task); });
  const auto id = t.get_id();
  state_->threads.emplace(id, std::move(t));
  state_->Unlock();
}

void ThreadExecutor::TaskMain(const std::shared_ptr<State>& state, Runnable* task) {
  // The address as text: the line after the task is gone prints it too.
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(task));
  YORB_LOG(LogDebug, "ThreadExecutor", "task(%s) enter execute main thread", address);
  task->Run();
  delete task;
  if (state->Lock(kHeld)) {
    auto it = state->threads.find(std::this_thread::get_id());
    if (it != state->threads.end()) {
      it->second.detach();
      state->threads.erase(it);
    }
    state->Unlock();
  }
  YORB_LOG(LogDebug, "ThreadExecutor", "task(%s) leave execute main thread", address);
}

size_t ThreadExecutor::RunningThreads() {
  if (!state_->Lock(kHeld)) return 0;
  const size_t n = state_->threads.size();
  state_->Unlock();
  return n;
}

ThreadExecutor::~ThreadExecutor() {
  for (;;) {
    int32_t expected = kFree;
    if (state_->lock.compare_exchange_weak(expected, kClosing)) break;
    std::this_thread::yield();
  }
  const auto self = std::this_thread::get_id();
  for (auto& [id, t] : state_->threads) {
    if (id == self)
      t.detach();
    else if (t.joinable())
      t.join();
  }
  state_->threads.clear();
}

}  // namespace NimbusCloud::YORB
