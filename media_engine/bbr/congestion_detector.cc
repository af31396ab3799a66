/*
 * Each call to Update judges one feedback by two signs: data in flight against a byte threshold,
 * and an RTT trend handed to RisingRtt. level_ picks how the RTT points are gathered; both paths
 * share rtt_history_ and end by feeding or clearing the rate filter. Counts and points carry over
 * between calls, so Update has to run once per feedback, in order of time.
 */
#include "media_engine/bbr/congestion_detector.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "media_engine/bbr/bbr_types.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;

namespace {

constexpr TimeDelta kRttRise = TimeDelta::Millis(200);

// More than two consecutive per-packet queueing increases above 4 ms.
bool QueueKeepsGrowing(const std::deque<double>* delays) {
  if (delays == nullptr) return false;
  // {1, 5, 6, 7, 0} reaches a run of 3 at the 7 and returns true; {5, 5, 1, 5, 5} gets no further
  // than 2 on either side of the 1.
  int run = 0;
  for (double d : *delays) {
    run = d > 4.0 ? run + 1 : 0;
    if (run > 2) return true;
  }
  return false;
}

}  // namespace

bool BbrCongestionDetector::RisingRtt(const Input& in, const std::deque<std::pair<double, double>>& points) {
  if (in.overusing && in.smooth_loss > 0.1f && in.smooth_loss > in.inherent_loss) {
    RTC_LOG(LS_INFO) << "[bbr] congestion detect, overusing.";
    return true;
  }
  // Level 2 stores absolute milliseconds, so times are rebased on the first point: the slope stays
  // the same and the intercept refers to the start of the points.
  std::vector<std::pair<double, double>> relative;
  for (const auto& [t, rtt] : points) relative.emplace_back(t - points.front().first, rtt);
  const std::optional<BbrLineFit> fit = FitBbrLine(relative);
  if (!fit) return false;
  RTC_LOG(LS_INFO) << "[bbr] congestion detect, rtt trends=" << fit->slope << ", fit=" << fit->slope << "x+"
                   << fit->intercept;
  return fit->slope > 0.2f && (level_ != 2 || QueueKeepsGrowing(in.queueing_delays));
}

bool BbrCongestionDetector::Update(const Input& in) {
  // Without a usable bandwidth there is no threshold to compute. Only the flag is cleared here;
  // the over count, the RTT points and the rate filter keep their values for the next feedback.
  if (in.bandwidth.IsZero() || in.bandwidth.IsInfinite()) {
    in_congestion_ = false;
    return false;
  }
  const TimeDelta floor = std::max(in.min_rtt.IsZero() ? in.initial_rtt : in.min_rtt, TimeDelta::Millis(50));
  const TimeDelta window =
      TimeDelta::Micros(std::llround(floor.us() * in.congestion_window_gain)) + in.downlink_congestion_delay;
  threshold_ = WindowBytes(in.bandwidth, window);
  const bool over = in.data_in_flight > threshold_;
  over_threshold_count_ = over ? over_threshold_count_ + 1 : 0;
  bool congestion = over_threshold_count_ >= 2 && in.overusing;
  const bool rtt_high = !in.last_rtt.IsInfinite() && in.last_rtt - floor >= kRttRise;

  if (level_ == 2) {
    // Points are added whatever the RTT is, so the last four may include low ones; the 200 ms
    // condition applies to the current feedback alone.
    rtt_history_.emplace_back(static_cast<double>(in.now.ms()), static_cast<double>(in.last_rtt.ms()));
    while (rtt_history_.size() > 4) rtt_history_.pop_front();
    if (!congestion && rtt_high && in.overusing && rtt_history_.size() == 4) congestion = RisingRtt(in, rtt_history_);
    if (over || in.overusing) {
      UpdateRateFilter(in.feedback_best);
    } else {
      ClearRateFilter();
    }
  } else {
    if (rtt_high) {
      if (!trend_running_) {
        trend_running_ = true;
        trend_start_ = in.now;
        rtt_history_.clear();
      }
      rtt_history_.emplace_back(static_cast<double>((in.now - trend_start_).ms()),
                                static_cast<double>(in.last_rtt.ms()));
      // The fourth point decides and ends the trend either way. With trend_running_ false again,
      // this feedback also clears the rate filter below unless data in flight is over the
      // threshold.
      if (rtt_history_.size() > 3) {
        if (!congestion) congestion = RisingRtt(in, rtt_history_);
        trend_running_ = false;
        rtt_history_.clear();
      }
    } else {
      trend_running_ = false;
      rtt_history_.clear();
    }
    if (over || trend_running_) {
      UpdateRateFilter(in.feedback_best);
      RTC_LOG(LS_INFO) << "[bbr] maybe congestion.";
    } else {
      ClearRateFilter();
    }
  }
  in_congestion_ = congestion;
  return congestion;
}

void BbrCongestionDetector::UpdateRateFilter(DataRate record) {
  // Records are stamped with their ordinal rather than a clock time; ClearRateFilter restarts the
  // numbering, so the next record is 1 again.
  ++rate_filter_counter_;
  rate_filter_.Update(record, {rate_filter_counter_, rate_filter_counter_});
}

void BbrCongestionDetector::ClearRateFilter() {
  rate_filter_counter_ = 0;
  rate_filter_.Reset(DataRate::Zero(), {0, 0});
}

}  // namespace vela::media
