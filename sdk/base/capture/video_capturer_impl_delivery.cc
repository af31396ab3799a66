// VideoCapturerImpl: the frame path (arrival, slow-consumer dropping, the
// capture-thread step with the frame-rate limiter, the processing hand-off
// and the broadcast), sink registration, muting and the external source.
#include <string.h>

#include <algorithm>
#include <optional>
#include <cstdlib>
#include <limits>
#include <utility>

#include "api/video/color_space.h"
#include "api/video/video_frame.h"
#include "api/video/video_rotation.h"
#include "common_video/libyuv/include/webrtc_libyuv.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/capture/external_video_source.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/capture/video_capturer_impl_internal.h"
#include "sdk/base/video_processing/frame_dropper.h"
#include "third_party/libyuv/include/libyuv/convert.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"

namespace zuv::base {
namespace {

// Per-frame lines are built only when verbose logging is on: the log macro
// would format the arguments (and ask the queue its size) for every frame.
// The archive's IsNoop passes every severity once any sink is attached; the
// minimum level over all sinks is the exact test.
bool VerboseOn() {
  return rtc::LogCheckLevel(rtc::LS_VERBOSE);
}

// Frames with a side above this are refused at arrival.
constexpr int32_t kMaxFrameSide = 16384;

bool IsScreenType(int type) {
  return type == kCaptureTypeScreen || type == kCaptureTypeWindow;
}

webrtc::VideoRotation ToRotation(int degrees) {
  switch (degrees) {
    case 90:
      return webrtc::kVideoRotation_90;
    case 180:
      return webrtc::kVideoRotation_180;
    case 270:
      return webrtc::kVideoRotation_270;
    default:
      return webrtc::kVideoRotation_0;
  }
}

// The frame's colour-space bytes (range, matrix, transfer, primaries); none
// when all four are 0 (nothing was set).
absl::optional<webrtc::ColorSpace> ColorSpaceOf(const VideoCaptureFrame& frame) {
  const uint8_t* c = frame.color_space;
  if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) return absl::nullopt;
  return webrtc::ColorSpace(static_cast<webrtc::ColorSpace::PrimaryID>(c[3]),
                            static_cast<webrtc::ColorSpace::TransferID>(c[2]),
                            static_cast<webrtc::ColorSpace::MatrixID>(c[1]),
                            static_cast<webrtc::ColorSpace::RangeID>(c[0]));
}

// A packed I420 copy of `width` x `height` at `data` (CalcBufferSize bytes).
rtc::scoped_refptr<webrtc::I420Buffer> CopyPackedI420(const uint8_t* data, int width, int height) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  if (!buffer) return nullptr;
  memcpy(buffer->MutableDataY(), data, webrtc::CalcBufferSize(webrtc::VideoType::kI420, width, height));
  return buffer;
}

rtc::scoped_refptr<webrtc::I420Buffer> Mirror(const webrtc::I420BufferInterface& source) {
  rtc::scoped_refptr<webrtc::I420Buffer> mirrored = webrtc::I420Buffer::Create(
      source.width(), source.height(), source.StrideY(), source.StrideU(), source.StrideV());
  libyuv::I420Mirror(source.DataY(), source.StrideY(), source.DataU(), source.StrideU(), source.DataV(),
                     source.StrideV(), mirrored->MutableDataY(), mirrored->StrideY(), mirrored->MutableDataU(),
                     mirrored->StrideU(), mirrored->MutableDataV(), mirrored->StrideV(), source.width(),
                     source.height());
  return mirrored;
}

VideoCaptureFrame FrameOn(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, const VideoCaptureFrame& like) {
  VideoCaptureFrame out;
  out.type = kCaptureFrameI420;
  out.width = buffer->width();
  out.height = buffer->height();
  out.timestamp_ms = like.timestamp_ms;
  memcpy(out.color_space, like.color_space, sizeof(out.color_space));
  if (buffer->type() == webrtc::VideoFrameBuffer::Type::kI420) out.data = buffer->GetI420()->DataY();
  out.holder = std::make_shared<FrameBufferHolder>(std::move(buffer), kCaptureFrameHolderType);
  return out;
}

}  // namespace

// The frame path's switches, read once per arriving frame (one lock, no
// section copy).
struct FrameSwitches {
  bool dropper = true;
  bool limiter = false;
  bool native_pipeline = false;
};

