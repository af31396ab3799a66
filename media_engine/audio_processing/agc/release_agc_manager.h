// ReleaseAgcManager: the release's gain manager (webrtc::AgcManagerDirect,
// as patched) behind the operations the processing module calls on a gain
// manager, configured from MvxConfig: the base of its maximum compression
// gain from "agcConfig" "mgG", our CurveAgc as its analyser set up from
// "agcConfig2", the gain control in fixed-digital mode with "agcConfig"'s
// target, and each frame's compression gain applied to the gain control as
// the release's module applies it.
//
// Threads: the capture thread, under the module's capture lock.
//
// Results: Initialize 0, or -1 after the first refused gain-control call
// (logged with its name).
#ifndef MEDIA_ENGINE_AUDIO_PROCESSING_AGC_RELEASE_AGC_MANAGER_H_
#define MEDIA_ENGINE_AUDIO_PROCESSING_AGC_RELEASE_AGC_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "media_engine/audio_processing/apm/submodule_contracts.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace webrtc {
class AgcManagerDirect;
class AudioBuffer;
class GainControl;
}  // namespace webrtc

namespace vela::media {
class MvxConfig;
}

namespace vela::media::apm {

class CurveAgc;

class ReleaseAgcManager : public AgcManager {
 public:
  using AnalogConfig = webrtc::AudioProcessing::Config::GainController1::AnalogGainController;

  // `gain_control` is not owned and outlives this. An empty `config` is the
  // process's. `analyser` (a test's) replaces the CurveAgc made here.
  ReleaseAgcManager(webrtc::GainControl* gain_control, const AnalogConfig& analog,
                    std::shared_ptr<MvxConfig> config, std::unique_ptr<CurveAgc> analyser = nullptr);
  ~ReleaseAgcManager() override;
  ReleaseAgcManager(const ReleaseAgcManager&) = delete;
  ReleaseAgcManager& operator=(const ReleaseAgcManager&) = delete;

  int Initialize() override;
  // Clipping is looked for in the first channel (the channels one after
  // another, `samples_per_channel` each).
  void AnalyzePreProcess(const int16_t* audio, int num_channels, size_t samples_per_channel) override;
  // One 10 ms frame of the first channel's low band at `sample_rate_hz`
  // (16, 32 or 48 kHz); the hold is stored first, also while muted.
  void Process(const int16_t* audio, size_t length, int sample_rate_hz, bool hold) override;
  void SetCaptureMuted(bool muted) override;
  bool capture_muted() const override { return muted_; }
  float voice_probability() const override;
  // The analyser measures voice itself: an outside probability is ignored.
  void SetVoiceProbability(float) override {}
  // Whether the capture output is used at all (the module's runtime
  // setting); muting says the same.
  void SetCaptureOutputUsed(bool used);

  // The input volume (0..255) the device has, and the one to give it.
  void set_stream_analog_level(int level);
  int recommended_analog_level() const;

 private:
  static webrtc::AudioBuffer& BufferFor(std::unique_ptr<webrtc::AudioBuffer>& buffer, size_t samples_per_channel);

  webrtc::GainControl* const gain_control_;
  const std::shared_ptr<MvxConfig> config_;
  const bool digital_adaptive_disabled_;
  CurveAgc* analyser_;  // owned by manager_
  std::unique_ptr<webrtc::AgcManagerDirect> manager_;
  // Mono, made at the first frame of a size: the full band's and the low band's.
  std::unique_ptr<webrtc::AudioBuffer> full_band_;
  std::unique_ptr<webrtc::AudioBuffer> low_band_;
  int min_compression_gain_ = 2;
  bool muted_ = false;
};

}  // namespace vela::media::apm

#endif  // MEDIA_ENGINE_AUDIO_PROCESSING_AGC_RELEASE_AGC_MANAGER_H_
