/*
 * Both stages work hop by hop and carry state between calls: the analyzer the last F - H input
 * samples, the synthesizer the part of its overlap sum that later frames still add to. Blocks must
 * therefore arrive in stream order, with one object per stream. The channels of an object take
 * turns on one transform but have their own rows of history or sum. A block of the wrong shape is
 * refused before that state changes.
 */
#include "speech/stft.h"

#include <unsupported/Eigen/FFT>

#include <cstring>

#include "speech/toolkit_log.h"

namespace vela::speech {

// Eigen's real transform with the half-spectrum flag: unscaled forward,
// 1/N-scaled inverse.
class StftTransform {
 public:
  // Without this flag the forward transform would also write the mirrored upper bins, past the end
  // of a row of N/2 + 1.
  StftTransform() { fft_.SetFlag(Eigen::FFT<float>::HalfSpectrum); }
  Eigen::FFT<float> fft_;
};

namespace {

void CheckShape(const char* who, const std::vector<float>& window, int32_t f, int32_t h, int32_t n, int32_t c) {
  if (h < 1 || h > f || f > n || n % 2 != 0 || c < 1 || n > (1 << 24) || c > 64)
    SPEECH_FAIL(who, "frame length " << f << ", hop " << h << ", FFT size " << n << " and " << c
                                     << " channels: 1 <= hop <= frame <= FFT size, FFT size even");
  // The check above has already forced f >= h >= 1, so the cast cannot wrap a negative length.
  if (window.size() != static_cast<size_t>(f))
    SPEECH_FAIL(who, "a window of " << window.size() << " values for frames of " << f);
}

void FillWindow(ArrayMatrix<float>& rows, const std::vector<float>& window, int32_t c) {
  rows.Allocate(c, static_cast<int32_t>(window.size()));
  for (int32_t r = 0; r < c; ++r) std::memcpy(rows.row(r), window.data(), window.size() * sizeof(float));
}

}  // namespace

// The limits come before the cast because converting an out-of-range float to int16_t is
// undefined: 40000.7 gives 32767, -12.9 gives -12.
int16_t SaturateTruncate(float sum) {
  if (sum > 32767.0f) return 32767;
  if (sum < -32768.0f) return -32768;
  return static_cast<int16_t>(sum);
}

StftAnalyzer::StftAnalyzer(const std::vector<float>& window, int32_t frame_length, int32_t hop, int32_t fft_size,
                           int32_t channels)
    : frame_length_(frame_length), hop_(hop), fft_size_(fft_size), channels_(channels) {
  CheckShape("StftAnalyzer", window, frame_length, hop, fft_size, channels);
  frame_.Allocate(channels, fft_size);
  FillWindow(window_, window, channels);
  transform_ = std::make_unique<StftTransform>();
  history_.Allocate(channels, frame_length);
  spectrum_.Allocate(channels, fft_size / 2 + 1);
}

// Defined here because unique_ptr needs the complete StftTransform to delete it, and the header
// only declares that class.
StftAnalyzer::~StftAnalyzer() = default;

void StftAnalyzer::Process(const ArrayMatrix<float>& input) {
  if (input.rows() != channels_ || input.cols() != hop_)
    SPEECH_FAIL("StftAnalyzer", "a block of " << input.rows() << " x " << input.cols() << " for " << channels_
                                              << " x " << hop_);
  const int32_t f = frame_length_, h = hop_;
  for (int32_t c = 0; c < channels_; ++c) {
    float* history = history_.row(c);
    // The newest hop goes at the end: with F = 6 and H = 2 it fills slots 4 and 5, behind the four
    // samples kept from earlier calls.
    std::memcpy(history + f - h, input.row(c), static_cast<size_t>(h) * sizeof(float));
    float* frame = frame_.row(c);
    const float* window = window_.row(c);
    // Writes only the first F values; the zero padding up to N stays from construction, so nothing
    // else may write there.
    for (int32_t j = 0; j < f; ++j) frame[j] = history[j] * window[j];
    transform_->fft_.fwd(spectrum_.row(c), frame, fft_size_);
    // Source and destination overlap when F > 2H, hence memmove. With H = F nothing is kept.
    std::memmove(history, history + h, static_cast<size_t>(f - h) * sizeof(float));
  }
}

StftSynthesizer::StftSynthesizer(const std::vector<float>& window, int32_t frame_length, int32_t hop,
                                 int32_t fft_size, int32_t channels)
    : frame_length_(frame_length), hop_(hop), fft_size_(fft_size), channels_(channels) {
  CheckShape("StftSynthesizer", window, frame_length, hop, fft_size, channels);
  transform_ = std::make_unique<StftTransform>();
  time_.Allocate(channels, fft_size);
  overlap_.Allocate(channels, frame_length);
  FillWindow(window_, window, channels);
  output_.Allocate(channels, hop);
}

StftSynthesizer::~StftSynthesizer() = default;

void StftSynthesizer::Process(const ArrayMatrix<ComplexF>& spectrum) {
  if (spectrum.rows() != channels_ || spectrum.cols() != fft_size_ / 2 + 1)
    SPEECH_FAIL("StftSynthesizer", "a spectrum of " << spectrum.rows() << " x " << spectrum.cols() << " for "
                                                    << channels_ << " x " << fft_size_ / 2 + 1);
  const int32_t f = frame_length_, h = hop_;
  for (int32_t c = 0; c < channels_; ++c) {
    float* time = time_.row(c);
    transform_->fft_.inv(time, spectrum.row(c), fft_size_);
    const float* window = window_.row(c);
    float* sum = overlap_.row(c);
    // Samples of the inverse from F up to N are dropped.
    for (int32_t j = 0; j < f; ++j) {
      time[j] *= window[j];
      sum[j] += time[j];
    }
    int16_t* out = output_.row(c);
    // The first H sums are final, as the next frame starts one hop later. Rounding happens only on
    // output, so the carried sum stays float.
    for (int32_t j = 0; j < h; ++j) out[j] = SaturateTruncate(sum[j]);
    std::memmove(sum, sum + h, static_cast<size_t>(f - h) * sizeof(float));
    // Clears the slots the next frame is first to reach; otherwise old sums would be added again.
    std::memset(sum + f - h, 0, static_cast<size_t>(h) * sizeof(float));
  }
}

}  // namespace vela::speech
