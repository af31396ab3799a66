// The online pitch tracker and its post-processing. The tracker
// down-samples the audio, measures the normalised cross-correlation (NCCF)
// of every 10 ms frame at every lag of the search range, interpolates it
// onto a logarithmic lag grid and picks one lag per frame by a Viterbi
// search that grows with every chunk; the post-processor turns the
// (NCCF, pitch) frames into the voicing feature, the mean-normalised log
// pitch and its delta.
//
// Long streams: once every surviving path of the search has merged, the
// frames before the merge point are final; their search records, and the
// post-processor's noise values and window statistics that no later read
// can reach, are dropped, so memory stays flat however long the input.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "speech/feature_options.h"
#include "speech/matrix.h"
#include "speech/resample.h"

namespace vela::speech {

// Errors naming the option (prefix `key`, say "Waveform2Pitch::") for values
// the tracker cannot work with: no window or shift sample at the analysis
// rate, a search range or lag grid that is empty or too large, a low-pass
// cutoff the rates cannot carry, filter widths below 1.
void CheckPitchOptions(const PitchOptions& opts, const std::string& key);
void CheckPitchPostOptions(const PitchPostOptions& opts, const std::string& key);

// lags[0] = 1/max_f0, each next one (1 + delta_pitch) times longer, up to
// 1/min_f0, in seconds.
std::vector<float> BuildLagGrid(float min_f0, float max_f0, float delta_pitch);

struct PitchPathEntry {
  int32_t lag_index = 0;
  float nccf = 0.0f;
};

// One frame of the Viterbi search: each state's back-pointer into the
// frame before and its voicing NCCF.
class ViterbiFrame {
 public:
  struct State {
    int32_t back = 0;
    float pov_nccf = 0.0f;
  };
  using Bounds = std::vector<std::pair<int32_t, int32_t>>;

  explicit ViterbiFrame(int32_t states) : states_(static_cast<size_t>(states)) {}

  void StoreVoicingNccf(const float* row);
  // This frame's back-pointers and forward costs `cur` from the previous
  // frame's costs `prev`; `bounds` is the caller's scratch, reused from
  // frame to frame. Each state's predecessor search starts from its
  // neighbour's result, so the work stays near linear in the states.
  void Advance(const PitchOptions& opts, const float* nccf, const std::vector<float>& lags,
               const std::vector<float>& prev, Bounds* bounds, std::vector<float>* cur);

  const std::vector<State>& states() const { return states_; }
  int32_t best_state = -1;  // this frame's state on the current best path

 private:
  std::vector<State> states_;
};

// The tracker behind PitchFeatureSource.
class PitchTracker {
 public:
  explicit PitchTracker(const PitchOptions& opts);

  void AcceptSamples(const float* samples, int64_t n);
  void InputFinished();
  int32_t FramesReady() const;
  bool IsFinalFrame(int32_t t) const;
  // out[0] = NCCF, out[1] = pitch in Hz.
  void ReadFrame(int32_t t, float* out) const;

  // Frames before this are final and their search records are gone; the
  // caller may drop its own records of frames it will not read again.
  int32_t first_open_frame() const { return frame_base_ + 1; }
  // Frames the search holds (the pseudo-frame counted): flat once merged.
  size_t held_frames() const { return frames_.size(); }
  size_t held_path() const { return path_.size(); }
  // Frames that the pruning may not drop: the post-processor's reads.
  void KeepFrom(int32_t t) { keep_from_ = t; }
  // The search fixes its best path past this many frames without a merge.
  void set_merge_limit(int32_t frames) { merge_limit_ = frames; }
  void set_pruning(bool on) { pruning_ = on; }
  // Frames whose path the merge limit fixed: the only ones whose pitch may
  // differ from the full search's.
  int64_t frames_fixed_unmerged() const { return fixed_unmerged_; }

  int32_t first_lag() const { return first_lag_; }
  int32_t last_lag() const { return last_lag_; }
  const std::vector<float>& lags() const { return lags_; }
  int32_t window_shift() const { return shift_; }
  int32_t window_size() const { return size_; }
  // Frames the search can take, before the end of the input, from the
  // first `input_samples` samples (window, longest lag and down-sampler).
  int64_t FramesOfInput(int64_t input_samples) const;
  int32_t input_rate() const { return down_->input_rate(); }
  double forward_cost_remainder() const { return remainder_; }

 private:
  struct NccfRecord {
    std::vector<float> row;
    float mean_norm = 0.0f;
    float mean_square = 0.0f;
  };

