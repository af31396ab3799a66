// VelaMos: the playout MOS estimators' common part. Every 10 ms mono
// playout frame (16, 32 or 48 kHz) is brought to 48 kHz, its level and 24
// log-mel energies (0-500 Hz) are kept per frame index, and every 501st
// frame closes a 5 s window that the estimator judges (vela_mos_impl.h,
// vela_mos_impl2.h) and hands to its observer as a VelaMosResult.
//
// Threads: not thread-safe. The owner constructs it and then calls Process
// from one task queue; the observer is called inside Process on it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <vector>

#include "common_audio/resampler/include/resampler.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/mos/mos_model_runner.h"

namespace vela::media {

// A window whose MOS could not be judged (speech without a ready model).
inline constexpr float kUnknownMos = -1.0f;

struct VelaMosResult {
  float mos = 5.0f;        // 1..5, or kUnknownMos
  float bad_ratio = 0;     // share of bad windows so far
  float int_ratio = 0;     // share of interference windows so far
  int32_t bad_windows = 0;
  int32_t int_windows = 0;
  int32_t bad_call = 0;
  int32_t int_call = 0;
  int32_t seg_type = -1;   // window class of VelaMosImpl2; -1 in VelaMosImpl
};

class VelaMosObserver {
 public:
  virtual ~VelaMosObserver() = default;
  virtual void OnMosResult(VelaMosResult result) = 0;
};

// A configuration section's thresholds, its hundredths and percents as
// fractions.
struct MosThresholds {
  explicit MosThresholds(const AudioVelaMosConfig& section)
      : bad_mos(float(section.bad_mos_thrs) / 100.0f),
        bad_ratio(float(section.bad_ratio_thrs) / 100.0f),
        int_ratio(float(section.inter_ratio_thrs) / 100.0f),
        int_ratio_limit(float(section.inter_ratio_thrs_re) / 100.0f) {}
  float bad_mos;          // a window below it is bad
  float bad_ratio;        // "badRaTh"
  float int_ratio;        // "inRaTh"
  float int_ratio_limit;  // "inRaThR"
};

// The shared front end: framing, level meter and log-mel features.
class VelaMos {
 public:
  static constexpr int kRate = 48000;
  static constexpr size_t kFrame = 480;            // 10 ms
  static constexpr size_t kFftLength = 1024;
  static constexpr size_t kFftWindow = 960;        // 20 ms periodic Hann
  static constexpr size_t kBins = kFftLength / 2 + 1;
  static constexpr size_t kWindowFrame = 500;      // the frame index that closes a window
  static constexpr uint64_t kWindowCapacity = 480000;
  static constexpr size_t kFrameSlots = 1002;
  static constexpr size_t kFeatureRows = 1000;
  static constexpr float kSilentDbfs = -90.0f;
  // Window counts wrap after a year of 5 s windows.
  static constexpr float kYearOfWindows = 6307200.0f;

  using FeatureRow = std::array<float, kMosBands>;
  using FilterBank = std::vector<std::array<float, kBins>>;

  // VelaMosImpl2 when "audioVelaMosConfigV2" "velaMos" is set, else
  // VelaMosImpl; an empty `config` reads the process-wide one.
  static std::unique_ptr<VelaMos> Create(std::shared_ptr<MvxConfig> config, VelaMosObserver* observer);

  virtual ~VelaMos();
  VelaMos(const VelaMos&) = delete;
  VelaMos& operator=(const VelaMos&) = delete;

  // One resampler per channel; the rate and frame count are not used.
  virtual void InitResamplers(int sample_rate_hz, size_t channels, size_t frames);
  // One 10 ms frame; anything but mono at 16, 32 or 48 kHz is ignored.
  virtual void Process(const int16_t* samples, int sample_rate_hz, size_t channels, int samples_per_channel);

  // Level in dBFS of n samples: 0 at or above full scale, -90 for silence.
  static float LevelDbfs(const int16_t* samples, size_t n);
  // The 24 triangular Slaney bands over `fmin_hz`..`fmax_hz` (0: Nyquist)
  // with area normalisation, at 48 kHz and 1024 bins.
  static FilterBank BuildMelFilterBank(float fmin_hz, float fmax_hz, bool htk);

  // For tests and the estimators.
  uint64_t window_samples() const { return window_samples_; }
  float level(size_t frame) const { return levels_[frame]; }
  const FeatureRow& features(size_t row) const { return features_[row]; }
  const VelaMosResult& last_result() const { return last_result_; }
  const MosModelRunner& model() const { return *runner_; }

 protected:
  VelaMos(std::shared_ptr<MvxConfig> config, VelaMosObserver* observer);

  // Binds the model from the model folder `model_rule` chooses
  // (constructors, after the estimator's own set-up).
  void BindModel(apm::QorvPathRule model_rule);
  // Called for each frame with its index, after its level is stored.
  virtual void Classify(const int16_t* frame, size_t index) = 0;
  // Judges the window at frame index `index` and resets it.
  virtual void Evaluate(size_t index) = 0;
  // The capacity reset: the window dropped without a judgement.
  virtual void DropWindow() = 0;

  // Mean of the stored levels of frames 0..index.
  float MeanLevel(size_t index) const;
  // The model's MOS of the window, or kUnknownMos when it did not run.
  float ModelMos(size_t index);
  // Sample counter 0, features zeroed, window MOS 5.0.
  void ResetWindow();
  // Hands the window MOS and the running figures to the observer.
  void Deliver(int32_t seg_type);
  MvxConfig& config() const;
  // The configuration, the process-wide one when none was given.
  std::shared_ptr<MvxConfig> shared_config() const { return GetMvxConfig(config_); }

  float window_mos_ = 5.0f;
  // The running figures both estimators report.
  uint64_t interference_windows_ = 0;
  float windows_ = 0;  // wraps after a year
  float bad_ = 0;
  float bad_ratio_ = 0;
  float int_ratio_ = 0;
  int32_t int_call_ = 0;
  int32_t bad_call_ = 0;

 private:
  void Analyze(const int16_t* frame, size_t n);
  void ComputeFrameFeatures(const int16_t* frame, size_t row);

  const std::shared_ptr<MvxConfig> config_;
  VelaMosObserver* const observer_;
  std::vector<std::unique_ptr<webrtc::Resampler>> resamplers_;
  std::array<int16_t, kFrame> frame_{};
  uint64_t window_samples_ = 0;
  VelaMosResult last_result_;
  std::vector<float> levels_;
  std::vector<float> analysis_;
  std::vector<float> hann_;
  std::vector<float> fft_;
  std::array<size_t, 34> fft_ip_{};
  std::array<float, kFftLength / 2> fft_w_{};
  FilterBank bank_;
  // Per band, the bins with a non-zero weight: [first, last).
  std::array<std::pair<size_t, size_t>, kMosBands> band_bins_{};
  std::vector<FeatureRow> features_;
  std::unique_ptr<MosModelRunner> runner_;
};

}  // namespace vela::media
