// Band-limited interpolation with one Hann-windowed sinc kernel: a stream
// resampler between two integer rates, fed chunk by chunk, and a point
// resampler that evaluates uniformly sampled rows at given times.
#pragma once

#include <stdint.h>

#include <vector>

#include "speech/matrix.h"

namespace vela::speech {

// Greatest common divisor (|m| or |n| when the other is 0); both 0 is the
// Error "Undefined GCD since m = 0, n = 0.".
int32_t Gcd(int32_t m, int32_t n);
// Single-precision sum of a[i] b[i] in index order; different lengths are the
// Error "dim of two input not eq\n".
float VecDot(const std::vector<float>& a, const std::vector<float>& b);

// The kernel at time `t` seconds: (cos(2 pi fc/zeros t) + 1)/2 inside
// |t| < zeros/(2 fc), times sin(2 pi fc t)/(pi t) (2 fc at 0).
float WindowedSinc(float t, float cutoff, int32_t zeros);

class StreamResampler {
 public:
  // Rates and cutoff positive, zeros above 0, both rates above twice the
  // cutoff; else ToolkitAssert. A kernel over 2^16 input samples, or a
  // table over 2^24 weights, is an Error.
  StreamResampler(int32_t input_rate, int32_t output_rate, float cutoff, int32_t zeros);

  // The new output samples of `n` more input samples; `flush` ends the stream
  // (the kernels then read zeros past its end) and resets.
  void Resample(const float* input, int64_t n, bool flush, std::vector<float>* output);
  void Reset();

  int32_t input_rate() const { return input_rate_; }
  int32_t output_rate() const { return output_rate_; }
  // Per output sample of one unit: its kernel's first input index and weights.
  const std::vector<int32_t>& first_index() const { return first_index_; }
  const std::vector<std::vector<float>>& weights() const { return weights_; }
  const std::vector<float>& tail() const { return tail_; }
  // Output samples a stream of `total_input` samples yields before its end
  // (each kernel inside the input).
  int64_t OutputsBeforeEnd(int64_t total_input) const { return OutputSampleCount(total_input, false); }

 private:
  int64_t OutputSampleCount(int64_t total_input, bool flush) const;
  void KeepTail(const float* input, int64_t n);

  int32_t input_rate_;
  int32_t output_rate_;
  float cutoff_;
  int32_t zeros_;
  int32_t gcd_;
  int32_t input_per_unit_;
  int32_t output_per_unit_;
  std::vector<int32_t> first_index_;
  std::vector<std::vector<float>> weights_;
  int64_t input_offset_ = 0;
  int64_t output_offset_ = 0;
  std::vector<float> tail_;
  std::vector<float> old_tail_;
};

class PointResampler {
 public:
  // `points`: times in seconds from the first input sample. Input length,
  // rate, cutoff and zeros positive, rate at least twice the cutoff; else
  // ToolkitAssert.
  PointResampler(int32_t input_length, float input_rate, float cutoff, const std::vector<float>& points,
                 int32_t zeros);

  // `input`: one signal a column of input_length values; `output`: one column
  // a signal, one row a point (resized).
  void Resample(const Matrix& input, Matrix* output) const;

  int32_t input_length() const { return input_length_; }
  int32_t num_points() const { return static_cast<int32_t>(first_index_.size()); }
  const std::vector<int32_t>& first_index() const { return first_index_; }
  const std::vector<std::vector<float>>& weights() const { return weights_; }

 private:
  int32_t input_length_;
  float input_rate_;
  float cutoff_;
  int32_t zeros_;
  std::vector<int32_t> first_index_;
  std::vector<std::vector<float>> weights_;
};

}  // namespace vela::speech
