// Helpers of the audio decoder that need no decoder: the source limits, the
// local file checks and URL masking. Any thread.
#pragma once

#include <stdint.h>

#include <string>

#include "sdk/base/audio_decoder/audio_decoder.h"

namespace zuv::base {

// Sources the decoder takes; anything else is refused at Open.
constexpr int kMinSourceRate = 8000;
constexpr int kMaxSourceRate = 96000;
constexpr int kMaxSourceChannels = 2;

// Why the local path cannot be decoded ("" when it may be): missing, a
// directory, not a regular file, or a WAV whose header does not fit the file
// or describes a format outside the limits above.
std::string CheckLocalAudioFile(const std::string& path);

}  // namespace zuv::base
