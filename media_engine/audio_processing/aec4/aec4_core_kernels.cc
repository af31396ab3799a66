/*
 * Wraps Ooura's 256-point real transform and supplies the block processor's arithmetic as two
 * interchangeable tables of functions, one scalar and one SSE2. In the adaptive filter, FilterFar
 * adds up the echo estimate from far-end spectra and weights, ScaleErrorSignal turns the error
 * spectrum in place into a normalised, limited step, and FilterAdaptation correlates that step
 * with the same far-end partitions to move the weights, so the scaling has to come before the
 * adaptation. On the suppression side, UpdateCoherenceSpectra refreshes the smoothed spectra that
 * ComputeCoherence then divides. Callers own all changing state; what is kept here is constant.
 */
#include "media_engine/audio_processing/aec4/aec4_core_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "common_audio/third_party/ooura/fft_size_256/fft4g.h"
#include "system_wrappers/include/cpu_features_wrapper.h"

namespace vela::media {

// Ooura's rdft builds its tables when ip[0] says that none are large enough, so the zero in ip[0]
// and one transform of a silent scratch block fill ip and w. Without this, the first real
// transform would read whatever the memory held.
void Aec4CoreFft_Init(Aec4CoreFft* fft) {
  float scratch[kAec4PartLen2] = {};
  fft->ip[0] = 0;
  webrtc::WebRtc_rdft(kAec4PartLen2, 1, scratch, fft->ip, fft->w);
}

void Aec4CoreFft_Forward(Aec4CoreFft* fft, const float* samples, float spectrum[2][kAec4PartLen1]) {
  float a[kAec4PartLen2];
  // rdft works in place, so the copy leaves the caller's window untouched.
  std::copy(samples, samples + kAec4PartLen2, a);
  webrtc::WebRtc_rdft(kAec4PartLen2, 1, a, fft->ip, fft->w);
  spectrum[0][0] = a[0];
  spectrum[1][0] = 0.0f;
  // The spectrum of a real signal has no imaginary part at bins 0 and 128, and rdft uses that to
  // pack 129 bins into 256 floats: a[1] carries the real part of bin 128, not the imaginary part
  // of bin 0.
  spectrum[0][kAec4PartLen] = a[1];
  spectrum[1][kAec4PartLen] = 0.0f;
  for (int k = 1; k < kAec4PartLen; ++k) {
    spectrum[0][k] = a[2 * k];
    spectrum[1][k] = a[2 * k + 1];
  }
}

// Rebuilds rdft's packed layout directly in `samples`, which is also the transform's work area, so
// it must not overlap `spectrum`. The imaginary parts of bins 0 and 128 have no slot in that
// layout and are ignored.
void Aec4CoreFft_Inverse(Aec4CoreFft* fft, const float spectrum[2][kAec4PartLen1], float* samples) {
  samples[0] = spectrum[0][0];
  samples[1] = spectrum[0][kAec4PartLen];
  for (int k = 1; k < kAec4PartLen; ++k) {
    samples[2 * k] = spectrum[0][k];
    samples[2 * k + 1] = spectrum[1][k];
  }
  webrtc::WebRtc_rdft(kAec4PartLen2, -1, samples, fft->ip, fft->w);
  // A forward and an inverse rdft together multiply by 128, half the length; the factor 2/256
  // undoes that, so Inverse after Forward returns the input up to rounding.
  for (int i = 0; i < kAec4PartLen2; ++i) samples[i] *= 2.0f / kAec4PartLen2;
}

namespace {

// Sums over the 129 bins run in four interleaved partial sums over bins
// 0..127, combined as the vector kernels combine their lanes, then bin 128.
template <typename Term>
float LaneSum(Term term) {
  // Float addition depends on its order. Lane l takes bins l, l + 4, l + 8 and so on, exactly the
  // bins that vector lane l sees, so sums compared against each other or a threshold agree between
  // the two kernel sets.
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < kAec4PartLen; k += 4) {
    for (int l = 0; l < 4; ++l) lane[l] += term(k + l);
  }
  return ((lane[0] + lane[2]) + (lane[1] + lane[3])) + term(kAec4PartLen);
}

// Gives (l0 + l2) + (l1 + l3): movehl brings lanes 2 and 3 down onto 0 and 1, then the shuffle
// brings the second partial sum down to the first. LaneSum's return must keep this same grouping.
float FoldLanes(__m128 lanes) {
  const __m128 folded = _mm_add_ps(lanes, _mm_movehl_ps(lanes, lanes));
  return _mm_cvtss_f32(_mm_add_ss(folded, _mm_shuffle_ps(folded, folded, _MM_SHUFFLE(1, 1, 1, 1))));
}

// One subtraction is enough as long as pos lies in 0..partitions - 1, because p is below
// partitions too. With 12 partitions, pos 10 and p 5, q = 15 becomes 3.
inline int Wrap(int q, int partitions) { return q >= partitions ? q - partitions : q; }

// The gradient of one partition, packed for the inverse transform:
// [re0, re128, re1, im1, ..., re127, im127].
void ApplyGradient(Aec4CoreFft* fft, float* g, float w[2][kAec4PartitionStore], int w_offset, bool vector) {
  // Applies the constraint of a partitioned filter: the gradient goes to the time domain, loses
  // its second half and comes back before it is added to the weights. `g` is overwritten along the
  // way.
  webrtc::WebRtc_rdft(kAec4PartLen2, -1, g, fft->ip, fft->w);
  const float scale = 2.0f / kAec4PartLen2;
  if (vector) {
    const __m128 s = _mm_set1_ps(scale);
    // Scaling the first 128 values suffices, since the other half is cleared next.
    for (int i = 0; i < kAec4PartLen; i += 4) _mm_storeu_ps(g + i, _mm_mul_ps(_mm_loadu_ps(g + i), s));
  } else {
    for (int i = 0; i < kAec4PartLen; ++i) g[i] *= scale;
  }
  // Each partition may hold 128 taps. Taps in the second half of the 256-point transform would
  // make the circular convolution wrap around into the samples that count as output.
  std::fill(g + kAec4PartLen, g + kAec4PartLen2, 0.0f);
  webrtc::WebRtc_rdft(kAec4PartLen2, 1, g, fft->ip, fft->w);
  float* re = w[0] + w_offset;
  float* im = w[1] + w_offset;
  // g[0] and g[1] are the real parts of bins 0 and 128, so the imaginary weights of these two bins
  // are left as they are.
  re[0] += g[0];
  re[kAec4PartLen] += g[1];
  int k = 1;
  if (vector) {
    // Bins 1 to 3 go one by one because slot 0 is packed differently; from bin 4 on, whole groups
    // of four fit, and the last one, k = 124, reads g[248] to g[255].
    for (; k < 4; ++k) {
      re[k] += g[2 * k];
      im[k] += g[2 * k + 1];
    }
    for (; k < kAec4PartLen; k += 4) {
      const __m128 a = _mm_loadu_ps(g + 2 * k);
      const __m128 b = _mm_loadu_ps(g + 2 * k + 4);
      const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      _mm_storeu_ps(re + k, _mm_add_ps(_mm_loadu_ps(re + k), even));
      _mm_storeu_ps(im + k, _mm_add_ps(_mm_loadu_ps(im + k), odd));
    }
  } else {
    for (; k < kAec4PartLen; ++k) {
      re[k] += g[2 * k];
      im[k] += g[2 * k + 1];
    }
  }
}

// ---- portable ----

void FilterFarPortable(int partitions, int pos, const float x[2][kAec4PartitionStore],
                       const float w[2][kAec4PartitionStore], float y[2][kAec4PartLen1]) {
  // Adds the complex products onto y without clearing it, so y must start at zero for a plain echo
  // estimate. Weight partition p meets the far-end block p slots after pos in the circular store;
  // the weights themselves do not rotate.
  for (int p = 0; p < partitions; ++p) {
    const int xo = Wrap(pos + p, partitions) * kAec4PartLen1;
    const int wo = p * kAec4PartLen1;
    for (int k = 0; k < kAec4PartLen1; ++k) {
      y[0][k] += x[0][xo + k] * w[0][wo + k] - x[1][xo + k] * w[1][wo + k];
      y[1][k] += x[0][xo + k] * w[1][wo + k] + x[1][xo + k] * w[0][wo + k];
    }
  }
}

// Overwrites the error with the adaptation step, so a caller that still needs the error spectrum
// must keep a copy. For example, e = (3, 4) at power 1 has magnitude 5; with threshold 2 the scale
// is 0.4, giving (1.2, 1.6), and mu is applied after the limit.
void ScaleErrorSignalPortable(float mu, float threshold, const float x_pow[kAec4PartLen1],
                              float e[2][kAec4PartLen1]) {
  for (int k = 0; k < kAec4PartLen1; ++k) {
    // The small constant keeps a bin without far-end power from dividing by zero; the limit below
    // then bounds the very large quotient this can give.
    float re = e[0][k] / (x_pow[k] + 1e-10f);
    float im = e[1][k] / (x_pow[k] + 1e-10f);
    const float magnitude = std::sqrt(re * re + im * im);
    if (magnitude > threshold) {
      const float scale = threshold / (magnitude + 1e-10f);
      re *= scale;
      im *= scale;
    }
    e[0][k] = re * mu;
    e[1][k] = im * mu;
  }
}

void FilterAdaptationPortable(Aec4CoreFft* fft, int partitions, int pos, const float x[2][kAec4PartitionStore],
                              const float e[2][kAec4PartLen1], float w[2][kAec4PartitionStore]) {
  for (int p = 0; p < partitions; ++p) {
    const int xo = Wrap(pos + p, partitions) * kAec4PartLen1;
    float g[kAec4PartLen2];
    for (int k = 0; k < kAec4PartLen; ++k) {
      const float xr = x[0][xo + k], xi = x[1][xo + k];
      // Conjugate of X times E, the correlation of far end and error, written straight into rdft's
      // interleaved layout.
      g[2 * k] = xr * e[0][k] + xi * e[1][k];
      g[2 * k + 1] = xr * e[1][k] - xi * e[0][k];
    }
    // Must follow the loop: its pass at k = 0 put bin 0's imaginary part into g[1], the slot where
    // rdft expects the real part of bin 128.
    g[1] = x[0][xo + kAec4PartLen] * e[0][kAec4PartLen];
    ApplyGradient(fft, g, w, p * kAec4PartLen1, false);
  }
}

int PartitionDelayPortable(int partitions, const float w[2][kAec4PartitionStore]) {
  int best = 0;
  float best_energy = 0.0f;
  for (int p = 0; p < partitions; ++p) {
    const float* re = w[0] + p * kAec4PartLen1;
    const float* im = w[1] + p * kAec4PartLen1;
    const float energy = LaneSum([&](int k) { return re[k] * re[k] + im[k] * im[k]; });
    // The strict comparison keeps the earliest partition on equal energies and leaves index 0 when
    // every energy is zero.
    if (energy > best_energy) {
      best_energy = energy;
      best = p;
    }
  }
  return best;
}

void SuppressPortable(const float gain[kAec4PartLen1], float s[2][kAec4PartLen1]) {
  for (int k = 0; k < kAec4PartLen1; ++k) {
    s[0][k] *= gain[k];
    s[1][k] *= gain[k];
  }
}

// The weights of each pair sum to 1, so a steady input is reproduced at its own level. Outside
// extended mode, any mult other than 1 takes the slower pair.
void SmoothingFactors(int mult, bool extended, float* a, float* b) {
  if (extended || mult == 1) {
    *a = 0.9f;
    *b = 0.1f;
  } else {
    *a = 0.93f;
    *b = 0.07f;
  }
}

// Reads the previous state before replacing it, so the caller must keep it from block to block.
// With a near-end sum of 100, the state sets once the error sum exceeds 100 and clears when it
// falls to about 95.2, where 1.05 times it no longer exceeds 100. The extreme flag has no memory
// and needs more than 1995.
void SetDivergence(float sd_sum, float se_sum, short* divergence_state, int* extreme_divergence) {
  *divergence_state = (se_sum * (*divergence_state ? 1.05f : 1.0f)) > sd_sum ? 1 : 0;
  *extreme_divergence = se_sum > 19.95f * sd_sum ? 1 : 0;
}

void UpdateCoherenceSpectraPortable(int mult, bool extended, const float e[2][kAec4PartLen1],
                                    const float d[2][kAec4PartLen1], const float x[2][kAec4PartLen1],
                                    Aec4CoherenceState* st, short* divergence_state, int* extreme_divergence) {
  float a, b;
  SmoothingFactors(mult, extended, &a, &b);
  for (int k = 0; k < kAec4PartLen1; ++k) {
    const float dr = d[0][k], di = d[1][k], er = e[0][k], ei = e[1][k], xr = x[0][k], xi = x[1][k];
    st->sd[k] = a * st->sd[k] + b * (dr * dr + di * di);
    st->se[k] = a * st->se[k] + b * (er * er + ei * ei);
    // The floor applies to the block's power before smoothing, so a silent far end pulls sx
    // towards 15 instead of zero and cohxd stays small rather than becoming a ratio of two tiny
    // numbers.
    st->sx[k] = a * st->sx[k] + b * std::max(xr * xr + xi * xi, 15.0f);
    // The cross spectra are conj(D) E and conj(D) X, real part in [0] and imaginary part in [1].
    st->sde[k][0] = a * st->sde[k][0] + b * (dr * er + di * ei);
    st->sde[k][1] = a * st->sde[k][1] + b * (dr * ei - di * er);
    st->sxd[k][0] = a * st->sxd[k][0] + b * (dr * xr + di * xi);
    st->sxd[k][1] = a * st->sxd[k][1] + b * (dr * xi - di * xr);
  }
  // Summed after the loop, so the divergence decision already includes this block.
  const float sd_sum = LaneSum([&](int k) { return st->sd[k]; });
  const float se_sum = LaneSum([&](int k) { return st->se[k]; });
  SetDivergence(sd_sum, se_sum, divergence_state, extreme_divergence);
}

// Expects the state as UpdateCoherenceSpectra left it for the current block. Auto and cross
// spectra share the same smoothing weights, which keeps the ratios at or below 1 apart from
// rounding if the state started out consistent; the 1e-10 turns an all-zero bin into 0 instead of
// 0/0.
void ComputeCoherencePortable(const Aec4CoherenceState* st, float cohde[kAec4PartLen1], float cohxd[kAec4PartLen1]) {
  for (int k = 0; k < kAec4PartLen1; ++k) {
    cohde[k] = (st->sde[k][0] * st->sde[k][0] + st->sde[k][1] * st->sde[k][1]) / (st->sd[k] * st->se[k] + 1e-10f);
    cohxd[k] = (st->sxd[k][0] * st->sxd[k][0] + st->sxd[k][1] * st->sxd[k][1]) / (st->sx[k] * st->sd[k] + 1e-10f);
  }
}

// ---- SSE2: bins 0..127 four at a time, bin 128 as the portable code ----

void FilterFarSse2(int partitions, int pos, const float x[2][kAec4PartitionStore],
                   const float w[2][kAec4PartitionStore], float y[2][kAec4PartLen1]) {
  for (int p = 0; p < partitions; ++p) {
    const int xo = Wrap(pos + p, partitions) * kAec4PartLen1;
    const int wo = p * kAec4PartLen1;
    for (int k = 0; k < kAec4PartLen; k += 4) {
      // The loads are unaligned because partitions lie 129 floats apart, so their starts fall on
      // every possible offset within a vector.
      const __m128 xr = _mm_loadu_ps(x[0] + xo + k), xi = _mm_loadu_ps(x[1] + xo + k);
      const __m128 wr = _mm_loadu_ps(w[0] + wo + k), wi = _mm_loadu_ps(w[1] + wo + k);
      const __m128 re = _mm_sub_ps(_mm_mul_ps(xr, wr), _mm_mul_ps(xi, wi));
      const __m128 im = _mm_add_ps(_mm_mul_ps(xr, wi), _mm_mul_ps(xi, wr));
      _mm_storeu_ps(y[0] + k, _mm_add_ps(_mm_loadu_ps(y[0] + k), re));
      _mm_storeu_ps(y[1] + k, _mm_add_ps(_mm_loadu_ps(y[1] + k), im));
    }
    // Bin 128 is handled alone: a group of four starting there would run on into the next
    // partition's bins, or past the end of y's plane.
    const int k = kAec4PartLen;
    y[0][k] += x[0][xo + k] * w[0][wo + k] - x[1][xo + k] * w[1][wo + k];
    y[1][k] += x[0][xo + k] * w[1][wo + k] + x[1][xo + k] * w[0][wo + k];
  }
}

void ScaleErrorSignalSse2(float mu, float threshold, const float x_pow[kAec4PartLen1], float e[2][kAec4PartLen1]) {
  const __m128 tiny = _mm_set1_ps(1e-10f);
  const __m128 t = _mm_set1_ps(threshold);
  const __m128 m = _mm_set1_ps(mu);
  for (int k = 0; k < kAec4PartLen; k += 4) {
    const __m128 power = _mm_add_ps(_mm_loadu_ps(x_pow + k), tiny);
    __m128 re = _mm_div_ps(_mm_loadu_ps(e[0] + k), power);
    __m128 im = _mm_div_ps(_mm_loadu_ps(e[1] + k), power);
    const __m128 magnitude = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
    // The comparison yields an all-ones mask in lanes above the threshold, and the and/andnot
    // pairs below pick the scaled value there and the unscaled one elsewhere. The scale is
    // computed for all four lanes, so the added constant also keeps a lane of zero magnitude from
    // dividing by zero.
    const __m128 over = _mm_cmpgt_ps(magnitude, t);
    const __m128 scale = _mm_div_ps(t, _mm_add_ps(magnitude, tiny));
    re = _mm_or_ps(_mm_and_ps(over, _mm_mul_ps(re, scale)), _mm_andnot_ps(over, re));
    im = _mm_or_ps(_mm_and_ps(over, _mm_mul_ps(im, scale)), _mm_andnot_ps(over, im));
    _mm_storeu_ps(e[0] + k, _mm_mul_ps(re, m));
    _mm_storeu_ps(e[1] + k, _mm_mul_ps(im, m));
  }
  const int k = kAec4PartLen;
  float re = e[0][k] / (x_pow[k] + 1e-10f);
  float im = e[1][k] / (x_pow[k] + 1e-10f);
  const float magnitude = std::sqrt(re * re + im * im);
  if (magnitude > threshold) {
    const float scale = threshold / (magnitude + 1e-10f);
    re *= scale;
    im *= scale;
  }
  e[0][k] = re * mu;
  e[1][k] = im * mu;
}

void FilterAdaptationSse2(Aec4CoreFft* fft, int partitions, int pos, const float x[2][kAec4PartitionStore],
                          const float e[2][kAec4PartLen1], float w[2][kAec4PartitionStore]) {
  for (int p = 0; p < partitions; ++p) {
    const int xo = Wrap(pos + p, partitions) * kAec4PartLen1;
    float g[kAec4PartLen2];
    for (int k = 0; k < kAec4PartLen; k += 4) {
      const __m128 xr = _mm_loadu_ps(x[0] + xo + k), xi = _mm_loadu_ps(x[1] + xo + k);
      const __m128 er = _mm_loadu_ps(e[0] + k), ei = _mm_loadu_ps(e[1] + k);
      const __m128 re = _mm_add_ps(_mm_mul_ps(xr, er), _mm_mul_ps(xi, ei));
      const __m128 im = _mm_sub_ps(_mm_mul_ps(xr, ei), _mm_mul_ps(xi, er));
      // Interleaves the two vectors into re, im pairs: the low halves give bins k and k + 1, the
      // high halves k + 2 and k + 3.
      _mm_storeu_ps(g + 2 * k, _mm_unpacklo_ps(re, im));
      _mm_storeu_ps(g + 2 * k + 4, _mm_unpackhi_ps(re, im));
    }
    // As in the portable kernel, this replaces the imaginary part of bin 0 that the first group
    // stored in g[1].
    g[1] = x[0][xo + kAec4PartLen] * e[0][kAec4PartLen];
    ApplyGradient(fft, g, w, p * kAec4PartLen1, true);
  }
}

int PartitionDelaySse2(int partitions, const float w[2][kAec4PartitionStore]) {
  int best = 0;
  float best_energy = 0.0f;
  for (int p = 0; p < partitions; ++p) {
    const float* re = w[0] + p * kAec4PartLen1;
    const float* im = w[1] + p * kAec4PartLen1;
    __m128 lanes = _mm_setzero_ps();
    for (int k = 0; k < kAec4PartLen; k += 4) {
      const __m128 r = _mm_loadu_ps(re + k), i = _mm_loadu_ps(im + k);
      lanes = _mm_add_ps(lanes, _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i)));
    }
    const int k = kAec4PartLen;
    // Bin 128 joins after the lanes are folded, the same order as in LaneSum, so near-equal
    // partitions are ranked alike by both sets.
    const float energy = FoldLanes(lanes) + (re[k] * re[k] + im[k] * im[k]);
    if (energy > best_energy) {
      best_energy = energy;
      best = p;
    }
  }
  return best;
}

