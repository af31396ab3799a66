// VelaMosImpl: the default playout MOS estimator ("audioVelaMosConfig").
// Frames are voiced, quiet or silent by the oryx voice detector's raw-frame
// decision and an adaptive level threshold; a window is interference (much
// quiet voice), little speech (MOS from the level) or speech (MOS from the
// model, unknown without one). Call flags from the twelfth window on.
//
// Threads: as VelaMos.
#pragma once

#include <mutex>

#include "media_engine/audio_processing/detectors/voice_detection_impl2.h"
#include "media_engine/audio_processing/mos/vela_mos.h"

namespace vela::media {

class VelaMosImpl : public VelaMos {
 public:
  VelaMosImpl(std::shared_ptr<MvxConfig> config, VelaMosObserver* observer);
  ~VelaMosImpl() override;

  float level_threshold() const { return threshold_; }

 private:
  void Classify(const int16_t* frame, size_t index) override;
  void Evaluate(size_t index) override;
  void DropWindow() override;

  const MosThresholds thresholds_;
  std::recursive_mutex lock_;
  std::unique_ptr<apm::VoiceDetectionImpl2> detector_;
  std::vector<int> voiced_;
  std::vector<int> quiet_;
  float threshold_ = -45.0f;
  float smoothed_ = -30.0f;
  uint64_t voiced_frames_ = 0;
  uint64_t quiet_runs_ = 0;
  float evaluated_ = 0;
};

}  // namespace vela::media
