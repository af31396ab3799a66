// The MDF filter's three spectral kernels, a portable set and an SSE2 set
// (four lanes) that compute the same within one ulp; each filter state
// holds the set it chose.
//
// Spectra are packed (aec4_fft.h) with N values; a run of blocks lies
// consecutively, N values each.
#pragma once

namespace vela::media {

struct Aec4MdfKernels {
  // acc = sum over `blocks` of X[b] * Y[b] (bins 0 and N - 1 real, the
  // pairs between complex).
  void (*spectral_mul_accum)(const float* x, const float* y, float* acc, int n, int blocks);
  // prod = p * w[k] * conj(X) * Y per bin k (w has N/2 + 1 entries).
  void (*weighted_spectral_mul_conj)(const float* w, float p, const float* x, const float* y, float* prod, int n);
  // Per block i of M: s_i = sqrt(1 + the sum of squares of its N values over
  // the `pairs` channel pairs (pair c's blocks start at c * stride * N));
  // prop_i = s_i + 0.1 max(1, max s), then 0.99 prop_i / (1 + sum prop).
  // Returns the first block with the largest s_i, 0 when none exceeds 1.
  int (*mdf_adjust_prop)(const float* w, int n, int m, int pairs, int stride, float* prop);
};

const Aec4MdfKernels& Aec4MdfPortableKernels();
// The SSE2 set (its proportion kernel takes the portable path for more
// than one channel pair).
const Aec4MdfKernels& Aec4MdfSse2Kernels();
// SSE2 when the CPU has it and `optimise` is set, else the portable set.
const Aec4MdfKernels& Aec4MdfChooseKernels(bool optimise);

}  // namespace vela::media
