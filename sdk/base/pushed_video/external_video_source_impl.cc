#include "sdk/base/pushed_video/external_video_source_impl.h"

#include <stdio.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "api/video/i420_buffer.h"
#include "libyuv/convert.h"
#include "libyuv/planar_functions.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"

namespace zuv::base {

namespace {

constexpr int32_t kLogEvery = 101;

bool ValidRotation(int rotation) {
  return rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270;
}

bool ValidDimension(int value) {
  return value > 0 && value <= kMaxExternalFrameDimension;
}

void SetDefaultColorSpace(VideoCaptureFrame& frame) {
  // range, matrix, transfer, primaries
  frame.color_space[0] = 0;
  frame.color_space[1] = 2;
  frame.color_space[2] = 2;
  frame.color_space[3] = 2;
}

}  // namespace

bool LogRateLimiter::Allow() {
  const int32_t before = counter_.fetch_sub(1);
  if (before == 0 || before == 1) {
    counter_.store(kLogEvery);
    return true;
  }
  return false;
}

ExternalVideoSourceImpl::ExternalVideoSourceImpl(rtc::MessageThread* thread, int32_t type)
    : thread_(thread),
      proxy_(std::make_shared<ThreadProxy>(rtc::Location("ExternalVideoSourceImpl", __FILE__), thread)),
      type_(type),
      core_(std::make_shared<Core>()) {
  core_->proxy = proxy_;
}

ExternalVideoSourceImpl::~ExternalVideoSourceImpl() {
  // No delivery starts from here on.
  core_->alive = false;
  if (!thread_->IsCurrent()) {
    // Waits for a delivery that is running. On the capture thread we may be
    // inside one (it holds the lock on this very thread): it stops after the
    // current sink.
    std::lock_guard<std::mutex> lock(core_->delivering);
  }
  {
    std::lock_guard<std::mutex> lock(core_->proxy_mutex);
    core_->proxy = nullptr;
  }
  proxy_->ClearAll();
  proxy_.reset();
}

void ExternalVideoSourceImpl::AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) {
  if (!sink) return;
  std::lock_guard<std::mutex> lock(core_->sinks_mutex);
  core_->broadcaster.AddOrUpdateSink(sink, setting);
}

void ExternalVideoSourceImpl::RemoveSink(CaptureFrameSink* sink) {
  if (!sink) return;
  {
    std::lock_guard<std::mutex> lock(core_->sinks_mutex);
    core_->broadcaster.RemoveSink(sink);
  }
  WaitForDelivery();
}

void ExternalVideoSourceImpl::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                              const rtc::VideoSinkWants& wants) {
  if (!sink) return;
  std::lock_guard<std::mutex> lock(core_->sinks_mutex);
  core_->broadcaster.BroadcasterAddOrUpdateSink(sink, wants);
}

void ExternalVideoSourceImpl::RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
  if (!sink) return;
  {
    std::lock_guard<std::mutex> lock(core_->sinks_mutex);
    core_->broadcaster.BroadcasterRemoveSink(sink);
  }
  WaitForDelivery();
}

void ExternalVideoSourceImpl::WaitForDelivery() {
  // On the capture thread we may be inside the delivery itself.
  if (thread_->IsCurrent()) return;
  std::lock_guard<std::mutex> lock(core_->delivering);
}

rtc::scoped_refptr<webrtc::I420Buffer> ExternalVideoSourceImpl::TakeFreeBuffer(int width, int height) {
  // Free buffers of another size are not kept.
  std::erase_if(pool_, [&](const rtc::scoped_refptr<PooledBuffer>& b) {
    return b->HasOneRef() && (b->width() != width || b->height() != height);
  });
  for (auto it = pool_.rbegin(); it != pool_.rend(); ++it) {
    if (!(*it)->HasOneRef() || (*it)->width() != width || (*it)->height() != height) continue;
    rtc::scoped_refptr<PooledBuffer> buffer = *it;
    pool_.erase(std::next(it).base());
    // Nor more than kKeptFreeBuffers besides this one, those released
    // longest ago going first: the pictures a stalled consumer held at once
    // would otherwise stay allocated for the source's life.
    size_t free = static_cast<size_t>(
        std::count_if(pool_.begin(), pool_.end(), [](const auto& b) { return b->HasOneRef(); }));
    for (auto f = pool_.begin(); free > kKeptFreeBuffers && f != pool_.end();) {
      if ((*f)->HasOneRef()) {
        f = pool_.erase(f);
        --free;
      } else {
        ++f;
      }
    }
    pool_.push_back(buffer);
    return buffer;
  }
  return nullptr;
}

