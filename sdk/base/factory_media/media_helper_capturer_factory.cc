/*
 * Turns each request for a local capturer into a concrete object, either built here (screen,
 * window, wrapper) or obtained from a free function of the capture modules, whose result goes back
 * unchanged. The makers share only the constant timing_, which the screen and window capturers
 * receive. A namespace-scope initialiser runs InstallIfNone during static initialisation, so
 * callers reach the class through GetLocalCapturerFactory without naming it.
 */
#include "sdk/base/factory_media/media_helper_capturer_factory.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "sdk/base/camera_capture/camera_capturer_stream.h"
#include "sdk/base/desktop_capture/video_capturer_wrapper.h"
#include "sdk/base/encoded_video/customized_frames_capturer.h"
#include "sdk/base/pushed_video/adapted_video_capturer.h"
#include "sdk/base/video_devices/device_ctl_video.h"

namespace zuv::base {
namespace {

// The application's window choice behind the capturer's chooser.
class ObserverWindowChooser : public WindowSourceChooser {
 public:
  explicit ObserverWindowChooser(std::unique_ptr<WindowCaptureObserver> observer) : observer_(std::move(observer)) {}
  // Writes *id only when there is both an observer and a place to write; otherwise the value the
  // caller put there stands.
  void ChooseWindow(const std::map<int64_t, std::string>& windows, int64_t* id) override {
    if (observer_ && id) *id = observer_->ChooseWindow(windows);
  }

 private:
  const std::unique_ptr<WindowCaptureObserver> observer_;
};

// Only the initialiser's side effect matters, hence maybe_unused. It runs only if this object file
// is linked in: a static library member that nothing refers to can be dropped by the linker, and
// the installation with it.
[[maybe_unused]] const bool installed_at_load = MediaHelperCapturerFactory::InstallIfNone();

}  // namespace

std::unique_ptr<VideoCapturerBase> MediaHelperCapturerFactory::CreateDesktopCapturer(
    bool whole_screen,
    std::unique_ptr<WindowCaptureObserver>& observer,
    const MvxConfigPtr& config) {
  const webrtc::DesktopCaptureOptions options = webrtc::DesktopCaptureOptions::CreateDefault();
  std::unique_ptr<BasicDesktopCapturer> capturer;
  if (whole_screen) {
    capturer = std::make_unique<BasicScreenCapturer>(options, config, timing_);
  } else {
    std::unique_ptr<WindowSourceChooser> chooser;
    // The observer arrives by reference and is moved from on this path only: after a window
    // request the caller's pointer is empty, while a whole-screen request leaves it untouched.
    // Without an observer the window capturer gets a null chooser.
    if (observer) chooser = std::make_unique<ObserverWindowChooser>(std::move(observer));
    capturer = std::make_unique<BasicWindowCapturer>(options, std::move(chooser), config, timing_);
  }
  // Done here for both kinds, so the caller receives a capturer that already announces its
  // formats.
  capturer->Init();
  return capturer;
}

std::unique_ptr<VideoCapturerBase> MediaHelperCapturerFactory::CreateWrapper(int32_t type,
                                                                             std::shared_ptr<AdaptedCapturer> adapted,
                                                                             const MvxConfigPtr& config) {
  if (!adapted) return nullptr;
  return std::make_unique<VideoCapturerWrapper>(type, std::move(adapted), config);
}

std::vector<std::string> MediaHelperCapturerFactory::CameraIds() {
  std::vector<std::string> ids;
  for (const VideoDeviceInfo& camera : ListCameras({})) ids.push_back(camera.id);
  return ids;
}

std::unique_ptr<VideoCapturerBase> MediaHelperCapturerFactory::OpenCamera(const std::string& id,
                                                                          const MvxConfigPtr& config) {
  return OpenCameraCapturer(id, config);
}

std::unique_ptr<AdaptedCapturer> MediaHelperCapturerFactory::CreateAdaptedOver(
    rtc::VideoSourceInterface<webrtc::VideoFrame>* source,
    int32_t type,
    const MvxConfigPtr& config) {
  return CreateAdaptedVideoCapturerOver(source, type, config);
}

std::shared_ptr<AdaptedCapturer> MediaHelperCapturerFactory::CreateAdapted(int32_t type, const MvxConfigPtr& config) {
  return CreateAdaptedVideoCapturer(type, config);
}

std::unique_ptr<AdaptedCapturer> MediaHelperCapturerFactory::CreateAdaptedFromQueue(
    int32_t type,
    std::shared_ptr<CaptureFrameQueue> queue,
    const MvxConfigPtr& config) {
  return CreateAdaptedVideoCapturerFromQueue(type, std::move(queue), config);
}

std::unique_ptr<VideoCapturerBase> MediaHelperCapturerFactory::CreateFramesCapturer(
    std::unique_ptr<FrameGenerator> generator,
    const MvxConfigPtr& config) {
  return CreateCustomizedFramesCapturer(std::move(generator), config);
}

std::unique_ptr<VideoCapturerBase> MediaHelperCapturerFactory::CreateEncodedFramesCapturer(
    int32_t width,
    int32_t height,
    int32_t fps,
    int32_t bitrate_kbps,
    ExternalVideoEncoder* encoder,
    const MvxConfigPtr& config) {
  // The qualification is needed: the member has the same name and parameters, so an unqualified
  // call would find it first and recurse without end.
  return zuv::base::CreateEncodedFramesCapturer(width, height, fps, bitrate_kbps, encoder, config);
}

bool MediaHelperCapturerFactory::InstallIfNone() {
  // Load time runs single-threaded; a later call may race another installer,
  // which then simply wins.
  static std::mutex mutex;
  // Check and set happen under one lock, so of two concurrent InstallIfNone calls the second finds
  // the first one's factory and returns false.
  std::lock_guard<std::mutex> lock(mutex);
  if (GetLocalCapturerFactory()) return false;
  SetLocalCapturerFactory(std::make_shared<MediaHelperCapturerFactory>());
  return true;
}

}  // namespace zuv::base
