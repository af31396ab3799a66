// The H.264 encoder entry point and the software encoder factory that uses
// it: the media engine's built-in software encoders (VP8, VP9) with our
// H264EncoderImpl for H.264, whose formats are the built-in ones and those
// of SupportedH264Formats they lack (High 4: WithOurH264Formats). The simulcast adapter factory draws its
// encoders from it; since ours encodes every simulcast layer itself, the
// release's adapter passes the whole table to one encoder.
//
// Threads: the factory is stateless after construction (the configuration
// handle and the error callback are fixed); any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace vela::media {

class EncodeErrorCallback;
class MvxConfig;

// Logs "Creating H264EncoderImpl." and makes an uninitialised encoder with
// the settings `format` negotiates (profile-level-id). An empty `config`
// reads the process configuration. `errors`, when set, is registered on it.
std::unique_ptr<webrtc::VideoEncoder> CreateH264Encoder(const webrtc::SdpVideoFormat& format,
                                                        const std::shared_ptr<MvxConfig>& config,
                                                        EncodeErrorCallback* errors = nullptr);

}  // namespace vela::media

namespace zuv::base {

class VideoSoftwareEncoderFactory;

class H264SoftwareEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  // `errors` (may be null) outlives the factory and its encoders.
  explicit H264SoftwareEncoderFactory(std::shared_ptr<vela::media::MvxConfig> config,
                                      vela::media::EncodeErrorCallback* errors = nullptr);
  ~H264SoftwareEncoderFactory() override;

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override;
  // H.264: ours; every other format the built-in one's (null if unsupported).
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

 private:
  const std::unique_ptr<VideoSoftwareEncoderFactory> software_;
  const std::shared_ptr<vela::media::MvxConfig> config_;
  vela::media::EncodeErrorCallback* const errors_;
};

}  // namespace zuv::base
