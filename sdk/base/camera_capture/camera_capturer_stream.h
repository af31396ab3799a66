// CameraStreamCapturer: the camera as a local stream's capturer (a
// VideoCapturerBase over the camera capture object), for
// LocalCapturerFactory::OpenCamera. Its formats are the device's; Start runs
// the camera at the chosen format and the base adapts and delivers frames.
//
// Threads: Start and Stop may be called from any thread, a sink's OnFrame
// included (the camera's module stop then finishes in the background; a
// Start racing such a stop from a third thread is not supported); frames
// arrive on the camera module's thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "sdk/base/camera_capture/camera_capturer.h"
#include "sdk/base/factory/video_capturer_base.h"

namespace zuv::base {

class CameraStreamCapturer : public VideoCapturerBase {
 public:
  explicit CameraStreamCapturer(std::shared_ptr<WebRtcVideoCapturer> camera);
  ~CameraStreamCapturer() override;

  // False when the camera does not start at `format`.
  bool Start(const cricket::VideoFormat& format) override;
  void Stop() override;

 private:
  class Tap : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
   public:
    explicit Tap(CameraStreamCapturer* owner) : owner_(owner) {}
    void OnFrame(const webrtc::VideoFrame& frame) override { owner_->Deliver(frame); }

   private:
    CameraStreamCapturer* const owner_;
  };
  void Deliver(const webrtc::VideoFrame& frame) { VideoCapturerBase::OnFrame(frame); }

  std::mutex mutex_;
  const std::shared_ptr<WebRtcVideoCapturer> camera_;  // calls under mutex_
  Tap tap_{this};
};

// The camera of unique id `id` as a stream capturer (its formats set), or
// null when it cannot be opened. For LocalCapturerFactory::OpenCamera.
std::unique_ptr<VideoCapturerBase> OpenCameraCapturer(const std::string& id, const MvxConfigPtr& config);

}  // namespace zuv::base
