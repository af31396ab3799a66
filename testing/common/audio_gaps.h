// Test support: how continuous a recorded tone is. The recording is cut into
// short windows; a window is quiet when its level falls below a share of the
// recording's typical (median) window level. A lost packet the receiver did
// not conceal shows as a hole: a short run of quiet windows with sound on
// both sides (a sender that stops, or voice activity gating it, leaves long
// quiet stretches instead). Pure functions, any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <span>
#include <vector>

#include "testing/pulse_rig/tone_analysis.h"

namespace vela::testing {

struct AudioGaps {
  double median_rms = 0;     // of the windows
  int longest_quiet_ms = 0;  // longest run of quiet windows
  int quiet_ms = 0;          // all quiet windows together
  int holes = 0;             // quiet runs of at most `hole_ms` between loud windows
};

// `samples` mono at `rate_hz`, cut into `window_ms` windows (a partial last
// window is left out); quiet below `share` of the median window level.
inline AudioGaps FindAudioGaps(std::span<const int16_t> samples, int rate_hz, int window_ms = 10, double share = 0.25,
                               int hole_ms = 150) {
  AudioGaps gaps;
  const size_t window = static_cast<size_t>(rate_hz) * static_cast<size_t>(window_ms) / 1000;
  if (window == 0 || samples.size() < window) return gaps;
  std::vector<double> levels;
  for (size_t at = 0; at + window <= samples.size(); at += window) levels.push_back(RmsLevel(samples.subspan(at, window)));
  std::vector<double> sorted = levels;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  gaps.median_rms = sorted[sorted.size() / 2];
  int run = 0;
  bool loud_before = false;  // a loud window came before the current quiet run
  for (double level : levels) {
    const bool quiet = level < share * gaps.median_rms || gaps.median_rms == 0;
    if (quiet) {
      ++run;
      gaps.quiet_ms += window_ms;
      gaps.longest_quiet_ms = std::max(gaps.longest_quiet_ms, run * window_ms);
      continue;
    }
    if (run > 0 && loud_before && run * window_ms <= hole_ms) ++gaps.holes;
    run = 0;
    loud_before = true;
  }
  return gaps;
}

// How much of a recording carries one tone: the recording cut into
// `window_ms` windows (a partial last window left out), a window counting
// when the sine nearest `hz` (within `tolerance_hz`) reaches
// `least_amplitude` of full scale there. Tells a tone that sounds all along
// from one gated on and off, or dropped in places, whatever else plays.
struct ToneWindows {
  int window_ms = 0;
  std::vector<bool> present;  // per window: the tone is there

  int windows() const { return static_cast<int>(present.size()); }
  int with_tone() const { return static_cast<int>(std::count(present.begin(), present.end(), true)); }
  double share() const { return present.empty() ? 0 : double(with_tone()) / windows(); }
  // Where the first `run` windows in a row with the tone start (ms into the
  // recording); -1 when there is no such run.
  int FirstRunMs(size_t run) const {
    size_t in_row = 0;
    for (size_t i = 0; i < present.size(); ++i) {
      in_row = present[i] ? in_row + 1 : 0;
      if (run > 0 && in_row == run) return static_cast<int>(i + 1 - run) * window_ms;
    }
    return -1;
  }
};
inline ToneWindows CountToneWindows(std::span<const int16_t> samples, int rate_hz, double hz, int window_ms = 100,
                                    double least_amplitude = 0.01, double tolerance_hz = 10) {
  ToneWindows counted;
  counted.window_ms = window_ms;
  const size_t window = static_cast<size_t>(rate_hz) * static_cast<size_t>(window_ms) / 1000;
  if (window == 0) return counted;
  for (size_t at = 0; at + window <= samples.size(); at += window)
    counted.present.push_back(ToneAmplitudeNear(samples.subspan(at, window), rate_hz, hz, tolerance_hz) >=
                              least_amplitude);
  return counted;
}

// The `length` samples of `samples` (all of them when shorter) with the
// highest level, searched at `step` samples: where a gated tone sounds.
inline std::span<const int16_t> LoudestStretch(std::span<const int16_t> samples, size_t length, size_t step = 480) {
  if (samples.size() <= length || step == 0) return samples;
  size_t best = 0;
  double best_level = -1;
  for (size_t at = 0; at + length <= samples.size(); at += step) {
    const double level = RmsLevel(samples.subspan(at, length));
    if (level > best_level) {
      best_level = level;
      best = at;
    }
  }
  return samples.subspan(best, length);
}

}  // namespace vela::testing
