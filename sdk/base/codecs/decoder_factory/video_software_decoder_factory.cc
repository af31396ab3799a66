#include "sdk/base/codecs/decoder_factory/video_software_decoder_factory.h"

#include "absl/strings/match.h"
#include "media/base/media_constants.h"
#include "media/engine/internal_decoder_factory.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/video_coding/h264_decoder_factory.h"

namespace zuv::base {

VideoSoftwareDecoderFactory::VideoSoftwareDecoderFactory(std::shared_ptr<vela::media::MvxConfig> config)
    : internal_(std::make_unique<webrtc::InternalDecoderFactory>()), config_(std::move(config)) {}

VideoSoftwareDecoderFactory::~VideoSoftwareDecoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> VideoSoftwareDecoderFactory::GetSupportedFormats() const {
  return internal_ ? internal_->GetSupportedFormats() : std::vector<webrtc::SdpVideoFormat>{};
}

std::unique_ptr<webrtc::VideoDecoder> VideoSoftwareDecoderFactory::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  if (!internal_) return nullptr;
  VELA_LOG(INFO) << "VideoSoftwareDecoderFactory::CreateVideoDecoder";
  if (absl::EqualsIgnoreCase(format.name, cricket::kH264CodecName)) return vela::media::CreateH264Decoder(config_);
  return internal_->CreateVideoDecoder(format);
}

}  // namespace zuv::base
