/*
 * Post-processes the inner mixer's output in place: mute ends the work, otherwise a volume other
 * than unity scales the samples. Sources pass straight through, so the gain acts once, on the sum.
 * Mute and volume are separate atomics, and a change is heard from the next Mix that loads it.
 */
#include "sdk/base/audio_engine/playout_gain_mixer.h"

#include <algorithm>
#include <utility>

namespace zuv::base {

PlayoutGainMixer::PlayoutGainMixer(rtc::scoped_refptr<webrtc::AudioMixer> inner)
    : inner_(std::move(inner)) {}

bool PlayoutGainMixer::AddSource(Source* audio_source) {
  return inner_->AddSource(audio_source);
}

void PlayoutGainMixer::RemoveSource(Source* audio_source) {
  inner_->RemoveSource(audio_source);
}

void PlayoutGainMixer::Mix(size_t number_of_channels, webrtc::AudioFrame* audio_frame_for_mixing) {
  inner_->Mix(number_of_channels, audio_frame_for_mixing);
  if (!audio_frame_for_mixing) return;
  if (mute_.load()) {
    audio_frame_for_mixing->Mute();
    return;
  }
  const int32_t volume = volume_.load();
  if (volume != kUnityVolume) ApplyGain(volume, audio_frame_for_mixing);
}

void PlayoutGainMixer::SetVolume(int32_t volume) {
  volume_.store(std::clamp<int32_t>(volume, 0, kMaxVolume));
}

void PlayoutGainMixer::ApplyGain(int32_t volume, webrtc::AudioFrame* frame) {
  // Has to come before mutable_data(), which would turn a muted frame into an unmuted one filled
  // with zeros.
  if (frame->muted()) return;
  if (volume <= 0) {
    frame->Mute();
    return;
  }
  int16_t* data = frame->mutable_data();
  const size_t count = frame->samples_per_channel() * frame->num_channels();
  for (size_t i = 0; i < count; ++i) {
    // At volume 200 a sample of 20000 becomes 4000000 / 100 = 40000 and is clamped to 32767; the
    // product is formed in 32 bits, so it does not wrap first.
    const int32_t scaled = data[i] * volume / kUnityVolume;
    data[i] = static_cast<int16_t>(std::clamp<int32_t>(scaled, -32768, 32767));
  }
}

}  // namespace zuv::base
