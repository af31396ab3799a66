// kev::Timer: a one-shot or repeating timer on a loop's timing wheel. Arming
// and cancelling are safe from any thread; callbacks run on the loop thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>

#include "event_loop/event_loop.h"

namespace kev {

class Timer {
 public:
  class Impl;

  // Mode of schedule(): 1 repeats, anything else fires once.
  enum : int { kOnce = 0, kRepeat = 1 };

  explicit Timer(const EventLoop& loop);
  ~Timer();
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer: 1 when armed (an armed timer given the same delay keeps
  // its deadline and callback), 0 when the delay cannot be placed or the
  // loop is gone.
  int schedule(uint32_t delayMs, int mode, std::function<void()> callback);
  // Disarms; off the loop thread, waits for a running callback to return.
  void cancel();
  bool isArmed() const;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kev
