// Captured frames into a local stream's frame queue at 1080p, against a bare
// libyuv I420Copy of the same frame in the same run. The check times both in
// paired rounds on the thread's CPU time (see PairedRatio): the table's two
// rows each run over a stretch of their own in wall time, and beside other
// load the share of the CPU the bench got differed between the stretches
// (0.76 of the copy's rate beside load 100, where the paired rounds read
// the same work alike). The program prints both and fails when OnFrame
// takes more than 1.25 times the copy's time (below 0.8 of its rate).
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
#include "testing/common/paired_ratio.h"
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

// The capturer form with a frame queue, made as the adapted capturer's
// stream is; OnFrame hands a frame in and Pop takes it off the queue again,
// as the adapted capturer does.
class QueuedStream {
 public:
  QueuedStream() : bytes_(Frame()) {
    SdkThread::Init();
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->WithLock([](vela::media::MvxConfig& c) {
      c.video_capturer_config_.use_wrapper = false;
      c.video_capturer_config_.use_frame_queue = true;
    });
    PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = vela::media::AudioDeviceChoice::kTest;
    pc_factory_ = PeerConnectionDependencyFactory::Create(0, false, config, env);
    SetLocalCapturerFactory(std::make_shared<testing::StandInCapturerFactory>());
    auto parameters = std::make_shared<CustomizedStreamParameters>();
    parameters->video_enabled = true;
    parameters->width = kWidth;
    parameters->height = kHeight;
    parameters->fps = 30;
    stream_ = LocalStreamImpl::Create(parameters, &engine_, pc_factory_, std::make_shared<ConfigHolder>(config));
    if (stream_) queue_ = stream_->frame_queue();
    frame_.data = bytes_.data();
    frame_.width = kWidth;
    frame_.height = kHeight;
  }
  ~QueuedStream() {
    queue_.reset();
    stream_.reset();
    SetLocalCapturerFactory(nullptr);
    pc_factory_.reset();
    SdkThread::Uninit();
  }
  bool ok() const { return queue_ != nullptr; }
  void OnFrameAndPop() {
    stream_->OnFrame(frame_);
    benchmark::DoNotOptimize(queue_->Pop());
  }

 private:
  const std::vector<uint8_t> bytes_;
  testing::StandInEngineCapturer engine_{kCaptureTypeCamera, absl::nullopt};
  std::shared_ptr<PeerConnectionDependencyFactory> pc_factory_;
  std::shared_ptr<LocalStreamImpl> stream_;
  std::shared_ptr<CaptureFrameQueue> queue_;
  VideoCaptureFrame frame_;
};

void BM_OnFrameIntoQueue(benchmark::State& state) {
  QueuedStream stream;
  if (!stream.ok()) {
    state.SkipWithError("no stream with a frame queue");
    return;
  }
  for (auto _ : state) stream.OnFrameAndPop();
  state.SetItemsProcessed(state.iterations());
}

// The bare copy as one call, for the paired rounds.
class BareCopy {
 public:
  BareCopy() : bytes_(Frame()), out_(webrtc::I420Buffer::Create(kWidth, kHeight)) {}
  void Copy() {
    const uint8_t* y = bytes_.data();
    const uint8_t* u = y + kWidth * kHeight;
    const uint8_t* v = u + (kWidth / 2) * (kHeight / 2);
    libyuv::I420Copy(y, kWidth, u, kWidth / 2, v, kWidth / 2, out_->MutableDataY(), out_->StrideY(),
                     out_->MutableDataU(), out_->StrideU(), out_->MutableDataV(), out_->StrideV(), kWidth, kHeight);
    benchmark::DoNotOptimize(out_->DataY());
  }

 private:
  const std::vector<uint8_t> bytes_;
  rtc::scoped_refptr<webrtc::I420Buffer> out_;
};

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
  std::printf("table (wall time, each row over its own stretch; printed): OnFrame at 1080p %.0f frames/s, bare "
              "I420Copy %.0f frames/s, %.2f\n",
              on_frame, copy, on_frame / copy);
  // The check: 202 paired rounds of 20 frames a side (about 3 ms of each),
  // each ratio over two rounds, one with each side first: at 1080p the side
  // that runs first in a round reads some 10 % faster, so single rounds'
  // ratios fall into two modes.
  zuv::base::QueuedStream stream;
  zuv::base::BareCopy bare;
  if (!stream.ok()) return 1;
  const vela::testing::PairedRatio r =
      vela::testing::MeasureOrderBalancedRatio(202, 20, [&] { stream.OnFrameAndPop(); }, [&] { bare.Copy(); });
  std::printf("OnFrame at 1080p: %.0f frames/s, bare I420Copy: %.0f frames/s (medians, CPU time)\n",
              1 / r.numerator, 1 / r.denominator);
  return vela::testing::CheckPairedRatio("OnFrame into the queue over the bare I420Copy, time per frame", r, 1 / 0.8);
}
