#include "sdk/base/video_frame.h"

#include "rtc_base/time_utils.h"

namespace zuv::base {

namespace {

// Holds one reference on a frame buffer for the record's holder.
struct BufferHolder {
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
};

}  // namespace

void FrameConverter::Convert(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer,
                             VideoFrame* frame, webrtc::VideoRotation rotation) {
  if (!buffer) return;
  frame->rotation = static_cast<int16_t>(rotation);
  frame->timestamp = rtc::TimeMillis();
  frame->width = buffer->width();
  frame->height = buffer->height();
  if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNative) {
    frame->format = VideoFrame::kFormatNative;
    frame->data = nullptr;
    frame->holder = std::make_shared<BufferHolder>(BufferHolder{buffer});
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
    frame->format = 0;
    return;
  }
  const uint8_t* y = i420->DataY();
  frame->format = VideoFrame::kFormatI420;
  frame->data = y;
  frame->y_offset = 0;
  frame->y_stride = i420->StrideY();
  frame->u_offset = i420->DataU() - y;
  frame->u_stride = i420->StrideU();
  frame->v_offset = i420->DataV() - y;
  frame->v_stride = i420->StrideV();
  frame->holder = std::make_shared<BufferHolder>(BufferHolder{held});
}

}  // namespace zuv::base
