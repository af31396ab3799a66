// ExternalVideoDecoder: the application's own video decoder. When the
// application gives one to the dependency factory, received video is not
// decoded by the media engine: every encoded frame goes to a clone of it.
//
// Threads: each clone is called on the media engine's decoding thread of
// one receive stream; the prototype only at factory build (Clone).
#pragma once

#include <stdint.h>

#include <memory>

namespace zuv::base {

// One encoded frame for the application. |data| is the media engine's and
// valid only during DecodeFrame: consume the bytes before returning.
struct EncodedVideoFrame {
  const uint8_t* data = nullptr;
  int64_t length = 0;
  uint32_t rtp_timestamp = 0;
  bool key_frame = false;
};

class ExternalVideoDecoder {
 public:
  virtual ~ExternalVideoDecoder() = default;
  // |codec_type|: system codec number (1 VP8, 3 H264 are asked for).
  virtual bool Init(int32_t codec_type) = 0;
  virtual bool Release() = 0;
  virtual bool DecodeFrame(std::unique_ptr<EncodedVideoFrame> frame) = 0;
  // A new decoder of the same kind for another stream; null when none can be made.
  virtual std::unique_ptr<ExternalVideoDecoder> Clone() = 0;
};

}  // namespace zuv::base
