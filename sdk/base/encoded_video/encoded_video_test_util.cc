/*
 * Two real encoders sit behind one recording wrapper. EncodeOneFrame numbers each call, hands it
 * to the subclass's EncodeFrame, then sets the frame type and either pads the output or stores a
 * copy under the mutex. Both subclasses draw that number into their own I420 buffer and encode the
 * picture, one through a WebRTC H.264 encoder with a callback object, the other through
 * libavcodec's send and receive calls. An empty output with a true result means that no frame came
 * out.
 */
#include "sdk/base/encoded_video/encoded_video_test_util.h"

#include <string.h>

#include "api/video/video_frame.h"
#include "media/base/media_constants.h"
#include "media_engine/pc/video_pattern.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/checks.h"
#include "testing/codecs/h264_encoder.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace zuv::base::testing {

// ---- RecordingAppEncoder ------------------------------------------------------------

std::vector<std::vector<uint8_t>> RecordingAppEncoder::outputs() const {
  // The copy is made under the lock, so a reader may call this while the encoder thread appends.
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

bool RecordingAppEncoder::EncodeOneFrame(std::vector<uint8_t>& output,
                                         bool key_frame,
                                         webrtc::CodecSpecificInfo* info,
                                         FragmentationHeader* fragmentation,
                                         webrtc::VideoFrameType* frame_type) {
  // Numbers start at 0, and a call whose encoding then fails still uses one up. Both subclasses
  // rely on 0 being the first frame.
  const int index = calls_.fetch_add(1);
  if (key_frame) ++key_requests_;
  bool key = false;
  if (!EncodeFrame(index, key_frame, output, key)) return false;
  // A frame the encoder produced nothing for is a success: frame_type stays as the caller set it
  // and nothing is stored.
  if (output.empty()) return true;
  *frame_type = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  const size_t pad_to = pad_to_.load();
  // The 6 bytes are a 4-byte start code, the NAL header and the trailing-bits byte. With pad_to
  // 1000 and an output of 400, filler is 594 and the result is exactly 1000 bytes. The comparison
  // also keeps the unsigned subtraction from wrapping.
  if (pad_to > output.size() + 6) {
    // Filler data NAL unit (type 12): 0xFF bytes and the trailing bits.
    const size_t filler = pad_to - output.size() - 6;
    output.insert(output.end(), {0, 0, 0, 1, 0x0c});
    output.insert(output.end(), filler, 0xff);
    output.push_back(0x80);
    return true;
  }
  // Padded outputs have already returned above, so the stored ones are just what the encoder made.
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_.push_back(output);
  return true;
}

// ---- AppH264Encoder -----------------------------------------------------------------

class AppH264Encoder::Collect : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    // The bytes are copied because EncodeFrame reads them after the callback has returned.
    last.assign(image.data(), image.data() + image.size());
    key = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
    return Result(Result::OK);
  }
  std::vector<uint8_t> last;
  bool key = false;
};

AppH264Encoder::AppH264Encoder(int width, int height)
    : collect_(std::make_unique<Collect>()), buffer_(webrtc::I420Buffer::Create(width, height)) {
  encoder_ = vela::testing::CreateH264Encoder(width, height, 1500, 3000);
  // The encoder gets a raw pointer, so collect_ must stay alive for as long as the encoder may
  // deliver images.
  encoder_->RegisterEncodeCompleteCallback(collect_.get());
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 1500000);
  encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
}

AppH264Encoder::~AppH264Encoder() {
  // Release comes in the destructor body, before the members go: collect_ is declared after
  // encoder_ and is therefore destroyed first.
  encoder_->Release();
}

