// What the demos measure of the peer and how they print it: a line per
// event under the application's name, the received video's frame count,
// size and last counter, and the level and dominant frequency of the last
// second of audio played.
//
// Threads: FrameCount and PlayoutWindow take frames and samples on the
// media threads and are read on the application's; both lock inside.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/pulse_rig/tone_analysis.h"

namespace vela::demo {

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void Print(const std::string& user, const std::string& text) {
  std::printf("[%-5s] %s\n", user.c_str(), text.c_str());
  std::fflush(stdout);
}

// The peer's camera frames counted, with their size and last counter.
class FrameCount {
 public:
  struct Figures {
    int frames = 0, width = 0, height = 0, last_counter = -1;
  };
  void Add(int width, int height, std::optional<int> counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++f_.frames;
    f_.width = width;
    f_.height = height;
    if (counter) f_.last_counter = *counter;
  }
  Figures figures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f_;
  }

 private:
  mutable std::mutex mutex_;
  Figures f_;
};

// The last second of the audio played (channel 0 of interleaved 16-bit
// samples); a change of rate starts it anew.
class PlayoutWindow {
 public:
  void Add(const int16_t* pcm, size_t samples_per_channel, size_t channels, int sample_rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sample_rate != rate_) {
      samples_.clear();
      rate_ = sample_rate;
    }
    for (size_t i = 0; i < samples_per_channel; ++i) samples_.push_back(pcm[i * channels]);
    const size_t keep = static_cast<size_t>(std::max(rate_, 8000));
    if (samples_.size() > keep) samples_.erase(samples_.begin(), samples_.end() - static_cast<std::ptrdiff_t>(keep));
  }
  // dBFS of the kept second and its strongest frequency (0 when silent).
  void Analyze(double* dbfs, int* hz) const {
    std::vector<int16_t> x;
    int rate = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      x = samples_;
      rate = rate_;
    }
    *dbfs = -120;
    *hz = 0;
    if (x.empty() || rate <= 0) return;
    const vela::testing::ToneReading tone = vela::testing::FindDominantTone(x, rate, 100, 2000);
    *dbfs = tone.rms > 1e-6 ? 20 * std::log10(tone.rms) : -120;
    if (*dbfs >= -70) *hz = static_cast<int>(std::lround(tone.frequency_hz));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int16_t> samples_;
  int rate_ = 0;
};

}  // namespace vela::demo
