// The filterbank's transforms: an in-place split-radix complex FFT of a
// power-of-two size (decimation in frequency, per-level twiddle tables, a
// seed-table bit reversal) and, on it, the packed real FFT of even length N
// made of one complex transform of N/2 points. Single precision, unscaled in
// both directions. An object is immutable after construction and serves any
// number of transforms (one thread at a time per scratch array).
#pragma once

#include <stdint.h>

#include <vector>

namespace vela::speech {

class SplitRadixComplexFft {
 public:
  // `n` points, a power of two of at least 2; any other is the Error
  // "SplitRadixComplexFft called with invalid number of points <n>".
  explicit SplitRadixComplexFft(int32_t n);
  SplitRadixComplexFft(const SplitRadixComplexFft&) = delete;
  SplitRadixComplexFft& operator=(const SplitRadixComplexFft&) = delete;

  int32_t points() const { return n_; }

  // re and im hold points() values each, transformed in place into natural
  // order: forward X_k = sum x_n e^(-2 pi i nk/N), inverse the opposite sign.
  void Transform(float* re, float* im, bool forward) const;
  // data holds points() (re, im) pairs; scratch (required) grows to points().
  void TransformInterleaved(float* data, bool forward, std::vector<float>* scratch) const;

 private:
  void ComputeRecursive(float* xr, float* xi, int32_t logn) const;
  void BitReversePermute(float* x, int32_t logn) const;

  int32_t n_;
  int32_t logn_;
  std::vector<int32_t> seeds_;
  // tables_[level - 4] for the levels 4..logn_: six blocks of 2^level/4 - 2
  // values each.
  std::vector<std::vector<float>> tables_;
};

class PackedRealFft : public SplitRadixComplexFft {
 public:
  // `n` real points: even, with n/2 a valid complex size (so n >= 4).
  explicit PackedRealFft(int32_t n);

  int32_t real_length() const { return real_n_; }

  // Forward: n real samples become data[0] = X_0, data[1] = X_(n/2) and
  // (re, im) of X_k at data[2k], data[2k+1] for 0 < k < n/2. Inverse: that
  // layout back to n samples scaled by n.
  void Transform(float* data, bool forward, std::vector<float>* scratch) const;

 private:
  int32_t real_n_;
};

}  // namespace vela::speech
