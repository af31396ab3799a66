// AgcManagerDirect3: a gain manager that steers only the digital
// compression gain of the gain control (fixed-digital mode) from a level it
// measures itself: a loudness histogram of the 16 kHz low band, weighted
// by voice probabilities (the release's pitch-based analysis, or with
// "qrvG2Config" "nn" the neural field detector). Once the histogram is
// full the gain is looked up in a 91-entry table (input level -90..0 dBFS)
// built from a seven-point curve ("qrvG2Config" "ps" .. "pe"; an invalid
// curve leaves a flat 9 dB), scaled down near a tracked noise floor, and
// applied in 0.05 dB steps with the limiter released at 6 dB and below
// ("dl"). A hold drives it to 0. It never touches the input volume.
//
// Threads: the capture thread, under the module's capture lock.
//
// Results: Initialize 0 (a refused gain-control set-up is logged with its
// name; the manager goes on with what the gain control took).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media_engine/audio_processing/apm/submodule_contracts.h"

namespace webrtc {
class LoudnessHistogram;
class PitchBasedVad;
class VadAudioProc;
}  // namespace webrtc

namespace vela::media {
class MvxConfig;
}

namespace vela::media::apm {

class VoiceFieldDetectionImpl;

// The gain curve's seven points: full-scale end ps, upper turn (put, gut),
// the middle's peak (pm, gm), the rise's start pdt and the floor pe (dBFS
// and dB).
struct GainCurve {
  int ps = -15, put = -35, gut = 7, pm = -60, gm = 24, pdt = -70, pe = -80;
};

// The table by input level (index = dBFS + 90): 0 below pe, rising to gm
// at pdt, gm up to pm, falling to gut at put and to 0 at ps, 0 above; each
// value rounded. Invalid points (ps above 0, levels not falling from ps to
// pe, pe below -90, gut not in 1..gm - 1) give 9 dB everywhere.
using GainTable = std::array<int, 91>;
bool BuildGainTable(const GainCurve& curve, GainTable& table);

// The noise floor the table's gain is scaled down near, in dBFS (-70..-25).
// Near means within 1 / scale dB (scale = 2 / offset, offset at least 2);
// once the floor is above -50 dB the gain shrinks in proportion there.
struct NoiseFloor {
  float level = -70.0f;
  float offset = 18.0f;
  float scale = 1.0f / 9;
  // The gain for a frame level (dBFS) with `table`, and the floor's next
  // value: 3 dB at or below the floor, where it stays.
  int Gain(const GainTable& table, int level_dbfs);
};

class AgcManagerDirect3 : public AgcManager {
 public:
  // `gain_control` is not owned and outlives this. An empty `config` is the
  // process's.
  AgcManagerDirect3(GainControl* gain_control, std::shared_ptr<MvxConfig> config);
  ~AgcManagerDirect3() override;
  AgcManagerDirect3(const AgcManagerDirect3&) = delete;
  AgcManagerDirect3& operator=(const AgcManagerDirect3&) = delete;

  int Initialize() override;
  void AnalyzePreProcess(const int16_t*, int, size_t) override {}
  // One 10 ms frame of 16 kHz audio; any other rate changes nothing (the
  // hold is not stored either).
  void Process(const int16_t* audio, size_t length, int sample_rate_hz, bool hold) override;
  void SetCaptureMuted(bool muted) override;
  bool capture_muted() const override { return muted_; }
  float voice_probability() const override { return static_cast<float>(last_probability_); }
  // The manager measures voice itself.
  void SetVoiceProbability(float) override {}

  const GainTable& gain_table() const { return table_; }
  int max_compression_gain() const { return max_compression_gain_; }
  const NoiseFloor& noise_floor() const { return floor_; }
  int compression_gain() const { return compression_; }
  // Where the compression gain is heading (0.05 dB a frame).
  int target_compression_gain() const { return target_compression_; }
  // Updates of the loudness histogram since its last reset (after each
  // table gain, Initialize and un-mute).
  int histogram_updates() const;

 private:
  int EnableFieldVad();
  int ConfigureGainControl();
  void AnalyzeFrame(const int16_t* audio, size_t length);
  bool ComputeTableGain(int* gain);
  void UpdateGain();
  void UpdateCompressor();

  GainControl* const gain_control_;
  const std::shared_ptr<MvxConfig> config_;
  const std::unique_ptr<webrtc::LoudnessHistogram> histogram_;
  const std::unique_ptr<webrtc::VadAudioProc> audio_proc_;
  const std::unique_ptr<webrtc::PitchBasedVad> pitch_vad_;
  std::unique_ptr<VoiceFieldDetectionImpl> field_detector_;
  GainTable table_{};
  NoiseFloor floor_;
  std::vector<double> probabilities_;
  bool limiter_release_ = true;       // "dl"
  bool gain_control_probability_ = false;  // "sa"
  int gain_control_target_ = 2;
  int max_compression_gain_ = 12;
  int target_compression_ = 5;
  int compression_ = 5;
  float compression_accumulator_ = 5.0f;
  double last_probability_ = 1.0;
  bool muted_ = false;
  bool check_on_next_process_ = true;
  bool hold_ = false;
  bool use_field_detector_ = false;
  double decision_threshold_ = 0.5;
  bool decision_threshold_enabled_ = false;
};

}  // namespace vela::media::apm
