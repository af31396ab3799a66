// The pre-amplifier slot and the render mute of the processing module.
//
// PreAmplifierSlot holds the capture pre-amplifier (a PreGainApplier with hard
// clipping) while the configuration enables it: Apply makes a new one at
// the configured gain (its learning starts again) or drops it, and re-seeds
// it with the gain remembered in the audio information when that is above
// 1 and "AudioPreGainConfig" "readIf" (read at construction) is set.
//
// RenderMute mutes the render output with a one-frame ramp on each change:
// off to on fades sample k of every channel by 1 - (k + 1) / N, on to off
// by (k + 1) / N, on and on gives zeros; products truncate toward zero.
//
// Threads: both run under the module's locks (Apply under both, Process on
// the render thread under the render lock). Nothing fails.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "media_engine/audio_processing/stages/pre_gain_applier.h"

namespace vela::media {
class MvxConfig;
}

namespace vela::media::apm {

class PreAmplifierSlot {
 public:
  explicit PreAmplifierSlot(std::shared_ptr<MvxConfig> config);
  ~PreAmplifierSlot();

  // `enabled` and `fixed_gain_factor` are the configuration's
  // pre_amplifier fields, `stored_gain` the audio information's.
  void Apply(bool enabled, float fixed_gain_factor, float stored_gain);
  // Null while disabled.
  PreGainApplier* applier() { return applier_.get(); }
  bool saved_gain_flag() const { return saved_gain_flag_; }

 private:
  const std::shared_ptr<MvxConfig> config_;
  const bool saved_gain_flag_;
  std::unique_ptr<PreGainApplier> applier_;
};

class RenderMute {
 public:
  // Logs the change; the next Process ramps to it.
  void SetMute(bool mute);
  bool mute() const { return mute_; }
  // In place over an interleaved int16 frame.
  void Process(int16_t* interleaved, size_t num_channels, size_t samples_per_channel);

 private:
  bool mute_ = false;
  bool previous_mute_ = false;
};

}  // namespace vela::media::apm
