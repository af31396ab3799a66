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

// Speech-like 16 kHz audio nearer to running speech, made piece by piece
// from one seed: syllables of 80-400 ms whose f0 glides from a random start
// (70-320 Hz) by up to a half octave either way, 10 harmonics weighted by
// the formants of one of five vowels, each with a 5-40 ms onset and a
// decay; between them pauses of 30-600 ms, some of them bursts of loud
// noise (30-150 ms, a fricative or a plosive), and quiet noise throughout.
class VowelSequence {
 public:
  explicit VowelSequence(uint32_t seed = 1) : gen_(seed) { Plan(); }
  std::vector<int16_t> Next(size_t n) {
    std::vector<int16_t> s(n);
    for (int16_t& out : s) {
      while (at_ >= length_) Plan();
      const double t = static_cast<double>(at_) / static_cast<double>(length_);
      double v = quiet_(gen_);
      if (kind_ == kVoiced) {
        const double f0 = f0_start_ * std::pow(f0_end_ / f0_start_, t);
        phase_ += 2.0 * M_PI * f0 / kRate;
        const double onset = std::min(1.0, static_cast<double>(at_) / onset_);
        const double decay = std::min(1.0, static_cast<double>(length_ - at_) / (0.02 * kRate));
        double h = 0.0;
        for (int k = 1; k <= 10; ++k) h += Formants(k * f0) * std::sin(k * phase_);
        v += level_ * onset * decay * h;
      } else if (kind_ == kBurst) {
        v += level_ * std::exp(-3.0 * t) * burst_(gen_);
      }
      ++at_;
      out = static_cast<int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
    }
    return s;
  }

 private:
  static constexpr double kRate = 16000.0;
  enum Kind { kVoiced, kPause, kBurst };

  // The next piece: after a syllable a pause or a burst, after either a
  // syllable.
  void Plan() {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    at_ = 0;
    if (kind_ != kVoiced) {
      kind_ = kVoiced;
      length_ = static_cast<uint64_t>((0.08 + 0.32 * u(gen_)) * kRate);
      f0_start_ = 70.0 * std::pow(320.0 / 70.0, u(gen_));
      f0_end_ = std::clamp(f0_start_ * std::pow(2.0, u(gen_) - 0.5), 60.0, 400.0);
      onset_ = (0.005 + 0.035 * u(gen_)) * kRate;
      level_ = 1500.0 + 4000.0 * u(gen_);
      vowel_ = static_cast<int>(u(gen_) * 5.0) % 5;
    } else if (u(gen_) < 0.3) {
      kind_ = kBurst;
      length_ = static_cast<uint64_t>((0.03 + 0.12 * u(gen_)) * kRate);
      level_ = 500.0 + 3000.0 * u(gen_);
    } else {
      kind_ = kPause;
      length_ = static_cast<uint64_t>((0.03 + 0.57 * u(gen_)) * kRate);
    }
  }

  // The vowel's spectral envelope at `f` Hz: three resonances.
  double Formants(double f) const {
    static const double kF[5][3] = {
        {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}};
    if (f >= kRate / 2) return 0.0;
    double g = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double d = (f - kF[vowel_][i]) / (60.0 + 40.0 * i);
      g += std::pow(0.5, i) / (1.0 + d * d);
    }
    return g;
  }

  std::mt19937 gen_;
  std::normal_distribution<double> quiet_{0.0, 30.0};
  std::normal_distribution<double> burst_{0.0, 1.0};
  Kind kind_ = kBurst;
  uint64_t at_ = 0, length_ = 0;
  double f0_start_ = 100.0, f0_end_ = 100.0, onset_ = 1.0, level_ = 0.0, phase_ = 0.0;
  int vowel_ = 0;
};

}  // namespace vela::speech::test
