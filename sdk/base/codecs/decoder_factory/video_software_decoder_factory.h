// VideoSoftwareDecoderFactory: the media engine's internal software decoders
// (VP8, VP9, H.264 and what else the release builds in), behind a factory of
// our own so that its creations are logged. Stateless besides the owned
// internal factory: any thread the engine calls its decoder factory on.
#pragma once

#include <memory>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"

namespace zuv::base {

class VideoSoftwareDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  VideoSoftwareDecoderFactory();
  ~VideoSoftwareDecoderFactory() override;

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  // Logs "VideoSoftwareDecoderFactory::CreateVideoDecoder"; null for a
  // format the internal factory has no decoder for.
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

 private:
  const std::unique_ptr<webrtc::VideoDecoderFactory> internal_;
};

}  // namespace zuv::base