FrameSwitches ReadFrameSwitches(const vela::media::MvxConfig& config) {
  return config.WithLock([](const vela::media::MvxConfig& c) {
    return FrameSwitches{c.camera_video_config_.use_capture_dropper, c.camera_video_config_.capture_frame_limiter,
                         c.kSdkConfig.use_native_framebuffer_pipeline};
  });
}

// What a frame carries from arrival to the capture thread.
struct VideoCapturerImpl::FrameTask {
  FrameSwitches switches;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
  int64_t timestamp_ms = 0;
  std::weak_ptr<char> alive;
  VideoCaptureFrame frame;
  // The buffer is not the frame's own: the forwarded frame is rebuilt on it.
  bool changed = false;
};

bool VideoCapturerImpl::UseCaptureDropper() const {
  return Config()->WithLock([](const vela::media::MvxConfig& c) { return c.camera_video_config_.use_capture_dropper; });
}

// ---- Arrival ------------------------------------------------------------------

void VideoCapturerImpl::OnFrame(const VideoCaptureFrame& frame) {
  const int32_t width = frame.width;
  const int32_t height = frame.height;
  const bool native = frame.type == kCaptureFrameNative || frame.type == kCaptureFrameNative2;
  const bool has_buffer = frame.holder && frame.holder->usable();
  if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) {
    VELA_LOG(ERROR) << Tag() << "VideoCapturerImpl::OnFrame, bad frame size " << width << "x" << height;
    return;
  }
  if ((frame.type == kCaptureFrameARGB || frame.type == kCaptureFrameBGRA) &&
      (frame.data == nullptr || frame.stride < 4 * width)) {
    VELA_LOG(ERROR) << Tag() << "VideoCapturerImpl::OnFrame, bad rgb frame, stride " << frame.stride << " for width "
                    << width;
    return;
  }
  if (frame.type == kCaptureFrameI420 && !has_buffer && frame.data == nullptr) {
    VELA_LOG(ERROR) << Tag() << "VideoCapturerImpl::OnFrame, frame data null";
    return;
  }

  const MvxConfigPtr config = Config();
  const FrameSwitches switches = ReadFrameSwitches(*config);
  const bool use_dropper = switches.dropper;
  bool drop = queued_frames_.load() >= kMaxQueuedFrames;
  if (!drop && use_dropper) {
    std::lock_guard<std::recursive_mutex> lock(dropper_mutex_);
    drop = dropper_->DropFrame();
  }
  if (drop) {
    if (VerboseOn()) VELA_LOG(VERBOSE) << Tag() << "VideoCapturerImpl::OnFrame, drop due to slow consumer";
    CountDroppedFrame(0);
    return;
  }

  // On the capture thread the task lives on the stack; it goes to the heap
  // only to be posted.
  FrameTask task_storage;
  FrameTask* task = &task_storage;
  task->switches = switches;
  task->frame = frame;
  task->timestamp_ms = frame.timestamp_ms;
  if (muted_.load()) {
    task->buffer = BlackBuffer(width, height);
    task->changed = true;
  } else if (native) {
    if (switches.native_pipeline) {
      OnNativeFrame(frame);
      return;
    }
    // Without the native pipeline a native buffer travels as I420.
    if (!frame.holder || !frame.holder->buffer()) {
      VELA_LOG(ERROR) << Tag() << "VideoCapturerImpl::OnNativeFrame, frame buffer empty";
      return;
    }
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.holder->buffer()->ToI420();
    if (!i420) {
      VELA_LOG(ERROR) << Tag() << "VideoCapturerImpl::OnFrame, native frame without I420 form";
      return;
    }
    task->buffer = i420;
    task->changed = true;
  } else if (frame.type == kCaptureFrameARGB || frame.type == kCaptureFrameBGRA) {
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
    const auto convert = frame.type == kCaptureFrameARGB ? libyuv::ARGBToI420 : libyuv::BGRAToI420;
    const int result = convert(frame.data, frame.stride, buffer->MutableDataY(), buffer->StrideY(),
                               buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(),
                               width, height);
    if (result != 0) {
      VELA_LOG(ERROR) << Tag()
                      << (frame.type == kCaptureFrameARGB ? "convert argb frame to i420 failed, convert_code="
                                                          : "convert bgra frame to i420 failed, convert_code=")
                      << result;
      return;
    }
    task->buffer = buffer;
    task->changed = true;
  } else if (frame.type == kCaptureFrameI420) {
    if (has_buffer) {
      task->buffer = frame.holder->buffer();
    } else {
      // The bytes belong to the caller only for this call: the frame travels
      // on the copy.
      task->buffer = CopyPackedI420(frame.data, width, height);
      if (!task->buffer) {
        VELA_LOG(ERROR) << Tag() << "OnFrame, failed to create I420 buffer. " << width << "x" << height;
        return;
      }
      task->changed = true;
    }
  } else {
    return;
  }
  if (!muted_.load() && IsScreenType(GetType())) {
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = task->buffer->ToI420();
    rtc::scoped_refptr<webrtc::I420BufferInterface> cropped = CropToRegion(i420);
    if (!cropped) {
      // A region wholly outside the source: nothing is sent, and the
      // application hears of it once per region.
      if (!region_outside_reported_.exchange(true)) {
        VELA_LOG(ERROR) << Tag() << "capture region outside the source " << i420->width() << "x" << i420->height();
        TriggerOnCapturerError(kCaptureFailed, "capture region outside the source");
      }
      return;
    }
    if (cropped != i420) {
      task->buffer = cropped;
      task->changed = true;
    }
  }

  CountQueuedFrame(use_dropper);
  if (use_dropper && VerboseOn()) {
    VELA_LOG(VERBOSE) << Tag() << "VideoCapturerImpl::OnFrame, Fill one, task size:" << proxy_->size();
  }
  RunCaptureStep(std::move(task_storage), false);
}

