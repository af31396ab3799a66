// Cost of recording one rendered frame (sample bookkeeping and the
// black-frame test) at 720p and 1080p.
#include <benchmark/benchmark.h>

#include <vector>

#include "src/session/engine_observer_adapters.h"

namespace vela::rtc {
namespace {

void BM_OnFrameRendered(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  // Limited-range black, so the black-frame test probes all nine cells instead of stopping at the
  // first.
  std::vector<uint8_t> y(size_t(width) * height, 16), u(size_t(width / 2) * (height / 2), 128), v(u.size(), 128);
  // The sink pointer is empty; recording a frame never needs the engine.
  EngineStreamObserver observer({"alice", 1, "s1", false, 1, 1}, std::weak_ptr<EngineStreamEventSink>());
  observer.SetRenderStatsEnabled(true);
  uintptr_t id = 1;
  for (auto _ : state) {
    // A new id each time, as a repeated one would return before the pixel test.
    observer.OnFrameRendered(y.data(), u.data(), v.data(), width, width / 2, width / 2, width, height, true, 0, id++);
  }
  RenderStats stats;
  observer.GetRenderStats(&stats);
  benchmark::DoNotOptimize(stats);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnFrameRendered)->Args({1280, 720})->Args({1920, 1080});

void BM_GetRenderStatsFullWindow(benchmark::State& state) {
  std::vector<uint8_t> y(1280 * 720, 16), u(640 * 360, 128), v(u.size(), 128);
  EngineStreamObserver observer({"alice", 1, "s1", false, 1, 1}, std::weak_ptr<EngineStreamEventSink>());
  int64_t now = 0;
  observer.SetClockForTesting([&now] { return now; });
  observer.SetRenderStatsEnabled(true);
  // 300 frames 16 ms apart end at 4784, and the clock stops at 4800. That is inside the 5000 ms
  // window, so no sample is dropped and each timed read walks all 300.
  for (uintptr_t id = 1; id <= 300; ++id, now += 16)
    observer.OnFrameRendered(y.data(), u.data(), v.data(), 1280, 640, 640, 1280, 720, true, 0, id);
  RenderStats stats;
  for (auto _ : state) {
    observer.GetRenderStats(&stats);
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_GetRenderStatsFullWindow);

}  // namespace
}  // namespace vela::rtc

BENCHMARK_MAIN();
