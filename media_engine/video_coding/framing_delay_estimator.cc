/*
 * Keeps a running sum beside the deque of samples, so the mean is read without walking the window;
 * every change to the deque must be mirrored in the sum.
 */
#include "media_engine/video_coding/framing_delay_estimator.h"

#include "rtc_base/logging.h"
#include "system_wrappers/include/clock.h"

namespace vela::media {

FramingDelayEstimator::FramingDelayEstimator(webrtc::Clock* clock)
    : clock_(clock), last_update_ms_(clock->TimeInMilliseconds()) {}

void FramingDelayEstimator::AddSample(int64_t value_ms) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (now_ms - last_update_ms_ > kTimeoutMs) {
    RTC_LOG(LS_INFO) << "purge old samples due to updated timeout, buffer size " << samples_.size();
    samples_.clear();
    sum_ = 0;
  }
  last_update_ms_ = now_ms;
  if (samples_.size() >= kMaxSamples) {
    sum_ -= samples_.front();
    samples_.pop_front();
  }
  samples_.push_back(value_ms);
  sum_ += value_ms;
}

int64_t FramingDelayEstimator::GetAverage() const {
  if (samples_.empty()) return 0;
  // The cast keeps the division signed: with an unsigned divisor a negative sum would be converted
  // too, and -3 over 2 samples would not give -1.
  return sum_ / static_cast<int64_t>(samples_.size());
}

}  // namespace vela::media