bool AppH264Encoder::EncodeFrame(int index, bool key_frame, std::vector<uint8_t>& output, bool& key) {
  vela::media::SyntheticVideoSource::DrawCounter(index, *buffer_);
  const webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                       .set_video_frame_buffer(buffer_)
                                       .set_timestamp_rtp(static_cast<uint32_t>(index * 3000))
                                       .set_timestamp_ms(index * 33)
                                       .build();
  // The first frame is always a key frame.
  std::vector<webrtc::VideoFrameType> types = {key_frame || index == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                                       : webrtc::VideoFrameType::kVideoFrameDelta};
  // Without the clear, a frame the encoder drops would return the previous frame's bytes as its
  // own. Reading the result straight after Encode relies on the callback running within that call.
  collect_->last.clear();
  if (encoder_->Encode(frame, &types) != WEBRTC_VIDEO_CODEC_OK) return false;
  output = collect_->last;
  key = collect_->key;
  return true;
}

// ---- libavcodec H.265 ---------------------------------------------------------------

AppHevcEncoder::AppHevcEncoder(int width, int height) : buffer_(webrtc::I420Buffer::Create(width, height)) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_HEVC);
  // Without an encoder context_ stays null, ok() is false and each EncodeFrame call fails.
  if (!codec) return;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 30};
  context->framerate = AVRational{30, 1};
  // Up to 600 frames, 20 seconds at 30 fps, may pass between periodic key frames, so short runs
  // get theirs mainly on request.
  context->gop_size = 600;
  // No B-frames, so packets come out in the order the frames went in.
  context->max_b_frames = 0;
  context->bit_rate = 800000;
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  // With repeat-headers x265 writes the parameter sets in front of each key frame, which lets a
  // decoder start at any of them.
  av_opt_set(context->priv_data, "x265-params", "log-level=error:repeat-headers=1", 0);
  int opened = 0;
  {
#if defined(__SANITIZE_ADDRESS__)
    // libx265 never frees some blocks its encoder open makes (its parameter
    // copy, the frame filters); they are the library's, not ours.
    __lsan::ScopedDisabler third_party_blocks;
#endif
    opened = avcodec_open2(context, codec, nullptr);
  }
  if (opened < 0) {
    avcodec_free_context(&context);
    return;
  }
  // The member is set only after a successful open, so a non-null context_ implies that the frame
  // and packet were set up too.
  context_ = context;
  frame_ = av_frame_alloc();
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = width;
  frame_->height = height;
  // The call sizes the planes from format, width and height, so those must be set first.
  RTC_CHECK_GE(av_frame_get_buffer(frame_, 0), 0);
  packet_ = av_packet_alloc();
}

AppHevcEncoder::~AppHevcEncoder() {
  // The libav free functions accept pointers to null, so this also works when the constructor
  // returned early.
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

bool AppHevcEncoder::EncodeFrame(int index, bool key_frame, std::vector<uint8_t>& output, bool& key) {
  if (!context_) return false;
  vela::media::SyntheticVideoSource::DrawCounter(index, *buffer_);
  // The encoder may still hold a reference to the last picture's planes. This gives the frame its
  // own buffer in that case, so the copy below can't change a picture in use.
  if (av_frame_make_writable(frame_) < 0) return false;
  libyuv::I420Copy(buffer_->DataY(), buffer_->StrideY(), buffer_->DataU(), buffer_->StrideU(), buffer_->DataV(),
                   buffer_->StrideV(), frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                   frame_->data[2], frame_->linesize[2], buffer_->width(), buffer_->height());
  // In time_base units of 1/30 second, so the call number is the timestamp and rises with each
  // frame.
  frame_->pts = index;
  frame_->pict_type = key_frame || index == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(context_, frame_) < 0) return false;
  // One sent frame may yield no packet or several. All are appended to output, and key is set if
  // one of them is flagged. The loop ends on any non-zero result, normally the request for more
  // input.
  while (avcodec_receive_packet(context_, packet_) == 0) {
    output.insert(output.end(), packet_->data, packet_->data + packet_->size);
    key = key || (packet_->flags & AV_PKT_FLAG_KEY);
    av_packet_unref(packet_);
  }
  return true;
}

}  // namespace zuv::base::testing
