// Per-call overhead of a pushed video frame through the engine wrapper (trace
// with its rate limit, lock, forward) next to calling the engine directly.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "media_engine/rtc_base/log.h"
#include "src/api/engine_wrapper.h"
#include "src/api/engine_wrapper_test_support.h"

namespace vela::rtc {
namespace {

// An engine whose frame push does nothing but count (from any thread: the
// wrapper forwards pushes without its lock, and the contended case pushes
// from four).
class FramePushEngine : public ::testing::NiceMock<testing::MockEngineCore> {
 public:
  int PushExternalVideoFrame(RtcEngineVideoFrame* frame, RtcEngineVideoTrack track) override {
    benchmark::DoNotOptimize(frame);
    return pushed_.fetch_add(1, std::memory_order_relaxed) >= 0 ? 0 : -1;
  }

 private:
  std::atomic<int> pushed_{0};
};

struct Setup {
  Setup() {
    engine->self = engine;
    wrapper.SetEngine(engine);
    frame.width = 1280;
    frame.height = 720;
    frame.count = 3;
  }
  ~Setup() { wrapper.SetEngine(nullptr); }
  std::shared_ptr<FramePushEngine> engine = std::make_shared<FramePushEngine>();
  RtcEngineWrapper wrapper;
  RtcEngineVideoFrame frame;
};

class NullSink : public base::LineSink {
 protected:
  void Write(const base::LogRecord&) override {}
};

void BM_PushVideoFrameDirect(benchmark::State& state) {
  base::SetConsoleSeverity(base::LogSeverity::kNone);
  Setup setup;
  RtcEngine* engine = setup.engine.get();
  for (auto _ : state) benchmark::DoNotOptimize(engine->PushExternalVideoFrame(&setup.frame, RtcEngineVideoTrackCamera));
}
BENCHMARK(BM_PushVideoFrameDirect);

void BM_PushVideoFrameThroughWrapperLoggingOff(benchmark::State& state) {
  base::SetConsoleSeverity(base::LogSeverity::kNone);
  Setup setup;
  RtcEngine* engine = &setup.wrapper;
  for (auto _ : state) benchmark::DoNotOptimize(engine->PushExternalVideoFrame(&setup.frame, RtcEngineVideoTrackCamera));
}
BENCHMARK(BM_PushVideoFrameThroughWrapperLoggingOff);

// Information lines on: the rate limit lets one call in 5000 ms write.
void BM_PushVideoFrameThroughWrapperLoggingOn(benchmark::State& state) {
  base::SetConsoleSeverity(base::LogSeverity::kNone);
  NullSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
  Setup setup;
  RtcEngine* engine = &setup.wrapper;
  for (auto _ : state) benchmark::DoNotOptimize(engine->PushExternalVideoFrame(&setup.frame, RtcEngineVideoTrackCamera));
}
BENCHMARK(BM_PushVideoFrameThroughWrapperLoggingOn);

// Four threads pushing through one wrapper: the shared lock under contention.
void BM_PushVideoFrameThroughWrapperContended(benchmark::State& state) {
  static Setup* setup = nullptr;
  if (state.thread_index() == 0) {
    base::SetConsoleSeverity(base::LogSeverity::kNone);
    setup = new Setup();
  }
  RtcEngineVideoFrame frame;
  for (auto _ : state) benchmark::DoNotOptimize(setup->wrapper.PushExternalVideoFrame(&frame, RtcEngineVideoTrackCamera));
  if (state.thread_index() == 0) {
    delete setup;
    setup = nullptr;
  }
}
BENCHMARK(BM_PushVideoFrameThroughWrapperContended)->Threads(4);

}  // namespace
}  // namespace vela::rtc

BENCHMARK_MAIN();
