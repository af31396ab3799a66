// ProcessStream of one 10 ms 48 kHz stereo block through a processing module
// set up as the engine runs it (echo cancellation, gain control, noise
// suppression, high-pass), without a capture stage, and with the stage
// handing the block to two level sinks. The stage should cost at most 5%.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "sdk/base/audio_engine/audio_capture_stage.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/factory/audio_level_sink.h"

namespace zuv::base {
namespace {

using Config = webrtc::AudioProcessing::Config;

rtc::scoped_refptr<webrtc::AudioProcessing> EngineModule(
    const std::shared_ptr<CapturePostProcessingStage>& stage) {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = AudioProcessingControl::BuildModule(stage);
  Config c = apm->GetConfig();
  c.echo_canceller.enabled = true;
  c.gain_controller1.enabled = true;
  c.high_pass_filter.enabled = true;
  c.noise_suppression.enabled = true;
  c.noise_suppression.level = Config::NoiseSuppression::kHigh;
  apm->ApplyConfig(c);
  return apm;
}

void Run(benchmark::State& state, webrtc::AudioProcessing& apm) {
  const webrtc::StreamConfig config(48000, 2);
  std::vector<int16_t> block(960);
  for (size_t i = 0; i < 480; ++i)
    block[2 * i] = block[2 * i + 1] =
        static_cast<int16_t>(16384 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000));
  std::vector<int16_t> out(block.size());
  for (auto _ : state) {
    apm.ProcessStream(block.data(), config, config, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ProcessStreamWithoutStage(benchmark::State& state) {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = EngineModule(nullptr);
  Run(state, *apm);
}
BENCHMARK(BM_ProcessStreamWithoutStage);

// The stage installed but nobody registered: what the module's path costs
// apart from the consumers.
void BM_ProcessStreamWithIdleStage(benchmark::State& state) {
  auto stage = std::make_shared<CapturePostProcessingStage>();
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = EngineModule(stage);
  Run(state, *apm);
}
BENCHMARK(BM_ProcessStreamWithIdleStage);

void BM_ProcessStreamWithStageAndTwoLevelSinks(benchmark::State& state) {
  auto stage = std::make_shared<CapturePostProcessingStage>();
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = EngineModule(stage);
  AudioLevelSink first;
  AudioLevelSink second;
  stage->AddLevelSink(&first);
  stage->AddLevelSink(&second);
  Run(state, *apm);
  benchmark::DoNotOptimize(first.TakeLevel() + second.TakeLevel());
  stage->RemoveLevelSink(&first);
  stage->RemoveLevelSink(&second);
}
BENCHMARK(BM_ProcessStreamWithStageAndTwoLevelSinks);

// Both modules in turn, batch by batch, on the same thread: the noise of a
// shared machine hits both alike, and the fastest batch of each is compared.
// Counter "ratio": with the stage and two sinks over without the stage.
void BM_StageOverheadRatio(benchmark::State& state) {
  constexpr int kBlocksPerBatch = 20;
  rtc::scoped_refptr<webrtc::AudioProcessing> plain = EngineModule(nullptr);
  auto stage = std::make_shared<CapturePostProcessingStage>();
  rtc::scoped_refptr<webrtc::AudioProcessing> staged = EngineModule(stage);
  AudioLevelSink first;
  AudioLevelSink second;
  stage->AddLevelSink(&first);
  stage->AddLevelSink(&second);
  const webrtc::StreamConfig config(48000, 2);
  std::vector<int16_t> block(960);
  for (size_t i = 0; i < 480; ++i)
    block[2 * i] = block[2 * i + 1] =
        static_cast<int16_t>(16384 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000));
  std::vector<int16_t> out(block.size());
  auto batch = [&](webrtc::AudioProcessing& apm) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlocksPerBatch; ++i) apm.ProcessStream(block.data(), config, config, out.data());
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  double best_plain = 1e30;
  double best_staged = 1e30;
  for (auto _ : state) {
    best_plain = std::min(best_plain, batch(*plain));
    best_staged = std::min(best_staged, batch(*staged));
  }
  state.counters["plain_us_per_block"] = best_plain / kBlocksPerBatch;
  state.counters["staged_us_per_block"] = best_staged / kBlocksPerBatch;
  state.counters["ratio"] = best_staged / best_plain;
  stage->RemoveLevelSink(&first);
  stage->RemoveLevelSink(&second);
}
BENCHMARK(BM_StageOverheadRatio);

}  // namespace
}  // namespace zuv::base

BENCHMARK_MAIN();
