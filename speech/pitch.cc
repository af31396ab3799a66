/*
 * Turns a stream of audio samples into pitch features in two stages. The tracker down-samples the
 * input, correlates each frame with lagged copies of itself, interpolates the result onto a
 * geometric lag grid, and runs a Viterbi search whose cheapest path gives one lag and one
 * correlation per frame. The post-processor pulls those pairs through a source object, derives
 * voicing, normalized, delta and raw log-pitch values, and tells the tracker which frames it still
 * needs. Samples arrive through AcceptSamples, then InputFinished flushes the shortened last
 * windows and drops the reported latency to zero.
 */
#include "speech/pitch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

// Lags and window samples the tracker takes on.
constexpr int64_t kMaxLags = 4096;
constexpr int64_t kMaxWindow = 1 << 16;
// Correlation products a frame (the defaults take 7500).
constexpr int64_t kMaxProducts = 1 << 21;

// Single-precision sum in index order.
float Dot(const float* a, const float* b, int32_t n) {
  // The sum stays in float and in index order; reordering it or widening the accumulator would
  // change the low bits of the correlations.
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Casting a NaN, an infinity or an out-of-range double to an integer is undefined, so such values
// become the largest int64, which the upper limits in CheckPitchOptions then reject.
int64_t Truncated(double v) {
  return std::isfinite(v) && std::fabs(v) < 4e18 ? static_cast<int64_t>(v) : std::numeric_limits<int64_t>::max();
}

// The fraction is dropped, not rounded: 4000 Hz and 2.6 ms give 10.4, hence 10 samples.
int64_t WindowSamples(float rate, float ms) { return Truncated(double{rate} * 0.001 * double{ms}); }

// The measured lag range [a, b] at the analysis rate.
std::pair<int64_t, int64_t> LagRange(const PitchOptions& o) {
  // Half the interpolation filter's width, in seconds. The measured range is widened by it at both
  // ends so that the outermost grid lags still have neighbours to interpolate from. With width 5
  // at 4000 Hz it is 2.5 samples, so 50 to 400 Hz (lags 80 down to 10) measures ceil(7.5) = 8 to
  // floor(82.5) = 82.
  const float c = static_cast<float>(o.upsample_filter_width) / (2.0f * o.resample_freq);
  const float shortest = 1.0f / o.max_f0 - c;
  const float longest = 1.0f / o.min_f0 + c;
  const double a = std::ceil(double{o.resample_freq} * double{shortest});
  const double b = std::floor(double{o.resample_freq} * double{longest});
  return {Truncated(a), Truncated(b)};
}

bool Differ(float a, float b) {
  if (a == b) return false;
  const float d = std::fabs(a - b);
  return !std::isfinite(d) || d > 0.01f * (std::fabs(a) + std::fabs(b));
}

}  // namespace

// Range tests are mostly written as a negated "in range", because any comparison with NaN is false
// and the negation then rejects it. The order matters too: rates are checked before the window
// sizes and lags computed from them. The key is a prefix for the option names in the messages.
void CheckPitchOptions(const PitchOptions& o, const std::string& key) {
  if (!(o.samp_freq >= 1.0f) || !(o.samp_freq <= 1e6f))
    SPEECH_FAIL("Init", key << "sample-frequency " << o.samp_freq << " must lie in 1..1000000 Hz");
  if (!(o.resample_freq >= 1.0f) || !(o.resample_freq <= 1e6f))
    SPEECH_FAIL("Init", key << "resample-frequency " << o.resample_freq << " must lie in 1..1000000 Hz");
  // The down-sampler runs between the whole-number rates.
  if (!(o.lowpass_cutoff > 0.0f) || !(2.0f * o.lowpass_cutoff < std::floor(o.resample_freq)) ||
      !(2.0f * o.lowpass_cutoff < std::floor(o.samp_freq)))
    SPEECH_FAIL("Init", key << "lowpass-cutoff " << o.lowpass_cutoff
                            << " must be above 0 and below half of sample-frequency and resample-frequency");
  if (o.lowpass_filter_width < 1 || o.lowpass_filter_width > 1024)
    SPEECH_FAIL("Init", key << "lowpass-filter-width " << o.lowpass_filter_width << " must lie in 1..1024");
  if (o.upsample_filter_width < 1 || o.upsample_filter_width > 1024)
    SPEECH_FAIL("Init", key << "upsample-filter-width " << o.upsample_filter_width << " must lie in 1..1024");
  const int64_t shift = WindowSamples(o.resample_freq, o.frame_shift_ms);
  if (shift < 1 || shift > kMaxWindow)
    SPEECH_FAIL("Init", key << "frame-shift " << o.frame_shift_ms << " ms gives a window shift of " << shift
                            << " samples at resample-frequency " << o.resample_freq << "; 1.." << kMaxWindow);
  const int64_t size = WindowSamples(o.resample_freq, o.frame_length_ms);
  if (size < 1 || size > kMaxWindow)
    SPEECH_FAIL("Init", key << "frame-length " << o.frame_length_ms << " ms gives a window of " << size
                            << " samples at resample-frequency " << o.resample_freq << "; 1.." << kMaxWindow);
  if (!(o.min_f0 > 0.0f) || !(o.max_f0 > o.min_f0) || !std::isfinite(o.max_f0))
    SPEECH_FAIL("Init", key << "min-f0 " << o.min_f0 << " and " << key << "max-f0 " << o.max_f0
                            << " must satisfy 0 < min-f0 < max-f0");
  // The lower end goes negative when the filter reaches past lag zero: at 4000 Hz with width 5, a
  // max-f0 of 4000 gives 1 - 2.5 = -1.5, which rounds up to -1 and is refused.
  const auto [a, b] = LagRange(o);
  if (a < 0 || b < a || b - a + 1 > kMaxLags || b > kMaxWindow)
    SPEECH_FAIL("Init", key << "min-f0 " << o.min_f0 << " and " << key << "max-f0 " << o.max_f0 << " measure lags "
                            << a << ".." << b << "; at most " << kMaxLags << " lags from 0");
  // Both factors are already bounded here, so the product cannot overflow. 75 lags times a
  // 100-sample window is 7500.
  if ((b - a + 1) * size > kMaxProducts)
    SPEECH_FAIL("Init", key << "frame-length " << o.frame_length_ms << " ms over the lags of " << key << "min-f0 "
                            << o.min_f0 << " to " << key << "max-f0 " << o.max_f0 << " takes " << (b - a + 1) * size
                            << " products a frame; at most " << kMaxProducts);
  // Estimates the length of the grid BuildLagGrid will make, as the log of the frequency ratio
  // over the log of one step. 50 to 400 Hz with a step of 0.005 gives about 2.079 / 0.004988, or
  // 417 lags.
  if (!(o.delta_pitch > 0.0f) || !(std::log(double{o.max_f0} / o.min_f0) / std::log1p(double{o.delta_pitch}) <
                                    double{kMaxLags}))
    SPEECH_FAIL("Init", key << "delta-pitch " << o.delta_pitch << " gives more than " << kMaxLags
                            << " lags between min-f0 and max-f0");
  // These values go straight into sample filtering and path costs, where one NaN would make the
  // cost comparisons false and leave the search without meaning.
  if (!std::isfinite(o.nccf_ballast) || !std::isfinite(o.penalty_factor) || !std::isfinite(o.soft_min_f0) ||
      !std::isfinite(o.preemph_coeff))
    SPEECH_FAIL("Init", key << "nccf-ballast, penalty-factor, soft-min-f0 and preemphasis-coefficient must be finite");
}

