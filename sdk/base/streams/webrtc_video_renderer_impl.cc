/*
 * Turns a track's frames into buffers for one target and turns the outcome into observer events.
 * OnFrame either stores the frame (cache mode) or, under frame_mutex_, passes it to DeliverFrame,
 * which wraps or converts it and then calls OnRendered. OnRendered posts size and first-frame
 * events, advances the two frame clocks and ends a block. RenderBlockCheckTask reads those clocks
 * from its own thread and starts a block. frame_mutex_ is the outer lock: the observer and block
 * locks are taken while it is held, so no code may take it while holding either of them.
 */
#include "sdk/base/streams/webrtc_video_renderer_impl.h"

#include <utility>

#include "api/video/i420_buffer.h"
#include "common_video/libyuv/include/webrtc_libyuv.h"
#include "libyuv/planar_functions.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream.h"

namespace zuv::base {
namespace {

// kUnknown stands for every value that is not a known layout, kVideoRenderBufferNone included;
// DeliverFrame drops the frame on it.
webrtc::VideoType ToVideoType(int32_t buffer_type) {
  switch (buffer_type) {
    case kVideoRenderBufferI420:
      return webrtc::VideoType::kI420;
    case kVideoRenderBufferYV12:
      return webrtc::VideoType::kYV12;
    case kVideoRenderBufferBGRA:
      return webrtc::VideoType::kBGRA;
    default:
      return webrtc::VideoType::kUnknown;
  }
}

// Posts `call` once per observer still alive when the task runs; each task
// locks its own entry, so an observer gone by then is skipped.
template <class Call>
void PostToObservers(const char* caller, std::vector<std::weak_ptr<StreamObserver>> observers, Call call) {
  for (auto& weak : observers) {
    // Each task owns its weak pointer and a copy of `call`. The calls passed in this file capture
    // plain numbers and no adapter pointer, so an event may still run after the adapter is
    // destroyed.
    SdkThread::Post2App(caller, [weak = std::move(weak), call] {
      if (std::shared_ptr<StreamObserver> observer = weak.lock())
        call(*observer);
    });
  }
}

}  // namespace

void VideoRendererStream::AddObserver(std::weak_ptr<StreamObserver> observer) {
  VELA_TRACE_LOGGER("VideoRendererStream::AddObserver", this);
  // Entries are compared by the object they lock to, so an observer that has already expired has
  // no identity to compare and is ignored.
  std::shared_ptr<StreamObserver> live = observer.lock();
  if (!live)
    return;
  std::lock_guard<std::recursive_mutex> lock(observers_mutex_);
  if (!HasObserverLocked(live))
    observers_.push_back(std::move(observer));
}

void VideoRendererStream::RemoveObserver(std::weak_ptr<StreamObserver> observer) {
  VELA_TRACE_LOGGER("VideoRendererStream::RemoveObserver", this);
  std::shared_ptr<StreamObserver> live = observer.lock();
  if (!live)
    return;
  std::lock_guard<std::recursive_mutex> lock(observers_mutex_);
  // An expired entry locks to null, which never equals `live`, so only the given observer's entry
  // goes and the order of the others is kept.
  std::erase_if(observers_, [&](const std::weak_ptr<StreamObserver>& entry) { return entry.lock() == live; });
}

std::vector<std::weak_ptr<StreamObserver>> VideoRendererStream::ObserversCopy() const {
  // Callers post from the copy, so the list lock is not held while tasks are queued.
  std::lock_guard<std::recursive_mutex> lock(observers_mutex_);
  return observers_;
}

bool VideoRendererStream::HasObserverLocked(const std::shared_ptr<StreamObserver>& observer) const {
  // Call with observers_mutex_ held and a non-null observer: expired entries lock to null and
  // would match a null argument.
  for (const auto& entry : observers_)
    if (entry.lock() == observer)
      return true;
  return false;
}

WebrtcVideoRendererImpl::WebrtcVideoRendererImpl(VideoRenderTarget* target,
                                                 bool mirror,
                                                 bool suppress_block_events,
                                                 std::shared_ptr<vela::media::MvxConfig> config,
                                                 bool cache_render)
    : target_(target),
      mirror_(mirror),
      suppress_block_events_(suppress_block_events),
      config_(std::move(config)),
      cache_render_(cache_render) {
  VELA_LOG(INFO) << "WebrtcVideoRendererImpl ctor";
  // A caching adapter stops here: it never calls its target, so it reads no config and leaves the
  // target's mirror untouched.
  if (cache_render_) {
    VELA_LOG(INFO) << "WebrtcVideoRendererImpl cache render ";
    return;
  }
  std::shared_ptr<vela::media::MvxConfig> config_in_use = vela::media::GetMvxConfig(config_);
  // Read once: a later change of the option affects only adapters created after it.
  zero_copy_ =
      config_in_use->WithLock([](const vela::media::MvxConfig& c) { return c.kSdkConfig.video_pipeline_optimize; });
  // In zero-copy mode the frame's planes cannot be flipped in place, so the target is told to
  // mirror, here before its first frame.
  if (zero_copy_ && target_)
    target_->SetMirror(mirror_);
}

WebrtcVideoRendererImpl::~WebrtcVideoRendererImpl() {
  VELA_LOG(INFO) << "~WebrtcVideoRendererImpl dtor";
}

void WebrtcVideoRendererImpl::OnFrame(const webrtc::VideoFrame& frame) {
  if (cache_render_) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    // Keeps a reference to the frame's buffer and copies no pixels; the previous buffer is
    // released by the assignment.
    cached_buffer_ = frame.video_frame_buffer();
    cached_rotation_ = frame.rotation();
    if (frame.color_space())
      cached_color_space_ = *frame.color_space();
    return;
  }
  // Delivery holds the lock in both render modes: once StopRender returns no
  // frame is being or will be handed to the target, so a stream dropped on
  // an engine thread can stop its adapters there and the application may
  // free its renderer at once.
  std::lock_guard<std::mutex> lock(frame_mutex_);
  if (!stopped_)
    DeliverFrame(frame);
}

