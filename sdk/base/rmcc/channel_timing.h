// Time sources of the remote channels: a steady millisecond clock and a
// poster of delayed tasks, both injectable so that rate limits and resends
// are tested without sleeping. The production poster runs its tasks on a
// message thread through a ThreadProxy. Any thread may call them.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>

namespace rtc {
class MessageThread;
}

namespace zuv::base {

// Steady-clock milliseconds.
using ChannelClock = std::function<int64_t()>;
int64_t SteadyNowMs();

// Posts delayed tasks; ClearAll drops the ones not yet run.
class ChannelTimer {
 public:
  virtual ~ChannelTimer() = default;
  virtual void PostDelayed(std::function<void()> task, int delay_ms) = 0;
  virtual void ClearAll() = 0;
};

// Tasks on `thread` (not owned; it outlives the timer). Destroying the timer
// drops the pending tasks and waits for one running on the thread, so none
// runs once the destructor returned; a task may destroy its own timer.
std::unique_ptr<ChannelTimer> MakeThreadChannelTimer(rtc::MessageThread* thread);

// True when `seq` comes after `last` in 32-bit wrapping order (the
// difference, taken as signed, is above 0).
inline bool SequenceNewer(int32_t seq, int32_t last) {
  return static_cast<int32_t>(static_cast<uint32_t>(seq) - static_cast<uint32_t>(last)) > 0;
}

// The next value of a sequence counter, wrapping without overflow.
inline int32_t NextSequence(int32_t seq) {
  return static_cast<int32_t>(static_cast<uint32_t>(seq) + 1u);
}

}  // namespace zuv::base
