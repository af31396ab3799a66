// Float samples (int16 scale) to int16 for the processing module's int16
// views, its stages, dumps and the oryx suppressor: saturated, and a NaN
// is 0. The release's FloatS16ToS16 lets a NaN
// through its clamps into a float-to-int conversion, which is undefined.
//
// Threads: any.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cmath>

namespace vela::media::apm {

// Rounded half away from zero, as the release's conversion rounds.
inline int16_t RoundedS16(float v) {
  if (!(v > -32768.0f)) return v < 0.0f ? -32768 : 0;  // -inf and below, or NaN
  if (v >= 32767.0f) return 32767;
  return static_cast<int16_t>(v + std::copysign(0.5f, v));
}

// Truncated toward zero.
inline int16_t TruncatedS16(float v) {
  if (!(v > -32768.0f)) return v < 0.0f ? -32768 : 0;
  if (v >= 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

inline void RoundedS16(const float* x, size_t n, int16_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = RoundedS16(x[i]);
}

}  // namespace vela::media::apm
