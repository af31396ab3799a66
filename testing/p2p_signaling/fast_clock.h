// An SDK clock for signalling tests: SDK time runs `factor` times faster than
// real time, so the 96 s INVITE schedule takes a fraction of a second.
// Install with zuv::base::SdkThread::SetClockForTesting before the SDK thread
// posts anything and remove it (null) after; it must outlive every post
// made while it was installed.
//
// Threads: any.
#pragma once

#include <cstdint>

#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::p2p::testing {

class FastClock : public zuv::base::SdkThread::Clock {
 public:
  // A factor below 1 counts as 1.
  explicit FastClock(int factor);
  // Starts at the real clock's milliseconds and runs `factor` times faster
  // (from microseconds, so it moves in steps finer than `factor` ms).
  int64_t NowMs() const override;
  // The real wait of an SDK delay: delay / factor, rounded up, plus one
  // millisecond (see the source); 0 for no delay.
  int ThreadDelayMs(int delay_ms) const override;
  int factor() const { return factor_; }

 private:
  const int factor_;
  const int64_t start_us_;
};

}  // namespace zuv::p2p::testing
