// An SDK clock for signalling tests: SDK time runs `factor` times faster than
// real time, so the 96 s INVITE schedule takes a fraction of a second.
// Install with zuv::base::SdkThread::SetClockForTesting before the SDK thread
// posts anything and remove it (null) after.
#pragma once

#include <cstdint>

#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::p2p::testing {

class FastClock : public zuv::base::SdkThread::Clock {
 public:
  explicit FastClock(int factor);
  int64_t NowMs() const override;
  int ThreadDelayMs(int delay_ms) const override;
  int factor() const { return factor_; }

 private:
  const int factor_;
  const int64_t start_ms_;
};

}  // namespace zuv::p2p::testing
