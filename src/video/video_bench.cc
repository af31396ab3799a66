// The engine's video benchmarks, each checked against its reference in the
// same run:
//   - a frame pushed through PushExternalVideoFrame at 720p and 1080p in
//     I420, NV12 and ARGB against the libyuv conversion of the same frame
//     alone, in interleaved rounds, on the pushing thread's CPU time (limit
//     1.3x the median of the per-round ratios; see "Pushed frames");
//   - StartPreview to the first local frame drawn into an Xvfb window over
//     the fake V4L2 camera, median of 20 fresh engines, against the
//     release's V4L2 capture module's own first frame from the same camera,
//     median of 20 (limit: the module's + 100 ms). The first engine's view
//     opens the process's first GL connection (the driver loaded, its
//     screen made, the shaders compiled at the first draw); the later ones
//     take the connection the previous engine's view left (see
//     GlxVideoRenderLinux), as an application's preview made again does.
//     The first and the highest sample are printed beside the median.
// The program's exit status is 1 when a limit is exceeded. Under a
// sanitizer both limits are printed, not judged: libyuv and the release's
// capture module are not instrumented, the engine's paths are; a pushed
// frame that fails still fails the program.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "include/vela/rtc_engine.h"
#include "libyuv/convert.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "modules/video_capture/video_capture_factory.h"
#include "sdk/base/pushed_video/external_video_source_impl.h"
#include "src/video/video_engine_e2e_support.h"
#include "testing/common/sanitized_build.h"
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
//
// Each row times two sides in the same run, in interleaved rounds, their
// order swapped every round:
//   - push: PushExternalVideoFrame of the picture on the camera track of an
//     engine whose preview is on, as CPU time of the pushing thread: the
//     checks, the conversion into the source's pooled buffer (the one the
//     capture thread released last) and the hand-off to the capture thread;
//     a wait for that buffer is a voluntary switch, counted as "waits";
//   - reference: the libyuv conversion of the same picture (the same bytes at
//     the same address) into one reused I420 buffer of the kind the pool
//     holds, timed the same way.
// Both sides so write a destination they wrote one frame earlier. A side's
// round starts after a pause longer than the capture thread delivers after a
// burst (neither side runs while the other's work drains), then one
// untimed frame (source and destination back in cache, the capture thread
// woken), then the timed frames: as many as the reference converts in about
// kRoundMs, longer than a camera frame interval, so that the engine's work
// at camera rate (the capturer scaling a frame on the capture thread, 30
// times a second) falls into a push round about as often as into a steady
// push, pauses or not. A row starts with kWarmUpRounds short untimed rounds
// of each side, which also time the reference. A row's figure is the median of the
// per-round ratios, push over reference: the two halves of a round are
// neighbours in time, so the host's drift between rounds cancels and the
// rounds a preemption hits fall out of the median. On a busy host a side's
// round varies several times over (a copy of a 720p picture is bound by the
// memory the neighbours share: 84-411 us a frame between rounds of one run),
// and so do the per-round ratios of wall time (quartiles 0.9-1.4 at load 25), so the
// quartiles are printed beside the median. Each side's page faults and
// context switches (voluntary: a wait; involuntary: preempted) are counted
// too, to tell the host's noise from the code's.
// CPU time, not wall: the wall time of a round counts whatever the host's
// other processes take from the thread (beside end-to-end tests a row's
// rounds read 0.38-4.98 on wall time, its median up to 1.32, where the CPU
// ratios of the same kind of rounds kept medians of 1.01-1.08); both are
// printed.

struct PushCase {
  const char* name;
  int format;
  int width;
  int height;
};

