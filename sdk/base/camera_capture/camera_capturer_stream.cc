#include "sdk/base/camera_capture/camera_capturer_stream.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

CameraStreamCapturer::CameraStreamCapturer(std::shared_ptr<WebRtcVideoCapturer> camera) : camera_(std::move(camera)) {
  if (const std::vector<cricket::VideoFormat>* formats = camera_->GetSupportedFormats()) SetSupportedFormats(*formats);
}

CameraStreamCapturer::~CameraStreamCapturer() {
  Stop();
}

bool CameraStreamCapturer::Start(const cricket::VideoFormat& format) {
  std::lock_guard<std::mutex> lock(mutex_);
  camera_->AddOrUpdateSink(&tap_, rtc::VideoSinkWants());
  if (camera_->Start(format) != CS_STARTING) {
    camera_->RemoveSink(&tap_);
    VELA_LOG(WARNING) << "camera stream capturer did not start at " << format.ToString();
    return false;
  }
  if (!VideoCapturerBase::Start(format)) {
    camera_->Stop();
    camera_->RemoveSink(&tap_);
    return false;
  }
  return true;
}

void CameraStreamCapturer::Stop() {
  if (WebRtcVideoCapturer::InDelivery()) {
    // A sink stopping from inside a delivery: the module's lock is held
    // here, and Start takes that lock under mutex_, so mutex_ is not taken.
    // The module stops in the background; no frame reaches the tap after.
    camera_->Stop();
    camera_->RemoveSink(&tap_, false);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    camera_->Stop();
    camera_->RemoveSink(&tap_);
  }
  VideoCapturerBase::Stop();
}

std::unique_ptr<VideoCapturerBase> OpenCameraCapturer(const std::string& id, const MvxConfigPtr& config) {
  auto camera = std::make_shared<WebRtcVideoCapturer>(config, GetCameraModuleSource());
  if (!camera->Init(id, id)) {
    VELA_LOG(ERROR) << "init video capturer failed, id=" << id;
    return nullptr;
  }
  return std::make_unique<CameraStreamCapturer>(std::move(camera));
}

}  // namespace zuv::base
