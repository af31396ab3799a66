// The H.264 decoder the engine makes: sdkConfig's video pipeline flag
// ("videoPipelineOptimizeV3", "videoPipelineOptimize" as fallback; on by
// default) chooses the release's FFmpeg decoder, decorated so that it
// reports its Configure to the decoder events as OpenH264DecoderImpl does;
// off chooses OpenH264DecoderImpl, or the FFmpeg one (logged) when Debian's
// OpenH264 cannot be loaded. The configuration is read at each creation.
//
// Threads: CreateH264Decoder on any thread; a decoder belongs to its caller
// (the engine's decode thread).
#pragma once

#include <memory>

#include "api/video_codecs/video_decoder.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_video_decoder_factory.h"

namespace vela::media {

// Logs "Creating H264DecoderImpl." and makes the configured decoder; an
// empty `config` reads the process's.
std::unique_ptr<webrtc::VideoDecoder> CreateH264Decoder(std::shared_ptr<MvxConfig> config);

// webrtc::H264Decoder::Create() with an init report: a successful Configure
// hands the decoder events one init item (method 2, "FFmpeg", profiles
// "unknown", the settings' size) with its duration; a failed one nothing.
class ReportingH264Decoder : public webrtc::VideoDecoder, public VideoDecoderExtension {
 public:
  explicit ReportingH264Decoder(std::unique_ptr<webrtc::VideoDecoder> inner);
  ~ReportingH264Decoder() override;

  bool Configure(const Settings& settings) override;
  int32_t Decode(const webrtc::EncodedImage& input_image, bool missing_frames, int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;
  const char* ImplementationName() const override;

  void SetDecoderEvents(Events* events) override { events_ = events; }

 private:
  const std::unique_ptr<webrtc::VideoDecoder> inner_;
  Events* events_ = nullptr;
};

}  // namespace vela::media
