/*
 * Turns a power spectrum into mel band energies through triangular filters whose edges lie evenly
 * on the mel scale, optionally moved by a piecewise linear frequency warp. The MelBanks
 * constructor does the costly part once: it checks the options, places the edges and keeps for
 * each filter a first FFT bin and an unbroken run of weights. Energies is then one dot product per
 * filter. ForWarp builds a bank for each warp factor on demand and owns it, so the returned
 * reference lives as long as the cache.
 */
#include "speech/mel.h"

#include <algorithm>
#include <cmath>

#include "speech/fbank.h"
#include "speech/toolkit_log.h"

namespace vela::speech {

float MelBanks::MelScale(float freq) { return 1127.0f * std::log(1.0f + freq / 700.0f); }

float MelBanks::InverseMelScale(float mel) { return 700.0f * (std::exp(mel / 1127.0f) - 1.0f); }

// Three straight pieces meet at l and h, and low and high map to themselves. With low 20, high
// 7800, inflections 100 and 7500 and warp 1.25, l is 125, h is 7500 and the scale is 0.8. Both
// lower pieces then give 100 at 125, and both upper pieces give 6000 at 7500, so the warp has no
// jump.
float MelBanks::WarpFrequency(float vtln_low, float vtln_high, float low, float high, float warp, float freq) {
  if (freq < low || freq > high) return freq;
  ToolkitAssert(vtln_low > low && vtln_high < high);
  // A warp above 1 raises the lower point and a warp below 1 drops the upper one, so neither a
  // point nor its scaled image falls below vtln_low at the bottom or exceeds vtln_high at the top.
  const float l = vtln_low * std::max(1.0f, warp);
  const float h = vtln_high * std::min(1.0f, warp);
  const float scale = 1.0f / warp;
  // Keeps the divisors l - low and high - h of the outer pieces above zero.
  ToolkitAssert(l > low && h < high);
  if (freq < l) return low + (scale * l - low) / (l - low) * (freq - low);
  if (freq < h) return scale * freq;
  return high + (high - scale * h) / (high - h) * (freq - high);
}

float MelBanks::WarpMelFrequency(float vtln_low, float vtln_high, float low, float high, float warp, float mel) {
  return MelScale(WarpFrequency(vtln_low, vtln_high, low, high, warp, InverseMelScale(mel)));
}

MelBanks::MelBanks(const MelBankOptions& mel, const FrameOptions& frame, float warp) {
  const int32_t num_bins = mel.num_bins;
  if (num_bins < 3) SPEECH_FAIL("MelBanks", "Must have at least 3 mel bins");
  const int32_t fft_length = GetPaddedWindowSize(frame);
  ToolkitAssert(fft_length % 2 == 0);
  // Bins 0 to fft_length / 2 - 1 are used, so the Nyquist bin gets no weight and Energies does not
  // read it.
  const int32_t fft_bins = fft_length / 2;
  const float nyquist = 0.5f * frame.samp_freq;
  const float low = mel.low_freq;
  // Zero or a negative value counts down from Nyquist: at 16000 samples a second, -400 gives 7600.
  const float high = mel.high_freq > 0.0f ? mel.high_freq : nyquist + mel.high_freq;
  // Written to refuse NaN as well.
  if (!(low >= 0.0f && low < nyquist && high > 0.0f && high <= nyquist && high > low))
    SPEECH_FAIL("MelBanks", "Bad values in options: low-freq " << low << " and high-freq " << high << " vs. nyquist "
                                                               << nyquist);
  const float bin_width = frame.samp_freq / static_cast<float>(fft_length);
  const float mel_low = MelScale(low), mel_high = MelScale(high);
  // The filters share num_bins + 2 edge points, hence num_bins + 1 gaps. Filter b spans points b
  // to b + 2, so its centre is the left edge of filter b + 1.
  const float delta = (mel_high - mel_low) / static_cast<float>(num_bins + 1);
  const float vtln_low = mel.vtln_low;
  const float vtln_high = mel.vtln_high >= 0.0f ? mel.vtln_high : nyquist + mel.vtln_high;
  const bool warped = warp != 1.0f;
  if (warped) {
    if (!(vtln_low >= 0.0f && vtln_low > low && vtln_low < high && vtln_high > 0.0f && vtln_high < high &&
          vtln_high > vtln_low))
      SPEECH_FAIL("MelBanks", "Bad values in options: vtln-low " << vtln_low << " and vtln-high " << vtln_high
                                                                 << ", versus low-freq " << low << " and high-freq "
                                                                 << high);
    if (!(warp > 0.0f && std::isfinite(warp))) SPEECH_FAIL("MelBanks", "Bad VTLN warp factor " << warp);
  }

  // The bins' mel values rise with their index, so each filter's bins are
  // found around the index of its edges (a few bins of margin for rounding)
  // instead of over the whole spectrum.
  std::vector<float> bin_mel(fft_bins);
  for (int32_t i = 0; i < fft_bins; ++i) bin_mel[i] = MelScale(static_cast<float>(i) * bin_width);
  for (int32_t b = 0; b < num_bins; ++b) {
    float left = mel_low + static_cast<float>(b) * delta;
    float centre = mel_low + static_cast<float>(b + 1) * delta;
    float right = mel_low + static_cast<float>(b + 2) * delta;
    if (warped) {
      left = WarpMelFrequency(vtln_low, vtln_high, low, high, warp, left);
      centre = WarpMelFrequency(vtln_low, vtln_high, low, high, warp, centre);
      right = WarpMelFrequency(vtln_low, vtln_high, low, high, warp, right);
    }
    centre_freqs_.push_back(InverseMelScale(centre));
    const int32_t begin = static_cast<int32_t>(
        std::lower_bound(bin_mel.begin(), bin_mel.end(), left) - bin_mel.begin());
    Filter filter;
    int32_t first = -1;
    for (int32_t i = std::max(0, begin - 2); i < fft_bins; ++i) {
      const float m = bin_mel[i];
      if (m >= right) break;
      if (!(m > left)) continue;
      const float w = m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre);
      // Bin mels rise, so once one bin passes the left edge the following ones do too, up to the
      // right edge. The weights therefore have no holes and the first index is enough to place
      // them.
      if (first < 0) first = i;
      filter.weights.push_back(w);
    }
    if (first < 0)
      SPEECH_FAIL("MelBanks", "num-mel-bins " << num_bins << " is too many: filter " << b
                                              << " spans no FFT bin of " << fft_bins);
    filter.first = first;
    bins_.push_back(std::move(filter));
  }
}

void MelBanks::Energies(const float* power, std::vector<float>* out) const {
  out->resize(bins_.size());
  for (size_t b = 0; b < bins_.size(); ++b) {
    const Filter& f = bins_[b];
    const float* p = power + f.first;
    float sum = 0.0f;
    for (size_t i = 0; i < f.weights.size(); ++i) sum += f.weights[i] * p[i];
    ToolkitAssert(!std::isnan(sum));
    (*out)[b] = sum;
  }
}

const MelBanks& MelBankCache::ForWarp(float warp) {
  // NaN has no place in the map's order.
  if (std::isnan(warp)) SPEECH_FAIL("MelBanks", "Bad VTLN warp factor " << warp);
  auto it = banks_.find(warp);
  if (it != banks_.end()) return *it->second;
  // The bank is complete before the map is touched, so an error in the constructor leaves no entry
  // for this factor.
  auto bank = std::make_unique<MelBanks>(mel_, frame_, warp);
  return *banks_.emplace(warp, std::move(bank)).first->second;
}

}  // namespace vela::speech
