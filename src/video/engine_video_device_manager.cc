// Cameras of the engine's video features: the camera manager object, the
// camera list and the video device events.
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/devices/engine_device_info_list.h"
#include "src/video/engine_video_features.h"
#include "src/video/engine_video_track_manager.h"

namespace vela::rtc {

// ---- Features side
// ----------------------------------------------------------------

RtcEngineVideoDeviceManager* EngineVideoFeaturesImpl::GetVideoDeviceManager() {
  // Taken so that two first calls arriving together build one manager object. The pointer handed
  // out stays owned by device_manager_, so a caller must not delete it.
  std::lock_guard<std::mutex> lock(device_manager_mutex_);
  if (!device_manager_) device_manager_ = std::make_shared<RtcEngineVideoDeviceManagerImpl>(this);
  return device_manager_.get();
}

RtcEngineDeviceInfoList* EngineVideoFeaturesImpl::BuildCameraList() {
  VELA_LOG(INFO) << "[API] GetCameraList";
  // Allocated before the search, so a machine without cameras, or a missing host, gives an empty
  // list and not null. The caller receives the raw pointer; nothing here keeps a copy of it.
  auto* list = new RtcEngineDeviceInfoListImpl();
  std::vector<zuv::base::VideoDeviceInfo> cameras;
  if (host_) {
    auto devices = host_->DeviceHost();
    if (devices) cameras = devices->VideoDeviceInfos();
  }
  if (cameras.empty()) {
    VELA_LOG(INFO) << "GetCameraList: no camera found";
    return list;
  }
  // Sizes the list before the loop fills it by index: three cameras mean Allocate(3), then Set for
  // 0, 1 and 2.
  list->Allocate(static_cast<int>(cameras.size()));
  for (size_t i = 0; i < cameras.size(); ++i) {
    list->Set(static_cast<int>(i), cameras[i].name, cameras[i].id);
    VELA_LOG(INFO) << "GetCameraList: video device, type: " << cameras[i].type << ", id: " << cameras[i].id
                   << ", name: " << cameras[i].name;
  }
  return list;
}

void EngineVideoFeaturesImpl::OnVideoDeviceChanged(const std::string& device_id, bool plugged) {
  // Only a host with observation switched off stops the event. With no host at all it still goes
  // on to the track manager below.
  if (host_ && !host_->VideoDeviceObservationEnabled()) {
    VELA_LOG(INFO) << "on video device changed type, not enable";
    return;
  }
  VELA_LOG(INFO) << "on video device changed type:" << plugged << ", deviceId:" << device_id;
  if (host_) host_->OnVideoDeviceStateChanged(device_id, plugged ? 1 : 0);
  // The local shared_ptr keeps the track manager alive through the call even if Uninit drops
  // manager_ on another thread.
  auto manager = this->manager();
  if (manager) manager->OnVideoDeviceChanged();
  if (host_) {
    auto private_interface = host_->PrivateInterface();
    if (private_interface) private_interface->HandleOnVideoDeviceStateChanged(2, device_id, plugged);
  }
}

void EngineVideoFeaturesImpl::StartDeviceWatch(int interval_ms) {
  // A weak pointer, so the watch does not prolong the host's life. Once the host is gone the id
  // callback returns an empty list.
  std::weak_ptr<EngineVideoHost> weak_host = host_;
  // The second callback holds a raw this, so the watch has to be stopped before this object goes;
  // Uninit does that as its first step.
  device_watch_.Start(
      [weak_host] {
        std::vector<std::string> ids;
        auto host = weak_host.lock();
        auto devices = host ? host->DeviceHost() : nullptr;
        if (devices) {
          for (const zuv::base::VideoDeviceInfo& info : devices->VideoDeviceInfos()) ids.push_back(info.id);
        }
        return ids;
      },
      [this](const std::string& id, bool plugged) { OnVideoDeviceChanged(id, plugged); }, interval_ms);
}

void EngineVideoFeaturesImpl::OnVideoDeviceException(int value, int a, int b) {
  // Stricter than OnVideoDeviceChanged: a missing host ends the event here, since its private
  // interface is the sole receiver.
  if (!host_ || !host_->VideoDeviceObservationEnabled()) return;
  VELA_LOG(INFO) << "on video device exception type:" << value;
  auto private_interface = host_->PrivateInterface();
  if (private_interface) private_interface->HandleOnVideoDeviceException(2, a, b);
}

void EngineVideoFeaturesImpl::OnVideoDeviceEventTracking(const std::string& event) {
  if (!host_) return;
  auto private_interface = host_->PrivateInterface();
  if (private_interface) private_interface->HandleOnVideoDeviceEventTracking(event);
}

// ---- Camera manager object
// ------------------------------------------------------------

RtcEngineVideoDeviceManagerImpl::RtcEngineVideoDeviceManagerImpl(EngineVideoFeaturesImpl* features)
    : link_(std::make_shared<Link>()) {
  // The back pointer lives in a shared Link, not in the object itself, so a queued task can check
  // it without touching a manager object that may be gone.
  link_->features = features;
}

RtcEngineVideoDeviceManagerImpl::~RtcEngineVideoDeviceManagerImpl() { Detach(); }

void RtcEngineVideoDeviceManagerImpl::Detach() {
  // Waits for a camera listing that holds the same mutex. After this returns, nothing can reach
  // the features through the link.
  std::lock_guard<std::mutex> lock(link_->mutex);
  link_->features = nullptr;
}

std::shared_ptr<RtcEngineVideoTrackManagerImpl> RtcEngineVideoDeviceManagerImpl::manager() {
  // The lock covers only the lookup; callers use the returned copy unlocked. Null means either
  // detached or already past the features' Uninit.
  std::lock_guard<std::mutex> lock(link_->mutex);
  return link_->features ? link_->features->manager() : nullptr;
}

RtcEngineDeviceInfoList* RtcEngineVideoDeviceManagerImpl::GetCameraList() {
  VELA_LOG(INFO) << "GetCameraList";
  // Held for the whole listing, so Detach, and with it the features' destructor, waits until the
  // list is built. Null is returned after a detach, an empty list when there is no camera.
  std::lock_guard<std::mutex> lock(link_->mutex);
  return link_->features ? link_->features->BuildCameraList() : nullptr;
}

int RtcEngineVideoDeviceManagerImpl::GetCameraList(RtcEngineCameraListCallback callback) {
  VELA_LOG(INFO) << "GetCameraList";
  std::lock_guard<std::mutex> lock(link_->mutex);
  if (!link_->features || !link_->features->host()) return -1;
  // The task holds the link weakly: if the manager object is destroyed before the task runs,
  // lock() fails and the task ends without calling back.
  std::weak_ptr<Link> weak = link_;
  const bool posted = link_->features->host()->PostToDeviceThread([weak, callback] {
    auto link = weak.lock();
    if (!link) return;
    RtcEngineDeviceInfoList* list = nullptr;
    {
      // Held while listing, so the features cannot go meanwhile.
      std::lock_guard<std::mutex> lock(link->mutex);
      // A result of 0 from the posting call promises no callback: a detach between posting and
      // running ends the task here.
      if (!link->features || !callback) return;
      list = link->features->BuildCameraList();
    }
    // Called after the mutex is released, because it is not recursive: a callback that calls
    // GetCameraList again would otherwise lock up on its own thread.
    callback(list);
  });
  if (!posted) {
    VELA_LOG(ERROR) << "GetCameraList async, no device manager thread";
    return -1;
  }
  VELA_LOG(INFO) << "[API] GetCameraList async";
  return 0;
}

String RtcEngineVideoDeviceManagerImpl::GetCurrentCameraName() {
  VELA_LOG(INFO) << "GetCurrentCameraName";
  auto manager = this->manager();
  const std::string name = manager ? manager->GetCaptureDeviceName(kCameraTrackId) : std::string();
  VELA_LOG(INFO) << "[API] GetCurrentCameraName: name: " << name;
  return String(name.c_str());
}

String RtcEngineVideoDeviceManagerImpl::GetCurrentCameraID() {
  VELA_LOG(INFO) << "GetCurrentCameraID";
  auto manager = this->manager();
  return String(manager ? manager->GetCaptureDeviceId(kCameraTrackId).c_str() : "");
}

int RtcEngineVideoDeviceManagerImpl::SetCurrentCameraName(const char* name) {
  VELA_LOG(INFO) << "SetCurrentCameraName";
  auto manager = this->manager();
  // Has to come before the log line, which would otherwise stream a null char pointer.
  if (!name || !manager) return -1;
  VELA_LOG(INFO) << "[API] SetCurrentCameraName: select camera name:" << name;
  return manager->SetCaptureDeviceId(kCameraTrackId, name, kVideoDeviceCamera);
}

int RtcEngineVideoDeviceManagerImpl::SetCurrentCameraID(const char* id) {
  VELA_LOG(INFO) << "SetCurrentCameraID";
  auto manager = this->manager();
  if (!id || !manager) return -1;
  VELA_LOG(INFO) << "[API] SetCurrentCameraID: select camera id:" << id;
  return manager->UpdateTrackCaptureInfo(kCameraTrackId, CameraCaptureInfo(id));
}

bool RtcEngineVideoDeviceManagerImpl::IsCameraOn() {
  auto manager = this->manager();
  const bool on = manager && manager->IsCapturing(kCameraTrackId);
  VELA_LOG(INFO) << "IsCameraOn:" << on;
  return on;
}

}  // namespace vela::rtc
