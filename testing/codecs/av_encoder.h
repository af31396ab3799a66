// AvEncoder: a libavcodec encoder by name ("libx264", "libaom-av1",
// "libsvtav1", ...) for tests that need streams the engine's own encoders do
// not make (picture sizes past theirs, other codecs). Pictures are a pattern
// of the frame index, so consecutive frames differ. One thread at a time.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "api/video/encoded_image.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vela::testing {

class AvEncoder {
 public:
  // `b_frames` B frames between the reference frames (libx264: in a fixed
  // pattern; the encoder then holds frames back, and Flush gives the last
  // ones); a key frame every `key_interval` frames (0: only the first).
  // ok() is false when libavcodec lacks `encoder` or refuses it.
  AvEncoder(const std::string& encoder, int width, int height, int key_interval = 0, int b_frames = 0);
  ~AvEncoder();
  AvEncoder(const AvEncoder&) = delete;
  AvEncoder& operator=(const AvEncoder&) = delete;

  bool ok() const { return context_ != nullptr; }

  struct Unit {
    std::vector<uint8_t> data;  // H.264/H.265: Annex B; AV1: low-overhead OBUs
    bool key = false;
    int64_t index = 0;  // of the frame in input (display) order
  };
  // The next frame, a key frame when `key` or due; nullopt on an error or
  // while the encoder holds the frame back.
  std::optional<Unit> Encode(bool key = false);
  // The frames the encoder still holds, in output order; the encoder takes
  // no more after it.
  std::vector<Unit> Flush();

 private:
  ::AVCodecContext* context_ = nullptr;
  ::AVFrame* frame_ = nullptr;
  ::AVPacket* packet_ = nullptr;
  int index_ = 0;
  int key_interval_ = 0;
};

// `data` as the receive side hands it to a decoder: the frame type, the
// coded size and the RTP timestamp set.
webrtc::EncodedImage EncodedImageOf(const std::vector<uint8_t>& data, bool key, int width, int height,
                                    uint32_t rtp_timestamp);

}  // namespace vela::testing
