/*
 * Convolves a block stream with long fixed taps in the frequency domain. Reset transforms each tap
 * partition once; Filter then transforms the new block, multiplies the ring of past input spectra
 * by the partitions, and inverts the sum once. Half of the used output is returned and the rest is
 * carried in tail_, so blocks must arrive in order and without gaps.
 */
#include "media_engine/audio_processing/ultrasonic/partitioned_fir.h"

#include <algorithm>

#include "common_audio/third_party/ooura/fft_size_256/fft4g.h"

namespace vela::media {

PartitionedFir::PartitionedFir() = default;

void PartitionedFir::Forward(float* a) { webrtc::WebRtc_rdft(kFftSize, 1, a, ip_.data(), w_.data()); }

void PartitionedFir::Inverse(float* a) { webrtc::WebRtc_rdft(kFftSize, -1, a, ip_.data(), w_.data()); }

bool PartitionedFir::Reset(std::span<const float> taps) {
  // Cleared first, so a rejected tap count leaves Filter refusing calls even after an earlier
  // success.
  ready_ = false;
  slot_ = -1;
  for (auto& s : input_spectra_) s.fill(0.0f);
  tail_.fill(0.0f);
  if (taps.size() != kTaps) return false;
  std::copy(taps.begin(), taps.end(), coefficients_.begin());
  for (size_t k = 0; k < kPartitions; ++k) {
    Spectrum& h = filter_spectra_[k];
    h.fill(0.0f);
    // Partition 2, for example, holds taps 128 to 191, followed by 192 zeros.
    std::copy_n(coefficients_.begin() + kBlock * k, kBlock, h.begin());
    Forward(h.data());
  }
  ready_ = true;
  return true;
}

bool PartitionedFir::Filter(const float* in, float* out) {
  if (!ready_ || !in || !out) return false;
  // From slot 19 the ring returns to 0, overwriting the oldest block, which no partition needs any
  // more.
  slot_ = (slot_ + 1) % static_cast<int>(kPartitions);
  Spectrum& x = input_spectra_[static_cast<size_t>(slot_)];
  std::copy_n(in, kBlock, x.begin());
  // Zero padding prevents circular wrap: 64 samples against 64 taps span 127 outputs, below 256.
  std::fill(x.begin() + kBlock, x.end(), 0.0f);
  Forward(x.data());

  // Partition k meets the block k blocks back. In the packed layout a[0] and
  // a[1] are the real DC and Nyquist bins, then re/im pairs.
  Spectrum acc{};
  for (size_t k = 0; k < kPartitions; ++k) {
    // Adding kPartitions keeps the unsigned difference from wrapping: slot 1 with k = 3 reads slot
    // 18.
    const size_t s = (static_cast<size_t>(slot_) + kPartitions - k) % kPartitions;
    const float* xs = input_spectra_[s].data();
    const float* h = filter_spectra_[k].data();
    acc[0] += xs[0] * h[0];
    acc[1] += xs[1] * h[1];
    for (size_t i = 2; i < kFftSize; i += 2) {
      acc[i] += xs[i] * h[i] - xs[i + 1] * h[i + 1];
      acc[i + 1] += xs[i] * h[i + 1] + xs[i + 1] * h[i];
    }
  }
  Inverse(acc.data());
  // The forward and inverse transforms together scale by kFftSize / 2, which this undoes.
  constexpr float kScale = 2.0f / kFftSize;
  for (size_t n = 0; n < kBlock; ++n) {
    // The old tail must be added before the next line replaces it with this block's overlap.
    out[n] = acc[n] * kScale + tail_[n];
    tail_[n] = acc[kBlock + n] * kScale;
  }
  return true;
}

}  // namespace vela::media
