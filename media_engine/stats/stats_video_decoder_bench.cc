// The received-video statistics' cost on the decode thread: one second of
// 720p30 VP8 (encoded once, a moving pattern) decoded through the decoder
// factory's wrapper over the release's decoder, with the stream's sources
// registered and routed (each frame complete, decoded, its QP and size to
// both sources, the quality judged) against the same binary and wrapper with
// no source registered. The bench's thread is the decode thread; its CPU
// time is the measure. The figure is the median ratio of paired rounds
// against a limit of 1.03; the run fails above it.
#include <stdio.h>

#include <memory>
#include <vector>

#include "api/rtp_packet_infos.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "media/base/media_constants.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_video_decoder_factory.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "rtc_base/logging.h"
#include "testing/common/paired_ratio.h"

namespace {

using namespace vela::media;

constexpr uint32_t kSsrc = 7200;
constexpr int kWidth = 1280, kHeight = 720, kFps = 30;

class Collect : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    webrtc::EncodedImage copy = image;
    copy.SetEncodedData(webrtc::EncodedImageBuffer::Create(image.data(), image.size()));
    webrtc::RtpPacketInfo info;
    info.set_ssrc(kSsrc);
    copy.SetPacketInfos(webrtc::RtpPacketInfos({info}));
    images.push_back(std::move(copy));
    return Result(Result::OK);
  }
  std::vector<webrtc::EncodedImage> images;
};

class Drop : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame&) override { return 0; }
};

// One second of frames: a key frame, then deltas of a pattern that moves.
std::vector<webrtc::EncodedImage> EncodeSecond() {
  std::unique_ptr<webrtc::VideoEncoderFactory> factory = webrtc::CreateBuiltinVideoEncoderFactory();
  std::unique_ptr<webrtc::VideoEncoder> encoder =
      factory->CreateVideoEncoder(webrtc::SdpVideoFormat(cricket::kVp8CodecName));
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecVP8;
  codec.width = kWidth;
  codec.height = kHeight;
  codec.maxFramerate = kFps;
  codec.startBitrate = codec.maxBitrate = 2500;
  codec.minBitrate = 300;
  codec.numberOfSimulcastStreams = 1;
  webrtc::SimulcastStream& layer = codec.simulcastStream[0];
  layer.width = kWidth;
  layer.height = kHeight;
  layer.maxFramerate = kFps;
  layer.maxBitrate = layer.targetBitrate = 2500;
  layer.minBitrate = 300;
  layer.qpMax = 56;
  layer.active = true;
  codec.qpMax = 56;
  *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
  Collect out;
  encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200));
  encoder->RegisterEncodeCompleteCallback(&out);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 2500000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, kFps));
  for (int i = 0; i < kFps; ++i) {
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
      for (int x = 0; x < kWidth; ++x) row[x] = static_cast<uint8_t>((x + y + 8 * i) ^ (x * y >> 8));
    }
    for (int y = 0; y < kHeight / 2; ++y) {
      for (int x = 0; x < kWidth / 2; ++x) {
        buffer->MutableDataU()[y * buffer->StrideU() + x] = static_cast<uint8_t>(x + 4 * i);
        buffer->MutableDataV()[y * buffer->StrideV() + x] = static_cast<uint8_t>(y - 4 * i);
      }
    }
    webrtc::VideoFrame frame =
        webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(3000 * (i + 1)).build();
    std::vector<webrtc::VideoFrameType> types = {i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                        : webrtc::VideoFrameType::kVideoFrameDelta};
    encoder->Encode(frame, &types);
  }
  encoder->Release();
  return out.images;
}

}  // namespace

int main() {
  // The engine's log lines would be measured with the decoding.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  const std::vector<webrtc::EncodedImage> second = EncodeSecond();
  if (second.size() != static_cast<size_t>(kFps)) {
    fprintf(stderr, "encoded %zu of %d frames\n", second.size(), kFps);
    return 1;
  }
  WebrtcStatistics registry;
  VideoRecvStatsRouter router;
  VideoReceiverSources sources(&registry, &router);
  StatsVideoDecoderFactory factory(webrtc::CreateBuiltinVideoDecoderFactory(), &router);
  std::unique_ptr<webrtc::VideoDecoder> decoder =
      factory.CreateVideoDecoder(webrtc::SdpVideoFormat(cricket::kVp8CodecName));
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(webrtc::kVideoCodecVP8);
  settings.set_max_render_resolution({kWidth, kHeight});
  if (!decoder || !decoder->Configure(settings)) return 1;
  Drop drop;
  decoder->RegisterDecodeCompleteCallback(&drop);
  auto decode_second = [&] {
    for (const webrtc::EncodedImage& image : second) decoder->Decode(image, false, 0);
  };
  // Each side registers or removes the stream's sources before its second;
  // the collectors' work is not the decode thread's and is left out.
  const vela::testing::PairedRatio ratio = vela::testing::MeasurePairedRatio(
      41, 1,
      [&] {
        sources.Ensure(kSsrc);
        decode_second();
      },
      [&] {
        sources.Remove(kSsrc);
        decode_second();
      });
  return vela::testing::CheckPairedRatio("decode thread with / without the stream's sources, 720p30 VP8", ratio,
                                         1.03);
}
