#include "sdk/base/codecs/encoder_factory/h264_encoder_factory.h"

#include <utility>

#include "absl/strings/match.h"
#include "media/base/media_constants.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/codecs/encoder_factory/h264_encoder_impl.h"
#include "sdk/base/codecs/encoder_factory/h264_formats.h"
#include "sdk/base/sdp_utils/video_software_encoder_factory.h"

namespace vela::media {

std::unique_ptr<webrtc::VideoEncoder> CreateH264Encoder(const webrtc::SdpVideoFormat& format,
                                                        const std::shared_ptr<MvxConfig>& config,
                                                        EncodeErrorCallback* errors) {
  VELA_LOG(INFO) << "Creating H264EncoderImpl.";
  auto encoder = std::make_unique<H264EncoderImpl>(format, config, H264EncoderSettingsForFormat(format));
  if (errors) encoder->RegisterEncodeErrorCallback(errors);
  return encoder;
}

}  // namespace vela::media

namespace zuv::base {

H264SoftwareEncoderFactory::H264SoftwareEncoderFactory(std::shared_ptr<vela::media::MvxConfig> config,
                                                       vela::media::EncodeErrorCallback* errors)
    : software_(std::make_unique<VideoSoftwareEncoderFactory>()), config_(std::move(config)), errors_(errors) {}

H264SoftwareEncoderFactory::~H264SoftwareEncoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> H264SoftwareEncoderFactory::GetSupportedFormats() const {
  return WithOurH264Formats(software_->GetSupportedFormats(), config_);
}

webrtc::VideoEncoderFactory::CodecSupport H264SoftwareEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalability_mode) const {
  return software_->QueryCodecSupport(format, std::move(scalability_mode));
}

std::unique_ptr<webrtc::VideoEncoder> H264SoftwareEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  if (absl::EqualsIgnoreCase(format.name, cricket::kH264CodecName))
    return vela::media::CreateH264Encoder(format, config_, errors_);
  return software_->CreateVideoEncoder(format);
}

}  // namespace zuv::base
