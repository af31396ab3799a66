#include "sdk/base/runtime/video_frame.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

namespace video_frame_internal {

// Holds one reference on a frame buffer for a record's holder.
struct BufferReference {
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
};

// Points the record's data and plane fields at `i420` in place.
void DescribeI420(const webrtc::I420BufferInterface& i420, VideoFrame* record) {
  const uint8_t* y = i420.DataY();
  record->format = VideoFrame::kFormatI420;
  record->width = i420.width();
  record->height = i420.height();
  record->data = y;
  record->y_offset = 0;
  record->y_stride = i420.StrideY();
  record->u_offset = i420.DataU() - y;
  record->u_stride = i420.StrideU();
  record->v_offset = i420.DataV() - y;
  record->v_stride = i420.StrideV();
}

std::shared_ptr<const void> OwnArray(uint8_t* data) {
  if (data == nullptr) return nullptr;
  return std::shared_ptr<const void>(
      data, [](const void* p) { delete[] static_cast<const uint8_t*>(p); });
}

}  // namespace video_frame_internal

VideoFrame::VideoFrame(uint8_t* data,
                       int64_t width,
                       int64_t height,
                       int32_t format,
                       int16_t rotation,
                       int64_t timestamp_us)
    : data(data),
      width(width),
      height(height),
      format(format),
      rotation(rotation),
      timestamp(timestamp_us),
      data_not_owned(false),
      holder(video_frame_internal::OwnArray(data)) {}

BufferedVideoFrame::BufferedVideoFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> frame_buffer,
                                       int16_t frame_rotation,
                                       int64_t timestamp_us)
    : buffer(std::move(frame_buffer)) {
  rotation = frame_rotation;
  timestamp = timestamp_us;
  data_not_owned = true;
  if (!buffer) return;
  switch (buffer->type()) {
    case webrtc::VideoFrameBuffer::Type::kI420:
      video_frame_internal::DescribeI420(*buffer->GetI420(), this);
      break;
    case webrtc::VideoFrameBuffer::Type::kNative: {
      // No native kind converts here (logged): the record keeps no pixels.
      ConvertNativeToI420Frame(
          webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).build());
      data = nullptr;
      format = kFormatNative;
      width = buffer->width();
      height = buffer->height();
      break;
    }
    default:
      break;
  }
}

BufferedVideoFrame::BufferedVideoFrame(uint8_t* data,
                                       int64_t width,
                                       int64_t height,
                                       int32_t format,
                                       int16_t rotation,
                                       int64_t timestamp_us)
    : VideoFrame(data, width, height, format, rotation, timestamp_us) {}

void FrameConverter::Convert(const webrtc::VideoFrame& frame, VideoFrame* record) {
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (!buffer) return;
  record->rotation = static_cast<int16_t>(frame.rotation());
  record->timestamp = frame.timestamp_us();
  record->width = buffer->width();
  record->height = buffer->height();
  if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNative) {
    record->format = VideoFrame::kFormatNative;
    record->data = nullptr;
    record->holder = std::make_shared<video_frame_internal::BufferReference>(
        video_frame_internal::BufferReference{buffer});
    return;
  }
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> held = buffer;
  const webrtc::I420BufferInterface* i420 = nullptr;
  if (buffer->type() == webrtc::VideoFrameBuffer::Type::kI420) {
    i420 = buffer->GetI420();
  } else {
    rtc::scoped_refptr<webrtc::I420BufferInterface> converted = buffer->ToI420();
    i420 = converted.get();
    held = converted;
  }
  if (!i420) {
    record->format = 0;
    return;
  }
  video_frame_internal::DescribeI420(*i420, record);
  record->holder = std::make_shared<video_frame_internal::BufferReference>(
      video_frame_internal::BufferReference{held});
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> HeldFrameBuffer(const VideoFrame& record) {
  if (auto* buffered = dynamic_cast<const BufferedVideoFrame*>(&record))
    return buffered->buffer;
  // Records that own their data hold the array; Convert's hold a reference.
  if (!record.data_not_owned || !record.holder) return nullptr;
  return static_cast<const video_frame_internal::BufferReference*>(record.holder.get())->buffer;
}

std::unique_ptr<webrtc::VideoFrame> ConvertNativeFrameToI420(const webrtc::VideoFrame& frame) {
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (buffer && buffer->type() == webrtc::VideoFrameBuffer::Type::kNative)
    VELA_LOG(WARNING) << "native type is not supported";
  return nullptr;
}

void* GetNativeFrameHandle(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer) {
  VELA_LOG(WARNING) << "native type is not supported";
  return nullptr;
}

std::unique_ptr<webrtc::VideoFrame> ConvertNativeToI420Frame(const webrtc::VideoFrame& frame) {
  return ConvertNativeFrameToI420(frame);
}

webrtc::VideoType ConvertToWebrtcVideoType(int32_t format) {
  return ToWebrtcVideoType(format);
}

webrtc::VideoType ToWebrtcVideoType(int32_t buffer_type) {
  switch (buffer_type) {
    case 1:
      return webrtc::VideoType::kI420;
    case 2:
      return webrtc::VideoType::kYV12;
    case 3:
      return webrtc::VideoType::kBGRA;
    default:
      return webrtc::VideoType::kUnknown;
  }
}

}  // namespace zuv::base