rtc::scoped_refptr<webrtc::I420Buffer> ExternalVideoSourceImpl::CreateBuffer(int width, int height) {
  // The previous picture's buffer (the pool's last), still in cache, is
  // written again when it can be: at once when that picture still waits for
  // the capture thread (this one would replace it anyway), after a short
  // wait while the capture thread delivers it; see the header. A picture too
  // large to stay in cache with its copy gains nothing by the wait.
  int64_t deadline_us = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(pool_mutex_);
      PooledBuffer* last = pool_.empty() ? nullptr : pool_.back().get();
      if (last && (last->width() != width || last->height() != height)) last = nullptr;
      bool wait = false;
      // `held` before the reference count: once it reads 0, the capture
      // thread has let go of its references.
      if (last && core_->held.load(std::memory_order_acquire) > 0 && !last->HasOneRef()) {
        rtc::scoped_refptr<webrtc::VideoFrameBuffer> dropped;
        bool untaken = false;
        {
          std::lock_guard<std::mutex> waiting_lock(core_->waiting_mutex);
          if (core_->waiting.get() == static_cast<webrtc::VideoFrameBuffer*>(last)) {
            untaken = true;
            // A burst's tick due before this picture is ready takes the
            // waiting one: left to it, this picture written elsewhere.
            const int64_t ready_us = rtc::TimeMicros() + std::max<int64_t>(core_->arrival_interval_us, 0);
            if (core_->next_tick_us == 0 || ready_us < core_->next_tick_us) {
              dropped = std::move(core_->waiting);
              core_->waiting = nullptr;
              core_->held.fetch_sub(1, std::memory_order_relaxed);
              CountReplaced(*core_);
            }
          }
        }
        // Being delivered: waited for a bounded time, then left alone.
        wait = !untaken && ReusePays(width, height) && (deadline_us == 0 || rtc::TimeMicros() < deadline_us);
      }
      if (!wait) {
        if (rtc::scoped_refptr<webrtc::I420Buffer> buffer = TakeFreeBuffer(width, height)) return buffer;
        rtc::scoped_refptr<PooledBuffer> buffer(new PooledBuffer(width, height));
        pool_.push_back(buffer);
        return buffer;
      }
    }
    if (deadline_us == 0) deadline_us = rtc::TimeMicros() + kReuseWaitUs;
    __builtin_ia32_pause();
  }
}

size_t ExternalVideoSourceImpl::pooled() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return pool_.size();
}

size_t ExternalVideoSourceImpl::LastLevelCacheBytes() {
  // The one this CPU shares with its neighbours, as sysfs gives it ("8192K");
  // the CPU identification's figure may cover caches of other cores.
  unsigned long size = 0;
  char unit = 0;
  if (FILE* f = fopen("/sys/devices/system/cpu/cpu0/cache/index3/size", "r")) {
    if (fscanf(f, "%lu%c", &size, &unit) < 1) size = 0;
    fclose(f);
  }
  if (unit == 'K') size <<= 10;
  if (unit == 'M') size <<= 20;
  return size > 0 ? size : kReuseFallbackCacheBytes;
}

bool ExternalVideoSourceImpl::ReusePays(int width, int height) {
  // Half the last-level cache: the rest of the process and the other cores
  // use it too.
  static const size_t budget = LastLevelCacheBytes() / 2;
  const size_t picture = static_cast<size_t>(width) * height * 3 / 2;
  return 2 * picture <= budget;
}

