#include "sdk/base/codecs/decoder_factory/customized_video_decoder_factory.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "media/base/media_constants.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "sdk/base/codecs/encoder_factory/h264_formats.h"
#include "sdk/base/codecs/video_codec_type_mapping.h"
#include "sdk/base/runtime/media_constants.h"

namespace zuv::base {

// ---- CustomizedVideoDecoderProxy ------------------------------------------------

CustomizedVideoDecoderProxy::CustomizedVideoDecoderProxy(int32_t codec_type,
                                                         std::unique_ptr<ExternalVideoDecoder> decoder)
    : codec_type_(codec_type), decoder_(std::move(decoder)) {}

CustomizedVideoDecoderProxy::~CustomizedVideoDecoderProxy() = default;

bool CustomizedVideoDecoderProxy::Configure(const Settings& settings) {
  // The engine configures a decoder only for the codec it was made for; a
  // mismatch is refused rather than decoded as the wrong codec.
  if (settings.codec_type() != ToEngineCodecType(codec_type_)) {
    VELA_LOG(ERROR) << "Unsupported codec type " << FromEngineCodecType(settings.codec_type())
                    << " for " << codec_type_;
    return false;
  }
  settings_ = settings;
  if (!decoder_) return true;
  if (codec_type_ != kCodecH264 && codec_type_ != kCodecVp8) return false;
  return decoder_->Init(codec_type_);
}

int32_t CustomizedVideoDecoderProxy::Decode(const webrtc::EncodedImage& input_image,
                                            bool /*missing_frames*/,
                                            int64_t /*render_time_ms*/) {
  if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  if (!input_image.data() || input_image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  if (!decoder_) return WEBRTC_VIDEO_CODEC_OK;
  auto frame = std::make_unique<EncodedVideoFrame>();
  frame->data = input_image.data();
  frame->length = static_cast<int64_t>(input_image.size());
  frame->rtp_timestamp = input_image.Timestamp();
  frame->key_frame = input_image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
  return decoder_->DecodeFrame(std::move(frame)) ? WEBRTC_VIDEO_CODEC_OK : WEBRTC_VIDEO_CODEC_ERROR;
}

int32_t CustomizedVideoDecoderProxy::RegisterDecodeCompleteCallback(
    webrtc::DecodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t CustomizedVideoDecoderProxy::Release() {
  if (!decoder_) return WEBRTC_VIDEO_CODEC_OK;
  return decoder_->Release() ? WEBRTC_VIDEO_CODEC_OK : WEBRTC_VIDEO_CODEC_ERROR;
}

webrtc::VideoDecoder::DecoderInfo CustomizedVideoDecoderProxy::GetDecoderInfo() const {
  DecoderInfo info;
  info.implementation_name = ImplementationName();
  return info;
}

const char* CustomizedVideoDecoderProxy::ImplementationName() const { return "customized"; }

// ---- CustomizedVideoDecoderFactory ----------------------------------------------

CustomizedVideoDecoderFactory::CustomizedVideoDecoderFactory(
    std::unique_ptr<ExternalVideoDecoder> prototype,
    std::shared_ptr<vela::media::MvxConfig> config)
    : prototype_(std::move(prototype)), config_(vela::media::GetMvxConfig(config)) {}

CustomizedVideoDecoderFactory::~CustomizedVideoDecoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> CustomizedVideoDecoderFactory::GetSupportedFormats() const {
  std::vector<webrtc::SdpVideoFormat> formats = SupportedH264Formats(config_);
  formats.emplace_back(cricket::kVp8CodecName);
  return formats;
}

std::unique_ptr<webrtc::VideoDecoder> CustomizedVideoDecoderFactory::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  const StreamVideoCodec codec = VideoCodecFromName(absl::AsciiStrToLower(format.name));
  return CreateByType(codec == StreamVideoCodec::UNKNOWN ? 0 : static_cast<int32_t>(codec));
}

std::unique_ptr<CustomizedVideoDecoderProxy> CustomizedVideoDecoderFactory::CreateByType(
    int32_t codec_type) {
  if (std::find(std::begin(kSupportedTypes), std::end(kSupportedTypes), codec_type) ==
      std::end(kSupportedTypes)) {
    return nullptr;
  }
  return std::make_unique<CustomizedVideoDecoderProxy>(
      codec_type, prototype_ ? prototype_->Clone() : nullptr);
}

}  // namespace zuv::base