void CheckPitchPostOptions(const PitchPostOptions& o, const std::string& key) {
  // With every feature off the output dimension would be zero, which the PitchPostProcessor
  // constructor asserts against.
  if (!o.add_pov_feature && !o.add_normalized_log_pitch && !o.add_delta_pitch && !o.add_raw_log_pitch)
    SPEECH_FAIL("Init", key << "add-pov-feature, add-normalized-log-pitch, add-delta-pitch and add-raw-log-pitch "
                               "are all off: no pitch feature");
  if (o.normalization_left_context < 0 || o.normalization_right_context < 0)
    SPEECH_FAIL("Init", key << "normalization-left-context " << o.normalization_left_context << " and " << key
                            << "normalization-right-context " << o.normalization_right_context
                            << " must not be negative");
  if (o.delta_window < 1 || o.delta_window > 999)
    SPEECH_FAIL("Init", key << "delta-window " << o.delta_window << " must lie in 1..999");
  if (o.delay < 0 || o.delay > (1 << 20)) SPEECH_FAIL("Init", key << "delay " << o.delay << " must lie in 0..2^20");
}

std::vector<float> BuildLagGrid(float min_f0, float max_f0, float delta_pitch) {
  std::vector<float> lags;
  const float longest = 1.0f / min_f0;
  for (float lag = 1.0f / max_f0; lag <= longest;) {
    lags.push_back(lag);
    const float next = static_cast<float>(double{lag} * (1.0 + double{delta_pitch}));
    // Without this exit a step too small to change the float would push the same lag forever.
    if (!(next > lag)) break;  // a step below the float resolution
    lag = next;
  }
  return lags;
}

// ---------------------------------------------------------------------------
// ViterbiFrame

void ViterbiFrame::StoreVoicingNccf(const float* row) {
  // Keeps the correlation computed without ballast beside the state. Advance does not use it;
  // TraceBack copies the value of the chosen state into the path.
  for (size_t i = 0; i < states_.size(); ++i) states_[i].pov_nccf = row[i];
}

