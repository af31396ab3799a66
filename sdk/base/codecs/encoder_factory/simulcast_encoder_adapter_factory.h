// SimulcastEncoderAdapterFactory: the video encoder factory the dependency
// factory hands to the media engine on its simulcast path. Every encoder is a
// webrtc::SimulcastEncoderAdapter drawing its per-layer encoders from a
// primary factory and an optional fallback factory, chosen once at
// construction:
//
//   dummy codecs | use_fallback | encoded_frame | primary               | fallback
//   on           | any          | any           | dummy encoders        | none
//   off          | false        | true          | software+encoded-frame| software
//   off          | true         | any           | software              | none
//   off          | false        | false         | software              | none
//
// "software" is H264SoftwareEncoderFactory: the built-in encoders with our
// H264EncoderImpl for H.264, which takes the whole simulcast table (the
// adapter passes it through); the fallback is the built-in encoders alone.
// The release has no ConvertVideoEncoderFactory: SoftwareAndEncodedFrame-
// EncoderFactory merges the software encoders with the encoded-frame
// encoders of the dependency factory's hook instead.
//
// The factory's encode error relay (encode_error_relay.h) is registered on
// every inner encoder that offers the extension, whichever factory made it
// (our H.264 encoder, an encoded-frame encoder, a dummy one): the adapter
// around them hides the extension, and the watchdog wraps the adapter.
//
// Threads: built on the peer-connection thread, then called by the engine on
// its worker thread; the inner factories never change after construction.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace vela::media {
class EncodeErrorCallback;
class EncodeErrorRelay;
class MvxConfig;
}

namespace zuv::base {

// Makes the encoded-frame encoder factory (null when there is none).
using EncodedFrameFactoryMaker = std::function<std::unique_ptr<webrtc::VideoEncoderFactory>()>;

// The software encoders plus the encoded-frame encoders: the encoded-frame
// factory makes the encoders of the formats it offers, the software factory
// all others. Offers the software formats, then the encoded-frame formats
// not offered yet.
class SoftwareAndEncodedFrameEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  // |encoded_frame| may be null (software encoders only); |config| is our
  // H.264 encoders' (empty: the process configuration).
  explicit SoftwareAndEncodedFrameEncoderFactory(
      std::unique_ptr<webrtc::VideoEncoderFactory> encoded_frame,
      std::shared_ptr<vela::media::MvxConfig> config = nullptr);
  ~SoftwareAndEncodedFrameEncoderFactory() override;

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

  bool has_encoded_frame_factory() const { return encoded_frame_ != nullptr; }

 private:
  bool EncodedFrameOffers(const webrtc::SdpVideoFormat& format) const;

  const std::unique_ptr<webrtc::VideoEncoderFactory> software_;
  const std::unique_ptr<webrtc::VideoEncoderFactory> encoded_frame_;
};

class SimulcastEncoderAdapterFactory : public webrtc::VideoEncoderFactory {
 public:
  enum class Primary { kDummy, kSoftware, kSoftwareAndEncodedFrame };

  // |config| empty: the process configuration. |video_hardware_acc| is only
  // logged. |encoded_frame_factory| is asked only when the table above
  // needs the encoded-frame encoders. |encode_errors| empty: a relay of the
  // factory's own (without a receiver until SetEncodeErrorCallback).
  SimulcastEncoderAdapterFactory(bool use_fallback_factory,
                                 int32_t video_hardware_acc,
                                 bool encoded_frame_enabled,
                                 std::shared_ptr<vela::media::MvxConfig> config,
                                 const EncodedFrameFactoryMaker& encoded_frame_factory = {},
                                 std::shared_ptr<vela::media::EncodeErrorRelay> encode_errors = nullptr);
  ~SimulcastEncoderAdapterFactory() override;

  // The primary factory's answers.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override;
  // A new simulcast encoder adapter over (primary, fallback or none).
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

  // Where the encoders' error items and init costs go from now on, those
  // made before included (null: nowhere). Any thread; see the relay.
  void SetEncodeErrorCallback(vela::media::EncodeErrorCallback* callback);

  Primary primary_kind() const { return primary_kind_; }
  bool has_fallback() const { return fallback_ != nullptr; }
  const webrtc::VideoEncoderFactory* primary() const { return primary_.get(); }

 private:
  std::shared_ptr<vela::media::MvxConfig> config_;
  // Shared with the registering factories below; outlives the encoders.
  const std::shared_ptr<vela::media::EncodeErrorRelay> encode_errors_;
  Primary primary_kind_ = Primary::kSoftware;
  // Destroyed fallback first, then primary (members in reverse order).
  std::unique_ptr<webrtc::VideoEncoderFactory> primary_;
  std::unique_ptr<webrtc::VideoEncoderFactory> fallback_;
};

}  // namespace zuv::base
