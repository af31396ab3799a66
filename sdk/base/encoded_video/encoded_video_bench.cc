// The encoded path's cost per 1080p frame: the proxy (native handle read,
// the application's bytes taken over, the encoded image built and handed on)
// plus the relay (promotion, payload copy, codec information, Annex-B scan),
// against a plain copy of the frame's bytes in the same run.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/video/video_frame.h"
#include "sdk/base/codecs/video_codec_type_mapping.h"
#include "sdk/base/encoded_video/customized_frames_capturer.h"
#include "sdk/base/encoded_video/customized_video_encoder_proxy.h"
#include "sdk/base/encoded_video/encoded_image_relay.h"

namespace zuv::base {
namespace {

// One access unit of `size` bytes: SPS, PPS and a slice whose payload has
// no start-code emulation (as an encoder's output).
std::vector<uint8_t> AccessUnit(size_t size) {
  std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x28, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65};
  std::mt19937 random(7);
  while (bytes.size() < size) {
    uint8_t b = static_cast<uint8_t>(random());
    if (b == 0 && bytes.back() == 0) b = 3;
    bytes.push_back(b);
  }
  return bytes;
}

// The application hands out a prepared access unit (its own copy).
class PreparedEncoder : public ExternalVideoEncoder {
 public:
  explicit PreparedEncoder(std::vector<uint8_t> unit) : unit_(std::move(unit)) {}
  bool EncodeOneFrame(std::vector<uint8_t>& output, bool, webrtc::CodecSpecificInfo*, FragmentationHeader*,
                      webrtc::VideoFrameType* type) override {
    output = unit_;
    *type = webrtc::VideoFrameType::kVideoFrameDelta;
    return true;
  }

 private:
  const std::vector<uint8_t> unit_;
};

class Observer : public EncodedImageObserver {
 public:
  void OnEncodedFrame(EncodedFrameRecord& record) override { benchmark::DoNotOptimize(record.payload.get()); }
};

webrtc::VideoFrame Frame(std::shared_ptr<ExternalVideoEncoder> encoder) {
  EncoderFrameHandle handle;
  handle.encoder = std::move(encoder);
  handle.width = 1920;
  handle.height = 1080;
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(EncodedFrameBuffer::Create(std::move(handle))).build();
}

// Reference: the application's copy of the frame's bytes.
void BM_CopyOfTheBytes(benchmark::State& state) {
  const std::vector<uint8_t> unit = AccessUnit(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<uint8_t> copy = unit;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyOfTheBytes)->Arg(20000)->Arg(100000)->Arg(250000);

// The whole path per frame: the application's copy, the proxy, the relay.
void BM_ProxyAndRelay(benchmark::State& state) {
  auto encoder = std::make_shared<PreparedEncoder>(AccessUnit(static_cast<size_t>(state.range(0))));
  auto observer = std::make_shared<Observer>();
  EncodedImageRelay relay(observer);
  CustomizedVideoEncoderProxy proxy(kCodecH264);
  proxy.RegisterEncodeCompleteCallback(&relay);
  const webrtc::VideoFrame frame = Frame(encoder);
  for (auto _ : state) {
    if (proxy.Encode(frame, nullptr) != 0) state.SkipWithError("Encode failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProxyAndRelay)->Arg(20000)->Arg(100000)->Arg(250000);

// The relay with its observer gone: nothing is copied.
void BM_RelayWithoutObserver(benchmark::State& state) {
  auto encoder = std::make_shared<PreparedEncoder>(AccessUnit(static_cast<size_t>(state.range(0))));
  auto observer = std::make_shared<Observer>();
  EncodedImageRelay relay(observer);
  observer.reset();
  CustomizedVideoEncoderProxy proxy(kCodecH264);
  proxy.RegisterEncodeCompleteCallback(&relay);
  const webrtc::VideoFrame frame = Frame(encoder);
  for (auto _ : state) proxy.Encode(frame, nullptr);
}
BENCHMARK(BM_RelayWithoutObserver)->Arg(100000);

}  // namespace
}  // namespace zuv::base

BENCHMARK_MAIN();