// One Viterbi step. For each state i it finds the previous state j with the least squared-jump
// penalty plus accumulated cost, and records j as the back-pointer. Because the penalty is a
// parabola in j - i, the best j does not decrease as i grows, so a bound found for one state also
// limits its neighbours and a full q by q search is usually avoided.
void ViterbiFrame::Advance(const PitchOptions& opts, const float* nccf, const std::vector<float>& lags,
                           const std::vector<float>& prev, Bounds* bounds, std::vector<float>* cur_costs) {
  const int32_t q = static_cast<int32_t>(states_.size());
  ToolkitAssert(lags.size() == states_.size() && prev.size() == states_.size());
  std::vector<float>& cur = *cur_costs;
  cur.resize(states_.size());
  // Squared log step times the penalty weight, so that (j - i)^2 * factor is the weighted square
  // of the log-pitch jump.
  const float factor =
      static_cast<float>(std::pow(std::log(1.0 + double{opts.delta_pitch}), 2.0)) * opts.penalty_factor;
  auto cost = [&](int32_t j, int32_t i) { return static_cast<float>((j - i) * (j - i)) * factor + prev[j]; };
  // The bounds are rewritten for every state below; the caller passes the same object again just
  // to reuse its storage.
  if (bounds->empty()) bounds->resize(states_.size());
  Bounds& bd = *bounds;

  // First pass: start from the previous state's answer and climb while the cost falls. It may stop
  // at a local minimum, but all candidates it passed were dearer, so best_j is a valid lower
  // bound. With factor 1 and prev {0, 5, -10}, state 0 stops at j = 0 because j = 1 costs 6.
  int32_t last = 0;
  for (int32_t i = 0; i < q; ++i) {
    int32_t best_j = last;
    float best = cost(last, i);
    for (int32_t j = last + 1; j < q; ++j) {
      const float c = cost(j, i);
      if (!(c < best)) break;
      best = c;
      best_j = j;
    }
    states_[i].back = best_j;
    cur[i] = best;
    bd[i] = {best_j, q - 1};
    last = best_j;
  }

  for (int32_t iter = 0; iter < q; ++iter) {
    bool changed = false;
    // Even sweeps run from the highest state down, tightening upper bounds; odd sweeps run up,
    // tightening lower bounds. In the example above, the first downward sweep tries j = 2 for
    // state 0, finds 4 - 10 = -6 and replaces the earlier 0.
    if (iter % 2 == 0) {
      last = q - 1;
      for (int32_t i = q - 1; i >= 0; --i) {
        const int32_t lower = bd[i].first;
        const int32_t upper = std::min(last, bd[i].second);
        // Either one candidate is left or the current answer already sits on the upper bound, so
        // no scan is needed; the bound is still handed on to the next state.
        if (upper == lower || states_[i].back == upper) {
          last = upper == lower ? lower : upper;
          continue;
        }
        float best = cur[i];
        const int32_t initial = states_[i].back;
        int32_t best_j = initial;
        // The two lowest candidates are skipped because the first pass set its lower bound after
        // pricing that state and the one above it.
        for (int32_t j = upper; j > lower + 1; --j) {
          const float c = cost(j, i);
          if (c < best) {
            best = c;
            best_j = j;
          } else if (best_j > j) {
            break;
          }
        }
        bd[i].second = best_j;
        if (best_j != initial) {
          cur[i] = best;
          states_[i].back = best_j;
          changed = true;
        }
        last = best_j;
      }
    } else {
      last = 0;
      for (int32_t i = 0; i < q; ++i) {
        const int32_t lower = std::max(last, bd[i].first);
        const int32_t upper = bd[i].second;
        if (upper == lower || states_[i].back == lower) {
          last = lower;
          continue;
        }
        float best = cur[i];
        const int32_t initial = states_[i].back;
        int32_t best_j = initial;
        // Mirror image of the downward scan: candidates rise from the lower bound, and the top two
        // are left out.
        for (int32_t j = lower; j < upper - 1; ++j) {
          const float c = cost(j, i);
          if (c < best) {
            best = c;
            best_j = j;
          } else if (best_j < j) {
            break;
          }
        }
        bd[i].first = best_j;
        if (best_j != initial) {
          cur[i] = best;
          states_[i].back = best_j;
          changed = true;
        }
        last = best_j;
      }
    }
    // A sweep that moves no back-pointer ends the search; q sweeps is the hard cap.
    if (!changed) break;
  }

  // Forgetting the old choice matters when a frame is scored a second time: TraceBack stops at a
  // frame whose best_state already matches, and would otherwise leave the older path in place.
  best_state = -1;
  // The local cost depends on i alone, so it cannot affect which predecessor wins and is added
  // after the search. The soft_min_f0 term charges long lags more: with 10 and a correlation of
  // 0.9, a lag of 0.0025 s costs 0.1 + 0.0225 = 0.1225, and 0.02 s costs 0.28.
  for (int32_t i = 0; i < q; ++i) {
    float local = 1.0f;
    local -= nccf[i];
    local += opts.soft_min_f0 * lags[i] * nccf[i];
    cur[i] += local;
  }
}

// ---------------------------------------------------------------------------
// PitchTracker

PitchTracker::PitchTracker(const PitchOptions& opts) : opts_(opts) {
  // Must come first: the int32 casts and buffer sizes below rely on the ranges checked here.
  CheckPitchOptions(opts_, "");
  const float fr = opts_.resample_freq;
  shift_ = static_cast<int32_t>(WindowSamples(fr, opts_.frame_shift_ms));
  size_ = static_cast<int32_t>(WindowSamples(fr, opts_.frame_length_ms));
  down_ = std::make_unique<StreamResampler>(static_cast<int32_t>(opts_.samp_freq), static_cast<int32_t>(fr),
                                            opts_.lowpass_cutoff, opts_.lowpass_filter_width);
  const auto [a, b] = LagRange(opts_);
  first_lag_ = static_cast<int32_t>(a);
  last_lag_ = static_cast<int32_t>(b);
  lags_ = BuildLagGrid(opts_.min_f0, opts_.max_f0, opts_.delta_pitch);
  std::vector<float> offsets(lags_.size());
  // Row 0 of the correlation matrix stands for first_lag_, so grid lags are shifted to count from
  // it. With first_lag_ 8 at 4000 Hz, a lag of 0.0025 s becomes 0.0005 s, which is row 2, that is
  // lag 10.
  for (size_t k = 0; k < lags_.size(); ++k) offsets[k] = lags_[k] - static_cast<float>(first_lag_) / fr;
  lag_resampler_ = std::make_unique<PointResampler>(last_lag_ - first_lag_ + 1, fr, 0.5f * fr, offsets,
                                                    opts_.upsample_filter_width);
  // A pseudo-frame for time -1 with zero costs, giving the first real frame something to point
  // back to. Until pruning starts, real frame t is therefore frames_[t + 1].
  frames_.emplace_back(static_cast<int32_t>(lags_.size()));
  forward_costs_.assign(lags_.size(), 0.0f);
}

// Number of frames that n down-sampled samples can supply. While input is open, a frame needs its
// window plus the longest lag: with size 100, last lag 82 and shift 40, the first frame needs 182
// samples and the second 222. After the end the window alone is enough, so 222 samples give 4
// frames with snip_edges, or 222 / 40 rounded to 6 without. Fewer samples than one window give
// none in either mode.
int64_t PitchTracker::FramesAvailable(int64_t n) const {
  if (!finished_) {
    const int64_t full = int64_t{size_} + last_lag_;
    return n < full ? 0 : (n - full) / shift_ + 1;
  }
  if (n < size_) return 0;
  if (opts_.snip_edges) return (n - size_) / shift_ + 1;
  return static_cast<int64_t>(static_cast<float>(n) / static_cast<float>(shift_) + 0.5f);
}