constexpr PushCase kPushCases[] = {
    {"i420_720p", 0, 1280, 720},  {"nv12_720p", 1, 1280, 720},  {"argb_720p", 4, 1280, 720},
    {"i420_1080p", 0, 1920, 1080}, {"nv12_1080p", 1, 1920, 1080}, {"argb_1080p", 4, 1920, 1080},
};
constexpr double kPushLimit = 1.3;
int g_push_rounds = 41;
// Frames a side's round, when set; else as many as last about kRoundMs.
int g_round_frames = 0;
constexpr double kRoundMs = 40;
constexpr int kWarmUpRounds = 3;
constexpr int kWarmUpFrames = 12;

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The calling thread's page faults, context switches and CPU time.
struct ThreadCounts {
  long faults = 0;
  long waits = 0;
  long preempted = 0;
  double cpu_ns = 0;
  static ThreadCounts Now() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return {u.ru_minflt + u.ru_majflt, u.ru_nvcsw, u.ru_nivcsw, t.tv_sec * 1e9 + t.tv_nsec};
  }
  ThreadCounts operator-(const ThreadCounts& o) const {
    return {faults - o.faults, waits - o.waits, preempted - o.preempted, cpu_ns - o.cpu_ns};
  }
  void operator+=(const ThreadCounts& o) {
    faults += o.faults;
    waits += o.waits;
    preempted += o.preempted;
    cpu_ns += o.cpu_ns;
  }
};

// One side of a row: a frame at a time, false on a failure.
class PushSide {
 public:
  virtual ~PushSide() = default;
  virtual bool Frame() = 0;

  // One round of `frames` timed frames (see above): ns per frame, -1 on a
  // failure. The round's CPU ns per frame go to `cpu_ns`.
  double Round(int frames, ThreadCounts* counts, std::vector<double>* cpu_ns) {
    // A burst's last picture goes at the next tick; the tick after finds
    // nothing and ends it.
    using Source = zuv::base::ExternalVideoSourceImpl;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * Source::kBurstTickMs) +
                                std::chrono::microseconds(Source::kBurstIntervalUs));
    if (!Frame()) return -1;
    const ThreadCounts before = ThreadCounts::Now();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i)
      if (!Frame()) return -1;
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const ThreadCounts spent = ThreadCounts::Now() - before;
    *counts += spent;
    cpu_ns->push_back(spent.cpu_ns / frames);
    return ns / frames;
  }
};

class PushedSide : public PushSide {
 public:
  PushedSide(RtcEngine* engine, const vela::rtc::RtcEngineVideoFrame& frame) : engine_(engine), frame_(frame) {}
  bool Frame() override {
    vela::rtc::RtcEngineVideoFrame frame = frame_;
    return engine_->PushExternalVideoFrame(&frame, vela::rtc::RtcEngineVideoTrackCamera) == 0;
  }

 private:
  RtcEngine* const engine_;
  const vela::rtc::RtcEngineVideoFrame frame_;
};

// The conversion the push needs, alone.
class LibyuvSide : public PushSide {
 public:
  LibyuvSide(const PushCase& c, const vela::rtc::RtcEngineVideoFrame& frame)
      : c_(c), data_(static_cast<const uint8_t*>(frame.data)), out_(webrtc::I420Buffer::Create(c.width, c.height)) {}
  bool Frame() override {
    const int w = c_.width, h = c_.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* y = out_->MutableDataY();
    uint8_t* u = out_->MutableDataU();
    uint8_t* v = out_->MutableDataV();
    const int sy = out_->StrideY(), su = out_->StrideU(), sv = out_->StrideV();
    int r = -1;
    switch (c_.format) {
      case 0: {
        const uint8_t* pu = data_ + static_cast<size_t>(w) * h;
        r = libyuv::I420Copy(data_, w, pu, cw, pu + static_cast<size_t>(cw) * ch, cw, y, sy, u, su, v, sv, w, h);
        break;
      }
      case 1:
        r = libyuv::NV12ToI420(data_, w, data_ + static_cast<size_t>(w) * h, 2 * cw, y, sy, u, su, v, sv, w, h);
        break;
      case 4:
        r = libyuv::ARGBToI420(data_, w * 4, y, sy, u, su, v, sv, w, h);
        break;
    }
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
    return r == 0;
  }

 private:
  const PushCase c_;
  const uint8_t* const data_;
  const ::rtc::scoped_refptr<webrtc::I420Buffer> out_;
};

// Which sides of the push rows run: both, interleaved, for the check; one
// alone (`--push-side=push` or `=libyuv`), the same rounds without the other,
// for a profiler or `perf stat` to count that side on its own (the warm-up
// still times the reference).
enum class PushSides { kBoth, kPushOnly, kLibyuvOnly };

