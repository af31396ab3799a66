// SimulcastRateAllocatorMk2 against the release's SimulcastRateAllocator for
// three H.264 streams (one temporal layer each), over totals from below the
// minima to above the maxima. Rounds of the two alternate in one run; the
// lowest time of each counts. Exit status 1 when Mk2 takes more than twice
// the release's time.
#include <benchmark/benchmark.h>

#include "modules/video_coding/utility/simulcast_rate_allocator.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/codecs/encoder_factory/simulcast_rate_allocator_mk2.h"
#include "testing/common/bench_ratio.h"

namespace {

constexpr int kRounds = 6;

webrtc::VideoCodec ThreeStreams() {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.minBitrate = 30;
  codec.maxBitrate = 3700;
  codec.maxFramerate = 30;
  codec.numberOfSimulcastStreams = 3;
  const struct {
    int width, height;
    unsigned min_kbps, target_kbps, max_kbps;
  } layers[] = {{320, 180, 30, 150, 200}, {640, 360, 150, 500, 700}, {1280, 720, 500, 2000, 2800}};
  for (int i = 0; i < 3; ++i) {
    webrtc::SimulcastStream& s = codec.simulcastStream[i];
    s.width = layers[i].width;
    s.height = layers[i].height;
    s.maxFramerate = 30;
    s.numberOfTemporalLayers = 1;
    s.minBitrate = layers[i].min_kbps;
    s.targetBitrate = layers[i].target_kbps;
    s.maxBitrate = layers[i].max_kbps;
    s.active = true;
  }
  return codec;
}

template <class Allocator>
void Run(benchmark::State& state) {
  Allocator allocator(ThreeStreams());
  uint32_t total = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    total = (total + 37000) % 4500000;
    const webrtc::VideoBitrateAllocation allocation =
        allocator.Allocate(webrtc::VideoBitrateAllocationParameters(total, 30));
    sum += allocation.get_sum_bps();
  }
  benchmark::DoNotOptimize(sum);
}

void BM_Mk2(benchmark::State& state) { Run<vela::media::SimulcastRateAllocatorMk2>(state); }
void BM_Release(benchmark::State& state) { Run<webrtc::SimulcastRateAllocator>(state); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Both sides log the same lines (drops every 90th frame, size changes);
  // the console would time the terminal.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning);
  for (int round = 0; round < kRounds; ++round) {
    const bool mk2_first = round % 2 == 0;
    benchmark::RegisterBenchmark(mk2_first ? "BM_Mk2" : "BM_Release", mk2_first ? BM_Mk2 : BM_Release)
        ->Iterations(200000)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(mk2_first ? "BM_Release" : "BM_Mk2", mk2_first ? BM_Release : BM_Mk2)
        ->Iterations(200000)
        ->Unit(benchmark::kNanosecond);
  }
  vela::testing::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  return recorder.CheckRatio("BM_Mk2", "BM_Release", "three-stream allocation, Mk2's time over the release's", 2.0);
}
