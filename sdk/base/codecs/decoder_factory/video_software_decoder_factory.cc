#include "sdk/base/codecs/decoder_factory/video_software_decoder_factory.h"

#include "media/engine/internal_decoder_factory.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {

VideoSoftwareDecoderFactory::VideoSoftwareDecoderFactory()
    : internal_(std::make_unique<webrtc::InternalDecoderFactory>()) {}

VideoSoftwareDecoderFactory::~VideoSoftwareDecoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> VideoSoftwareDecoderFactory::GetSupportedFormats() const {
  return internal_ ? internal_->GetSupportedFormats() : std::vector<webrtc::SdpVideoFormat>{};
}

std::unique_ptr<webrtc::VideoDecoder> VideoSoftwareDecoderFactory::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  if (!internal_) return nullptr;
  VELA_LOG(INFO) << "VideoSoftwareDecoderFactory::CreateVideoDecoder";
  return internal_->CreateVideoDecoder(format);
}

}  // namespace zuv::base