void VideoCapturerImpl::OnNativeFrame(const VideoCaptureFrame& frame) {
  if (!frame.holder || !frame.holder->buffer()) {
    VELA_LOG(ERROR) << Tag() << "VideoCapturerImpl::OnNativeFrame, frame buffer empty";
    return;
  }
  FrameTask task;
  task.switches = ReadFrameSwitches(*Config());
  task.frame = frame;
  task.buffer = frame.holder->buffer();
  task.timestamp_ms = frame.timestamp_ms;
  CountQueuedFrame(task.switches.dropper);
  RunCaptureStep(std::move(task), true);
}

void VideoCapturerImpl::RunCaptureStep(FrameTask&& task, bool native) {
  if (OnCaptureThread()) {
    CaptureStep(task, native);
    return;
  }
  // `this` is touched only while the token lives: the destructor releases
  // it before it waits for the capture thread and clears the queue.
  auto posted = std::make_shared<FrameTask>(std::move(task));
  posted->alive = alive_;
  proxy_->PostClosure(native ? RTC_FROM_HERE_WITH_FUNCTION("OnNativeFrame") : RTC_FROM_HERE_WITH_FUNCTION("OnFrame"),
                      [this, task = std::move(posted), native] {
                        if (task->alive.expired()) return;
                        CaptureStep(*task, native);
                      });
}

void VideoCapturerImpl::CountQueuedFrame(bool dropper) {
  ++queued_frames_;
  // The uncount follows the switch as it was when the frame was counted.
  counting_with_dropper_.store(dropper);
  if (!dropper) return;
  std::lock_guard<std::recursive_mutex> lock(dropper_mutex_);
  dropper_->IncreaseDropCount();
}

void VideoCapturerImpl::UncountQueuedFrame(const char* log) {
  --queued_frames_;
  if (log && VerboseOn()) VELA_LOG(VERBOSE) << Tag() << log;
  if (!counting_with_dropper_.load()) return;
  std::lock_guard<std::recursive_mutex> lock(dropper_mutex_);
  dropper_->DecreaseDropCount();
}

rtc::scoped_refptr<webrtc::I420Buffer> VideoCapturerImpl::BlackBuffer(int width, int height) {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  if (!black_buffer_ || black_buffer_->width() != width || black_buffer_->height() != height) {
    black_buffer_ = webrtc::I420Buffer::Create(width, height);
    // Filled once: frames in flight share it and nobody writes it again.
    libyuv::I420Rect(black_buffer_->MutableDataY(), black_buffer_->StrideY(), black_buffer_->MutableDataU(),
                     black_buffer_->StrideU(), black_buffer_->MutableDataV(), black_buffer_->StrideV(), 0, 0, width,
                     height, 0, 128, 128);
  }
  return black_buffer_;
}