// An engine whose camera track is fed by the pushed source, preview on.
RtcEngine* MakePushEngine() {
  RtcEngine* e = RtcEngine::Create(Extras());
  if (e && (e->SetExternalVideoSource(true, vela::rtc::RtcEngineVideoTrackCamera) != 0 || e->StartPreview() != 0)) {
    RtcEngine::Destroy(e);
    e = nullptr;
  }
  return e;
}

// The push rows (`only`: that one, when not empty); 1 when a row is over
// the limit or fails, else 0.
int RunPushRows(PushSides sides, const std::string& only) {
  RtcEngine* engine = MakePushEngine();
  if (!engine) {
    std::printf("push rows: no engine with a pushed source\n");
    return 1;
  }
  int failed = 0;
  int over = 0;
  for (const PushCase& c : kPushCases) {
    if (!only.empty() && only != c.name) continue;
    PushedPicture picture = MakePushedPicture(c.format, c.width, c.height, 0);
    PushedSide push(engine, picture.frame);
    LibyuvSide reference(c, picture.frame);
    bool ok = true;
    // Untimed: the pool grown to what the pushes need, both sides' memory
    // mapped, and the frames a round needs to last kRoundMs found.
    ThreadCounts warm_counts;
    std::vector<double> warm_ns, warm_cpu_ns;
    for (int round = 0; round < kWarmUpRounds && ok; ++round) {
      ok = (sides == PushSides::kLibyuvOnly || push.Round(kWarmUpFrames, &warm_counts, &warm_cpu_ns) >= 0);
      const double ns = ok ? reference.Round(kWarmUpFrames, &warm_counts, &warm_cpu_ns) : -1;
      ok = ok && ns > 0;
      warm_ns.push_back(ns);
    }
    const int frames =
        g_round_frames > 0 ? g_round_frames : std::clamp(static_cast<int>(kRoundMs * 1e6 / Median(warm_ns)), 12, 5000);
    std::vector<double> push_ns, reference_ns, ratios, push_cpu_ns, reference_cpu_ns;
    ThreadCounts push_counts, reference_counts;
    for (int round = 0; round < g_push_rounds && ok; ++round) {
      double p = 0, r = 0;
      const bool push_first = round % 2 == 0;
      if (push_first && sides != PushSides::kLibyuvOnly) p = push.Round(frames, &push_counts, &push_cpu_ns);
      if (sides != PushSides::kPushOnly) r = reference.Round(frames, &reference_counts, &reference_cpu_ns);
      if (!push_first && sides != PushSides::kLibyuvOnly) p = push.Round(frames, &push_counts, &push_cpu_ns);
      ok = p >= 0 && r >= 0;
      push_ns.push_back(p);
      reference_ns.push_back(r);
      // The round's ratio on the pushing thread's CPU time (each side's
      // last entry is this round's).
      if (ok && sides == PushSides::kBoth && push_cpu_ns.back() > 0 && reference_cpu_ns.back() > 0)
        ratios.push_back(push_cpu_ns.back() / reference_cpu_ns.back());
    }
    if (!ok) {
      std::printf("push %s: a frame failed\n", c.name);
      failed = 1;
      continue;
    }
    // "<side> <wall> us/frame (CPU <cpu>; <counts per frame>)"
    auto figures = [frames](const char* side, const std::vector<double>& ns, const std::vector<double>& cpu_ns,
                            const ThreadCounts& n) {
      const double all = double(g_push_rounds) * frames;
      char text[160];
      std::snprintf(text, sizeof text, "%s %.1f us/frame (CPU %.1f; %.2f faults, %.2f waits, %.2f preempted)", side,
                    Median(ns) / 1000, Median(cpu_ns) / 1000, n.faults / all, n.waits / all, n.preempted / all);
      return std::string(text);
    };
    std::string line = std::string("push ") + c.name + ":";
    if (sides != PushSides::kLibyuvOnly) line += " " + figures("push", push_ns, push_cpu_ns, push_counts);
    if (sides != PushSides::kPushOnly)
      line += " " + figures("libyuv alone", reference_ns, reference_cpu_ns, reference_counts);
    std::printf("%s, medians of %d rounds of %d\n", line.c_str(), g_push_rounds, frames);
    if (sides != PushSides::kBoth) continue;
    const double ratio = Median(ratios);
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf(
        "push %s / libyuv alone: %.2f (limit %g, median of per-round ratios of CPU time; lowest %.2f, quartiles "
        "%.2f-%.2f, highest %.2f)\n",
        c.name, ratio, kPushLimit, sorted.front(), sorted[sorted.size() / 4], sorted[sorted.size() * 3 / 4],
        sorted.back());
    if (ratio > kPushLimit) over = 1;
  }
  if (sides == PushSides::kBoth && vela::testing::JudgesPlainLimit("the push rows' limit of 1.3", "libyuv is not instrumented"))
    failed |= over;
  std::fflush(stdout);
  RtcEngine::Destroy(engine);
  return failed;
}

