// The capturer's broadcast against the same buffer work done directly: one
// captured I420 frame to 1 or 3 capture-frame sinks at 360p/720p/1080p,
// plain or rotated by 90 and mirrored. Each iteration runs a batch of frames
// on the capture thread, for the capturer and the reference alike.
#include <benchmark/benchmark.h>

#include <memory>

#include "api/video/i420_buffer.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/capture_rig/scripted_device_capturer.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"

namespace zuv::base {
namespace {

constexpr int kBatch = 16;

struct Size {
  int width;
  int height;
};
constexpr Size kSizes[] = {{640, 360}, {1280, 720}, {1920, 1080}};

class CountingSink : public CaptureFrameSink {
 public:
  void OnFrame(const VideoCaptureFrame& frame) override {
    benchmark::DoNotOptimize(frame.data);
    ++frames;
  }
  int64_t frames = 0;
};

MvxConfigPtr BenchConfig(bool dropper) {
  MvxConfigPtr config = vela::media::CreateNewMvxConfig();
  // Pixel rotation on the capture path, as the rotate case measures it.
  config->WithLock([&](vela::media::MvxConfig& m) {
    m.kSdkConfig.video_pipeline_optimize = false;
    m.camera_video_config_.use_capture_dropper = dropper;
  });
  return config;
}

// args: size index, sinks, turned (rotate 90 + mirror), slow-consumer
// dropper on (its accounting runs for every frame).
void BM_CapturerBroadcast(benchmark::State& state) {
  const Size size = kSizes[state.range(0)];
  const int sinks = static_cast<int>(state.range(1));
  const bool turned = state.range(2) != 0;
  vela::testing::ScopedScriptedFactory factory;
  VideoCapturerImpl capturer(nullptr, BenchConfig(state.range(3) != 0));
  capturer.Open(1, "bench");
  capturer.Start(size.width, size.height, 30);
  std::vector<std::unique_ptr<CountingSink>> targets;
  for (int i = 0; i < sinks; ++i) {
    targets.push_back(std::make_unique<CountingSink>());
    capturer.AddOrUpdateSink(targets.back().get(), turned ? SinkSetting{90, true} : SinkSetting{});
  }
  VideoCaptureFrame frame;
  MakeVideoCaptureFrame(vela::testing::PatternBuffer(1, size.width, size.height), frame, 0);
  rtc::MessageThread* thread = capturer.capture_thread();
  for (auto _ : state) {
    thread->Invoke<void>(RTC_FROM_HERE, [&] {
      for (int i = 0; i < kBatch; ++i) capturer.OnFrame(frame);
    });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (targets.front()->frames != state.iterations() * kBatch) state.SkipWithError("frames lost");
  for (auto& sink : targets) capturer.RemoveSink(sink.get());
  capturer.Stop();
}

// The same per-sink work by hand: a holder per sink, and for a turned sink
// a mirrored copy rotated by 90.
void BM_DirectCalls(benchmark::State& state) {
  const Size size = kSizes[state.range(0)];
  const int sinks = static_cast<int>(state.range(1));
  const bool turned = state.range(2) != 0;
  std::shared_ptr<rtc::MessageThread> thread = VideoCaptureThread::Acquire();
  rtc::scoped_refptr<webrtc::I420Buffer> source = vela::testing::PatternBuffer(1, size.width, size.height);
  std::vector<std::unique_ptr<CountingSink>> targets;
  for (int i = 0; i < sinks; ++i) targets.push_back(std::make_unique<CountingSink>());
  for (auto _ : state) {
    thread->Invoke<void>(RTC_FROM_HERE, [&] {
      for (int i = 0; i < kBatch; ++i) {
        for (auto& sink : targets) {
          rtc::scoped_refptr<webrtc::I420BufferInterface> result = source;
          if (turned) {
            rtc::scoped_refptr<webrtc::I420Buffer> mirrored = webrtc::I420Buffer::Create(
                size.width, size.height, source->StrideY(), source->StrideU(), source->StrideV());
            libyuv::I420Mirror(source->DataY(), source->StrideY(), source->DataU(), source->StrideU(),
                               source->DataV(), source->StrideV(), mirrored->MutableDataY(), mirrored->StrideY(),
                               mirrored->MutableDataU(), mirrored->StrideU(), mirrored->MutableDataV(),
                               mirrored->StrideV(), size.width, size.height);
            result = webrtc::I420Buffer::Rotate(*mirrored, webrtc::kVideoRotation_90);
          }
          VideoCaptureFrame out;
          out.data = result->DataY();
          out.width = result->width();
          out.height = result->height();
          out.holder = std::make_shared<FrameBufferHolder>(result, kCaptureFrameHolderType);
          sink->OnFrame(out);
        }
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void Args(benchmark::internal::Benchmark* b, bool with_dropper) {
  for (int size = 0; size < 3; ++size) {
    for (int sinks : {1, 3}) {
      for (int turned : {0, 1}) {
        if (with_dropper) {
          for (int dropper : {0, 1}) b->Args({size, sinks, turned, dropper});
        } else {
          b->Args({size, sinks, turned});
        }
      }
    }
  }
  if (with_dropper) {
    b->ArgNames({"size", "sinks", "turned", "dropper"});
  } else {
    b->ArgNames({"size", "sinks", "turned"});
  }
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_CapturerBroadcast)->Apply([](benchmark::internal::Benchmark* b) { Args(b, true); });
BENCHMARK(BM_DirectCalls)->Apply([](benchmark::internal::Benchmark* b) { Args(b, false); });

}  // namespace
}  // namespace zuv::base

int main(int argc, char** argv) {
  zuv::base::SdkThread::Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zuv::base::SdkThread::Uninit();
  return 0;
}
