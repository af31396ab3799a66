/*
 * Feeds compressed H.264 or H.265 units to a single-threaded libavcodec decoder and copies out the
 * pictures it returns. The constructor stops at the first step that fails, leaving null pointers
 * that ok() reports and Decode answers with nullopt. Context, packet, frame and input buffer are
 * reused from call to call, so reference pictures carry over and units must arrive in decoding
 * order.
 */
#include "testing/codecs/av_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace vela::testing {

struct AvDecoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> padded;  // the decoder reads past the end of its input
};

AvDecoder::AvDecoder(Codec codec) : state_(std::make_unique<State>()) {
  const AVCodec* decoder = avcodec_find_decoder(codec == Codec::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (!decoder) return;
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  if (!context) return;
  // Frame threading would delay output by further units; one thread avoids that.
  context->thread_count = 1;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(context, decoder, nullptr) < 0) {
    avcodec_free_context(&context);
    return;
  }
  state_->context = context;
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

AvDecoder::~AvDecoder() {
  av_frame_free(&state_->frame);
  av_packet_free(&state_->packet);
  avcodec_free_context(&state_->context);
}

bool AvDecoder::ok() const {
  return state_->context && state_->packet && state_->frame;
}

std::optional<std::vector<AvDecoder::Picture>> AvDecoder::Decode(const uint8_t* data, size_t size) {
  if (!ok() || !data || size == 0) return std::nullopt;
  State& s = *state_;
  s.padded.assign(data, data + size);
  // The zeroed padding stays out of the packet's size: a 1000-byte unit makes a packet of 1000,
  // though the buffer is longer.
  s.padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  s.packet->data = s.padded.data();
  s.packet->size = static_cast<int>(size);
  if (avcodec_send_packet(s.context, s.packet) < 0) return std::nullopt;
  std::vector<Picture> pictures;
  while (avcodec_receive_frame(s.context, s.frame) == 0) {
    Picture picture;
    picture.width = s.frame->width;
    picture.height = s.frame->height;
    // Both formats share one plane layout; any other yields a picture with its size but no pixels.
    if (s.frame->format == AV_PIX_FMT_YUV420P || s.frame->format == AV_PIX_FMT_YUVJ420P) {
      picture.i420 = webrtc::I420Buffer::Copy(s.frame->width, s.frame->height, s.frame->data[0], s.frame->linesize[0],
                                              s.frame->data[1], s.frame->linesize[1], s.frame->data[2],
                                              s.frame->linesize[2]);
    }
    pictures.push_back(std::move(picture));
    av_frame_unref(s.frame);
  }
  return pictures;
}

}  // namespace vela::testing
