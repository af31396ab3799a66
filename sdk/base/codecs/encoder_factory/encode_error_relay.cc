#include "sdk/base/codecs/encoder_factory/encode_error_relay.h"

#include <utility>

namespace vela::media {

void EncodeErrorRelay::Set(EncodeErrorCallback* receiver) {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_ = receiver;
}

bool EncodeErrorRelay::has_receiver() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receiver_ != nullptr;
}

void EncodeErrorRelay::OnEncodeError(const EncoderErrorItem& item) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receiver_) receiver_->OnEncodeError(item);
}

void EncodeErrorRelay::OnEncodeError2(int32_t error_code, int32_t minor_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receiver_) receiver_->OnEncodeError2(error_code, minor_code);
}

void EncodeErrorRelay::OnEncodeTimeCost(const EncoderErrorItem& item, int32_t cost_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receiver_) receiver_->OnEncodeTimeCost(item, cost_ms);
}

EncodeErrorRegisteringFactory::EncodeErrorRegisteringFactory(std::unique_ptr<webrtc::VideoEncoderFactory> factory,
                                                             std::shared_ptr<EncodeErrorRelay> relay)
    : DecoratingEncoderFactory(std::move(factory)), relay_(std::move(relay)) {}

std::unique_ptr<webrtc::VideoEncoder> EncodeErrorRegisteringFactory::Decorate(
    std::unique_ptr<webrtc::VideoEncoder> encoder) {
  if (auto* extension = dynamic_cast<VideoEncoderExtension*>(encoder.get()))
    extension->RegisterEncodeErrorCallback(relay_.get());
  return encoder;
}

std::unique_ptr<webrtc::VideoEncoderFactory> WithEncodeErrors(std::unique_ptr<webrtc::VideoEncoderFactory> factory,
                                                              std::shared_ptr<EncodeErrorRelay> relay) {
  if (!factory) return nullptr;
  return std::make_unique<EncodeErrorRegisteringFactory>(std::move(factory), std::move(relay));
}

}  // namespace vela::media
