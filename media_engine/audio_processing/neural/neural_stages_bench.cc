// The cost per 10 ms frame of the stages on the outside neural library, run
// on the fake one (whose models cost next to nothing): what the stages
// themselves add, framing, resampling and the transform. Each must stay
// within 1% of the frame's real time (100 us of CPU).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "media_engine/audio_processing/neural/neural_detectors.h"
#include "media_engine/audio_processing/neural/neural_test_support.h"
#include "media_engine/audio_processing/neural/noise_suppression_tcnn_impl.h"
#include "media_engine/rtc_base/log.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media::apm {
namespace {

// Folder of the fake model files. main sets it before the benchmarks run and removes the folder
// afterwards.
std::string g_models;

// The fixed seed gives every run the same samples, so differences in time do not come from the
// input.
std::vector<int16_t> Noise(size_t count) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> d(-8000, 8000);
  std::vector<int16_t> out(count);
  for (auto& s : out)
    s = int16_t(d(rng));
  return out;
}

// range(0): 0 field, 1 16 kHz detector, 2 music; range(1): frame rate.
void BM_Detector(benchmark::State& state) {
  const int kind = int(state.range(0)), rate = int(state.range(1));
  auto config = test::FakeLibraryConfig(test::kFakeFolder, g_models);
  std::unique_ptr<NeuralDetector> d;
  if (kind == 0)
    d = std::make_unique<VoiceFieldDetectionImpl>(config, VoiceFieldDetectionImpl::kCapture);
  else if (kind == 1)
    d = std::make_unique<VoiceDetectionImpl3>(config);
  else
    d = std::make_unique<MusicDetectionCore>(config);
  if (d->Initialize(rate) != NeuralDetector::kOk) {
    // After SkipWithError the function has to return without entering the timing loop.
    state.SkipWithError("not initialised");
    return;
  }
  d->Enable(true);
  const size_t hop = rate / 100;
  // One second of audio, generated before the timed loop so that its cost is not counted.
  const std::vector<int16_t> audio = Noise(100 * hop);
  size_t at = 0;
  float sum = 0;
  for (auto _ : state) {
    sum += d->ProcessFrame(&audio[at], hop);
    // Steps to the next hop while a whole one remains, else back to the start. With a hop of 160
    // and 16000 samples, 15680 moves on to 15840, and 15840 wraps to 0.
    at = at + 2 * hop <= audio.size() ? at + hop : 0;
  }
  // Uses the sum, so the compiler cannot drop the calls as having no effect.
  benchmark::DoNotOptimize(sum);
}
// The arguments become part of the benchmark's name, such as BM_Detector/0/16000. A new pair here
// is held to the limit only if main's table lists its name too.
BENCHMARK(BM_Detector)
    ->Args({0, 16000})
    ->Args({0, 48000})
    ->Args({1, 16000})
    ->Args({2, 48000})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

// range(0): multi rate; range(1): pipeline rate. One channel.
void BM_Denoiser(benchmark::State& state) {
  const bool multi = state.range(0) != 0;
  const int rate = int(state.range(1));
  // Declared before `ns` and so destroyed after it, which is required because the denoiser's
  // destructor takes this lock.
  std::recursive_mutex lock;
  NoiseSuppressionTcnnImpl ns(
      &lock, test::FakeLibraryConfig(test::kFakeFolder, g_models, multi ? R"({"nsProxyConfig":{"multiSr":true}})" : ""));
  if (ns.Initialize(1, rate) != 0) {
    state.SkipWithError("not initialised");
    return;
  }
  ns.Enable(true);
  // One 10 ms block, reused and processed in place: each iteration denoises the output of the one
  // before. Time is measured here, not the quality of the result.
  auto audio = test::Buffer(rate, {test::Sine(1000, rate, 8000, 0, rate / 100)});
  for (auto _ : state)
    ns.ProcessCaptureAudio(audio.get());
  benchmark::DoNotOptimize(audio->channels()[0][0]);
}
BENCHMARK(BM_Denoiser)
    ->Args({1, 48000})
    ->Args({0, 16000})
    ->Args({0, 48000})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

}  // namespace
}  // namespace vela::media::apm

int main(int argc, char** argv) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/vela-neural-bench-XXXXXX";
  if (!mkdtemp(pattern))
    return 1;
  vela::media::apm::g_models = pattern;
  vela::media::apm::test::WriteFakeModels(pattern);
  // Keeps the informational lines of the stages off the console while they are timed.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
  benchmark::Initialize(&argc, argv);
  // Single-threaded CPU work: the lowest CPU time of the repetitions.
  vela::testing::RatioRecorder recorder(vela::testing::RatioRecorder::Clock::kCpu);
  benchmark::RunSpecifiedBenchmarks(&recorder);
  std::filesystem::remove_all(pattern);
  const bool judged = vela::testing::JudgesPlainLimit("the neural stages' time", "the time of instrumented code");
  // Results are ORed so that all rows are checked and one exceeded limit is enough to fail the
  // run.
  int status = 0;
  for (const auto& [name, what] : std::vector<std::pair<std::string, std::string>>{
           {"BM_Detector/0/16000", "field detector, 16 kHz frames, us"},
           {"BM_Detector/0/48000", "field detector, 48 kHz frames, us"},
           {"BM_Detector/1/16000", "16 kHz detector, us"},
           {"BM_Detector/2/48000", "music core, 48 kHz frames, us"},
           {"BM_Denoiser/1/48000", "denoiser at 48 kHz, us"},
           {"BM_Denoiser/0/16000", "denoiser, 16 kHz through 48 kHz, us"},
           {"BM_Denoiser/0/48000", "denoiser, 48 kHz mode, us"}})
    status |= recorder.CheckLimit(name, what.c_str(), 100.0);
  // In a build whose timing is not judged, the limits are still evaluated but do not affect the
  // exit code.
  return judged ? status : 0;
}