// Runs with frame_mutex_ held, and that mutex is not recursive: a target must not call StopRender
// or stopped() on this adapter from BufferType, SetMirror or RenderBuffer. Every early return
// below skips OnRendered, so a dropped frame moves neither clock and raises no event.
void WebrtcVideoRendererImpl::DeliverFrame(const webrtc::VideoFrame& frame) {
  if (!target_)
    return;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> source = frame.video_frame_buffer();
  if (!source)
    return;
  // Asked before any conversion, so a target that wants no frames costs no pixel work.
  const int32_t buffer_type = target_->BufferType(frame);
  const webrtc::VideoType type = ToVideoType(buffer_type);
  if (type == webrtc::VideoType::kUnknown)
    return;
  const size_t size = webrtc::CalcBufferSize(type, frame.width(), frame.height());
  if (size == 0) {
    VELA_LOG(WARNING) << " calc buffer size error, videoType=" << static_cast<int>(type) << ", width=" << frame.width()
                      << ", height=" << frame.height();
    return;
  }
  // The latest size, replayed to observers added later. It is stored before the native check, but
  // NotifyFirstFrameForObserver also requires first_frame_rendered_, so a native frame alone
  // announces nothing.
  width_ = frame.width();
  height_ = frame.height();
  if (source->type() == webrtc::VideoFrameBuffer::Type::kNative) {
    VELA_LOG(WARNING) << "native type is not supported";
    return;
  }
  // The rotation in degrees goes along with the buffer; the pixels are not turned, and width and
  // height stay those of the unrotated picture.
  const int16_t rotation = static_cast<int16_t>(frame.rotation());
  const int64_t timestamp_us = frame.timestamp_us();

  // Only an I420 request can be met with the frame's own planes; the other layouts need a
  // conversion and go on to the copying path.
  if (zero_copy_ && type == webrtc::VideoType::kI420) {
    // Comparing first avoids a call per frame, and gives the mirror back to a target whose setting
    // was changed elsewhere in the meantime.
    if (mirror_ != target_->IsMirror())
      target_->SetMirror(mirror_);
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = source->ToI420();
    if (!i420)
      return;
    // The record describes the buffer's own planes and keeps it alive.
    auto buffer = std::make_unique<BufferedVideoFrame>(i420, rotation, timestamp_us);
    target_->RenderBuffer(std::move(buffer));
    OnRendered(timestamp_us, i420->width(), i420->height());
    return;
  }

  rtc::scoped_refptr<webrtc::I420BufferInterface> image = source->ToI420();
  if (!image)
    return;
  // The source planes are read-only here and may be shared with other sinks, so the flip goes into
  // a new buffer with the same strides.
  if (mirror_) {
    rtc::scoped_refptr<webrtc::I420Buffer> mirrored = webrtc::I420Buffer::Create(
        image->width(), image->height(), image->StrideY(), image->StrideU(), image->StrideV());
    libyuv::I420Mirror(image->DataY(), image->StrideY(), image->DataU(), image->StrideU(), image->DataV(),
                       image->StrideV(), mirrored->MutableDataY(), mirrored->StrideY(), mirrored->MutableDataU(),
                       mirrored->StrideU(), mirrored->MutableDataV(), mirrored->StrideV(), image->width(),
                       image->height());
    image = mirrored;
  }
  // Only a carrier for ConvertFromI420, which takes a VideoFrame; the time the target sees is
  // timestamp_us, passed to the record below.
  const webrtc::VideoFrame temporary = webrtc::VideoFrame::Builder()
                                           .set_video_frame_buffer(image)
                                           .set_timestamp_rtp(0)
                                           .set_timestamp_ms(frame.render_time_ms())
                                           .set_rotation(frame.rotation())
                                           .build();
  uint8_t* bytes = new uint8_t[size];
  // The 0 asks for tightly packed rows, which the strides and offsets set below rely on.
  webrtc::ConvertFromI420(temporary, type, 0, bytes);
  const int width = image->width();
  const int height = image->height();
  auto buffer = std::make_unique<BufferedVideoFrame>(bytes, width, height, buffer_type, rotation, timestamp_us);
  if (type == webrtc::VideoType::kI420) {
    // Chroma sizes round up so that odd pictures keep their last column and row. For 5x3 the
    // chroma planes are 3x2: U starts at 15, V at 15 + 6 = 21, and the data ends at 27. The 64-bit
    // types keep the products from overflowing int.
    const int64_t chroma_width = (width + 1) / 2;
    const int64_t chroma_height = (height + 1) / 2;
    buffer->y_offset = 0;
    buffer->y_stride = width;
    buffer->u_offset = static_cast<int64_t>(width) * height;
    buffer->u_stride = chroma_width;
    buffer->v_offset = buffer->u_offset + chroma_height * chroma_width;
    buffer->v_stride = chroma_width;
  }
  target_->RenderBuffer(std::move(buffer));
  OnRendered(timestamp_us, width, height);
}

