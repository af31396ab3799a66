// The MOS analysis per 10 ms playout frame at 48 kHz against the release's
// processing module with AEC3 and noise suppression on the same frames
// (render and capture), in one run with the repetitions interleaved, on
// the thread's CPU time. Exits 1 when the analysis costs more than 0.25
// times the module (judged in plain builds; sanitizer builds print only).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "api/scoped_refptr.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/mos/vela_mos.h"
#include "media_engine/rtc_base/log.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "testing/common/bench_main.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media {
namespace {

constexpr int kRate = 48000;
constexpr size_t kFrame = 480;
constexpr size_t kFrames = 1000;  // 10 s, played round

// Speech-like bursts of harmonics over quiet noise, the render's echo in
// the capture.
const std::vector<int16_t>& Signal() {
  static const std::vector<int16_t> signal = [] {
    std::vector<int16_t> out(kFrame * kFrames);
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 60);
    for (size_t i = 0; i < out.size(); ++i) {
      const bool on = (i / (kRate / 4)) % 3 != 2;
      double v = noise(rng);
      for (int k = 1; on && k < 20; ++k)
        v += 2500.0 / k * std::sin(2 * M_PI * 150 * k * double(i) / kRate);
      out[i] = int16_t(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return out;
  }();
  return signal;
}

void MosAnalysis(benchmark::State& state) {
  const auto& signal = Signal();
  // No outside library: the estimator as it runs without one.
  auto mos = VelaMos::Create(std::make_shared<MvxConfig>(), nullptr);
  size_t f = 0;
  for (auto _ : state) {
    const double start = vela::testing::ThreadCpuSeconds();
    mos->Process(signal.data() + f * kFrame, kRate, 1, int(kFrame));
    state.SetIterationTime(vela::testing::ThreadCpuSeconds() - start);
    f = (f + 1) % kFrames;
  }
}

void ReleaseModule(benchmark::State& state) {
  const auto& signal = Signal();
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  config.noise_suppression.enabled = true;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = webrtc::AudioProcessingBuilder().SetConfig(config).Create();
  const webrtc::StreamConfig stream(kRate, 1);
  std::vector<int16_t> render(kFrame), capture(kFrame);
  size_t f = 0;
  for (auto _ : state) {
    const int16_t* far = signal.data() + f * kFrame;
    const int16_t* near = signal.data() + ((f + 5) % kFrames) * kFrame;
    const double start = vela::testing::ThreadCpuSeconds();
    apm->ProcessReverseStream(far, stream, stream, render.data());
    apm->set_stream_delay_ms(50);
    apm->ProcessStream(near, stream, stream, capture.data());
    state.SetIterationTime(vela::testing::ThreadCpuSeconds() - start);
    benchmark::DoNotOptimize(capture[0]);
    f = (f + 1) % kFrames;
  }
}

BENCHMARK(MosAnalysis)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ReleaseModule)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vela::media

int main(int argc, char** argv) {
  vela::testing::RatioRecorder recorder;
  if (!vela::testing::RunQuietBenchmarks(&argc, argv, &recorder)) return 1;
  const int status = recorder.CheckRatio("MosAnalysis", "ReleaseModule",
                                         "MOS analysis over the release's module (AEC3, NS) per 10 ms at 48 kHz", 0.25);
  return vela::testing::kSanitizedBuild ? 0 : status;
}