// ---------------------------------------------------------------------------
// First frames.

std::mutex g_medians_mutex;
double g_preview_median_ms = -1;
double g_module_median_ms = -1;
// The preview's first sample (the process's first GL connection: the
// driver loaded, its screen and shaders made) and its highest.
double g_preview_first_ms = -1;
double g_preview_highest_ms = -1;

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
  if (!ms.empty()) {
    g_preview_first_ms = ms.front();
    g_preview_highest_ms = *std::max_element(ms.begin(), ms.end());
  }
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

// Flags of its own, besides the benchmark library's: `--rows=push` or
// `--rows=preview` runs only those rows; `--push-row=i420_720p` (say) only
// that push row; `--push-rounds=N` N rounds a row (default 41);
// `--push-round-frames=N` N frames a round (default: as many as last about
// kRoundMs); `--push-side=push` or `=libyuv` one side of the push rows alone
// (no check).
int main(int argc, char** argv) {
  vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
  bool push_rows = true, preview_rows = true;
  auto sides = vela::video_e2e::PushSides::kBoth;
  std::string push_row;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rows=push") {
      preview_rows = false;
    } else if (arg == "--rows=preview") {
      push_rows = false;
    } else if (arg.rfind("--push-row=", 0) == 0) {
      push_row = arg.substr(sizeof "--push-row=" - 1);
    } else if (arg.rfind("--push-rounds=", 0) == 0) {
      vela::video_e2e::g_push_rounds = std::max(1, std::atoi(arg.c_str() + sizeof "--push-rounds=" - 1));
    } else if (arg.rfind("--push-round-frames=", 0) == 0) {
      vela::video_e2e::g_round_frames = std::max(1, std::atoi(arg.c_str() + sizeof "--push-round-frames=" - 1));
    } else if (arg == "--push-side=push") {
      sides = vela::video_e2e::PushSides::kPushOnly;
    } else if (arg == "--push-side=libyuv") {
      sides = vela::video_e2e::PushSides::kLibyuvOnly;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  char tmpl[] = "/tmp/vela-video-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir) vela::rtc::RtcEngine::SetLogDirPath(dir);
  vela::rtc::RtcEngine::SetLogLevel(vela::rtc::RtcEngineLogLevelWarning);
  benchmark::Initialize(&argc, argv);
  int failed = push_rows ? vela::video_e2e::RunPushRows(sides, push_row) : 0;
  if (preview_rows) {
    benchmark::RunSpecifiedBenchmarks();
    std::lock_guard<std::mutex> lock(vela::video_e2e::g_medians_mutex);
    const double preview = vela::video_e2e::g_preview_median_ms, module = vela::video_e2e::g_module_median_ms;
    if (preview >= 0 && module >= 0) {
      std::printf(
          "StartPreview to first frame drawn, median: %.1f ms (first %.1f ms, highest %.1f ms); release "
          "module's first frame: %.1f ms "
          "(limit %.1f ms)\n",
          preview, vela::video_e2e::g_preview_first_ms, vela::video_e2e::g_preview_highest_ms, module, module + 100);
      if (vela::testing::JudgesPlainLimit("the first frame's limit of the module's + 100 ms",
                                          "the release's capture module is not instrumented") &&
          preview > module + 100)
        failed = 1;
    }
  }
  benchmark::Shutdown();
  if (dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return failed;
}
