// What the video dump costs the media threads when it records nothing:
//   - a hook site with "enable_video_dump" off (the switch test the capture
//     point makes) against one GetSwitchValue of the configuration alone;
//   - a hook called with the dumper stopped (its lock and configuration
//     reads).
// The program fails when the first is more than 50 ns above the switch read,
// or the second's median above 2 us. Under a sanitizer the first figure is
// printed but its 50 ns are a plain build's: the added cost is the
// configuration's look-up, our instrumented code; the 2 us still hold.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/video_dump/video_dumper.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media {
namespace {

const void* const kSource = reinterpret_cast<const void*>(0x1000);

bool SwitchRead(const MvxConfig& config) { return config.GetSwitchValue("enable_video_dump", false); }

int HookSite(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer) {
  if (VideoDumper::HookSwitchOn()) return VideoDumper::GetInstance()->OnEncoderInFrame(kSource, buffer, false, 0, 0, 0);
  return 1;
}

void BM_SwitchRead(benchmark::State& state) {
  std::shared_ptr<MvxConfig> config = GetMvxConfig();
  for (auto _ : state) benchmark::DoNotOptimize(SwitchRead(*config));
}
BENCHMARK(BM_SwitchRead);

void BM_HookSiteSwitchOff(benchmark::State& state) {
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = webrtc::I420Buffer::Create(64, 48);
  for (auto _ : state) benchmark::DoNotOptimize(HookSite(buffer));
}
BENCHMARK(BM_HookSiteSwitchOff);

void BM_HookDumperStopped(benchmark::State& state) {
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = webrtc::I420Buffer::Create(64, 48);
  VideoDumper* dumper = VideoDumper::GetInstance();
  for (auto _ : state) benchmark::DoNotOptimize(dumper->OnEncoderInFrame(kSource, buffer, false, 0, 0, 0));
}
BENCHMARK(BM_HookDumperStopped);

}  // namespace
}  // namespace vela::media

int main(int argc, char** argv) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  using namespace vela::media;
  GetMvxConfig()->UpdateGrayConfig("enable_video_dump", false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = webrtc::I420Buffer::Create(64, 48);
  std::shared_ptr<MvxConfig> config = GetMvxConfig();
  int calls = 0;
  const vela::testing::PairedRatio site = vela::testing::MeasurePairedRatio(
      201, 1000, [&] { calls += HookSite(buffer); }, [&] { benchmark::DoNotOptimize(SwitchRead(*config)); });
  if (calls == 0) {
    std::printf("the hook site called the dumper with the switch off\n");
    return 1;
  }
  const double site_added_ns = (site.numerator - site.denominator) * 1e9;
  std::printf("hook site, switch off: %.1f ns, switch read: %.1f ns, added %.1f ns (limit 50)\n", site.numerator * 1e9,
              site.denominator * 1e9, site_added_ns);

  VideoDumper* dumper = VideoDumper::GetInstance();
  const vela::testing::PairedRatio stopped = vela::testing::MeasurePairedRatio(
      201, 1000, [&] { benchmark::DoNotOptimize(dumper->OnEncoderInFrame(kSource, buffer, false, 0, 0, 0)); },
      [&] { benchmark::DoNotOptimize(SwitchRead(*config)); });
  if (dumper->started()) {
    std::printf("the dumper started\n");
    return 1;
  }
  std::printf("hook, dumper stopped: %.1f ns (limit 2000)\n", stopped.numerator * 1e9);
  const bool site_judged =
      vela::testing::JudgesPlainLimit("the hook site's limit of 50 ns", "the added cost is our instrumented code's");
  return (site_added_ns <= 50 || !site_judged) && stopped.numerator * 1e9 <= 2000 ? 0 : 1;
}
