// The receive side's costs against what they wrap, in one run:
// - HevcDecoder and Av1Decoder per 720p frame against a bare decode loop of
//   the same libavcodec decoder (send, receive and the picture's plane copy
//   into a held buffer): paired rounds on the thread's CPU time, each at most
//   1.05;
// - the framing-delay hook per released unit (the frame buffer controller's
//   call, with eight controllers in the registry): at most 1 us.
// Exits non-zero when a limit fails.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/video_coding/decoder_bench_util.h"
#include "media_engine/video_coding/av_video_decoder.h"
#include "media_engine/video_coding/framing_delay_registry.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "system_wrappers/include/clock.h"
#include "testing/codecs/av_encoder.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFrames = 60;
// Short rounds, many of them: a burst of another process's load falls on few
// pairs, and the median of the pairs' ratios leaves them out. Both sides
// decode the same units in a pair (their loops advance alike).
constexpr int kRounds = 80, kCallsPerRound = 12;

using vela::media::bench::Drop;
using vela::media::bench::Loop;

// libavcodec's decoder `name` opened as the wrappers open it, decoding into a
// held buffer.
class BareDecoder {
 public:
  explicit BareDecoder(const char* name) : held_(webrtc::I420Buffer::Create(kWidth, kHeight)) {
    const AVCodec* codec = avcodec_find_decoder_by_name(name);
    if (!codec) return;
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~BareDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  bool ok() const { return context_ != nullptr; }
  void Decode(const webrtc::EncodedImage& image) {
    padded_.assign(image.data(), image.data() + image.size());
    padded_.resize(image.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded_.data();
    packet_->size = static_cast<int>(image.size());
    if (avcodec_send_packet(context_, packet_) < 0) return;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      ++pictures;
      const int cw = (frame_->width + 1) / 2, ch = (frame_->height + 1) / 2;
      libyuv::CopyPlane(frame_->data[0], frame_->linesize[0], held_->MutableDataY(), held_->StrideY(), frame_->width,
                        frame_->height);
      libyuv::CopyPlane(frame_->data[1], frame_->linesize[1], held_->MutableDataU(), held_->StrideU(), cw, ch);
      libyuv::CopyPlane(frame_->data[2], frame_->linesize[2], held_->MutableDataV(), held_->StrideV(), cw, ch);
      av_frame_unref(frame_);
    }
  }
  int pictures = 0;

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<uint8_t> padded_;
  rtc::scoped_refptr<webrtc::I420Buffer> held_;
};

// 1 when the wrapper's ratio is over 1.05 or a side decoded nothing.
int CompareWithBare(const char* label, const char* encoder_name, webrtc::VideoCodecType type,
                    vela::media::AvVideoDecoder& ours, const char* decoder_name) {
  vela::testing::AvEncoder encoder(encoder_name, kWidth, kHeight, kFrames);
  std::vector<webrtc::EncodedImage> stream;
  for (int i = 0; i < kFrames; ++i) {
    auto unit = encoder.Encode();
    if (!unit) continue;
    // The libavcodec decoders read the size from the stream itself.
    stream.push_back(vela::testing::EncodedImageOf(unit->data, unit->key, kWidth, kHeight, 3000u * i));
  }
  if (stream.size() != static_cast<size_t>(kFrames)) {
    printf("%s: %s gave %zu of %d frames\n", label, encoder_name, stream.size(), kFrames);
    return 1;
  }
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(type);
  Drop out;
  ours.RegisterDecodeCompleteCallback(&out);
  if (!ours.Configure(settings)) {
    printf("%s: does not configure\n", label);
    return 1;
  }
  BareDecoder bare(decoder_name);
  if (!bare.ok()) {
    printf("%s: libavcodec's %s does not open\n", label, decoder_name);
    return 1;
  }
  Loop ours_loop{&stream}, bare_loop{&stream};
  const vela::testing::PairedRatio ratio = vela::testing::MeasureOrderBalancedRatio(
      kRounds, kCallsPerRound, [&] { ours.Decode(ours_loop.Next(), false, 0); }, [&] { bare.Decode(bare_loop.Next()); });
  if (out.frames == 0 || bare.pictures == 0) {
    printf("%s: a decoder delivered nothing (ours %d, bare %d)\n", label, out.frames, bare.pictures);
    return 1;
  }
  return vela::testing::CheckPairedRatio(label, ratio, 1.05);
}

}  // namespace

int main() {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  int over = 0;
  {
    vela::media::HevcDecoder hevc;
    over |= CompareWithBare("HevcDecoder / bare libavcodec hevc decode and copy per 720p frame", "libx265",
                            webrtc::kVideoCodecH265, hevc, vela::media::HevcDecoder::kDecoderName);
  }
  {
    vela::media::Av1Decoder av1;
    over |= CompareWithBare("Av1Decoder / bare libavcodec libdav1d decode and copy per 720p frame", "libaom-av1",
                            webrtc::kVideoCodecAV1, av1, vela::media::Av1Decoder::kDecoderName);
  }

  // The frame buffer controller's call per released unit, as the patched
  // member makes it, with eight controllers in the registry.
  vela::media::FramingDelayRegistry::Instance();
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  const int controllers[8] = {};
  for (const int& c : controllers) vela_video_framing_delay_stream(&c, clock);
  int64_t unit = 0, sink = 0;
  const vela::testing::CallCost hook = vela::testing::MeasureCallCost(16, 20000, [&] {
    ++unit;
    sink += vela_video_framing_delay(&controllers[unit & 7], unit % 40, unit % 7);
  });
  for (const int& c : controllers) vela_video_framing_delay_stream(&c, nullptr);
  over |= vela::testing::CheckCallCost("the framing-delay hook per unit", hook, 1e-6);
  if (sink < 0) printf("the registry did not know its controllers\n");

  if (!vela::testing::JudgesPlainLimit("the limits", "our code is instrumented, libavcodec is not")) return 0;
  return over | (sink < 0 ? 1 : 0);
}
