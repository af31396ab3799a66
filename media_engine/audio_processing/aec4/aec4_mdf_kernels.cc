/*
 * Provides the spectral inner loops of the echo filter as two interchangeable kernel sets, one
 * portable and one SSE2, handed out by reference to constant tables. Spectra are packed as n
 * floats: the real DC bin at index 0, (re, im) pairs from index 1, and the real Nyquist bin at n -
 * 1. Each vector kernel orders its arithmetic like its portable twin, so a change to one must be
 * mirrored in the other. Both step-size kernels end in the same normalisation, which also picks
 * the peak block.
 */
#include "media_engine/audio_processing/aec4/aec4_mdf_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "system_wrappers/include/cpu_features_wrapper.h"

namespace vela::media {

namespace {

// Sums x times y bin by bin over all blocks. acc is cleared first, so it must not overlap either
// input, and with zero blocks it stays zero.
void SpectralMulAccumPortable(const float* x, const float* y, float* acc, int n, int blocks) {
  for (int i = 0; i < n; ++i) acc[i] = 0.0f;
  for (int b = 0; b < blocks; ++b, x += n, y += n) {
    acc[0] += x[0] * y[0];
    for (int i = 1; i < n - 1; i += 2) {
      acc[i] += x[i] * y[i] - x[i + 1] * y[i + 1];
      acc[i + 1] += x[i + 1] * y[i] + x[i] * y[i + 1];
    }
    acc[n - 1] += x[n - 1] * y[n - 1];
  }
}

// Computes conj(x) * y, scaled per bin by p * w[k]. w holds one weight per bin, n / 2 + 1 in all,
// so k advances once per (re, im) pair. prod is overwritten, not accumulated.
void WeightedSpectralMulConjPortable(const float* w, float p, const float* x, const float* y, float* prod, int n) {
  prod[0] = p * w[0] * x[0] * y[0];
  for (int i = 1, k = 1; i < n - 1; i += 2, ++k) {
    const float weight = p * w[k];
    prod[i] = weight * (x[i] * y[i] + x[i + 1] * y[i + 1]);
    prod[i + 1] = weight * (x[i] * y[i + 1] - x[i + 1] * y[i]);
  }
  prod[n - 1] = p * w[n / 2] * x[n - 1] * y[n - 1];
}

// The sums of squares run in four interleaved partial sums, combined as the
// vector kernel combines its lanes, so both give the same value.
float SumOfSquaresPortable(const float* v, int n) {
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int l = 0; l < 4; ++l) lane[l] += v[i + l] * v[i + l];
  }
  float sum = (lane[0] + lane[2]) + (lane[1] + lane[3]);
  for (; i < n; ++i) sum += v[i] * v[i];
  return sum;
}

int FinishProp(const float* s, int m, float* prop) {
  // Callers pass s[i] = sqrt(1 + energy), never below 1, so an all-zero filter reports peak 0. The
  // strict comparison gives ties to the lowest block.
  float max_sum = 1.0f;
  int peak = 0;
  for (int i = 0; i < m; ++i) {
    if (s[i] > max_sum) {
      max_sum = s[i];
      peak = i;
    }
  }
  float prop_sum = 1.0f;
  for (int i = 0; i < m; ++i) {
    // A tenth of the largest value is added to each block so that weak blocks keep adapting. For s
    // = {1, 3} this gives 1.3 and 3.3, prop_sum is 5.6, and the results are about 0.23 and 0.58
    // with peak 1. As prop_sum starts at 1, the steps total less than 0.99.
    prop[i] = s[i] + 0.1f * max_sum;
    prop_sum += prop[i];
  }
  for (int i = 0; i < m; ++i) prop[i] = 0.99f * prop[i] / prop_sum;
  return peak;
}

// Bounds the stack arrays of block magnitudes, which spare the kernels an allocation per call.
constexpr int kMaxBlocks = 512;

int MdfAdjustPropPortable(const float* w, int n, int m, int pairs, int stride, float* prop) {
  float s[kMaxBlocks];
  m = std::min(m, kMaxBlocks);
  for (int i = 0; i < m; ++i) {
    float sum = 0.0f;
    // Pairs lie stride blocks apart, even when fewer blocks (m) are active: with stride 10, block
    // 2 of pair 1 starts at 12 * n.
    for (int c = 0; c < pairs; ++c) sum += SumOfSquaresPortable(w + (static_cast<size_t>(c) * stride + i) * n, n);
    s[i] = std::sqrt(1.0f + sum);
  }
  return FinishProp(s, m, prop);
}

