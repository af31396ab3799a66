#include "testing/p2p_signaling/fast_clock.h"

#include <algorithm>

#include "rtc_base/time_utils.h"

namespace zuv::p2p::testing {

FastClock::FastClock(int factor) : factor_(std::max(factor, 1)), start_us_(rtc::TimeMicros()) {}

int64_t FastClock::NowMs() const {
  return start_us_ / 1000 + (rtc::TimeMicros() - start_us_) * factor_ / 1000;
}

int FastClock::ThreadDelayMs(int delay_ms) const {
  if (delay_ms <= 0) return 0;
  // One real millisecond more: the thread's delayed posts run on a clock of
  // whole milliseconds, which can fire up to one before the microsecond
  // target NowMs() reads (a timer would end up to `factor` ms early).
  return static_cast<int>((static_cast<int64_t>(delay_ms) + factor_ - 1) / factor_) + 1;
}

}  // namespace zuv::p2p::testing
