// H264EncoderImpl against the release's H.264 encoder: 20 s of 720p30
// moving picture into three simulcast layers (1280x720, 640x360, 320x180),
// Constrained Baseline, one encoding thread, the same rates. Both encoders
// are made at once and encode the sequence side by side: each round gives
// the same few frames to one and then to the other (which goes first
// alternates), and each side's figure is the encoding thread's CPU time per
// input frame of the round. The ratio is the median over pairs of rounds,
// one in each order (paired_ratio.h), of every round of two passes, each
// with a fresh pair of encoders: a change of the machine's load falls on
// both halves of a pair alike. Exit status 1 when ours takes more than 1.1
// times the release's. Each side's rate per layer against its target, with
// the layer's QP range and mean, is printed beside: the gradient is easy
// enough that both sit at their QP floors (ours the camera configuration's
// minimum, 18; the release's 12) under their targets, so ours spends less.
#include <algorithm>
#include <cstdio>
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
#include "testing/common/paired_ratio.h"

namespace {

constexpr int kPasses = 2;
constexpr int kFrames = 600;  // 20 s at 30 fps
// Frames of a round: some 20 ms of one encoder's CPU, so that a burst of
// another process's load falls on few pairs. Divides kFrames into an even
// number of rounds: every pair of rounds holds one of each order.
constexpr int kFramesPerRound = 5;
static_assert(kFrames % (2 * kFramesPerRound) == 0);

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

// The layers by width, lowest first, and their rates (kbit/s).
constexpr int kWidths[3] = {320, 640, 1280};
constexpr int kRates[3] = {300, 800, 2200};

struct Counter : webrtc::EncodedImageCallback {
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    bytes += image.size();
    ++images;
    for (int s = 0; s < 3; ++s) {
      if (static_cast<int>(image._encodedWidth) != kWidths[s]) continue;
      Layer& layer = layers[s];
      layer.bytes += image.size();
      ++layer.images;
      layer.qp_sum += image.qp_;
      layer.min_qp = std::min(layer.min_qp, image.qp_);
      layer.max_qp = std::max(layer.max_qp, image.qp_);
    }
    return Result(Result::OK);
  }
  struct Layer {
    uint64_t bytes = 0, images = 0;
    int64_t qp_sum = 0;
    int min_qp = 99, max_qp = -1;
  };
  uint64_t bytes = 0;
  uint64_t images = 0;
  Layer layers[3];
};

// One encoder over the sequence, a frame a call.
class Feed {
 public:
  Feed(const char* name, std::unique_ptr<webrtc::VideoEncoder> encoder) : name_(name), encoder_(std::move(encoder)) {
    webrtc::VideoCodec codec = ThreeLayers();
    if (encoder_->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1,
                                                                    1200)) != 0) {
      std::printf("%s: InitEncode failed\n", name_);
      failed_ = true;
      return;
    }
    encoder_->RegisterEncodeCompleteCallback(&counter_);
    webrtc::VideoBitrateAllocation allocation;
    for (int s = 0; s < 3; ++s) allocation.SetBitrate(s, 0, kRates[s] * 1000);
    encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
  }
  ~Feed() { encoder_->Release(); }

  void operator()() {
    if (failed_) return;
    webrtc::VideoFrame frame = Frames()[n_ % Frames().size()];
    const int64_t ms = 1000 + n_ * 1000 / 30;
    frame.set_timestamp(static_cast<uint32_t>(ms * 90));
    frame.set_timestamp_us(ms * 1000);
    frame.set_ntp_time_ms(ms);
    if (encoder_->Encode(frame, nullptr) != 0) {
      std::printf("%s: Encode failed at frame %d\n", name_, n_);
      failed_ = true;
    }
    ++n_;
  }

  // After the sequence: false, with the reason printed, unless every frame
  // came out of every layer.
  bool Check() const {
    std::printf("%s: %.0f kbit/s\n", name_, static_cast<double>(counter_.bytes) * 8 / (kFrames / 30.0) / 1000);
    for (int s = 0; s < 3; ++s) {
      const Counter::Layer& layer = counter_.layers[s];
      if (layer.images == 0) continue;
      std::printf("  %dx%d: %.0f of %d kbit/s, QP %d-%d, mean %.1f\n", kWidths[s], kWidths[s] * 9 / 16,
                  static_cast<double>(layer.bytes) * 8 / (kFrames / 30.0) / 1000, kRates[s], layer.min_qp,
                  layer.max_qp, static_cast<double>(layer.qp_sum) / static_cast<double>(layer.images));
    }
    if (failed_) return false;
    if (counter_.images != static_cast<uint64_t>(3 * kFrames)) {
      std::printf("%s: a layer dropped frames (%llu images of %d frames)\n", name_,
                  static_cast<unsigned long long>(counter_.images), kFrames);
      return false;
    }
    return true;
  }

 private:
  const char* name_;
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  Counter counter_;
  int n_ = 0;
  bool failed_ = false;
};

std::unique_ptr<webrtc::VideoEncoder> Ours() {
  return std::make_unique<vela::media::H264EncoderImpl>(webrtc::SdpVideoFormat("H264"),
                                                        std::make_shared<vela::media::MvxConfig>());
}

std::unique_ptr<webrtc::VideoEncoder> Release() {
  cricket::VideoCodec description(cricket::kH264CodecName);
  description.SetParam(cricket::kH264FmtpPacketizationMode, "1");
  return webrtc::H264Encoder::Create(description);
}

// One pass: both encoders over the whole sequence in rounds, ours first in
// the even ones; the rounds' seconds per frame appended to `tops` (ours) and
// `bottoms`. False when either encoder failed.
bool Pass(std::vector<double>& tops, std::vector<double>& bottoms) {
  Feed ours("ours", Ours()), release("the release's", Release());
  auto time = [](Feed& feed) {
    const double start = vela::testing::ThreadCpuSeconds();
    for (int i = 0; i < kFramesPerRound; ++i) feed();
    return (vela::testing::ThreadCpuSeconds() - start) / kFramesPerRound;
  };
  for (int round = 0; round < kFrames / kFramesPerRound; ++round) {
    if (round % 2 == 0) {
      tops.push_back(time(ours));
      bottoms.push_back(time(release));
    } else {
      bottoms.push_back(time(release));
      tops.push_back(time(ours));
    }
  }
  const bool ours_ok = ours.Check();
  const bool release_ok = release.Check();
  return ours_ok && release_ok;
}

}  // namespace

int main() {
  // Both libraries warn at every initialisation (frame skipping off, the
  // input rate); the console would time the terminal.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
  std::vector<double> tops, bottoms;
  bool ok = true;
  for (int pass = 0; pass < kPasses; ++pass) ok &= Pass(tops, bottoms);
  if (!ok) return 1;
  return vela::testing::CheckPairedRatio("720p30 into three layers, CPU per input frame, ours over the release's",
                                         vela::testing::SummarizeOrderBalancedPairs(tops, bottoms, kFramesPerRound),
                                         1.1);
}
