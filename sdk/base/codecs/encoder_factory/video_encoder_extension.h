// What this system's video encoders offer beside webrtc::VideoEncoder: the
// encode error callback (initialisation cost, a one-time success event), a
// per-stream frame-rate ratio, a live simulcast table and switching single
// streams off and on. An encoder offers it by deriving from
// VideoEncoderExtension (found by dynamic_cast; through the watchdog's
// decorator by its wrapped()). The defaults are those of an encoder that
// has none of it: nothing, or -1. Stream indices count from the lowest
// resolution (simulcast index), as the engine's streams do.
//
// Threads: the encoder's own (its queue); the callback is called there.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "api/video_codecs/simulcast_stream.h"

namespace vela::media {

// A codec event handed to the encode error callback.
struct EncoderErrorItem {
  // 1 encode, 2 set_channel_parameters, 3 set_rate_alloction, 4 init,
  // 5 encode_success, 100 fallback; 0 none.
  static constexpr int32_t kEncode = 1;
  static constexpr int32_t kSetChannelParameters = 2;
  static constexpr int32_t kSetRateAllocation = 3;
  static constexpr int32_t kInit = 4;
  static constexpr int32_t kEncodeSuccess = 5;
  static constexpr int32_t kFallback = 100;

  bool hw = false;  // a hardware encoder reports
  std::string hw_profile = "Unknown";
  int32_t method = 0;
  int32_t code = 0;
  // The system's codec number (zuv::base::FromEngineCodecType); 8 unset.
  int32_t codec = 8;
  std::string codecName = "unknown";
};

// "EncoderErrorItem {method:init, hw:0, code:0, codec:3, codecName:OpenH264}".
std::string EncoderErrorItemText(const EncoderErrorItem& item);
// "encode", "set_channel_parameters", "set_rate_alloction", "init",
// "encode_success", "fallback", "none" for 0, else "unknown".
const char* EncoderErrorMethodName(int32_t method);

class EncodeErrorCallback {
 public:
  virtual ~EncodeErrorCallback() = default;
  virtual void OnEncodeError(const EncoderErrorItem& item) = 0;
  // A failed encode with the encoder's own (minor) code beside the result
  // it returned; the send statistics report each pair once per stream.
  virtual void OnEncodeError2(int32_t error_code, int32_t minor_code) {
    (void)error_code, (void)minor_code;
  }
  virtual void OnEncodeTimeCost(const EncoderErrorItem& item, int32_t cost_ms) = 0;
};

// One entry of a live simulcast table: the engine's stream record and what
// it lacks (minimum frame rate, B frames).
struct ExtendedSimulcastStream {
  webrtc::SimulcastStream stream;
  float min_framerate = 0;
  int32_t b_frame_count = 0;
};

class VideoEncoderExtension {
 public:
  virtual ~VideoEncoderExtension() = default;

  // Null clears; the callback outlives its registration.
  virtual void RegisterEncodeErrorCallback(EncodeErrorCallback* /*callback*/) {}
  // Scales the stream's current output frame rate by numerator/denominator
  // (denominator 0: back to the stream's maximum). The new rate, or -1.
  virtual int32_t SetAdaptedFramerateRatio(int32_t /*stream*/, std::pair<int32_t, int32_t> /*ratio*/) {
    return -1;
  }
  // Entry k describes stream k; 0 or -1.
  virtual int32_t UpdateSimulcastConfig(const ExtendedSimulcastStream* /*streams*/, int32_t /*count*/) {
    return -1;
  }
  // With force the streams stay off (on) through later rate allocations.
  virtual int32_t TurnOffLayers(const std::vector<int32_t>& /*streams*/, bool /*force*/) { return -1; }
  virtual int32_t TurnOnLayers(const std::vector<int32_t>& /*streams*/, bool /*force*/) { return -1; }
};

}  // namespace vela::media
