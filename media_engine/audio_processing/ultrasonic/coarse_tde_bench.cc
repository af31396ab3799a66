// GetDelay per 4 ms block against a direct 1280-tap convolution of the same
// two band streams (render and capture), repetitions interleaved in one run.
// The estimator is kept analysing (reset before it is done), so every timed
// call filters both streams.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "media_engine/audio_processing/ultrasonic/coarse_tde.h"
#include "media_engine/audio_processing/ultrasonic/ultrasonic_probe.h"
#include "media_engine/audio_processing/ultrasonic/ultrasonic_test_support.h"
#include "testing/common/bench_main.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/sanitized_build.h"

namespace {

using vela::media::CoarseTde;
constexpr size_t kBlock = CoarseTde::kBlockSamples;
constexpr size_t kBlocks = 512;

struct Streams {
  std::vector<float> render, capture;
};

const Streams& BandStreams() {
  static const Streams s = [] {
    const size_t full = kBlocks * kBlock * 3;
    std::vector<float> render(full, 0.0f), capture(full, 0.0f);
    vela::media::testing::AddNoise(render, 100.0f, 1);
    vela::media::testing::AddNoise(capture, 100.0f, 2);
    vela::media::testing::AddProbe(render, 30000, 1.0f);
    vela::media::testing::AddProbe(capture, 31000, 0.5f);
    return Streams{vela::media::testing::Band2(render), vela::media::testing::Band2(capture)};
  }();
  return s;
}

void BM_GetDelay(benchmark::State& state) {
  const Streams& s = BandStreams();
  // N = kBlocks: after N - 1 warm-up calls (untimed) every call analyses,
  // until a reset before the window closes.
  CoarseTde tde(vela::media::testing::UltrasonicConfig(int(kBlocks) * CoarseTde::kBlockMs));
  auto warm_up = [&] {
    tde.Reset();
    for (size_t i = 0; i + 1 < kBlocks; ++i) tde.GetDelay(&s.render[0], &s.capture[0]);
  };
  warm_up();
  size_t b = 0;
  int sum = 0;
  for (auto _ : state) {
    sum += tde.GetDelay(&s.render[b * kBlock], &s.capture[b * kBlock]);
    if (++b == kBlocks - 1) {
      state.PauseTiming();
      b = 0;
      warm_up();
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(sum);
}

// out[n] = sum of h[m] x in[n - m] over each stream's history.
void BM_DirectConvolution(benchmark::State& state) {
  const Streams& s = BandStreams();
  const auto h = vela::media::CoarseTdeReference();
  const size_t taps = h.size();
  // Each stream behind 1280 zeros, so that every output has its full history.
  std::vector<float> render(taps, 0.0f), capture(taps, 0.0f);
  render.insert(render.end(), s.render.begin(), s.render.end());
  capture.insert(capture.end(), s.capture.begin(), s.capture.end());
  float out_render[kBlock], out_capture[kBlock];
  size_t b = 0;
  for (auto _ : state) {
    for (const auto& [in, out] : {std::pair{&render, out_render}, std::pair{&capture, out_capture}}) {
      const float* x = in->data() + taps + b * kBlock;
      for (size_t n = 0; n < kBlock; ++n) {
        float acc = 0;
        for (size_t m = 0; m < taps; ++m) acc += h[m] * x[ptrdiff_t(n) - ptrdiff_t(m)];
        out[n] = acc;
      }
    }
    benchmark::DoNotOptimize(out_render);
    benchmark::DoNotOptimize(out_capture);
    if (++b == kBlocks) b = 0;
  }
}

BENCHMARK(BM_GetDelay);
BENCHMARK(BM_DirectConvolution);

}  // namespace

int main(int argc, char** argv) {
  // CPU time: a core shared with the rest of the suite adds nothing to it.
  vela::testing::RatioRecorder recorder(vela::testing::RatioRecorder::Clock::kCpu);
  if (!vela::testing::RunQuietBenchmarks(&argc, argv, &recorder)) return 1;
  const int status =
      recorder.CheckRatio("BM_GetDelay", "BM_DirectConvolution", "GetDelay over a direct convolution", 0.1);
  // Both sides are instrumented, each by a factor of its own: under
  // AddressSanitizer the estimator's many short loops ran 2.9 times slower
  // (28 us against 9.6), the vectorised convolution 1.4 times (268 against
  // 196), and the ratio read 0.11 against its plain 0.05.
  if (!vela::testing::JudgesPlainLimit("the limit of 0.1",
                                       "the sanitizer slows the estimator and the convolution by factors of their own"))
    return 0;
  return status;
}
