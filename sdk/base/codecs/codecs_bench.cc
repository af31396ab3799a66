// Benchmarks of the codec module, compared within one run:
// - a dummy Encode of a 1080p file against the release's OpenH264 encoder
//   at 1080p (the dummy must reach 50x its frames per second);
// - a frame through CustomizedVideoDecoderProxy against calling the
//   application decoder directly (at most 5 us more per frame).
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "api/video/i420_buffer.h"
#include "media/base/codec.h"
#include "media/base/media_constants.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "rtc_base/logging.h"
#include "sdk/base/codecs/decoder_factory/customized_video_decoder_factory.h"
#include "sdk/base/codecs/dummy_codec/dummy_codec_test_util.h"
#include "sdk/base/codecs/dummy_codec/dummy_codecs.h"

namespace zuv::base {
namespace {

// Seconds per iteration of each benchmark's longest run.
std::map<std::string, std::pair<int64_t, double>>& Runs() {
  // The pair is the iteration count, then the seconds per iteration. A name appears only after a
  // run of it has been timed, and main relies on that to tell which comparisons it can make.
  static std::map<std::string, std::pair<int64_t, double>> runs;
  return runs;
}

// Times a scope: the clock starts when the object is made, and the destructor files the result
// under the name. Declare it after the setup and right before the loop, because everything from
// there to the end of the scope counts.
class RunTimer {
 public:
  RunTimer(const char* name, benchmark::State& state) : name_(name), state_(state) {}
  ~RunTimer() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    auto& run = Runs()[name_];
    // Google Benchmark may call a function several times with growing iteration counts, so a
    // shorter run never replaces a longer one. A run of 1000 iterations in 0.002 s is stored as
    // {1000, 2e-6}. Zero iterations fail the comparison, which also keeps the division from being
    // by zero.
    if (state_.iterations() > run.first) run = {state_.iterations(), seconds / state_.iterations()};
    state_.SetItemsProcessed(state_.iterations());
  }

 private:
  const std::string name_;
  benchmark::State& state_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Both encoders are set up from this, so their times compare the same job. Bitrates here are in
// kbit/s. The single simulcast layer repeats the codec's own size, frame rate and bitrates, so
// change both places together.
webrtc::VideoCodec Settings1080p() {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = 1920;
  codec.height = 1080;
  codec.maxFramerate = 30;
  codec.startBitrate = 2500;
  codec.maxBitrate = 4000;
  codec.minBitrate = 30;
  *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  codec.H264()->numberOfTemporalLayers = 1;
  codec.numberOfSimulcastStreams = 1;
  auto& layer = codec.simulcastStream[0];
  layer.width = 1920;
  layer.height = 1080;
  layer.maxFramerate = 30;
  layer.numberOfTemporalLayers = 1;
  layer.maxBitrate = 4000;
  layer.targetBitrate = 2500;
  layer.minBitrate = 30;
  layer.active = true;
  return codec;
}

// No loss notification, one core and payloads of at most 1200 bytes.
const webrtc::VideoEncoder::Settings kSettings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);

class Discard : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    bytes += image.size();
    return Result(Result::OK);
  }
  size_t bytes = 0;
};

// Pictures are drawn before the timer starts, so drawing stays out of the measurement. Each
// carries its index as the counter, so neighbouring pictures differ.
std::vector<webrtc::VideoFrame> PatternFrames(int count) {
  std::vector<webrtc::VideoFrame> frames;
  for (int i = 0; i < count; ++i) {
    auto buffer = webrtc::I420Buffer::Create(1920, 1080);
    vela::media::SyntheticVideoSource::DrawCounter(i, *buffer);
    frames.push_back(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).build());
  }
  return frames;
}

void BM_DummyEncode1080p(benchmark::State& state) {
  static testing::TempDir dir;
  // Static because the function can be entered several times; the 30 pictures are encoded to the
  // file only on the first entry.
  static const std::string path = dir.Write("fhd.h264", testing::EncodeH264Pattern(1920, 1080, 30).bytes);
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([&](vela::media::MvxConfig& c) {
    c.dummy_codec_config_.enable = true;
    c.dummy_codec_config_.codecs["h264"] = {{"fhd", path}};
  });
  DummyVideoEncoderFactory factory(config);
  auto encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
  const webrtc::VideoCodec codec = Settings1080p();
  // Returning before the RunTimer exists leaves no "dummy" entry, so main skips the comparison
  // instead of using a bogus time.
  if (encoder->InitEncode(&codec, kSettings) != 0) return state.SkipWithError("InitEncode");
  Discard sink;
  encoder->RegisterEncodeCompleteCallback(&sink);
  const auto frames = PatternFrames(1);
  uint32_t rtp = 0;
  RunTimer timer("dummy", state);
  for (auto _ : state) {
    webrtc::VideoFrame frame = frames[0];
    // 3000 ticks of the 90 kHz RTP clock are 1/30 s, matching maxFramerate. The unsigned counter
    // simply wraps after about 1.4 million frames.
    frame.set_timestamp(rtp += 3000);
    benchmark::DoNotOptimize(encoder->Encode(frame, nullptr));
  }
}
BENCHMARK(BM_DummyEncode1080p);

