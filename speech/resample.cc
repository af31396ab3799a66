/*
 * Resamples uniformly sampled signals by summing input samples under precomputed windowed-sinc
 * weights, so the trigonometry runs only while an object is constructed. StreamResampler keeps one
 * row of weights per output of a repeating unit, and Resample maps an output number to a row and a
 * shift. Between calls it carries the input and output positions and a tail of recent input, so
 * chunks must arrive in stream order until a flush or Reset starts a new stream. PointResampler
 * builds one row per requested time, cut to a fixed input length, and keeps no stream state.
 */
#include "speech/resample.h"

#include <algorithm>
#include <cmath>

#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

constexpr double kMaxKernelSamples = 1 << 16;
constexpr double kMaxTableSamples = 1 << 24;

}  // namespace

// Euclid's algorithm with the two arguments taking turns as divisor; each remainder is tested for
// 0 before it divides. Remainders can be negative, so the sign is dropped on return: (-12, 18)
// goes to m = -12, n = 6, m = 0 and gives 6.
int32_t Gcd(int32_t m, int32_t n) {
  if (m == 0 && n == 0) SPEECH_FAIL("Gcd", "Undefined GCD since m = 0, n = 0.");
  if (m == 0) return n > 0 ? n : -n;
  if (n == 0) return m > 0 ? m : -m;
  while (true) {
    m %= n;
    if (m == 0) return n > 0 ? n : -n;
    n %= m;
    if (n == 0) return m > 0 ? m : -m;
  }
}

float VecDot(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) SPEECH_FAIL("vec_dot", "dim of two input not eq\n");
  float sum = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// The window falls to 0 exactly at the bound, where the cosine's argument reaches pi, so the
// kernel has no jump there. With cutoff 1000 and zeros 1 the bound is 0.0005 s; at t = 0.00025 the
// window is 0.5. At t = 0 the quotient would be 0/0, hence its limit, 2 * cutoff.
float WindowedSinc(float t, float cutoff, int32_t zeros) {
  const float bound = static_cast<float>(zeros) / (2.0f * cutoff);
  float window = 0.0f;
  if (std::fabs(t) < bound) {
    const float c = static_cast<float>(std::cos(2.0 * M_PI * cutoff / zeros * t));
    window = (c + 1.0f) * 0.5f;
  }
  const float filter =
      t != 0.0f ? static_cast<float>(std::sin(2.0 * M_PI * cutoff * t) / (M_PI * t)) : 2.0f * cutoff;
  return window * filter;
}

StreamResampler::StreamResampler(int32_t input_rate, int32_t output_rate, float cutoff, int32_t zeros)
    : input_rate_(input_rate), output_rate_(output_rate), cutoff_(cutoff), zeros_(zeros) {
  ToolkitAssert(input_rate > 0 && output_rate > 0 && cutoff > 0.0f && static_cast<float>(input_rate) > 2.0f * cutoff &&
                zeros > 0 && static_cast<float>(output_rate) > 2.0f * cutoff);
  // The pattern of kernel positions repeats every 1/gcd_ seconds, so one unit of weights serves
  // the whole stream. 16000 to 4000 gives gcd_ 4000: 4 inputs and 1 output per unit.
  gcd_ = Gcd(input_rate, output_rate);
  input_per_unit_ = input_rate / gcd_;
  output_per_unit_ = output_rate / gcd_;
  const double half_width = zeros / (2.0 * cutoff);
  // A table no filter needs (a cutoff near 0, rates with no common unit)
  // would take the memory and time of the whole stream.
  const double kernel = 2.0 * half_width * input_rate + 1.0;
  // Checked before anything is allocated or narrowed to 32 bits. Both limits matter: 44101 to
  // 16000 at cutoff 1000 with 700 zeros spans about 30872 samples, within the first, but 16000
  // such rows exceed the second.
  if (!(kernel <= kMaxKernelSamples && kernel * output_per_unit_ <= kMaxTableSamples))
    SPEECH_FAIL("StreamResampler", "a kernel of " << zeros << " zeros at cutoff " << cutoff << " Hz spans " << kernel
                                                  << " input samples for each of " << output_per_unit_
                                                  << " outputs of " << input_rate << " to " << output_rate
                                                  << " Hz: above " << kMaxKernelSamples << " or "
                                                  << kMaxTableSamples << " in all");
  first_index_.resize(output_per_unit_);
  weights_.resize(output_per_unit_);
  for (int32_t i = 0; i < output_per_unit_; ++i) {
    const double t = static_cast<double>(i) / output_rate;
    // Relative to the unit's first input, so it is negative when the kernel starts earlier: 16000
    // to 4000, cutoff 1000, zeros 1 gives first -8, last 8 and 17 weights.
    const int64_t first = static_cast<int64_t>(std::ceil((t - half_width) * input_rate));
    const int64_t last = static_cast<int64_t>(std::floor((t + half_width) * input_rate));
    first_index_[i] = static_cast<int32_t>(first);
    std::vector<float>& w = weights_[i];
    w.resize(last - first + 1);
    // Dividing by the input rate makes the sum approximate an integral over time, which keeps the
    // signal's level.
    for (int64_t j = 0; j <= last - first; ++j)
      w[j] = WindowedSinc(static_cast<float>(static_cast<double>(first + j) / input_rate - t), cutoff, zeros) /
             static_cast<float>(input_rate);
  }
  Reset();
}

