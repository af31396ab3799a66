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

// The strongest sine between min_hz and max_hz (clamped below rate/2): the
// strongest bin of the Hann-windowed samples' transform, refined by Goertzel
// recurrences to a tenth of the window's bin. At most the last kMaxAnalysedSamples are used.
inline constexpr size_t kMaxAnalysedSamples = 16384;
ToneReading FindDominantTone(std::span<const int16_t> samples, int rate_hz, double min_hz = 50,
                             double max_hz = 8000);

// Amplitude (fraction of full scale) of the sine nearest |hz| within
// +-|tolerance_hz|, measured as FindDominantTone does but at that frequency
// only: tells one tone's level in a mix of several (a call's two directions,
// a file over a microphone). 0 when there are too few samples.
double ToneAmplitudeNear(std::span<const int16_t> samples, int rate_hz, double hz,
                         double tolerance_hz = 5);

// ToneAmplitudeNear for many readings of one window length at one rate, as
// a watch that reads several tones in the last 40 ms every 10 ms does: the
// Hann window is made once, Take windows the samples once for every tone
// read in them, and the frequencies of one reading run through the samples
// together. The readings equal ToneAmplitudeNear's; each costs a fraction
// of its time (which went mostly to the window's cosines, made anew for
// every frequency asked).
class ToneMeter {
 public:
  ToneMeter(size_t window, int rate_hz);
  // The samples that the readings after it are of: their last `window`
  // (the readings are 0 with fewer, as ToneAmplitudeNear's).
  void Take(std::span<const int16_t> samples);
  // ToneAmplitudeNear(samples, rate_hz, hz, tolerance_hz) of the samples
  // taken.
  double AmplitudeNear(double hz, double tolerance_hz = 5) const;

 private:
  const int rate_hz_;
  std::vector<double> hann_;
  double hann_sum_ = 0;
  std::vector<double> windowed_;
  bool taken_ = false;
};

// Where tone bursts after silence start, as a listener marks them: a sample
// at `level` or more (fraction of full scale) after `quiet_ms` of samples
// below `quiet_level` and none at `level`; the samples between the two (a
// burst's first rise) neither count as quiet nor end it. Fed block by block
// (the first channel of interleaved frames); the quiet carries over blocks.
class OnsetFinder {
 public:
  struct Rule {
    double level = 0.1;
    double quiet_level = 0.02;
    int quiet_ms = 100;
  };
  OnsetFinder() = default;
  explicit OnsetFinder(Rule rule) : rule_(rule) {}
  // The frames of `interleaved` (from the block's start) at which onsets
  // fall.
  std::vector<size_t> Take(std::span<const int16_t> interleaved, size_t channels, int rate_hz);
  // The loudest sample so far (fraction of full scale).
  double peak() const { return peak_; }

 private:
  Rule rule_;
  int64_t quiet_ = 0;
  double peak_ = 0;
};

// One channel out of interleaved frames.
std::vector<int16_t> ExtractChannel(std::span<const int16_t> interleaved, size_t channels,
                                    size_t channel = 0);

// A PCM WAV file of 16-bit |samples| (interleaved when |channels| > 1).
// |bits| is what the header declares; |declared_bytes| >= 0 overrides the data
// chunk's size (malformed files for the readers' tests).
std::string WavBytes(std::span<const int16_t> samples, int rate, int channels = 1, int bits = 16,
                     int64_t declared_bytes = -1);

}  // namespace vela::testing
