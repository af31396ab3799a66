/*
 * Wraps a libavcodec decoder as a WebRTC VideoDecoder, with H.265 and AV1 differing only in the
 * names and codec type their constructors pass. Configure opens the context that Decode needs, and
 * a callback must be registered too before units are taken. Decode sends one encoded unit, then
 * hands every picture that comes out to Deliver, which copies it into a pooled I420 buffer and
 * calls the callback. The RTP timestamp travels through libavcodec as the packet's pts. Release
 * drops the libavcodec state but keeps the callback and the pool, so a later Configure can carry
 * on with both.
 */
#include "media_engine/video_coding/av_video_decoder.h"

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/logging.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"

namespace vela::media {
namespace {

// Pictures a pool may hold at once: a renderer's few, the engine's queue.
constexpr size_t kMaxPooledBuffers = 300;

}  // namespace

// Owns the three libavcodec objects. The free functions accept null pointers, so a Codec whose
// allocations only partly succeeded is still destroyed correctly.
struct AvVideoDecoder::Codec {
  ~Codec() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> padded;  // libavcodec reads past the end of its input
};

AvVideoDecoder::AvVideoDecoder(const char* decoder_name, webrtc::VideoCodecType codec_type,
                               const char* implementation_name)
    : decoder_name_(decoder_name),
      codec_type_(codec_type),
      implementation_name_(implementation_name),
      pool_(false, kMaxPooledBuffers) {}

// Defined here because destroying the unique_ptr needs the complete Codec type, which the header
// only declares.
AvVideoDecoder::~AvVideoDecoder() { Release(); }

bool AvVideoDecoder::HasDecoder(const char* name) { return avcodec_find_decoder_by_name(name) != nullptr; }

bool AvVideoDecoder::Configure(const Settings& settings) {
  Release();
  if (settings.codec_type() != codec_type_) {
    RTC_LOG(LS_ERROR) << implementation_name_ << "::Configure, not its codec: " << settings.codec_type();
    return false;
  }
  const AVCodec* decoder = avcodec_find_decoder_by_name(decoder_name_);
  if (!decoder) {
    RTC_LOG(LS_ERROR) << implementation_name_ << "::Configure, libavcodec has no " << decoder_name_;
    return false;
  }
  auto codec = std::make_unique<Codec>();
  codec->context = avcodec_alloc_context3(decoder);
  codec->packet = av_packet_alloc();
  codec->frame = av_frame_alloc();
  if (!codec->context || !codec->packet || !codec->frame) return false;
  // One thread and low delay: each unit's picture leaves its own Decode.
  codec->context->thread_count = 1;
  codec->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  const int opened = avcodec_open2(codec->context, decoder, nullptr);
  if (opened < 0) {
    RTC_LOG(LS_ERROR) << implementation_name_ << "::Configure, " << decoder_name_ << " did not open: " << opened;
    return false;
  }
  // Stored only once the decoder is open: after any failed Configure codec_ stays null, and Decode
  // answers uninitialized.
  codec_ = std::move(codec);
  RTC_LOG(LS_INFO) << implementation_name_ << "::Configure, " << decoder_name_;
  return true;
}

int32_t AvVideoDecoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t AvVideoDecoder::Release() {
  codec_.reset();
  return WEBRTC_VIDEO_CODEC_OK;
}

webrtc::VideoDecoder::DecoderInfo AvVideoDecoder::GetDecoderInfo() const {
  DecoderInfo info;
  info.implementation_name = implementation_name_;
  info.is_hardware_accelerated = false;
  return info;
}

int32_t AvVideoDecoder::Decode(const webrtc::EncodedImage& input_image, bool /*missing_frames*/,
                               int64_t /*render_time_ms*/) {
  if (!codec_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  if (!input_image.data() || input_image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  Codec& c = *codec_;
  c.padded.assign(input_image.data(), input_image.data() + input_image.size());
  // The padding must be zeroed and is not counted in the packet's size: a 1000-byte unit is sent
  // as 1000 bytes with AV_INPUT_BUFFER_PADDING_SIZE zeros behind it. Take the data pointer only
  // after this resize, which may move the storage.
  c.padded.resize(input_image.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  c.packet->data = c.padded.data();
  c.packet->size = static_cast<int>(input_image.size());
  // The unsigned 32-bit timestamp widens to a non-negative 64-bit pts, so the cast back in the
  // loop below restores it exactly, even 4294967295.
  c.packet->pts = input_image.Timestamp();
  const int sent = avcodec_send_packet(c.context, c.packet);
  if (sent < 0) {
    RTC_LOG(LS_WARNING) << implementation_name_ << "::Decode, " << decoder_name_ << " refused a unit of "
                        << input_image.size() << " bytes: " << sent;
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  int32_t result = WEBRTC_VIDEO_CODEC_OK;
  int received = 0;
  // Drains the decoder until it has no more output. A picture that Deliver refuses does not end
  // the loop; its error is kept and returned once the rest are out.
  while ((received = avcodec_receive_frame(c.context, c.frame)) == 0) {
    const uint32_t rtp_timestamp = c.frame->pts != AV_NOPTS_VALUE ? static_cast<uint32_t>(c.frame->pts)
                                                                   : input_image.Timestamp();
    const int32_t delivered = Deliver(rtp_timestamp);
    av_frame_unref(c.frame);
    if (delivered != WEBRTC_VIDEO_CODEC_OK) result = delivered;
  }
  // EAGAIN is the normal end: the decoder wants another unit.
  if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
    RTC_LOG(LS_WARNING) << implementation_name_ << "::Decode, " << decoder_name_ << " failed: " << received;
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  return result;
}

int32_t AvVideoDecoder::Deliver(uint32_t rtp_timestamp) {
  const AVFrame& f = *codec_->frame;
  // Both formats have the same layout of three 8-bit planes, so one copy path serves them.
  if (f.format != AV_PIX_FMT_YUV420P && f.format != AV_PIX_FMT_YUVJ420P) {
    RTC_LOG(LS_WARNING) << implementation_name_ << "::Decode, picture format " << f.format << " is not 8-bit 4:2:0";
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  if (f.width <= 0 || f.height <= 0) return WEBRTC_VIDEO_CODEC_ERROR;
  // A fresh buffer of the pool for each picture.
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = pool_.CreateI420Buffer(f.width, f.height);
  // The pool gives null when kMaxPooledBuffers pictures are still held elsewhere.
  if (!buffer) return WEBRTC_VIDEO_CODEC_MEMORY;
  // Odd sizes round up so the last column and row keep their chroma: 321x181 has 161x91 chroma
  // planes.
  const int chroma_width = (f.width + 1) / 2, chroma_height = (f.height + 1) / 2;
  libyuv::CopyPlane(f.data[0], f.linesize[0], buffer->MutableDataY(), buffer->StrideY(), f.width, f.height);
  libyuv::CopyPlane(f.data[1], f.linesize[1], buffer->MutableDataU(), buffer->StrideU(), chroma_width, chroma_height);
  libyuv::CopyPlane(f.data[2], f.linesize[2], buffer->MutableDataV(), buffer->StrideV(), chroma_width, chroma_height);
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_timestamp_rtp(rtp_timestamp)
                                 .set_rotation(webrtc::kVideoRotation_0)
                                 .build();
  callback_->Decoded(frame, absl::nullopt, absl::nullopt);
  return WEBRTC_VIDEO_CODEC_OK;
}

HevcDecoder::HevcDecoder() : AvVideoDecoder(kDecoderName, webrtc::kVideoCodecH265, "HevcDecoder") {}

Av1Decoder::Av1Decoder() : AvVideoDecoder(kDecoderName, webrtc::kVideoCodecAV1, "Av1Decoder") {}

}  // namespace vela::media
