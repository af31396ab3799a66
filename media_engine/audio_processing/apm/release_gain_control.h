// ReleaseGainControl: the release's GainControlImpl, as patched, behind our
// gain-control contract. The release's class has no switch of its own (its
// module decides whether to run it): this one keeps it. The voice
// probability and the combined target/compression/limiter setting go to
// the patched members; the probability and whether the capture output is
// used are kept here too for the stages that read them.
//
// Threads: as the module's gain control (its capture lock; the render
// packing from the render thread needs no state of this object).
#pragma once

#include <memory>

#include "media_engine/audio_processing/apm/submodule_contracts.h"

namespace webrtc {
class GainControlImpl;
}

namespace vela::media::apm {

class ReleaseGainControl : public CaptureGainControl {
 public:
  ReleaseGainControl();
  ~ReleaseGainControl() override;

  int Enable(bool enable) override;
  bool is_enabled() const override { return enabled_; }
  int set_stream_analog_level(int level) override;
  int stream_analog_level() const override;
  int set_mode(Mode mode) override;
  Mode mode() const override;
  int set_target_level_dbfs(int level) override;
  int target_level_dbfs() const override;
  int set_compression_gain_db(int gain) override;
  int compression_gain_db() const override;
  int set_voice_probability(float probability) override;
  int enable_limiter(bool enable) override;
  bool is_limiter_enabled() const override;
  int set_analog_level_limits(int minimum, int maximum) override;
  int analog_level_minimum() const override;
  int analog_level_maximum() const override;
  int set_target_compression_limiter(int target_dbfs, int compression_db, bool limiter) override;
  bool stream_is_saturated() const override;
  void set_capture_output_used(bool used) override { capture_output_used_ = used; }

  void Initialize(size_t num_proc_channels, int sample_rate_hz) override;
  void ProcessRenderAudio(rtc::ArrayView<const int16_t> packed_render_audio) override;
  void PackRenderAudio(const webrtc::AudioBuffer& render, std::vector<int16_t>* packed) const override;
  int AnalyzeCaptureAudio(const webrtc::AudioBuffer& audio) override;
  int ProcessCaptureAudio(webrtc::AudioBuffer* audio, bool stream_has_echo) override;

  float voice_probability() const { return voice_probability_; }
  // The release's object, for the release's gain manager to set up.
  webrtc::GainControlImpl& impl() { return *impl_; }
  bool capture_output_used() const { return capture_output_used_; }

 private:
  const std::unique_ptr<webrtc::GainControlImpl> impl_;
  bool enabled_ = false;
  bool initialised_ = false;
  float voice_probability_ = -1.0f;
  bool capture_output_used_ = true;
};

}  // namespace vela::media::apm
