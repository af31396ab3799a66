// The oryx suppressor with the toolkit's voicing gate against the release's
// NoiseSuppressor at kHigh, in the same run on the same signals.
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/oryx/noise_suppression_oryx.h"
#include "media_engine/audio_processing/oryx/oryx_test_support.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/ns/noise_suppressor.h"

namespace vela::media::apm {
namespace {

constexpr int kRate = 48000;
constexpr size_t kBlock = kRate / 100;
// The oryx path's delay at 48 kHz: one block and the engine's 20 ms.
constexpr size_t kOryxDelay = 3 * kBlock;
// Stretch edges left out of every level: the suppressors' delays and
// ramps.
constexpr size_t kEdge = kRate * 6 / 100;

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

enum class Kind { kNoise, kVowel, kTone };
struct Stretch {
  Kind kind;
  size_t begin;
  size_t end;
};

// Vowels (harmonics of a gliding f0 shaped by three formants), tone bursts
// and noise-only stretches, after a second of noise alone, all in white or
// pink noise whose level makes the active stretches `snr_db` above it.
struct TestSignal {
  std::vector<float> samples;
  std::vector<Stretch> stretches;
};

TestSignal MakeSignal(bool pink, double snr_db, double noise_rms, uint32_t seed) {
  struct Piece {
    Kind kind;
    double seconds;
    double a, b, c;  // formants (Hz) of a vowel, the frequency of a tone
  };
  const std::vector<Piece> pieces = {
      {Kind::kNoise, 1.0, 0, 0, 0},        {Kind::kVowel, 0.4, 730, 1090, 2440},
      {Kind::kNoise, 0.4, 0, 0, 0},        {Kind::kTone, 0.2, 1000, 0, 0},
      {Kind::kNoise, 0.4, 0, 0, 0},        {Kind::kVowel, 0.4, 270, 2290, 3010},
      {Kind::kNoise, 0.4, 0, 0, 0},        {Kind::kTone, 0.2, 2500, 0, 0},
      {Kind::kNoise, 0.4, 0, 0, 0},        {Kind::kVowel, 0.4, 300, 870, 2240},
      {Kind::kNoise, 0.4, 0, 0, 0}};
  const double active_rms = noise_rms * std::pow(10.0, snr_db / 20.0);
  TestSignal signal;
  size_t at = 0;
  for (const Piece& piece : pieces) {
    const size_t n = static_cast<size_t>(piece.seconds * kRate);
    std::vector<double> active(n, 0.0);
    if (piece.kind == Kind::kVowel) {
      double phase = 0;
      for (size_t i = 0; i < n; ++i) {
        const double f0 = 120.0 + 40.0 * static_cast<double>(i) / static_cast<double>(n);
        double v = 0;
        for (int k = 1; k * f0 < 4000.0; ++k) {
          double gain = 0;
          for (double formant : {piece.a, piece.b, piece.c}) {
            const double d = (k * f0 - formant) / 90.0;
            gain += 1.0 / (1.0 + d * d);
          }
          v += gain * std::sin(k * phase);
        }
        phase += 2.0 * M_PI * f0 / kRate;
        active[i] = v;
      }
    } else if (piece.kind == Kind::kTone) {
      for (size_t i = 0; i < n; ++i) active[i] = std::sin(2.0 * M_PI * piece.a * static_cast<double>(i) / kRate);
    }
    if (piece.kind != Kind::kNoise) {
      double power = 0;
      for (double v : active) power += v * v;
      const double scale = active_rms / std::sqrt(power / static_cast<double>(n));
      for (double& v : active) v *= scale;
    }
    signal.stretches.push_back({piece.kind, at, at + n});
    for (double v : active) signal.samples.push_back(static_cast<float>(v));
    at += n;
  }
  // White noise, or pink through Kellet's three-pole filter, at `noise_rms`.
  std::mt19937 gen(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<double> noise(signal.samples.size());
  double b0 = 0, b1 = 0, b2 = 0, power = 0;
  for (double& v : noise) {
    const double w = white(gen);
    if (pink) {
      b0 = 0.99765 * b0 + w * 0.0990460;
      b1 = 0.96300 * b1 + w * 0.2965164;
      b2 = 0.57000 * b2 + w * 1.0526913;
      v = b0 + b1 + b2 + w * 0.1848;
    } else {
      v = w;
    }
    power += v * v;
  }
  const double scale = noise_rms / std::sqrt(power / static_cast<double>(noise.size()));
  for (size_t i = 0; i < noise.size(); ++i) {
    signal.samples[i] = std::round(std::clamp(static_cast<float>(signal.samples[i] + noise[i] * scale), -32768.0f,
                                              32767.0f));
  }
  return signal;
}

struct PathResult {
  std::vector<float> out;
  double cpu_us_per_block = 0;
};

// Every 10 ms block of `signal` through `process`, timed on this thread.
template <typename Process>
PathResult RunTimed(const TestSignal& signal, Process process) {
  webrtc::AudioBuffer buffer(kRate, 1, kRate, 1, kRate, 1);
  PathResult result;
  result.out.resize(signal.samples.size());
  double cpu = 0;
  size_t blocks = 0;
  for (size_t at = 0; at + kBlock <= signal.samples.size(); at += kBlock, ++blocks) {
    std::copy_n(&signal.samples[at], kBlock, buffer.channels()[0]);
    const double start = ThreadCpuSeconds();
    process(&buffer);
    cpu += ThreadCpuSeconds() - start;
    std::copy_n(buffer.channels_const()[0], kBlock, &result.out[at]);
  }
  result.cpu_us_per_block = 1e6 * cpu / static_cast<double>(blocks);
  return result;
}

PathResult RunOryx(const TestSignal& signal, const std::shared_ptr<MvxConfig>& config) {
  std::recursive_mutex lock;
  NoiseSuppressionOryxImpl ns(&lock, config);
  EXPECT_EQ(ns.Initialize(1, kRate, false, ""), 0);
  ns.Enable(true);
  return RunTimed(signal, [&](webrtc::AudioBuffer* buffer) { ns.ProcessCaptureAudio(buffer); });
}

// As the release's module runs it: split, analyse, process, merge.
PathResult RunRelease(const TestSignal& signal) {
  webrtc::NsConfig config;
  config.target_level = webrtc::NsConfig::SuppressionLevel::k18dB;  // kHigh
  webrtc::NoiseSuppressor ns(config, kRate, 1);
  return RunTimed(signal, [&](webrtc::AudioBuffer* buffer) {
    buffer->SplitIntoFrequencyBands();
    ns.Analyze(*buffer);
    ns.Process(buffer);
    buffer->MergeFrequencyBands();
  });
}

// Power (dB) over the stretches of `kind` after the first second, less
// their edges, `delay` samples into `v`.
double LevelDb(const std::vector<float>& v, const std::vector<Stretch>& stretches, Kind kind, size_t delay) {
  double power = 0;
  size_t count = 0;
  for (const Stretch& s : stretches) {
    if (s.kind != kind || s.begin < static_cast<size_t>(kRate)) continue;
    for (size_t n = s.begin + kEdge + delay; n + kEdge < s.end + delay && n < v.size(); ++n) {
      power += double{v[n]} * v[n];
      ++count;
    }
  }
  return 10.0 * std::log10(power / static_cast<double>(count) + 1e-9);
}

// White and pink noise at 0, 10 and 20 dB SNR: the oryx path with the
// toolkit's voicing gate removes at least as much of the noise-only
// stretches as the release suppressor at kHigh (18 dB), and its vowels come
// out within 1 dB of the release's. Both paths run one after the other on
// each signal; the CPU per 10 ms of each is printed beside the figures.
TEST(NoiseSuppressionOryxAgainstRelease, VoicingGateAgainstNoiseSuppressorAtHigh) {
  // The gate opens the voice band on the pitch tracker's voicing, whatever
  // the level: noise of either colour shuts it, a vowel opens it, fully when
  // clean and partly when as loud as the noise.
  const testing::ModelHome home("voicing_48k");
  constexpr double kNoiseRms = 1200.0;
  uint32_t seed = 11;
  for (bool pink : {false, true}) {
    for (const double snr : {0.0, 10.0, 20.0}) {
      const std::string name = std::string(pink ? "pink" : "white") + " noise, " + std::to_string(int(snr)) + " dB";
      SCOPED_TRACE(name);
      const TestSignal signal = MakeSignal(pink, snr, kNoiseRms, seed++);
      const PathResult release = RunRelease(signal);
      const PathResult oryx = RunOryx(signal, home.config());
      const double noise_in = LevelDb(signal.samples, signal.stretches, Kind::kNoise, 0);
      const double release_removed = noise_in - LevelDb(release.out, signal.stretches, Kind::kNoise, 0);
      const double oryx_removed = noise_in - LevelDb(oryx.out, signal.stretches, Kind::kNoise, kOryxDelay);
      const double release_vowels = LevelDb(release.out, signal.stretches, Kind::kVowel, 0);
      const double oryx_vowels = LevelDb(oryx.out, signal.stretches, Kind::kVowel, kOryxDelay);
      const double release_tones = LevelDb(release.out, signal.stretches, Kind::kTone, 0);
      const double oryx_tones = LevelDb(oryx.out, signal.stretches, Kind::kTone, kOryxDelay);
      std::printf(
          "%-20s noise removed: oryx %5.1f dB, release %5.1f dB; vowels: oryx %5.1f dB, release %5.1f dB; "
          "tones: oryx %5.1f dB, release %5.1f dB; CPU per 10 ms: oryx %6.1f us, release %5.1f us\n",
          name.c_str(), oryx_removed, release_removed, oryx_vowels, release_vowels, oryx_tones, release_tones,
          oryx.cpu_us_per_block, release.cpu_us_per_block);
      EXPECT_GE(oryx_removed, release_removed);
      EXPECT_NEAR(oryx_vowels, release_vowels, 1.0);
    }
  }
}

}  // namespace
}  // namespace vela::media::apm
