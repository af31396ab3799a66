/*
 * Turns a stream of half-frame hops into spectra; as Analyze joins each hop to the one kept from
 * the call before, hops must arrive in signal order, with Reset between unrelated streams.
 */
#include "media_engine/audio_processing/neural/spectral_transformer.h"

#include <math.h>
#include <string.h>

namespace vela::media::apm {

SpectralTransformer::SpectralTransformer(size_t fft_size)
    : window_(fft_size),
      previous_(fft_size / 2, 0.0f),
      fft_(fft_size, webrtc::Pffft::FftType::kReal),
      in_(fft_.CreateBuffer()),
      out_(fft_.CreateBuffer()) {
  // This equals sin(pi * i / N): for N = 320 it is 0 at i = 0 and 1 at i = 160.
  for (size_t i = 0; i < fft_size; ++i)
    window_[i] = static_cast<float>(sqrt(0.5 - 0.5 * cos(2 * M_PI * double(i) / double(fft_size))));
}

SpectralTransformer::~SpectralTransformer() = default;

void SpectralTransformer::Analyze(const float* hop, float* real, float* imag) {
  const size_t n = window_.size(), half = n / 2;
  rtc::ArrayView<float> in = in_->GetView();
  for (size_t i = 0; i < half; ++i) {
    in[i] = previous_[i] * window_[i];
    in[half + i] = hop[i] * window_[half + i];
  }
  // Saved only after the loop has read the old hop; copying earlier would put the new hop in both
  // halves.
  memcpy(previous_.data(), hop, half * sizeof(float));
  fft_.ForwardTransform(*in_, out_.get(), /*ordered=*/true);
  // Ordered real output: DC and Nyquist real parts first, then the pairs.
  rtc::ArrayView<const float> out = out_->GetConstView();
  real[0] = out[0];
  imag[0] = 0;
  real[half] = out[1];
  imag[half] = 0;
  for (size_t k = 1; k < half; ++k) {
    real[k] = out[2 * k];
    imag[k] = out[2 * k + 1];
  }
}

void SpectralTransformer::Reset() { std::fill(previous_.begin(), previous_.end(), 0.0f); }

}  // namespace vela::media::apm
