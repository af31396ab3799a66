// VoiceDetectionReport: the module's voice presence report. Per 10 ms
// capture frame it tracks a fast and a slow level of the output and, with
// the frame's voice flag, raises "detected voice presence" (18013) once
// sustained, clearly rising speech has been seen, and, while the switch
// "audio_oryx_vad" is on, "mic level low" (18021) whenever voice stays too
// quiet. Settings come from "vpConfig" at each Reset.
//
// Threads: no lock; the module calls it from its capture thread under its
// capture lock. Nothing fails: settings out of range fall back.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/submodule_contracts.h"
#include "media_engine/audio_processing/detectors/detector_events.h"
#include "media_engine/stats/stats_registry_interface.h"

namespace vela::media::apm {

class VoiceDetectionReport : public VoiceReport {
 public:
  // An empty `config` reads the process configuration; events go to
  // `statistics` (none: dropped).
  VoiceDetectionReport(std::shared_ptr<MvxConfig> config, DetectorEventSink statistics);
  ~VoiceDetectionReport() override;

  void Reset() override;
  void SetEnabled(bool enabled) override;
  // `level_dbfs`: dB below full scale (0 or more); `voice`: 0 or 1.
  void Update(int level_dbfs, int voice) override;

  float fast_level() const { return fast_; }
  float slow_level() const { return slow_; }

 private:
  struct Settings {
    int window = 100;
    int reserve = 500;
    float ratio = 0.5f;
    int energy = -40;
    int short_mean = -50;
    int rise = 5;
  };
  void CheckMicLevel(int voice, float level);
  void ClearPresence();

  const std::shared_ptr<MvxConfig> config_;
  const DetectorEventSink statistics_;
  Settings settings_;
  bool enabled_ = false;
  float fast_ = 0.0f;
  float slow_ = 0.0f;
  int warm_up_ = 0;
  std::deque<uint8_t> presence_;
  int presence_sum_ = 0;
  int hold_ = 0;
  bool reported_ = false;
  std::deque<uint8_t> mic_level_;
  int mic_level_sum_ = 0;
};

}  // namespace vela::media::apm
