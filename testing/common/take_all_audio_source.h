// Test support: an external audio source for benches that only measure the
// pushing side. It is never full, accepts every setting and gives the mixer
// muted frames; PushAudio is left to the bench. Called from the bench's
// pushing thread.
#pragma once

#include "sdk/base/audio_transport/external_audio_source.h"

namespace vela::testing {

class TakeAllAudioSource : public zuv::base::ExternalAudioSource {
 public:
  explicit TakeAllAudioSource(int source_id = 0, int sample_rate = 48000)
      : source_id_(source_id), sample_rate_(sample_rate) {}

  bool IsBufferFull(int) override { return false; }
  int SetParams(int, int, int) override { return 0; }
  int SetVolume(unsigned int) override { return 0; }
  webrtc::AudioMixer::Source::AudioFrameInfo GetAudioFrameWithInfo(int, webrtc::AudioFrame*) override {
    return webrtc::AudioMixer::Source::AudioFrameInfo::kMuted;
  }
  int GetSourceId() override { return source_id_; }
  int GetSampleRate() override { return sample_rate_; }
  zuv::base::ExternalAudioMixerSource* mixer_source() override { return nullptr; }

 private:
  const int source_id_;
  const int sample_rate_;
};

}  // namespace vela::testing
