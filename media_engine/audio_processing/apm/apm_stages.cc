/*
 * Forwards the module's calls to the stage object each wrapper owns, narrowing size_t counts to
 * int where a stage takes int. Audio is passed on by pointer or reference, so the wrappers add no
 * buffering or locking. WithStageMakers supplies the factories through which the module later
 * creates these wrappers.
 */
#include "media_engine/audio_processing/apm/apm_stages.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/apm_statistics.h"
#include "media_engine/audio_processing/apm/audio_buffer_ext.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"

namespace vela::media::apm {

// Hard clipping caps the result at the 16-bit range: a sample of 20000 at gain 2 comes out as
// 32767, not 40000.
PreGainStage::PreGainStage(std::shared_ptr<MvxConfig> config, float initial_gain)
    : applier_(std::move(config), /*hard_clip_samples=*/true, initial_gain) {}

void PreGainStage::ApplyGain(float* const* channels, size_t num_channels, size_t samples_per_channel) {
  applier_.ApplyGain(webrtc::AudioFrameView<float>(channels, static_cast<int>(num_channels),
                                                   static_cast<int>(samples_per_channel)));
}

int PreGainStage::UpdatAdaptivePreGain(const int16_t* samples, size_t count, float voice_probability) {
  return applier_.UpdatAdaptivePreGain(samples, static_cast<int>(count), voice_probability);
}

void SnrStage::Initialize(size_t num_channels, int sample_rate_hz) {
  level_.Initialize(static_cast<int>(num_channels), sample_rate_hz);
}

void SnrStage::ProcessCaptureAudio(AudioBufferExt* audio) { level_.ProcessCaptureAudio(audio); }

// Index 0 is the signal before processing and 1 the signal after it.
void DumpStage::CaptureInput(const AudioBufferExt& capture) { dump_.CaptureHalf(0, capture); }
void DumpStage::CaptureOutput(const AudioBufferExt& capture) { dump_.CaptureHalf(1, capture); }
void DumpStage::PreGainInput(const AudioBufferExt& capture) { dump_.PreGainHalf(0, capture); }
void DumpStage::PreGainOutput(const AudioBufferExt& capture) { dump_.PreGainHalf(1, capture); }
// The probability is read from the buffer itself, so it must be stored there before this call.
void DumpStage::NnVad(const AudioBufferExt& capture) { dump_.NnVad(capture, capture.voice_probability()); }
void DumpStage::LoopbackInput(const AudioBufferExt& render) { dump_.RenderHalf(0, render); }
void DumpStage::LoopbackOutput(const AudioBufferExt& render) { dump_.RenderHalf(1, render); }

// Slots already filled keep their maker. The lambdas hold their own shared_ptr copy because they
// outlive this call's reference.
SubmoduleMakers WithStageMakers(SubmoduleMakers makers, const std::shared_ptr<MvxConfig>& config, int instance) {
  if (!makers.pre_amplifier) {
    makers.pre_amplifier = [config](float initial_gain) { return std::make_unique<PreGainStage>(config, initial_gain); };
  }
  if (!makers.snr_level) makers.snr_level = [] { return std::make_unique<SnrStage>(); };
  if (!makers.dumps) makers.dumps = [config, instance] { return std::make_unique<DumpStage>(config, instance); };
  if (!makers.watchdog) makers.watchdog = [] { return std::make_unique<CaptureTimer>(); };
  return makers;
}

}  // namespace vela::media::apm