// Predicts the frame count for a number of raw input samples with input still open, whatever the
// tracker's present state.
int64_t PitchTracker::FramesOfInput(int64_t input_samples) const {
  const int64_t n = down_->OutputsBeforeEnd(input_samples);
  const int64_t full = int64_t{size_} + last_lag_;
  return n < full ? 0 : (n - full) / shift_ + 1;
}

// Copies the samples from absolute position s into window and pre-emphasizes them. d starts at
// position processed_, so a negative offset means the frame begins in tail_, the samples kept from
// earlier calls.
void PitchTracker::CutFrame(const std::vector<float>& d, int64_t s, float* window, int32_t length) {
  const int64_t offset = s - processed_;
  const int64_t n = static_cast<int64_t>(d.size());
  // The window runs past the last sample, which is allowed after the end of input. The real
  // samples are cut and filtered by a recursive call and the rest stays zero; filtering after
  // padding would leave a false non-zero value at the first padded sample. The inner call ends
  // exactly at n, so it does not come back here.
  if (offset + length > n) {
    ToolkitAssert(finished_);
    const int64_t k = n - offset;
    ToolkitAssert(k > 0);
    std::fill(window, window + length, 0.0f);
    scratch_.resize(static_cast<size_t>(k));
    CutFrame(d, s, scratch_.data(), static_cast<int32_t>(k));
    std::copy(scratch_.begin(), scratch_.end(), window);
    return;
  }
  if (offset >= 0) {
    std::copy(d.begin() + offset, d.begin() + offset + length, window);
  } else {
    // tail_ ends where d begins. With 60 samples in the tail and an offset of -20, copying starts
    // at r = 40, takes 20 samples, and d continues at window + 20.
    const int64_t r = static_cast<int64_t>(tail_.size()) + offset;
    ToolkitAssert(r >= 0 && offset + length > 0);
    std::copy(tail_.begin() + r, tail_.end(), window);
    std::copy(d.begin(), d.begin() + (offset + length), window - offset);
  }
  const float p = opts_.preemph_coeff;
  if (p != 0.0f) {
    // Runs from the end so that window[i - 1] is still unfiltered when it is used. The first
    // sample has no predecessor in the window and stands in for its own.
    for (int32_t i = length - 1; i > 0; --i) window[i] -= p * window[i - 1];
    window[0] = (1.0f - p) * window[0];
  }
}

// Adds this chunk to the running energy and sum, then keeps the samples from the start of frame
// NumFrames() on. If 200 were processed, d holds 50 and that frame starts at 160, the new tail has
// 40 old samples followed by the 50 new ones.
void PitchTracker::KeepTail(const std::vector<float>& d) {
  const int64_t next = int64_t{shift_} * NumFrames();
  const int32_t n = static_cast<int32_t>(d.size());
  sum_squares_ += Dot(d.data(), d.data(), n);
  for (float v : d) sum_ += v;
  const int64_t new_processed = processed_ + n;
  // The next frame starts beyond the data so far, which needs a shift longer than a whole window
  // with its lags, so no sample has to be kept.
  if (next > new_processed) {
    ToolkitAssert(size_ + last_lag_ < shift_);
    tail_.clear();
  } else {
    std::vector<float> tail(static_cast<size_t>(new_processed - next));
    for (int64_t i = next; i < new_processed; ++i)
      tail[static_cast<size_t>(i - next)] = i >= processed_
                                               ? d[static_cast<size_t>(i - processed_)]
                                               : tail_[tail_.size() - static_cast<size_t>(processed_ - i)];
    tail_.swap(tail);
  }
  processed_ = new_processed;
}

