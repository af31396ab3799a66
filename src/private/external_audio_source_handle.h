// The integrator's handle on an external audio source
// (ADM_CreateExternalAudioSource): the source the SDK factory made for the
// requested rate, shared with nothing else, and the factory that made it.
//
// The handle keeps the factory (and through it the device control the
// source may be added to) alive, so Release also works after the engine is
// gone: it takes the source out of the device control when it is still
// added, then destroys it through its factory.
//
// Threads: PushAudioFrame and WouldOverflow on the integrator's audio
// thread (the source locks internally against the engine's reads); the add
// and remove operations and Release from any one thread at a time.
#pragma once

#include <stdint.h>

#include <memory>

#include "include/vela/rtc_engine_private.h"

namespace zuv::base {
class ExternalAudioSource;
class ZuvFactory;
}  // namespace zuv::base

namespace vela::rtc::priv {

class ExternalAudioSourceHandleImpl final : public ExternalAudioSourceHandle {
 public:
  // `factory` may be empty: the handle then has no source.
  ExternalAudioSourceHandleImpl(std::shared_ptr<zuv::base::ZuvFactory> factory, int32_t sample_rate_hz);

  int32_t PushAudioFrame(const int16_t* data, int32_t samples_per_channel, int32_t ignored, int32_t channels,
                         int32_t sample_rate_hz, uint16_t timestamp) override;
  bool WouldOverflow(int32_t frames) override;
  void Release() override;

  // What the ADM_ add and remove operations do with the handle: -1 without
  // a source.
  int32_t Attach(bool render);
  int32_t Detach(bool render);

  zuv::base::ExternalAudioSource* source() const { return source_; }
  bool added() const { return added_; }
  bool render() const { return render_; }

 private:
  ~ExternalAudioSourceHandleImpl() override;

  std::shared_ptr<zuv::base::ZuvFactory> factory_;
  zuv::base::ExternalAudioSource* source_ = nullptr;
  bool added_ = false;
  bool render_ = false;
};

// 10 ms frames in a push, or -1 when the push is refused before reaching
// the source: null data, samples or channels outside what the sources take
// (1 or 2 channels, 8, 16, 32, 44.1, 48 or 96 kHz). Sizes in 64 bits.
int64_t ExternalAudioPushFrames(const int16_t* data, int32_t samples_per_channel, int32_t channels,
                                int32_t sample_rate_hz);

}  // namespace vela::rtc::priv
