// H264EncoderImpl against the release's H.264 encoder: 20 s of 720p30
// moving picture into three simulcast layers (1280x720, 640x360, 320x180),
// Constrained Baseline, one encoding thread, the same rates. Each round
// encodes the whole sequence with a fresh encoder; rounds of the two
// alternate in one run and the lowest of each counts. The time is the
// encoding thread's CPU time per input frame. Exit status 1 when ours takes
// more than 1.1 times the release's.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "media/base/codec.h"
#include "media/base/media_constants.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "sdk/base/codecs/encoder_factory/h264_encoder_impl.h"
#include "testing/codecs/h264_simulcast_codec.h"
#include "testing/common/bench_ratio.h"

namespace {

constexpr int kRounds = 2;
constexpr int kFrames = 600;  // 20 s at 30 fps

// The top layer at 2200 kbit/s, the key-frame interval the engine's default.
webrtc::VideoCodec ThreeLayers() {
  return vela::testing::H264SimulcastCodec(
      {.streams = {{320, 180, 100, 300}, {640, 360, 300, 800}, {1280, 720, 800, 2200}}});
}

// The same frames for both: a gradient moving diagonally.
const std::vector<webrtc::VideoFrame>& Frames() {
  static const std::vector<webrtc::VideoFrame>* frames = [] {
    auto* list = new std::vector<webrtc::VideoFrame>();
    constexpr int kDistinct = 30;
    for (int n = 0; n < kDistinct; ++n) {
      rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(1280, 720);
      for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x)
          buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>((x + y) / 3 + 4 * n);
      for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) {
          buffer->MutableDataU()[y * buffer->StrideU() + x] = static_cast<uint8_t>(96 + (x + n) / 8);
          buffer->MutableDataV()[y * buffer->StrideV() + x] = static_cast<uint8_t>(160 - (y + n) / 8);
        }
      list->push_back(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).build());
    }
    return list;
  }();
  return *frames;
}

struct Counter : webrtc::EncodedImageCallback {
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    bytes += image.size();
    ++images;
    return Result(Result::OK);
  }
  uint64_t bytes = 0;
  uint64_t images = 0;
};

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void Encode(benchmark::State& state, std::unique_ptr<webrtc::VideoEncoder> encoder) {
  webrtc::VideoCodec codec = ThreeLayers();
  if (encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1,
                                                                  1200)) != 0) {
    state.SkipWithError("InitEncode failed");
    return;
  }
  Counter counter;
  encoder->RegisterEncodeCompleteCallback(&counter);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 300000);
  allocation.SetBitrate(1, 0, 800000);
  allocation.SetBitrate(2, 0, 2200000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
  const std::vector<webrtc::VideoFrame>& frames = Frames();
  int n = 0;
  for (auto _ : state) {
    webrtc::VideoFrame frame = frames[n % frames.size()];
    const int64_t ms = 1000 + n * 1000 / 30;
    frame.set_timestamp(static_cast<uint32_t>(ms * 90));
    frame.set_timestamp_us(ms * 1000);
    frame.set_ntp_time_ms(ms);
    const double start = ThreadCpuSeconds();
    if (encoder->Encode(frame, nullptr) != 0) state.SkipWithError("Encode failed");
    state.SetIterationTime(ThreadCpuSeconds() - start);
    ++n;
  }
  if (counter.images != static_cast<uint64_t>(3 * kFrames)) state.SkipWithError("a layer dropped frames");
  state.counters["kbps"] = static_cast<double>(counter.bytes) * 8 / (kFrames / 30.0) / 1000;
  encoder->Release();
}

void BM_Ours(benchmark::State& state) {
  Encode(state, std::make_unique<vela::media::H264EncoderImpl>(webrtc::SdpVideoFormat("H264"),
                                                               std::make_shared<vela::media::MvxConfig>()));
}

void BM_Release(benchmark::State& state) {
  cricket::VideoCodec description(cricket::kH264CodecName);
  description.SetParam(cricket::kH264FmtpPacketizationMode, "1");
  Encode(state, webrtc::H264Encoder::Create(description));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Both libraries warn at every initialisation (frame skipping off, the
  // input rate); the console would time the terminal.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
  for (int round = 0; round < kRounds; ++round) {
    const bool ours_first = round % 2 == 0;
    for (bool ours : {ours_first, !ours_first}) {
      benchmark::RegisterBenchmark(ours ? "BM_Ours" : "BM_Release", ours ? BM_Ours : BM_Release)
          ->Iterations(kFrames)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  vela::testing::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  return recorder.CheckRatio("BM_Ours", "BM_Release",
                             "720p30 into three layers, CPU per input frame, ours over the release's", 1.1);
}