// Down-samples the chunk, correlates all frames it completes, and only then runs the Viterbi steps
// over them, so the lag interpolation handles the whole batch in one call. The path and latency
// are refreshed once at the end.
void PitchTracker::AcceptSamples(const float* samples, int64_t n) {
  down_->Resample(samples, n, finished_, &d_);
  const int32_t len = static_cast<int32_t>(d_.size());
  double sumsq = sum_squares_, sum = sum_;
  int64_t count = processed_;
  // Without the online option every frame in this call uses the energy of all samples received so
  // far, so early estimates depend on how the input was cut up; RecomputeBacktraces evens that
  // out. With it, the loop below adds samples only up to the end of each frame's window.
  if (!opts_.nccf_ballast_online) {
    sumsq += Dot(d_.data(), d_.data(), len);
    for (float v : d_) sum += v;
    count += len;
  }
  const int64_t end = FramesAvailable(processed_ + len);
  const int64_t start = NumFrames();
  if (end <= start) {
    KeepTail(d_);
    return;
  }
  const int32_t m = last_lag_ - first_lag_ + 1;
  const int32_t full = size_ + last_lag_;
  const int64_t new_frames = end - start;
  window_.resize(static_cast<size_t>(full));
  inner_.resize(static_cast<size_t>(m));
  norm_.resize(static_cast<size_t>(m));
  Matrix pitch_nccf(static_cast<uint64_t>(m), static_cast<uint64_t>(new_frames));
  Matrix voicing_nccf(static_cast<uint64_t>(m), static_cast<uint64_t>(new_frames));
  // Index in d_ of the first sample not yet counted. Windows overlap, and this keeps a sample from
  // entering the energy twice.
  int64_t online_end = 0;
  for (int64_t t = start; t < end; ++t) {
    const int64_t s = t * shift_;
    CutFrame(d_, s, window_.data(), full);
    if (opts_.nccf_ballast_online) {
      int64_t e = s + full - processed_;
      ToolkitAssert(e > 0);
      // Zero padding beyond the last real sample must not be counted as signal.
      if (e > len) {
        ToolkitAssert(finished_);
        e = len;
      }
      for (int64_t i = online_end; i < e; ++i) {
        const float v = d_[static_cast<size_t>(i)];
        sumsq += v * v;
        sum += v;
      }
      count += std::max<int64_t>(0, e - online_end);
      online_end = std::max(online_end, e);
    }
    // Variance of the signal so far: mean of squares less the square of the mean.
    const double mean_square = sumsq / count - (sum / count) * (sum / count);
    // Correlations of the window with the mean of its first W samples removed.
    z_.resize(window_.size());
    // The mean comes from the unlagged window alone but is taken off the lagged samples too, so
    // both sides of each product share one reference.
    float mean = 0.0f;
    for (int32_t i = 0; i < size_; ++i) mean += window_[static_cast<size_t>(i)];
    mean /= static_cast<float>(size_);
    for (size_t i = 0; i < window_.size(); ++i) z_[i] = window_[i] - mean;
    const float e1 = Dot(z_.data(), z_.data(), size_);
    double norm_sum = 0.0;
    for (int32_t lag = first_lag_; lag <= last_lag_; ++lag) {
      const float* shifted = z_.data() + lag;
      inner_[static_cast<size_t>(lag - first_lag_)] = Dot(z_.data(), shifted, size_);
      norm_[static_cast<size_t>(lag - first_lag_)] = e1 * Dot(shifted, shifted, size_);
      norm_sum += norm_[static_cast<size_t>(lag - first_lag_)];
    }
    const float mean_norm = static_cast<float>(norm_sum / m);
    const double scaled = mean_square * size_;
    // Ballast is the square of the expected window energy times an option, which puts it in the
    // same units as norm_, a product of two window energies.
    const float ballast = static_cast<float>(scaled * scaled * opts_.nccf_ballast);
    const uint64_t col = static_cast<uint64_t>(t - start);
    for (int32_t k = 0; k < m; ++k) {
      // Pass 0 adds the ballast and feeds the lag search; pass 1 leaves it out and feeds the
      // voicing value. The ballast pulls quiet frames towards zero so that noise has little say in
      // the path: an inner product of 50 with norm 10000 gives 0.5 plain, but 50 / 200 = 0.25 with
      // a ballast of 30000.
      for (int pass = 0; pass < 2; ++pass) {
        const float add = pass == 0 ? ballast : 0.0f;
        const float qn = static_cast<float>(std::sqrt(double{norm_[static_cast<size_t>(k)] + add}));
        const float in = inner_[static_cast<size_t>(k)];
        float out = 0.0f;
        // A silent window has a zero norm; its correlation is defined as 0 instead of dividing.
        // The assertion below allows 1% beyond the unit range for float rounding.
        if (qn != 0.0f) {
          out = in / qn;
          ToolkitAssert(out > -1.01f && out < 1.01f);
        } else {
          ToolkitAssert(in == 0.0f);
        }
        (pass == 0 ? pitch_nccf : voicing_nccf).at(static_cast<uint64_t>(k), col) = out;
      }
    }
    // The first recompute_frame frames keep what is needed to re-score them later; the row is
    // filled in after interpolation.
    if (t < opts_.recompute_frame) records_.push_back({{}, mean_norm, static_cast<float>(mean_square)});
  }
  Matrix pitch_rows, voicing_rows;
  lag_resampler_->Resample(pitch_nccf, &pitch_rows);
  lag_resampler_->Resample(voicing_nccf, &voicing_rows);
  // Has to run before the loop below, because RecomputeBacktraces, called from inside it, divides
  // the sums by processed_ and needs this chunk included.
  KeepTail(d_);

  const int32_t q = static_cast<int32_t>(lags_.size());
  for (int64_t t = start; t < end; ++t) {
    const uint64_t col = static_cast<uint64_t>(t - start);
    frames_.emplace_back(q);
    ViterbiFrame& f = frames_.back();
    f.StoreVoicingNccf(voicing_rows.col(col));
    f.Advance(opts_, pitch_rows.col(col), lags_, forward_costs_, &bounds_, &next_costs_);
    forward_costs_.swap(next_costs_);
    // Taking off the minimum keeps the costs near zero, where float resolves small differences,
    // and leaves their order unchanged. The amount removed is collected in remainder_ for the cost
    // report.
    const float least = *std::min_element(forward_costs_.begin(), forward_costs_.end());
    remainder_ += least;
    for (float& c : forward_costs_) c -= least;
    if (t < opts_.recompute_frame)
      records_[static_cast<size_t>(t)].row.assign(pitch_rows.col(col), pitch_rows.col(col) + q);
    // Fires right after the last early frame is appended, so later frames in the same call already
    // continue from the re-scored costs.
    if (t == opts_.recompute_frame - 1 && !opts_.nccf_ballast_online) RecomputeBacktraces();
  }
  const int32_t best = static_cast<int32_t>(std::min_element(forward_costs_.begin(), forward_costs_.end()) -
                                            forward_costs_.begin());
  TraceBack(best);
  // Without a latency limit every frame is reported at once, although a later TraceBack may still
  // revise it.
  latency_ = opts_.max_frames_latency > 0 ? SettledLatency(opts_.max_frames_latency) : 0;
  Prune();
}

