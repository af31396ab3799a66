// Test time for the remote channels: a clock the test moves and a
// ChannelTimer whose tasks run when the test says so (RunDue), in due order.
// Any thread; tasks run on the caller of RunDue, outside the timer's lock.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "sdk/base/rmcc/channel_timing.h"

namespace vela::testing {

class ManualClock {
 public:
  explicit ManualClock(int64_t start_ms = 1000) : now_(start_ms) {}
  int64_t Now() const { return now_.load(); }
  void Advance(int64_t ms) { now_ += ms; }
  zuv::base::ChannelClock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> now_;
};

class ManualTimer : public zuv::base::ChannelTimer {
 private:
  struct State {
    mutable std::mutex mutex;
    uint64_t next = 0;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> tasks;
  };

 public:
  explicit ManualTimer(ManualClock* clock) : clock_(clock) {}

  void PostDelayed(std::function<void()> task, int delay_ms) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks.emplace(std::make_pair(clock_->Now() + delay_ms, state_->next++), std::move(task));
  }
  void ClearAll() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks.clear();
  }

  // Runs every task due by now (also ones posted by a task run here).
  // Returns how many ran.
  int RunDue() { return RunDue(state_, clock_); }
  size_t pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tasks.size();
  }

  // A handle that outlives the timer (the channel owns and destroys it).
  class Handle {
   public:
    explicit Handle(const ManualTimer& timer) : state_(timer.state_), clock_(timer.clock_) {}
    int RunDue() { return ManualTimer::RunDue(state_, clock_); }
    size_t pending() const {
      std::lock_guard<std::mutex> lock(state_->mutex);
      return state_->tasks.size();
    }

   private:
    std::shared_ptr<State> state_;
    ManualClock* clock_;
  };

 private:
  static int RunDue(const std::shared_ptr<State>& state, ManualClock* clock) {
    int ran = 0;
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        auto it = state->tasks.begin();
        if (it == state->tasks.end() || it->first.first > clock->Now())
          return ran;
        task = std::move(it->second);
        state->tasks.erase(it);
      }
      task();
      ++ran;
    }
  }

  ManualClock* const clock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vela::testing
