// ExternalVideoSourceImpl: the video source the application pushes raw I420
// planes or MJPEG pictures into. Each accepted picture is copied (or decoded)
// into a pooled I420 buffer on the pushing thread and handed to the capture
// thread, where it goes first to the media engine sinks (an adapted capturer
// feeding a published stream) and then, as a VideoCaptureFrame, to the SDK's
// capture-frame sinks (a video capturer with this source attached).
//
// One picture at a time waits for the capture thread: a picture pushed while
// the previous one is still waiting replaces it (the replaced one is dropped,
// as a camera drops frames its consumer is too slow for). This keeps a pusher
// running ahead of the capture thread from queueing without bound. While
// pictures come faster than one per kBurstIntervalUs, deliveries are spaced
// kBurstTickMs apart: the delivery task stays posted between them, so the
// pushes meanwhile wake nobody, and each picture replaces the one before in
// the same buffer. The capture thread never spins for the next picture: on
// a host with more runnable threads than cores, a thread spinning for one
// that is not running only keeps it off its core (the pusher's own share).
// At camera rates (tens of milliseconds apart) every picture is delivered at
// once.
//
// Pictures are written into pooled buffers, the one released last reused
// first: from 720p up, a picture and its copy source nearly fill the
// last-level cache, and a picture written into a buffer left alone for a
// push costs up to several times its copy, that memory having left the
// caches meanwhile. So a push whose previous picture still waits, untaken,
// drops it and writes its buffer at once (it would replace it anyway),
// unless a burst's tick comes before the new picture is ready: the waiting
// one is then left to that tick and the new one written into another buffer
// (a burst dropping at every push would leave its ticks nothing to take). A
// push coming while the capture thread delivers the previous picture waits
// up to kReuseWaitUs for that buffer (a delivery takes microseconds) rather
// than write another one, unless the picture is too large for the caches
// anyway (see ReusePays). Converting on the capture thread instead, from the
// caller's planes, would keep one buffer too, but the push could not return
// before that conversion (the caller may reuse its memory once the push
// returns): the pusher would wait for the thread's other tasks as well.
//
// Input is checked before anything is allocated or handed to the engine
// (which aborts on bad sizes): each refusal answers -1 and logs one ERROR
// line through a per-site rate limiter (the first failure of a site, then
// every 101st).
//
// Result codes of the deliver operations: 0 posted, -1 refused.
//
// Threads: DeliverI420Frame / DeliverMjpegFrame from any thread. Sink
// registration from any thread, a sink's own OnFrame included: the lists are
// under a lock and registration never waits for the capture thread (a caller
// holding a lock that a capture-thread task wants would deadlock on a
// synchronous call there). RemoveSink from another thread waits for a
// delivery running meanwhile, so once it returns the sink gets no more
// frames; removed from inside a delivery, the sink is skipped for the rest
// of it. The source may be destroyed on any thread, also from inside one of
// its sinks: frames still queued are dropped and a delivery running on the
// capture thread finishes before the destructor returns (or, when destroyed
// from that very delivery, stops after the current sink).
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "api/video/video_sink_interface.h"
#include "api/video/video_source_interface.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/ref_counted_object.h"
#include "sdk/base/capture/external_video_source.h"
#include "sdk/base/capture/video_capture_frame.h"
#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {

// Largest width or height a pushed picture may have.
inline constexpr int kMaxExternalFrameDimension = 8192;

// Logs the first event, then every 101st (a counter read and decremented at
// once; 0 or 1 logs and resets it to 101).
class LogRateLimiter {
 public:
  // True when this event should be logged.
  bool Allow();

 private:
  std::atomic<int32_t> counter_{0};
};

// A source whose frame buffers a pusher may fill itself: it converts straight
// into a pooled buffer and posts that, saving the copy DeliverI420Frame makes.
// Declared inline only, so a pusher reaches it by a cast without linking the
// source. Same threads as the delivery calls.
class InPlaceVideoFrameSource {
 public:
  // A pooled buffer of that size (contents undefined), or null for a side
  // <= 0 or > kMaxExternalFrameDimension or a failed allocation (logged).
  virtual rtc::scoped_refptr<webrtc::I420Buffer> CreateFrameBuffer(int width, int height) = 0;
  // Posts a buffer the caller filled: 0 posted, -1 for a null buffer or a
  // rotation other than 0, 90, 180 or 270 (logged).
  virtual int DeliverFrameBuffer(rtc::scoped_refptr<webrtc::I420Buffer> buffer, int rotation) = 0;

 protected:
  virtual ~InPlaceVideoFrameSource() = default;
};

