// FrameCallbackSink: turns the media engine's video frames into the SDK's
// frame record and hands each one to a callback. Streams attach its receiver
// (a media engine video sink) to their video tracks; the receiver may outlive
// the sink but delivers nothing once the sink is gone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "sdk/base/video_frame.h"

namespace zuv::base {

class FrameCallbackSink {
 public:
  using Callback = std::function<void(const VideoFrame&)>;

  // The media engine's side. Every member is guarded by one lock, held also
  // while the callback runs: the callback must not call back into the sink.
  class Receiver : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
   public:
    // On the thread that produces frames. Dropped (not converted) while
    // stopped or without a callback.
    void OnFrame(const webrtc::VideoFrame& frame) override;
    void SetFrameFlag(bool flag);

   private:
    friend class FrameCallbackSink;
    void SetCallback(const Callback& callback);
    void SetStopped(bool stopped);

    std::mutex mutex_;
    bool stopped_ = false;
    bool frame_flag_ = false;
    Callback callback_;
  };

  FrameCallbackSink();
  // Stops the receiver: once this returns no callback runs or starts.
  virtual ~FrameCallbackSink();
  FrameCallbackSink(const FrameCallbackSink&) = delete;
  FrameCallbackSink& operator=(const FrameCallbackSink&) = delete;

  // Frames are dropped after Stop() until Start(); the callback stays set.
  virtual void Stop();
  virtual void Start();
  // Copied into every frame delivered from now on.
  virtual void SetFrameFlag(bool flag);
  void SetCallback(const Callback& callback);

  const std::shared_ptr<Receiver>& receiver() const { return receiver_; }

 private:
  std::shared_ptr<Receiver> receiver_;
};

}  // namespace zuv::base
