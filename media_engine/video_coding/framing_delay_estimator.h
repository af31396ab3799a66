// FramingDelayEstimator: the average of the last 201 per-frame delay samples
// (ms) of a received video stream. A sample that comes more than 180 s after
// the one before it starts a fresh window, so a stream resuming after a long
// pause is not timed by its old samples.
//
// Threads: not thread-safe; the receiving frame buffer uses it on its worker
// queue.
#pragma once

#include <stdint.h>

#include <deque>

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace vela::media {

class FramingDelayEstimator {
 public:
  static constexpr int64_t kTimeoutMs = 180000;
  static constexpr size_t kMaxSamples = 201;

  // `clock` is not owned and outlives the estimator.
  explicit FramingDelayEstimator(webrtc::Clock* clock);
  FramingDelayEstimator(const FramingDelayEstimator&) = delete;
  FramingDelayEstimator& operator=(const FramingDelayEstimator&) = delete;

  void AddSample(int64_t value_ms);
  // Truncated mean of the window; 0 while it is empty.
  int64_t GetAverage() const;
  size_t size() const { return samples_.size(); }

 private:
  webrtc::Clock* const clock_;
  int64_t last_update_ms_;
  std::deque<int64_t> samples_;
  int64_t sum_ = 0;  // of samples_, 64-bit: 201 samples near 2^31 overflow 32 bits
};

}  // namespace vela::media
