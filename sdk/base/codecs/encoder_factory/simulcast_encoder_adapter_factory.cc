/*
 * Chooses at construction which encoder factory does the work: the dummy one, software combined
 * with encoded-frame, or software alone. The choice and any fallback are then wrapped so that they
 * share one encode-error relay. Format queries go to the primary factory, while CreateVideoEncoder
 * returns a simulcast adapter that is given raw pointers to both factories, so this object must
 * outlive the encoders it hands out. The combined factory sends each format to the encoded-frame
 * side if that side offers it, and otherwise to software.
 */
#include "sdk/base/codecs/encoder_factory/simulcast_encoder_adapter_factory.h"

#include <algorithm>
#include <utility>

#include "media/engine/simulcast_encoder_adapter.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/codecs/dummy_codec/dummy_codecs.h"
#include "sdk/base/codecs/encoder_factory/encode_error_relay.h"
#include "sdk/base/codecs/encoder_factory/h264_encoder_factory.h"
#include "sdk/base/sdp_utils/video_software_encoder_factory.h"

namespace zuv::base {

// ---- SoftwareAndEncodedFrameEncoderFactory -------------------------------------

SoftwareAndEncodedFrameEncoderFactory::SoftwareAndEncodedFrameEncoderFactory(
    std::unique_ptr<webrtc::VideoEncoderFactory> encoded_frame, std::shared_ptr<vela::media::MvxConfig> config)
    : software_(std::make_unique<H264SoftwareEncoderFactory>(std::move(config))),
      encoded_frame_(std::move(encoded_frame)) {}

SoftwareAndEncodedFrameEncoderFactory::~SoftwareAndEncodedFrameEncoderFactory() = default;

bool SoftwareAndEncodedFrameEncoderFactory::EncodedFrameOffers(
    const webrtc::SdpVideoFormat& format) const {
  // A null encoded-frame factory offers nothing, which sends every format to software.
  return encoded_frame_ && format.IsCodecInList(encoded_frame_->GetSupportedFormats());
}

std::vector<webrtc::SdpVideoFormat> SoftwareAndEncodedFrameEncoderFactory::GetSupportedFormats()
    const {
  // Software formats come first and keep their order.
  std::vector<webrtc::SdpVideoFormat> formats = software_->GetSupportedFormats();
  if (!encoded_frame_) return formats;
  for (const auto& format : encoded_frame_->GetSupportedFormats()) {
    // The comparison is with the growing list, so a codec that the encoded-frame factory lists
    // twice is also added just once.
    if (!format.IsCodecInList(formats)) formats.push_back(format);
  }
  return formats;
}

webrtc::VideoEncoderFactory::CodecSupport SoftwareAndEncodedFrameEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format,
    absl::optional<std::string> scalability_mode) const {
  // Uses the same test as CreateVideoEncoder, so the answer comes from the factory that would
  // build the encoder. For a codec both sides offer, the encoded-frame side wins, even though the
  // list shows the software entry.
  if (EncodedFrameOffers(format))
    return encoded_frame_->QueryCodecSupport(format, std::move(scalability_mode));
  return software_->QueryCodecSupport(format, std::move(scalability_mode));
}

std::unique_ptr<webrtc::VideoEncoder> SoftwareAndEncodedFrameEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  if (EncodedFrameOffers(format)) return encoded_frame_->CreateVideoEncoder(format);
  // Also reached by formats that neither side lists; software decides what to return for them.
  return software_->CreateVideoEncoder(format);
}

// ---- SimulcastEncoderAdapterFactory ---------------------------------------------

