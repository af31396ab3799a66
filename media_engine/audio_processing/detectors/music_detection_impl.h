// MusicDetectionImpl: a music detector over the music-detector engines a
// provider in the process gives (CreateMusicDetector and
// DestoryMusicDetector, found among the process's own symbols). Channel 0
// of each capture frame goes to its engine at 48 kHz while capture output
// is used; the first detection raises "detected music" (18028) and is the
// only one in the detector's life.
//
// Threads: no lock; the module calls it from its capture thread under its
// capture lock. Results: Initialize and Reset 0, or kFailed (-2) with one
// line; ProcessCaptureAudio 0 for a frame the engine saw, kSkipped (-1)
// otherwise; the others 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/submodule_contracts.h"
#include "media_engine/rtc_base/dynamic_load_lib.h"
#include "media_engine/audio_processing/detectors/detector_events.h"
#include "media_engine/stats/stats_registry_interface.h"

namespace webrtc {
class Resampler;
}

namespace vela::media::apm {

struct MusicEngineParams {
  float threshold = 0.98f;
  int32_t window = 500;
};

// What the provider's engines are, as this detector calls them.
class MusicDetectorEngine {
 public:
  virtual ~MusicDetectorEngine() = default;
  // Non-zero on success.
  virtual int Init(const char* model_folder, int sample_rate_hz, const MusicEngineParams* params) = 0;
  // 1 when the frame carries music.
  virtual int Process(const int16_t* samples, int count) = 0;
};

// The provider's two entries: 0 on success with the engine written.
using CreateMusicDetectorFn = int (*)(MusicDetectorEngine** engine);
using DestoryMusicDetectorFn = void (*)(MusicDetectorEngine* engine);

struct MusicProviderEntries {
  CreateMusicDetectorFn create = nullptr;
  DestoryMusicDetectorFn destroy = nullptr;
};

class MusicDetectionImpl : public MusicDetector {
 public:
  enum Result : int { kOk = 0, kSkipped = -1, kFailed = -2 };

  // An empty `config` reads the process configuration; events go to
  // `statistics` (none: dropped). The entries are the process's own.
  MusicDetectionImpl(std::shared_ptr<MvxConfig> config, DetectorEventSink statistics);
  // With given entries (tests: a provider missing).
  MusicDetectionImpl(std::shared_ptr<MvxConfig> config, DetectorEventSink statistics,
                     MusicProviderEntries entries);
  ~MusicDetectionImpl() override;
  MusicDetectionImpl(const MusicDetectionImpl&) = delete;
  MusicDetectionImpl& operator=(const MusicDetectionImpl&) = delete;

  // One channel whatever the count; 16, 32 or 48 kHz.
  int Initialize(size_t num_channels, int sample_rate_hz) override;
  int ProcessCaptureAudio(AudioBufferExt* audio) override;
  float ProcessFrame(const int16_t* samples, size_t count) override;
  int Enable(bool enable) override;
  bool is_enabled() const override { return enabled_; }
  int SetBandConversion(bool split_after, bool merge_before) override;
  void SetCaptureUsed(bool used) override;

  int Reset();
  MusicEngineParams params() const { return params_; }

 private:
  void DestroyEngines();

  const std::shared_ptr<MvxConfig> config_;
  const DetectorEventSink statistics_;
  vela::base::DynamicLoadLib loader_;
  MusicProviderEntries entries_;
  bool enabled_ = false;
  bool capture_used_ = false;
  size_t num_channels_ = 1;
  int sample_rate_hz_ = 0;
  bool merge_before_ = false;
  bool initialized_ = false;
  bool first_work_logged_ = false;
  int report_limit_ = 1;
  int reports_ = 0;
  std::string model_folder_;
  MusicEngineParams params_;
  std::vector<MusicDetectorEngine*> engines_;
  std::vector<std::unique_ptr<webrtc::Resampler>> resamplers_;
  std::unique_ptr<AudioBufferExt> buffer_;
  std::vector<int16_t> frame16_;
  int16_t frame48_[480] = {};
};

}  // namespace vela::media::apm
