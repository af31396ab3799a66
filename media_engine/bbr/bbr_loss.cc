/*
 * Turns packet reports into loss figures and a compensating gain between 1 and 5. Sequence gaps
 * give sent and lost counts, a filter keeps instant, smoothed and windowed loss rates, and an
 * estimator tests whether loss rises with sending rate. The gain step takes such rates as plain
 * inputs, so callers must carry values between the classes.
 */
#include "media_engine/bbr/bbr_loss.h"

#include <algorithm>
#include <cmath>

#include "media_engine/rtc_base/log.h"

namespace vela::media {

BbrLossCounts CountSentAndLost(const std::vector<int64_t>& acked, const std::vector<int64_t>& lost) {
  const int64_t acked_count = static_cast<int64_t>(acked.size());
  BbrLossCounts c{acked_count + static_cast<int64_t>(lost.size()), static_cast<int64_t>(lost.size())};
  // With both lists filled, sent is the sequence span up to the last ack, which needs ascending
  // lists. Acked 10, 11, 14 and lost 12, 13 give sent 5, lost 2. Losses after the last ack drop
  // out; the max keeps lost from going negative.
  if (!acked.empty() && !lost.empty()) {
    const int64_t first = std::min(acked.front(), lost.front());
    c.sent = std::max(acked.back() - first + 1, acked_count);
    c.lost = c.sent - acked_count;
  }
  return c;
}

BbrLossRateFilter::BbrLossRateFilter() : smoothing_(0.999f) {}

void BbrLossRateFilter::Update(int64_t now_ms, int64_t sent, int64_t lost) {
  lost_since_update_ += lost;
  expected_since_update_ += sent;
  // The windowed rate needs both the elapsed second and 20 packets; until then counts carry over,
  // so sparse traffic stretches the window.
  if (now_ms >= next_update_ms_ && expected_since_update_ >= 20) {
    loss_1s_ = static_cast<double>(lost_since_update_) / expected_since_update_;
    lost_since_update_ = 0;
    expected_since_update_ = 0;
    next_update_ms_ = now_ms + 1000;
  }
  if (sent == 0) return;
  instant_ = static_cast<double>(lost) / sent;
  if (instant_ > 0.1f) {
    // Only high loss that follows fewer than two low-loss updates counts as a burst.
    burst_ = low_loss_count_ < 2;
    low_loss_count_ = 0;
  } else {
    burst_ = false;
    ++low_loss_count_;
  }
  // Loss-free updates leave the filter alone until a loss arrives or while its value is
  // negligible; clearing the timestamp makes the next exponent start from 0.
  if (smoothing_.filtered() > 0.00001f || lost > 0) {
    const int64_t exponent = last_smoothing_ms_ == 0 ? 0 : now_ms - last_smoothing_ms_;
    smoothing_.Apply(static_cast<float>(exponent), static_cast<float>(instant_));
    last_smoothing_ms_ = now_ms;
  } else {
    last_smoothing_ms_ = 0;
  }
  const double value = smoothing_.filtered();
  smooth_ = value > 0 ? std::min(value, 1.0) : 0;
}

void BbrInherentLossEstimator::Reset() {
  smoothed_loss_ = 0;
  samples_.clear();
  correlation_ = kNone;
}

void BbrInherentLossEstimator::Update(const std::vector<Packet>& packets) {
  if (!enabled_ || packets.empty()) return;
  int64_t bytes = 0;
  int64_t lost = 0;
  int64_t latest_us = packets.front().send_time_us;
  for (const Packet& p : packets) {
    bytes += p.size_bytes;
    lost += p.lost ? 1 : 0;
    latest_us = std::max(latest_us, p.send_time_us);
  }
  const int64_t latest_ms = (latest_us + 500) / 1000;
  const int64_t count = static_cast<int64_t>(packets.size());
  bool ripe = false;
  if (!window_open_ || latest_ms - window_start_ms_ > 2999) {
    window_open_ = true;
    window_start_ms_ = latest_ms;
    window_bytes_ = bytes;
    window_lost_ = lost;
    window_packets_ = count;
  } else {
    window_bytes_ += bytes;
    window_lost_ += lost;
    window_packets_ += count;
    ripe = latest_ms - window_start_ms_ > 999;
  }
  const int64_t span_ms = latest_ms - window_start_ms_;
  // The span check also prevents division by zero, and loss-free windows yield no sample.
  if ((window_bytes_ > 16000 || window_packets_ > 20 || ripe) && span_ms > 4 && window_lost_ > 0) {
    AddSample(latest_ms,
              {static_cast<float>(window_bytes_) / span_ms, static_cast<float>(window_lost_) / window_packets_});
    window_start_ms_ = latest_ms;
    window_bytes_ = 0;
    window_lost_ = 0;
    window_packets_ = 0;
  }
}

void BbrInherentLossEstimator::AddSample(int64_t at_ms, Sample sample) {
  samples_[at_ms] = sample;
  samples_.erase(samples_.begin(), samples_.lower_bound(at_ms - 6000));
  const size_t n = samples_.size();
  const int64_t span = samples_.rbegin()->first - samples_.begin()->first;
  // Correlation needs either 10 samples over 2 s or 4 samples over 5 s.
  if (!((n >= 10 && span >= 2000) || (n >= 4 && span >= 5000))) return;
  double mean_rate = 0;
  double mean_loss = 0;
  for (const auto& [t, s] : samples_) {
    mean_rate += s.rate_bytes_per_ms;
    mean_loss += s.loss_ratio;
  }
  mean_rate /= n;
  mean_loss /= n;
  double cov = 0;
  double var_rate = 0;
  double var_loss = 0;
  for (const auto& [t, s] : samples_) {
    const double dr = s.rate_bytes_per_ms - mean_rate;
    const double dl = s.loss_ratio - mean_loss;
    cov += dr * dl;
    var_rate += dr * dr;
    var_loss += dl * dl;
  }
  // Pearson correlation; the small term yields 0 instead of dividing by zero when rate or loss is
  // constant.
  const double r = cov / (std::sqrt(var_rate * var_loss) + 1e-6f);
  // Clearing forces the next verdict to rest on new samples. Results from 0.2 to 0.4 keep the
  // previous verdict.
  if (r > 0.4f) {
    samples_.clear();
    correlation_ = kCorrelated;
  } else if (r < 0.2f) {
    correlation_ = kUncorrelated;
  }
}

float BbrInherentLossEstimator::Estimate(int32_t usage_state) {
  float v = smoothed_loss_;
  if (usage_state == 2) {
    v = std::min(v, 0.5f * estimate_);
  } else if (correlation_ == kCorrelated) {
    v = std::min(v, 0.5f * estimate_);
    // Consumes the verdict, so one detection halves the cap once; later calls only hold it at the
    // previous estimate.
    correlation_ = kCapped;
  } else if (correlation_ == kCapped) {
    v = std::min(v, estimate_);
  }
  estimate_ = v > 0 ? std::min(v, 0.8f) : 0;
  return estimate_;
}

double BbrLossCompensation::Update(const Input& in) {
  const double inherent = in.inherent_loss >= 0 ? in.inherent_loss : in.smooth_loss;
  if (in.previous_smooth_loss < 0 || !loss_start_) loss_start_ = in.now;
  // Crossing 5% upwards restarts the detection delay that must pass before any gain applies.
  if (in.previous_smooth_loss <= 0.05f && in.smooth_loss > 0.05f) {
    loss_start_ = in.now;
    RTC_LOG(LS_INFO) << "[bbr] mode:" << in.mode_name
                     << ", reset min loss rate filter, smoothed_loss_rate=" << in.smooth_loss
                     << ", inherent_loss_rate=" << inherent;
  }
  if ((in.now - *loss_start_).us() < in.detect_ms * 1000 || in.loss_1s <= 0.005f || inherent < 0.05f) {
    gain_ = 1.0;
  } else {
    // Instant loss 0.2 with inherent 0.1 gives 1 / 0.91, about 1.10. Total loss would give 100,
    // hence the cap.
    gain_ = std::clamp(1.0 / (1.0 - std::min(in.instant_loss, inherent) + 0.01f), 1.0, 5.0);
  }
  return gain_;
}

}  // namespace vela::media