SimulcastEncoderAdapterFactory::SimulcastEncoderAdapterFactory(
    bool use_fallback_factory,
    int32_t video_hardware_acc,
    bool encoded_frame_enabled,
    std::shared_ptr<vela::media::MvxConfig> config,
    const EncodedFrameFactoryMaker& encoded_frame_factory,
    std::shared_ptr<vela::media::EncodeErrorRelay> encode_errors)
    : config_(vela::media::GetMvxConfig(config)),
      encode_errors_(encode_errors ? std::move(encode_errors) : std::make_shared<vela::media::EncodeErrorRelay>()) {
  // Reads config_ and not the config argument, which may be empty; the initializer has already
  // resolved it through GetMvxConfig.
  const bool dummy = config_->GetDummyCodecConfig().enable;
  VELA_LOG(INFO) << "SimulcastEncoderAdapterFactory ctor, use_fallback_factory: "
                 << use_fallback_factory << ", video_hardware_acc: " << video_hardware_acc
                 << ", encoded_frame_enabled:" << encoded_frame_enabled
                 << ", dummy_codec_enabled: " << dummy;
  // The dummy setting overrides both constructor flags.
  if (dummy) {
    primary_kind_ = Primary::kDummy;
    primary_ = CreateDummyVideoEncoderFactory(config_);
  } else if (!use_fallback_factory && encoded_frame_enabled) {
    std::unique_ptr<webrtc::VideoEncoderFactory> encoded_frame;
    if (encoded_frame_factory) encoded_frame = encoded_frame_factory();
    // Reached with null either because no maker was passed or because the maker returned nothing.
    // Construction goes on, and the combined factory then works with software alone.
    if (!encoded_frame)
      VELA_LOG(WARNING) << "no encoded-frame encoder factory; software encoders only";
    primary_kind_ = Primary::kSoftwareAndEncodedFrame;
    primary_ = std::make_unique<SoftwareAndEncodedFrameEncoderFactory>(std::move(encoded_frame), config_);
    // This is the one branch that sets a fallback; in the other two fallback_ stays null.
    fallback_ = std::make_unique<VideoSoftwareEncoderFactory>();
  } else {
    // Taken when use_fallback_factory is set, even if encoded frames are enabled, or when they are
    // disabled.
    primary_kind_ = Primary::kSoftware;
    primary_ = std::make_unique<H264SoftwareEncoderFactory>(config_);
  }
  // Wrapping after the branches covers whichever primary was chosen. Both calls pass the same
  // relay, so one SetEncodeErrorCallback serves primary and fallback alike.
  primary_ = vela::media::WithEncodeErrors(std::move(primary_), encode_errors_);
  fallback_ = vela::media::WithEncodeErrors(std::move(fallback_), encode_errors_);
}

void SimulcastEncoderAdapterFactory::SetEncodeErrorCallback(vela::media::EncodeErrorCallback* callback) {
  // The constructor creates a relay when none is given, so there is no null check here. Going
  // through the relay lets the callback change after the factories have been wrapped.
  encode_errors_->Set(callback);
}

SimulcastEncoderAdapterFactory::~SimulcastEncoderAdapterFactory() {
  VELA_LOG(INFO) << "SimulcastEncoderAdapterFactory dtor";
  // The explicit resets fix the release order whatever the order of the member declarations.
  // Adapters made by CreateVideoEncoder must be gone by now, since they use both factories through
  // raw pointers.
  config_.reset();
  fallback_.reset();
  primary_.reset();
}

std::vector<webrtc::SdpVideoFormat> SimulcastEncoderAdapterFactory::GetSupportedFormats() const {
  // Formats known only to the fallback are not advertised.
  return primary_->GetSupportedFormats();
}

webrtc::VideoEncoderFactory::CodecSupport SimulcastEncoderAdapterFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format,
    absl::optional<std::string> scalability_mode) const {
  return primary_->QueryCodecSupport(format, std::move(scalability_mode));
}

std::unique_ptr<webrtc::VideoEncoder> SimulcastEncoderAdapterFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  VELA_LOG(INFO) << "SimulcastEncoderAdapterFactory::CreateVideoEncoder: creating simulcast "
                    "encoder adapter.";
  // The adapter creates its underlying encoders later from these borrowed pointers, and it accepts
  // a null fallback.
  return std::make_unique<webrtc::SimulcastEncoderAdapter>(primary_.get(), fallback_.get(), format);
}

}  // namespace zuv::base
