// PlayoutGainMixer: the audio mixer a dependency factory gives the engine. It
// delegates mixing to the engine's own mixer and then scales the mixed frame
// by the playout signal volume (0..200, 100 = unchanged, saturating at the
// 16-bit limits); render mute plays silence whatever the volume.
//
// Threads: Mix and the source calls run on the engine's playout thread;
// SetVolume, SetMute and the readers on any thread (atomics, no lock).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "api/audio/audio_frame.h"
#include "api/audio/audio_mixer.h"
#include "api/scoped_refptr.h"

namespace zuv::base {

class PlayoutGainMixer : public webrtc::AudioMixer {
 public:
  static constexpr int32_t kUnityVolume = 100;
  static constexpr int32_t kMaxVolume = 200;

  explicit PlayoutGainMixer(rtc::scoped_refptr<webrtc::AudioMixer> inner);

  bool AddSource(Source* audio_source) override;
  void RemoveSource(Source* audio_source) override;
  void Mix(size_t number_of_channels, webrtc::AudioFrame* audio_frame_for_mixing) override;

  // The caller checks the range; values are clamped to 0..kMaxVolume.
  void SetVolume(int32_t volume);
  int32_t volume() const { return volume_.load(); }
  void SetMute(bool mute) { mute_.store(mute); }
  bool mute() const { return mute_.load(); }

  // Scales |frame| by volume/100 with saturation (a muted frame stays muted).
  static void ApplyGain(int32_t volume, webrtc::AudioFrame* frame);

 private:
  const rtc::scoped_refptr<webrtc::AudioMixer> inner_;
  std::atomic<int32_t> volume_{kUnityVolume};
  std::atomic<bool> mute_{false};
};

}  // namespace zuv::base
