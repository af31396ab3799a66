// The first frame of a video file for UTIL_GetFirstFrameOfVideo.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "include/vela/rtc_engine_private.h"

namespace vela::rtc::priv {

// The platform's decoded first frame of the file at `path`; none on Linux.
std::optional<std::vector<uint8_t>> ExtractFirstFrame(const char* path);

// Copies `frame` into `buffer` with its size: 0, or -1 with the buffer
// untouched when there is no frame, no buffer or the frame does not fit.
int32_t FillFirstFrameBuffer(const std::optional<std::vector<uint8_t>>& frame, FirstFrameBuffer* buffer);

}  // namespace vela::rtc::priv
