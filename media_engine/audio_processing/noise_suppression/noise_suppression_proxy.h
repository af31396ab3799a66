// NoiseSuppressionProxy: the module's noise suppressor when "nsProxyConfig"
// "proxy" is true or the switch "enable_qrv_noise_suppression" is on. It
// owns one suppressor and chooses it at every Initialize (a new one each
// time): with enhanced suppression wanted and DSP not forced, the outside
// library's denoiser when "tcnn" or the switch asks for it, else the
// NN-mask suppressor, whichever initialises first; otherwise, or when
// neither does, NoiseSuppressionDspImpl, or NoiseSuppressionDspImpl2 under
// "nsDspConfig" "dspv2". The neural suppressors come from makers that their
// module installs (InstallNeuralSuppressorMakers); a missing maker is a
// failed choice. Enabled and level are kept here and applied to each new
// suppressor (level first: the signal-processing ones build their states
// when enabled); the process gate is the proxy's own.
//
// Threads: every operation takes the module's recursive lock given at
// construction, and holds it while it calls the suppressor inside, which
// takes it again; so do WantsFullBandAnalysis and SetBandFlags, which the
// capture thread calls while a setter on another thread may replace the
// suppressor. Every int result is 0.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_ext.h"

namespace vela::media::apm {

// Makes a suppressor with the module's lock and configuration; the proxy
// initialises it and keeps it when its four-argument Initialize returns 0.
using NoiseSuppressorMaker = std::function<std::unique_ptr<webrtc::NoiseSuppression>(
    std::recursive_mutex* lock, const std::shared_ptr<MvxConfig>& config)>;

struct NeuralSuppressorMakers {
  NoiseSuppressorMaker library;  // the outside library's denoiser, logged "qrv:tcnn"
  NoiseSuppressorMaker nn_mask;  // the NN-mask suppressor, logged "oryx"
};

// Any thread: the makers proxies made from then on take by default.
void InstallNeuralSuppressorMakers(NeuralSuppressorMakers makers);
NeuralSuppressorMakers InstalledNeuralSuppressorMakers();

class NoiseSuppressionProxy : public webrtc::NoiseSuppression {
 public:
  enum class Choice { kNone, kLibrary, kNnMask, kDsp, kDsp2 };

  // An empty `config` reads the process configuration.
  NoiseSuppressionProxy(std::recursive_mutex* lock, std::shared_ptr<MvxConfig> config,
                        NeuralSuppressorMakers makers = InstalledNeuralSuppressorMakers());
  ~NoiseSuppressionProxy() override;
  NoiseSuppressionProxy(const NoiseSuppressionProxy&) = delete;
  NoiseSuppressionProxy& operator=(const NoiseSuppressionProxy&) = delete;

  int Initialize(size_t num_channels, int sample_rate_hz) override;
  int Initialize(size_t num_channels, int sample_rate_hz, bool dump_enabled, const char* dump_folder) override;
  void AnalyzeCaptureAudio(webrtc::AudioBuffer* audio) override;
  void AnalyzeFullBand(webrtc::AudioBuffer* audio) override;
  void ProcessCaptureAudio(webrtc::AudioBuffer* audio) override;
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

  // Whether the processing module runs a proxy under `config` (else the
  // release's suppressor).
  static bool RunsUnder(const MvxConfig& config);
  // Whether the proxy tries the outside library's denoiser before the NN
  // mask when enhanced suppression is asked for.
  static bool WantsLibrary(const MvxConfig& config);

  // The suppressor inside (kNone before the first Initialize).
  Choice choice() const;
  // The line logged when `choice` is kept: "qrv:tcnn", "oryx" or "dsp".
  static const char* NameOf(Choice choice);

 private:
  // Replaces the suppressor inside with `candidate` and initialises it;
  // true when that returned 0.
  bool TryCandidate(std::unique_ptr<webrtc::NoiseSuppression> candidate, Choice choice);
  void ApplySettings();

  std::recursive_mutex* const lock_;
  std::unique_ptr<webrtc::NoiseSuppression> inner_;
  Choice choice_ = Choice::kNone;
  bool enabled_ = false;
  bool enhanced_ = false;
  bool force_dsp_ = false;
  bool process_gate_ = true;
  bool dump_enabled_ = false;
  std::string dump_folder_;
  int level_ = kModerate;
  size_t num_channels_ = 0;
  int sample_rate_hz_ = 0;
  std::shared_ptr<MvxConfig> config_;
  const NeuralSuppressorMakers makers_;
};

// The module's choice at its construction: the proxy when "nsProxyConfig"
// "proxy" is true or the switch "enable_qrv_noise_suppression" is on, else
// NoiseSuppressionImpl; both with `lock` and `config`.
std::unique_ptr<webrtc::NoiseSuppression> CreateNoiseSuppression(
    std::recursive_mutex* lock, const std::shared_ptr<MvxConfig>& config,
    NeuralSuppressorMakers makers = InstalledNeuralSuppressorMakers());

}  // namespace vela::media::apm
