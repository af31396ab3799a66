// Screen capture and I420 conversion through BasicScreenCapturer against the
// same work done directly with the release: its X11 screen capturer's
// CaptureFrame and libyuv's ARGBToI420 into an I420 buffer. Both run on a
// private Xvfb server (1280x720) with a test window on it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "api/video/i420_buffer.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "sdk/base/desktop_capture/desktop_capture_test_util.h"
#include "sdk/base/desktop_capture/desktop_capturer.h"
#include "testing/xvfb/xvfb_rig.h"
#include "third_party/libyuv/include/libyuv/convert.h"

namespace {

using vela::testing::XvfbRig;

// Starts the server and its window on the first call and hands the same one to both benchmarks. A
// failed start is kept as null and not tried again, so each benchmark skips itself.
XvfbRig* Rig() {
  static std::unique_ptr<XvfbRig> rig = [] {
    std::string why;
    std::unique_ptr<XvfbRig> started = XvfbRig::Start({}, &why);
    if (started) {
      started->CreateTestWindow({.x = 100, .y = 80, .width = 640, .height = 360, .colour = {200, 40, 30}, .title = "b"});
    }
    return started;
  }();
  return rig.get();
}

// Dereferences Rig() unchecked: call it only after the caller has found the rig to be non-null.
webrtc::DesktopCaptureOptions Options() {
  webrtc::DesktopCaptureOptions options;
  options.set_x_display(webrtc::SharedXDisplay::Create(Rig()->display_name()));
  return options;
}

void BM_ReleaseCaptureFrameAndARGBToI420(benchmark::State& state) {
  if (!Rig()) return state.SkipWithError("Xvfb cannot run here");
  std::unique_ptr<webrtc::DesktopCapturer> capturer = webrtc::DesktopCapturer::CreateScreenCapturer(Options());
  if (!capturer) return state.SkipWithError("no screen capturer");
  zuv::base::test::ConvertingCallback callback;
  capturer->Start(&callback);
  // The callback converts each frame inside the timed loop, so an iteration covers capture and
  // conversion.
  for (auto _ : state) capturer->CaptureFrame();
  // Counts successful frames only; fewer than the iterations means that some captures gave nothing
  // and the time is not comparable.
  state.counters["frames"] = static_cast<double>(callback.frames);
}
// Wall-clock time, because the X server works in its own process and its share would not show in
// this process's CPU time.
BENCHMARK(BM_ReleaseCaptureFrameAndARGBToI420)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes delivery at next to no cost: it reads the buffer pointer, not the pixels, so the time
// measured is the capturer's.
class CountingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    benchmark::DoNotOptimize(frame.video_frame_buffer().get());
    ++frames;
  }
  int64_t frames = 0;
};

void BM_BasicScreenCapturerCaptureAndConvert(benchmark::State& state) {
  if (!Rig()) return state.SkipWithError("Xvfb cannot run here");
  zuv::base::BasicScreenCapturer capturer(Options(), nullptr);
  capturer.Init();
  CountingSink sink;
  capturer.AddOrUpdateSink(&sink, {});
  // Captures are made by hand, one an iteration, to match the direct CaptureFrame loop above.
  for (auto _ : state) capturer.CaptureNow();
  // The sink is declared after the capturer and destroyed before it, so it must be unregistered
  // first.
  capturer.RemoveSink(&sink);
  state.counters["frames"] = static_cast<double>(sink.frames);
}
BENCHMARK(BM_BasicScreenCapturerCaptureAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
