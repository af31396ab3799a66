// The capture path's frame record. The inner camera and screen capturers,
// external sources, the video capturer and the video processing stage hand
// frames to each other as a VideoCaptureFrame: a plain record copied whole
// into every task, whose pixels are shared by reference through a
// FrameBufferHolder (copies never copy pixel memory).
//
// Threads: the record is a value; a holder is immutable once made and may be
// shared between threads.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "rtc_base/time_utils.h"

namespace zuv::base {

// The type name every holder made by the capture path carries; only such a
// holder with a buffer may stand for the frame's pixels.
inline constexpr char kCaptureFrameHolderType[] = "zuv::base::VideoCaptureFrame";

class FrameBufferHolder {
 public:
  FrameBufferHolder(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, std::string type_name)
      : buffer_(std::move(buffer)), type_name_(std::move(type_name)) {}
  virtual ~FrameBufferHolder() = default;
  FrameBufferHolder(const FrameBufferHolder&) = delete;
  FrameBufferHolder& operator=(const FrameBufferHolder&) = delete;

  const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer() const { return buffer_; }
  virtual const std::string& type_name() const { return type_name_; }
  // The capture path's own holder type, with a buffer.
  bool usable() const { return buffer_ != nullptr && type_name() == kCaptureFrameHolderType; }

 private:
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer_;
  const std::string type_name_;
};

// Pixel layouts of a capture frame.
enum VideoCaptureFrameType : int32_t {
  kCaptureFrameI420 = 1,     // I420 bytes at `data`, or an I420 buffer in `holder`
  kCaptureFrameARGB = 2,     // ARGB bytes, `stride` bytes per row
  kCaptureFrameBGRA = 3,     // BGRA bytes, `stride` bytes per row
  kCaptureFrameNative = 4,   // a native buffer in `holder`
  kCaptureFrameNative2 = 5,  // accepted like 4; ignored when it returns from processing
};

struct VideoCaptureFrame {
  int32_t type = kCaptureFrameI420;
  // First byte of the pixels; for type 1 the Y plane, then U and V packed.
  const uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int64_t timestamp_ms = 0;
  // Clockwise degrees (0, 90, 180, 270) the receiver still has to apply.
  int32_t rotation = 0;
  int32_t reserved1 = 0;  // carried unchanged
  // The capture flag byte, copied into the frame a local stream produces.
  uint8_t flag = 0;
  // Bytes per row of an ARGB or BGRA source.
  int32_t stride = 0;
  std::shared_ptr<FrameBufferHolder> holder;
  int64_t reserved3 = 0;  // carried unchanged
  // webrtc::ColorSpace ids, in this order: range, matrix, transfer, primaries.
  uint8_t color_space[4] = {0, 0, 0, 0};
  // The pixels are mirrored horizontally (set by the broadcast).
  bool mirrored = false;
};

// Fills `frame` for an I420-capable buffer: type 1, the buffer's size, the
// rotation, now as the time stamp, its Y plane as data and a capture-path
// holder on it; the other fields (colour space included) return to their
// defaults. A null buffer leaves an empty record of type 1.
inline void MakeVideoCaptureFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                                  VideoCaptureFrame& frame,
                                  int rotation) {
  frame = VideoCaptureFrame();
  frame.type = kCaptureFrameI420;
  frame.rotation = rotation;
  frame.timestamp_ms = rtc::TimeMillis();
  if (!buffer) return;
  frame.width = buffer->width();
  frame.height = buffer->height();
  if (buffer->type() == webrtc::VideoFrameBuffer::Type::kI420) {
    frame.data = buffer->GetI420()->DataY();
  }
  frame.holder = std::make_shared<FrameBufferHolder>(std::move(buffer), kCaptureFrameHolderType);
}

}  // namespace zuv::base
