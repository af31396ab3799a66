#include "sdk/base/rmcc/channel_timing.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

class ThreadChannelTimer final : public ChannelTimer {
 public:
  explicit ThreadChannelTimer(rtc::MessageThread* thread)
      : state_(std::make_shared<State>()),
        proxy_(std::make_shared<ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("DSRemoteChannel"), thread)) {}
  ~ThreadChannelTimer() override {
    state_->alive.store(false);
    {
      // Waits for a task running on the thread (unless this is that task).
      std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    }
    proxy_->ClearAll();
  }

  void PostDelayed(std::function<void()> task, int delay_ms) override {
    proxy_->PostClosure(
        RTC_FROM_HERE_WITH_FUNCTION("ScheduleCurrentCursorPositionTimer"),
        [state = state_, proxy = proxy_, task = std::move(task)] {
          std::lock_guard<std::recursive_mutex> lock(state->mutex);
          if (state->alive.load())
            task();
        },
        delay_ms);
  }
  void ClearAll() override { proxy_->ClearAll(); }

 private:
  struct State {
    std::recursive_mutex mutex;  // held while a task runs
    // Cleared before the destructor takes the lock: a task the thread took
    // before the destructor's clear finds it gone and does not run.
    std::atomic<bool> alive{true};
  };

  const std::shared_ptr<State> state_;
  // Each posted task holds the proxy too: one the thread has taken from its
  // queue is dispatched through it after the destructor let go.
  const std::shared_ptr<ThreadProxy> proxy_;
};

}  // namespace

std::unique_ptr<ChannelTimer> MakeThreadChannelTimer(rtc::MessageThread* thread) {
  if (!thread)
    return nullptr;
  return std::make_unique<ThreadChannelTimer>(thread);
}

}  // namespace zuv::base
