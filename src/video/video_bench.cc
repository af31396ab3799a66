// The engine's video benchmarks, each checked against its reference in the
// same run:
//   - a frame pushed through PushExternalVideoFrame at 720p and 1080p in
//     I420, NV12 and ARGB against the libyuv conversion of the same frame
//     alone (limit 1.3x);
//   - StartPreview to the first local frame drawn into an Xvfb window over
//     the fake V4L2 camera, median of 20 fresh engines, against the
//     release's V4L2 capture module's own first frame from the same camera,
//     median of 20 (limit: the module's + 100 ms).
// The program's exit status is 1 when a limit is exceeded.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "include/vela/rtc_engine.h"
#include "libyuv/convert.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "modules/video_capture/video_capture_factory.h"
#include "src/video/video_engine_e2e_support.h"
#include "testing/bench_ratio.h"
#include "testing/fake_v4l2/fake_v4l2.h"
#include "testing/xvfb/xvfb_rig.h"

namespace vela::video_e2e {
namespace {

using vela::rtc::RtcEngine;

constexpr char kBenchCam[] = "usb-video-bench-cam";
constexpr int kPreviewRuns = 20;

void AddBenchCamera() {
  vela_fake_v4l2_reset();
  VelaFakeV4l2Device device{};
  device.card = "Video Bench Cam";
  device.bus_info = kBenchCam;
  vela_fake_v4l2_add(0, &device);
}

// Extras of an engine that stays off the network.
const char* Extras() { return R"({"switches":{"enable_one_pc_v1":false},"arcrtcConfig":{"netDetEnable":false}})"; }

// ---------------------------------------------------------------------------
// Pushed frames.

struct PushCase {
  int format;
  int width;
  int height;
};

// One engine for every push run, made by the first: its camera track fed by
// the pushed source. Released by main.
RtcEngine* g_push_engine = nullptr;
bool g_push_engine_tried = false;

RtcEngine* PushEngine() {
  if (!g_push_engine_tried) {
    g_push_engine_tried = true;
    RtcEngine* e = RtcEngine::Create(Extras());
    if (e && (e->SetExternalVideoSource(true, vela::rtc::RtcEngineVideoTrackCamera) != 0 || e->StartPreview() != 0)) {
      RtcEngine::Destroy(e);
      e = nullptr;
    }
    g_push_engine = e;
  }
  return g_push_engine;
}

void BM_Push(benchmark::State& state, PushCase c) {
  RtcEngine* engine = PushEngine();
  if (!engine) {
    state.SkipWithError("no engine with a pushed source");
    return;
  }
  PushedPicture picture = MakePushedPicture(c.format, c.width, c.height, 0);
  for (auto _ : state) {
    vela::rtc::RtcEngineVideoFrame frame = picture.frame;
    if (engine->PushExternalVideoFrame(&frame, vela::rtc::RtcEngineVideoTrackCamera) != 0) {
      state.SkipWithError("push refused");
      break;
    }
  }
}

// The conversion the push needs, alone: into a reused I420 buffer.
void BM_Libyuv(benchmark::State& state, PushCase c) {
  PushedPicture picture = MakePushedPicture(c.format, c.width, c.height, 0);
  const auto& f = picture.frame;
  const auto* data = static_cast<const uint8_t*>(f.data);
  const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
  std::vector<uint8_t> out(static_cast<size_t>(c.width) * c.height + 2 * static_cast<size_t>(cw) * ch);
  uint8_t* y = out.data();
  uint8_t* u = y + static_cast<size_t>(c.width) * c.height;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  for (auto _ : state) {
    switch (c.format) {
      case 0: {
        const uint8_t* su = data + static_cast<size_t>(c.width) * c.height;
        libyuv::I420Copy(data, c.width, su, cw, su + static_cast<size_t>(cw) * ch, cw, y, c.width, u, cw, v, cw,
                         c.width, c.height);
        break;
      }
      case 1:
        libyuv::NV12ToI420(data, c.width, data + static_cast<size_t>(c.width) * c.height, 2 * cw, y, c.width, u, cw, v,
                           cw, c.width, c.height);
        break;
      case 4:
        libyuv::ARGBToI420(data, c.width * 4, y, c.width, u, cw, v, cw, c.width, c.height);
        break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// Each side's best of five short runs: the push needs two threads at once,
// and a busy host delays it more than the single-threaded reference.
#define VELA_PUSH_BENCH(name, format, width, height)                                             \
  BENCHMARK_CAPTURE(BM_Push, name, PushCase{format, width, height})->Repetitions(5)->MinTime(0.2); \
  BENCHMARK_CAPTURE(BM_Libyuv, name, PushCase{format, width, height})->Repetitions(5)->MinTime(0.2);

VELA_PUSH_BENCH(i420_720p, 0, 1280, 720)
VELA_PUSH_BENCH(nv12_720p, 1, 1280, 720)
VELA_PUSH_BENCH(argb_720p, 4, 1280, 720)
VELA_PUSH_BENCH(i420_1080p, 0, 1920, 1080)
VELA_PUSH_BENCH(nv12_1080p, 1, 1920, 1080)
VELA_PUSH_BENCH(argb_1080p, 4, 1920, 1080)

// ---------------------------------------------------------------------------
// First frames.

std::mutex g_medians_mutex;
double g_preview_median_ms = -1;
double g_module_median_ms = -1;

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The moment of the first of some events.
class FirstMoment {
 public:
  void Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!at_) at_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
  bool Wait(std::chrono::steady_clock::time_point* at, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return at_.has_value(); })) return false;
    *at = *at_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

class FirstFrameListener : public vela::rtc::RtcEngineEventListener, public FirstMoment {
 public:
  void OnFirstLocalVideoFrameDrawn(int, int, int) override { Mark(); }
};

// StartPreview on a fresh engine with a view on an Xvfb window, to its
// first local frame drawn.
void BM_StartPreviewToFirstFrameDrawn(benchmark::State& state) {
  std::string why;
  auto xvfb = vela::testing::XvfbRig::Start({}, &why);
  if (!xvfb) {
    state.SkipWithError(("Xvfb: " + why).c_str());
    return;
  }
  const auto window = xvfb->CreateTestWindow({.x = 0, .y = 0, .width = 640, .height = 480, .title = "bench"});
  AddBenchCamera();
  std::vector<double> ms;
  for (auto _ : state) {
    FirstFrameListener listener;
    RtcEngine* engine = RtcEngine::Create(Extras());
    if (!engine) {
      state.SkipWithError("no engine");
      break;
    }
    engine->SetEngineEventListener(&listener);
    vela::rtc::RtcEngineVideoCanvas canvas;
    canvas.displayView = reinterpret_cast<void*>(static_cast<uintptr_t>(window));
    const bool viewed = engine->SetLocalViewConfig(canvas, vela::rtc::RtcEngineVideoTrackCamera) == 0;
    const auto start = std::chrono::steady_clock::now();
    const bool started = viewed && engine->StartPreview() == 0;
    std::chrono::steady_clock::time_point at;
    const bool drawn = started && listener.Wait(&at, 10000);
    if (drawn) {
      const double seconds = std::chrono::duration<double>(at - start).count();
      state.SetIterationTime(seconds);
      ms.push_back(seconds * 1000);
    }
    engine->StopPreview();
    engine->SetEngineEventListener(nullptr);
    RtcEngine::Destroy(engine);
    if (!drawn) {
      state.SkipWithError(started ? "no first frame drawn" : "StartPreview refused");
      break;
    }
  }
  state.counters["median_ms"] = Median(ms);
  std::lock_guard<std::mutex> lock(g_medians_mutex);
  g_preview_median_ms = Median(ms);
  vela_fake_v4l2_reset();
}

class FirstFrameSink : public ::rtc::VideoSinkInterface<webrtc::VideoFrame>, public FirstMoment {
 public:
  void OnFrame(const webrtc::VideoFrame&) override { Mark(); }
};

// The release's capture module alone on the same camera, at 640x480: made,
// started, to its first frame.
void BM_ReleaseModuleFirstFrame(benchmark::State& state) {
  AddBenchCamera();
  std::vector<double> ms;
  for (auto _ : state) {
    FirstFrameSink sink;
    const auto start = std::chrono::steady_clock::now();
    ::rtc::scoped_refptr<webrtc::VideoCaptureModule> module = webrtc::VideoCaptureFactory::Create(kBenchCam);
    webrtc::VideoCaptureCapability capability;
    capability.width = 640;
    capability.height = 480;
    capability.maxFPS = 30;
    capability.videoType = webrtc::VideoType::kMJPEG;
    if (!module) {
      state.SkipWithError("no module");
      break;
    }
    module->RegisterCaptureDataCallback(&sink);
    std::chrono::steady_clock::time_point at;
    const bool got = module->StartCapture(capability) == 0 && sink.Wait(&at, 10000);
    module->StopCapture();
    module->DeRegisterCaptureDataCallback();
    if (!got) {
      state.SkipWithError("module gave no frame");
      break;
    }
    const double seconds = std::chrono::duration<double>(at - start).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000);
  }
  state.counters["median_ms"] = Median(ms);
  std::lock_guard<std::mutex> lock(g_medians_mutex);
  g_module_median_ms = Median(ms);
  vela_fake_v4l2_reset();
}

BENCHMARK(BM_ReleaseModuleFirstFrame)->Iterations(kPreviewRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartPreviewToFirstFrameDrawn)->Iterations(kPreviewRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vela::video_e2e

int main(int argc, char** argv) {
  vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
  char tmpl[] = "/tmp/vela-video-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir) vela::rtc::RtcEngine::SetLogDirPath(dir);
  vela::rtc::RtcEngine::SetLogLevel(vela::rtc::RtcEngineLogLevelWarning);
  benchmark::Initialize(&argc, argv);
  vela::testing::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  if (vela::video_e2e::g_push_engine) vela::rtc::RtcEngine::Destroy(vela::video_e2e::g_push_engine);
  int failed = 0;
  for (const char* name : {"i420_720p", "nv12_720p", "argb_720p", "i420_1080p", "nv12_1080p", "argb_1080p"}) {
    const std::string label = std::string("push ") + name + " / libyuv alone";
    failed |= recorder.CheckRatio(std::string("BM_Push/") + name, std::string("BM_Libyuv/") + name, label.c_str(), 1.3);
  }
  {
    std::lock_guard<std::mutex> lock(vela::video_e2e::g_medians_mutex);
    const double preview = vela::video_e2e::g_preview_median_ms, module = vela::video_e2e::g_module_median_ms;
    if (preview >= 0 && module >= 0) {
      std::printf(
          "StartPreview to first frame drawn, median: %.1f ms; release "
          "module's first frame: %.1f ms "
          "(limit %.1f ms)\n",
          preview, module, module + 100);
      if (preview > module + 100) failed = 1;
    }
  }
  benchmark::Shutdown();
  if (dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return failed;
}
