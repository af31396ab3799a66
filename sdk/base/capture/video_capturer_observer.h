// VideoCapturerObserver: what the owners of a video capturer (the device
// unit, the conference clients) learn from it: control results, answers to
// the capability questions, sink and processing changes, capture errors and
// event tracks, and the screen capturer's own notifications.
//
// Threads: the capturer calls observers only on the SDK's application
// observer queue ("zuv-sdk-app-observer-queue"), never on the capture thread,
// and holds them by weak reference. Every operation has an empty default.
#pragma once

#include <stdint.h>

#include <string>

namespace zuv::base {

class CaptureFrameSink;
class VideoProcessing;

class VideoCapturerObserver {
 public:
  virtual ~VideoCapturerObserver() = default;

  // Control results (asynchronous mode only): 0, -101, -103 or -104.
  virtual void OnOpened(int result) {}
  virtual void OnStarted(int result) {}
  virtual void OnStopped(int result) {}
  virtual void OnClosed(int result) {}
  // Answers of IsCapturing and IsFormatSupport (asynchronous mode only).
  virtual void OnCapturingChecked(bool capturing) {}
  virtual void OnFormatSupportChecked(int width, int height, int fps, bool supported) {}
  // Sent right after OnOpened: 1280x720 and 1920x1080 at 15 fps.
  virtual void OnResolutionSupport(bool support720, bool support1080) {}
  virtual void OnSinkAdded(CaptureFrameSink* sink) {}
  virtual void OnSinkRemoved(CaptureFrameSink* sink) {}
  virtual void OnVideoProcessingRegistered(VideoProcessing* processing) {}
  // 0 capture success, -101 failure, -102 start failed (12009), -105 no
  // frame captured, -106 annotation event, -110 device error (12003),
  // -112/-113 suspend began/ended.
  virtual void OnCapturerError(int code, const std::string& message) {}
  // `module` is always "video_device".
  virtual void OnVideoCaptureEventTracking(const std::string& module,
                                           int code,
                                           const std::string& event,
                                           const std::string& value) {}
  // Sent by the screen capturer to the observers forwarded to it.
  virtual void OnScreenCaptureRegionChanged(int32_t x, int32_t y, int32_t width, int32_t height) {}
  virtual void OnScreenCaptureTypeChanged(int type) {}
};

}  // namespace zuv::base
