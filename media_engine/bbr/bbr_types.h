// Values the BBR controller's parts share: its modes, probe states, the
// transport info it reports with every rate update, and rounding of rates.
#pragma once

#include <stdint.h>

#include <cmath>

#include "api/units/data_rate.h"
#include "api/units/data_size.h"
#include "api/units/time_delta.h"

namespace vela::media {

enum class BbrMode { kStartup, kDrain, kProbeBw, kProbeRtt };
const char* BbrModeName(BbrMode mode);

enum class BbrProbeState : int32_t { kProbing = 0, kChecking = 1, kStable = 2 };

// Reported with every rate update; the controller switch decides on it.
struct NetworkTransportInfo {
  double inherent_loss = 0;
  double loss_gain = 0;
  int32_t bw_usage_state = 0;  // 0 normal, 1 underusing, 2 overusing
  int64_t target_rate = 0;     // bps, the estimate before the encoder gain
  int64_t working_rate = 0;    // bps
  bool operator==(const NetworkTransportInfo&) const = default;
};

// round(bps) as a rate; beyond the 64-bit range, plus or minus infinity.
inline webrtc::DataRate RoundedRate(double bps) {
  if (std::isnan(bps)) return webrtc::DataRate::Zero();
  if (bps >= 9.2e18) return webrtc::DataRate::PlusInfinity();
  if (bps <= -9.2e18) return webrtc::DataRate::MinusInfinity();
  return webrtc::DataRate::BitsPerSec(std::llround(bps));
}

// (rate * window + 4 000 000) / 8 000 000 bytes: the data a rate sends
// over a window, rounded.
inline webrtc::DataSize WindowBytes(webrtc::DataRate rate, webrtc::TimeDelta window) {
  if (rate.IsInfinite() || window.IsInfinite()) return webrtc::DataSize::Infinity();
  return webrtc::DataSize::Bytes((rate.bps() * window.us() + 4000000) / 8000000);
}

}  // namespace vela::media
