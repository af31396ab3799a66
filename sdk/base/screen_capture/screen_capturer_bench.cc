// Screen capture and I420 conversion through ScreenCapturerImpl (conversion
// into pooled pictures, delivery posted to the capture thread) against the
// same work done directly with the release: its X11 screen capturer's
// CaptureFrame and libyuv's ARGBToI420 into an I420 buffer. With the cursor
// wanted both sides capture through the release's cursor composer; the
// composer-free release capture is timed as well ("release_raw_ms"). All run
// on a private Xvfb server of 1280x720 and of 1920x1080, alternating frame
// by frame in one loop so that all see the same load; "ratio" is the
// capturer's mean time per frame over the release's doing the same work
// (the capturer must stay within 1.15), "ratio_raw" the same over the
// composer-free capture.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "modules/desktop_capture/desktop_and_cursor_composer.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "sdk/base/desktop_capture/desktop_capture_test_util.h"
#include "sdk/base/screen_capture/screen_capturer.h"
#include "testing/xvfb/xvfb_rig.h"
#include "third_party/libyuv/include/libyuv/convert.h"

namespace {

using vela::testing::XvfbOptions;
using vela::testing::XvfbRig;

constexpr double kAllowedRatio = 1.15;

std::unique_ptr<XvfbRig> StartRig(int width, int height) {
  XvfbOptions options;
  options.width = width;
  options.height = height;
  options.set_display_env = false;
  std::string why;
  std::unique_ptr<XvfbRig> rig = XvfbRig::Start(options, &why);
  if (rig) {
    rig->CreateTestWindow(
        {.x = 100, .y = 80, .width = width / 2, .height = height / 2, .colour = {200, 40, 30}, .title = "b"});
  }
  return rig;
}

webrtc::DesktopCaptureOptions Options(const XvfbRig& rig) {
  webrtc::DesktopCaptureOptions options = webrtc::DesktopCaptureOptions::CreateDefault();
  options.set_x_display(webrtc::SharedXDisplay::Create(rig.display_name()));
  return options;
}

class CountingSink : public zuv::base::CaptureFrameSink {
 public:
  void OnFrame(const zuv::base::VideoCaptureFrame& frame) override {
    benchmark::DoNotOptimize(frame.data);
    frames.fetch_add(1);
  }
  std::atomic<int64_t> frames{0};
};

void BM_ScreenCapturerAgainstRelease(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool cursor = state.range(2) != 0;
  std::unique_ptr<XvfbRig> rig = StartRig(width, height);
  if (!rig) return state.SkipWithError("Xvfb cannot run here");

  // The release, directly: the raw capture, and the capture the capturer
  // makes (composed when the cursor is wanted).
  std::unique_ptr<webrtc::DesktopCapturer> raw = webrtc::DesktopCapturer::CreateScreenCapturer(Options(*rig));
  std::unique_ptr<webrtc::DesktopCapturer> same = webrtc::DesktopCapturer::CreateScreenCapturer(Options(*rig));
  if (!raw || !same) return state.SkipWithError("no screen capturer");
  webrtc::DesktopCapturer::SourceList sources;
  if (!raw->GetSourceList(&sources) || sources.empty()) return state.SkipWithError("no screen listed");
  const std::string screen_id = std::to_string(static_cast<uint64_t>(sources.front().id));
  if (cursor) same = std::make_unique<webrtc::DesktopAndCursorComposer>(std::move(same), Options(*rig));
  zuv::base::test::ConvertingCallback raw_callback;
  zuv::base::test::ConvertingCallback same_callback;
  raw->Start(&raw_callback);
  same->Start(&same_callback);

  // The capturer, on a capture thread of its own, dropper off so that every
  // capture is converted.
  std::unique_ptr<rtc::MessageThread> thread = rtc::MessageThread::Create();
  thread->SetName("capture_thread_bench");
  thread->Start();
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([](vela::media::MvxConfig& c) { c.screen_share_config_.use_capture_dropper = false; });
  zuv::base::ScreenCaptureDeps deps;
  deps.make_options = [&rig] { return Options(*rig); };
  CountingSink sink;
  {
    zuv::base::ScreenCapturerImpl capturer(thread.get(), nullptr, config, deps);
    zuv::base::ScreenCaptureOptions options;
    options.cursor = cursor;
    capturer.SetCaptureOptions(&options);
    capturer.AddOrUpdateSink(&sink, {});
    if (capturer.Open(zuv::base::kCaptureTypeScreen, screen_id) != 0) return state.SkipWithError("open failed");
    if (capturer.StartForBench(width, height, 30) != 0) return state.SkipWithError("start failed");

    using Clock = std::chrono::steady_clock;
    Clock::duration raw_time{};
    Clock::duration same_time{};
    Clock::duration capturer_time{};
    // Warm all up (shared memory, pools).
    for (int i = 0; i < 3; ++i) {
      raw->CaptureFrame();
      same->CaptureFrame();
      capturer.CaptureOnceForBench();
    }
    int64_t rounds = 0;
    for (auto _ : state) {
      const Clock::time_point t0 = Clock::now();
      raw->CaptureFrame();
      const Clock::time_point t1 = Clock::now();
      same->CaptureFrame();
      const Clock::time_point t2 = Clock::now();
      capturer.CaptureOnceForBench();
      const Clock::time_point t3 = Clock::now();
      raw_time += t1 - t0;
      same_time += t2 - t1;
      capturer_time += t3 - t2;
      ++rounds;
    }
    capturer.Close();
    const auto per_frame_ms = [rounds](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count() / rounds;
    };
    const double ratio = per_frame_ms(capturer_time) / per_frame_ms(same_time);
    state.counters["release_raw_ms"] = per_frame_ms(raw_time);
    state.counters["release_ms"] = per_frame_ms(same_time);
    state.counters["capturer_ms"] = per_frame_ms(capturer_time);
    state.counters["ratio"] = ratio;
    state.counters["ratio_raw"] = per_frame_ms(capturer_time) / per_frame_ms(raw_time);
    state.counters["within_1.15"] = ratio <= kAllowedRatio ? 1 : 0;
  }
  thread->Stop();
  if (raw_callback.frames == 0 || same_callback.frames == 0 || sink.frames.load() == 0) {
    state.SkipWithError("no frames captured");
  }
}
BENCHMARK(BM_ScreenCapturerAgainstRelease)
    ->ArgNames({"w", "h", "cursor"})
    ->Args({1280, 720, 1})
    ->Args({1920, 1080, 1})
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