void ExternalVideoSourceImpl::CountReplaced(Core& core) {
  const uint64_t replaced = ++core.replaced;
  if (replaced % 300 == 1)
    VELA_LOG(WARNING) << "ExternalVideoSourceImpl: capture thread behind, pictures replaced unsent: " << replaced;
}

int ExternalVideoSourceImpl::DeliverI420Frame(const uint8_t* y,
                                              int stride_y,
                                              const uint8_t* u,
                                              int stride_u,
                                              const uint8_t* v,
                                              int stride_v,
                                              int width,
                                              int height,
                                              int rotation) {
  const int chroma_width = width > 0 ? (width + 1) / 2 : 0;
  if (!ValidDimension(width) || !ValidDimension(height) || !y || !u || !v || stride_y < width ||
      stride_u < chroma_width || stride_v < chroma_width || !ValidRotation(rotation)) {
    if (bad_input_log_.Allow()) {
      VELA_LOG(ERROR) << "ExternalVideoSourceImpl::DeliverI420Frame refused, width:" << width << ", height:" << height
                      << ", strides:" << stride_y << "/" << stride_u << "/" << stride_v
                      << ", planes:" << (y != nullptr) << (u != nullptr) << (v != nullptr)
                      << ", rotation:" << rotation;
    }
    return -1;
  }
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = CreateBuffer(width, height);
  if (!buffer) {
    if (alloc_log_.Allow()) {
      VELA_LOG(ERROR) << "alloc frame buffer failed. width:" << width << ", height:" << height;
    }
    return -1;
  }
  libyuv::I420Copy(y, stride_y, u, stride_u, v, stride_v, buffer->MutableDataY(), buffer->StrideY(),
                   buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), width,
                   height);
  return DeliverFrameInternal(std::move(buffer), rotation);
}

int ExternalVideoSourceImpl::DeliverMjpegFrame(const uint8_t* data, int size, int rotation) {
  if (!data || size <= 0 || !ValidRotation(rotation)) {
    if (bad_input_log_.Allow()) {
      VELA_LOG(ERROR) << "ExternalVideoSourceImpl::DeliverMjpegFrame refused, size:" << size
                      << ", data:" << (data != nullptr) << ", rotation:" << rotation;
    }
    return -1;
  }
  int width = 0;
  int height = 0;
  const int res = libyuv::MJPGSize(data, static_cast<size_t>(size), &width, &height);
  // The size is checked before any buffer is made for it.
  if (res != 0 || !ValidDimension(width) || !ValidDimension(height)) {
    if (mjpeg_size_log_.Allow()) {
      VELA_LOG(ERROR) << "Query MJPG size failed: " << res << ", res:" << width << "x" << height;
    }
    return -1;
  }
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = CreateBuffer(width, height);
  if (!buffer) {
    if (alloc_log_.Allow()) {
      VELA_LOG(ERROR) << "alloc frame buffer failed. width:" << width << ", height:" << height;
    }
    return -1;
  }
  const int decoded = libyuv::MJPGToI420(data, static_cast<size_t>(size), buffer->MutableDataY(), buffer->StrideY(),
                                         buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(),
                                         buffer->StrideV(), width, height, width, height);
  if (decoded != 0) {
    if (mjpeg_decode_log_.Allow()) {
      VELA_LOG(ERROR) << "MJPGToI420 failed: " << decoded << ", res:" << width << "x" << height;
    }
    return -1;
  }
  return DeliverFrameInternal(std::move(buffer), rotation);
}

rtc::scoped_refptr<webrtc::I420Buffer> ExternalVideoSourceImpl::CreateFrameBuffer(int width, int height) {
  if (!ValidDimension(width) || !ValidDimension(height)) {
    if (bad_input_log_.Allow()) {
      VELA_LOG(ERROR) << "ExternalVideoSourceImpl::CreateFrameBuffer refused, width:" << width << ", height:" << height;
    }
    return nullptr;
  }
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = CreateBuffer(width, height);
  if (!buffer && alloc_log_.Allow()) {
    VELA_LOG(ERROR) << "alloc frame buffer failed. width:" << width << ", height:" << height;
  }
  return buffer;
}

