// MediaHelperCapturerFactory: the LocalCapturerFactory of the media helpers.
// It makes the desktop capturers of screen streams (BasicScreenCapturer,
// BasicWindowCapturer over the X server DISPLAY names) and the wrappers of
// camera streams (VideoCapturerWrapper); every other maker keeps the base's
// empty answer. It is installed when this library loads, unless a factory
// is installed already.
//
// Threads: any (the makers keep no state).
#pragma once

#include <memory>

#include "sdk/base/desktop_capturer.h"
#include "sdk/base/local_capturers.h"

namespace zuv::base {

class MediaHelperCapturerFactory : public LocalCapturerFactory {
 public:
  explicit MediaHelperCapturerFactory(DesktopCaptureTiming timing = {}) : timing_(timing) {}

  // Initialised. A window capturer takes `observer` (when set) to choose its
  // window; capturing without an X server fails at Start.
  std::unique_ptr<VideoCapturerBase> CreateDesktopCapturer(bool whole_screen,
                                                           std::unique_ptr<WindowCaptureObserver>& observer,
                                                           const MvxConfigPtr& config) override;
  // Null without `adapted`.
  std::unique_ptr<VideoCapturerBase> CreateWrapper(int32_t type,
                                                   std::shared_ptr<AdaptedCapturer> adapted,
                                                   const MvxConfigPtr& config) override;

  // Installs a MediaHelperCapturerFactory unless a factory is installed;
  // true when it installed one. Runs once at load time.
  static bool InstallIfNone();

 private:
  const DesktopCaptureTiming timing_;
};

}  // namespace zuv::base