void StreamResampler::Reset() {
  input_offset_ = 0;
  output_offset_ = 0;
  tail_.clear();
}

int64_t StreamResampler::OutputSampleCount(int64_t total_input, bool flush) const {
  // Ticks run at the least common multiple of both rates, so every input and output instant is a
  // whole number of ticks.
  const int64_t tick_rate = static_cast<int64_t>(gcd_) * input_per_unit_ * output_per_unit_;
  int64_t ticks = total_input * (tick_rate / input_rate_);
  // Without the stream's end, no sample whose kernel reaches past the input.
  if (!flush)
    ticks -= static_cast<int64_t>(
        std::floor(static_cast<float>(zeros_) / (2.0f * cutoff_) * static_cast<float>(tick_rate)));
  if (ticks <= 0) return 0;
  const int64_t per_output = tick_rate / output_rate_;
  // Counts the outputs at instants from 0 up to but excluding `ticks`, hence the rounding up. For
  // 16000 to 4000, 8 inputs flushed give 8 / 4 = 2 outputs; 100 unflushed, less a half width of 8,
  // give 92 / 4 = 23.
  int64_t count = ticks / per_output + (ticks % per_output != 0 ? 1 : 0);
  // The single-precision half width can round a tick short: the last kernel
  // must still end inside the input.
  while (!flush && count > 0) {
    const int64_t s = count - 1, unit = s / output_per_unit_, k = s - unit * output_per_unit_;
    if (first_index_[k] + unit * input_per_unit_ + static_cast<int64_t>(weights_[k].size()) <= total_input) break;
    --count;
  }
  return count;
}

// `input` must not point into `*output`, which is resized before the input is read.
void StreamResampler::Resample(const float* input, int64_t n, bool flush, std::vector<float>* output) {
  const int64_t total_input = input_offset_ + n;
  const int64_t total_output = OutputSampleCount(total_input, flush);
  ToolkitAssert(total_output >= output_offset_);
  output->resize(static_cast<size_t>(total_output - output_offset_));
  const int64_t tail_length = static_cast<int64_t>(tail_.size());
  for (int64_t s = output_offset_; s < total_output; ++s) {
    const int64_t unit = s / output_per_unit_;
    const int64_t k = s - unit * output_per_unit_;
    // Kernel start relative to this chunk; negative means tail samples. In the 16000 to 4000
    // example, after 100 inputs and 23 outputs, the next r is -8 + 92 - 100 = -16, the oldest of
    // 16 tail samples.
    const int64_t r = first_index_[k] + unit * input_per_unit_ - input_offset_;
    const std::vector<float>& w = weights_[k];
    const int64_t m = static_cast<int64_t>(w.size());
    float value = 0.0f;
    if (r >= 0 && r + m <= n) {
      const float* x = input + r;
      for (int64_t j = 0; j < m; ++j) value += x[j] * w[j];
    } else {
      // The kernel reaches into the kept tail, or past the end at a flush.
      for (int64_t j = 0; j < m; ++j) {
        const int64_t q = r + j;
        float x = 0.0f;
        if (q < 0) {
          // The tail's last element is the sample just before input[0]. Anything older than the
          // tail, as before the stream's start, reads as zero.
          if (tail_length + q >= 0) x = tail_[tail_length + q];
        } else if (q < n) {
          x = input[q];
        } else {
          ToolkitAssert(flush);
        }
        value += w[j] * x;
      }
    }
    (*output)[s - output_offset_] = value;
  }
  if (flush) {
    Reset();
    return;
  }
  KeepTail(input, n);
  input_offset_ = total_input;
  output_offset_ = total_output;
}

