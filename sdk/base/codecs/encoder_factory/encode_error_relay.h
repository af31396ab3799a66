// The encode error callback a factory registers on every encoder it makes,
// and the factory decorator that registers it. The relay passes each call
// on to the receiver set at that moment: a receiver set after an encoder
// was made hears from it, one cleared hears nothing more. Encoders keep a
// plain pointer to the relay; whoever hands it out keeps it (shared) for as
// long as the encoders live (the engine's factory outlives its encoders).
//
// Threads: Set from any thread; the encoders call from their own. Set waits
// until a call into the previous receiver has returned, so that receiver may
// go once Set returns; a receiver must therefore not call Set from within
// its callback.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>

#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "sdk/base/codecs/encoder_factory/decorating_encoder_factory.h"
#include "sdk/base/codecs/encoder_factory/video_encoder_extension.h"

namespace vela::media {

class EncodeErrorRelay final : public EncodeErrorCallback {
 public:
  // Null clears. The receiver outlives its registration.
  void Set(EncodeErrorCallback* receiver);
  bool has_receiver() const;

  void OnEncodeError(const EncoderErrorItem& item) override;
  void OnEncodeError2(int32_t error_code, int32_t minor_code) override;
  void OnEncodeTimeCost(const EncoderErrorItem& item, int32_t cost_ms) override;

 private:
  mutable std::mutex mutex_;  // held through each call, see above
  EncodeErrorCallback* receiver_ = nullptr;
};

// The same formats as `factory`; each encoder it makes that offers
// VideoEncoderExtension gets `relay` registered before it is handed out.
class EncodeErrorRegisteringFactory final : public DecoratingEncoderFactory {
 public:
  EncodeErrorRegisteringFactory(std::unique_ptr<webrtc::VideoEncoderFactory> factory,
                                std::shared_ptr<EncodeErrorRelay> relay);

 private:
  std::unique_ptr<webrtc::VideoEncoder> Decorate(std::unique_ptr<webrtc::VideoEncoder> encoder) override;

  const std::shared_ptr<EncodeErrorRelay> relay_;
};

// `factory` decorated (null stays null).
std::unique_ptr<webrtc::VideoEncoderFactory> WithEncodeErrors(std::unique_ptr<webrtc::VideoEncoderFactory> factory,
                                                              std::shared_ptr<EncodeErrorRelay> relay);

}  // namespace vela::media
