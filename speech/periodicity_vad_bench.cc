// PeriodicityVad's time per frame on vowels between stretches of noise, at
// each rate, 10 and 20 ms frames; at 48 kHz (the longest decimation) at most
// 20 us of CPU time per 10 ms of audio. Exits 1 when a limit fails.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "speech/periodicity_vad.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::speech {
namespace {

// 2 s at `rate`: 0.5 s of a 140 Hz harmonic vowel, then 0.5 s of noise,
// twice, so every analysis path runs (pitch and period energies included).
std::vector<int16_t> Audio(int32_t rate) {
  std::mt19937 gen(3);
  std::normal_distribution<double> noise(0, 200);
  std::vector<int16_t> s(2 * rate);
  for (size_t i = 0; i < s.size(); ++i) {
    double v = noise(gen);
    if ((i / (rate / 2)) % 2 == 0)
      for (int k = 1; k * 140 < 3600; ++k) v += 3000.0 / k * std::sin(2 * M_PI * 140 * k * i / rate);
    s[i] = static_cast<int16_t>(std::lround(std::fmax(-32768, std::fmin(32767, v))));
  }
  return s;
}

void BM_PeriodicityVad(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0)), frame_ms = static_cast<int32_t>(state.range(1));
  const std::vector<int16_t> audio = Audio(rate);
  PeriodicityVad vad;
  vad.Init(rate, frame_ms);
  const size_t n = static_cast<size_t>(vad.samples_per_frame());
  size_t at = 0;
  int32_t voiced = 0;
  for (auto _ : state) {
    voiced += vad.ProcessFrame(audio.data() + at, 1);
    at = at + 2 * n <= audio.size() ? at + n : 0;
  }
  benchmark::DoNotOptimize(voiced);
}

BENCHMARK(BM_PeriodicityVad)
    ->ArgsProduct({{8000, 16000, 32000, 48000}, {10, 20}})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

}  // namespace
}  // namespace vela::speech

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Single-threaded CPU work: the lowest CPU time of the repetitions.
  vela::testing::RatioRecorder recorder(vela::testing::RatioRecorder::Clock::kCpu);
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const bool judged = vela::testing::JudgesPlainLimit("PeriodicityVad's time", "the time of instrumented code");
  int status = recorder.CheckLimit("BM_PeriodicityVad/48000/10", "PeriodicityVad, 48 kHz, 10 ms frame, us", 20.0);
  status |= recorder.CheckLimit("BM_PeriodicityVad/48000/20", "PeriodicityVad, 48 kHz, 20 ms frame, us", 40.0);
  return judged ? status : 0;
}
