/*
 * Rebuilds or drops the capture gain stage when settings are applied, and silences render frames
 * in place. Apply destroys the previous applier, so pointers from applier() must be fetched again.
 * SetMute only records the wanted state; Process compares it with its last call's to pick zeros, a
 * ramp or no change.
 */
#include "media_engine/audio_processing/stages/render_level.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {

PreAmplifierSlot::PreAmplifierSlot(std::shared_ptr<MvxConfig> config)
    : config_(GetMvxConfig(config)), saved_gain_flag_(config_->GetAudioPreGainConfig().read_if) {}

PreAmplifierSlot::~PreAmplifierSlot() = default;

void PreAmplifierSlot::Apply(bool enabled, float fixed_gain_factor, float stored_gain) {
  if (!enabled) {
    RTC_LOG(LS_INFO) << "pre gain off.";
    applier_.reset();
    return;
  }
  applier_ = std::make_unique<PreGainApplier>(config_, true, fixed_gain_factor);
  RTC_LOG(LS_INFO) << "pre gain on.";
  if (stored_gain > 1.0f && saved_gain_flag_) {
    RTC_LOG(LS_INFO) << "pre gain set gain:" << stored_gain;
    applier_->SetGainFactor(stored_gain);
  }
}

void RenderMute::SetMute(bool mute) {
  RTC_LOG(LS_INFO) << "Render Mute: " << mute;
  mute_ = mute;
}

void RenderMute::Process(int16_t* interleaved, size_t num_channels, size_t samples_per_channel) {
  // An empty frame still consumes a pending change: after SetMute(true) and an empty call, the
  // next frame is zeros with no fade.
  if (!interleaved || num_channels == 0 || samples_per_channel == 0) {
    previous_mute_ = mute_;
    return;
  }
  const size_t n = samples_per_channel;
  if (previous_mute_ && mute_) {
    for (size_t i = 0; i < n * num_channels; ++i) interleaved[i] = 0;
  } else if (previous_mute_ != mute_) {
    for (size_t k = 0; k < n; ++k) {
      // k + 1 makes the last sample reach the target exactly, so the next frame joins without a
      // step.
      const float up = static_cast<float>(k + 1) / static_cast<float>(n);
      const float scale = mute_ ? 1.0f - up : up;
      for (size_t ch = 0; ch < num_channels; ++ch) {
        int16_t& s = interleaved[k * num_channels + ch];
        s = static_cast<int16_t>(static_cast<float>(s) * scale);  // |scale| <= 1: no overflow
      }
    }
  }
  previous_mute_ = mute_;
}

}  // namespace vela::media::apm
