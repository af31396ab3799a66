/*
 * Forwards the gain-control contract to one owned GainControlImpl, adding two flags of its own.
 * Settings pass straight through at any time, while the frame calls reach the implementation only
 * once Initialize has run. The enabled flag plays no part in that gate: it is only recorded here,
 * so whoever drives the frames must read it.
 */
#include "media_engine/audio_processing/apm/release_gain_control.h"

#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/gain_control_impl.h"

namespace vela::media::apm {
namespace {
// GainControlImpl keeps some of the interface's getters private.
const webrtc::GainControl& Base(const webrtc::GainControlImpl& impl) { return impl; }
}  // namespace

ReleaseGainControl::ReleaseGainControl() : impl_(std::make_unique<webrtc::GainControlImpl>()) {}
// Defined here because the header only forward-declares GainControlImpl, and deleting it through
// unique_ptr needs the complete type.
ReleaseGainControl::~ReleaseGainControl() = default;

int ReleaseGainControl::Enable(bool enable) {
  enabled_ = enable;
  return 0;
}
int ReleaseGainControl::set_stream_analog_level(int level) { return impl_->set_stream_analog_level(level); }
int ReleaseGainControl::stream_analog_level() const { return impl_->stream_analog_level(); }
// The mode crosses by number, kFixedDigital as 2 for example, so both enums must keep the same
// values.
int ReleaseGainControl::set_mode(Mode mode) { return impl_->set_mode(static_cast<webrtc::GainControl::Mode>(mode)); }
GainControl::Mode ReleaseGainControl::mode() const { return static_cast<Mode>(impl_->mode()); }
int ReleaseGainControl::set_target_level_dbfs(int level) { return impl_->set_target_level_dbfs(level); }
int ReleaseGainControl::target_level_dbfs() const { return Base(*impl_).target_level_dbfs(); }
int ReleaseGainControl::set_compression_gain_db(int gain) { return impl_->set_compression_gain_db(gain); }
int ReleaseGainControl::compression_gain_db() const { return impl_->compression_gain_db(); }
// The value is kept before it is forwarded, so voice_probability() returns it even when the
// implementation reports an error. Until the first call it reads -1.0.
int ReleaseGainControl::set_voice_probability(float probability) {
  voice_probability_ = probability;
  return impl_->set_voice_probability(probability);
}
int ReleaseGainControl::enable_limiter(bool enable) { return impl_->enable_limiter(enable); }
bool ReleaseGainControl::is_limiter_enabled() const { return impl_->is_limiter_enabled(); }
int ReleaseGainControl::set_analog_level_limits(int minimum, int maximum) {
  return impl_->set_analog_level_limits(minimum, maximum);
}
int ReleaseGainControl::analog_level_minimum() const { return Base(*impl_).analog_level_minimum(); }
int ReleaseGainControl::analog_level_maximum() const { return Base(*impl_).analog_level_maximum(); }
int ReleaseGainControl::set_target_compression_limiter(int target_dbfs, int compression_db, bool limiter) {
  return impl_->set_target_compression_limiter(target_dbfs, compression_db, limiter);
}
bool ReleaseGainControl::stream_is_saturated() const { return Base(*impl_).stream_is_saturated(); }

void ReleaseGainControl::Initialize(size_t num_proc_channels, int sample_rate_hz) {
  impl_->Initialize(num_proc_channels, sample_rate_hz);
  // Never cleared again, so the frame calls stay open through later re-initialisations.
  initialised_ = true;
}
void ReleaseGainControl::ProcessRenderAudio(rtc::ArrayView<const int16_t> packed_render_audio) {
  if (initialised_) impl_->ProcessRenderAudio(packed_render_audio);
}
void ReleaseGainControl::PackRenderAudio(const webrtc::AudioBuffer& render, std::vector<int16_t>* packed) const {
  webrtc::GainControlImpl::PackRenderAudioBuffer(render, packed);
}
int ReleaseGainControl::AnalyzeCaptureAudio(const webrtc::AudioBuffer& audio) {
  // Before Initialize this returns 0, which the contract counts as success, so the capture frame
  // goes on.
  return initialised_ ? impl_->AnalyzeCaptureAudio(audio) : 0;
}
int ReleaseGainControl::ProcessCaptureAudio(webrtc::AudioBuffer* audio, bool stream_has_echo) {
  return initialised_ ? impl_->ProcessCaptureAudio(audio, stream_has_echo) : 0;
}

}  // namespace vela::media::apm
