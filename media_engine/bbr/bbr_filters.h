// Filters of the BBR model: the maximum-bandwidth filter over two time
// bases and the least-squares line fit.
//
// BbrMaxFilter keeps the best, second-best and third-best samples of a
// window in the manner of the published windowed min/max filter; its time is
// a pair {round-trip count, phase count} and an estimate's age is the
// smaller of its two differences, so neither base alone expires it.
//
// Threads: plain objects.
#pragma once

#include <stdint.h>

#include <optional>
#include <utility>
#include <vector>

#include "api/units/data_rate.h"

namespace vela::media {

struct BbrFilterTime {
  int64_t round = 0;
  int64_t phase = 0;
  bool operator==(const BbrFilterTime&) const = default;
};

class BbrMaxFilter {
 public:
  explicit BbrMaxFilter(int64_t window) : window_(window) {}

  void Update(webrtc::DataRate sample, BbrFilterTime now);
  // All three estimates become `sample` taken at `now`.
  void Reset(webrtc::DataRate sample, BbrFilterTime now);

  webrtc::DataRate GetBest() const { return estimates_[0].sample; }
  webrtc::DataRate GetSecondBest() const { return estimates_[1].sample; }
  webrtc::DataRate GetThirdBest() const { return estimates_[2].sample; }

 private:
  struct Estimate {
    webrtc::DataRate sample = webrtc::DataRate::Zero();
    BbrFilterTime taken;
  };
  // Whether the estimate is older than `limit` on both time bases; the
  // first check at a new time where the two bases disagree is logged.
  bool Older(const Estimate& e, BbrFilterTime now, int64_t limit);

  const int64_t window_;
  Estimate estimates_[3];
  BbrFilterTime logged_{-1, -1};
};

struct BbrLineFit {
  double slope = 0;
  double intercept = 0;
};
// Least squares over n >= 2 points, about the means taken in whole numbers
// (the sums truncated, divided with truncation); none when all x are equal.
std::optional<BbrLineFit> FitBbrLine(const std::vector<std::pair<double, double>>& points);

}  // namespace vela::media
