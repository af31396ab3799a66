// WebrtcVideoRendererImpl: the video sink a stream attaches to its first
// video track for every application view (VideoRenderTarget). Each frame is
// converted into (or wrapped as) a VideoRenderBuffer of the format the
// target asks for and handed over; the adapter reports the first rendered
// frame, rendered-size changes and render blocks to the stream observers
// it was given. In cache mode it renders nothing and only keeps the latest
// frame, so that a view attached later can show it at once.
//
// VideoRendererStream, its base, holds the observer list and the two frame
// clocks that the render-block check (RenderBlockCheckTask) reads.
//
// Threads: OnFrame runs on the frame producer's thread; observer events run
// on "zuv-sdk-app-observer-queue"; the block check on the SDK routine
// thread; every other operation may come from any thread. StopRender and a
// delivery exclude each other: after StopRender returns no buffer reaches
// the target.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/color_space.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "api/video/video_rotation.h"
#include "api/video/video_sink_interface.h"
#include "media_engine/rtc_base/queued_task.h"
#include "sdk/base/streams/video_render_target.h"

namespace vela::media {
class MvxConfig;
}

namespace zuv::base {

class StreamObserver;

class VideoRendererStream {
 public:
  VideoRendererStream() = default;
  virtual ~VideoRendererStream() = default;
  VideoRendererStream(const VideoRendererStream&) = delete;
  VideoRendererStream& operator=(const VideoRendererStream&) = delete;

  // An observer is held once (weakly); expired entries never match.
  virtual void AddObserver(std::weak_ptr<StreamObserver> observer);
  virtual void RemoveObserver(std::weak_ptr<StreamObserver> observer);
  virtual void OnRenderBlockChanged(bool blocked) {}
  virtual void OnFrameGap() {}
  // rtc::TimeMillis() of the last frame whose capture timestamp was not 0
  // (`rendered` true) or of the last frame at all (false); 0 before any.
  int64_t LastFrameTimeMs(bool rendered) const { return rendered ? last_render_time_ms_ : last_frame_time_ms_; }

 protected:
  // A copy of the list, taken under the lock, for posting events.
  std::vector<std::weak_ptr<StreamObserver>> ObserversCopy() const;
  // True when the list holds an entry for the same live object.
  bool HasObserverLocked(const std::shared_ptr<StreamObserver>& observer) const;

  mutable std::recursive_mutex observers_mutex_;
  std::vector<std::weak_ptr<StreamObserver>> observers_;  // guarded by observers_mutex_
  std::atomic<int64_t> last_frame_time_ms_{0};
  std::atomic<int64_t> last_render_time_ms_{0};
};

class WebrtcVideoRendererImpl : public rtc::VideoSinkInterface<webrtc::VideoFrame>, public VideoRendererStream {
 public:
  // `target` is not owned and must outlive the adapter's last frame (the
  // stream removes the adapter from the track before it lets the caller
  // free the target). `suppress_block_events`: block changes are tracked
  // but not reported. A null `config` means the process instance.
  WebrtcVideoRendererImpl(VideoRenderTarget* target,
                          bool mirror,
                          bool suppress_block_events,
                          std::shared_ptr<vela::media::MvxConfig> config,
                          bool cache_render);
  ~WebrtcVideoRendererImpl() override;

  void OnFrame(const webrtc::VideoFrame& frame) override;
  void AddObserver(std::weak_ptr<StreamObserver> observer) override;
  void OnRenderBlockChanged(bool blocked) override;

  // No buffer reaches the target after this returns (guarded delivery
  // only; without it delivery does not look at the flag).
  void StopRender();
  bool stopped() const;
  // Cache mode: the kept frame (buffer, rotation, colour space; RTP
  // timestamp and render time 0), or empty when none is kept.
  std::shared_ptr<webrtc::VideoFrame> GetCachedFrame() const;
  void ClearCachedFrame();

  // Set by the creating stream: the identity passed back in observer
  // events (the target's address), the detach key (the caller's renderer
  // object) and the stream's effective source mirror at attachment.
  void SetViewIdentity(int64_t view) { view_identity_ = view; }
  int64_t view_identity() const { return view_identity_; }
  void SetKey(const VideoRenderTarget* key) { key_ = key; }
  const VideoRenderTarget* key() const { return key_; }
  void SetSourceMirror(bool mirror) { source_mirror_ = mirror; }
  bool source_mirror() const { return source_mirror_; }
  bool cache_render() const { return cache_render_; }

 private:
  void DeliverFrame(const webrtc::VideoFrame& frame);
  void OnRendered(int64_t timestamp_us, int32_t width, int32_t height);
  void NotifyFirstFrameForObserver(const std::weak_ptr<StreamObserver>& observer);

  VideoRenderTarget* const target_;
  const bool mirror_;
  const bool suppress_block_events_;
  const std::shared_ptr<vela::media::MvxConfig> config_;
  const bool cache_render_;
  // kSdkConfig's video_pipeline_optimize, read at construction: zero-copy
  // I420 buffers and the mirror left to the target.
  bool zero_copy_ = false;
  std::atomic<int64_t> view_identity_{0};
  std::atomic<const VideoRenderTarget*> key_{nullptr};
  std::atomic<bool> source_mirror_{false};

  // Written on the frame producer's thread; read by AddObserver.
  std::atomic<int64_t> width_{0};
  std::atomic<int64_t> height_{0};
  // Frame producer's thread only.
  int32_t notified_width_ = 0;
  int32_t notified_height_ = 0;
  std::atomic<bool> first_frame_rendered_{false};

  std::mutex block_mutex_;
  bool render_blocked_ = false;     // guarded by block_mutex_
  int64_t last_block_time_ms_ = 0;  // guarded by block_mutex_

  mutable std::mutex frame_mutex_;
  bool stopped_ = false;  // guarded by frame_mutex_

  mutable std::mutex cache_mutex_;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> cached_buffer_;        // guarded by cache_mutex_
  webrtc::VideoRotation cached_rotation_ = webrtc::kVideoRotation_0;  // guarded by cache_mutex_
  webrtc::ColorSpace cached_color_space_;                             // guarded by cache_mutex_
};

// The render-block check of one adapter, run every period on the SDK
// routine thread (SdkThread::PostDelayedTask) until the adapter is gone:
// more than 1000 ms without a frame is a gap; a gap more than 3000 ms after
// the last timestamped frame is a block.
class RenderBlockCheckTask : public rtc::QueuedTask {
 public:
  static constexpr int kPeriodMs = 1000;

  explicit RenderBlockCheckTask(std::weak_ptr<VideoRendererStream> renderer) : renderer_(std::move(renderer)) {}
  bool Run() override;

 private:
  const std::weak_ptr<VideoRendererStream> renderer_;
};

}  // namespace zuv::base
