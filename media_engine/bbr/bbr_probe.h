// The BBR controller's probe decisions above its working rate: whether
// loss is inherent, the next probe state, the gain-cycle offset and the
// raising-bandwidth check over the last round-sample results.
//
// Threads: pure functions.
#pragma once

#include <stdint.h>

#include <deque>

#include "api/units/data_rate.h"
#include "media_engine/bbr/bbr_types.h"

namespace vela::media {

// Smoothed loss at most 0.2 (or heavy random loss) and within 0.01 of the
// inherent loss.
bool BbrLossIsInherent(double smooth_loss, double inherent_loss, bool heavy_random_loss);

struct BbrProbeInput {
  BbrProbeState state = BbrProbeState::kProbing;
  BbrMode mode = BbrMode::kProbeBw;
  bool in_congestion = false;
  bool loss_inherent = true;
  webrtc::DataRate bandwidth = webrtc::DataRate::Zero();
  webrtc::DataRate best_estimate = webrtc::DataRate::Zero();
  webrtc::DataRate working_rate = webrtc::DataRate::Zero();
  webrtc::DataRate max_rate = webrtc::DataRate::Zero();  // loss-adjusted; 0: none
  int64_t rounds_without_gain = 0;
  bool pending_check = false;
};
// The state after one feedback in PROBE_BW or PROBE_RTT.
BbrProbeState NextBbrProbeState(const BbrProbeInput& in);

// The gain-cycle offset outside the stable state: unchanged when the two
// offsets are equal, the maximum at 300 kbit/s or less, else the maximum
// while raising or in ALR and the minimum otherwise.
double NextBbrPacingGainOffset(double current, double min_offset, double max_offset, webrtc::DataRate bandwidth,
                               bool raising, bool in_alr);

struct BbrRoundResult {
  webrtc::DataRate bandwidth = webrtc::DataRate::Zero();
  webrtc::DataRate sending_rate = webrtc::DataRate::Zero();
  webrtc::DataRate delivery_rate = webrtc::DataRate::Zero();
  bool operator==(const BbrRoundResult&) const = default;
};

struct BbrRaising {
  bool raising = false;            // four results whose bandwidth never falls
  bool bandwidth_raising = false;  // and, with the ratio test, delivered as sent
};
// The check over the history, oldest first (the last four results count).
// With `ratio_test`, each result's delivery over sending rate (capped at 1)
// must be at least 0.88 for the newest and 0.8 on average for the others.
// `debug_logs` logs the history and the ratios.
BbrRaising CheckBbrRaising(const std::deque<BbrRoundResult>& history, bool ratio_test, bool debug_logs = false);

}  // namespace vela::media
