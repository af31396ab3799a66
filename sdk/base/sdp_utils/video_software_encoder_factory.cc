#include "sdk/base/sdp_utils/video_software_encoder_factory.h"

#include <utility>

#include "media/engine/internal_encoder_factory.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {

VideoSoftwareEncoderFactory::VideoSoftwareEncoderFactory()
    : inner_(std::make_unique<webrtc::InternalEncoderFactory>()) {}

VideoSoftwareEncoderFactory::~VideoSoftwareEncoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> VideoSoftwareEncoderFactory::GetSupportedFormats(
    const std::shared_ptr<vela::media::MvxConfig>& config) const {
  if (!inner_) return {};
  return inner_->GetSupportedFormats();
}

VideoSoftwareEncoderFactory::CodecInfo VideoSoftwareEncoderFactory::QueryVideoEncoder(
    const webrtc::SdpVideoFormat& format,
    const std::shared_ptr<vela::media::MvxConfig>& config) const {
  CodecInfo info;
  if (!inner_) return info;
  // The engine reports power efficiency where older engines reported
  // hardware acceleration; no software encoder has an internal source.
  info.is_hardware_accelerated = inner_->QueryCodecSupport(format, absl::nullopt).is_power_efficient;
  return info;
}

std::unique_ptr<webrtc::VideoEncoder> VideoSoftwareEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format,
    const std::shared_ptr<vela::media::MvxConfig>& config) {
  if (!inner_) return nullptr;
  VELA_LOG(INFO) << "VideoSoftwareEncoderFactory::CreateVideoEncoder";
  return inner_->CreateVideoEncoder(format);
}

std::vector<webrtc::SdpVideoFormat> VideoSoftwareEncoderFactory::GetSupportedFormats() const {
  return GetSupportedFormats(nullptr);
}

webrtc::VideoEncoderFactory::CodecSupport VideoSoftwareEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format,
    absl::optional<std::string> scalability_mode) const {
  if (!inner_) return CodecSupport();
  return inner_->QueryCodecSupport(format, std::move(scalability_mode));
}

std::unique_ptr<webrtc::VideoEncoder> VideoSoftwareEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  return CreateVideoEncoder(format, nullptr);
}

}  // namespace zuv::base