class ExternalVideoSourceImpl : public ExternalVideoSource,
                                public rtc::VideoSourceInterface<webrtc::VideoFrame>,
                                public InPlaceVideoFrameSource {
 public:
  // `thread` (not owned) must outlive the source; `type` is answered by type().
  ExternalVideoSourceImpl(rtc::MessageThread* thread, int32_t type);
  ~ExternalVideoSourceImpl() override;
  ExternalVideoSourceImpl(const ExternalVideoSourceImpl&) = delete;
  ExternalVideoSourceImpl& operator=(const ExternalVideoSourceImpl&) = delete;

  // Capture-frame sinks.
  void AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) override;
  void RemoveSink(CaptureFrameSink* sink) override;
  // Media engine sinks.
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override;

  int32_t type() const override { return type_; }
  int32_t GetSourceType() const { return type_; }

  // Refused: width or height <= 0 or > kMaxExternalFrameDimension, a null
  // plane, a stride below its plane's width, a rotation other than 0, 90,
  // 180 or 270.
  int DeliverI420Frame(const uint8_t* y,
                       int stride_y,
                       const uint8_t* u,
                       int stride_u,
                       const uint8_t* v,
                       int stride_v,
                       int width,
                       int height,
                       int rotation) override;
  // Refused: no data or size <= 0, a header that does not parse or claims a
  // size out of range (checked before any buffer is made), a picture that
  // does not decode, a bad rotation.
  int DeliverMjpegFrame(const uint8_t* data, int size, int rotation) override;

  rtc::scoped_refptr<webrtc::I420Buffer> CreateFrameBuffer(int width, int height) override;
  int DeliverFrameBuffer(rtc::scoped_refptr<webrtc::I420Buffer> buffer, int rotation) override;

  // Frames posted and not yet delivered (tests).
  size_t pending() { return proxy_->size(); }
  // Buffers the pool holds, in use or free (tests).
  size_t pooled();

  // Free buffers of a size a push keeps beside the one it takes; more, left
  // over from pictures held downstream at once, go.
  static constexpr size_t kKeptFreeBuffers = 2;

  // Pictures arriving closer together than this are a burst, delivered
  // kBurstTickMs apart (the latest at each tick).
  static constexpr int64_t kBurstIntervalUs = 1000;
  static constexpr int kBurstTickMs = 10;
  // Longest a push waits for the capture thread to release the buffer of the
  // picture before it; far below what a cold buffer adds to a large picture.
  static constexpr int64_t kReuseWaitUs = 50;
  // The last-level cache assumed where the host does not tell it.
  static constexpr size_t kReuseFallbackCacheBytes = 8 << 20;
  // Whether a picture of that size and its copy source fit together in half
  // the last-level cache: larger ones miss it whichever buffer they write,
  // and their pushes do not wait for the previous one's.
  static bool ReusePays(int width, int height);
  // The last-level cache of the CPU (kReuseFallbackCacheBytes when unknown).
  static size_t LastLevelCacheBytes();

 private:
  // What the delivery closures share with the source: the liveness flag and
  // the sink lists.
  struct Core {
    std::mutex delivering;  // held by a running delivery
    std::atomic<bool> alive{true};
    std::mutex sinks_mutex;  // never held while a sink is called
    CapturerSinkBroadcaster broadcaster;  // guarded by sinks_mutex
    // The picture waiting for the capture thread, and whether a delivery
    // task that will take it is posted.
    std::mutex waiting_mutex;
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> waiting;  // guarded by waiting_mutex
    int waiting_rotation = 0;                               // guarded by waiting_mutex
    bool posted = false;                                    // guarded by waiting_mutex
    uint64_t replaced = 0;                                  // guarded by waiting_mutex
    int64_t last_arrival_us = 0;                            // guarded by waiting_mutex
    int64_t arrival_interval_us = -1;                       // guarded by waiting_mutex
    int64_t next_tick_us = 0;  // when the posted burst tick is due, 0 for none; guarded by waiting_mutex
    // Pictures handed to the capture thread that it still holds: the waiting
    // one and the one being delivered.
    std::atomic<int> held{0};
    // Where a delivery task re-posts itself; null once the source is going.
    std::mutex proxy_mutex;
    std::shared_ptr<ThreadProxy> proxy;  // guarded by proxy_mutex
  };
  // After a removal: waits for a delivery running on another thread.
  void WaitForDelivery();

  rtc::scoped_refptr<webrtc::I420Buffer> CreateBuffer(int width, int height);
  int DeliverFrameInternal(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int rotation);
  // Counts a picture dropped unsent (under the core's waiting_mutex).
  static void CountReplaced(Core& core);
  // Posts DeliverWaiting, after `delay_ms` when > 0.
  static void PostDelivery(const std::shared_ptr<Core>& core, int delay_ms);
  static void DeliverWaiting(const std::shared_ptr<Core>& core);
  static void Deliver(const std::shared_ptr<Core>& core,
                      const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer,
                      int rotation);

  rtc::MessageThread* const thread_;
  std::shared_ptr<ThreadProxy> proxy_;
  const int32_t type_;
  const std::shared_ptr<Core> core_;
  using PooledBuffer = rtc::RefCountedObject<webrtc::I420Buffer>;
  // A free pooled buffer of that size, the most recently handed out first;
  // null when none is free.
  rtc::scoped_refptr<webrtc::I420Buffer> TakeFreeBuffer(int width, int height);

  std::mutex pool_mutex_;
  // Handed out last at the back. Free while the pool holds the only
  // reference.
  std::vector<rtc::scoped_refptr<PooledBuffer>> pool_;  // guarded by pool_mutex_

  LogRateLimiter bad_input_log_;
  LogRateLimiter alloc_log_;
  LogRateLimiter mjpeg_size_log_;
  LogRateLimiter mjpeg_decode_log_;
};

// The creation function behind CaptureDeviceFactory::CreateExternalSource.
std::unique_ptr<ExternalVideoSource> CreateExternalVideoSource(rtc::MessageThread* thread, int32_t type);

// The capture record's default colour space: primaries, transfer and matrix
// unspecified (2), range invalid (0), as 0x02020200.
inline constexpr uint32_t kDefaultCaptureColorSpace = 0x02020200;
uint32_t PackedColorSpace(const VideoCaptureFrame& frame);

// Fill `frame` for an I420 buffer: kind 1, the buffer's size, `rotation`,
// now as capture time, the Y plane as data, a capture-path holder on the
// buffer (replacing any former one) and the default colour space. A null
// buffer leaves the record untouched and answers false.
bool FillCaptureFrameFromI420(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer,
                              VideoCaptureFrame& frame,
                              int rotation);
// The same for a buffer of any type: kind 4 for native, 1 for I420 (data =
// its Y plane), 5 for the type of value 5; any other type leaves the kind.
bool FillCaptureFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, VideoCaptureFrame& frame, int rotation);

}  // namespace zuv::base