void VideoCapturerImpl::SetCaptureRegion(int32_t x, int32_t y, int32_t width, int32_t height) {
  VELA_LOG(INFO) << Tag() << "SetCaptureRegion " << x << "," << y << " " << width << "x" << height;
  std::lock_guard<std::mutex> lock(frame_mutex_);
  region_x_ = x;
  region_y_ = y;
  region_width_ = width;
  region_height_ = height;
  region_outside_reported_ = false;
}

rtc::scoped_refptr<webrtc::I420BufferInterface> VideoCapturerImpl::CropToRegion(
    rtc::scoped_refptr<webrtc::I420BufferInterface> buffer) {
  int32_t x, y, w, h;
  {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    x = region_x_;
    y = region_y_;
    w = region_width_;
    h = region_height_;
  }
  if (w <= 0 || h <= 0 || !buffer) return buffer;
  // Clip to the frame, then even offsets and sizes keep chroma aligned.
  const int64_t left = std::clamp<int64_t>(x, 0, buffer->width());
  const int64_t top = std::clamp<int64_t>(y, 0, buffer->height());
  const int64_t right = std::clamp<int64_t>(int64_t{x} + w, 0, buffer->width());
  const int64_t bottom = std::clamp<int64_t>(int64_t{y} + h, 0, buffer->height());
  const int crop_x = static_cast<int>(left) & ~1;
  const int crop_y = static_cast<int>(top) & ~1;
  const int crop_w = static_cast<int>(right - crop_x) & ~1;
  const int crop_h = static_cast<int>(bottom - crop_y) & ~1;
  if (crop_w <= 0 || crop_h <= 0) return nullptr;  // wholly outside the source
  if (crop_x == 0 && crop_y == 0 && crop_w == buffer->width() && crop_h == buffer->height()) return buffer;
  rtc::scoped_refptr<webrtc::I420Buffer> cropped = webrtc::I420Buffer::Create(crop_w, crop_h);
  libyuv::I420Copy(buffer->DataY() + crop_y * buffer->StrideY() + crop_x, buffer->StrideY(),
                   buffer->DataU() + (crop_y / 2) * buffer->StrideU() + crop_x / 2, buffer->StrideU(),
                   buffer->DataV() + (crop_y / 2) * buffer->StrideV() + crop_x / 2, buffer->StrideV(),
                   cropped->MutableDataY(), cropped->StrideY(), cropped->MutableDataU(), cropped->StrideU(),
                   cropped->MutableDataV(), cropped->StrideV(), crop_w, crop_h);
  return cropped;
}

// ---- Capture thread -------------------------------------------------------------

void VideoCapturerImpl::CaptureStep(const FrameTask& task, bool native) {
  if (task.switches.limiter && GetType() == kCaptureTypeCamera &&
      !ShouldKeepFrame(task.timestamp_ms * rtc::kNumNanosecsPerMillisec)) {
    if (VerboseOn()) VELA_LOG(VERBOSE) << Tag() << "Drop Frame due to limiter";
    CountDroppedFrame(1);
    UncountQueuedFrame(nullptr);
    return;
  }
  VideoCaptureFrame rebuilt;
  if (task.changed) {
    rebuilt = FrameOn(task.buffer, task.frame);
    rebuilt.rotation = task.frame.rotation;
    rebuilt.reserved1 = task.frame.reserved1;
    rebuilt.flag = task.frame.flag;
    rebuilt.reserved3 = task.frame.reserved3;
    rebuilt.stride = task.frame.stride;
  }
  const VideoCaptureFrame& frame = task.changed ? rebuilt : task.frame;
  VideoProcessing* processing = nullptr;
  {
    std::lock_guard<std::mutex> lock(processing_mutex_);
    processing = processing_;
  }
  if (processing) {
    if (native) {
      processing->ProcessNativeVideoFrame(frame);
    } else {
      processing->ProcessI420VideoFrame(frame);
    }
    return;
  }
  if (native) {
    BroadcastNativeFrame(frame);
  } else {
    BroadcastI420VideoFrame(frame, task.timestamp_ms);
  }
}

