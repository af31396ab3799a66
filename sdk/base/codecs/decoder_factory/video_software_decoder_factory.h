// VideoSoftwareDecoderFactory: the media engine's internal software decoders
// (VP8, VP9 and what else the release builds in), behind a factory of our own
// so that its creations are logged; H.264 is the decoder the configuration
// chooses (vela::media::CreateH264Decoder: the release's FFmpeg one, or
// OpenH264 while sdkConfig's video pipeline flag is off), read at each
// creation. The H.264 formats of SupportedH264Formats that the internal list
// lacks (High 4) follow it (WithOurH264Formats). H.265 (profile-space 0, profile-id 1, tier-flag 0, level-id 120,
// as the encoded-frame encoder factory offers it) and AV1 profile 0 are added
// with libavcodec's decoders (vela::media::HevcDecoder, Av1Decoder) when it
// has them, which construction logs. Stateless besides the owned internal
// factory and the configuration handle: any thread the engine calls its
// decoder factory on.
#pragma once

#include <memory>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "media_engine/api/mvx_config.h"

namespace zuv::base {

class VideoSoftwareDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  // An empty `config` reads the process's configuration.
  explicit VideoSoftwareDecoderFactory(std::shared_ptr<vela::media::MvxConfig> config = nullptr);
  ~VideoSoftwareDecoderFactory() override;

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  // Logs "VideoSoftwareDecoderFactory::CreateVideoDecoder"; null for a
  // format the internal factory has no decoder for.
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

 private:
  const std::unique_ptr<webrtc::VideoDecoderFactory> internal_;
  const std::shared_ptr<vela::media::MvxConfig> config_;
  const bool hevc_;  // libavcodec has the decoder
  const bool av1_;
};

}  // namespace zuv::base
