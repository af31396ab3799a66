/*
 * Decides from the arguments alone, keeping nothing between calls, whether to go on probing for
 * bandwidth and which pacing gain offset applies. The state step stays in or enters checking or
 * stable only without congestion and with inherent loss; otherwise it falls back to probing. The
 * raising check reduces the last four round results to two flags, and the offset choice takes a
 * raising flag of its own.
 */
#include "media_engine/bbr/bbr_probe.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "media_engine/rtc_base/log.h"

namespace vela::media {

bool BbrLossIsInherent(double smooth_loss, double inherent_loss, bool heavy_random_loss) {
  return (smooth_loss <= 0.2f || heavy_random_loss) && std::fabs(smooth_loss - inherent_loss) < 0.01;
}

BbrProbeState NextBbrProbeState(const BbrProbeInput& in) {
  const bool calm = !in.in_congestion && in.loss_inherent;
  const bool probe_bw = in.mode == BbrMode::kProbeBw;
  switch (in.state) {
    case BbrProbeState::kProbing:
      // A zero `max_rate` is met by any bandwidth, so the working rate alone then decides. With
      // working rate 1000 and maximum 2000, a bandwidth of 1500 leaves only after four rounds
      // without gain.
      if (probe_bw && calm && in.bandwidth >= in.working_rate &&
          (in.bandwidth >= in.max_rate || in.rounds_without_gain >= 4)) {
        return BbrProbeState::kStable;
      }
      return BbrProbeState::kProbing;
    case BbrProbeState::kChecking:
      // An estimate below the working rate is tolerated for rounds 0 to 3 without gain; at 4 the
      // state returns to probing.
      if (calm && (in.best_estimate >= in.working_rate || in.rounds_without_gain < 4)) {
        if (in.best_estimate >= in.working_rate && (in.best_estimate >= in.max_rate || in.rounds_without_gain >= 4) &&
            probe_bw) {
          return BbrProbeState::kStable;
        }
        return BbrProbeState::kChecking;
      }
      return BbrProbeState::kProbing;
    case BbrProbeState::kStable:
      if (calm) return probe_bw && in.pending_check ? BbrProbeState::kChecking : BbrProbeState::kStable;
      return BbrProbeState::kProbing;
  }
  return in.state;
}

double NextBbrPacingGainOffset(double current, double min_offset, double max_offset, webrtc::DataRate bandwidth,
                               bool raising, bool in_alr) {
  if (min_offset == max_offset) return current;
  double next = current;
  if (bandwidth.bps() <= 300000) {
    next = max_offset;
  } else {
    next = raising || in_alr ? max_offset : min_offset;
  }
  if (next != current) RTC_LOG(LS_INFO) << "[bbr] pacing_gain_offset changes to " << next;
  return next;
}

BbrRaising CheckBbrRaising(const std::deque<BbrRoundResult>& history, bool ratio_test, bool debug_logs) {
  BbrRaising r;
  if (history.size() < 4) return r;
  // The size check above must come first, or this would step before the beginning of the deque.
  const auto first = history.end() - 4;
  for (auto it = first + 1; it != history.end(); ++it) {
    if (it->bandwidth < (it - 1)->bandwidth) return r;
  }
  r.raising = true;
  if (debug_logs) {
    std::ostringstream line;
    for (auto it = first; it != history.end(); ++it) line << (it == first ? "" : ",") << it->bandwidth.bps();
    RTC_LOG(LS_INFO) << "[bbr] bw raising continuously, history=[" << line.str() << "]";
  }
  if (!ratio_test) {
    r.bandwidth_raising = true;
    return r;
  }
  double ratios[4];
  for (int i = 0; i < 4; ++i) {
    const BbrRoundResult& e = *(first + i);
    // A zero sending rate counts as fully delivered, which also avoids dividing by zero.
    ratios[i] =
        e.sending_rate.IsZero()
            ? 1.0
            : std::min(1.0, static_cast<double>(e.delivery_rate.bps()) / static_cast<double>(e.sending_rate.bps()));
  }
  const double average = (ratios[0] + ratios[1] + ratios[2]) / 3;
  if (debug_logs)
    RTC_LOG(LS_INFO) << "[bbr] bw history ack ratio=[" << ratios[0] << "|" << ratios[1] << "|" << ratios[2] << "|"
                     << ratios[3] << "]";
  r.bandwidth_raising = ratios[3] >= 0.88f && average >= 0.8f;
  return r;
}

}  // namespace vela::media
