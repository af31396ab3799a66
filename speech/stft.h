// Short-time Fourier stages of the NN-mask engine: StftAnalyzer keeps a
// sliding frame of the latest input, windows it and transforms it to a half
// spectrum; StftSynthesizer transforms a half spectrum back, applies the
// synthesis window and overlap-adds the frames into 16-bit output. Both take
// one hop per call. Built with the window row (F values), frame length F,
// hop H, FFT size N and channel count C; 1 <= H <= F <= N, N even, else an
// Error at construction. Every buffer is allocated there; the transform
// builds its plan on the first call. One thread at a time.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "speech/array.h"

namespace vela::speech {

class StftTransform;

class StftAnalyzer {
 public:
  StftAnalyzer(const std::vector<float>& window, int32_t frame_length, int32_t hop, int32_t fft_size,
               int32_t channels);
  ~StftAnalyzer();
  StftAnalyzer(const StftAnalyzer&) = delete;
  StftAnalyzer& operator=(const StftAnalyzer&) = delete;

  // Appends the C × H block to the history, windows the last F samples of
  // each channel (zero-padded to N) and keeps their unscaled forward
  // transform, bins 0 .. N/2. A block of another shape is an Error.
  void Process(const ArrayMatrix<float>& input);

  // C rows of N/2 + 1 bins: the latest frame's spectrum.
  const ArrayMatrix<ComplexF>& spectrum() const { return spectrum_; }
  // C rows of N: the latest windowed frame.
  const ArrayMatrix<float>& frame() const { return frame_; }
  int32_t bins() const { return fft_size_ / 2 + 1; }

 private:
  ArrayMatrix<float> frame_;
  ArrayMatrix<float> window_;
  std::unique_ptr<StftTransform> transform_;
  ArrayMatrix<float> history_;
  ArrayMatrix<ComplexF> spectrum_;
  int32_t frame_length_, hop_, fft_size_, channels_;
};

class StftSynthesizer {
 public:
  StftSynthesizer(const std::vector<float>& window, int32_t frame_length, int32_t hop, int32_t fft_size,
                  int32_t channels);
  ~StftSynthesizer();
  StftSynthesizer(const StftSynthesizer&) = delete;
  StftSynthesizer& operator=(const StftSynthesizer&) = delete;

  // C rows of N/2 + 1 bins: the 1/N-scaled inverse transform (the imaginary
  // parts of bins 0 and N/2 do not count), times the window, overlap-added;
  // H samples per channel leave the sum, saturated to 16 bits and otherwise
  // truncated toward zero. Another shape is an Error.
  void Process(const ArrayMatrix<ComplexF>& spectrum);

  // C rows of H: the latest output.
  const ArrayMatrix<int16_t>& output() const { return output_; }

 private:
  int32_t frame_length_, hop_, fft_size_, channels_;
  std::unique_ptr<StftTransform> transform_;
  ArrayMatrix<float> time_;
  ArrayMatrix<float> overlap_;
  ArrayMatrix<float> window_;
  ArrayMatrix<int16_t> output_;
};

// An overlap-add sum as a 16-bit sample: saturated, else truncated toward
// zero.
int16_t SaturateTruncate(float sum);

}  // namespace vela::speech
