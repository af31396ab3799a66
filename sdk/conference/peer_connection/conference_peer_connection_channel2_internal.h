// What the parts of ConferencePeerConnectionChannel2 share inside the
// channel's own sources. Not for other modules.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "sdk/base/exception.h"
#include "sdk/conference/signaling/conference_signaling_channel_interface.h"

namespace zuv::conference::onepc_internal {

// Video source kind of a screen-cast local stream.
inline constexpr int32_t kVideoSourceScreenCast = 2;
// Bitrate priority of a published screen-cast stream's video.
inline constexpr double kScreenBitratePriority = 3.0;

inline ExceptionPtr MakeError(int32_t code, const std::string& text) {
  return std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text);
}

}  // namespace zuv::conference::onepc_internal
