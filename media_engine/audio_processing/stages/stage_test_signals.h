// Test support: the signals the stage tests feed, deterministic.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace vela::media::apm::test {

// Sample i is amplitude * sin(2 pi hz i / rate), so the tone starts at phase 0. At rate 16000 and
// hz 1000 a period is 16 samples and x[4] is the first peak.
inline std::vector<float> Tone(int rate, double hz, double amplitude, size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate));
  return x;
}

// Gaussian noise of RMS `rms`.
inline std::vector<float> Noise(double rms, size_t n, uint32_t seed = 1) {
  // The fixed seed makes every run draw the same sequence. Two calls with the same seed and rms
  // return identical noise, so streams meant to be independent need different seeds.
  std::mt19937 gen(seed);
  std::normal_distribution<double> d(0.0, rms);
  std::vector<float> x(n);
  for (float& v : x) v = static_cast<float>(d(gen));
  return x;
}

// A sustained vowel: harmonics of 140 Hz under two formants (700 and
// 1200 Hz), peak `peak`.
inline std::vector<float> Vowel(int rate, double peak, size_t n) {
  std::vector<float> x(n, 0.0f);
  // The bound is strict: at rate 16000 the last harmonic is h = 28, 3920 Hz.
  for (int h = 1; 140.0 * h < std::min(4000.0, rate / 2.0); ++h) {
    const double f = 140.0 * h;
    const double w = 1.0 / (1 + std::pow((f - 700) / 150, 2)) + 0.6 / (1 + std::pow((f - 1200) / 200, 2)) + 0.05;
    // The phase offset h keeps the harmonics from all starting at zero together.
    for (size_t i = 0; i < n; ++i) x[i] += static_cast<float>(w * std::sin(2 * M_PI * f * i / rate + h));
  }
  float max = 0;
  for (float v : x) max = std::max(max, std::fabs(v));
  for (size_t i = 0; i < n; ++i) x[i] *= static_cast<float>(peak / max);
  return x;
}

// Rounds halves away from zero and saturates before narrowing: 0.5 becomes 1, 40000 becomes 32767.
// Input is in 16-bit units, not -1 to 1.
inline std::vector<int16_t> ToS16(const std::vector<float>& x) {
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(std::lround(x[i]), -32768L, 32767L));
  return out;
}

}  // namespace vela::media::apm::test
