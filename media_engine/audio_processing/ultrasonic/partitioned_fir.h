// PartitionedFir: the coarse delay estimator's 1280-tap filter, an exact
// linear convolution of a continuous stream of 64-sample blocks with fixed
// taps, computed by uniformly partitioned overlap-add: 20 partitions of 64
// taps, 256-point real FFTs (the release's WebRtc_rdft, Ooura's packed
// layout), so a block costs two FFTs and 20 spectrum products instead of
// 64 x 1280 multiply-adds.
//
// Threads: one at a time (the estimator holds its lock around it).
#pragma once

#include <stddef.h>

#include <array>
#include <span>

namespace vela::media {

class PartitionedFir {
 public:
  static constexpr size_t kBlock = 64;
  static constexpr size_t kPartitions = 20;
  static constexpr size_t kTaps = kBlock * kPartitions;
  static constexpr size_t kFftSize = 256;

  PartitionedFir();

  // Takes `taps` (kTaps of them) and forgets the stream. False, and the
  // filter unusable, for another count.
  bool Reset(std::span<const float> taps);
  // Filters the next kBlock samples of the stream into `out`. False before a
  // successful Reset or with a null pointer.
  bool Filter(const float* in, float* out);

 private:
  using Spectrum = std::array<float, kFftSize>;

  void Forward(float* a);
  void Inverse(float* a);

  int slot_ = -1;  // ring slot of the newest input spectrum
  bool ready_ = false;
  std::array<Spectrum, kPartitions> input_spectra_{};
  std::array<Spectrum, kPartitions> filter_spectra_{};
  std::array<float, kBlock> tail_{};
  std::array<float, kTaps> coefficients_{};
  // Ooura's bit-reversal and twiddle tables, filled by the first transform.
  std::array<size_t, 16> ip_{};  // at least 2 + sqrt(kFftSize / 2)
  std::array<float, kFftSize / 2> w_{};
};

}  // namespace vela::media
