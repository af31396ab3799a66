// The capture path's cost with the oryx suppressor on the toolkit's bench
// net (about 1.2 M multiply-adds a 20 ms frame) against what it is made of:
// the NN-mask engine alone on the same audio, as the toolkit's own bench
// runs it, and the capture path with the signal-processing suppressor. The
// oryx path may cost at most 1.2 times the engine plus the signal-processing
// path. The capture path with the outside library's denoiser on the fake
// library (whose model costs next to nothing) shows what the library's
// stages add over the bare path (the split and merge alone): at most 1% of
// the audio's real time, the neural stages' limit. Every row is 20 ms of
// 48 kHz mono audio, CPU time in microseconds, the lowest of interleaved
// repetitions. Exits 1 when a limit fails.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/audio_processing/neural/neural_test_support.h"
#include "media_engine/audio_processing/neural/noise_suppression_tcnn_impl.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_dsp.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_test_support.h"
#include "media_engine/audio_processing/oryx/noise_suppression_oryx.h"
#include "media_engine/audio_processing/oryx/oryx_test_support.h"
#include "media_engine/rtc_base/log.h"
#include "speech/nn_mask_engine.h"
#include "speech/toolkit_log.h"
#include "speech/window.h"
#include "testing/common/bench_main.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media::apm {
namespace {

constexpr int kRate = 48000;
constexpr int kHop = kRate / 50;  // the engine's 20 ms
constexpr int kBlocks = 2;        // 10 ms capture blocks a row's iteration runs
constexpr int kFrames = 200;      // capture frames of the signal, looped

// The capture signal the noise-suppression cases use: noise with tone bursts.
const testing::CaptureSignal& Signal() {
  static const testing::CaptureSignal signal(kRate, 1, kFrames);
  return signal;
}

// The NN-mask engine as the toolkit's bench drives it, on the bench net.
void BM_Engine(benchmark::State& state) {
  speech::NnMaskEngine* made = nullptr;
  speech::CreateNnMaskEngine(&made);
  std::unique_ptr<speech::NnMaskEngine> engine(made);
  const std::string model = std::string(VELA_SPEECH_MODELS_DIR) + "/nn_mask/bench_48k";
  if (engine->Init(model) != 0) {
    state.SkipWithError("no bench model");
    engine->Release();
    return;
  }
  engine->Configure(kHop, 2 * kHop, kRate, speech::kSqrtPeriodicHann, 2 * kHop, false);
  std::vector<int16_t> audio(static_cast<size_t>(kFrames) * kRate / 100), out(kHop);
  for (int f = 0; f < kFrames; ++f)
    for (int i = 0; i < kRate / 100; ++i)
      audio[static_cast<size_t>(f * kRate / 100 + i)] = static_cast<int16_t>(Signal().Frame(0, f)[i]);
  size_t at = 0;
  for (auto _ : state) {
    engine->Process(&audio[at], kRate, kHop);
    benchmark::DoNotOptimize(engine->GetEnhancedAudio(out.data()));
    at = at + 2 * kHop <= audio.size() ? at + kHop : 0;
  }
  engine->Release();
}

// 20 ms of capture through `ns` in the module's order: the band flags, the
// split, the analysis, processing, the merge; without `ns` the split and
// merge alone.
void CapturePath(benchmark::State& state, webrtc::NoiseSuppression* ns) {
  testing::CapturePath path(kRate, 1);
  int f = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b, f = (f + 1) % kFrames) {
      path.Load(Signal(), f);
      if (ns) ns->SetBandFlags(true, true);
      path.Split();
      if (ns) {
        ns->AnalyzeCaptureAudio(path.buffer());
        ns->ProcessCaptureAudio(path.buffer());
      }
      path.Merge();
    }
    benchmark::DoNotOptimize(path.buffer()->channels()[0][0]);
  }
}

void BM_BarePath(benchmark::State& state) { CapturePath(state, nullptr); }

void BM_DspPath(benchmark::State& state) {
  std::recursive_mutex lock;
  NoiseSuppressionDspImpl ns(&lock);
  ns.Initialize(1, kRate);
  ns.set_level(webrtc::NoiseSuppression::kHigh);
  ns.Enable(true);
  CapturePath(state, &ns);
}

void BM_OryxPath(benchmark::State& state) {
  const testing::ModelHome home("bench_48k");
  std::recursive_mutex lock;
  NoiseSuppressionOryxImpl ns(&lock, home.config());
  if (ns.Initialize(1, kRate) != 0) {
    state.SkipWithError("no bench model");
    return;
  }
  ns.Enable(true);
  CapturePath(state, &ns);
}

// The fake library's denoiser in its 48 kHz mode.
void BM_LibraryPath(benchmark::State& state) {
  std::recursive_mutex lock;
  NoiseSuppressionTcnnImpl ns(&lock, test::FakeLibraryConfig(test::kFakeFolder, "/models"));
  if (ns.Initialize(1, kRate) != NoiseSuppressionTcnnImpl::kOk) {
    state.SkipWithError("no fake library");
    return;
  }
  ns.Enable(true);
  CapturePath(state, &ns);
}

}  // namespace
}  // namespace vela::media::apm

BENCHMARK(vela::media::apm::BM_Engine)->Unit(benchmark::kMicrosecond);
BENCHMARK(vela::media::apm::BM_BarePath)->Unit(benchmark::kMicrosecond);
BENCHMARK(vela::media::apm::BM_DspPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(vela::media::apm::BM_OryxPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(vela::media::apm::BM_LibraryPath)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  vela::speech::SetToolkitLogSink([](const std::string&) {});
  // CPU time: every row is single-threaded CPU work.
  vela::testing::RatioRecorder recorder(vela::testing::RatioRecorder::Clock::kCpu);
  if (!vela::testing::RunQuietBenchmarks(&argc, argv, &recorder)) return 1;
  const std::string ns = "vela::media::apm::";
  int status = recorder.CheckExcessRatio(ns + "BM_OryxPath", ns + "BM_DspPath", ns + "BM_Engine",
                                         "oryx capture path less the signal-processing path, over the engine", 1.2);
  status |= recorder.CheckDifference(ns + "BM_LibraryPath", ns + "BM_BarePath",
                                     "fake library's stages per 20 ms, us", 200.0);
  // The engine and both paths are ours, but the release's splitting filter
  // and resamplers, which a sanitizer does not instrument, weigh on the two
  // paths alone.
  if (!vela::testing::JudgesPlainLimit("the oryx path against the engine",
                                       "the archive's filters and resamplers are not instrumented")) {
    return 0;
  }
  return status;
}
