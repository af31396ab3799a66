// MusicDetectionImpl2: the music detector over the outside library's music
// model (MusicDetectionCore). Each capture frame, merged to its full band,
// gives a probability; a smoothed value above 0.85 in 15 of the last 150
// frames switches music on, and 270 or fewer of the last 450 switch it
// off. After each reset it reports once, on the 300th frame, then every
// change from the 302nd on: "music detected" (18030) or "No music
// detected," (18029).
//
// Threads: no lock; the module calls it from its capture thread under its
// capture lock. Results: Initialize 0 or -1 (the core's); ProcessCaptureAudio
// the music state (0 or 1), -1 for a frame it does not take.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/submodule_contracts.h"
#include "media_engine/audio_processing/neural/neural_detectors.h"
#include "media_engine/audio_processing/detectors/detector_events.h"
#include "media_engine/stats/stats_registry_interface.h"

namespace vela::media::apm {

class MusicDetectionImpl2 : public MusicDetector {
 public:
  static constexpr float kThreshold = 0.85f;
  static constexpr int kOnsetWindow = 150;
  static constexpr int kOnsetNeeded = 15;  // at least
  static constexpr int kHoldWindow = 450;
  static constexpr int kHoldNeeded = 270;  // more than
  static constexpr int kFirstReportFrame = 300;

  // An empty `config` reads the process configuration; events go to
  // `statistics` (none: dropped).
  MusicDetectionImpl2(std::shared_ptr<MvxConfig> config, DetectorEventSink statistics);
  ~MusicDetectionImpl2() override;

  // The count is ignored: the model takes channel 0.
  int Initialize(size_t num_channels, int sample_rate_hz) override;
  int ProcessCaptureAudio(AudioBufferExt* audio) override;
  float ProcessFrame(const int16_t* samples, size_t count) override;
  int Enable(bool enable) override;
  bool is_enabled() const override { return core_.is_enabled(); }
  int SetBandConversion(bool, bool) override { return 0; }
  void SetCaptureUsed(bool) override {}

  // Zeroes the model's input and the decision, restarts the report count.
  void Reset();
  bool music() const { return music_; }

 private:
  void Update(float probability);
  void ReportIfNeeded();
  void Report();
  void ClearDecision();
  // The decision and report count as after a reset, the core left alone.
  void RestartDecision();

  const DetectorEventSink statistics_;
  MusicDetectionCore core_;
  bool initialized_ = false;
  int sample_rate_hz_ = 0;
  std::unique_ptr<AudioBufferExt> buffer_;
  std::vector<int16_t> frame16_;

  std::array<float, kOnsetWindow> onset_{};
  int onset_count_ = 0;
  int onset_index_ = 0;
  std::array<float, kHoldWindow> hold_{};
  int hold_count_ = kHoldWindow;
  int hold_index_ = 0;
  float smoothed_ = 0.0f;
  bool first_smoothing_ = true;
  bool music_ = false;
  int frame_counter_ = 0;
  bool first_report_mode_ = false;
  bool last_reported_ = false;
};

}  // namespace vela::media::apm
