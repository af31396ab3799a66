// The echo and noise cases' signals: WAV files the media_aec4_signals
// fixture writes (speech, noises), rooms, the loudspeaker's clipper, and the
// energy figures both the canceller and the processing comparisons read.
// Samples are floats at 16-bit scale. Header only: test code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common_audio/third_party/ooura/fft_size_256/fft4g.h"
#include "common_audio/wav_file.h"
#include "gtest/gtest.h"

namespace vela::testing {

using Signal = std::vector<float>;

// The file's samples (mono); empty, with a failure, when it is missing.
inline Signal ReadWavSignal(const std::string& path) {
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << path << " is missing: the media_aec4_signals fixture writes it";
    return {};
  }
  webrtc::WavReader reader(path);
  Signal s(reader.num_samples());
  s.resize(reader.ReadSamples(s.size(), s.data()));
  return s;
}

// Linear convolution of x with h, cut to x's length, through one real FFT.
inline Signal Convolve(const Signal& x, const Signal& h) {
  size_t n = 2;
  while (n < x.size() + h.size()) n *= 2;
  std::vector<float> a(n, 0.0f), b(n, 0.0f), w(n / 2);
  std::vector<size_t> ip(2 + static_cast<size_t>(std::sqrt(static_cast<double>(n / 2))) + 2, 0);
  std::copy(x.begin(), x.end(), a.begin());
  std::copy(h.begin(), h.end(), b.begin());
  webrtc::WebRtc_rdft(n, 1, a.data(), ip.data(), w.data());
  webrtc::WebRtc_rdft(n, 1, b.data(), ip.data(), w.data());
  a[0] *= b[0];
  a[1] *= b[1];
  for (size_t k = 1; k < n / 2; ++k) {
    const float re = a[2 * k] * b[2 * k] - a[2 * k + 1] * b[2 * k + 1];
    const float im = a[2 * k] * b[2 * k + 1] + a[2 * k + 1] * b[2 * k];
    a[2 * k] = re;
    a[2 * k + 1] = im;
  }
  webrtc::WebRtc_rdft(n, -1, a.data(), ip.data(), w.data());
  Signal y(x.size());
  for (size_t i = 0; i < y.size(); ++i) y[i] = a[i] * 2.0f / static_cast<float>(n);
  return y;
}

// A room: the direct path after `delay_ms`, then decaying noise falling
// 60 dB in `t60_ms`, 3 dB under the direct path in energy; echo gain 0.7.
inline Signal Room(int rate, int t60_ms, int delay_ms, uint32_t seed) {
  const size_t delay = static_cast<size_t>(rate) * delay_ms / 1000;
  const size_t tail = static_cast<size_t>(rate) * t60_ms / 1000;
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  Signal h(delay + tail, 0.0f);
  double energy = 0.0;
  for (size_t n = 1; n < tail; ++n) {
    h[delay + n] = g(rng) * std::exp(-6.9078f * static_cast<float>(n) / static_cast<float>(tail));
    energy += static_cast<double>(h[delay + n]) * h[delay + n];
  }
  const float scale = static_cast<float>(std::sqrt(0.5 / energy));
  for (size_t n = 1; n < tail; ++n) h[delay + n] *= scale;
  h[delay] = 1.0f;
  for (float& v : h) v *= 0.7f;
  return h;
}

// The loudspeaker: a soft clipper above half of full scale.
inline Signal Loudspeaker(const Signal& far) {
  Signal played(far.size());
  for (size_t i = 0; i < far.size(); ++i) played[i] = 16384.0f * std::tanh(far[i] / 16384.0f);
  return played;
}

// Noise at -50 dBFS.
inline Signal NearNoise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 32768.0f * 0.0031623f);
  Signal s(n);
  for (float& v : s) v = g(rng);
  return s;
}

// a + b over a's length.
inline Signal Sum(const Signal& a, const Signal& b) {
  Signal s(a.size());
  for (size_t i = 0; i < a.size(); ++i) s[i] = a[i] + (i < b.size() ? b[i] : 0.0f);
  return s;
}

inline double Energy(const Signal& s, size_t from, size_t to) {
  double e = 0.0;
  for (size_t i = from; i < to && i < s.size(); ++i) e += static_cast<double>(s[i]) * s[i];
  return e;
}

inline double RatioDb(double a, double b) { return 10.0 * std::log10((a + 1e-3) / (b + 1e-3)); }

}  // namespace vela::testing