bool VideoCapturerImpl::ShouldKeepFrame(int64_t time_ns) {
  int64_t max_fps = broadcaster_.MinRequestedFrameRate();
  const int preprocessing = preprocessing_fps_.load();
  if (preprocessing > 0) max_fps = std::min<int64_t>(max_fps, preprocessing);
  const int64_t interval = max_fps > 0 ? rtc::kNumNanosecsPerSec / max_fps : 0;
  if (interval == 0) {
    if (VerboseOn()) VELA_LOG(VERBOSE) << Tag() << "Frame rate throttling not enabled.";
    return true;
  }
  if (!limiter_next_set_ || std::llabs(limiter_next_ns_ - time_ns) >= 2 * interval) {
    limiter_next_set_ = true;
    limiter_next_ns_ = time_ns + interval / 2;
    return true;
  }
  if (limiter_next_ns_ - time_ns > 0) return false;
  limiter_next_ns_ += interval;
  return true;
}

void VideoCapturerImpl::ProcessCompleted(int dropped, const VideoCaptureFrame& frame) {
  if (dropped != 0) {
    UncountQueuedFrame("VideoCapturerImpl::ProcessCompleted, Leak one");
    return;
  }
  if (frame.type == kCaptureFrameNative2) return;
  if (frame.type == kCaptureFrameNative) {
    BroadcastNativeFrame(frame);
    return;
  }
  BroadcastI420VideoFrame(frame, frame.timestamp_ms);
}

void VideoCapturerImpl::BroadcastI420VideoFrame(const VideoCaptureFrame& frame, int64_t timestamp_ms) {
  // The usual case goes out as it is.
  if (frame.timestamp_ms == timestamp_ms && frame.holder && frame.holder->usable() && OnCaptureThread()) {
    Broadcast(frame, false);
    return;
  }
  VideoCaptureFrame copy = frame;
  copy.timestamp_ms = timestamp_ms;
  if (!copy.holder || !copy.holder->usable()) {
    // Raw bytes are copied now: they are not ours once this call returns.
    rtc::scoped_refptr<webrtc::I420Buffer> buffer;
    if (copy.data && copy.width > 0 && copy.height > 0 && copy.width <= kMaxFrameSide &&
        copy.height <= kMaxFrameSide) {
      buffer = CopyPackedI420(copy.data, copy.width, copy.height);
    }
    if (!buffer) {
      VELA_LOG(ERROR) << Tag() << "ProcessCompleted, failed to create I420 buffer. ";
      UncountQueuedFrame(nullptr);
      return;
    }
    VideoCaptureFrame rebuilt = FrameOn(buffer, copy);
    rebuilt.rotation = copy.rotation;
    copy = std::move(rebuilt);
  }
  if (OnCaptureThread()) {
    Broadcast(copy, false);
    return;
  }
  std::weak_ptr<char> alive = alive_;
  proxy_->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("BroadcastI420VideoFrame"), [this, alive, copy] {
    if (alive.expired()) return;
    Broadcast(copy, false);
  });
}

void VideoCapturerImpl::BroadcastNativeFrame(const VideoCaptureFrame& frame) {
  if (!frame.holder || !frame.holder->buffer()) {
    VELA_LOG(ERROR) << Tag() << "VideoCapturerImpl::OnNativeFrame, frame buffer empty";
    UncountQueuedFrame(nullptr);
    return;
  }
  if (OnCaptureThread()) {
    Broadcast(frame, true);
    return;
  }
  std::weak_ptr<char> alive = alive_;
  proxy_->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("BroadcastNativeFrame"), [this, alive, frame] {
    if (alive.expired()) return;
    Broadcast(frame, true);
  });
}

