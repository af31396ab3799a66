// The H.264 codec settings of a simulcast send as our encoder's tests and
// bench give them to InitEncode: streams lowest first (as the engine orders
// them), the codec's size that of the last, its start and maximum bitrate the
// sum of the streams' maxima, 30 fps, no frame dropping. Each caller chooses
// the few settings it differs in through the options.
#pragma once

#include <optional>
#include <vector>

#include "api/video_codecs/video_codec.h"

namespace vela::testing {

struct H264Stream {
  int width, height;
  unsigned min_kbps, max_kbps;
  float max_fps = 30;
};

// 320x180, 640x360 and 1280x720 at 100-300, 300-800 and 800-2500 kbit/s.
inline const std::vector<H264Stream> kThreeH264Layers = {
    {320, 180, 100, 300}, {640, 360, 300, 800}, {1280, 720, 800, 2500}};

struct H264CodecOptions {
  std::vector<H264Stream> streams = kThreeH264Layers;
  // Of the H.264 part and of every stream.
  int temporal_layers = 1;
  // Screen sharing instead of real-time video.
  bool screen = false;
  // The codec's QP ceiling (every stream's is 51); unset keeps VideoCodec's.
  std::optional<unsigned> qp_max = 51;
  // The H.264 part's key-frame interval; unset keeps the engine's default
  // H.264 settings' (0: key frames only when asked).
  std::optional<int> key_frame_interval;
};

webrtc::VideoCodec H264SimulcastCodec(const H264CodecOptions& options = {});

}  // namespace vela::testing