// Writes the path that ends in state best, from the newest frame backwards. It stops at the first
// frame already holding the same state, since everything older follows from the same
// back-pointers; a call that changes little therefore costs little. The pseudo-frame at -1 has no
// path entry.
void PitchTracker::TraceBack(int32_t best) {
  while (path_frames_ < NumFrames()) {
    path_.emplace_back();
    ++path_frames_;
  }
  for (size_t i = frames_.size(); i-- > 0;) {
    ViterbiFrame& f = frames_[i];
    if (f.best_state == best) break;
    const int32_t t = frame_base_ + static_cast<int32_t>(i);
    ToolkitAssert(best >= 0 && static_cast<size_t>(best) < f.states().size());
    if (t >= 0) Path(t).lag_index = best;
    f.best_state = best;
    best = f.states()[static_cast<size_t>(best)].back;
    if (t >= 0) Path(t).nccf = f.states()[static_cast<size_t>(f.best_state)].pov_nccf;
  }
}

// Follows the paths from the lowest and highest end states. Back-pointers do not cross, so every
// other path runs between these two, and once they meet the older frames no longer depend on the
// end state. The result counts the steps after which they were still apart, capped at limit.
int32_t PitchTracker::SettledLatency(int32_t limit) const {
  int32_t lo = 0, hi = static_cast<int32_t>(lags_.size()) - 1, latency = 0;
  for (size_t i = frames_.size(); i-- > 0 && latency < limit;) {
    lo = frames_[i].states()[static_cast<size_t>(lo)].back;
    hi = frames_[i].states()[static_cast<size_t>(hi)].back;
    if (lo == hi) return latency;
    if (i > 0) ++latency;
  }
  return latency;
}

int32_t PitchTracker::MergeFrame() const {
  // The states every path from the newest frame can pass through, as an
  // interval: the least and greatest back-pointer of the states in it.
  // The paths always meet at the oldest frame held (the pseudo-frame, or the
  // merge point the last pruning kept): only a merge after it counts, or no
  // stretch without a new merge would reach the merge limit.
  int32_t lo = 0, hi = static_cast<int32_t>(lags_.size()) - 1;
  for (size_t i = frames_.size(); i-- > 2;) {
    const auto& states = frames_[i].states();
    int32_t nlo = std::numeric_limits<int32_t>::max(), nhi = -1;
    // Scans the whole interval instead of just its two ends, so the result does not rely on
    // back-pointers being in order.
    for (int32_t s = lo; s <= hi; ++s) {
      nlo = std::min(nlo, states[static_cast<size_t>(s)].back);
      nhi = std::max(nhi, states[static_cast<size_t>(s)].back);
    }
    lo = nlo;
    hi = nhi;
    // The back-pointers of frame i name states of the frame before it, hence the - 1: with
    // frame_base_ -1 and i = 5, frame 4 points into frame 3, where the paths meet.
    if (lo == hi) return frame_base_ + static_cast<int32_t>(i) - 1;
  }
  return -1;
}

// Called after TraceBack, so the path entries of frames dropped here are already written.
void PitchTracker::Prune() {
  if (!pruning_) return;
  // Early frames are re-scored once the energy estimate settles: keep them
  // until then.
  if (!opts_.nccf_ballast_online && (!records_.empty() || NumFrames() < opts_.recompute_frame)) return;
  // Frames before the newest merge are final; past the merge limit without
  // one (or since it), the best path up to the limit is fixed.
  const int32_t merged = MergeFrame();
  int32_t final_before = merged;
  // With a limit of 100, 250 frames, no merge and frame_base_ -1, the stretch is 251, so frames
  // before 150 go.
  if (NumFrames() - std::max(merged, frame_base_) > merge_limit_) final_before = NumFrames() - merge_limit_;
  while (frame_base_ < final_before && frames_.size() > 1) {
    // Counts frames dropped at or past the merge point, that is, fixed by the limit alone.
    fixed_unmerged_ += frame_base_ >= merged;
    frames_.pop_front();
    ++frame_base_;
  }
  // A path entry must outlive both its Viterbi frame, since TraceBack may still rewrite it, and
  // the reader's need for it.
  const int32_t path_keep = std::min(frame_base_, keep_from_);
  while (path_base_ < path_keep && !path_.empty()) {
    path_.pop_front();
    ++path_base_;
  }
}

// Re-scores the early frames with the energy of all samples so far, as if that had been known from
// the start. It needs every early frame and the pseudo-frame still in place, which Prune respects
// by waiting. Clearing records_ on the way out is what lets pruning begin.
void PitchTracker::RecomputeBacktraces() {
  ToolkitAssert(!opts_.nccf_ballast_online);
  const int32_t frames = NumFrames();
  ToolkitAssert(frames <= opts_.recompute_frame && records_.size() == static_cast<size_t>(frames) &&
                frame_base_ == -1);
  if (frames == 0) return;
  const double mean = sum_ / processed_;
  const float mean_square = static_cast<float>(sum_squares_ / processed_ - mean * mean);
  bool needed = false;
  for (const NccfRecord& r : records_) needed = needed || Differ(r.mean_square, mean_square);
  if (!needed) {
    records_.clear();
    return;
  }
  const double scaled = double{mean_square} * size_;
  const float new_ballast = static_cast<float>(scaled * scaled * opts_.nccf_ballast);
  std::vector<float> costs(lags_.size(), 0.0f), next;
  double remainder = 0.0;
  ViterbiFrame::Bounds bounds;
  for (int32_t f = 0; f < frames; ++f) {
    NccfRecord& r = records_[static_cast<size_t>(f)];
    const double old_scaled = double{r.mean_square} * size_;
    const float old_ballast = static_cast<float>(old_scaled * old_scaled * opts_.nccf_ballast);
    // Swaps one ballast for the other in the denominator without redoing the correlations. The
    // frame's mean norm stands in for each lag's own, so this is an approximation: norm 10000 with
    // ballast going from 0 to 30000 gives sqrt(10000 / 40000) = 0.5. The voicing values carry no
    // ballast and stay as they are.
    const float scale = std::sqrt((old_ballast + r.mean_norm) / (new_ballast + r.mean_norm));
    for (float& v : r.row) v *= scale;
    frames_[static_cast<size_t>(f) + 1].Advance(opts_, r.row.data(), lags_, costs, &bounds, &next);
    costs.swap(next);
    const float least = *std::min_element(costs.begin(), costs.end());
    remainder += least;
    for (float& c : costs) c -= least;
  }
  VELA_SPEECH_LOG("Information", "RecomputeBacktraces")
      << "Forward-cost per frame changed from " << (remainder_ / frames) << " to " << (remainder / frames);
  remainder_ = remainder;
  forward_costs_ = costs;
  const int32_t best =
      static_cast<int32_t>(std::min_element(forward_costs_.begin(), forward_costs_.end()) - forward_costs_.begin());
  TraceBack(best);
  latency_ = opts_.max_frames_latency > 0 ? SettledLatency(opts_.max_frames_latency) : 0;
  records_.clear();
}

