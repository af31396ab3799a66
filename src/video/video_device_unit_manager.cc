/*
 * Hands out one shared video device unit per unique id and forgets units that no track retains.
 * Device lists and capturers come through a host, which must be set before a camera unit can be
 * made. Ordinary and application-fed units live in two separate maps, each under its own mutex.
 * GetDeviceUnit and GetExternalDeviceUnit fill the maps, while RemoveUnusedUnits and Stop drop
 * entries from them. Dropping an entry gives up only the manager's reference, so a unit lives on
 * while somebody else holds it.
 */
#include "src/video/video_device_unit_manager.h"

#include <memory>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace vela::rtc {

namespace {

// Holds the factory weakly and locks it anew in each call, so the host doesn't prolong the
// factory's life. Once the factory is gone, creation yields null and both device lists come back
// empty.
class ZuvFactoryVideoDeviceHost : public VideoDeviceHost {
 public:
  ZuvFactoryVideoDeviceHost(std::weak_ptr<zuv::base::ZuvFactory> factory, StatisticsRegistrySource registry)
      : factory_(std::move(factory)), registry_(std::move(registry)) {}

  zuv::base::VideoCapturerImpl* CreateVideoCapturer() override {
    std::shared_ptr<zuv::base::ZuvFactory> factory = factory_.lock();
    return factory ? factory->CreateVideoCapturer() : nullptr;
  }
  void DestroyVideoCapturer(zuv::base::VideoCapturerImpl* capturer) override {
    std::shared_ptr<zuv::base::ZuvFactory> factory = factory_.lock();
    // A capturer outliving its factory still holds the capture thread.
    if (factory) {
      factory->DestroyVideoCapturer(capturer);
    } else {
      zuv::base::VideoCaptureThread::DestroyCapturer(capturer);
    }
  }
  std::vector<zuv::base::VideoDeviceInfo> VideoDeviceInfos() override {
    zuv::base::DeviceCtl* ctl = DeviceCtl();
    return ctl ? ctl->VideoDeviceInfos() : std::vector<zuv::base::VideoDeviceInfo>{};
  }
  std::vector<zuv::base::VideoDeviceInfo> ScreenDeviceInfos() override {
    zuv::base::DeviceCtl* ctl = DeviceCtl();
    return ctl ? ctl->ScreenDeviceInfos() : std::vector<zuv::base::VideoDeviceInfo>{};
  }
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> StatisticsRegistry() override {
    // An empty source is allowed and gives null, which drops the capturers' events.
    return registry_ ? registry_() : nullptr;
  }

 private:
  zuv::base::DeviceCtl* DeviceCtl() {
    std::shared_ptr<zuv::base::ZuvFactory> factory = factory_.lock();
    return factory ? factory->GetDeviceCtl() : nullptr;
  }

  std::weak_ptr<zuv::base::ZuvFactory> factory_;
  const StatisticsRegistrySource registry_;
};

// Deleter of the units registered as capturer observers. The capturer's
// notifications hold their observer while they run on the SDK's observer
// queue, so the last owner of such a unit may let go there; the unit would
// then stop and delete its capturer on the queue that delivers that
// capturer's notifications. Such a last release hands the unit to its
// capture thread, where the capturer's own work runs (the capturer keeps
// that thread until the unit's destructor deletes it there).
void ReleaseObservingUnit(RtcEngineVideoDeviceUnit* unit) {
  if (zuv::base::SdkThread::IsAppQueueCurrent()) {
    if (zuv::base::VideoCapturerImpl* capturer = unit->GetCapturer()) {
      // Dropped unrun (the thread quitting), the task still deletes it.
      capturer->capture_thread()->PostTask(
          [owned = std::unique_ptr<RtcEngineVideoDeviceUnit>(unit)]() mutable { owned.reset(); });
      // The queued task owns the unit from here on; falling through would delete it a second time.
      return;
    }
  }
  delete unit;
}

}  // namespace