void WebrtcVideoRendererImpl::OnRendered(int64_t timestamp_us, int32_t width, int32_t height) {
  // The notified size starts at 0x0, so the first delivery always reports a size change, and does
  // so before the first-frame event.
  if (width != notified_width_ || height != notified_height_) {
    const int32_t old_width = notified_width_;
    const int32_t old_height = notified_height_;
    PostToObservers("WebrtcVideoRendererImpl::OnRenderedVideoSizeChanged", ObserversCopy(),
                    [=](StreamObserver& o) { o.OnRenderedVideoSizeChanged(width, height, old_width, old_height); });
    notified_width_ = width;
    notified_height_ = height;
  }
  if (!first_frame_rendered_) {
    const int64_t view = view_identity_;
    PostToObservers("WebrtcVideoRendererImpl::OnFirstVideoFrameRendered", ObserversCopy(),
                    [=](StreamObserver& o) { o.OnFirstVideoFrameRendered(view, width, height); });
    first_frame_rendered_ = true;
    VELA_LOG(INFO) << "WebrtcVideoRendererImpl::OnRendered first frame rendered";
  }
  const int64_t now = rtc::TimeMillis();
  last_frame_time_ms_ = now;
  // A frame with timestamp 0 advances only the frame clock. If no timestamped frame ever comes,
  // the render clock stays 0 and the block check never declares a block.
  if (timestamp_us != 0)
    last_render_time_ms_ = now;
  // Every delivery tries to end a block; when none is active the call returns at the state
  // comparison.
  OnRenderBlockChanged(false);
}

void WebrtcVideoRendererImpl::AddObserver(std::weak_ptr<StreamObserver> observer) {
  VELA_LOG(INFO) << "WebrtcVideoRendererImpl::AddObserver";
  std::shared_ptr<StreamObserver> live = observer.lock();
  if (!live)
    return;
  {
    std::lock_guard<std::recursive_mutex> lock(observers_mutex_);
    // Returning here also skips the replay below, so adding an observer twice does not repeat its
    // first-frame event.
    if (HasObserverLocked(live))
      return;
    observers_.push_back(observer);
  }
  // Called after the list lock is released. An observer added after the first frame would
  // otherwise never hear of it.
  NotifyFirstFrameForObserver(observer);
}

