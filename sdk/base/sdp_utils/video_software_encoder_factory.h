// VideoSoftwareEncoderFactory: the software video encoders the SDK's encoder
// factories fall back on, exactly those of the media engine's built-in
// factory (VP8, the VP9 profiles and H.264 profiles it supports). Every
// operation forwards to one owned webrtc::InternalEncoderFactory. No state of
// its own and no lock: callable from any thread the engine calls its
// encoder factory on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace vela::media {
class MvxConfig;
}
namespace webrtc {
class InternalEncoderFactory;
}

namespace zuv::base {

class VideoSoftwareEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  // Hardware acceleration and internal source: both false for software encoders.
  struct CodecInfo {
    bool is_hardware_accelerated = false;
    bool has_internal_source = false;
  };

  VideoSoftwareEncoderFactory();
  ~VideoSoftwareEncoderFactory() override;

  VideoSoftwareEncoderFactory(const VideoSoftwareEncoderFactory&) = delete;
  VideoSoftwareEncoderFactory& operator=(const VideoSoftwareEncoderFactory&) = delete;

  // The SDK's face: every operation takes the configuration. The built-in
  // factory of this engine reads none, so `config` may be empty.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats(
      const std::shared_ptr<vela::media::MvxConfig>& config) const;
  CodecInfo QueryVideoEncoder(const webrtc::SdpVideoFormat& format,
                              const std::shared_ptr<vela::media::MvxConfig>& config) const;
  // Null for a format the built-in factory does not support. Logs
  // "VideoSoftwareEncoderFactory::CreateVideoEncoder".
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format,
      const std::shared_ptr<vela::media::MvxConfig>& config);

  // The media engine's face, for a peer-connection factory.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

 private:
  std::unique_ptr<webrtc::InternalEncoderFactory> inner_;
};

}  // namespace zuv::base
