// The 256-point block-floating-point real FFT pair of the periodicity voice
// detector: integer spectra of integer frames, computed in single precision
// at a scale the block exponent chooses. Plain functions over caller-owned
// arrays, no state: any thread may call them.
#pragma once

#include <stdint.h>

namespace vela::speech {

// Spectra are packed in 256 int32: [0] the real bin 0, [1] the real bin 128,
// [2k], [2k + 1] the real and imaginary parts of bin k (k = 1 .. 127).

// Forward transform of 256 int32 samples (read as 128 pairs) into the packed
// spectrum: out_k = X_k * 2^-(8 + e) with X_k = sum x[n] e^(+j 2 pi k n/256).
// Returns e = 2 - s, where s scales the largest input magnitude up to at
// least 2^30 (s = 0 for all zeros or inputs of 2^30 and more). `in` and
// `out` may be the same array.
int16_t FixedRealFft256(const int32_t* in, int32_t* out);

// Inverse transform of a packed spectrum into 256 int32 samples:
// y[n] = 2^-e' * sum S_k e^(-j 2 pi k n/256) over the Hermitian spectrum S.
// Returns e' = 10 - s, s chosen as in the forward transform. `in` and `out`
// may be the same array.
int16_t FixedRealIfft256(const int32_t* in, int32_t* out);

}  // namespace vela::speech
