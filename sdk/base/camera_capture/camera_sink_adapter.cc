/*
 * Turns media engine frames into VideoCaptureFrame records and passes them to one sink. For each
 * frame OnFrame reads the pipeline switch, lets ToCaptureFrame choose between the native buffer
 * and I420 pixels, and delivers the result synchronously. The record's holder shares ownership of
 * the buffer, so its data pointer stays valid after the engine releases the frame.
 */
#include "sdk/base/camera_capture/camera_sink_adapter.h"

#include <memory>
#include <utility>

#include "api/video/color_space.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/pushed_video/external_video_source_impl.h"

namespace zuv::base {
namespace {

// Read under the configuration's lock for each frame, so a changed switch applies from the next
// frame. A null configuration logs an error each time and falls back to the process-wide one.
bool NativePipelineSwitch(const MvxConfigPtr& config) {
  MvxConfigPtr used = config;
  if (!used) {
    VELA_LOG(ERROR) << "get mvx_config with null_shared_ptr";
    used = vela::media::GetMvxConfig();
  }
  return used->WithLock([](const vela::media::MvxConfig& c) { return c.kSdkConfig.use_native_framebuffer_pipeline; });
}

}  // namespace

// BT709 (1), SMPTE170M (6), BT470BG (5) and full range (2) pack to 0x01060502.
uint32_t ColorSpaceCode(const webrtc::VideoFrame& frame) {
  const absl::optional<webrtc::ColorSpace>& space = frame.color_space();
  if (!space) return kDefaultCaptureColorSpace;
  return (static_cast<uint32_t>(space->primaries()) & 0xFF) << 24 |
         (static_cast<uint32_t>(space->transfer()) & 0xFF) << 16 |
         (static_cast<uint32_t>(space->matrix()) & 0xFF) << 8 | (static_cast<uint32_t>(space->range()) & 0xFF);
}

// Without a buffer the record is left untouched; after a failed conversion it is already reset to
// defaults. Use it only when the result is true.
bool ToCaptureFrame(const webrtc::VideoFrame& frame, bool native_pipeline, VideoCaptureFrame& record) {
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (!buffer) return false;
  record = VideoCaptureFrame();
  if (native_pipeline && buffer->type() == webrtc::VideoFrameBuffer::Type::kNative) {
    record.type = kCaptureFrameNative;
    record.data = nullptr;
  } else {
    // The engine's I420 view is null for anything but I420 buffers: convert,
    // and let the holder own the converted buffer.
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
    if (!i420) return false;
    record.type = kCaptureFrameI420;
    record.data = i420->DataY();
    // The holder must own the converted buffer, since data points into its Y plane.
    buffer = i420;
  }
  record.width = buffer->width();
  record.height = buffer->height();
  record.timestamp_ms = frame.render_time_ms();
  record.rotation = static_cast<int32_t>(frame.rotation());
  // The engine's frame carries neither added attribute: 0 and false.
  record.reserved1 = 0;
  record.flag = 0;
  // The move empties buffer, so width and height have to be read before this.
  record.holder = std::make_shared<FrameBufferHolder>(std::move(buffer), kCaptureFrameHolderType);
  const uint32_t code = ColorSpaceCode(frame);
  record.color_space[0] = code & 0xFF;          // range
  record.color_space[1] = (code >> 8) & 0xFF;   // matrix
  record.color_space[2] = (code >> 16) & 0xFF;  // transfer
  record.color_space[3] = (code >> 24) & 0xFF;  // primaries
  return true;
}

VideoSinkAdapter::VideoSinkAdapter(CaptureFrameSink* sink, MvxConfigPtr config)
    : sink_(sink), config_(std::move(config)) {}

VideoSinkAdapter::~VideoSinkAdapter() = default;

void VideoSinkAdapter::OnFrame(const webrtc::VideoFrame& frame) {
  // Checked before the configuration is read, so a missing sink costs no lock and logs nothing.
  CaptureFrameSink* const sink = sink_;
  if (!sink) return;
  VideoCaptureFrame record;
  if (!ToCaptureFrame(frame, NativePipelineSwitch(config_), record)) {
    VELA_LOG(WARNING) << "VideoSinkAdapter: frame without I420 pixels dropped, id=" << frame.id();
    return;
  }
  // Nothing of this adapter is touched after the call: the sink may have it
  // deleted from inside.
  sink->OnFrame(record);
}

}  // namespace zuv::base
