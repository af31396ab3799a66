// The downlink's queueing delay as the BBR controller sees it: how much
// later than the far end's packets its feedback arrives, accumulated over
// feedbacks (never below 0), less its minimum over a window. Kept out of
// the forward model: the sampler takes what exceeds 50 ms off RTTs and the
// congestion window grows by it.
//
// Threads: used on the controller's task queue.
#pragma once

#include <stdint.h>

#include <deque>
#include <utility>

#include "api/units/time_delta.h"
#include "api/units/timestamp.h"

namespace vela::media {

class BbrDownlinkDelay {
 public:
  explicit BbrDownlinkDelay(webrtc::TimeDelta window) : window_ms_(window.ms()) {}

  // A feedback arriving at `feedback_time` whose last acknowledged packet
  // the far end received at `receive_time`.
  void Update(webrtc::Timestamp feedback_time, webrtc::Timestamp receive_time);

  // Plus infinity until the first feedback.
  webrtc::TimeDelta accumulated() const { return accumulated_; }
  webrtc::TimeDelta congestion_delay() const { return congestion_delay_; }
  // What the sampler takes off RTTs: the congestion delay beyond 50 ms.
  webrtc::TimeDelta excess() const;

 private:
  const int64_t window_ms_;
  webrtc::TimeDelta accumulated_ = webrtc::TimeDelta::PlusInfinity();
  webrtc::TimeDelta congestion_delay_ = webrtc::TimeDelta::Zero();
  webrtc::Timestamp last_feedback_ = webrtc::Timestamp::MinusInfinity();
  webrtc::Timestamp last_receive_ = webrtc::Timestamp::MinusInfinity();
  std::deque<std::pair<int64_t, int64_t>> minimum_;  // {ms, accumulated us}, increasing values
};

}  // namespace vela::media
