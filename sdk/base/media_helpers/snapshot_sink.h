// SnapshotSink: a one-shot video sink that turns the next suitable frame of
// a track into one still image in a requested pixel format (1 I420, 2 YV12,
// 3 BGRA) and hands it over as a VideoFrame record that owns its bytes, or
// reports the failure (type 3008) as an Exception. A sink has one outcome:
// after its first image or failure it ignores every frame.
//
// Threads: OnFrame() runs on the track's frame delivery thread (one call at
// a time); results are never delivered from inside OnFrame(): each is
// posted, with a copy of its callback, to the delivery thread behind the
// sink's ThreadProxy, so the callback may detach and destroy the sink.
// Destroying the sink drops a result not yet delivered and waits for a
// callback running on the delivery thread. The owner sets the callbacks and
// the stream mirror before attaching the sink.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/thread_proxy.h"
#include "sdk/base/runtime/video_frame.h"

namespace zuv::base {

class PeerConnectionDependencyFactory;

class SnapshotSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  static constexpr int32_t kSnapshotError = 3008;

  using SuccessCallback = std::function<void(std::shared_ptr<VideoFrame>)>;
  using FailureCallback = std::function<void(std::shared_ptr<Exception>)>;

  // Results go to the factory's signalling thread; the sink keeps the
  // factory (and with it that thread) alive. Without a thread (no factory,
  // or a null thread) the sink still converts but delivers nothing.
  SnapshotSink(int32_t format,
               bool mirror,
               std::shared_ptr<PeerConnectionDependencyFactory> thread_holder);
  // Results go to `delivery_thread`, which must outlive the sink.
  SnapshotSink(int32_t format, bool mirror, rtc::MessageThread* delivery_thread);
  ~SnapshotSink() override;

  SnapshotSink(const SnapshotSink&) = delete;
  SnapshotSink& operator=(const SnapshotSink&) = delete;

  // The stream's own mirror attribute: the image is flipped horizontally
  // when it differs from the request's mirror setting.
  void SetStreamMirror(bool value) { stream_mirror_ = value; }
  void SetOnSuccess(SuccessCallback callback) { on_success_ = std::move(callback); }
  void SetOnFailure(FailureCallback callback) { on_failure_ = std::move(callback); }

  // Until the first outcome: converts the frame (upright, mirrored when
  // asked) and posts the record. A native frame or an unknown format posts
  // a failure instead; either ends the sink. A size that cannot be computed
  // drops the frame with a warning and leaves the sink waiting.
  void OnFrame(const webrtc::VideoFrame& frame) override;

  bool done() const { return done_; }

 private:
  void PostFailure(const char* message);
  // Posts `callback(result)` (a copy of the callback) to the delivery thread.
  template <class Callback, class Result>
  void PostResult(const Callback& callback, Result result);

  bool done_ = false;
  const int32_t format_;
  const bool mirror_;
  bool stream_mirror_ = false;
  const std::shared_ptr<PeerConnectionDependencyFactory> thread_holder_;
  ProxyTaskGuard guard_;
  std::shared_ptr<ThreadProxy> proxy_;  // null without a delivery thread
  SuccessCallback on_success_;
  FailureCallback on_failure_;
};

}  // namespace zuv::base
