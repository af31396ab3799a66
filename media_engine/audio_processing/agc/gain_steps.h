// The steps the gain managers share: the gain control's fixed-digital
// set-up, and the compression gain's slew towards its target.
//
// Threads: those of the calling manager (the capture thread).
#pragma once

#include <cmath>
#include <cstdlib>

#include "absl/types/optional.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {

// Fixed-digital mode, then the target level, the compression gain and the
// limiter, on the release's gain control or on ours (the same names). The
// first refused call is logged with its name and ends the set-up with -1;
// no gain control is -1 too.
template <typename Control>
int SetUpFixedDigital(Control* gain_control, int target_level_dbfs, int compression_gain_db, bool limiter) {
  if (gain_control == nullptr) return -1;
  if (gain_control->set_mode(Control::kFixedDigital) != 0) {
    RTC_LOG(LS_ERROR) << "set_mode(GainControl::kFixedDigital) failed.";
    return -1;
  }
  if (gain_control->set_target_level_dbfs(target_level_dbfs) != 0) {
    RTC_LOG(LS_ERROR) << "set_target_level_dbfs() failed.";
    return -1;
  }
  if (gain_control->set_compression_gain_db(compression_gain_db) != 0) {
    RTC_LOG(LS_ERROR) << "set_compression_gain_db() failed.";
    return -1;
  }
  if (gain_control->enable_limiter(limiter) != 0) {
    RTC_LOG(LS_ERROR) << "enable_limiter() failed.";
    return -1;
  }
  return 0;
}

// One frame's move of the compression gain towards `target`: the
// accumulator goes 0.05 dB that way, and once it lies within 0.025 dB of
// another whole gain, that gain is the new one (returned; the gain and the
// accumulator take it). Nothing while the gain is on target.
inline absl::optional<int> SlewCompression(int target, int& compression, float& accumulator) {
  if (compression == target) return absl::nullopt;
  accumulator += target > compression ? 0.05f : -0.05f;
  const int nearest = static_cast<int>(std::floor(accumulator + 0.5f));
  if (std::fabs(accumulator - nearest) >= 0.025f || nearest == compression) return absl::nullopt;
  compression = nearest;
  accumulator = static_cast<float>(nearest);
  return nearest;
}

}  // namespace vela::media::apm
