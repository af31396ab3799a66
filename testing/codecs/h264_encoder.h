// The release's OpenH264 encoder made and initialised for one stream, as the
// codec and encoded-path tests use it: packetization mode 1, no frame
// dropping, key frames only when asked. Any thread (the encoder then belongs
// to its caller).
#pragma once

#include <memory>

#include "api/video_codecs/video_encoder.h"

namespace vela::testing {

// Never null: a failed initialisation ends the test binary.
std::unique_ptr<webrtc::VideoEncoder> CreateH264Encoder(int width, int height, int start_kbps, int max_kbps);

}  // namespace vela::testing