void StreamResampler::KeepTail(const float* input, int64_t n) {
  // A full kernel width, not half: the next output may be held back by just its last sample. The
  // product is taken in 64 bits because rate times zeros can overflow 32.
  const int64_t keep = static_cast<int64_t>(
      std::ceil(static_cast<float>(static_cast<int64_t>(input_rate_) * zeros_) / cutoff_));
  // The old tail must survive while the new one is filled, since a chunk shorter than `keep` takes
  // its earlier samples from it. Swapping also reuses both buffers.
  old_tail_.swap(tail_);
  const int64_t old_length = static_cast<int64_t>(old_tail_.size());
  tail_.assign(keep, 0.0f);
  for (int64_t d = -keep; d < 0; ++d) {
    const int64_t q = d + n;
    if (q >= 0)
      tail_[d + keep] = input[q];
    else if (q + old_length >= 0)
      tail_[d + keep] = old_tail_[q + old_length];
  }
}

PointResampler::PointResampler(int32_t input_length, float input_rate, float cutoff, const std::vector<float>& points,
                               int32_t zeros)
    : input_length_(input_length), input_rate_(input_rate), cutoff_(cutoff), zeros_(zeros) {
  ToolkitAssert(input_length > 0 && input_rate > 0.0f && cutoff > 0.0f && input_rate >= 2.0f * cutoff && zeros > 0);
  const float half_width = static_cast<float>(zeros) / (2.0f * cutoff);
  first_index_.resize(points.size());
  weights_.resize(points.size());
  const float end = static_cast<float>(input_length);
  for (size_t i = 0; i < points.size(); ++i) {
    const float t = points[i];
    // Clamped in float first: a time far outside the input converts to no
    // integer otherwise.
    const float lo = std::ceil(input_rate * (t - half_width));
    const float hi = std::floor(input_rate * (t + half_width));
    // Samples outside the input get no weight and the rest are not rescaled. A point beyond the
    // end gets first = input_length, one before the start gets last = -1; both leave the row
    // empty.
    const int32_t first = lo > 0.0f ? static_cast<int32_t>(std::min(lo, end)) : 0;
    const int32_t last = hi < end - 1.0f ? static_cast<int32_t>(std::max(hi, -1.0f)) : input_length - 1;
    first_index_[i] = first;
    // A NaN time fails both comparisons above and would select the whole input, so it is skipped
    // here.
    if (last < first || std::isnan(t)) continue;
    std::vector<float>& w = weights_[i];
    w.resize(last - first + 1);
    for (int32_t j = 0; j <= last - first; ++j)
      w[j] = WindowedSinc(t - static_cast<float>(first + j) / input_rate, cutoff, zeros) / input_rate;
  }
}

// Applies the same rows to each column independently; a point with an empty row yields 0.
void PointResampler::Resample(const Matrix& input, Matrix* output) const {
  ToolkitAssert(input.rows == static_cast<uint64_t>(input_length_));
  output->Resize(first_index_.size(), input.cols);
  for (uint64_t s = 0; s < input.cols; ++s) {
    const float* x = input.col(s);
    float* y = output->col(s);
    for (size_t i = 0; i < first_index_.size(); ++i) {
      const std::vector<float>& w = weights_[i];
      const float* xi = x + first_index_[i];
      float sum = 0.0f;
      for (size_t j = 0; j < w.size(); ++j) sum += xi[j] * w[j];
      y[i] = sum;
    }
  }
}

}  // namespace vela::speech