void VideoCapturerImpl::Broadcast(const VideoCaptureFrame& frame, bool native) {
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.holder->buffer();
  std::lock_guard<std::recursive_mutex> lock(delivery_mutex_);
  if (stop_delivery_ || sink_removal_) {
    VELA_LOG(INFO) << Tag() << "VideoCapturerImpl::Broadcast, stop deliver";
    UncountQueuedFrame("VideoCapturerImpl::Broadcast, Leak one");
    return;
  }

  const CapturerSinkBroadcaster::SinkWantsList webrtc_sinks = CollectSinkWants(broadcaster_);
  if (!webrtc_sinks.empty()) {
    webrtc::VideoFrame::Builder builder;
    builder.set_video_frame_buffer(buffer)
        .set_timestamp_rtp(0)
        .set_timestamp_ms(frame.timestamp_ms)
        .set_rotation(webrtc::kVideoRotation_0);
    if (absl::optional<webrtc::ColorSpace> color_space = ColorSpaceOf(frame)) builder.set_color_space(*color_space);
    const webrtc::VideoFrame video_frame = builder.build();
    for (const auto& [sink, wants] : webrtc_sinks) sink->OnFrame(video_frame);
  }

  // Read once per frame, and only when a sink wants a rotation.
  std::optional<bool> optimize;
  for (const CapturerSinkBroadcaster::SinkEntry& entry : broadcaster_.Sinks()) {
    CaptureFrameSink* sink = entry.sink;
    const int rotation = entry.setting.want_rotation;
    VideoCaptureFrame out;
    if (native) {
      if (sink->SupportsNativeFrame()) {
        out.type = kCaptureFrameNative;
        out.holder = std::make_shared<FrameBufferHolder>(buffer, kCaptureFrameHolderType);
        out.width = buffer->width();
        out.height = buffer->height();
      } else {
        rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
        if (!i420) continue;
        out = FrameOn(webrtc::I420Buffer::Copy(*i420), frame);
        out.width = buffer->width();
        out.height = buffer->height();
      }
      out.timestamp_ms = frame.timestamp_ms;
      memcpy(out.color_space, frame.color_space, sizeof(out.color_space));
      out.rotation = rotation;
      out.mirrored = entry.setting.mirror;
    } else {
      rtc::scoped_refptr<webrtc::I420BufferInterface> result = buffer->ToI420();
      if (!result) continue;
      if (entry.setting.mirror) result = Mirror(*result);
      int out_rotation = rotation;
      if (rotation != 0) {
        if (!optimize) {
          optimize = Config()->WithLock(
              [](const vela::media::MvxConfig& c) { return c.kSdkConfig.video_pipeline_optimize; });
        }
        if (!*optimize) {
          result = webrtc::I420Buffer::Rotate(*result, ToRotation(rotation));
          out_rotation = 0;
        }
      }
      out = FrameOn(result, frame);
      out.rotation = out_rotation;
      out.mirrored = entry.setting.mirror;
    }
    sink->OnFrame(out);
  }
  UncountQueuedFrame("VideoCapturerImpl::Broadcast, Leak one");
}

// ---- Sinks ---------------------------------------------------------------------

void VideoCapturerImpl::AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) {
  if (!sink) return;
  Run(RTC_FROM_HERE_WITH_FUNCTION("AddOrUpdateSink"), Dispatched(GetType()), 0, [this, sink, setting] {
    broadcaster_.AddOrUpdateSink(sink, setting);
    VELA_LOG(INFO) << Tag() << "VideoCapturerImpl::AddOrUpdateSink, sink: " << sink
                   << ", want rotation: " << setting.want_rotation << ", mirror: " << setting.mirror;
    if (async_mode_) NotifyObservers("AddOrUpdateSink", [sink](VideoCapturerObserver& o) { o.OnSinkAdded(sink); });
    return 0;
  });
}

void VideoCapturerImpl::RemoveSink(CaptureFrameSink* sink) {
  const bool dispatched = Dispatched(GetType()) && !OnCaptureThread();
  if (dispatched) {
    // Nothing is delivered from here until the removal has run, so the
    // caller may free the sink when this returns.
    std::lock_guard<std::recursive_mutex> lock(delivery_mutex_);
    sink_removal_ = true;
  }
  Run(RTC_FROM_HERE_WITH_FUNCTION("RemoveSink"), dispatched, 0, [this, sink, dispatched] {
    broadcaster_.RemoveSink(sink);
    if (dispatched) {
      std::lock_guard<std::recursive_mutex> lock(delivery_mutex_);
      sink_removal_ = false;
    }
    VELA_LOG(INFO) << Tag() << "VideoCapturerImpl::RemoveSink, sink: " << sink;
    if (async_mode_) NotifyObservers("RemoveSink", [sink](VideoCapturerObserver& o) { o.OnSinkRemoved(sink); });
    return 0;
  });
}

