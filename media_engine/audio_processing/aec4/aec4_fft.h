// The real FFT of AEC4 (the MDF filter, its residual-echo estimates and the
// preprocessor), over the release's Ooura transform.
//
// Packed half-complex layout of a size-N spectrum: out[0] = DC, out[2k - 1]
// and out[2k] = real and imaginary part of bin k (1 <= k < N/2, e^-j sign
// convention), out[N - 1] = the Nyquist value. The forward transform is
// scaled by 1/N, the inverse unscaled, so Inverse(Forward(x)) = x.
#pragma once

#include <cstddef>

namespace vela::media {

constexpr int kAec4MaxFft = 512;

struct Aec4Fft {
  int size = 0;
  size_t ip[2 + 16];  // Ooura's work area, sizes up to 512
  float w[kAec4MaxFft / 2];
};

// 0, or -1 unless n is a power of two in 4..512.
int Aec4Fft_Init(Aec4Fft* fft, int n);
// in and out may be the same array (size floats each).
void Aec4Fft_Forward(Aec4Fft* fft, const float* in, float* out);
void Aec4Fft_Inverse(Aec4Fft* fft, const float* in, float* out);

}  // namespace vela::media
