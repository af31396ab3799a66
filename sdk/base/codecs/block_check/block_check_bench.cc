// What the watchdog's listing adds to a codec call: Encode of a no-op
// encoder through the decorator while a watchdog exists, against the bare
// Encode, and the decorator without a watchdog. The program fails when the
// median listed call costs more than 300 ns above the median bare call, or
// when the calls were not listed. Under a sanitizer the figure is printed
// but the 300 ns are a plain build's: the added cost is nearly all our
// instrumented code.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/codecs/block_check/block_checked_codecs.h"
#include "sdk/base/codecs/block_check/function_block_check.h"
#include "testing/common/bench_main.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media {
namespace {

class NoOpEncoder : public webrtc::VideoEncoder {
 public:
  int InitEncode(const webrtc::VideoCodec*, const Settings&) override { return 0; }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>*) override {
    benchmark::DoNotOptimize(frame.timestamp());
    return 0;
  }
  void SetRates(const RateControlParameters&) override {}
  EncoderInfo GetEncoderInfo() const override { return EncoderInfo(); }
};

webrtc::VideoFrame Frame() {
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16)).build();
}

void BM_BareEncode(benchmark::State& state) {
  NoOpEncoder encoder;
  const webrtc::VideoFrame frame = Frame();
  for (auto _ : state) benchmark::DoNotOptimize(encoder.Encode(frame, nullptr));
}
BENCHMARK(BM_BareEncode);

void BM_DecoratedEncodeNoWatchdog(benchmark::State& state) {
  BlockCheckedVideoEncoder encoder(std::make_unique<NoOpEncoder>(), std::make_shared<MvxConfig>());
  const webrtc::VideoFrame frame = Frame();
  for (auto _ : state) benchmark::DoNotOptimize(encoder.Encode(frame, nullptr));
}
BENCHMARK(BM_DecoratedEncodeNoWatchdog);

void BM_DecoratedEncodeListed(benchmark::State& state) {
  FunctionBlockCheck::Create();
  {
    BlockCheckedVideoEncoder encoder(std::make_unique<NoOpEncoder>(), std::make_shared<MvxConfig>());
    const webrtc::VideoFrame frame = Frame();
    for (auto _ : state) benchmark::DoNotOptimize(encoder.Encode(frame, nullptr));
  }
  FunctionBlockCheck::Release();
}
BENCHMARK(BM_DecoratedEncodeListed);

}  // namespace
}  // namespace vela::media

int main(int argc, char** argv) {
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;

  using namespace vela::media;
  FunctionBlockCheck::Create();
  FunctionBlockCheck::Start();  // the thread checks beside the calls, as on a call
  NoOpEncoder bare;
  BlockCheckedVideoEncoder decorated(std::make_unique<NoOpEncoder>(), std::make_shared<MvxConfig>());
  const webrtc::VideoFrame frame = Frame();
  const uint64_t listed_before = FunctionBlockCheck::listed(FunctionInfo::kVideoEncoder);
  const vela::testing::PairedRatio r = vela::testing::MeasurePairedRatio(
      201, 1000, [&] { benchmark::DoNotOptimize(decorated.Encode(frame, nullptr)); },
      [&] { benchmark::DoNotOptimize(bare.Encode(frame, nullptr)); });
  const bool listed = FunctionBlockCheck::listed(FunctionInfo::kVideoEncoder) > listed_before;
  FunctionBlockCheck::Release();
  if (!listed) {
    std::printf("the decorated calls were not listed\n");
    return 1;
  }
  const double added_ns = (r.numerator - r.denominator) * 1e9;
  std::printf("listed Encode: %.1f ns, bare Encode: %.1f ns, added %.1f ns (limit 300; median of %d rounds of %d calls)\n",
              r.numerator * 1e9, r.denominator * 1e9, added_ns, r.rounds, r.calls);
  if (!vela::testing::JudgesPlainLimit("the limit of 300 ns", "the added cost is our instrumented code's")) return 0;
  return added_ns <= 300 ? 0 : 1;
}
