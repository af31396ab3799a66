// Camera 720p30 over the fake V4L2 camera for a fixed window (10 s by
// default): frames per second and first-frame latency through the video
// capturer with the device factory (camera capturer, sink adapter, watcher),
// against the release's capture module started directly at the same format.
// VELA_CAMERA_BENCH_WINDOW_MS shortens the window.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "modules/video_capture/video_capture_factory.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/camera_capture/capture_device_factory_impl.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/fake_v4l2/fake_v4l2.h"

namespace zuv::base {
namespace {

// Measures frame rate and first-frame delay for one fake V4L2 camera, once through
// VideoCapturerImpl and once from a bare webrtc capture module. Each benchmark registers the fake
// device, hands a FrameClock to a sink that ticks it on each frame, sleeps for the window,
// detaches the sink and then lets Report turn the clock into counters. The clock's fields are
// atomic because frames tick it while the benchmark thread sleeps.
constexpr char kBenchCam[] = "usb-bench-cam";

// Unset, non-numeric, zero and negative values all end up as 10000, since atoi yields 0 for text
// without a number; "500" gives 500.
int WindowMs() {
  const char* text = getenv("VELA_CAMERA_BENCH_WINDOW_MS");
  const int ms = text ? atoi(text) : 0;
  return ms > 0 ? ms : 10000;
}

// First frame time and the times of the frames inside the window.
struct FrameClock {
  std::atomic<int64_t> first_us{0};
  std::atomic<int64_t> last_us{0};
  std::atomic<int64_t> frames{0};
  void Tick() {
    const int64_t now = rtc::TimeMicros();
    int64_t zero = 0;
    // Succeeds only while first_us is still 0, so later frames leave the first time alone. A
    // failed exchange overwrites its expected value, hence the throwaway local.
    first_us.compare_exchange_strong(zero, now);
    last_us = now;
    ++frames;
  }
  double Fps() const {
    const int64_t span = last_us - first_us;
    // N frames span N - 1 intervals: 301 frames over 10,000,000 us give 300 * 1e6 / 10,000,000 =
    // 30 fps. A single frame has a span of 0 and reports 0.
    return span > 0 ? (frames - 1) * 1e6 / span : 0;
  }
};

class ClockSink : public CaptureFrameSink {
 public:
  explicit ClockSink(FrameClock* clock) : clock_(clock) {}
  void OnFrame(const VideoCaptureFrame& frame) override {
    benchmark::DoNotOptimize(frame.data);
    clock_->Tick();
  }

 private:
  FrameClock* const clock_;
};

class ModuleClockSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit ModuleClockSink(FrameClock* clock) : clock_(clock) {}
  void OnFrame(const webrtc::VideoFrame& frame) override {
    benchmark::DoNotOptimize(frame.video_frame_buffer()->ToI420()->DataY());
    clock_->Tick();
  }

 private:
  FrameClock* const clock_;
};

void AddBenchCamera() {
  vela_fake_v4l2_reset();
  VelaFakeV4l2Device device{};
  device.card = "Bench Cam";
  // The bus info serves as the unique id that both benchmarks open.
  device.bus_info = kBenchCam;
  vela_fake_v4l2_add(0, &device);
}

void Report(benchmark::State& state, const FrameClock& clock, int64_t start_us) {
  state.counters["fps"] = clock.Fps();
  state.counters["first_frame_ms"] = (clock.first_us - start_us) / 1000.0;
  state.counters["frames"] = static_cast<double>(clock.frames);
}

void BM_Camera720p30(benchmark::State& state) {
  SdkThread::Init();
  AddBenchCamera();
  SetCaptureDeviceFactory(std::make_shared<CaptureDeviceFactoryImpl>());
  for (auto _ : state) {
    FrameClock clock;
    ClockSink sink(&clock);
    VideoCapturerImpl capturer(nullptr, vela::media::CreateNewMvxConfig());
    capturer.AddOrUpdateSink(&sink, SinkSetting{});
    // Taken before Open, so the first-frame figure includes opening and starting the camera, not
    // just streaming.
    const int64_t start_us = rtc::TimeMicros();
    if (capturer.Open(kCaptureTypeCamera, kBenchCam) != 0 || capturer.Start(1280, 720, 30) != 0) {
      state.SkipWithError("camera did not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(WindowMs()));
    // Ends the counting before shutdown, and must come before sink and clock leave scope at the
    // end of the iteration.
    capturer.RemoveSink(&sink);
    capturer.Stop();
    capturer.Close();
    Report(state, clock, start_us);
  }
  SetCaptureDeviceFactory(nullptr);
  vela_fake_v4l2_reset();
  SdkThread::Uninit();
}

// Reference: the release's module alone, started at what the capturer picks.
void BM_ReleaseModule720p30(benchmark::State& state) {
  AddBenchCamera();
  for (auto _ : state) {
    FrameClock clock;
    ModuleClockSink sink(&clock);
    const int64_t start_us = rtc::TimeMicros();
    rtc::scoped_refptr<webrtc::VideoCaptureModule> module = webrtc::VideoCaptureFactory::Create(kBenchCam);
    webrtc::VideoCaptureCapability capability;
    capability.width = 1280;
    capability.height = 720;
    capability.maxFPS = 30;
    capability.videoType = webrtc::VideoType::kMJPEG;
    // The comma expression registers the callback first and drops that result; only StartCapture's
    // result is compared with 0. A null module short-circuits past both calls.
    if (!module || (module->RegisterCaptureDataCallback(&sink), module->StartCapture(capability)) != 0) {
      state.SkipWithError("module did not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(WindowMs()));
    module->StopCapture();
    module->DeRegisterCaptureDataCallback();
    Report(state, clock, start_us);
  }
  vela_fake_v4l2_reset();
}

// One iteration already lasts a whole window, and real time is reported because the thread mostly
// sleeps.
BENCHMARK(BM_Camera720p30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReleaseModule720p30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zuv::base

BENCHMARK_MAIN();
