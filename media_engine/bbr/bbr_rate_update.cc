/*
 * Turns one snapshot of the model into the rates and windows to apply. Bandwidth, RTT and pacing
 * rate first get fallbacks for unset values; the target is then derived from them through the
 * mode's and the loss gains. All three rates are held to the same cap and minimum. Only after the
 * target is fixed may the pacing factor change the pacing rate, so it affects the pacer's windows
 * and not the encoders.
 */
#include "media_engine/bbr/bbr_rate_update.h"

#include <algorithm>

namespace vela::media {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;

bool HasMax(const std::optional<webrtc::TargetRateConstraints>& c) { return c && c->max_data_rate.has_value(); }
bool HasMin(const std::optional<webrtc::TargetRateConstraints>& c) { return c && c->min_data_rate.has_value(); }

// Within the cap when there is one, then at least the minimum when there is
// one.
DataRate Constrained(DataRate rate, const BbrRateState& s, DataRate max_rate) {
  // The minimum is applied last, so it wins when it is above the cap.
  if (!max_rate.IsZero()) rate = std::min(rate, max_rate);
  if (HasMin(s.constraints)) rate = std::max(rate, *s.constraints->min_data_rate);
  return rate;
}

}  // namespace

DataRate LossAdjustedMaxRate(const std::optional<webrtc::TargetRateConstraints>& constraints, double loss_1s) {
  if (!HasMax(constraints)) return DataRate::Zero();
  const DataRate max_rate = *constraints->max_data_rate;
  // Returned unscaled, because the scaling below works on a finite number of bits.
  if (max_rate.IsInfinite()) return max_rate;
  return RoundedRate((1 + loss_1s) * static_cast<double>(max_rate.bps()));
}

DataRate BbrRateCap(const std::optional<webrtc::TargetRateConstraints>& constraints, double loss_1s,
                    DataRate allocated_max) {
  const DataRate max_rate = LossAdjustedMaxRate(constraints, loss_1s);
  if (max_rate.IsFinite() && !max_rate.IsZero()) return max_rate;
  // Without a usable allocation the result stays as the constraints gave it: zero or infinite, and
  // neither limits anything.
  if (allocated_max.IsZero() || allocated_max.IsInfinite()) return max_rate;
  return RoundedRate((1 + loss_1s) * static_cast<double>(allocated_max.bps()));
}

