/*
 * Tracks a windowed maximum of data rates and fits straight lines. Update keeps three estimates,
 * ordered from highest to lowest and from earliest to latest, so that a later runner-up can take
 * over when the best expires; Older decides the expiry.
 */
#include "media_engine/bbr/bbr_filters.h"

#include <algorithm>

#include "media_engine/rtc_base/log.h"

namespace vela::media {

void BbrMaxFilter::Reset(webrtc::DataRate sample, BbrFilterTime now) {
  for (Estimate& e : estimates_) e = {sample, now};
}

bool BbrMaxFilter::Older(const Estimate& e, BbrFilterTime now, int64_t limit) {
  const int64_t d1 = now.round - e.taken.round;
  const int64_t d2 = now.phase - e.taken.phase;
  // With a limit of 10 and differences of 12 and 4 the bases disagree: the smaller, 4, keeps the
  // estimate, and `logged_` holds the message to one per time.
  if ((d1 > limit) != (d2 > limit) && !(logged_ == now)) {
    logged_ = now;
    RTC_LOG(LS_INFO) << "[bbr] timeout mismatch, diff1=" << d1 << ", diff2=" << d2 << ", time1=" << now.round
                     << ", time2=" << now.phase << ", to=" << limit;
  }
  return std::min(d1, d2) > limit;
}

void BbrMaxFilter::Update(webrtc::DataRate sample, BbrFilterTime now) {
  const Estimate fresh{sample, now};
  // The third estimate is the latest taken, so once it has expired the other two are stale as
  // well.
  if (estimates_[0].sample.IsZero() || sample >= estimates_[0].sample || Older(estimates_[2], now, window_)) {
    Reset(sample, now);
    return;
  }
  if (sample >= estimates_[1].sample) {
    estimates_[1] = fresh;
    estimates_[2] = fresh;
  } else if (sample >= estimates_[2].sample) {
    estimates_[2] = fresh;
  }
  if (Older(estimates_[0], now, window_)) {
    estimates_[0] = estimates_[1];
    estimates_[1] = estimates_[2];
    estimates_[2] = fresh;
    // The promoted runner-up may have expired too, so a second shift follows.
    if (Older(estimates_[0], now, window_)) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
    }
    return;
  }
  // Equal estimates carry no later fallback, so the copies are renewed as the window passes: for a
  // window of 10, at ages above 2 and 5.
  if (estimates_[1].sample == estimates_[0].sample && Older(estimates_[1], now, window_ / 4)) {
    estimates_[1] = fresh;
    estimates_[2] = fresh;
    return;
  }
  if (estimates_[2].sample == estimates_[1].sample && Older(estimates_[2], now, window_ / 2)) {
    estimates_[2] = fresh;
  }
}

std::optional<BbrLineFit> FitBbrLine(const std::vector<std::pair<double, double>>& points) {
  const int64_t n = static_cast<int64_t>(points.size());
  if (n < 2) return std::nullopt;
  int64_t sum_x = 0;
  int64_t sum_y = 0;
  for (const auto& [x, y] : points) {
    sum_x += static_cast<int64_t>(x);
    sum_y += static_cast<int64_t>(y);
  }
  const double mean_x = static_cast<double>(sum_x / n);
  const double mean_y = static_cast<double>(sum_y / n);
  double numerator = 0;
  double denominator = 0;
  for (const auto& [x, y] : points) {
    numerator += (x - mean_x) * (y - mean_y);
    denominator += (x - mean_x) * (x - mean_x);
  }
  // A zero denominator means that each x equals the mean, which leaves the slope undefined.
  if (denominator == 0) return std::nullopt;
  const double slope = numerator / denominator;
  return BbrLineFit{slope, mean_y - slope * mean_x};
}

}  // namespace vela::media
