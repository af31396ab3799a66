// Bench support of the receive side's decoder benches: a sink that counts
// what a decoder delivers, and a stream decoded frame after frame in a loop.
// One thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_decoder.h"

namespace vela::media::bench {

class Drop : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame&) override {
    ++frames;
    return 0;
  }
  int frames = 0;
};

// Decodes the stream frame after frame, from its key frame again at its end.
struct Loop {
  const std::vector<webrtc::EncodedImage>* stream;
  size_t next = 0;
  const webrtc::EncodedImage& Next() {
    const webrtc::EncodedImage& image = (*stream)[next];
    next = (next + 1) % stream->size();
    return image;
  }
};

}  // namespace vela::media::bench
