// The BBR controller's loss model: the counts a transport feedback gives,
// the loss rate filter (one-second ratio, instant and smoothed loss), the
// inherent-loss estimator (loss that does not follow the sending rate) and
// the loss compensation gain that scales bandwidth samples while such loss
// lasts.
//
// Threads: plain objects, used on the controller's task queue.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <vector>

#include "api/units/timestamp.h"
#include "rtc_base/numerics/exp_filter.h"

namespace vela::media {

// Packets of one feedback: sent = lost + acknowledged. With both lists
// non-empty, the span from the smaller of the first acknowledged and first
// lost sequence numbers to the last acknowledged one counts as sent, the
// packets missing from the feedback as lost; sent is never below the
// acknowledged count (feedback order need not be sequence order) and lost
// never negative.
struct BbrLossCounts {
  int64_t sent = 0;
  int64_t lost = 0;
  bool operator==(const BbrLossCounts&) const = default;
};
BbrLossCounts CountSentAndLost(const std::vector<int64_t>& acked, const std::vector<int64_t>& lost);

class BbrLossRateFilter {
 public:
  BbrLossRateFilter();
  // A feedback at `now_ms` with its sent and lost counts.
  void Update(int64_t now_ms, int64_t sent, int64_t lost);

  double loss_1s() const { return loss_1s_; }       // 0 until 20 packets over a second
  double instant_loss() const { return instant_; }  // -1 until a feedback with packets
  double smooth_loss() const { return smooth_; }    // -1 until then, else 0..1
  bool burst() const { return burst_; }
  int32_t low_loss_count() const { return low_loss_count_; }

 private:
  rtc::ExpFilter smoothing_;
  int64_t lost_since_update_ = 0;
  int64_t expected_since_update_ = 0;
  int64_t next_update_ms_ = 0;
  int64_t last_smoothing_ms_ = 0;  // 0: none
  double loss_1s_ = 0;
  double instant_ = -1;
  double smooth_ = -1;
  int32_t low_loss_count_ = 0;
  bool burst_ = false;
};

// Loss that the path has whatever the rate: while the loss ratio and the
// sending rate of 3-second windows are uncorrelated the estimate is the
// smoothed loss; once they correlate (congestion loss) it only falls.
class BbrInherentLossEstimator {
 public:
  enum Correlation { kNone = 0, kCorrelated = 1, kUncorrelated = 2, kCapped = 3 };
  struct Packet {
    int64_t send_time_us;
    int64_t size_bytes;
    bool lost;
  };

  explicit BbrInherentLossEstimator(bool enabled) : enabled_(enabled) {}

  // Clears the smoothed loss, the samples and the correlation; the estimate
  // stays.
  void Reset();
  void SetSmoothedLoss(double loss) { smoothed_loss_ = static_cast<float>(loss); }
  // The packets of one feedback that have send information.
  void Update(const std::vector<Packet>& packets);
  // The estimate under the delay-based usage state (2: overusing).
  float Estimate(int32_t usage_state);

  float estimate() const { return estimate_; }
  Correlation correlation() const { return correlation_; }
  size_t sample_count() const { return samples_.size(); }

 private:
  struct Sample {
    float rate_bytes_per_ms;
    float loss_ratio;
  };
  void AddSample(int64_t at_ms, Sample sample);

  const bool enabled_;
  float smoothed_loss_ = 0;
  float estimate_ = 0;
  bool window_open_ = false;
  int64_t window_start_ms_ = 0;
  int64_t window_bytes_ = 0;
  int64_t window_lost_ = 0;
  int64_t window_packets_ = 0;
  std::map<int64_t, Sample> samples_;
  Correlation correlation_ = kNone;
};

// The loss compensation gain, updated on each feedback with acknowledged
// packets while in PROBE_BW or PROBE_RTT: 1 until inherent loss above 5 %
// has lasted the detection time (and the one-second loss is above 0.5 %),
// then 1 / (1 - min(instant, inherent) + 0.01), within 1..5. A loss episode
// starts at the first update and whenever the smoothed loss rises above 5 %:
// loss that rose before the first update (in STARTUP) waits the detection
// time from there.
class BbrLossCompensation {
 public:
  struct Input {
    webrtc::Timestamp now;
    double previous_smooth_loss;
    double smooth_loss;
    double instant_loss;
    double loss_1s;
    double inherent_loss;  // negative: none, the smoothed loss stands in
    int64_t detect_ms;
    const char* mode_name;
  };
  double Update(const Input& in);
  double gain() const { return gain_; }

 private:
  std::optional<webrtc::Timestamp> loss_start_;  // none before the first update
  double gain_ = 1.0;
};

}  // namespace vela::media