void SuppressSse2(const float gain[kAec4PartLen1], float s[2][kAec4PartLen1]) {
  for (int k = 0; k < kAec4PartLen; k += 4) {
    const __m128 g = _mm_loadu_ps(gain + k);
    _mm_storeu_ps(s[0] + k, _mm_mul_ps(_mm_loadu_ps(s[0] + k), g));
    _mm_storeu_ps(s[1] + k, _mm_mul_ps(_mm_loadu_ps(s[1] + k), g));
  }
  s[0][kAec4PartLen] *= gain[kAec4PartLen];
  s[1][kAec4PartLen] *= gain[kAec4PartLen];
}

// (re, im) pairs of four bins of a [129][2] array: load and store.
inline void LoadPairs(const float (*v)[2], int k, __m128* re, __m128* im) {
  // Each load holds two neighbouring bins as re, im, re, im; the shuffles gather the even
  // positions into `re` and the odd ones into `im`.
  const __m128 a = _mm_loadu_ps(&v[k][0]);
  const __m128 b = _mm_loadu_ps(&v[k + 2][0]);
  *re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  *im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}
// The exact reverse of LoadPairs; it writes eight floats, the pairs of bins k to k + 3.
inline void StorePairs(float (*v)[2], int k, __m128 re, __m128 im) {
  _mm_storeu_ps(&v[k][0], _mm_unpacklo_ps(re, im));
  _mm_storeu_ps(&v[k + 2][0], _mm_unpackhi_ps(re, im));
}