// Two complex bins per vector: (re_a, im_a, re_b, im_b).
void SpectralMulAccumSse2(const float* x, const float* y, float* acc, int n, int blocks) {
  for (int i = 0; i < n; ++i) acc[i] = 0.0f;
  const __m128 sign = _mm_set_ps(1.0f, -1.0f, 1.0f, -1.0f);  // lanes 3..0
  for (int b = 0; b < blocks; ++b, x += n, y += n) {
    acc[0] += x[0] * y[0];
    int i = 1;
    // The bound keeps the Nyquist value out of the vectors. For n = 8 one vector covers indices 1
    // to 4, the scalar loop takes 5 and 6, and index 7 is handled alone. Starting at 1 is why the
    // loads are unaligned.
    for (; i + 4 <= n - 1; i += 4) {
      const __m128 xv = _mm_loadu_ps(x + i);
      const __m128 yv = _mm_loadu_ps(y + i);
      const __m128 x_re = _mm_shuffle_ps(xv, xv, _MM_SHUFFLE(2, 2, 0, 0));
      const __m128 x_im = _mm_shuffle_ps(xv, xv, _MM_SHUFFLE(3, 3, 1, 1));
      const __m128 y_swapped = _mm_shuffle_ps(yv, yv, _MM_SHUFFLE(2, 3, 0, 1));
      // (x_re y_re - x_im y_im, x_re y_im + x_im y_re), the portable sums'
      // terms: negating a product and adding it is exact subtraction.
      const __m128 re_terms = _mm_mul_ps(x_re, yv);
      const __m128 im_terms = _mm_mul_ps(_mm_mul_ps(x_im, y_swapped), sign);
      _mm_storeu_ps(acc + i, _mm_add_ps(_mm_loadu_ps(acc + i), _mm_add_ps(re_terms, im_terms)));
    }
    for (; i < n - 1; i += 2) {
      acc[i] += x[i] * y[i] - x[i + 1] * y[i + 1];
      acc[i + 1] += x[i + 1] * y[i] + x[i] * y[i + 1];
    }
    acc[n - 1] += x[n - 1] * y[n - 1];
  }
}

void WeightedSpectralMulConjSse2(const float* w, float p, const float* x, const float* y, float* prod, int n) {
  prod[0] = p * w[0] * x[0] * y[0];
  // Signs are opposite to those in the accumulating kernel, because x is conjugated here: the x_im
  // * y_im term is added and x_im * y_re subtracted.
  const __m128 sign = _mm_set_ps(-1.0f, 1.0f, -1.0f, 1.0f);
  int i = 1, k = 1;
  for (; i + 4 <= n - 1; i += 4, k += 2) {
    const __m128 xv = _mm_loadu_ps(x + i);
    const __m128 yv = _mm_loadu_ps(y + i);
    const __m128 x_re = _mm_shuffle_ps(xv, xv, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 x_im = _mm_shuffle_ps(xv, xv, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 y_swapped = _mm_shuffle_ps(yv, yv, _MM_SHUFFLE(2, 3, 0, 1));
    // (x_re y_re + x_im y_im, x_re y_im - x_im y_re)
    const __m128 conj_product = _mm_add_ps(_mm_mul_ps(x_re, yv), _mm_mul_ps(_mm_mul_ps(x_im, y_swapped), sign));
    // Each bin's weight fills two lanes, for its real and imaginary parts, so k moves by 2 per
    // vector.
    const __m128 weight = _mm_mul_ps(_mm_set1_ps(p), _mm_set_ps(w[k + 1], w[k + 1], w[k], w[k]));
    _mm_storeu_ps(prod + i, _mm_mul_ps(weight, conj_product));
  }
  for (; i < n - 1; i += 2, ++k) {
    const float weight = p * w[k];
    prod[i] = weight * (x[i] * y[i] + x[i + 1] * y[i + 1]);
    prod[i + 1] = weight * (x[i] * y[i + 1] - x[i + 1] * y[i]);
  }
  prod[n - 1] = p * w[n / 2] * x[n - 1] * y[n - 1];
}

int MdfAdjustPropSse2(const float* w, int n, int m, int pairs, int stride, float* prop) {
  // Only a single microphone-speaker pair is vectorised; its blocks are contiguous from w, so
  // stride is not needed below.
  if (pairs != 1) return MdfAdjustPropPortable(w, n, m, pairs, stride, prop);
  float s[kMaxBlocks];
  m = std::min(m, kMaxBlocks);
  for (int i = 0; i < m; ++i) {
    const float* v = w + static_cast<size_t>(i) * n;
    __m128 lanes = _mm_setzero_ps();
    int j = 0;
    for (; j + 4 <= n; j += 4) {
      const __m128 a = _mm_loadu_ps(v + j);
      lanes = _mm_add_ps(lanes, _mm_mul_ps(a, a));
    }
    // (lane0 + lane2) + (lane1 + lane3)
    const __m128 folded = _mm_add_ps(lanes, _mm_movehl_ps(lanes, lanes));
    float sum = _mm_cvtss_f32(_mm_add_ss(folded, _mm_shuffle_ps(folded, folded, _MM_SHUFFLE(1, 1, 1, 1))));
    for (; j < n; ++j) sum += v[j] * v[j];
    s[i] = std::sqrt(1.0f + sum);
  }
  return FinishProp(s, m, prop);
}

// Initialised by position, so the order must follow the members of Aec4MdfKernels.
constexpr Aec4MdfKernels kPortable = {SpectralMulAccumPortable, WeightedSpectralMulConjPortable,
                                      MdfAdjustPropPortable};
constexpr Aec4MdfKernels kSse2 = {SpectralMulAccumSse2, WeightedSpectralMulConjSse2, MdfAdjustPropSse2};

}  // namespace

const Aec4MdfKernels& Aec4MdfPortableKernels() { return kPortable; }
const Aec4MdfKernels& Aec4MdfSse2Kernels() { return kSse2; }

const Aec4MdfKernels& Aec4MdfChooseKernels(bool optimise) {
  // The CPU is queried only when optimise is set; otherwise the portable set is used.
  return optimise && webrtc::GetCPUInfo(webrtc::kSSE2) ? kSse2 : kPortable;
}

}  // namespace vela::media