std::shared_ptr<VideoDeviceHost> MakeZuvFactoryVideoDeviceHost(std::weak_ptr<zuv::base::ZuvFactory> factory,
                                                               StatisticsRegistrySource registry) {
  return std::make_shared<ZuvFactoryVideoDeviceHost>(std::move(factory), std::move(registry));
}

RtcEngineVideoDeviceUnitManager::~RtcEngineVideoDeviceUnitManager() {
  VELA_LOG(INFO) << "~RtcEngineVideoDeviceUnitManager";
}

void RtcEngineVideoDeviceUnitManager::SetHost(std::shared_ptr<VideoDeviceHost> host) {
  std::lock_guard<std::mutex> lock(host_mutex_);
  host_ = std::move(host);
}

// Returns a copy of the pointer, so callers use the host without holding host_mutex_, and a host
// replaced by SetHost meanwhile lives until they finish.
std::shared_ptr<VideoDeviceHost> RtcEngineVideoDeviceUnitManager::host() {
  std::lock_guard<std::mutex> lock(host_mutex_);
  return host_;
}

// Replaces the whole of `out` for a known type. Without a host, or with another type, `out` keeps
// what the caller put in it.
void RtcEngineVideoDeviceUnitManager::GetDevices(int32_t device_type, std::vector<zuv::base::VideoDeviceInfo>& out) {
  std::shared_ptr<VideoDeviceHost> h = host();
  if (!h) {
    VELA_LOG(ERROR) << "GetDevices, engine is null";
    return;
  }
  if (device_type == kVideoDeviceCamera) {
    out = h->VideoDeviceInfos();
  } else if (IsScreenDeviceType(device_type)) {
    out = h->ScreenDeviceInfos();
  }
}

// The first listed device of the type counts as the default. With a screen list of a window (3)
// followed by a screen (2), asking for type 2 skips the first entry and returns the second. If
// nothing matches, `out` stays unchanged.
void RtcEngineVideoDeviceUnitManager::GetDefaultDevice(int32_t device_type, zuv::base::VideoDeviceInfo& out) {
  std::vector<zuv::base::VideoDeviceInfo> devices;
  GetDevices(device_type, devices);
  for (const auto& device : devices) {
    // The camera list holds cameras only; the screen list mixes both kinds.
    if (device_type == kVideoDeviceCamera || device.type == device_type) {
      out = device;
      return;
    }
  }
}

// Names need not be unique: the first match in list order wins. An empty name or no match gives an
// empty id.
std::string RtcEngineVideoDeviceUnitManager::GetDeviceIdByName(const std::string& name, int32_t device_type) {
  if (name.empty()) return {};
  std::vector<zuv::base::VideoDeviceInfo> devices;
  GetDevices(device_type, devices);
  for (const auto& device : devices) {
    if (device.name == name && (device_type == kVideoDeviceCamera || device.type == device_type)) return device.id;
  }
  return {};
}

std::shared_ptr<RtcEngineVideoDeviceUnit> RtcEngineVideoDeviceUnitManager::GetDeviceUnit(const std::string& unique_id,
                                                                                         int32_t device_type) {
  if (unique_id.empty()) return nullptr;
  // Held from lookup to insertion, so two threads asking for the same new id get the same unit.
  // The host's mutex and the unit's own lock are taken inside this one.
  std::lock_guard<std::mutex> lock(units_mutex_);
  auto it = units_.find(unique_id);
  // A known id is answered before the type is looked at, so `device_type` matters only when a unit
  // is created.
  if (it != units_.end()) return it->second;
  std::shared_ptr<VideoDeviceHost> h = host();
  std::shared_ptr<RtcEngineVideoDeviceUnit> unit;
  if (device_type == kVideoDeviceCamera) {
    std::vector<zuv::base::VideoDeviceInfo> devices;
    if (h) devices = h->VideoDeviceInfos();
    // Also reached without a host, since the list then stays empty.
    if (devices.empty()) {
      VELA_LOG(ERROR) << "GetDeviceUnit, devices is empty, uniqueId:" << unique_id;
      return nullptr;
    }
    for (const auto& device : devices) {
      if (device.id == unique_id) {
        unit = std::make_shared<RtcEngineVideoDeviceUnit>(h, device);
        break;
      }
    }
    if (!unit) {
      VELA_LOG(ERROR) << "GetDeviceUnit, no match uniqueId:" << unique_id;
      return nullptr;
    }
  } else if (IsScreenDeviceType(device_type)) {
    // A custom deleter rules out make_shared. Camera units aren't registered as observers here, so
    // they do with the plain delete.
    unit = std::shared_ptr<RtcEngineVideoDeviceUnit>(new RtcEngineVideoDeviceUnit(h, unique_id, device_type),
                                                     ReleaseObservingUnit);
    if (zuv::base::VideoCapturerImpl* capturer = unit->GetCapturer()) {
      // Registration has to wait until a shared_ptr owns the unit, because the weak pointer is
      // made from it. Being weak, it doesn't keep the unit alive.
      capturer->AddObserver(std::weak_ptr<zuv::base::VideoCapturerObserver>(unit));
    }
  } else {
    return nullptr;
  }
  // Failed lookups have returned by now, so no null entry is stored and a camera plugged in later
  // can still be found.
  units_[unique_id] = unit;
  return unit;
}

