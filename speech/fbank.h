// The filterbank front end's per-frame numerics: dither, DC removal, the
// frame energy, pre-emphasis, the window, the power spectrum through the
// packed real FFT and the natural logs of the mel band energies, optionally
// followed by the log frame energy. Inputs are on the unscaled 16-bit scale.
#pragma once

#include <stdint.h>

#include <memory>
#include <random>
#include <vector>

#include "speech/feature_options.h"
#include "speech/fft.h"
#include "speech/mel.h"

namespace vela::speech {

// The FFT length L: trunc(sample frequency x 0.001 x frame length), rounded
// up to a power of two when round-to-power-of-two is set (a length of 0 or
// below then fails ToolkitAssert).
int32_t GetPaddedWindowSize(const FrameOptions& opts);

// A dither seed from the calendar time: h = h x 65537 + b over the bytes of
// the time value (32-bit arithmetic).
uint32_t DitherSeedFromTime();

// The floor of energies and band values before their logarithm (the smallest
// normal float): a silent frame gives ln of it, -87.33655.
constexpr float kLogEnergyFloorValue = 1.17549435e-38f;

class FilterbankComputer {
 public:
  // `frame_samples`: the length N of the frames the caller cuts;
  // `output_energy`: the log frame energy follows the bands; `seed`: the
  // dither generators' state. Refused with an Error naming the option: a
  // sample frequency or frame length giving no sample or more than 2^20, a
  // padded window shorter than N, a pre-emphasis outside [0, 1], a dither
  // beyond the 16-bit scale, an energy floor that is not finite, a mel bank that cannot be built, an
  // unknown window type. A length that is no power of two builds no FFT:
  // every frame then fails.
  FilterbankComputer(const FilterbankOptions& opts, int32_t frame_samples, bool output_energy, uint32_t seed);
  FilterbankComputer(const FilterbankComputer&) = delete;
  FilterbankComputer& operator=(const FilterbankComputer&) = delete;

  int32_t Dim() const { return dim_; }
  int32_t FrameSamples() const { return frame_samples_; }
  int32_t FftLength() const { return fft_length_; }
  const FilterbankOptions& options() const { return opts_; }
  const std::vector<float>& window() const { return window_; }

  // One output vector of Dim() floats from FrameSamples() samples of
  // `frame`, which is changed. Uses the bank of warp factor 1.
  void Compute(float* frame, float* out);
  // Restarts the dither generators at `seed`.
  void SeedDither(uint32_t seed);
  const MelBanks& MelBanksForWarp(float warp) { return banks_.ForWarp(warp); }

  // The frame steps, in place on FrameSamples() samples.
  void AddDither(float* frame, float amount);
  void ApplyPreemphasis(float* frame, float coefficient) const;
  // Frame steps to the zero-padded FFT buffer; `log_energy` (when not null)
  // takes the log energy after DC removal.
  void PrepareFrame(float* frame, float* log_energy);
  // A packed real-FFT result of `length` values to its length/2 + 1 powers.
  static void PowerSpectrum(float* buffer, int32_t length);

 private:
  float UniformDraw();

  FilterbankOptions opts_;
  int32_t frame_samples_;
  bool output_energy_;
  int32_t dim_;
  int32_t fft_length_;
  std::unique_ptr<PackedRealFft> fft_;
  MelBankCache banks_;
  const MelBanks* bank_;
  std::vector<float> window_;
  std::vector<float> buffer_;
  std::vector<float> power_;
  std::vector<float> mel_energies_;
  std::vector<float> scratch_;
  float log_energy_floor_ = 0.0f;
  uint32_t dither_state_ = 0;
  // The non-deterministic dither's private generator (31-bit draws).
  std::mt19937 dither_gen_;
};

}  // namespace vela::speech
