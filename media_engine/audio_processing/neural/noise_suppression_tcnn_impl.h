// NoiseSuppressionTcnnImpl: the noise suppressor that runs the outside
// library's TCNN denoiser, one object per channel, on 10 ms blocks of the
// full-band 16-bit signal, either at the pipeline's rate ("nsProxyConfig"
// "multiSr") or at 48 kHz through a resampler pair per channel. It opens
// the library at construction; Initialize reports what is missing so the
// noise-suppression proxy falls back to the next suppressor.
//
// Threads: every operation takes the pipeline's recursive lock; the
// library's objects are called only under it (capture thread).
//
// Results of Initialize: kOk (0), kUnavailable (-2: no SSE2, a rate other
// than 16, 32 or 48 kHz, entry points or model folder missing, a denoiser
// not created or not initialised), which the noise-suppression proxy reads
// as a failed choice. The other entries of the interface return 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common_audio/resampler/include/push_resampler.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/neural/qorv_library.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_proxy.h"
#include "media_engine/rtc_base/dynamic_load_lib.h"

namespace webrtc {
class SplittingFilter;
template <typename T>
class ChannelBuffer;
}  // namespace webrtc

namespace vela::media::apm {

class NoiseSuppressionTcnnImpl : public webrtc::NoiseSuppression {
 public:
  static constexpr int kOk = 0;
  static constexpr int kUnavailable = -2;

  // Whether the processor has SSE2 (the release's CPU query by default).
  using Sse2Query = std::function<bool()>;

  NoiseSuppressionTcnnImpl(std::recursive_mutex* lock, std::shared_ptr<MvxConfig> config,
                           Sse2Query has_sse2 = nullptr);
  ~NoiseSuppressionTcnnImpl() override;
  NoiseSuppressionTcnnImpl(const NoiseSuppressionTcnnImpl&) = delete;
  NoiseSuppressionTcnnImpl& operator=(const NoiseSuppressionTcnnImpl&) = delete;

  // Destroys the denoisers of the last call first, then makes one per channel.
  int Initialize(size_t channels, int sample_rate_hz) override;
  int Initialize(size_t channels, int sample_rate_hz, bool dump, const char* dump_folder) override;
  // Denoises the full band of every channel in place (nothing unless
  // enabled and initialised for this buffer's channels and rate).
  void ProcessCaptureAudio(webrtc::AudioBuffer* audio) override;

  int Enable(bool on) override;
  bool is_enabled() const override;
  // Split the bands again after, merge them before processing.
  int SetBandFlags(bool split_after, bool merge_before) override;

  // The library's model sets its own strength: these change nothing.
  void AnalyzeCaptureAudio(webrtc::AudioBuffer*) override {}
  void AnalyzeFullBand(webrtc::AudioBuffer*) override {}
  bool WantsFullBandAnalysis() const override { return false; }
  int SetEnhanced(bool) override { return 0; }
  bool is_enhanced() const override { return false; }
  void ForceDsp(bool) override {}
  int set_level(Level) override { return 0; }
  int set_level_clamped(int) override { return 0; }
  Level level() const override { return kVeryHigh; }
  float speech_probability() const override { return 1.0f; }
  std::vector<float> NoiseEstimate() const override { return {}; }
  void SetProcessGate(bool) override {}

 private:
  void DestroyDenoisers();
  // The band merge before and split after the denoisers, with a splitter of
  // our own for our channels: the buffer's is sized for its channels before
  // the module's mono step, and its states are the module's.
  bool BandsFit(const webrtc::AudioBuffer& audio) const;
  void MergeBands(webrtc::AudioBuffer* audio);
  void SplitBands(webrtc::AudioBuffer* audio);

  std::recursive_mutex* const lock_;
  const std::shared_ptr<MvxConfig> config_;
  const Sse2Query has_sse2_;
  const bool multi_rate_;
  size_t channels_ = 0;
  int pipeline_rate_ = 0;
  int library_rate_ = 0;
  int block_length_ = 0;
  bool enabled_ = false;
  bool dump_ = false;
  std::string dump_folder_;
  bool split_after_ = false;
  bool merge_before_ = false;
  bool initialized_ = false;  // the last Initialize succeeded
  bool processed_logged_ = false;
  bool unusable_logged_ = false;
  vela::base::DynamicLoadLib loader_;
  CreateTcnnDenoiserFn create_ = nullptr;
  DestroyTcnnDenoiserFn destroy_ = nullptr;
  std::vector<QorvTcnnDenoiser*> denoisers_;
  std::vector<std::unique_ptr<webrtc::PushResampler<int16_t>>> up_;
  std::vector<std::unique_ptr<webrtc::PushResampler<int16_t>>> down_;
  std::vector<int16_t> frame_;   // the pipeline-rate samples of one channel
  std::vector<int16_t> input_;   // one block at the library rate
  std::vector<int16_t> output_;
  std::unique_ptr<webrtc::SplittingFilter> band_filter_;
  std::unique_ptr<webrtc::ChannelBuffer<float>> band_full_;
  std::unique_ptr<webrtc::ChannelBuffer<float>> band_split_;
};

// The noise-suppression proxy's maker of this suppressor.
NoiseSuppressorMaker QorvDenoiserMaker();

}  // namespace vela::media::apm
