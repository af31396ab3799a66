// The capturers' adapter against the release's on one sequence: 1080p frames
// at 30 fps under a 720p/15 fps output request (half of them dropped by the
// frame-rate limit), one frame per iteration. Rounds of the two alternate in
// one run; the lowest time of each counts. Exit status 1 when ours takes more
// than 1 us per frame over the release's.
#include <benchmark/benchmark.h>

#include <memory>

#include "media/base/video_adapter.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/video_processing/video_adapter.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/sanitized_build.h"

namespace {

constexpr int kRounds = 6;
constexpr int64_t kFrameIntervalNs = 33333333;

cricket::VideoFormat Request() {
  return cricket::VideoFormat(1280, 720, cricket::VideoFormat::FpsToInterval(15), cricket::FOURCC_I420);
}

void BM_VelaAdapter(benchmark::State& state) {
  vela::media::VideoAdapter adapter(2, std::make_shared<vela::media::MvxConfig>());
  adapter.OnOutputFormatRequest(Request());
  int64_t timestamp_ns = 0;
  int32_t cw, ch, w, h;
  int64_t kept = 0;
  for (auto _ : state) {
    timestamp_ns += kFrameIntervalNs;
    kept += adapter.AdaptFrameResolution(1920, 1080, 0, timestamp_ns, &cw, &ch, &w, &h);
    benchmark::DoNotOptimize(w);
  }
  state.counters["kept"] = static_cast<double>(kept) / static_cast<double>(state.iterations());
}

void BM_ReleaseAdapter(benchmark::State& state) {
  cricket::VideoAdapter adapter(2);
  adapter.OnOutputFormatRequest(Request());
  int64_t timestamp_ns = 0;
  int cw, ch, w, h;
  int64_t kept = 0;
  for (auto _ : state) {
    timestamp_ns += kFrameIntervalNs;
    kept += adapter.AdaptFrameResolution(1920, 1080, timestamp_ns, &cw, &ch, &w, &h);
    benchmark::DoNotOptimize(w);
  }
  state.counters["kept"] = static_cast<double>(kept) / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Both sides log the same lines (drops every 90th frame, size changes);
  // the console would time the terminal.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning);
  for (int round = 0; round < kRounds; ++round) {
    const bool ours_first = round % 2 == 0;
    benchmark::RegisterBenchmark(ours_first ? "BM_VelaAdapter" : "BM_ReleaseAdapter",
                                 ours_first ? BM_VelaAdapter : BM_ReleaseAdapter)
        ->Iterations(200000)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(ours_first ? "BM_ReleaseAdapter" : "BM_VelaAdapter",
                                 ours_first ? BM_ReleaseAdapter : BM_VelaAdapter)
        ->Iterations(200000)
        ->Unit(benchmark::kNanosecond);
  }
  vela::testing::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  const int status = recorder.CheckDifference(
      "BM_VelaAdapter", "BM_ReleaseAdapter", "AdaptFrameResolution 1080p to 720p/15, ns per frame over the release's",
      1000.0);
  // The release's adapter is the archive's, which a sanitizer does not
  // instrument; ours it does (1,652 ns over it under ThreadSanitizer).
  if (!vela::testing::JudgesPlainLimit("the 1000 ns over the release's",
                                       "our adapter is instrumented, the archive's is not"))
    return 0;
  return status;
}