int ExternalVideoSourceImpl::DeliverFrameBuffer(rtc::scoped_refptr<webrtc::I420Buffer> buffer, int rotation) {
  if (!buffer || !ValidRotation(rotation)) {
    if (bad_input_log_.Allow()) {
      VELA_LOG(ERROR) << "ExternalVideoSourceImpl::DeliverFrameBuffer refused, buffer:" << (buffer != nullptr)
                      << ", rotation:" << rotation;
    }
    return -1;
  }
  return DeliverFrameInternal(std::move(buffer), rotation);
}

int ExternalVideoSourceImpl::DeliverFrameInternal(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int rotation) {
  {
    std::lock_guard<std::mutex> lock(core_->waiting_mutex);
    const int64_t now_us = rtc::TimeMicros();
    core_->arrival_interval_us = core_->last_arrival_us ? now_us - core_->last_arrival_us : -1;
    core_->last_arrival_us = now_us;
    if (core_->waiting)
      CountReplaced(*core_);
    else
      core_->held.fetch_add(1, std::memory_order_relaxed);
    core_->waiting = std::move(buffer);
    core_->waiting_rotation = rotation;
    if (core_->posted) return 0;
    core_->posted = true;
  }
  PostDelivery(core_, 0);
  return 0;
}

void ExternalVideoSourceImpl::PostDelivery(const std::shared_ptr<Core>& core, int delay_ms) {
  // The closure holds the shared core, never the source: a source destroyed
  // meanwhile leaves it a no-op (and the proxy's clear drops it unrun). It
  // holds the proxy too: a delivery the thread has taken from its queue is
  // dispatched through it after the destructor let go.
  std::lock_guard<std::mutex> lock(core->proxy_mutex);
  if (core->proxy)
    core->proxy->PostClosure(rtc::Location("DeliverFrameInternal", __FILE__),
                             [core, proxy = core->proxy] { DeliverWaiting(core); }, delay_ms);
}

void ExternalVideoSourceImpl::DeliverWaiting(const std::shared_ptr<Core>& core) {
  const int64_t start_us = rtc::TimeMicros();
  for (;;) {
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
    int rotation = 0;
    {
      std::lock_guard<std::mutex> lock(core->waiting_mutex);
      buffer = std::move(core->waiting);
      core->waiting = nullptr;
      rotation = core->waiting_rotation;
      core->next_tick_us = 0;
    }
    if (buffer) {
      Deliver(core, buffer, rotation);
      // Released at once: the pusher's next picture then reuses this
      // buffer, still in cache, rather than a colder one.
      buffer = nullptr;
      core->held.fetch_sub(1, std::memory_order_release);
    }
    {
      std::lock_guard<std::mutex> lock(core->waiting_mutex);
      if (!core->alive) {
        core->posted = false;
        return;
      }
      // In a burst the next delivery waits for the burst's next tick: the
      // task stays posted, so the pushes meanwhile wake nobody, and each
      // replaces the one before in the same buffer. A burst is over once
      // no picture came for kBurstIntervalUs.
      const int64_t now_us = rtc::TimeMicros();
      if (core->arrival_interval_us >= 0 && core->arrival_interval_us < kBurstIntervalUs &&
          now_us - core->last_arrival_us < kBurstIntervalUs) {
        core->next_tick_us = now_us + kBurstTickMs * 1000;
        break;
      }
      if (!core->waiting) {
        core->posted = false;
        return;
      }
    }
    // Another picture came meanwhile, not in a burst: taken at once while
    // this task has run for less than kBurstIntervalUs, then queued behind
    // whatever else waits for this thread, so a steady pusher never starves
    // it. Posting from the thread itself wakes nobody.
    if (rtc::TimeMicros() - start_us >= kBurstIntervalUs) {
      PostDelivery(core, 0);
      return;
    }
  }
  PostDelivery(core, kBurstTickMs);
}

