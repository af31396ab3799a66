// Adapted capturer: a 1080p frame cropped and scaled to 720p on its way to a
// sink, against the release's I420Buffer::CropAndScaleFrom alone in the same
// run. The main prints the ratio of the two (target: at most 1.1).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/pushed_video/adapted_video_capturer.h"

namespace {

using zuv::base::AdaptedVideoCapturer;

webrtc::VideoFrame Frame1080p() {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(1920, 1080);
  for (int r = 0; r < 1080; ++r) memset(buffer->MutableDataY() + r * buffer->StrideY(), r & 0xFF, 1920);
  memset(buffer->MutableDataU(), 100, static_cast<size_t>(buffer->StrideU()) * 540);
  memset(buffer->MutableDataV(), 150, static_cast<size_t>(buffer->StrideV()) * 540);
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(1).build();
}

class CountingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    ++frames;
    benchmark::DoNotOptimize(frame.video_frame_buffer().get());
  }
  int64_t frames = 0;
};

void BM_ReleaseCropAndScaleFrom(benchmark::State& state) {
  const webrtc::VideoFrame input = Frame1080p();
  for (auto _ : state) {
    rtc::scoped_refptr<webrtc::I420Buffer> out = webrtc::I420Buffer::Create(1280, 720);
    out->CropAndScaleFrom(*input.video_frame_buffer()->GetI420());
    benchmark::DoNotOptimize(out->DataY()[0]);
  }
}
BENCHMARK(BM_ReleaseCropAndScaleFrom)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdaptedCapturerCropAndScale(benchmark::State& state) {
  AdaptedVideoCapturer capturer(zuv::base::kCaptureTypeCamera, std::make_shared<vela::media::MvxConfig>());
  capturer.Init(1280, 720, 0, 10000000);
  CountingSink sink;
  capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  webrtc::VideoFrame input = Frame1080p();
  int64_t timestamp_us = 1;
  for (auto _ : state) {
    timestamp_us += 33333;
    input.set_timestamp_us(timestamp_us);
    capturer.OnCapturedFrame(input);
  }
  capturer.RemoveSink(&sink);
  if (sink.frames != static_cast<int64_t>(state.iterations())) state.SkipWithError("frames were dropped");
}
BENCHMARK(BM_AdaptedCapturerCropAndScale)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto release = reporter.times.find("BM_ReleaseCropAndScaleFrom/real_time");
  const auto adapted = reporter.times.find("BM_AdaptedCapturerCropAndScale/real_time");
  if (release != reporter.times.end() && adapted != reporter.times.end() && release->second > 0) {
    printf("adapted capturer / release CropAndScaleFrom: %.3f (target <= 1.1)\n", adapted->second / release->second);
  }
  benchmark::Shutdown();
  return 0;
}
