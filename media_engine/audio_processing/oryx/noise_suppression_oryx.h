// NoiseSuppressionOryxImpl: the neural noise suppressor the proxy picks as
// "oryx" when enhanced suppression is on. Per channel it resamples each
// 10 ms block of the full band to 48 kHz, runs it through an NnMaskStream
// (the speech toolkit's NN-mask engine with the model in the client audio
// configuration's "modelPath" + "/nn_mask/") and resamples the result back.
// The output lags the input by 30 ms plus the resamplers' delay; a channel
// whose engine failed passes through one block (10 ms) late.
//
// Results: the four-argument Initialize returns 0, or -2 when a channel's
// engine could not load its model or the rate is not 16, 32 or 48 kHz (the
// previous streams are kept; the proxy then takes another suppressor).
// Every other int result is 0.
//
// Threads: every operation takes the module's recursive lock given at
// construction; capture entries come from the capture thread, setters from
// any.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_proxy.h"
#include "media_engine/audio_processing/oryx/nn_mask_stream.h"

namespace webrtc {
template <typename T>
class PushResampler;
class SplittingFilter;
template <typename T>
class ChannelBuffer;
}  // namespace webrtc

namespace vela::media::apm {

class NoiseSuppressionOryxImpl : public webrtc::NoiseSuppression {
 public:
  // An empty `config` reads the process configuration.
  NoiseSuppressionOryxImpl(std::recursive_mutex* lock, std::shared_ptr<MvxConfig> config,
                           NnMaskEngineMaker maker = DefaultNnMaskEngineMaker());
  ~NoiseSuppressionOryxImpl() override;
  NoiseSuppressionOryxImpl(const NoiseSuppressionOryxImpl&) = delete;
  NoiseSuppressionOryxImpl& operator=(const NoiseSuppressionOryxImpl&) = delete;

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

 private:
  // The bands of `audio` into its full band and back, through a filter of
  // this suppressor's own, so the module's splitting filter keeps its state.
  bool BandsFit(const webrtc::AudioBuffer& audio);
  void MergeBands(webrtc::AudioBuffer* audio);
  void SplitBands(webrtc::AudioBuffer* audio);

  std::recursive_mutex* const lock_;
  size_t num_channels_ = 0;
  int sample_rate_hz_ = 0;
  bool enabled_ = false;
  bool dump_enabled_ = false;
  std::string dump_folder_;
  bool split_after_ = false;
  bool merge_before_ = false;
  bool processed_logged_ = false;
  std::vector<std::unique_ptr<NnMaskStream>> streams_;
  std::vector<std::unique_ptr<webrtc::PushResampler<int16_t>>> up_resamplers_;
  std::vector<std::unique_ptr<webrtc::PushResampler<int16_t>>> down_resamplers_;
  std::unique_ptr<webrtc::SplittingFilter> band_filter_;
  std::unique_ptr<webrtc::ChannelBuffer<float>> band_full_;
  std::unique_ptr<webrtc::ChannelBuffer<float>> band_split_;
  std::shared_ptr<MvxConfig> config_;
  const NnMaskEngineMaker maker_;
};

// The noise-suppression proxy's maker of this suppressor.
NoiseSuppressorMaker OryxSuppressorMaker();

// Installs into the proxy's makers (keeping the outside library's) the one
// that makes this suppressor; proxies made from then on may pick "oryx".
void InstallOryxSuppressorMaker();

// Installs both neural makers, the outside library's denoiser and this
// suppressor: proxies made from then on run the whole chain, library,
// NN-mask, signal processing, from the application's folders ("qorvSoPath",
// "modelPath") or the platform's fixed ones. Any thread.
void InstallNeuralSuppressors();

// InstallNeuralSuppressors once per process, before the engine factories
// make their first processing module; later calls do nothing, so a test's own
// installation made afterwards stays. Any thread.
void InstallEngineNeuralSuppressors();

}  // namespace vela::media::apm
