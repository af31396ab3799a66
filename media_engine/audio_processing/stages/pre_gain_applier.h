// PreGainApplier: the capture pre-amplifier. It multiplies each frame by
// its gain factor (ramping from the previous frame's), and raises quiet
// talkers by itself: for about 100 speech and 100 non-speech frames (by the
// voice probability it is given) it learns long-term speech and noise RMS
// levels, then decides once: when the long-term SNR is above "snrDb" and
// the speech RMS at most "vlt" ("AudioPreGainConfig", int16 units) it
// chooses the gain that brings the speech RMS to about 800. A peak guard
// lowers the gain whenever the speech peaks seen times the gain would pass
// 20000; lowered below 1 it returns to 1 and learning starts again.
//
// The release's AGC2 keeps its own webrtc::GainApplier: this class is the
// pre-amplifier only.
//
// Threads: one at a time (the module's capture thread under its capture
// lock; SetGainFactor also from the runtime-setting handler on that
// thread). No operation fails; a negative voice probability (no detector
// result) leaves learning untouched for that frame, and so does a frame
// whose RMS is not finite.
#pragma once

#include <stdint.h>

#include <memory>

#include "modules/audio_processing/include/audio_frame_view.h"

namespace vela::media {
class MvxConfig;
}

namespace vela::media::apm {

class PreGainApplier {
 public:
  // Thresholds from "AudioPreGainConfig" of `config` (the process-wide
  // configuration when empty).
  PreGainApplier(std::shared_ptr<MvxConfig> config, bool hard_clip_samples, float initial_gain_factor);
  // Thresholds 15 dB and 200.
  PreGainApplier(bool hard_clip_samples, float initial_gain_factor);

  // Measures the frame (peak guard), then applies the gain in place; with
  // hard clipping the result is clamped to the int16 range.
  void ApplyGain(webrtc::AudioFrameView<float> signal);
  // One learning step after ApplyGain, with the frame RMS that ApplyGain
  // measured; `samples` is not read (may be null). Returns 0.
  int UpdatAdaptivePreGain(const int16_t* samples, int num_samples, float voice_probability);
  void SetGainFactor(float gain_factor);
  // Starts learning again (the long-term levels stay). Returns 0.
  int ResetTracking();
  // The gain the learning chose when it chose one, else the current gain.
  float GetGainFactor() const { return tracking_gain_ > 0.0f ? tracking_gain_ : current_gain_factor_; }

  // The state, for the module's statistics and the tests.
  float current_gain_factor() const { return current_gain_factor_; }
  float tracking_gain() const { return tracking_gain_; }
  float speech_peak() const { return speech_peak_; }
  float voice_rms() const { return voice_rms_lt_; }
  float noise_rms() const { return noise_rms_lt_; }
  int voice_frames() const { return voice_count_; }
  int noise_frames() const { return noise_count_; }
  float long_term_snr_db() const { return snr_db_lt_; }
  float frame_rms() const { return frame_rms_; }
  bool decision_made() const { return decision_made_; }
  int snr_db_threshold() const { return snr_db_thres_; }
  int voice_level_threshold() const { return voice_lt_thres_; }

 private:
  struct Thresholds {
    int snr_db;
    int voice_level;
  };
  static Thresholds ReadThresholds(const std::shared_ptr<MvxConfig>& config);
  PreGainApplier(bool hard_clip_samples, float initial_gain_factor, Thresholds thresholds);
  void ClearLearning();
  void GuardPeaks(webrtc::AudioFrameView<const float> signal);

  const bool hard_clip_samples_;
  float last_gain_factor_;
  const int snr_db_thres_;
  const int voice_lt_thres_;
  float current_gain_factor_;
  float tracking_gain_ = -1.0f;
  int samples_per_channel_ = -1;
  float inverse_samples_per_channel_ = -1.0f;
  float speech_peak_ = 0.0f;  // never reset
  float voice_rms_lt_ = 0.0f;
  float noise_rms_lt_ = 0.0f;
  int voice_count_ = 0;
  int noise_count_ = 0;
  float snr_db_lt_ = 0.0f;
  const float peak_limit_ = 20000.0f;
  float zero_cross_rate_ = 0.0f;
  bool decision_made_ = false;
  float frame_rms_ = 0.0f;
};

}  // namespace vela::media::apm