void ExternalVideoSourceImpl::Deliver(const std::shared_ptr<Core>& core,
                                      const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer,
                                      int rotation) {
  std::lock_guard<std::mutex> lock(core->delivering);
  if (!core->alive) return;
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_timestamp_rtp(0)
                                 .set_timestamp_ms(rtc::TimeMillis())
                                 .set_rotation(static_cast<webrtc::VideoRotation>(rotation))
                                 .build();
  // Copies: a sink may change the lists from inside its OnFrame. A sink
  // removed meanwhile (from inside this delivery) is skipped.
  CapturerSinkBroadcaster::SinkWantsList engine_sinks;
  std::vector<CapturerSinkBroadcaster::SinkEntry> sinks;
  {
    std::lock_guard<std::mutex> lock(core->sinks_mutex);
    engine_sinks = CollectSinkWants(core->broadcaster);
    sinks = core->broadcaster.Sinks();
  }
  auto engine_listed = [&core](CapturerSinkBroadcaster::WebrtcSink* sink) {
    std::lock_guard<std::mutex> lock(core->sinks_mutex);
    for (const auto& entry : CollectSinkWants(core->broadcaster))
      if (entry.first == sink) return true;
    return false;
  };
  auto listed = [&core](CaptureFrameSink* sink) {
    std::lock_guard<std::mutex> lock(core->sinks_mutex);
    for (const auto& entry : core->broadcaster.Sinks())
      if (entry.sink == sink) return true;
    return false;
  };
  for (const auto& entry : engine_sinks) {
    if (!core->alive) return;
    if (engine_listed(entry.first)) entry.first->OnFrame(frame);
  }
  if (sinks.empty()) return;
  VideoCaptureFrame record;
  FillCaptureFrame(buffer, record, rotation);
  for (const auto& entry : sinks) {
    if (!core->alive) return;
    if (listed(entry.sink)) entry.sink->OnFrame(record);
  }
}

std::unique_ptr<ExternalVideoSource> CreateExternalVideoSource(rtc::MessageThread* thread, int32_t type) {
  if (!thread) {
    VELA_LOG(ERROR) << "CreateExternalVideoSource: no capture thread";
    return nullptr;
  }
  return std::make_unique<ExternalVideoSourceImpl>(thread, type);
}

uint32_t PackedColorSpace(const VideoCaptureFrame& frame) {
  return uint32_t{frame.color_space[3]} << 24 | uint32_t{frame.color_space[2]} << 16 |
         uint32_t{frame.color_space[1]} << 8 | uint32_t{frame.color_space[0]};
}

bool FillCaptureFrameFromI420(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer,
                              VideoCaptureFrame& frame,
                              int rotation) {
  if (!buffer) return false;
  frame.type = kCaptureFrameI420;
  frame.width = buffer->width();
  frame.height = buffer->height();
  frame.rotation = rotation;
  frame.timestamp_ms = rtc::TimeMillis();
  frame.data = buffer->DataY();
  frame.holder = std::make_shared<FrameBufferHolder>(std::move(buffer), kCaptureFrameHolderType);
  SetDefaultColorSpace(frame);
  return true;
}

bool FillCaptureFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, VideoCaptureFrame& frame, int rotation) {
  if (!buffer) return false;
  switch (static_cast<int>(buffer->type())) {
    case static_cast<int>(webrtc::VideoFrameBuffer::Type::kNative):
      frame.type = kCaptureFrameNative;
      frame.data = nullptr;
      break;
    case static_cast<int>(webrtc::VideoFrameBuffer::Type::kI420):
      frame.type = kCaptureFrameI420;
      // An I420 buffer is its own view; the holder keeps it alive.
      frame.data = buffer->GetI420()->DataY();
      break;
    case kCaptureFrameNative2:
      frame.type = kCaptureFrameNative2;
      break;
    default:
      break;
  }
  frame.width = buffer->width();
  frame.height = buffer->height();
  frame.rotation = rotation;
  frame.timestamp_ms = rtc::TimeMillis();
  frame.holder = std::make_shared<FrameBufferHolder>(std::move(buffer), kCaptureFrameHolderType);
  SetDefaultColorSpace(frame);
  return true;
}

}  // namespace zuv::base
