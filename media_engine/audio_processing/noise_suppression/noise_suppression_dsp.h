// The signal-processing noise suppressors behind webrtc::NoiseSuppression,
// all three over the release's webrtc::NoiseSuppressor:
//  - NoiseSuppressionDspImpl: the proxy's plain signal-processing choice;
//  - NoiseSuppressionDspImpl2: the same, with its analysis taken early from
//    the full band (WantsFullBandAnalysis true) through a private buffer
//    and splitting filter, so that the module's own bands are untouched;
//  - NoiseSuppressionImpl: the module's suppressor when the proxy is off;
//    reads the noise configuration itself and forces kVeryHigh while
//    enhanced.
//
// Levels kLow..kVeryHigh suppress 6, 12, 18 and 21 dB; any other value is
// stored (level() returns it) and suppresses 12 dB. The release suppressor
// has no level setter: a level that changes the suppression builds a new
// one (its noise estimate starts again), one that keeps it keeps the state.
// All channels share one release suppressor, which joins their filters as
// the release's module does, and the level line is logged once per channel.
// It runs at 16, 32 and 48 kHz on frames split into 160-sample bands; at
// another rate nothing is built and frames pass unchanged, and a frame of
// another channel count, band count or band length than the suppressor was
// built for is neither analysed nor changed (each logged once until the
// next Initialize). The release suppressor exposes neither speech
// probability nor noise spectrum: speech_probability() is -1 and
// NoiseEstimate() empty, each logged once.
//
// Threads: every operation takes the module's recursive lock given at
// construction (Enable, ProcessCaptureAudio and SetEnhanced call other
// operations, which take it again); capture entries come from the capture
// thread, setters from any. Every int result is 0.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_ext.h"
#include "modules/audio_processing/ns/ns_config.h"

namespace webrtc {
class NoiseSuppressor;
}

namespace vela::media::apm {

// The release suppressor's target for a level: kLow..kVeryHigh -> 6, 12,
// 18, 21 dB; any other value -> 12 dB.
webrtc::NsConfig::SuppressionLevel SuppressionTargetForLevel(int level);

// Whether the release suppressor runs at `sample_rate_hz`.
bool NoiseSuppressorSupportsRate(int sample_rate_hz);

// What the three classes share: the per-channel states over the release
// suppressor, level, enable, analysis and processing.
class DspNoiseSuppressorBase : public webrtc::NoiseSuppression {
 public:
  ~DspNoiseSuppressorBase() override;
  DspNoiseSuppressorBase(const DspNoiseSuppressorBase&) = delete;
  DspNoiseSuppressorBase& operator=(const DspNoiseSuppressorBase&) = delete;

  int Initialize(size_t num_channels, int sample_rate_hz) override;
  // The dump arguments have no effect here.
  int Initialize(size_t num_channels, int sample_rate_hz, bool dump_enabled,
                 const char* dump_folder) override;
  void AnalyzeCaptureAudio(webrtc::AudioBuffer* audio) override;
  void AnalyzeFullBand(webrtc::AudioBuffer* audio) override;
  bool WantsFullBandAnalysis() const override;
  int Enable(bool enable) override;
  bool is_enabled() const override;
  int SetEnhanced(bool enhanced) override;
  bool is_enhanced() const override;
  void ForceDsp(bool force) override;
  int SetBandFlags(bool split_after, bool merge_before) override;
  int set_level(Level level) override;
  int set_level_clamped(int level) override;
  Level level() const override;
  float speech_probability() const override;
  std::vector<float> NoiseEstimate() const override;
  void SetProcessGate(bool open) override;

 protected:
  explicit DspNoiseSuppressorBase(std::recursive_mutex* lock);

  // The common Initialize steps, under the lock.
  void BuildStates(size_t num_channels, int sample_rate_hz);
  // The release suppressor's analysis and processing when it is built and
  // `audio` fits it; true when it ran.
  bool AnalyzeStates(const webrtc::AudioBuffer& audio);
  bool SuppressStates(webrtc::AudioBuffer* audio);
  // One warning for frames that do not fit, until the next Initialize.
  void LogMisfit(const webrtc::AudioBuffer& audio);

  std::recursive_mutex* const lock_;
  bool enabled_ = false;
  int level_ = kModerate;
  size_t num_channels_ = 0;
  int sample_rate_hz_ = 0;

 private:
  bool Fits(const webrtc::AudioBuffer& audio);

  std::unique_ptr<webrtc::NoiseSuppressor> suppressor_;
  webrtc::NsConfig::SuppressionLevel built_target_ = webrtc::NsConfig::SuppressionLevel::k12dB;
  bool misfit_logged_ = false;
  mutable bool probability_logged_ = false;
  mutable bool estimate_logged_ = false;
};

// The proxy's signal-processing suppressor; logs "dsp ns is processed."
// on its first processed frame after each Initialize.
class NoiseSuppressionDspImpl : public DspNoiseSuppressorBase {
 public:
  explicit NoiseSuppressionDspImpl(std::recursive_mutex* lock);
  ~NoiseSuppressionDspImpl() override;

  using DspNoiseSuppressorBase::Initialize;
  int Initialize(size_t num_channels, int sample_rate_hz) override;
  void ProcessCaptureAudio(webrtc::AudioBuffer* audio) override;

 protected:
  NoiseSuppressionDspImpl(std::recursive_mutex* lock, const char* processed_line);

 private:
  const char* const processed_line_;
  bool processed_logged_ = false;
};

// The proxy's signal-processing suppressor under "nsDspConfig" "dspv2":
// the module hands it the full band early (AnalyzeFullBand) instead of the
// low band; it analyses a private copy split by its own filter. Logs
// "dsp ns v2 is processed." on its first processed frame.
class NoiseSuppressionDspImpl2 : public NoiseSuppressionDspImpl {
 public:
  explicit NoiseSuppressionDspImpl2(std::recursive_mutex* lock);
  ~NoiseSuppressionDspImpl2() override;

  using NoiseSuppressionDspImpl::Initialize;
  int Initialize(size_t num_channels, int sample_rate_hz) override;
  void AnalyzeFullBand(webrtc::AudioBuffer* audio) override;
  bool WantsFullBandAnalysis() const override;

 private:
  std::unique_ptr<webrtc::AudioBuffer> private_buffer_;
};

// The module's single-class suppressor (proxy off). Every Initialize and
// ForceDsp(true) re-read "nsConfigV3" "enhancedType"; the neural type
// always falls back to signal processing. Enhanced mode processes at
// kVeryHigh and leaves kHigh when switched off; the process gate skips
// processing while the capture output is unused.
class NoiseSuppressionImpl : public DspNoiseSuppressorBase {
 public:
  // An empty `config` reads the process configuration.
  NoiseSuppressionImpl(std::recursive_mutex* lock, std::shared_ptr<MvxConfig> config);
  ~NoiseSuppressionImpl() override;

  using DspNoiseSuppressorBase::Initialize;
  int Initialize(size_t num_channels, int sample_rate_hz) override;
  void ProcessCaptureAudio(webrtc::AudioBuffer* audio) override;
  int SetEnhanced(bool enhanced) override;
  bool is_enhanced() const override;
  void ForceDsp(bool force) override;
  void SetProcessGate(bool open) override;

 private:
  void ReadConfiguration();

  bool enhanced_ = false;
  int enhanced_level_ = kVeryHigh;
  int nn_type_ = 0;
  bool force_dsp_ = false;
  bool process_gate_ = true;
  std::shared_ptr<MvxConfig> config_;
};

}  // namespace vela::media::apm