void VideoCapturerImpl::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                        const rtc::VideoSinkWants& wants) {
  if (!sink) return;
  Run(RTC_FROM_HERE_WITH_FUNCTION("AddOrUpdateSink"), Dispatched(GetType()), 0, [this, sink, wants] {
    broadcaster_.BroadcasterAddOrUpdateSink(sink, wants);
    return 0;
  });
}

void VideoCapturerImpl::RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
  const bool dispatched = Dispatched(GetType()) && !OnCaptureThread();
  if (dispatched) {
    std::lock_guard<std::recursive_mutex> lock(delivery_mutex_);
    sink_removal_ = true;
  }
  Run(RTC_FROM_HERE_WITH_FUNCTION("RemoveSink"), dispatched, 0, [this, sink, dispatched] {
    broadcaster_.BroadcasterRemoveSink(sink);
    if (dispatched) {
      std::lock_guard<std::recursive_mutex> lock(delivery_mutex_);
      sink_removal_ = false;
    }
    return 0;
  });
}

void VideoCapturerImpl::MuteLocalVideo(bool mute) {
  VELA_LOG(INFO) << Tag() << "MuteLocalVideo, " << mute;
  muted_.store(mute);
}

void VideoCapturerImpl::RegisteVideoProcessing(VideoProcessing* processing) {
  Run(RTC_FROM_HERE_WITH_FUNCTION("RegisteVideoProcessing"), Dispatched(GetType()), 0, [this, processing] {
    VELA_LOG(INFO) << Tag() << "VideoCapturerImpl::RegisteVideoProcessing: " << processing;
    {
      std::lock_guard<std::mutex> lock(processing_mutex_);
      if (processing_) processing_->RegisterCallback(nullptr);
      processing_ = processing;
      if (processing_) processing_->RegisterCallback(processing_callback_.get());
    }
    if (UseCaptureDropper()) ResetDropper();
    if (async_mode_) {
      NotifyObservers("RegisteVideoProcessing",
                      [processing](VideoCapturerObserver& o) { o.OnVideoProcessingRegistered(processing); });
    }
    return 0;
  });
}

int VideoCapturerImpl::SetExternalVideoSource(bool enable, ExternalVideoSource* source) {
  VELA_LOG(INFO) << Tag() << "VideoCapturerImpl::SetExternalVideoSource, enable:" << enable;
  if (!enable) {
    std::lock_guard<std::mutex> lock(source_mutex_);
    if (source_) source_->RemoveSink(this);
    source_ = nullptr;
    return 0;
  }
  if (!source) {
    VELA_LOG(ERROR) << Tag() << "VideoCapturerImpl::SetExternalVideoSource, video source is null";
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(source_mutex_);
    if (source_ && source_ != source) source_->RemoveSink(this);
    source_ = source;
    source_->AddOrUpdateSink(this, SinkSetting{});
  }
  {
    // The source's frames are delivered even after an asynchronous Stop.
    std::lock_guard<std::recursive_mutex> lock(delivery_mutex_);
    stop_delivery_ = false;
  }
  // The camera stop is decided on the capture thread, where the capture
  // state is current (a posted IsCapturing would answer false at once).
  Run(RTC_FROM_HERE_WITH_FUNCTION("SetExternalVideoSource"), Dispatched(GetType()), 0, [this] {
    if (capturer_ && capturer_->IsCapturing()) StopBody();
    return 0;
  });
  return 0;
}

void VideoCapturerImpl::UpdatePreprocessingFps(int fps) {
  const vela::media::PublishConfig publish = Config()->GetPublishConfig();
  const vela::media::PublishConfig::StreamSpecs& specs =
      GetType() == kCaptureTypeCamera ? publish.camera : publish.screencast;
  int updated = 0;
  if (!specs.parameters.empty() && !specs.parameters_av1.empty()) {
    const int m = std::min(specs.parameters.front().framerate, specs.parameters_av1.front().framerate);
    updated = m <= 0 ? 0 : std::max(fps, m);
  }
  const int old = preprocessing_fps_.exchange(updated);
  if (old != updated) VELA_LOG(INFO) << Tag() << "Update preprocessing fps from " << old << " to " << updated;
}

}  // namespace zuv::base
