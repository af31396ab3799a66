// Screen share of the engine's video features: always track 2.
#include <errno.h>
#include <stdlib.h>

#include <climits>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/devices/engine_device_info_list.h"
#include "src/video/engine_video_features.h"
#include "src/video/engine_video_track_manager.h"

namespace vela::rtc {

namespace {

// Source types of the device control's screen list and the screen track.
constexpr int32_t kSourceTypeDesktop = kVideoDeviceScreen;
// These two values are compared with what the device list and the track report. ScreenCaptureInfo
// takes the separate kScreenSource values, so a type read back has to be mapped before it is
// passed on.
constexpr int32_t kSourceTypeWindow = kVideoDeviceWindow;

}  // namespace

// A width or height of zero or less, such as 0 x 120, is logged as the full region and accepted.
// The x and y offsets are not looked at.
int EngineVideoFeaturesImpl::CheckScreenShareRegion(const char* id, const RtcEngineScreenShareConfig& config) {
  if (!id || !config.isShareByRegion) return 0;
  if (config.shareRegion.width <= 0 || config.shareRegion.height <= 0) {
    VELA_LOG(INFO) << "CheckScreenShareRegion full region, shareRegion " << config.shareRegion.width << " x "
                   << config.shareRegion.height;
    return 0;
  }
  // The capturer crops to the region and reports a region outside the
  // source itself; nothing to refuse here.
  return 0;
}

// Common path of the desktop and window starts. The capture info goes to the track before the
// publish, so that publishing finds the chosen source. The publish result is the one returned: if
// the update gives -1 and the publish 0, the caller gets 0 and the failed update shows only in the
// log.
int EngineVideoFeaturesImpl::StartScreenShare(int source_kind, const char* id,
                                              const RtcEngineScreenShareConfig& config) {
  // The local shared_ptr keeps the track manager alive for the whole call, even if Uninit drops
  // the member meanwhile. It is null after Uninit.
  auto manager = this->manager();
  if (!manager) return kVideoRefused;
  CheckScreenShareRegion(id, config);
  // A failed update still publishes what the track has, as the caller asked.
  const int updated =
      manager->UpdateTrackCaptureInfo(kScreenTrackId, ScreenCaptureInfo(source_kind, id ? id : "", config));
  if (updated != 0) VELA_LOG(ERROR) << "StartScreenShare, capture info update failed: " << updated;
  return manager->PublishLocalVideoTrack(kScreenTrackId, true);
}

int EngineVideoFeaturesImpl::StartScreenShareByDesktopId(const char* id, const RtcEngineScreenShareConfig& config) {
  VELA_LOG(INFO) << "[API] StartScreenShareByDesktopId, id:" << (id ? id : "<null>")
                 << ", isShareByRegion:" << config.isShareByRegion;
  // Reported before the track manager is looked up, so a refused start is reported too. The null
  // check on the id is needed because a std::string cannot be built from a null pointer.
  Report("StartScreenShareByDesktopId", std::string("desktop=") + (id ? id : "<null>"));
  return StartScreenShare(kScreenSourceDesktop, id, config);
}

int EngineVideoFeaturesImpl::StartScreenShareByWindowId(const char* id, const RtcEngineScreenShareConfig& config) {
  VELA_LOG(INFO) << "[API] StartScreenShareByWindowId, id:" << (id ? id : "<null>")
                 << ", isShareByRegion:" << config.isShareByRegion;
  Report("StartScreenShareByWindowId", std::string("window=") + (id ? id : "<null>"));
  return StartScreenShare(kScreenSourceWindow, id, config);
}

int EngineVideoFeaturesImpl::UpdateScreenShareConfig(const RtcEngineScreenShareConfig& config) {
  VELA_LOG(INFO) << "[API] Update, isShareByRegion:" << config.isShareByRegion << ", region:(" << config.shareRegion.x
                 << ", " << config.shareRegion.y << ", " << config.shareRegion.width << ", "
                 << config.shareRegion.height << ")";
  Report("UpdateScreenShareConfig", "");
  auto manager = this->manager();
  if (!manager) return kVideoRefused;
  // A start only asks for publishing, which may not have started the capture yet. Until it runs,
  // an update is refused here and the new region is not kept for later.
  if (!manager->IsCapturing(kScreenTrackId)) {
    VELA_LOG(ERROR) << "UpdateScreenShareConfig error, is not capturing";
    return kVideoRefused;
  }
  const std::string id = manager->GetCaptureDeviceId(kScreenTrackId);
  const int32_t type = manager->GetCaptureDeviceType(kScreenTrackId);
  if (!id.empty() && IsScreenDeviceType(type)) {
    const int checked = CheckScreenShareRegion(id.c_str(), config);
    if (checked != 0) return checked;
  }
  // The device unit keeps its source when the id is empty: only the region
  // changes, and the unit's restart result comes back.
  int region_result = 0;
  // Two results come back: the track manager's own and, through region_result, that of the unit's
  // restart. The first wins when it is not 0; otherwise 0 and -1 give -1. region_result starts at
  // 0, so an update that restarts nothing counts as success.
  const int updated = manager->UpdateTrackCaptureInfo(
      kScreenTrackId,
      ScreenCaptureInfo(type == kSourceTypeDesktop ? kScreenSourceDesktop : kScreenSourceWindow, "", config),
      &region_result);
  return updated != 0 ? updated : region_result;
}

int EngineVideoFeaturesImpl::StopScreenShare() {
  VELA_LOG(INFO) << "[API] StopScreenShare";
  Report("StopScreenShare", "");
  auto manager = this->manager();
  // This withdraws only the publish. A capture that was also started through the manager's
  // StartCapture needs its own StopCapture.
  return manager ? manager->PublishLocalVideoTrack(kScreenTrackId, false) : kVideoRefused;
}

RtcEngineScreenDeviceInfoList* EngineVideoFeaturesImpl::GetScreenShareSourceInfo(int source_type) {
  VELA_LOG(INFO) << "[API] GetScreenShareSourceInfo";
  // The caller owns the list and gives it back with Release. It is never null: without a host,
  // devices or a match it is returned empty.
  auto* list = new RtcEngineScreenDeviceInfoListImpl();
  std::vector<zuv::base::VideoDeviceInfo> sources;
  if (host_) {
    auto devices = host_->DeviceHost();
    if (devices) sources = devices->ScreenDeviceInfos();
  }
  if (sources.empty()) {
    VELA_LOG(INFO) << "GetScreenShareSourceInfo: no screen source found";
    return list;
  }
  // 0 picks desktops and 1 picks windows; any other value is searched as -1.
  const int32_t wanted = source_type == 0 ? kSourceTypeDesktop : source_type == 1 ? kSourceTypeWindow : -1;
  // The matches are collected first because Allocate needs their number. The pointers lead into
  // `sources`, which must stay unchanged until the list is filled.
  std::vector<const zuv::base::VideoDeviceInfo*> matching;
  for (const auto& source : sources) {
    if (source.type == wanted) matching.push_back(&source);
  }
  if (matching.empty()) {
    VELA_LOG(INFO) << "GetScreenShareSourceInfo: no source with type " << source_type;
    return list;
  }
  list->Allocate(static_cast<int>(matching.size()));
  for (size_t i = 0; i < matching.size(); ++i) {
    RtcEngineScreenDeviceInfo* item = list->At(static_cast<int>(i));
    if (!item) continue;
    // Icons and thumbnails stay empty: the list carries names and ids only.
    item->deviceName = matching[i]->name.c_str();
    item->deviceId = matching[i]->id.c_str();
    VELA_LOG(INFO) << "GetScreenShareSourceInfo: video device, type: " << matching[i]->type
                   << ", id: " << matching[i]->id << ", name: " << matching[i]->name;
  }
  return list;
}

// Turns the track's text id into a number: "42" gives 42, while "42x" and "5000000000" give 0.
// With no source the answer is 0 as well.
int EngineVideoFeaturesImpl::GetCurrentScreenShareSourceId() {
  auto manager = this->manager();
  const std::string id = manager ? manager->GetCaptureDeviceId(kScreenTrackId) : std::string();
  VELA_LOG(INFO) << "[API] GetCurrentScreenShareSourceId:" << id;
  if (id.empty()) return 0;
  // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
  // make a good id read as 0.
  errno = 0;
  char* end = nullptr;
  const long value = strtol(id.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0' || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

int EngineVideoFeaturesImpl::GetCurrentScreenShareSourceType() {
  auto manager = this->manager();
  // 1 stands for a window only; a desktop, no source and no track manager all give 0.
  const int result = manager && manager->GetCaptureDeviceType(kScreenTrackId) == kSourceTypeWindow ? 1 : 0;
  VELA_LOG(INFO) << "[API] GetCurrentScreenShareSourceType:" << result;
  return result;
}

}  // namespace vela::rtc
