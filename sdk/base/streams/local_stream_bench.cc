// Captured frames into a local stream's frame queue at 1080p, against a bare
// libyuv I420Copy of the same frame in the same run. The program prints the
// ratio of the two rates and fails when OnFrame falls below 0.8 of the copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "libyuv/planar_functions.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "testing/streams/capture/capture_stand_ins.h"

namespace zuv::base {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::vector<uint8_t> Frame() {
  std::vector<uint8_t> bytes(kWidth * kHeight * 3 / 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
  return bytes;
}

void BM_BareI420Copy(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Frame();
  rtc::scoped_refptr<webrtc::I420Buffer> out = webrtc::I420Buffer::Create(kWidth, kHeight);
  const uint8_t* y = bytes.data();
  const uint8_t* u = y + kWidth * kHeight;
  const uint8_t* v = u + (kWidth / 2) * (kHeight / 2);
  for (auto _ : state) {
    libyuv::I420Copy(y, kWidth, u, kWidth / 2, v, kWidth / 2, out->MutableDataY(), out->StrideY(),
                     out->MutableDataU(), out->StrideU(), out->MutableDataV(), out->StrideV(), kWidth, kHeight);
    benchmark::DoNotOptimize(out->DataY());
  }
  state.SetItemsProcessed(state.iterations());
}

// The capturer form with a frame queue; the loop takes each frame off the
// queue again, as the adapted capturer does.
void BM_OnFrameIntoQueue(benchmark::State& state) {
  SdkThread::Init();
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([](vela::media::MvxConfig& c) {
    c.video_capturer_config_.use_wrapper = false;
    c.video_capturer_config_.use_frame_queue = true;
  });
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  std::shared_ptr<PeerConnectionDependencyFactory> pc_factory = PeerConnectionDependencyFactory::Create(0, false, config, env);
  SetLocalCapturerFactory(std::make_shared<testing::StandInCapturerFactory>());
  testing::StandInEngineCapturer engine(kCaptureTypeCamera, absl::nullopt);
  auto parameters = std::make_shared<CustomizedStreamParameters>();
  parameters->video_enabled = true;
  parameters->width = kWidth;
  parameters->height = kHeight;
  parameters->fps = 30;
  auto stream = LocalStreamImpl::Create(parameters, &engine, pc_factory, std::make_shared<ConfigHolder>(config));
  if (!stream || !stream->frame_queue()) {
    state.SkipWithError("no stream with a frame queue");
    return;
  }
  std::shared_ptr<CaptureFrameQueue> queue = stream->frame_queue();
  const std::vector<uint8_t> bytes = Frame();
  VideoCaptureFrame frame;
  frame.data = bytes.data();
  frame.width = kWidth;
  frame.height = kHeight;
  for (auto _ : state) {
    stream->OnFrame(frame);
    benchmark::DoNotOptimize(queue->Pop());
  }
  state.SetItemsProcessed(state.iterations());
  stream.reset();
  SetLocalCapturerFactory(nullptr);
  pc_factory.reset();
  SdkThread::Uninit();
}

BENCHMARK(BM_BareI420Copy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OnFrameIntoQueue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the rates while the console reporter prints.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace zuv::base

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zuv::base::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double copy = reporter.rates["BM_BareI420Copy/real_time"];
  const double on_frame = reporter.rates["BM_OnFrameIntoQueue/real_time"];
  if (copy <= 0 || on_frame <= 0) return 0;  // filtered out
  const double ratio = on_frame / copy;
  std::printf("OnFrame at 1080p: %.0f frames/s, bare I420Copy: %.0f frames/s, ratio %.2f (floor 0.80)\n", on_frame,
              copy, ratio);
  return ratio >= 0.8 ? 0 : 1;
}
