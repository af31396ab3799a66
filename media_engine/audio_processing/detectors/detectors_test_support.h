// Test signals and a capture buffer for the detectors: harmonic vowels,
// white noise with fixed seeds, and 10 ms frames of them loaded into an
// AudioBufferExt and split as the module splits 32 and 48 kHz; and a
// statistics registry that records the events the detectors raise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/audio_processing/apm/audio_buffer_ext.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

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
// of `signal` (mono, every channel the same, or the second one inverted)
// into it and splits it when it has several bands.
class CaptureFrames {
 public:
  CaptureFrames(int rate, size_t channels)
      : rate_(rate),
        buffer_(static_cast<size_t>(rate), channels, static_cast<size_t>(rate), channels, static_cast<size_t>(rate),
                channels) {}
  AudioBufferExt* buffer() { return &buffer_; }
  size_t frame_length() const { return static_cast<size_t>(rate_ / 100); }
  size_t frames_in(const std::vector<int16_t>& signal) const { return signal.size() / frame_length(); }
  AudioBufferExt* Load(const std::vector<int16_t>& signal, size_t f, bool invert_second = false) {
    for (size_t ch = 0; ch < buffer_.num_channels(); ++ch) {
      const float sign = invert_second && ch == 1 ? -1.0f : 1.0f;
      for (size_t i = 0; i < frame_length(); ++i) buffer_.channels()[ch][i] = sign * signal[f * frame_length() + i];
    }
    if (buffer_.num_bands() > 1) buffer_.SplitIntoFrequencyBands();
    return &buffer_;
  }

 private:
  int rate_;
  AudioBufferExt buffer_;
};

// A registry whose events a test takes back by code; each is checked as a
// detector event: module "audio_processing", type 1, its code's name, no
// extra text.
class RecordingRegistry {
 public:
  RecordingRegistry() : registry_(std::make_shared<WebrtcStatistics>()) { registry_->SetEventObserver(&recorder_); }
  ~RecordingRegistry() { registry_->SetEventObserver(nullptr); }
  RecordingRegistry(const RecordingRegistry&) = delete;
  RecordingRegistry& operator=(const RecordingRegistry&) = delete;

  std::shared_ptr<WebrtcStatisticsInterface> registry() const { return registry_; }
  // The codes reported since the last call, in order.
  std::vector<int> TakeCodes() {
    static const std::map<int, std::string> kNames = {{18013, "detected voice presence"},
                                                      {18021, "mic level low"},
                                                      {18028, "detected music"},
                                                      {18029, "No music detected,"},
                                                      {18030, "music detected"}};
    std::vector<int> codes;
    for (const StatsItem& item : recorder_.Take()) {
      EXPECT_EQ(item.module, "audio_processing");
      EXPECT_EQ(item.type, 1);
      EXPECT_EQ(item.name, kNames.count(item.code) ? kNames.at(item.code) : "(unknown code)") << item.code;
      EXPECT_EQ(item.extra, "");
      codes.push_back(item.code);
    }
    return codes;
  }

 private:
  std::shared_ptr<WebrtcStatistics> registry_;
  StatsItemRecorder recorder_;
};

}  // namespace vela::media::apm::testing
