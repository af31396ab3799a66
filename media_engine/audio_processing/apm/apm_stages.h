// The standalone stages (../stages/) behind the module's submodule
// contracts: the pre-amplifier (PreGainApplier, hard clipping), the SNR
// level estimator (SnrLevel) and the dumps (ApmAudioDump). The module makes
// them for the slots whose maker is empty (WithStageMakers), so the engine's
// modules run the real stages and tests can still put fakes in their place.
//
// Threads: as the contracts (the module's capture lock, the render lock for
// the loopback dump halves). Nothing fails; each stage's header says what it
// ignores.
#pragma once

#include <memory>

#include "media_engine/audio_processing/apm/submodule_contracts.h"
#include "media_engine/audio_processing/stages/apm_audio_dump.h"
#include "media_engine/audio_processing/stages/pre_gain_applier.h"
#include "media_engine/audio_processing/stages/snr_level.h"

namespace vela::media {
class MvxConfig;
}

namespace vela::media::apm {

struct SubmoduleMakers;

class PreGainStage : public PreAmplifier {
 public:
  PreGainStage(std::shared_ptr<MvxConfig> config, float initial_gain);
  void ApplyGain(float* const* channels, size_t num_channels, size_t samples_per_channel) override;
  int UpdatAdaptivePreGain(const int16_t* samples, size_t count, float voice_probability) override;
  void SetGainFactor(float factor) override { applier_.SetGainFactor(factor); }
  float GetGainFactor() const override { return applier_.GetGainFactor(); }
  void ResetTracking() override { applier_.ResetTracking(); }
  const PreGainApplier& applier() const { return applier_; }

 private:
  PreGainApplier applier_;
};

class SnrStage : public SnrEstimator {
 public:
  void Initialize(size_t num_channels, int sample_rate_hz) override;
  void ProcessCaptureAudio(AudioBufferExt* audio) override;
  int has_voice() const override { return level_.has_voice() ? 1 : 0; }
  float noise_level() const override { return level_.noise_level(); }
  float snr() const override { return level_.snr(); }

 private:
  SnrLevel level_;
};

class DumpStage : public ApmDumps {
 public:
  DumpStage(const std::shared_ptr<MvxConfig>& config, int instance) : dump_(config, instance) {}
  void SetAudioDump(bool enabled, const char* path) override { dump_.SetAudioDump(enabled, path); }
  void OnInitialize(const ApmDumpFormat& format) override { dump_.OnInitialize(format); }
  void CaptureInput(const AudioBufferExt& capture) override;
  void PreGainInput(const AudioBufferExt& capture) override;
  void PreGainOutput(const AudioBufferExt& capture) override;
  void NnVad(const AudioBufferExt& capture) override;
  void CaptureOutput(const AudioBufferExt& capture) override;
  void LoopbackInput(const AudioBufferExt& render) override;
  void LoopbackOutput(const AudioBufferExt& render) override;
  const ApmAudioDump& dump() const { return dump_; }

 private:
  ApmAudioDump dump_;
};

// `makers` with the stages in its empty pre-amplifier, SNR and dump slots,
// and the capture timer (CaptureTimer, apm_statistics.h) in the watchdog's.
SubmoduleMakers WithStageMakers(SubmoduleMakers makers, const std::shared_ptr<MvxConfig>& config, int instance);

}  // namespace vela::media::apm
