// Test support: generating a sine tone as 16-bit PCM and reading back which
// frequency dominates a recording and how loud it is. Pure functions, callable
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vela::testing {

// |count| samples of amplitude * full scale * sin(2 pi hz t + phase).
std::vector<int16_t> MakeTone(double hz, double amplitude, int rate_hz, size_t count,
                              double phase = 0);

// RMS as a fraction of full scale (a full-scale sine reads about 0.707).
double RmsLevel(std::span<const int16_t> samples);

struct ToneReading {
  double frequency_hz = 0;  // 0 when the signal is silent
  double rms = 0;           // RmsLevel of the samples
  // Share of the signal's power (mean removed) in the sine at frequency_hz:
  // near 1 for a clean tone, near 0 for noise or silence.
  double tone_share = 0;
};

// The strongest sine between min_hz and max_hz (clamped below rate/2): a
// Goertzel scan over Hann-windowed samples at the window's bin spacing, then
// refined to a tenth of a bin. At most the last kMaxAnalysedSamples are used.
inline constexpr size_t kMaxAnalysedSamples = 16384;
ToneReading FindDominantTone(std::span<const int16_t> samples, int rate_hz, double min_hz = 50,
                             double max_hz = 8000);

// Amplitude (fraction of full scale) of the sine nearest |hz| within
// +-|tolerance_hz|, measured as FindDominantTone does but at that frequency
// only: tells one tone's level in a mix of several (a call's two directions,
// a file over a microphone). 0 when there are too few samples.
double ToneAmplitudeNear(std::span<const int16_t> samples, int rate_hz, double hz,
                         double tolerance_hz = 5);

// One channel out of interleaved frames.
std::vector<int16_t> ExtractChannel(std::span<const int16_t> interleaved, size_t channels,
                                    size_t channel = 0);

// A PCM WAV file of 16-bit |samples| (interleaved when |channels| > 1).
// |bits| is what the header declares; |declared_bytes| >= 0 overrides the data
// chunk's size (malformed files for the readers' tests).
std::string WavBytes(std::span<const int16_t> samples, int rate, int channels = 1, int bits = 16,
                     int64_t declared_bytes = -1);

}  // namespace vela::testing
