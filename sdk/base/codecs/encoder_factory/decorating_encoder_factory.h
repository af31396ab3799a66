// A video encoder factory over another: the same formats, implementations,
// support answers and encoder selector; every encoder the inner factory
// makes passes through Decorate before it is handed out (a null one is
// handed out as it is). Header only, so that any codec library can derive.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace vela::media {

class DecoratingEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit DecoratingEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> factory)
      : factory_(std::move(factory)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return factory_->GetSupportedFormats(); }
  std::vector<webrtc::SdpVideoFormat> GetImplementations() const override { return factory_->GetImplementations(); }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override {
    return factory_->QueryCodecSupport(format, std::move(scalability_mode));
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) final {
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory_->CreateVideoEncoder(format);
    return encoder ? Decorate(std::move(encoder)) : nullptr;
  }
  std::unique_ptr<EncoderSelectorInterface> GetEncoderSelector() const override {
    return factory_->GetEncoderSelector();
  }

  webrtc::VideoEncoderFactory* wrapped() const { return factory_.get(); }

 protected:
  // `encoder` is never null.
  virtual std::unique_ptr<webrtc::VideoEncoder> Decorate(std::unique_ptr<webrtc::VideoEncoder> encoder) = 0;

 private:
  const std::unique_ptr<webrtc::VideoEncoderFactory> factory_;
};

}  // namespace vela::media
