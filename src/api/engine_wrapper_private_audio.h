// Frame arithmetic of the external audio source that the engine's private
// interface hands out (reached through RtcEngineWrapper::GetPrivateInterface):
// a push of `samples` per channel at `sample_rate` Hz with `channels`
// channels carries samples·channels ÷ (channels·⌊sample_rate/100⌋) frames of
// 10 ms. Sizes that would divide by zero are refused (no value); the product
// is formed in 64 bits, so large pushes never overflow.
#pragma once

#include <stdint.h>

#include <optional>

namespace vela::rtc {

inline std::optional<int64_t> ExternalAudioFrameCount(int samples, int channels, int sample_rate) {
  const int64_t per_10ms = sample_rate / 100;
  const int64_t divisor = static_cast<int64_t>(channels) * per_10ms;
  if (divisor == 0) return std::nullopt;
  return static_cast<int64_t>(samples) * channels / divisor;
}

}  // namespace vela::rtc
