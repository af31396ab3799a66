// The BBR controller's congestion detector, run after the bandwidth update
// in PROBE_BW and PROBE_RTT: data in flight above the path's window
// (bandwidth over the RTT floor and the downlink's queueing) for two
// feedbacks while the delay-based estimator overuses, or an RTT 200 ms
// above the floor that keeps rising (level 2: over the last four feedbacks,
// with queueing delays growing packet after packet; other levels: over the
// feedbacks of one trend). While congestion builds, the best feedback
// records go into a small maximum filter whose second-best value the
// controller may fall back to.
//
// Threads: used on the controller's task queue.
#pragma once

#include <stdint.h>

#include <deque>
#include <utility>

#include "api/units/data_rate.h"
#include "api/units/data_size.h"
#include "api/units/time_delta.h"
#include "api/units/timestamp.h"
#include "media_engine/bbr/bbr_filters.h"

namespace vela::media {

class BbrCongestionDetector {
 public:
  struct Input {
    webrtc::Timestamp now = webrtc::Timestamp::Zero();
    webrtc::DataRate bandwidth = webrtc::DataRate::Zero();
    webrtc::DataSize data_in_flight = webrtc::DataSize::Zero();
    webrtc::TimeDelta min_rtt = webrtc::TimeDelta::Zero();  // 0: unset, the initial RTT stands in
    webrtc::TimeDelta initial_rtt = webrtc::TimeDelta::Millis(100);
    webrtc::TimeDelta last_rtt = webrtc::TimeDelta::Zero();
    double congestion_window_gain = 2.0;
    webrtc::TimeDelta downlink_congestion_delay = webrtc::TimeDelta::Zero();
    bool overusing = false;
    double smooth_loss = 0;
    double inherent_loss = 0;
    const std::deque<double>* queueing_delays = nullptr;  // ms, the last 20 per-packet increases
    webrtc::DataRate feedback_best = webrtc::DataRate::Zero();
  };

  explicit BbrCongestionDetector(int32_t level) : level_(level) {}

  // The congestion flag after one feedback.
  bool Update(const Input& in);

  bool in_congestion() const { return in_congestion_; }
  webrtc::DataSize threshold() const { return threshold_; }
  int64_t over_threshold_count() const { return over_threshold_count_; }
  webrtc::DataRate rate_second_best() const { return rate_filter_.GetSecondBest(); }
  webrtc::DataRate rate_best() const { return rate_filter_.GetBest(); }

 private:
  // Loss above 0.1 and the inherent loss while overusing, else an RTT
  // slope above 0.2 (at level 2 with the queue growing packet after packet).
  bool RisingRtt(const Input& in, const std::deque<std::pair<double, double>>& points);
  void UpdateRateFilter(webrtc::DataRate record);
  void ClearRateFilter();

  const int32_t level_;
  bool in_congestion_ = false;
  webrtc::DataSize threshold_ = webrtc::DataSize::Zero();
  int64_t over_threshold_count_ = 0;
  std::deque<std::pair<double, double>> rtt_history_;  // {ms, RTT ms}
  webrtc::Timestamp trend_start_ = webrtc::Timestamp::Zero();
  bool trend_running_ = false;
  BbrMaxFilter rate_filter_{5};
  int64_t rate_filter_counter_ = 0;
};

}  // namespace vela::media