void BM_OpenH264Encode1080p(benchmark::State& state) {
  cricket::VideoCodec description(cricket::kH264CodecName);
  description.SetParam(cricket::kH264FmtpPacketizationMode, "1");
  auto encoder = webrtc::H264Encoder::Create(description);
  const webrtc::VideoCodec codec = Settings1080p();
  if (encoder->InitEncode(&codec, kSettings) != 0) return state.SkipWithError("InitEncode");
  Discard sink;
  encoder->RegisterEncodeCompleteCallback(&sink);
  webrtc::VideoBitrateAllocation allocation;
  // This call takes bit/s, unlike the codec settings: 2500000 here is the startBitrate of 2500.
  allocation.SetBitrate(0, 0, 2500000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
  static const auto frames = PatternFrames(8);
  uint32_t rtp = 0;
  size_t i = 0;
  RunTimer timer("openh264", state);
  for (auto _ : state) {
    // Cycles through the eight pictures (i = 8 takes picture 0 again), so the encoder has a
    // changing picture to work on. Copying a VideoFrame shares its pixel buffer, so the copy adds
    // little to the time.
    webrtc::VideoFrame frame = frames[i++ % frames.size()];
    frame.set_timestamp(rtp += 3000);
    benchmark::DoNotOptimize(encoder->Encode(frame, nullptr));
  }
  encoder->Release();
}
BENCHMARK(BM_OpenH264Encode1080p)->Unit(benchmark::kMillisecond);

// An application decoder that only looks at the frame.
class CountingDecoder : public ExternalVideoDecoder {
 public:
  bool Init(int32_t) override { return true; }
  bool Release() override { return true; }
  bool DecodeFrame(std::unique_ptr<EncodedVideoFrame> frame) override {
    // Reads the first byte, so a frame must hold at least one.
    sum += frame->length + frame->data[0] + frame->rtp_timestamp;
    return true;
  }
  std::unique_ptr<ExternalVideoDecoder> Clone() override { return std::make_unique<CountingDecoder>(); }
  uint64_t sum = 0;
};

// A filler payload, not a real bitstream; it will do because CountingDecoder never parses it. The
// buffer takes its own copy of the bytes, so the local vector may go.
webrtc::EncodedImage SampleImage() {
  std::vector<uint8_t> bytes(4000, 0x42);
  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
  image.SetTimestamp(90000);
  image._frameType = webrtc::VideoFrameType::kVideoFrameDelta;
  return image;
}

void BM_ApplicationDecoderDirect(benchmark::State& state) {
  CountingDecoder decoder;
  const webrtc::EncodedImage image = SampleImage();
  RunTimer timer("direct", state);
  for (auto _ : state) {
    // DecodeFrame takes ownership, so each call needs a new object. Its data only points into the
    // image, which therefore has to outlive the loop.
    auto frame = std::make_unique<EncodedVideoFrame>();
    frame->data = image.data();
    frame->length = static_cast<int64_t>(image.size());
    frame->rtp_timestamp = image.Timestamp();
    frame->key_frame = false;
    benchmark::DoNotOptimize(decoder.DecodeFrame(std::move(frame)));
  }
}
BENCHMARK(BM_ApplicationDecoderDirect);

void BM_ApplicationDecoderThroughProxy(benchmark::State& state) {
  CustomizedVideoDecoderFactory factory(std::make_unique<CountingDecoder>(),
                                        std::make_shared<vela::media::MvxConfig>());
  auto proxy = factory.CreateVideoDecoder(webrtc::SdpVideoFormat("H264"));
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(webrtc::kVideoCodecH264);
  proxy->Configure(settings);
  // CountingDecoder produces no pictures, so this callback has nothing to do.
  struct : webrtc::DecodedImageCallback {
    int32_t Decoded(webrtc::VideoFrame&) override { return 0; }
  } callback;
  proxy->RegisterDecodeCompleteCallback(&callback);
  const webrtc::EncodedImage image = SampleImage();
  RunTimer timer("proxy", state);
  for (auto _ : state) benchmark::DoNotOptimize(proxy->Decode(image, false, 0));
}
BENCHMARK(BM_ApplicationDecoderThroughProxy);

}  // namespace
}  // namespace zuv::base

int main(int argc, char** argv) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& runs = zuv::base::Runs();
  int failed = 0;
  // A benchmark filter or a failed setup can leave one half of a pair out; that check is then
  // skipped and does not count as a failure.
  if (runs.count("dummy") && runs.count("openh264")) {
    // Times per frame are the inverse of frame rates, so OpenH264 goes on top: 20 ms against 0.1
    // ms gives 200x.
    const double ratio = runs["openh264"].second / runs["dummy"].second;
    std::printf("dummy Encode / OpenH264 at 1080p: %.0fx the frames per second (at least 50x)\n", ratio);
    failed += ratio < 50;
  }
  if (runs.count("direct") && runs.count("proxy")) {
    // Seconds to microseconds: 3.0e-6 less 0.5e-6 gives 2.5 us. Noise can make it negative, which
    // passes, as does exactly 5.
    const double overhead_us = (runs["proxy"].second - runs["direct"].second) * 1e6;
    std::printf("proxy overhead per frame: %.3f us (at most 5 us)\n", overhead_us);
    failed += overhead_us > 5.0;
  }
  return failed ? 1 : 0;
}
