// The BBR controller's rate update: from the model's state at a time, the
// target and network estimate for the encoders, the pacer's windows and
// padding, and the transport info.
//
// Threads: a pure function.
#pragma once

#include <stdint.h>

#include <optional>

#include "api/transport/network_types.h"
#include "media_engine/bbr/bbr_config.h"
#include "media_engine/bbr/bbr_types.h"

namespace vela::media {

struct BbrRateState {
  webrtc::Timestamp at = webrtc::Timestamp::Zero();
  // The larger of the best estimate and the stable bandwidth; 0: none.
  webrtc::DataRate bandwidth = webrtc::DataRate::Zero();
  webrtc::DataRate default_bandwidth = webrtc::DataRate::BitsPerSec(300000);
  webrtc::DataRate best_estimate = webrtc::DataRate::Zero();
  std::optional<webrtc::TargetRateConstraints> constraints;
  double loss_1s = 0;
  webrtc::TimeDelta min_rtt = webrtc::TimeDelta::Zero();  // 0: unset
  webrtc::TimeDelta initial_rtt = webrtc::TimeDelta::Millis(100);
  webrtc::DataRate pacing_rate = webrtc::DataRate::Zero();  // the model's; 0: none yet
  BbrMode mode = BbrMode::kStartup;
  BbrProbeState probe_state = BbrProbeState::kProbing;
  webrtc::DataRate round_sample_bandwidth = webrtc::DataRate::Zero();  // latest; 0: none
  bool in_congestion = false;
  double loss_compensate_gain = 1.0;
  double pacing_gain = 1.0;
  double pacing_factor = 2.5;
  bool fix_pacing_factor = false;
  webrtc::DataRate max_padding_rate = webrtc::DataRate::Zero();
  float inherent_loss = -1;
  int32_t bw_usage_state = 0;
  webrtc::DataRate working_rate = webrtc::DataRate::Zero();
  // The streams' allocated maximum; 0: none yet.
  webrtc::DataRate allocated_max = webrtc::DataRate::Zero();
  // false: the route is down and nothing pads.
  bool network_available = true;
};

struct BbrRateUpdate {
  webrtc::TargetTransferRate target;
  webrtc::PacerConfig pacer;
  webrtc::DataSize congestion_window = webrtc::DataSize::PlusInfinity();
  double pacer_value = 1.0;  // the pacing gain
  NetworkTransportInfo info;
};

// round((1 + loss_1s) * maximum) when the constraints hold a maximum, else
// 0 (no limit).
webrtc::DataRate LossAdjustedMaxRate(const std::optional<webrtc::TargetRateConstraints>& constraints, double loss_1s);

// The upper bound of the bandwidth, target, pacing and padding rates: the
// loss-adjusted maximum when the constraints hold a finite one, else the
// streams' allocated maximum adjusted alike (nothing can use more: without it a path
// with no bottleneck never ends STARTUP, which pads at 2.885 times every
// sample), else 0 (no limit).
webrtc::DataRate BbrRateCap(const std::optional<webrtc::TargetRateConstraints>& constraints, double loss_1s,
                            webrtc::DataRate allocated_max);

BbrRateUpdate ComputeBbrRateUpdate(const BbrRateState& s, const BbrSettings& settings);

}  // namespace vela::media
