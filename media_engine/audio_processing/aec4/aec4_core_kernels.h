// The seven computation kernels of the AEC4 core's block processor, a
// portable set and an SSE2 set (four bins at a time) that compute the same
// within one ulp; each core holds the set it chose.
//
// Spectra have 129 bins in two planes (real, imaginary) in Ooura's sign
// convention; the far-end spectra and the filter hold up to 42 partitions of
// 129 bins per plane.
#pragma once

#include <cstddef>

namespace vela::media {

constexpr int kAec4PartLen = 128;
constexpr int kAec4PartLen1 = 129;
constexpr int kAec4PartLen2 = 256;
constexpr int kAec4MaxPartitions = 42;
constexpr int kAec4PartitionStore = kAec4MaxPartitions * kAec4PartLen1;

// The block processor's 256-point transform tables (Ooura's rdft).
struct Aec4CoreFft {
  size_t ip[kAec4PartLen];
  float w[kAec4PartLen];
};
void Aec4CoreFft_Init(Aec4CoreFft* fft);
// Forward: 256 samples into 129 bins (re[0] = a0, re[128] = a1, the
// imaginary parts of both 0). Inverse: 129 bins into 256 samples, scaled by
// 2/256.
void Aec4CoreFft_Forward(Aec4CoreFft* fft, const float* samples, float spectrum[2][kAec4PartLen1]);
void Aec4CoreFft_Inverse(Aec4CoreFft* fft, const float spectrum[2][kAec4PartLen1], float* samples);

// Smoothed spectra of the coherence suppressor.
struct Aec4CoherenceState {
  float sde[kAec4PartLen1][2];  // near end x error
  float sxd[kAec4PartLen1][2];  // far end x near end
  float sx[kAec4PartLen1];
  float sd[kAec4PartLen1];
  float se[kAec4PartLen1];
};

struct Aec4CoreKernels {
  // y += sum over the partitions p of X[q] W[p], q = pos + p wrapped at P.
  void (*FilterFar)(int partitions, int pos, const float x[2][kAec4PartitionStore],
                    const float w[2][kAec4PartitionStore], float y[2][kAec4PartLen1]);
  // E /= xPow + 1e-10; an error above `threshold` in magnitude is scaled
  // down to it; E *= mu.
  void (*ScaleErrorSignal)(float mu, float threshold, const float x_pow[kAec4PartLen1],
                           float e[2][kAec4PartLen1]);
  // W[p] += the constrained gradient conj(X[q]) E of every partition.
  void (*FilterAdaptation)(Aec4CoreFft* fft, int partitions, int pos, const float x[2][kAec4PartitionStore],
                           const float e[2][kAec4PartLen1], float w[2][kAec4PartitionStore]);
  // The partition of the largest energy, the first on ties, 0 for a zero filter.
  int (*PartitionDelay)(int partitions, const float w[2][kAec4PartitionStore]);
  // S *= gain per bin.
  void (*Suppress)(const float gain[kAec4PartLen1], float s[2][kAec4PartLen1]);
  // Smooths the coherence state with this block's spectra (0.9 / 0.1, or
  // 0.93 / 0.07 at mult 2 outside extended mode) and sets the divergence
  // state (error energy above the near end's, 5 % hysteresis) and the
  // extreme divergence flag (error above 19.95 times the near end).
  void (*UpdateCoherenceSpectra)(int mult, bool extended, const float e[2][kAec4PartLen1],
                                 const float d[2][kAec4PartLen1], const float x[2][kAec4PartLen1],
                                 Aec4CoherenceState* state, short* divergence_state, int* extreme_divergence);
  // cohde = |sde|^2 / (sd se + 1e-10), cohxd = |sxd|^2 / (sx sd + 1e-10).
  void (*ComputeCoherence)(const Aec4CoherenceState* state, float cohde[kAec4PartLen1],
                           float cohxd[kAec4PartLen1]);
};

const Aec4CoreKernels& Aec4CorePortableKernels();
const Aec4CoreKernels& Aec4CoreSse2Kernels();
// SSE2 when the CPU has it and `optimise` is set, else the portable set.
const Aec4CoreKernels& Aec4CoreChooseKernels(bool optimise);

}  // namespace vela::media
