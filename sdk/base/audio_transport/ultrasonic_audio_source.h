// UltrasonicAudioSource: a playout mixer source that plays one inaudible
// sweep (80 ms, 18 kHz rising to 22 kHz, at 0.3 of kUltrasonicSweep's
// amplitude; vela::media::UltrasonicSweep, which also makes the echo
// canceller's coarse delay reference) a fixed delay after each audio-device restart, so that the far
// end signal carries a known burst after every restart; silent (kError)
// otherwise. "ultrasonicConfig": "enable" (no audio at all while off) and
// "delay" (ms, 1500), read at construction. ChangeDetected arms it; the
// sweep starts on the (delay / 10)-th pull after it (the first when the
// delay is below 10 ms) and plays in eight 10-ms slices. Arming again during
// the wait restarts the wait; it neither interrupts nor rewinds a sweep in
// progress. Only 48 kHz pulls are answered.
//
// Threads: ChangeDetected and the pulls on the playout thread; the two flags
// are atomic.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <span>

#include "api/audio/audio_frame.h"
#include "api/audio/audio_mixer.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/ultrasonic/ultrasonic_probe.h"

namespace zuv::base {

class UltrasonicAudioSource : public webrtc::AudioMixer::Source {
 public:
  static constexpr int kRate = vela::media::UltrasonicProbe::kRate;
  static constexpr size_t kSliceSamples = 480;
  static constexpr int kSlices = 8;
  static constexpr size_t kSweepSamples = kSliceSamples * kSlices;
  static_assert(kSweepSamples == vela::media::UltrasonicProbe::kSamples);
  static constexpr float kLevel = 0.3f;

  explicit UltrasonicAudioSource(std::shared_ptr<vela::media::MvxConfig> config);
  ~UltrasonicAudioSource() override;

  void ChangeDetected();

  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override;
  int Ssrc() const override { return static_cast<int>(source_id_); }
  int PreferredSampleRate() const override { return kRate; }

  int wait_blocks() const { return wait_blocks_; }
  bool enabled() const { return enabled_; }

 private:
  // One slice into |out|; -1 when disabled or nothing is to be played.
  int Generate(int16_t* out, bool restart);

  const uint32_t source_id_;
  int slice_ = 0;
  int waited_ = 0;
  int wait_blocks_;
  std::atomic<bool> start_remix_ultrasonic_{false};
  std::atomic<bool> finished_{true};
  const std::shared_ptr<vela::media::MvxConfig> config_;
  bool enabled_;
};

}  // namespace zuv::base
