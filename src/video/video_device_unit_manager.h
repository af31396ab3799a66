// RtcEngineVideoDeviceUnitManager: the engine's index of video device units.
// Camera units are shared by every track on the same camera (one unit per
// unique id); screen, window and external units belong to one track each.
// It answers the device-list questions from the device control. Units are
// held by shared pointer: a track still holding a unit keeps it alive after
// the manager forgot it.
//
// Threads: no thread of its own; any thread. The two map locks are never held
// together; each is taken before a unit's own lock.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/video/video_device_unit.h"

namespace zuv::base {
class ZuvFactory;
}

namespace vela::rtc {

class RtcEngineVideoDeviceUnitManager {
 public:
  RtcEngineVideoDeviceUnitManager() = default;
  ~RtcEngineVideoDeviceUnitManager();
  RtcEngineVideoDeviceUnitManager(const RtcEngineVideoDeviceUnitManager&) = delete;
  RtcEngineVideoDeviceUnitManager& operator=(const RtcEngineVideoDeviceUnitManager&) = delete;

  // Where capturers and device lists come from; null detaches (lists then
  // stay empty and no camera unit can be made).
  void SetHost(std::shared_ptr<VideoDeviceHost> host);

  // Type 1: the cameras; 2 and 3: the screens and windows; other types leave
  // `out` unchanged, as does a missing host.
  void GetDevices(int32_t device_type, std::vector<zuv::base::VideoDeviceInfo>& out);
  // The first record of the type; `out` unchanged when there is none.
  void GetDefaultDevice(int32_t device_type, zuv::base::VideoDeviceInfo& out);
  // Id of the first record of the type with exactly that name; empty if none.
  std::string GetDeviceIdByName(const std::string& name, int32_t device_type);

  // The unit of a known id whatever the type; a camera only when listed;
  // screens and windows are made on demand and observe their capturer.
  std::shared_ptr<RtcEngineVideoDeviceUnit> GetDeviceUnit(const std::string& unique_id, int32_t device_type);
  std::shared_ptr<RtcEngineVideoDeviceUnit> GetExternalDeviceUnit(const std::string& unique_id, int32_t device_type);
  // Forgets units that no track retains.
  void RemoveUnusedUnits();
  // Forgets every unit (engine shutdown).
  void Stop();

  size_t unit_count();
  size_t external_unit_count();

 private:
  std::shared_ptr<VideoDeviceHost> host();
  static void Unobserve(const std::shared_ptr<RtcEngineVideoDeviceUnit>& unit);

  std::mutex units_mutex_;
  std::map<std::string, std::shared_ptr<RtcEngineVideoDeviceUnit>> units_;
  std::mutex external_mutex_;
  std::map<std::string, std::shared_ptr<RtcEngineVideoDeviceUnit>> external_units_;
  std::mutex host_mutex_;
  std::shared_ptr<VideoDeviceHost> host_;
};

// A host over the SDK factory, held weakly: once the factory is gone it makes
// no capturer and lists nothing. `registry` gives the capturers' registry of
// the moment (none when empty).
using StatisticsRegistrySource = std::function<std::shared_ptr<vela::media::WebrtcStatisticsInterface>()>;
std::shared_ptr<VideoDeviceHost> MakeZuvFactoryVideoDeviceHost(std::weak_ptr<zuv::base::ZuvFactory> factory,
                                                               StatisticsRegistrySource registry = {});

}  // namespace vela::rtc