void UpdateCoherenceSpectraSse2(int mult, bool extended, const float e[2][kAec4PartLen1],
                                const float d[2][kAec4PartLen1], const float x[2][kAec4PartLen1],
                                Aec4CoherenceState* st, short* divergence_state, int* extreme_divergence) {
  float a_s, b_s;
  SmoothingFactors(mult, extended, &a_s, &b_s);
  const __m128 a = _mm_set1_ps(a_s), b = _mm_set1_ps(b_s), floor15 = _mm_set1_ps(15.0f);
  __m128 sd_lanes = _mm_setzero_ps(), se_lanes = _mm_setzero_ps();
  for (int k = 0; k < kAec4PartLen; k += 4) {
    const __m128 dr = _mm_loadu_ps(d[0] + k), di = _mm_loadu_ps(d[1] + k);
    const __m128 er = _mm_loadu_ps(e[0] + k), ei = _mm_loadu_ps(e[1] + k);
    const __m128 xr = _mm_loadu_ps(x[0] + k), xi = _mm_loadu_ps(x[1] + k);
    // Stores the smoothed value and also returns it, so the near-end and error sums can be built
    // up in the same pass from the updated state.
    auto smooth = [&](float* v, __m128 term) {
      const __m128 next = _mm_add_ps(_mm_mul_ps(a, _mm_loadu_ps(v)), _mm_mul_ps(b, term));
      _mm_storeu_ps(v, next);
      return next;
    };
    sd_lanes = _mm_add_ps(sd_lanes, smooth(st->sd + k, _mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di))));
    se_lanes = _mm_add_ps(se_lanes, smooth(st->se + k, _mm_add_ps(_mm_mul_ps(er, er), _mm_mul_ps(ei, ei))));
    smooth(st->sx + k, _mm_max_ps(_mm_add_ps(_mm_mul_ps(xr, xr), _mm_mul_ps(xi, xi)), floor15));
    __m128 re, im;
    // The cross spectra are stored as pairs, so they are split into planes, smoothed and
    // interleaved again instead of going through `smooth`.
    LoadPairs(st->sde, k, &re, &im);
    re = _mm_add_ps(_mm_mul_ps(a, re), _mm_mul_ps(b, _mm_add_ps(_mm_mul_ps(dr, er), _mm_mul_ps(di, ei))));
    im = _mm_add_ps(_mm_mul_ps(a, im), _mm_mul_ps(b, _mm_sub_ps(_mm_mul_ps(dr, ei), _mm_mul_ps(di, er))));
    StorePairs(st->sde, k, re, im);
    LoadPairs(st->sxd, k, &re, &im);
    re = _mm_add_ps(_mm_mul_ps(a, re), _mm_mul_ps(b, _mm_add_ps(_mm_mul_ps(dr, xr), _mm_mul_ps(di, xi))));
    im = _mm_add_ps(_mm_mul_ps(a, im), _mm_mul_ps(b, _mm_sub_ps(_mm_mul_ps(dr, xi), _mm_mul_ps(di, xr))));
    StorePairs(st->sxd, k, re, im);
  }
  const int k = kAec4PartLen;
  const float dr = d[0][k], di = d[1][k], er = e[0][k], ei = e[1][k], xr = x[0][k], xi = x[1][k];
  st->sd[k] = a_s * st->sd[k] + b_s * (dr * dr + di * di);
  st->se[k] = a_s * st->se[k] + b_s * (er * er + ei * ei);
  st->sx[k] = a_s * st->sx[k] + b_s * std::max(xr * xr + xi * xi, 15.0f);
  st->sde[k][0] = a_s * st->sde[k][0] + b_s * (dr * er + di * ei);
  st->sde[k][1] = a_s * st->sde[k][1] + b_s * (dr * ei - di * er);
  st->sxd[k][0] = a_s * st->sxd[k][0] + b_s * (dr * xr + di * xi);
  st->sxd[k][1] = a_s * st->sxd[k][1] + b_s * (dr * xi - di * xr);
  // Bin 128's state has to be updated by now, as its new value is added to both sums.
  const float sd_sum = FoldLanes(sd_lanes) + st->sd[k];
  const float se_sum = FoldLanes(se_lanes) + st->se[k];
  SetDivergence(sd_sum, se_sum, divergence_state, extreme_divergence);
}

