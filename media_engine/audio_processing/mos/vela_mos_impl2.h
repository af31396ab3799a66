// VelaMosImpl2: the second playout MOS estimator ("audioVelaMosConfigV2").
// Each frame's score from the rendered-audio field voice detector (absent
// without the outside library: every score 0) and its level count speech,
// noise and loud frames; a window is noise-dominated (class 1, MOS from the
// level), speech-dominated (2) or active (0) (MOS from the model, unknown
// without one) or inactive (-1, from the level). Flags from 15 s on.
//
// Threads: as VelaMos.
#pragma once

#include "media_engine/audio_processing/mos/vela_mos.h"
#include "media_engine/audio_processing/neural/neural_detectors.h"

namespace vela::media {

class VelaMosImpl2 : public VelaMos {
 public:
  VelaMosImpl2(std::shared_ptr<MvxConfig> config, VelaMosObserver* observer);
  ~VelaMosImpl2() override;

  bool has_detector() const { return detector_ != nullptr; }

 private:
  void Classify(const int16_t* frame, size_t index) override;
  void Evaluate(size_t index) override;
  void DropWindow() override;
  void UpdateCallFlags(float a, float b);

  const MosThresholds thresholds_;
  std::unique_ptr<apm::VoiceFieldDetectionImpl> detector_;
  uint64_t speech_ = 0;
  uint64_t noise_ = 0;
  uint64_t loud_ = 0;
  // Windows with a MOS: the shares' base (W + 1 while the model runs).
  float judged_ = 0;
};

}  // namespace vela::media