// Neither the device list nor the type is checked here. The same id may also exist in the ordinary
// map, as a different unit.
std::shared_ptr<RtcEngineVideoDeviceUnit> RtcEngineVideoDeviceUnitManager::GetExternalDeviceUnit(
    const std::string& unique_id, int32_t device_type) {
  if (unique_id.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(external_mutex_);
  auto it = external_units_.find(unique_id);
  if (it != external_units_.end()) return it->second;
  auto unit = std::make_shared<RtcEngineVideoDeviceUnit>(host(), unique_id, device_type, true);
  external_units_[unique_id] = unit;
  return unit;
}

void RtcEngineVideoDeviceUnitManager::Unobserve(const std::shared_ptr<RtcEngineVideoDeviceUnit>& unit) {
  if (!unit) return;
  if (zuv::base::VideoCapturerImpl* capturer = unit->GetCapturer()) {
    capturer->RemoveObserver(std::weak_ptr<zuv::base::VideoCapturerObserver>(unit));
  }
}

// A unit that was handed out but not yet started has a count of 0 and is dropped too. Its holder
// keeps it, but the next request for that id creates another unit.
void RtcEngineVideoDeviceUnitManager::RemoveUnusedUnits() {
  {
    std::lock_guard<std::mutex> lock(units_mutex_);
    for (auto it = units_.begin(); it != units_.end();) {
      if (it->second && it->second->GetRetainCount() == 0) {
        // Must precede the erase, which may release the last reference.
        Unobserve(it->second);
        it = units_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The first map's lock has been released by now, so the two are not nested.
  std::lock_guard<std::mutex> lock(external_mutex_);
  for (auto it = external_units_.begin(); it != external_units_.end();) {
    if (it->second && it->second->GetRetainCount() == 0) {
      // No Unobserve needed: external units are not registered as observers when created.
      it = external_units_.erase(it);
    } else {
      ++it;
    }
  }
}

// Drops units whatever their retain count, without stopping their capturers here. The host stays
// set, so later requests can create units again.
void RtcEngineVideoDeviceUnitManager::Stop() {
  VELA_LOG(INFO) << "RtcEngineVideoDeviceUnitManager::Stop";
  {
    std::lock_guard<std::mutex> lock(units_mutex_);
    for (auto& entry : units_) Unobserve(entry.second);
    units_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(external_mutex_);
    external_units_.clear();
  }
  VELA_LOG(INFO) << "RtcEngineVideoDeviceUnitManager::Stop finish";
}

size_t RtcEngineVideoDeviceUnitManager::unit_count() {
  std::lock_guard<std::mutex> lock(units_mutex_);
  return units_.size();
}

size_t RtcEngineVideoDeviceUnitManager::external_unit_count() {
  std::lock_guard<std::mutex> lock(external_mutex_);
  return external_units_.size();
}

}  // namespace vela::rtc
