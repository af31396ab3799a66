// Synthetic audio for the front end's tests and bench, on the 16-bit scale.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace vela::speech::test {

// A harmonic signal of 5 harmonics (amplitude 4000/k) whose f0 moves
// linearly from `f0_start` to `f0_end` Hz at `rate`, with white noise at
// `snr_db` (none when infinite), rounded to integers.
inline std::vector<float> Harmonic(double seconds, double f0_start, double f0_end, double snr_db,
                                   uint32_t seed = 1, double rate = 16000.0) {
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<float> s(n);
  double phase = 0.0, power = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double f0 = f0_start + (f0_end - f0_start) * static_cast<double>(i) / static_cast<double>(n);
    double v = 0.0;
    for (int k = 1; k <= 5; ++k) v += std::sin(k * phase) / k;
    phase += 2.0 * M_PI * f0 / rate;
    s[i] = static_cast<float>(4000.0 * v);
    power += double{s[i]} * s[i];
  }
  if (std::isfinite(snr_db)) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(
        0.0, std::sqrt(power / static_cast<double>(n) / std::pow(10.0, snr_db / 10.0)));
    for (float& v : s) v = static_cast<float>(v + noise(gen));
  }
  for (float& v : s) v = std::round(std::clamp(v, -32768.0f, 32767.0f));
  return s;
}

// Speech-like 16 kHz audio, made piece by piece: voiced stretches (0.8 s of
// every 1.3 s) of 5 harmonics whose f0 glides between 50 and 170 Hz, with
// noise throughout.
class SpeechLike {
 public:
  explicit SpeechLike(uint32_t seed = 1) : gen_(seed) {}
  std::vector<int16_t> Next(size_t n) {
    std::vector<int16_t> s(n);
    for (int16_t& out : s) {
      const double t = static_cast<double>(i_++) / 16000.0;
      const bool voiced = std::fmod(t, 1.3) < 0.8;
      const double f0 = 110.0 + 60.0 * std::sin(2.0 * M_PI * t / 2.9);
      phase_ += 2.0 * M_PI * f0 / 16000.0;
      double v = noise_(gen_);
      if (voiced)
        for (int k = 1; k <= 5; ++k) v += 3000.0 / k * std::sin(k * phase_);
      out = static_cast<int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
    }
    return s;
  }

 private:
  std::mt19937 gen_;
  std::normal_distribution<double> noise_{0.0, 300.0};
  double phase_ = 0.0;
  uint64_t i_ = 0;
};

}  // namespace vela::speech::test
