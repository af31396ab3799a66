// Test support: band streams as the echo canceller sees them, the third band
// of the release's three-band split of 48 kHz signals that carry the probe.
#pragma once

#include <stddef.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

#include "api/array_view.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/ultrasonic/ultrasonic_probe.h"
#include "modules/audio_processing/three_band_filter_bank.h"

namespace vela::media::testing {

inline std::shared_ptr<MvxConfig> UltrasonicConfig(int delay_ms) {
  auto config = std::make_shared<MvxConfig>();
  config->WithLock([&](MvxConfig& c) {
    c.ultrasonic_config_.enable = true;
    c.ultrasonic_config_.delay = delay_ms;
  });
  return config;
}

// The probe as the playout mix carries it (0.3 of the table), at `at` in a
// 48 kHz signal of `length` samples, times `gain`.
inline void AddProbe(std::vector<float>& signal, size_t at, float gain) {
  const auto sweep = UltrasonicSweep();
  for (size_t i = 0; i < sweep.size() && at + i < signal.size(); ++i)
    signal[at + i] += gain * static_cast<float>(static_cast<int16_t>(static_cast<float>(sweep[i]) * 0.3f));
}

inline void AddNoise(std::vector<float>& signal, float rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, rms);
  for (float& v : signal) v += noise(rng);
}

// Band 2 (16 kHz) of a 48 kHz signal, through the release's split.
inline std::vector<float> Band2(const std::vector<float>& full) {
  using Bank = webrtc::ThreeBandFilterBank;
  Bank bank;
  std::vector<float> band2;
  std::array<std::array<float, Bank::kSplitBandSize>, Bank::kNumBands> bands{};
  std::array<rtc::ArrayView<float>, Bank::kNumBands> views = {bands[0], bands[1], bands[2]};
  for (size_t at = 0; at + Bank::kFullBandSize <= full.size(); at += Bank::kFullBandSize) {
    bank.Analysis(rtc::ArrayView<const float, Bank::kFullBandSize>(full.data() + at, Bank::kFullBandSize),
                  rtc::ArrayView<const rtc::ArrayView<float>, Bank::kNumBands>(views));
    band2.insert(band2.end(), bands[2].begin(), bands[2].end());
  }
  return band2;
}

}  // namespace vela::media::testing
