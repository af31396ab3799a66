/*
 * Supplies the concrete capturers, device sources, watchers and external sources behind the
 * CaptureDeviceFactory interface. Loading the unit runs InstallIfNone, which puts a default
 * instance in place unless a factory is already there. The Create methods mostly hand their
 * arguments on, and the watch period given at construction reaches each format watcher.
 */
#include "sdk/base/camera_capture/capture_device_factory_impl.h"

#include <mutex>
#include <utility>

#include "sdk/base/camera_capture/camera_capturer.h"
#include "sdk/base/pushed_video/external_video_source_impl.h"
#include "sdk/base/screen_capture/screen_capturer.h"

namespace zuv::base {
namespace {

// Exists for the side effect of its initialiser; the value itself is not read.
[[maybe_unused]] const bool installed_at_load = CaptureDeviceFactoryImpl::InstallIfNone();

}  // namespace

CaptureDeviceFactoryImpl::CaptureDeviceFactoryImpl(int watch_period_ms) : watch_period_ms_(watch_period_ms) {}

std::unique_ptr<DeviceCapturer> CaptureDeviceFactoryImpl::CreateCameraCapturer(rtc::MessageThread* thread,
                                                                               CaptureObserver* events,
                                                                               const MvxConfigPtr& config) {
  // The qualified name selects the free function. Unqualified, the name would find this member and
  // call itself without end.
  return zuv::base::CreateCameraCapturer(thread, events, config);
}

std::unique_ptr<DeviceCapturer> CaptureDeviceFactoryImpl::CreateScreenCapturer(rtc::MessageThread* thread,
                                                                               CaptureObserver* events,
                                                                               const MvxConfigPtr& config) {
  return zuv::base::CreateScreenCapturer(thread, events, config);
}

std::shared_ptr<CameraDeviceSource> CaptureDeviceFactoryImpl::CreateCameraDeviceSource(
    const std::vector<cricket::VideoFormat>& formats,
    const MvxConfigPtr& config) {
  return std::make_shared<CameraFormatSelector>(formats);
}

std::unique_ptr<VideoCapturerWatcher> CaptureDeviceFactoryImpl::CreateFormatWatcher(
    rtc::MessageThread* thread,
    VideoCapturerImpl* capturer,
    const cricket::VideoFormat* desired,
    CaptureFormatResult result,
    const MvxConfigPtr& config) {
  // Without a thread or a capturer there is nothing to watch, so the caller gets null and has to
  // allow for it.
  if (!thread || !capturer) return nullptr;
  return std::make_unique<CameraCapturerWatcher>(thread, capturer, desired, std::move(result), config,
                                                 watch_period_ms_);
}

std::unique_ptr<ExternalVideoSource> CaptureDeviceFactoryImpl::CreateExternalSource(rtc::MessageThread* thread,
                                                                                    int32_t type) {
  return CreateExternalVideoSource(thread, type);
}

bool CaptureDeviceFactoryImpl::InstallIfNone() {
  // Load time runs single-threaded; a later racing installer simply wins.
  static std::mutex mutex;
  // Makes the check and the installation one step for callers of this function. Direct calls to
  // SetCaptureDeviceFactory do not take this mutex.
  std::lock_guard<std::mutex> lock(mutex);
  if (GetCaptureDeviceFactory()) return false;
  SetCaptureDeviceFactory(std::make_shared<CaptureDeviceFactoryImpl>());
  return true;
}

}  // namespace zuv::base