  int32_t NumFrames() const { return frame_base_ + static_cast<int32_t>(frames_.size()); }
  int64_t FramesAvailable(int64_t n) const;
  void CutFrame(const std::vector<float>& d, int64_t s, float* window, int32_t length);
  void KeepTail(const std::vector<float>& d);
  void RecomputeBacktraces();
  void TraceBack(int32_t best);
  int32_t SettledLatency(int32_t limit) const;
  // The newest frame after the oldest held at which every path from the
  // newest states has merged (-1 when none has).
  int32_t MergeFrame() const;
  void Prune();
  PitchPathEntry& Path(int32_t t) { return path_[static_cast<size_t>(t - path_base_)]; }
  const PitchPathEntry& Path(int32_t t) const { return path_[static_cast<size_t>(t - path_base_)]; }

  PitchOptions opts_;
  int32_t first_lag_ = 0;
  int32_t last_lag_ = 0;
  int32_t shift_ = 0;
  int32_t size_ = 0;
  std::vector<float> lags_;
  std::unique_ptr<PointResampler> lag_resampler_;
  std::unique_ptr<StreamResampler> down_;
  // frames_[i] is frame frame_base_ + i; frame -1 is the pseudo-frame.
  std::deque<ViterbiFrame> frames_;
  int32_t frame_base_ = -1;
  std::vector<NccfRecord> records_;
  int32_t latency_ = 0;
  std::vector<float> forward_costs_;
  double remainder_ = 0.0;
  // path_[i] is frame path_base_ + i.
  std::deque<PitchPathEntry> path_;
  int32_t path_base_ = 0;
  int32_t path_frames_ = 0;
  bool finished_ = false;
  double sum_squares_ = 0.0;
  double sum_ = 0.0;
  int64_t processed_ = 0;
  std::vector<float> tail_;
  std::vector<float> scratch_;
  bool pruning_ = true;
  int32_t keep_from_ = 0;
  int32_t merge_limit_ = 1000;
  int64_t fixed_unmerged_ = 0;
  // Per-call work arrays.
  std::vector<float> d_;
  std::vector<float> window_;
  std::vector<float> inner_;
  std::vector<float> norm_;
  std::vector<float> z_;
  std::vector<float> next_costs_;
  ViterbiFrame::Bounds bounds_;
};

// The online-feature face of the tracker: 2 values a frame.
class PitchFeatureSource {
 public:
  explicit PitchFeatureSource(const PitchOptions& opts) : tracker_(opts) {}
  virtual ~PitchFeatureSource() = default;
  virtual int32_t Dimension() const { return 2; }
  virtual int32_t FramesReady() const { return tracker_.FramesReady(); }
  virtual bool IsFinalFrame(int32_t t) const { return tracker_.IsFinalFrame(t); }
  virtual void ReadFrame(int32_t t, float* out) const { tracker_.ReadFrame(t, out); }
  void AcceptSamples(const float* samples, int64_t n) {
    accepted_ += n;
    tracker_.AcceptSamples(samples, n);
  }
  void InputFinished() { tracker_.InputFinished(); }
  PitchTracker& tracker() { return tracker_; }
  const PitchTracker& tracker() const { return tracker_; }
  // Input samples taken so far.
  int64_t accepted() const { return accepted_; }

 private:
  PitchTracker tracker_;
  int64_t accepted_ = 0;
};

// The probability of voicing of an NCCF value.
float VoicingProbability(float nccf);

class PitchPostProcessor {
 public:
  // The delta-pitch noise comes from a private generator started at `seed`.
  PitchPostProcessor(const PitchPostOptions& opts, PitchFeatureSource* source, uint32_t seed);

  int32_t Dimension() const { return dim_; }
  int32_t FramesReady() const;
  bool IsFinalFrame(int32_t t) const;
  // Frame t into Dimension() floats: [voicing, normalised log pitch, delta
  // log pitch, raw log pitch], those enabled. Tells the tracker which
  // frames later reads can still reach.
  void ReadFrame(int32_t t, float* out);

  // A normal deviate from the private generator (Box-Muller over two
  // 31-bit draws).
  float GaussianDraw();

  size_t held_noise() const { return noise_.size(); }
  size_t held_stats() const { return stats_.size(); }

 private:
  struct WindowStats {
    int32_t frames_seen = -1;
    bool finished = false;
    double sum_pov = 0.0;
    double sum_log_pitch = 0.0;
  };
  void UpdateStats(int32_t t);
  float Nccf(int32_t t) const;
  float Pitch(int32_t t) const;
  WindowStats& Stats(int32_t t) { return stats_[static_cast<size_t>(t - stats_base_)]; }
  // Drops noise values and statistics before the first frame a read can
  // still reach.
  void Prune(int32_t d);

  PitchPostOptions opts_;
  PitchFeatureSource* source_;
  int32_t dim_ = 0;
  std::vector<float> kernel_;  // order 1, offsets -2..2
  std::deque<float> noise_;
  int32_t noise_base_ = 0;
  std::deque<WindowStats> stats_;
  int32_t stats_base_ = 0;
  std::mt19937 generator_;
  std::vector<float> log_pitch_;
};

}  // namespace vela::speech
