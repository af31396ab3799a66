#include "sdk/base/codecs/decoder_factory/video_software_decoder_factory.h"

#include "absl/strings/match.h"
#include "api/video_codecs/av1_profile.h"
#include "media/base/media_constants.h"
#include "media/engine/internal_decoder_factory.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/video_coding/av_video_decoder.h"
#include "media_engine/video_coding/h264_decoder_factory.h"
#include "sdk/base/codecs/encoder_factory/h264_formats.h"

namespace zuv::base {

namespace {

// H.265 as the encoded-frame encoder factory offers it.
webrtc::SdpVideoFormat H265Format() {
  return webrtc::SdpVideoFormat(cricket::kH265CodecName, {{cricket::kH265FmtpProfileSpace, "0"},
                                                          {cricket::kH265FmtpProfileId, "1"},
                                                          {cricket::kH265FmtpTierFlag, "0"},
                                                          {cricket::kH265FmtpLevelId, "120"}});
}

webrtc::SdpVideoFormat Av1Format() {
  return webrtc::SdpVideoFormat(cricket::kAv1CodecName,
                                {{webrtc::kAV1FmtpProfile, webrtc::AV1ProfileToString(webrtc::AV1Profile::kProfile0).data()}});
}

}  // namespace

VideoSoftwareDecoderFactory::VideoSoftwareDecoderFactory(std::shared_ptr<vela::media::MvxConfig> config)
    : internal_(std::make_unique<webrtc::InternalDecoderFactory>()),
      config_(std::move(config)),
      hevc_(vela::media::HevcDecoder::IsSupported()),
      av1_(vela::media::Av1Decoder::IsSupported()) {
  VELA_LOG(INFO) << "VideoSoftwareDecoderFactory, H.265 (libavcodec " << vela::media::HevcDecoder::kDecoderName
                 << "): " << (hevc_ ? "on" : "off") << ", AV1 (libavcodec " << vela::media::Av1Decoder::kDecoderName
                 << "): " << (av1_ ? "on" : "off");
}

VideoSoftwareDecoderFactory::~VideoSoftwareDecoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> VideoSoftwareDecoderFactory::GetSupportedFormats() const {
  if (!internal_) return {};
  std::vector<webrtc::SdpVideoFormat> formats = zuv::base::WithOurH264Formats(internal_->GetSupportedFormats(), config_);
  if (hevc_) formats.push_back(H265Format());
  if (av1_) formats.push_back(Av1Format());
  return formats;
}

std::unique_ptr<webrtc::VideoDecoder> VideoSoftwareDecoderFactory::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  if (!internal_) return nullptr;
  VELA_LOG(INFO) << "VideoSoftwareDecoderFactory::CreateVideoDecoder";
  if (absl::EqualsIgnoreCase(format.name, cricket::kH264CodecName)) return vela::media::CreateH264Decoder(config_);
  if (absl::EqualsIgnoreCase(format.name, cricket::kH265CodecName)) {
    return hevc_ ? std::make_unique<vela::media::HevcDecoder>() : nullptr;
  }
  if (absl::EqualsIgnoreCase(format.name, cricket::kAv1CodecName)) {
    return av1_ ? std::make_unique<vela::media::Av1Decoder>() : nullptr;
  }
  return internal_->CreateVideoDecoder(format);
}

}  // namespace zuv::base