void ComputeCoherenceSse2(const Aec4CoherenceState* st, float cohde[kAec4PartLen1], float cohxd[kAec4PartLen1]) {
  const __m128 tiny = _mm_set1_ps(1e-10f);
  for (int k = 0; k < kAec4PartLen; k += 4) {
    __m128 re, im;
    const __m128 sd = _mm_loadu_ps(st->sd + k);
    LoadPairs(st->sde, k, &re, &im);
    _mm_storeu_ps(cohde + k, _mm_div_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)),
                                        _mm_add_ps(_mm_mul_ps(sd, _mm_loadu_ps(st->se + k)), tiny)));
    LoadPairs(st->sxd, k, &re, &im);
    _mm_storeu_ps(cohxd + k, _mm_div_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)),
                                        _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(st->sx + k), sd), tiny)));
  }
  const int k = kAec4PartLen;
  cohde[k] = (st->sde[k][0] * st->sde[k][0] + st->sde[k][1] * st->sde[k][1]) / (st->sd[k] * st->se[k] + 1e-10f);
  cohxd[k] = (st->sxd[k][0] * st->sxd[k][0] + st->sxd[k][1] * st->sxd[k][1]) / (st->sx[k] * st->sd[k] + 1e-10f);
}

// The entries are matched to the struct's members by position. Every member has a different
// function type, so two swapped entries would not compile.
constexpr Aec4CoreKernels kCorePortable = {FilterFarPortable,      ScaleErrorSignalPortable,
                                       FilterAdaptationPortable, PartitionDelayPortable,
                                       SuppressPortable,        UpdateCoherenceSpectraPortable,
                                       ComputeCoherencePortable};
constexpr Aec4CoreKernels kCoreSse2 = {FilterFarSse2,      ScaleErrorSignalSse2,      FilterAdaptationSse2,
                                   PartitionDelaySse2, SuppressSse2,              UpdateCoherenceSpectraSse2,
                                   ComputeCoherenceSse2};

}  // namespace

const Aec4CoreKernels& Aec4CorePortableKernels() { return kCorePortable; }
// Returns the table without asking the CPU; a caller that may run without SSE2 has to go through
// Aec4CoreChooseKernels.
const Aec4CoreKernels& Aec4CoreSse2Kernels() { return kCoreSse2; }

// The condition is the whole `optimise && ...` expression, and with `optimise` false the CPU is
// not queried. Both tables have static storage, so a core can keep a pointer to the result for its
// whole life.
const Aec4CoreKernels& Aec4CoreChooseKernels(bool optimise) {
  return optimise && webrtc::GetCPUInfo(webrtc::kSSE2) ? kCoreSse2 : kCorePortable;
}

}  // namespace vela::media
