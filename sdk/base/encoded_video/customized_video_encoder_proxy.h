// The encoder the media engine drives for a stream whose frames the
// application encodes itself.
//
// - ExtendedVideoEncoder: our encoder base. It keeps the older encoder
//   operations (channel parameters, a kbit/s rate update, rate allocation,
//   layer switches, the native-handle and frame-drop bypass queries) with
//   their defaults and maps the release's interface onto them: rates arrive
//   through SetRateAllocation, packet loss and RTT through
//   SetChannelParameters, and GetEncoderInfo reports the native-handle
//   support and the bypass (as a trusted rate controller, quality scaling
//   off).
// - CustomizedVideoEncoderProxy: for each frame it takes the application's
//   encoder from the frame's EncodedFrameBuffer, asks it for one Annex-B
//   access unit (a key frame when the engine asks for one) and hands the
//   bytes to the engine as an encoded image. It accepts native frames as
//   they are and bypasses the engine's rate-based frame dropping: every
//   frame reaches Encode.
//
// Result codes: 0 (WEBRTC_VIDEO_CODEC_OK) and -1 (WEBRTC_VIDEO_CODEC_ERROR),
// each refusal with one error line.
//
// Threads: the engine's encoder thread calls every operation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "api/video/video_bitrate_allocation.h"
#include "api/video_codecs/video_encoder.h"

namespace zuv::base {

class ExternalVideoEncoder;

// The largest access unit the proxy passes on.
inline constexpr size_t kMaxEncodedFrameBytes = 16 * 1024 * 1024;

class ExtendedVideoEncoder : public webrtc::VideoEncoder {
 public:
  using webrtc::VideoEncoder::SetRates;

  // Packet loss (0..255) and round-trip time.
  virtual int32_t SetChannelParameters(uint32_t packet_loss, int64_t rtt_ms) { return 0; }
  // Bit rate in kbit/s and frame rate.
  virtual int32_t SetRates(uint32_t bitrate_kbps, uint32_t framerate) { return 0; }
  // The allocation's total in kbit/s (truncated) to SetRates.
  virtual int32_t SetRateAllocation(const webrtc::VideoBitrateAllocation& allocation, uint32_t framerate) {
    return SetRates(allocation.get_sum_bps() / 1000, framerate);
  }
  virtual void SetExtraConfiguration(const std::vector<uint8_t>& configuration) {}
  virtual ScalingSettings GetScalingSettings() const { return ScalingSettings(ScalingSettings::kOff); }
  virtual bool SupportsNativeHandle() const { return false; }
  virtual const char* ImplementationName() const { return "unknown"; }
  virtual void RegisterEncodeErrorCallback(std::function<void(int32_t)> callback) {}
  virtual int32_t SetAdaptedFramerateRatio(float ratio) { return -1; }
  virtual int32_t UpdateSimulcastConfig(int32_t number_of_streams) { return -1; }
  virtual int32_t TurnOffLayers(int32_t layers) { return -1; }
  virtual int32_t TurnOnLayers(int32_t layers) { return -1; }
  virtual void OnLayersReset() {}
  // True: the engine never drops frames for rate reasons before Encode.
  virtual bool BypassFrameDrop() const { return false; }

  // webrtc::VideoEncoder, mapped onto the operations above.
  void SetRates(const RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float packet_loss_rate) override;
  void OnRttUpdate(int64_t rtt_ms) override;
  EncoderInfo GetEncoderInfo() const override;

 private:
  uint32_t packet_loss_ = 0;
  int64_t rtt_ms_ = 0;
};

class CustomizedVideoEncoderProxy : public ExtendedVideoEncoder {
 public:
  // `codec_type`: system codec number (1 VP8, 2 VP9, 3 H.264, 4 H.265).
  explicit CustomizedVideoEncoderProxy(int32_t codec_type);
  ~CustomizedVideoEncoderProxy() override;

  int32_t codec_type() const { return codec_type_; }
  // The application encoder of the last frame.
  const std::shared_ptr<ExternalVideoEncoder>& current_encoder() const { return current_encoder_; }
  webrtc::EncodedImageCallback* callback() const { return callback_; }

  int InitEncode(const webrtc::VideoCodec* codec_settings, const Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override;

  bool SupportsNativeHandle() const override { return true; }
  bool BypassFrameDrop() const override { return true; }

 private:
  const int32_t codec_type_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::shared_ptr<ExternalVideoEncoder> current_encoder_;
};

}  // namespace zuv::base
