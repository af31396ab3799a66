/*
 * Paints a moving pattern into one reused frame, sends it to a libavcodec encoder and gathers the
 * packets that come out. A null context_ marks a failed construction, after which Encode returns
 * nullopt and Flush an empty list. The frame number travels through the encoder as the timestamp,
 * so a unit can be matched to its picture even when B frames change the output order. Flush
 * belongs after the last Encode, because it puts the encoder into draining.
 */
#include "testing/codecs/av_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vela::testing {

AvEncoder::AvEncoder(const std::string& encoder, int width, int height, int key_interval, int b_frames)
    : key_interval_(key_interval) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder.c_str());
  if (!codec) return;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 30};
  context->framerate = AVRational{30, 1};
  // An interval of 0 becomes a GOP of 100000 frames, which keeps the encoder from placing periodic
  // key frames of its own before then.
  context->gop_size = key_interval > 0 ? key_interval : 100000;
  context->max_b_frames = b_frames;
  context->bit_rate = 1000000;
  context->thread_count = 1;
  if (encoder == "libx264" || encoder == "libx265") {
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    // Zero latency would drop the B frames.
    if (b_frames == 0) av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  }
  // libx264 signals level 6 past level 5.2's 36864 macroblocks, which no
  // decoder of OpenH264 2.x takes; the pictures stay the same.
  if (encoder == "libx264" && ((width + 15) / 16) * ((height + 15) / 16) > 36864)
    av_opt_set(context->priv_data, "level", "5.2", 0);
  // Repeated headers put the parameter sets in front of each key frame, so a decoder can start at
  // any of them.
  if (encoder == "libx265") av_opt_set(context->priv_data, "x265-params", "log-level=error:repeat-headers=1", 0);
  if (encoder == "libaom-av1") {
    av_opt_set(context->priv_data, "cpu-used", "8", 0);
    av_opt_set(context->priv_data, "usage", "realtime", 0);
    av_opt_set_int(context->priv_data, "lag-in-frames", 0, 0);
  }
  if (encoder == "libsvtav1") av_opt_set(context->priv_data, "preset", "12", 0);
  int opened = 0;
  {
#if defined(__SANITIZE_ADDRESS__)
    // Some encoders keep blocks their open makes until the process ends.
    __lsan::ScopedDisabler third_party_blocks;
#endif
    opened = avcodec_open2(context, codec, nullptr);
  }
  if (opened < 0) {
    avcodec_free_context(&context);
    return;
  }
  context_ = context;
  frame_ = av_frame_alloc();
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = width;
  frame_->height = height;
  // Without picture planes the context is dropped too, which makes ok() false and keeps Encode
  // from painting.
  if (av_frame_get_buffer(frame_, 0) < 0) avcodec_free_context(&context_);
  packet_ = av_packet_alloc();
}

AvEncoder::~AvEncoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

std::optional<AvEncoder::Unit> AvEncoder::Encode(bool key) {
  // The encoder may still hold a reference to the last picture's planes; this gives the frame
  // fresh ones in that case, so painting does not alter a picture still being encoded.
  if (!context_ || av_frame_make_writable(frame_) < 0) return std::nullopt;
  const int i = index_;
  for (int y = 0; y < frame_->height; ++y) {
    uint8_t* row = frame_->data[0] + y * frame_->linesize[0];
    // At x 10, y 20 frame 3 gets 10 + 40 + 9 = 59 and frame 4 gets 62; values wrap at 256.
    for (int x = 0; x < frame_->width; ++x) row[x] = static_cast<uint8_t>((x + 2 * y + 3 * i) & 0xff);
  }
  for (int p = 1; p < 3; ++p) {
    // Chroma sizes round up for odd dimensions, and the values stay within 128 to 159.
    for (int y = 0; y < (frame_->height + 1) / 2; ++y) {
      uint8_t* row = frame_->data[p] + y * frame_->linesize[p];
      for (int x = 0; x < (frame_->width + 1) / 2; ++x) row[x] = static_cast<uint8_t>(128 + ((x / 8 + y / 8 + i) & 31));
    }
  }
  // With an interval of 30, frames 0, 30 and 60 are due; a key asked for at frame 10 does not move
  // the one due at 30.
  const bool due = i == 0 || key || (key_interval_ > 0 && i % key_interval_ == 0);
  frame_->pts = i;
  frame_->pict_type = due ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  ++index_;
  if (avcodec_send_frame(context_, frame_) < 0) return std::nullopt;
  Unit unit;
  while (avcodec_receive_packet(context_, packet_) == 0) {
    // Packets from one call are joined into one unit, which keeps the first packet's index.
    if (unit.data.empty()) unit.index = packet_->pts;
    unit.data.insert(unit.data.end(), packet_->data, packet_->data + packet_->size);
    unit.key = unit.key || (packet_->flags & AV_PKT_FLAG_KEY);
    av_packet_unref(packet_);
  }
  if (unit.data.empty()) return std::nullopt;
  return unit;
}

std::vector<AvEncoder::Unit> AvEncoder::Flush() {
  std::vector<Unit> units;
  // A null frame starts the draining; unlike in Encode, each packet then becomes its own unit.
  if (!context_ || avcodec_send_frame(context_, nullptr) < 0) return units;
  while (avcodec_receive_packet(context_, packet_) == 0) {
    Unit unit;
    unit.data.assign(packet_->data, packet_->data + packet_->size);
    unit.key = packet_->flags & AV_PKT_FLAG_KEY;
    unit.index = packet_->pts;
    units.push_back(std::move(unit));
    av_packet_unref(packet_);
  }
  return units;
}

webrtc::EncodedImage EncodedImageOf(const std::vector<uint8_t>& data, bool key, int width, int height,
                                    uint32_t rtp_timestamp) {
  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(data.data(), data.size()));
  image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  image._encodedWidth = width;
  image._encodedHeight = height;
  image.SetTimestamp(rtp_timestamp);
  return image;
}

}  // namespace vela::testing
