// The triangular mel filterbank over a power spectrum, with the piecewise
// linear frequency warp of vocal-tract length normalisation.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "speech/feature_options.h"

namespace vela::speech {

class MelBanks {
 public:
  // mel(f) = 1127 ln(1 + f/700), single precision.
  static float MelScale(float freq);
  static float InverseMelScale(float mel);
  // The warp of `freq` between `low` and `high` with inflection points
  // vtln_low and vtln_high (scale 1/warp between them).
  static float WarpFrequency(float vtln_low, float vtln_high, float low, float high, float warp, float freq);
  static float WarpMelFrequency(float vtln_low, float vtln_high, float low, float high, float warp, float mel);

  // Errors: "Must have at least 3 mel bins", "Bad values in options:
  // low-freq ..." and, for a warp other than 1, "Bad values in options:
  // vtln-low ...". A filter that spans no FFT bin fails ToolkitAssert.
  MelBanks(const MelBankOptions& mel, const FrameOptions& frame, float warp);

  int32_t NumBins() const { return static_cast<int32_t>(bins_.size()); }
  // out[b] = sum of filter b's weights times power from its first bin;
  // `power` holds at least L/2 values.
  void Energies(const float* power, std::vector<float>* out) const;

  const std::vector<float>& centre_freqs() const { return centre_freqs_; }
  // Per filter: the first FFT bin and the weights of the bins from it.
  struct Filter {
    int32_t first = 0;
    std::vector<float> weights;
  };
  const std::vector<Filter>& bins() const { return bins_; }

 private:
  std::vector<float> centre_freqs_;
  std::vector<Filter> bins_;
};

// Banks by warp factor (compared exactly), built on first request.
class MelBankCache {
 public:
  MelBankCache(const MelBankOptions& mel, const FrameOptions& frame) : mel_(mel), frame_(frame) {}
  // The same object for the same factor; a failed build caches nothing.
  const MelBanks& ForWarp(float warp);

 private:
  MelBankOptions mel_;
  FrameOptions frame_;
  std::map<float, std::unique_ptr<MelBanks>> banks_;
};

}  // namespace vela::speech
