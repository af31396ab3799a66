/*
 * Each feedback adds its change in one-way delay to a running sum, and the sum's height above its
 * recent minimum is the congestion delay. The first feedback only sets the reference times, since
 * a change needs two; feedbacks must therefore come in order of time.
 */
#include "media_engine/bbr/downlink_delay.h"

#include <algorithm>

#include "media_engine/rtc_base/log.h"

namespace vela::media {

using webrtc::TimeDelta;

void BbrDownlinkDelay::Update(webrtc::Timestamp feedback_time, webrtc::Timestamp receive_time) {
  TimeDelta change = TimeDelta::Zero();
  if (accumulated_.IsPlusInfinity()) {
    accumulated_ = TimeDelta::Zero();
  } else {
    // Feedbacks 130 ms apart for packets received 100 ms apart add 30 ms. Only differences within
    // one clock are used, so the two ends need no common time.
    change = (feedback_time - last_feedback_) - (receive_time - last_receive_);
    accumulated_ = std::max(accumulated_ + change, TimeDelta::Zero());
  }
  last_feedback_ = feedback_time;
  last_receive_ = receive_time;

  // Older entries at or above the new value can never be the minimum again, so they go. Values
  // then increase from front to back, and the front is the window's minimum.
  const int64_t now_ms = feedback_time.ms();
  while (!minimum_.empty() && minimum_.back().second >= accumulated_.us()) minimum_.pop_back();
  minimum_.emplace_back(now_ms, accumulated_.us());
  while (now_ms - minimum_.front().first > window_ms_) minimum_.pop_front();
  const TimeDelta floor = TimeDelta::Micros(minimum_.front().second);
  congestion_delay_ = accumulated_ - floor;
  RTC_LOG(LS_VERBOSE) << "[bbr] feedback_receive_time=" << feedback_time.ms()
                      << ", packet_receive_time=" << receive_time.ms() << ", diff_delay=" << change.ms()
                      << ", downlink_delay=" << accumulated_.ms() << ", min_downlink_delay=" << floor.ms()
                      << ", downlink_congestion_delay=" << congestion_delay_.ms();
}

TimeDelta BbrDownlinkDelay::excess() const {
  const TimeDelta threshold = TimeDelta::Millis(50);
  return congestion_delay_ > threshold ? congestion_delay_ - threshold : TimeDelta::Zero();
}

}  // namespace vela::media
