#include "sdk/base/media_helpers/snapshot_sink.h"

#include <utility>

#include "api/video/i420_buffer.h"
#include "common_video/libyuv/include/webrtc_libyuv.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "libyuv/planar_functions.h"

namespace zuv::base {

SnapshotSink::SnapshotSink(int32_t format,
                           bool mirror,
                           std::shared_ptr<PeerConnectionDependencyFactory> thread_holder)
    : format_(format), mirror_(mirror), thread_holder_(std::move(thread_holder)) {
  rtc::MessageThread* thread = thread_holder_ ? thread_holder_->signaling_thread() : nullptr;
  if (thread) {
    proxy_ = std::make_shared<ThreadProxy>(
        rtc::Location("SnapshotSink", __FILE__ ":" RTC_LOCATION_STRINGIZE(__LINE__)), thread);
  }
}

SnapshotSink::SnapshotSink(int32_t format, bool mirror, rtc::MessageThread* delivery_thread)
    : format_(format), mirror_(mirror) {
  if (delivery_thread) {
    proxy_ = std::make_shared<ThreadProxy>(
        rtc::Location("SnapshotSink", __FILE__ ":" RTC_LOCATION_STRINGIZE(__LINE__)),
        delivery_thread);
  }
}

SnapshotSink::~SnapshotSink() {
  guard_.Close();
  if (proxy_) proxy_->Clear();
}

template <class Callback, class Result>
void SnapshotSink::PostResult(const Callback& callback, Result result) {
  // Delivered only while the sink lives.
  proxy_->Post(rtc::Location("OnFrame", __FILE__ ":" RTC_LOCATION_STRINGIZE(__LINE__)),
               ThreadProxy::MakeRunnable(
                   guard_.Wrap(proxy_, [callback, result = std::move(result)] { callback(result); })));
}

void SnapshotSink::PostFailure(const char* message) {
  // One outcome per request: a failure ends the sink as an image does, so a
  // stream of bad frames yields one failure, not one per frame.
  done_ = true;
  if (!on_failure_ || !proxy_) return;
  PostResult(on_failure_, std::make_shared<Exception>(ExceptionType{kSnapshotError}, message));
}

void SnapshotSink::OnFrame(const webrtc::VideoFrame& frame) {
  if (done_) return;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> source = frame.video_frame_buffer();
  if (!source) return;
  if (source->type() == webrtc::VideoFrameBuffer::Type::kNative) {
    std::unique_ptr<webrtc::VideoFrame> converted = ConvertNativeToI420Frame(frame);
    if (!converted) {
      PostFailure("convert native frame to i420 failed");
      return;
    }
    source = converted->video_frame_buffer();
  }
  rtc::scoped_refptr<webrtc::I420BufferInterface> image = source->ToI420();
  if (!image) {
    PostFailure("convert native frame to i420 failed");
    return;
  }
  if (frame.rotation() != webrtc::kVideoRotation_0)
    image = webrtc::I420Buffer::Rotate(*image, frame.rotation());
  if (mirror_ != stream_mirror_) {
    rtc::scoped_refptr<webrtc::I420Buffer> mirrored = webrtc::I420Buffer::Create(
        image->width(), image->height(), image->StrideY(), image->StrideU(), image->StrideV());
    libyuv::I420Mirror(image->DataY(), image->StrideY(), image->DataU(), image->StrideU(),
                       image->DataV(), image->StrideV(), mirrored->MutableDataY(),
                       mirrored->StrideY(), mirrored->MutableDataU(), mirrored->StrideU(),
                       mirrored->MutableDataV(), mirrored->StrideV(), image->width(),
                       image->height());
    image = mirrored;
  }

  const webrtc::VideoType type = ConvertToWebrtcVideoType(format_);
  if (type == webrtc::VideoType::kUnknown) {
    PostFailure("convert to webrtc video type failed");
    return;
  }
  const int width = image->width();
  const int height = image->height();
  const size_t size = webrtc::CalcBufferSize(type, width, height);
  if (size == 0) {
    VELA_LOG(WARNING) << " calc buffer size error, videoType=" << static_cast<int>(type)
                      << ", width=" << width << ", height=" << height;
    return;
  }

  uint8_t* bytes = new uint8_t[size];
  const webrtc::VideoFrame upright = webrtc::VideoFrame::Builder()
                                         .set_video_frame_buffer(image)
                                         .set_timestamp_rtp(0)
                                         .set_timestamp_ms(rtc::TimeMillis())
                                         .set_rotation(webrtc::kVideoRotation_0)
                                         .build();
  webrtc::ConvertFromI420(upright, type, 0, bytes);
  auto record = std::make_shared<VideoFrame>(bytes, width, height, format_, 0, 0);
  if (type == webrtc::VideoType::kI420) {
    const int64_t chroma_width = (width + 1) / 2;
    const int64_t chroma_height = (height + 1) / 2;
    record->y_offset = 0;
    record->y_stride = width;
    record->u_offset = static_cast<int64_t>(width) * height;
    record->u_stride = chroma_width;
    record->v_offset = record->u_offset + chroma_height * chroma_width;
    record->v_stride = chroma_width;
  }
  done_ = true;
  if (!on_success_ || !proxy_) return;
  PostResult(on_success_, std::move(record));
}

}  // namespace zuv::base
