// Test signals and a capture buffer for the detectors: harmonic vowels,
// white noise with fixed seeds, and 10 ms frames of them loaded into an
// AudioBufferExt and split as the module splits 32 and 48 kHz.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "media_engine/audio_processing/apm/audio_buffer_ext.h"

namespace vela::media::apm::testing {

// `seconds` of a vowel at `rate`: harmonics of f0 up to 3.5 kHz falling
// off as 1/k, with a bump near 700 Hz, peak `amplitude`.
inline std::vector<int16_t> Vowel(double seconds, double f0, int rate, double amplitude) {
  std::vector<double> v(static_cast<size_t>(seconds * rate));
  double peak = 1e-9;
  for (size_t i = 0; i < v.size(); ++i) {
    for (int k = 1; k * f0 < 3500; ++k) {
      const double weight = (1.0 / k) * (1.0 + 2.0 * std::exp(-std::pow((k * f0 - 700) / 200, 2)));
      v[i] += weight * std::sin(2 * M_PI * k * f0 * static_cast<double>(i) / rate + 0.3 * k);
    }
    peak = std::max(peak, std::fabs(v[i]));
  }
  std::vector<int16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<int16_t>(std::lround(v[i] / peak * amplitude));
  return out;
}

inline std::vector<int16_t> Noise(double seconds, int rate, double rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0, rms);
  std::vector<int16_t> out(static_cast<size_t>(seconds * rate));
  for (int16_t& s : out) s = static_cast<int16_t>(std::lround(std::clamp(d(rng), -32768.0, 32767.0)));
  return out;
}

inline std::vector<int16_t> Concat(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A capture buffer at `rate` with `channels` channels; Load puts frame `f`
// of `signal` (mono, every channel the same) into it and splits it when it
// has several bands.
class CaptureFrames {
 public:
  CaptureFrames(int rate, size_t channels)
      : rate_(rate),
        buffer_(static_cast<size_t>(rate), channels, static_cast<size_t>(rate), channels, static_cast<size_t>(rate),
                channels) {}
  AudioBufferExt* buffer() { return &buffer_; }
  size_t frame_length() const { return static_cast<size_t>(rate_ / 100); }
  size_t frames_in(const std::vector<int16_t>& signal) const { return signal.size() / frame_length(); }
  AudioBufferExt* Load(const std::vector<int16_t>& signal, size_t f) {
    for (size_t ch = 0; ch < buffer_.num_channels(); ++ch) {
      for (size_t i = 0; i < frame_length(); ++i) buffer_.channels()[ch][i] = signal[f * frame_length() + i];
    }
    if (buffer_.num_bands() > 1) buffer_.SplitIntoFrequencyBands();
    return &buffer_;
  }

 private:
  int rate_;
  AudioBufferExt buffer_;
};

}  // namespace vela::media::apm::testing
