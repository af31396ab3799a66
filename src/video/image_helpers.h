// Argument checks of the exported image helpers (include/vela/
// rtc_image_helpers.h). libyuv reads and writes whatever the arguments
// describe, so a null plane, an impossible size or a stride shorter than its
// row must never reach it. Stateless; any thread.
#pragma once

#include <stdint.h>

namespace vela::rtc::image {

// Largest width and |height| the helpers accept.
inline constexpr int kMaxSide = 16384;

// Why a frame of |width| x |height| is refused, or null when its size is
// acceptable.
const char* SizeFault(int width, int height);

// Bytes of one row of |width| samples of |bytes_per_sample|, and of one
// chroma row of a 4:2:0 plane (|interleaved|: U and V pairs).
inline int64_t RowBytes(int width, int bytes_per_sample) {
  return static_cast<int64_t>(width) * bytes_per_sample;
}
inline int64_t ChromaRowBytes(int width, bool interleaved) {
  return (static_cast<int64_t>(width) + 1) / 2 * (interleaved ? 2 : 1);
}

}  // namespace vela::rtc::image
