// CaptureDeviceFactoryImpl: the devices layer's CaptureDeviceFactory. It
// makes the camera capturer (CameraCapturerImpl), the screen and window
// capturer (ScreenCapturerImpl), camera device sources (a CameraFormatSelector
// over the given formats), the camera's format watcher
// (CameraCapturerWatcher) and external sources (ExternalVideoSourceImpl).
// Linking this unit installs one at load time when no factory is installed
// yet (InstallIfNone); tests install their own with SetCaptureDeviceFactory.
//
// Threads: the Create calls run on the threads CaptureDeviceFactory names;
// the factory keeps no state besides its fixed watch period.
#pragma once

#include <memory>
#include <vector>

#include "sdk/base/camera_capture/camera_capturer_watcher.h"
#include "sdk/base/capture/device_video_capturer.h"

namespace zuv::base {

class CaptureDeviceFactoryImpl : public CaptureDeviceFactory {
 public:
  // `watch_period_ms`: the camera watcher's check period.
  explicit CaptureDeviceFactoryImpl(int watch_period_ms = kCameraWatchPeriodMs);

  std::unique_ptr<DeviceCapturer> CreateCameraCapturer(rtc::MessageThread* thread,
                                                       CaptureObserver* events,
                                                       const MvxConfigPtr& config) override;
  std::unique_ptr<DeviceCapturer> CreateScreenCapturer(rtc::MessageThread* thread,
                                                       CaptureObserver* events,
                                                       const MvxConfigPtr& config) override;
  std::shared_ptr<CameraDeviceSource> CreateCameraDeviceSource(const std::vector<cricket::VideoFormat>& formats,
                                                               const MvxConfigPtr& config) override;
  std::unique_ptr<VideoCapturerWatcher> CreateFormatWatcher(rtc::MessageThread* thread,
                                                            VideoCapturerImpl* capturer,
                                                            const cricket::VideoFormat* desired,
                                                            CaptureFormatResult result,
                                                            const MvxConfigPtr& config) override;
  std::unique_ptr<ExternalVideoSource> CreateExternalSource(rtc::MessageThread* thread, int32_t type) override;

  // Installs a default factory unless one is installed; true when it did.
  static bool InstallIfNone();

 private:
  const int watch_period_ms_;
};

}  // namespace zuv::base
