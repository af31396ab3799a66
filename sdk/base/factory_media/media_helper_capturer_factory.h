// MediaHelperCapturerFactory: the process's LocalCapturerFactory. It makes
// the desktop capturers of screen streams (BasicScreenCapturer,
// BasicWindowCapturer over the X server DISPLAY names), the wrappers of
// camera streams (VideoCapturerWrapper) and the cameras they open (by a
// unique id the camera list holds), the adapted capturers (over a
// source, fed by hand or from a frame queue), and the frame-generator and
// encoded-frame capturers of pushed video. It is installed when this
// library loads, unless a factory is installed already.
//
// Threads: any (the makers keep no state).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sdk/base/desktop_capture/desktop_capturer.h"
#include "sdk/base/factory/local_capturers.h"

namespace zuv::base {

class MediaHelperCapturerFactory : public LocalCapturerFactory {
 public:
  explicit MediaHelperCapturerFactory(DesktopCaptureTiming timing = {}) : timing_(timing) {}

  // Initialised. A window capturer takes `observer` (when set) to choose its
  // window; capturing without an X server fails at Start.
  std::unique_ptr<VideoCapturerBase> CreateDesktopCapturer(bool whole_screen,
                                                           std::unique_ptr<WindowCaptureObserver>& observer,
                                                           const MvxConfigPtr& config) override;
  // The unique ids of the cameras present, virtual ones included.
  std::vector<std::string> CameraIds() override;
  // Null when the camera cannot be opened.
  std::unique_ptr<VideoCapturerBase> OpenCamera(const std::string& id, const MvxConfigPtr& config) override;
  // Null without `adapted`.
  std::unique_ptr<VideoCapturerBase> CreateWrapper(int32_t type,
                                                   std::shared_ptr<AdaptedCapturer> adapted,
                                                   const MvxConfigPtr& config) override;
  std::unique_ptr<AdaptedCapturer> CreateAdaptedOver(rtc::VideoSourceInterface<webrtc::VideoFrame>* source,
                                                     int32_t type,
                                                     const MvxConfigPtr& config) override;
  std::shared_ptr<AdaptedCapturer> CreateAdapted(int32_t type, const MvxConfigPtr& config) override;
  std::unique_ptr<AdaptedCapturer> CreateAdaptedFromQueue(int32_t type,
                                                          std::shared_ptr<CaptureFrameQueue> queue,
                                                          const MvxConfigPtr& config) override;
  // Null (an error line) for a null generator or encoder or sizes out of
  // range; the encoder must be owned by a std::shared_ptr.
  std::unique_ptr<VideoCapturerBase> CreateFramesCapturer(std::unique_ptr<FrameGenerator> generator,
                                                          const MvxConfigPtr& config) override;
  std::unique_ptr<VideoCapturerBase> CreateEncodedFramesCapturer(int32_t width,
                                                                 int32_t height,
                                                                 int32_t fps,
                                                                 int32_t bitrate_kbps,
                                                                 ExternalVideoEncoder* encoder,
                                                                 const MvxConfigPtr& config) override;

  // Installs a MediaHelperCapturerFactory unless a factory is installed;
  // true when it installed one. Runs once at load time.
  static bool InstallIfNone();

 private:
  const DesktopCaptureTiming timing_;
};

}  // namespace zuv::base
