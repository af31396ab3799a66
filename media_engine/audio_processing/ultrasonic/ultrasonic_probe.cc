#include "media_engine/audio_processing/ultrasonic/ultrasonic_probe.h"

#include <math.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vela::media {

void GenerateLinearSweep(int rate, double start_hz, double end_hz, double peak, size_t fade_in,
                         size_t fade_out, std::span<double> out) {
  const size_t n = out.size();
  if (n == 0 || rate <= 0) return;
  // Instantaneous frequency start + (end - start) * i / (n - 1).
  const double slope = (end_hz - start_hz) / static_cast<double>(n > 1 ? n - 1 : 1);
  double largest = 0;
  for (size_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    double gain = 1.0;
    if (i < fade_in) gain = 0.5 - 0.5 * cos(M_PI * k / static_cast<double>(fade_in));
    const size_t from_end = n - 1 - i;
    if (from_end < fade_out)
      gain = std::min(gain, 0.5 - 0.5 * cos(M_PI * static_cast<double>(from_end) / static_cast<double>(fade_out)));
    out[i] = gain * sin(2 * M_PI * (start_hz * k + slope * k * k / 2) / rate);
    largest = std::max(largest, fabs(out[i]));
  }
  const double scale = largest > 0 ? peak / largest : 0;
  for (double& v : out) v *= scale;
}

void GenerateLinearSweep(int rate, double start_hz, double end_hz, double peak, size_t fade_in,
                         size_t fade_out, std::span<int16_t> out) {
  std::vector<double> wave(out.size());
  GenerateLinearSweep(rate, start_hz, end_hz, peak, fade_in, fade_out, std::span<double>(wave));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(lround(wave[i]));
}

std::span<const int16_t> UltrasonicSweep() {
  using P = UltrasonicProbe;
  static const std::array<int16_t, P::kSamples> sweep = [] {
    std::array<int16_t, P::kSamples> s{};
    GenerateLinearSweep(P::kRate, P::kStartHz, P::kEndHz, P::kPeak, P::kFade, P::kFade, std::span<int16_t>(s));
    return s;
  }();
  return sweep;
}

std::span<const float> CoarseTdeReference() {
  using P = UltrasonicProbe;
  static const std::array<float, P::kBandSamples> taps = [] {
    // The third band holds kRate/3..kRate/2 decimated by 3: f appears at
    // f - kBandRate, so the probe rises from 2 to 6 kHz there.
    std::array<double, P::kBandSamples> image{};
    GenerateLinearSweep(P::kBandRate, P::kStartHz - P::kBandRate, P::kEndHz - P::kBandRate, P::kTapPeak,
                        P::kFade / P::kBands, P::kFade / P::kBands, std::span<double>(image));
    std::array<float, P::kBandSamples> t{};
    for (size_t i = 0; i < P::kBandSamples; ++i) t[i] = static_cast<float>(image[P::kBandSamples - 1 - i]);
    return t;
  }();
  return taps;
}

}  // namespace vela::media
