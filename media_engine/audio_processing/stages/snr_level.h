// SnrLevel: per 10 ms capture frame, whether it carries voice (the
// release's StandaloneVad, aggressiveness 3, on 16 kHz audio), the noise
// power and the frame's signal-to-noise ratio, for the processing module's
// statistics and as its voice flag when no voice detector runs.
//
// Powers are mean squares of int16 samples (full scale about 1.07e9); the
// SNR is a plain power ratio. For the first 201 frames after Initialize the
// noise power is the mean energy of every frame and the SNR 1.0; after
// that the noise power follows unvoiced frames (weight 0.15 a frame) and
// the SNR is the frame's energy over it.
//
// Threads: one at a time (the module's capture thread, under its capture
// lock). Nothing fails: a frame that is not 10 ms at its rate, a rate the
// resampler cannot take to 16 kHz (other than 8, 16, 32 and 48 kHz), a
// missing buffer and any frame before Initialize are ignored without a log.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "common_audio/resampler/include/resampler.h"

namespace webrtc {
class AudioBuffer;
class StandaloneVad;
}  // namespace webrtc

namespace vela::media::apm {

class SnrLevel {
 public:
  SnrLevel();
  ~SnrLevel();
  SnrLevel(const SnrLevel&) = delete;
  SnrLevel& operator=(const SnrLevel&) = delete;

  // Starts estimating (the warm-up begins anew); the two values are kept,
  // not used.
  void Initialize(int num_channels, int sample_rate_hz);
  // The 8 kHz full band of an 80-frame buffer, else band 0 (0-8 kHz) of a
  // buffer of 160 frames per band, channel 0; other buffers are ignored.
  void ProcessCaptureAudio(const webrtc::AudioBuffer* audio);
  // One 10 ms frame of `length` = `sample_rate_hz` / 100 samples.
  void Process(const int16_t* samples, size_t length, int sample_rate_hz);

  bool has_voice() const { return has_voice_; }
  float noise_level() const { return noise_power_; }
  float snr() const { return snr_; }

 private:
  static constexpr size_t kFrame = 160;  // 10 ms at 16 kHz

  webrtc::Resampler resampler_;
  int16_t resampled_[kFrame] = {};
  int16_t scratch_[kFrame] = {};  // float bands saturated to int16
  std::unique_ptr<webrtc::StandaloneVad> standalone_vad_;
  bool enabled_ = false;
  int num_channels_ = 0;
  int sample_rate_hz_ = 0;
  bool has_voice_ = false;
  float noise_power_ = 1.0f;
  float snr_ = 1.0f;
  int frame_count_ = 0;
  float energy_total_ = 0.0f;
};

}  // namespace vela::media::apm
