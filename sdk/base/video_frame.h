// The SDK's frame record handed to application video sinks, and the
// converter that fills it from a media engine frame buffer without copying
// pixels.
#pragma once

#include <cstdint>
#include <memory>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "api/video/video_rotation.h"

namespace zuv::base {

struct VideoFrame {
  static constexpr int32_t kFormatI420 = 1;
  static constexpr int32_t kFormatNative = 4;

  virtual ~VideoFrame() = default;

  // I420 planes at data + offset, |stride| bytes per row; null for a native
  // (texture) frame.
  const uint8_t* data = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  int32_t format = 0;       // kFormatI420, kFormatNative or 0 (nothing converted)
  int16_t rotation = 0;     // degrees, as the source frame carries it
  int64_t timestamp = 0;    // ms of the engine's clock at conversion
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
  // Keeps the pixel data alive for as long as the record or a copy of it.
  std::shared_ptr<const void> holder;
};

class FrameConverter {
 public:
  // Fills |frame| from |buffer|: I420 buffers are described in place, other
  // memory formats are converted to I420 first, native buffers give format
  // kFormatNative and no data. A null buffer leaves the record unchanged.
  static void Convert(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer,
                      VideoFrame* frame, webrtc::VideoRotation rotation);
};

}  // namespace zuv::base
