// DeviceCtlImpl's and DeviceCtlProxy's video operations: the camera list and
// the observers through the video half (device_ctl_video.h), capturer
// creation, and the proxy's screen and window list.
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"
#include "sdk/base/device_ctl/device_ctl_proxy.h"
#include "sdk/base/video_devices/device_ctl_video.h"

namespace zuv::base {

std::vector<VideoDeviceInfo> DeviceCtlImpl::VideoDeviceInfos() { return video_->VideoDeviceInfos(); }

int32_t DeviceCtlImpl::RegisterVideoDeviceInfoObserver(
    std::weak_ptr<VideoDeviceInfoObserver> observer) {
  return video_->RegisterVideoDeviceInfoObserver(std::move(observer));
}

void DeviceCtlImpl::RegisterVideoDeviceEventObserver(
    std::weak_ptr<VideoDeviceEventObserver> observer) {
  video_->RegisterVideoDeviceEventObserver(std::move(observer));
}

// Every capturer is bound to the process's shared "video_capture_thread",
// with or without "video_device_thread" (a capturer without a thread would
// never be destroyed and would leave its camera open), and is destroyed on
// the caller's thread: its destruction waits for the capture thread itself.
VideoCapturerImpl* DeviceCtlImpl::CreateVideoCapturer(int32_t type) {
  VELA_LOG_T(INFO) << "CreateVideoCapturer type " << type;
  return VideoCaptureThread::CreateCapturer(type, config_);
}

VideoCapturerImpl* DeviceCtlImpl::CreateVideoCapturer() {
  return VideoCaptureThread::CreateCapturer(config_);
}

void DeviceCtlImpl::DestroyVideoCapturer(VideoCapturerImpl* capturer) {
  VideoCaptureThread::DestroyCapturer(capturer);
}

// The proxy lists screens and windows; the device control has none of its own.
std::vector<VideoDeviceInfo> DeviceCtlImpl::ScreenDeviceInfos() { return {}; }

void DeviceCtlImpl::OnVideoDeviceChanged(int32_t type, const std::string& text) {
  video_->OnVideoDeviceChanged(type, text);
}

void DeviceCtlImpl::OnVideoDeviceException(int32_t type, const std::string& id,
                                           const std::string& text) {
  video_->OnVideoDeviceException(type, id, text);
}

void DeviceCtlImpl::OnVideoDeviceEventTracking(const std::string& event, int32_t value,
                                               const std::string& id, const std::string& text) {
  video_->OnVideoDeviceEventTracking(event, value, id, text);
}

std::vector<VideoDeviceInfo> DeviceCtlProxy::ScreenDeviceInfos() {
  return ListScreenDevices(config_);
}

}  // namespace zuv::base
