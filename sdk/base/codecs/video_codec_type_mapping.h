// The system's video codec numbers (1 VP8, 2 VP9, 3 H264, 4 H265, 5 AV1)
// against the media engine's webrtc::VideoCodecType (VP8 1, VP9 2, AV1 3,
// H264 4, H265 5). The two numberings differ for AV1, H264 and H265, so every
// crossing goes through this one table. Pure functions: any thread.
#pragma once

#include <stdint.h>

#include <array>
#include <utility>

#include "api/video/video_codec_type.h"

namespace zuv::base {

// System codec numbers.
inline constexpr int32_t kCodecVp8 = 1;
inline constexpr int32_t kCodecVp9 = 2;
inline constexpr int32_t kCodecH264 = 3;
inline constexpr int32_t kCodecH265 = 4;
inline constexpr int32_t kCodecAv1 = 5;

inline constexpr std::array<std::pair<int32_t, webrtc::VideoCodecType>, 5> kCodecTypeTable = {{
    {kCodecVp8, webrtc::kVideoCodecVP8},
    {kCodecVp9, webrtc::kVideoCodecVP9},
    {kCodecH264, webrtc::kVideoCodecH264},
    {kCodecH265, webrtc::kVideoCodecH265},
    {kCodecAv1, webrtc::kVideoCodecAV1},
}};

// The engine's type of a system codec number; kVideoCodecGeneric for a
// number outside 1..5.
constexpr webrtc::VideoCodecType ToEngineCodecType(int32_t codec) {
  for (const auto& [ours, engine] : kCodecTypeTable)
    if (ours == codec) return engine;
  return webrtc::kVideoCodecGeneric;
}

// The system number of an engine codec type; 0 for generic and multiplex.
constexpr int32_t FromEngineCodecType(webrtc::VideoCodecType type) {
  for (const auto& [ours, engine] : kCodecTypeTable)
    if (engine == type) return ours;
  return 0;
}

}  // namespace zuv::base