void PitchTracker::InputFinished() {
  // Set before the empty call below, which then flushes the down-sampler and accepts windows that
  // lack their lagged part.
  finished_ = true;
  AcceptSamples(nullptr, 0);
  const int32_t frames = NumFrames();
  // Inputs too short to reach the re-scoring point in AcceptSamples get it here.
  if (frames < opts_.recompute_frame && !opts_.nccf_ballast_online) RecomputeBacktraces();
  latency_ = 0;
  VELA_SPEECH_LOG("Information", "InputFinished") << "Pitch-tracking Viterbi cost is " << (remainder_ / frames)
                                                  << " per frame, over " << frames << " frames.";
}

int32_t PitchTracker::FramesReady() const {
  ToolkitAssert(latency_ <= path_frames_);
  return path_frames_ - latency_;
}

// A t of -1 is allowed and is true when input has ended without a single frame; the post-processor
// asks exactly that.
bool PitchTracker::IsFinalFrame(int32_t t) const {
  ToolkitAssert(t < FramesReady());
  return finished_ && t + 1 == FramesReady();
}

// Writes the correlation, then the pitch in Hz as the inverse of the lag: 0.0025 s gives 400.
void PitchTracker::ReadFrame(int32_t t, float* out) const {
  ToolkitAssert(t >= path_base_ && t < FramesReady());
  const PitchPathEntry& e = Path(t);
  out[0] = e.nccf;
  out[1] = 1.0f / lags_[static_cast<size_t>(e.lag_index)];
}

// ---------------------------------------------------------------------------
// PitchPostProcessor

float VoicingProbability(float nccf) {
  // Maps the correlation's magnitude through a fitted curve and a logistic function. A correlation
  // of 0 gives r of about -7.2 and a probability near 0.0007; 1 gives about 9.2 and 0.9999.
  // Magnitudes slightly above 1 are clamped first.
  const double a = std::min(std::fabs(double{nccf}), 1.0);
  const float r = static_cast<float>(-5.2 + 5.4 * std::exp(7.5 * (a - 1.0)) + 4.8 * a - 2.0 * std::exp(-10.0 * a) +
                                     4.2 * std::exp(20.0 * (a - 1.0)));
  const float p = static_cast<float>(1.0 / (1.0 + std::exp(-double{r})));
  ToolkitAssert(std::isfinite(p));
  return p;
}

PitchPostProcessor::PitchPostProcessor(const PitchPostOptions& opts, PitchFeatureSource* source, uint32_t seed)
    : opts_(opts), source_(source), generator_(seed) {
  CheckPitchPostOptions(opts_, "");
  dim_ = int32_t{opts_.add_pov_feature} + opts_.add_normalized_log_pitch + opts_.add_delta_pitch +
         opts_.add_raw_log_pitch;
  ToolkitAssert(dim_ > 0 && source_->Dimension() == 2);
  // Least-squares slope over five points: a log pitch rising 0.01 a frame gives a delta of 0.01.
  kernel_ = {-0.2f, -0.1f, 0.0f, 0.1f, 0.2f};
}

// Until the source ends, the last right-context frames are held back because their normalization
// windows are incomplete. With 100 source frames, a right context of 75 and a delay of 5, 30 are
// ready; at the end it is 105.
int32_t PitchPostProcessor::FramesReady() const {
  const int32_t n = source_->FramesReady();
  if (n == 0) return 0;
  if (source_->IsFinalFrame(n - 1)) return n + opts_.delay;
  return std::max(0, n - opts_.normalization_right_context + opts_.delay);
}

bool PitchPostProcessor::IsFinalFrame(int32_t t) const {
  if (t <= -1) return source_->IsFinalFrame(-1);
  if (t < opts_.delay) return source_->IsFinalFrame(-1) ? false : source_->IsFinalFrame(0);
  return source_->IsFinalFrame(t - opts_.delay);
}

float PitchPostProcessor::Nccf(int32_t t) const {
  float frame[2];
  source_->ReadFrame(t, frame);
  return frame[0];
}

float PitchPostProcessor::Pitch(int32_t t) const {
  float frame[2];
  source_->ReadFrame(t, frame);
  ToolkitAssert(frame[1] > 0.0f);
  return frame[1];
}