void WebrtcVideoRendererImpl::NotifyFirstFrameForObserver(const std::weak_ptr<StreamObserver>& observer) {
  // Written on the frame thread; a first frame racing this call may be
  // replayed as well as raised, never lost.
  const int64_t width = width_;
  const int64_t height = height_;
  // The replay carries the latest size, not that of the first frame: after 640x360 and then
  // 320x180, a late observer hears 320x180.
  if (!first_frame_rendered_ || width == 0 || height == 0)
    return;
  VELA_LOG(INFO) << "notify first frame:, " << width << "x" << height;
  const int64_t view = view_identity_;
  PostToObservers("WebrtcVideoRendererImpl::NotifyFirstFrameForObserver", {observer}, [=](StreamObserver& o) {
    o.OnFirstVideoFrameRendered(view, static_cast<int32_t>(width), static_cast<int32_t>(height));
  });
}

// Reached from the frame thread with false and from the block check with true, hence the separate
// block_mutex_.
void WebrtcVideoRendererImpl::OnRenderBlockChanged(bool blocked) {
  {
    std::lock_guard<std::mutex> lock(block_mutex_);
    if (blocked == render_blocked_)
      return;
    const int64_t now = rtc::TimeMillis();
    // Measured from the start of the last block, so a block lasts at least a second. With a block
    // at 103500, a frame at 104000 (500 ms) changes nothing and one at 104700 (1200 ms) ends it. A
    // refused change is not remembered; the next frame or check tries again.
    if (now - last_block_time_ms_ <= 999)
      return;
    VELA_LOG(INFO) << "WebrtcVideoRendererImpl::OnRenderBlockChanged " << blocked;
    render_blocked_ = blocked;
    if (blocked)
      last_block_time_ms_ = now;
  }
  // Checked after the state is updated, so suppression silences observers but leaves tracking and
  // logging the same.
  if (suppress_block_events_)
    return;
  const int64_t view = view_identity_;
  PostToObservers("WebrtcVideoRendererImpl::OnRenderBlockChanged", ObserversCopy(),
                  [=](StreamObserver& o) { o.OnRenderBlockChanged(view, blocked); });
}

void WebrtcVideoRendererImpl::StopRender() {
  // Waits for a delivery in progress to finish. The flag is never cleared, so a stopped adapter
  // stays stopped.
  std::lock_guard<std::mutex> lock(frame_mutex_);
  stopped_ = true;
}

bool WebrtcVideoRendererImpl::stopped() const {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return stopped_;
}

std::shared_ptr<webrtc::VideoFrame> WebrtcVideoRendererImpl::GetCachedFrame() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (!cached_buffer_)
    return nullptr;
  return std::make_shared<webrtc::VideoFrame>(webrtc::VideoFrame::Builder()
                                                  .set_video_frame_buffer(cached_buffer_)
                                                  .set_timestamp_rtp(0)
                                                  .set_timestamp_ms(0)
                                                  .set_rotation(cached_rotation_)
                                                  .set_color_space(cached_color_space_)
                                                  .build());
}

void WebrtcVideoRendererImpl::ClearCachedFrame() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // Dropping the buffer is enough to empty the cache, since GetCachedFrame tests it alone.
  cached_buffer_ = nullptr;
}

bool RenderBlockCheckTask::Run() {
  // The strong reference keeps the adapter alive for the whole run. Returning true ends the
  // periodic task, false keeps it going.
  std::shared_ptr<VideoRendererStream> renderer = renderer_.lock();
  if (!renderer)
    return true;
  // The frame clock starts at 0, so an adapter that has had no frame yet also counts as being in a
  // gap.
  if (rtc::TimeMillis() - renderer->LastFrameTimeMs(false) > 1000) {
    renderer->OnFrameGap();
    const int64_t rendered = renderer->LastFrameTimeMs(true);
    // A block needs both clocks to be stale. With the last timestamped frame at 100000, a check at
    // 102000 finds only a gap and one at 103500 a block. Untimed frames that keep arriving hold
    // the frame clock fresh and so prevent it.
    if (rendered > 0 && rtc::TimeMillis() - rendered > 3000)
      renderer->OnRenderBlockChanged(true);
  }
  return false;
}

}  // namespace zuv::base
