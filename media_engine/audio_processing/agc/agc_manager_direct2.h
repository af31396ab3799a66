// AgcManagerDirect2: a gain manager that steers only the digital
// compression gain of the gain control (fixed-digital mode), once per 10 ms
// frame, from the RMS error of our loudness analyser (CurveAgc, set up from
// "agcConfig2"). It moves halfway towards each new error, clamped to the
// minimum .. "agcConfig" "mgG", and applies it in 0.05 dB steps; a hold
// drives it to the minimum. Each frame the gain control is told whether the
// frame is voice: the 16 kHz neural detector's probability (or one given
// with SetVoiceProbability) against "qrvGConfigV2" "mw"; with "rsv" the
// analyser weighs its loudness with it too. It never touches the input
// volume.
//
// Threads: the capture thread, under the module's capture lock.
//
// Results: Initialize 0, or -1 after the first refused gain-control call
// (logged with its name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "media_engine/audio_processing/apm/submodule_contracts.h"

namespace vela::media {
class MvxConfig;
}

namespace vela::media::apm {

class CurveAgc;
class VoiceDetectionImpl3;

class AgcManagerDirect2 : public AgcManager {
 public:
  // `gain_control` is not owned and outlives this. An empty `config` is the
  // process's. `analyser` (a test's) replaces the CurveAgc made here.
  AgcManagerDirect2(GainControl* gain_control, std::shared_ptr<MvxConfig> config,
                    std::unique_ptr<CurveAgc> analyser = nullptr);
  ~AgcManagerDirect2() override;
  AgcManagerDirect2(const AgcManagerDirect2&) = delete;
  AgcManagerDirect2& operator=(const AgcManagerDirect2&) = delete;

  int Initialize() override;
  // Nothing: the analyser measures the processed low band.
  void AnalyzePreProcess(const int16_t* audio, int num_channels, size_t samples_per_channel) override;
  // One 10 ms frame (`length` samples at `sample_rate_hz`); the hold is
  // stored first, also while muted.
  void Process(const int16_t* audio, size_t length, int sample_rate_hz, bool hold) override;
  void SetCaptureMuted(bool muted) override;
  bool capture_muted() const override { return muted_; }
  // The analyser's: its outside probability while it has one, else its own
  // detector's last.
  float voice_probability() const override;
  // For the next frame only, in place of the neural detector's.
  void SetVoiceProbability(float probability) override { pending_probability_ = probability; }

  int compression_gain() const { return compression_; }

 private:
  void UpdateGain();
  void UpdateCompressor();

  GainControl* const gain_control_;
  const std::shared_ptr<MvxConfig> config_;
  const std::unique_ptr<CurveAgc> analyser_;
  const std::unique_ptr<VoiceDetectionImpl3> detector_;
  const int max_compression_gain_;  // "agcConfig" "mgG", read once
  const float voice_threshold_;     // "qrvGConfigV2" "mw" / 100, 0..1
  int target_compression_ = 7;
  int compression_ = 7;
  float compression_accumulator_ = 7.0f;
  int min_compression_gain_ = 2;
  bool muted_ = false;
  bool check_on_next_process_ = true;
  bool first_frame_reset_ = true;
  bool hold_ = false;
  bool analyser_probability_ = false;  // "qrvGConfigV2" "rsv", when the detector runs
  int calls_since_last_gain_log_ = 0;
  int detector_rate_ = 16000;
  float pending_probability_ = -1.0f;
};

}  // namespace vela::media::apm
