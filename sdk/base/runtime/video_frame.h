// The SDK's frame record handed to application video sinks and snapshot
// consumers (VideoFrame), its variant that describes a media engine frame
// buffer in place and keeps it alive (BufferedVideoFrame), the converter the
// frame callback sink fills records with, and the native-frame utilities.
//
// Records have no lock: one thread builds, delivers and destroys each. They
// are copyable; copies share the pixel data (and the buffer), which the last
// one to go releases.
#pragma once

#include <cstdint>
#include <memory>

#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "api/video/video_rotation.h"
#include "common_video/libyuv/include/webrtc_libyuv.h"

namespace zuv::base {

struct VideoFrame {
  static constexpr int32_t kFormatI420 = 1;
  static constexpr int32_t kFormatNative = 4;

  VideoFrame() = default;
  // Takes over `data` (allocated with new[]): it is freed when the last copy
  // of the record goes. Plane fields, extras and flags start at 0.
  VideoFrame(uint8_t* data,
             int64_t width,
             int64_t height,
             int32_t format,
             int16_t rotation,
             int64_t timestamp_us);
  virtual ~VideoFrame() = default;

  // Planes at data + offset, |stride| bytes per row; null for a native
  // (texture) frame.
  const uint8_t* data = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  // kFormatI420, kFormatNative, 0 (nothing converted), or the builder's own
  // code for other pixel formats.
  int32_t format = 0;
  int16_t rotation = 0;    // degrees, as the source frame carries it
  int64_t timestamp = 0;   // µs, the source frame's timestamp
  int64_t y_offset = 0;
  int64_t y_stride = 0;
  int64_t u_offset = 0;
  int64_t u_stride = 0;
  int64_t v_offset = 0;
  int64_t v_stride = 0;
  // The two values a media frame may carry beside the standard ones, copied
  // unchanged (the archive's frame carries none: 0 and false).
  int32_t extra_value = 0;
  bool extra_flag = false;
  // The delivering sink's own flag.
  bool frame_flag = false;
  // The first CSRC of the frame's first packet: for a mixed stream, the
  // SSRC of the participant the server put in it. No CSRC: none.
  uint32_t source_ssrc = 0;
  bool has_source_ssrc = false;
  // False when the record (with its copies) owns `data`.
  bool data_not_owned = true;
  // Keeps the pixel data alive for as long as the record or a copy of it.
  std::shared_ptr<const void> holder;
};

// Describes the planes of a media engine buffer in place and holds a
// reference on it, so no pixels are copied.
struct BufferedVideoFrame : public VideoFrame {
  // I420 buffers: data at the Y plane, offsets of U and V from it (negative
  // when a plane lies before Y), the buffer's strides, format kFormatI420.
  // Native buffers: format kFormatNative, the buffer's size, no data (no
  // native kind converts here). Other kinds: format, size and data 0.
  BufferedVideoFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                     int16_t rotation,
                     int64_t timestamp_us);
  // Owns `data` as VideoFrame's constructor does; no buffer.
  BufferedVideoFrame(uint8_t* data,
                     int64_t width,
                     int64_t height,
                     int32_t format,
                     int16_t rotation,
                     int64_t timestamp_us);

  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
};

class FrameConverter {
 public:
  // Fills |record| from |frame| (rotation, timestamp in µs, planes): I420
  // buffers are described in place, other memory formats are converted to
  // I420 first, native buffers give format kFormatNative and no data. A
  // frame without a buffer leaves the record unchanged.
  static void Convert(const webrtc::VideoFrame& frame, VideoFrame* record);
};

// The media engine buffer a record holds: the BufferedVideoFrame's own, or
// the one FrameConverter::Convert put in the holder; null for a record that
// owns its data or holds none.
rtc::scoped_refptr<webrtc::VideoFrameBuffer> HeldFrameBuffer(const VideoFrame& record);

// Native-frame helpers. No native buffer kind is supported on this platform:
// every native request logs the warning "native type is not supported" and
// answers nothing, which callers treat as their own failure.

// An I420 copy of a frame whose buffer is native: always null. Only a native
// buffer logs the warning; other frames answer null silently.
std::unique_ptr<webrtc::VideoFrame> ConvertNativeFrameToI420(const webrtc::VideoFrame& frame);
// The platform handle behind a native buffer: always null, after the warning.
void* GetNativeFrameHandle(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer);
// Renderer buffer types: 1 I420, 2 YV12, 3 BGRA; every other value (4 native
// included) kUnknown.
webrtc::VideoType ToWebrtcVideoType(int32_t buffer_type);

// Older names of the first and last helper, kept for their callers.
std::unique_ptr<webrtc::VideoFrame> ConvertNativeToI420Frame(const webrtc::VideoFrame& frame);
webrtc::VideoType ConvertToWebrtcVideoType(int32_t format);

}  // namespace zuv::base