BbrRateUpdate ComputeBbrRateUpdate(const BbrRateState& s, const BbrSettings& settings) {
  const BbrTrialConfig& trial = settings.trial;
  const DataRate max_rate = BbrRateCap(s.constraints, s.loss_1s, s.allocated_max);
  const bool stable = s.probe_state == BbrProbeState::kStable;

  const DataRate bandwidth = Constrained(s.bandwidth.IsZero() ? s.default_bandwidth : s.bandwidth, s, max_rate);
  const TimeDelta rtt = s.min_rtt.IsZero() ? s.initial_rtt : s.min_rtt;
  DataRate pacing_rate = s.pacing_rate;
  if (pacing_rate.IsZero()) {
    const int64_t startup_bytes = std::llround(2.885f * trial.initial_congestion_window.bytes());
    // Bytes times 8 bits times 1000000, divided by microseconds, gives bit/s: 134787 bytes over
    // 100 ms are 10782960 bit/s. The RTT must not be zero here, so `initial_rtt` has to be set
    // whenever `min_rtt` is not.
    pacing_rate = DataRate::BitsPerSec(startup_bytes * 8000000 / rtt.us());
  }

  DataRate base = trial.pacing_rate_as_target ? pacing_rate : bandwidth;
  double gain = trial.encoder_rate_gain;
  if (s.mode == BbrMode::kProbeRtt) {
    gain = trial.encoder_rate_gain_in_probe_rtt;
    // A zero sample means none yet; taking the smaller value would then pull the base down to
    // zero.
    if (!stable && !s.round_sample_bandwidth.IsZero()) base = std::min(base, s.round_sample_bandwidth);
  }
  // Congestion takes precedence: the loss gain is not applied on top of it.
  if (s.in_congestion) {
    gain *= trial.encoder_rate_gain_in_congestion;
  } else if (s.loss_compensate_gain > 1.0) {
    gain *= trial.encoder_rate_gain_in_loss;
  }
  // The pacing rate here is still the model's, before cap and minimum, so a minimum above it can
  // lift the target past it in the next step.
  DataRate target = std::min(RoundedRate(static_cast<double>(base.bps()) * gain), pacing_rate);
  target = Constrained(target, s, max_rate);
  pacing_rate = Constrained(pacing_rate, s, max_rate);

  BbrRateUpdate u;
  u.target.at_time = s.at;
  u.target.target_rate = target;
  u.target.network_estimate.at_time = s.at;
  u.target.network_estimate.bandwidth = bandwidth;
  u.target.network_estimate.round_trip_time = rtt;
  u.target.network_estimate.loss_rate_ratio = static_cast<float>(s.loss_1s);
  u.target.network_estimate.bwe_period = rtt * 8;
  // Replaces just the estimate given to the encoders; `info.target_rate` below still reports the
  // bandwidth.
  if (settings.target_rate_as_bandwidth && (s.mode == BbrMode::kDrain || s.mode == BbrMode::kProbeRtt)) {
    u.target.network_estimate.bandwidth = target;
  }

  // Above gain 1 the factor takes the place of the gain instead of multiplying with it: 1.25
  // Mbit/s at gain 1.25 and factor 2.5 becomes 2.5 Mbit/s. A factor no larger than the gain
  // changes nothing.
  if (s.fix_pacing_factor) {
    const double pacing_bps = static_cast<double>(pacing_rate.bps());
    if (s.pacing_gain <= 1.0) {
      pacing_rate = RoundedRate(pacing_bps * s.pacing_factor);
    } else if (s.pacing_factor > s.pacing_gain) {
      pacing_rate = RoundedRate(pacing_bps * s.pacing_factor / s.pacing_gain);
    }
  }

  const TimeDelta time_window = TimeDelta::Micros(std::llround(rtt.us() * 0.25));
  const DataSize data_window = WindowBytes(pacing_rate, time_window);
  // Under the allocated maximum the pacing factor may raise the media's
  // pacing, never the padding.
  const DataRate constraint_max = LossAdjustedMaxRate(s.constraints, s.loss_1s);
  // True only when the cap came from the allocation, since a finite maximum in the constraints
  // would make both values equal.
  const bool allocated_cap = max_rate.IsFinite() && !max_rate.IsZero() && max_rate != constraint_max;
  const DataSize full_padding = allocated_cap ? WindowBytes(std::min(pacing_rate, max_rate), time_window) : data_window;
  DataSize padding = DataSize::Zero();
  if (!s.network_available) {
    // Nothing to pad while the route is down.
  } else if (s.mode == BbrMode::kStartup) {
    padding = full_padding;
  } else if (s.mode == BbrMode::kProbeBw && s.pacing_gain > 1.0 && !stable) {
    // Checking pads by the best estimate rather than by the pacing rate, so its padding can be
    // smaller than the data window.
    if (s.probe_state == BbrProbeState::kChecking) {
      DataRate pad_rate = RoundedRate(s.pacing_gain * static_cast<double>(s.best_estimate.bps()));
      if (!max_rate.IsZero()) pad_rate = std::min(pad_rate, max_rate);
      padding = WindowBytes(pad_rate, time_window);
    } else {
      padding = full_padding;
    }
  } else if (settings.Has(kBbrStablePadding) && s.max_padding_rate.bps() >= 1 && stable) {
    // The target bounds the padding, so a large padding rate cannot exceed what the encoders are
    // given.
    padding = WindowBytes(std::min(s.max_padding_rate, target), time_window);
  }
  u.pacer.at_time = s.at;
  u.pacer.time_window = time_window;
  u.pacer.data_window = data_window;
  u.pacer.pad_window = padding;

  u.pacer_value = s.pacing_gain;
  u.info.inherent_loss = s.inherent_loss;
  u.info.loss_gain = s.loss_compensate_gain;
  u.info.bw_usage_state = s.bw_usage_state;
  // Holds the constrained bandwidth before any encoder gain, not `target` computed above.
  u.info.target_rate = bandwidth.bps();
  u.info.working_rate = s.working_rate.bps();
  return u;
}

const char* BbrModeName(BbrMode mode) {
  switch (mode) {
    case BbrMode::kStartup:
      return "STARTUP";
    case BbrMode::kDrain:
      return "DRAIN";
    case BbrMode::kProbeBw:
      return "PROBE_BW";
    case BbrMode::kProbeRtt:
      return "PROBE_RTT";
  }
  return "?";
}

}  // namespace vela::media