// Brings the voicing-weighted sums for frame t's window up to date. They are cached with the
// source's frame count and end flag, since new frames can lengthen the window and revise the path
// behind it.
void PitchPostProcessor::UpdateStats(int32_t t) {
  while (stats_base_ + static_cast<int32_t>(stats_.size()) <= t) stats_.emplace_back();
  const int32_t n = source_->FramesReady();
  const bool fin = source_->IsFinalFrame(n - 1);
  WindowStats& s = Stats(t);
  if (s.frames_seen == n && s.finished == fin) return;
  const int32_t left = opts_.normalization_left_context, right = opts_.normalization_right_context;
  const int32_t begin = std::max(0, t - left), end = std::min(t + right + 1, n);
  auto add = [&](int32_t frame, double sign) {
    // Weighting by voicing probability keeps unvoiced frames, whose pitch means little, from
    // pulling the average.
    const float p = VoicingProbability(Nccf(frame));
    const float product = p * static_cast<float>(std::log(double{Pitch(frame)}));
    s.sum_pov += sign * p;
    s.sum_log_pitch += sign * product;
  };
  // If the previous frame's sums are current, the window just slides by one: with contexts of 2,
  // going from frame 9 to 10 drops frame 7 and adds frame 12. Otherwise the whole window is summed
  // again.
  if (t > stats_base_ && Stats(t - 1).frames_seen == n && Stats(t - 1).finished == fin) {
    s = Stats(t - 1);
    const int32_t prev_begin = std::max(0, t - 1 - left), prev_end = std::min(t + right, n);
    if (begin != prev_begin) {
      ToolkitAssert(begin == prev_begin + 1);
      add(prev_begin, -1.0);
    }
    if (end != prev_end) {
      ToolkitAssert(end == prev_end + 1);
      add(prev_end, 1.0);
    }
    return;
  }
  s = WindowStats{n, fin, 0.0, 0.0};
  for (int32_t f = begin; f < end; ++f) add(f, 1.0);
}

// Box-Muller transform, using two generator outputs for one normal value. Adding 1 before scaling
// keeps u1 above zero, where the logarithm would be infinite.
float PitchPostProcessor::GaussianDraw() {
  const uint32_t r1 = generator_() >> 1, r2 = generator_() >> 1;
  const float u1 = static_cast<float>((r1 + 1.0) / 2147483649.0);
  const float u2 = static_cast<float>((r2 + 1.0) / 2147483649.0);
  return std::sqrt(-2.0f * std::log(u1)) * std::cos(2.0f * static_cast<float>(M_PI) * u2);
}

void PitchPostProcessor::ReadFrame(int32_t t, float* out) {
  // Output runs delay frames behind the source, and the start repeats frame 0: with a delay of 2,
  // outputs 0, 1 and 2 all read frame 0 and output 3 reads frame 1.
  const int32_t d = t < opts_.delay ? 0 : t - opts_.delay;
  ToolkitAssert(t >= 0 && t < FramesReady());
  int32_t written = 0;
  if (opts_.add_pov_feature) {
    const float n = std::clamp(Nccf(d), -1.0f, 1.0f);
    // Falls as correlation rises: about 0.11 at -1 and -0.75 at 1. The clamp and the extra 0.0001
    // keep the base positive, as a fractional power of a negative number is NaN.
    const float v = static_cast<float>(std::pow(double{1.0001f - n}, double{0.15f}) - 1.0);
    ToolkitAssert(std::isfinite(v));
    out[written++] = opts_.pov_scale * v + opts_.pov_offset;
  }
  if (opts_.add_normalized_log_pitch) {
    UpdateStats(d);
    const WindowStats& s = Stats(d);
    const float log_pitch = static_cast<float>(std::log(double{Pitch(d)}));
    out[written++] = static_cast<float>((log_pitch - s.sum_log_pitch / s.sum_pov) * opts_.pitch_scale);
  }
  if (opts_.add_delta_pitch) {
    const int32_t s = std::max(0, d - opts_.delta_window);
    const int32_t e = std::min(d + opts_.delta_window + 1, source_->FramesReady());
    log_pitch_.resize(static_cast<size_t>(e - s));
    for (int32_t i = 0; i < e - s; ++i) log_pitch_[static_cast<size_t>(i)] = static_cast<float>(std::log(double{Pitch(s + i)}));
    float delta = 0.0f;
    for (int32_t j = -2; j <= 2; ++j) {
      const float k = kernel_[static_cast<size_t>(j + 2)];
      if (k == 0.0f) continue;
      // Positions beyond the window's ends repeat its edge frame, so the slope flattens there.
      delta += k * log_pitch_[static_cast<size_t>(std::clamp(d - s + j, 0, e - s - 1))];
    }
    // Noise is drawn in frame order and cached, including for frames skipped over, so reading a
    // frame again gives the same value.
    while (noise_base_ + static_cast<int32_t>(noise_.size()) <= d)
      noise_.push_back(GaussianDraw() * opts_.delta_pitch_noise_stddev);
    out[written++] = (delta + noise_[static_cast<size_t>(d - noise_base_)]) * opts_.delta_pitch_scale;
  }
  if (opts_.add_raw_log_pitch) out[written++] = static_cast<float>(std::log(double{Pitch(d)}));
  ToolkitAssert(written == dim_);
  Prune(d);
}

void PitchPostProcessor::Prune(int32_t d) {
  // A later read of frame d or after needs: statistics of d - 1 on, noise of
  // d on, and the source frames of its windows (d - 1 - left context and
  // d - delta window on).
  while (stats_base_ < d - 1 && !stats_.empty()) {
    stats_.pop_front();
    ++stats_base_;
  }
  while (noise_base_ < d && !noise_.empty()) {
    noise_.pop_front();
    ++noise_base_;
  }
  // Frame d - 1 counts because UpdateStats may slide its sums on to frame d, which reads the
  // oldest frame of that earlier window once more to subtract it. Reads should therefore move
  // forward; frames before this point may be gone.
  const int32_t first = std::max(0, std::min(d - 1 - opts_.normalization_left_context, d - opts_.delta_window));
  source_->tracker().KeepFrom(first);
}

}  // namespace vela::speech
