// The ultrasonic probe: the sweep the playout mix carries after a device
// restart (80 ms, 18 kHz rising to 22 kHz at 48 kHz), and the coarse delay
// estimator's reference taps, which are that sweep as it appears in the
// third band of the three-band split (16 kHz band rate: 2 kHz rising to
// 6 kHz), time-reversed (6 kHz falling to 2 kHz). One generator makes both,
// so the two cannot drift apart.
//
// Threads: any; the tables are built once, on first use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

namespace vela::media {

// A linear sweep from `start_hz` at the first sample to `end_hz` at the
// last, sine phase 0 at the first sample, with raised-cosine fades of
// `fade_in` and `fade_out` samples (the first sample of a fade is 0),
// scaled so that its largest magnitude is `peak`.
void GenerateLinearSweep(int rate, double start_hz, double end_hz, double peak, size_t fade_in,
                         size_t fade_out, std::span<double> out);
// The same, rounded to the nearest int16.
void GenerateLinearSweep(int rate, double start_hz, double end_hz, double peak, size_t fade_in,
                         size_t fade_out, std::span<int16_t> out);

struct UltrasonicProbe {
  static constexpr int kRate = 48000;
  static constexpr double kStartHz = 18000;
  static constexpr double kEndHz = 22000;
  static constexpr size_t kSamples = 3840;  // 80 ms
  static constexpr size_t kFade = 48;       // 1 ms
  static constexpr double kPeak = 8231;
  // The third band of the split: 16..24 kHz at a third of the rate.
  static constexpr int kBands = 3;
  static constexpr int kBandRate = kRate / kBands;
  static constexpr size_t kBandSamples = kSamples / kBands;  // 1280 taps
  static constexpr double kTapPeak = 0.25119;                // -12 dB
};

// The probe at 48 kHz, peak 8231 (kUltrasonicSweep).
std::span<const int16_t> UltrasonicSweep();

// The 1280 reference taps: the probe's band image (2 -> 6 kHz at 16 kHz,
// its fades a third as long), magnitude 0.25119, time-reversed (6 -> 2 kHz),
// so that filtering a band stream with them peaks where the probe ends.
std::span<const float> CoarseTdeReference();

}  // namespace vela::media
