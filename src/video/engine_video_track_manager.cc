#include "src/video/engine_video_track_manager.h"

#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/streams/stream.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/video/engine_video_host.h"
#include "src/video/engine_video_track_unit.h"
#include "src/logging/log_file_utils.h"
#include "src/video/jpeg_writer.h"
#include "src/video/snapshot_jpeg.h"

namespace vela::rtc {

namespace {

int32_t TrackTypeOfUnit(const std::shared_ptr<RtcEngineVideoTrackUnit>& unit) {
  return unit->GetTrackKind() == kTrackKindScreen ? kTrackTypeScreen : kTrackTypeCamera;
}

int32_t ScreenDeviceType(int32_t source_kind) {
  if (source_kind == kScreenSourceDesktop) return kVideoDeviceScreen;
  if (source_kind == kScreenSourceWindow) return kVideoDeviceWindow;
  return 0;
}

ScreenShareRegion RegionOf(const RtcEngineScreenShareConfig& config) {
  ScreenShareRegion region;
  region.isShareByRegion = config.isShareByRegion;
  region.x = config.shareRegion.x;
  region.y = config.shareRegion.y;
  region.width = config.shareRegion.width;
  region.height = config.shareRegion.height;
  return region;
}

}  // namespace

RtcEngineVideoTrackManagerImpl::RtcEngineVideoTrackManagerImpl(std::shared_ptr<EngineVideoHost> host)
    : host_(std::move(host)), task_thread_(std::make_shared<ThreadWrapper>(kThreadName)) {
  if (host_) device_units_.SetHost(host_->DeviceHost());
  VELA_LOG(INFO) << "RtcEngineVideoTrackManagerImpl ctor";
}

RtcEngineVideoTrackManagerImpl::~RtcEngineVideoTrackManagerImpl() {
  VELA_LOG(INFO) << "RtcEngineVideoTrackManagerImpl dtor";
  {
    std::lock_guard<std::recursive_mutex> lock(tracks_mutex_);
    tracks_.clear();
  }
  device_units_.SetHost(nullptr);
  task_thread_->Clear();
  task_thread_.reset();
}

size_t RtcEngineVideoTrackManagerImpl::track_count() {
  std::lock_guard<std::recursive_mutex> lock(tracks_mutex_);
  return tracks_.size();
}

std::shared_ptr<RtcEngineVideoTrackUnit> RtcEngineVideoTrackManagerImpl::FindTrackUnit(int32_t track_id) {
  std::lock_guard<std::recursive_mutex> lock(tracks_mutex_);
  auto it = tracks_.find(track_id);
  return it == tracks_.end() ? nullptr : it->second;
}

std::shared_ptr<RtcEngineVideoTrackUnit> RtcEngineVideoTrackManagerImpl::FindOrCreateTrackUnit(int32_t track_id) {
  std::lock_guard<std::recursive_mutex> lock(tracks_mutex_);
  auto it = tracks_.find(track_id);
  if (it != tracks_.end()) {
    if (!it->second) VELA_LOG(ERROR) << "track unit is empty, trackId:" << track_id;
    return it->second;
  }
  if (!host_) return nullptr;
  bool created = false;
  if (track_id == kCameraTrackId) {
    zuv::base::VideoDeviceInfo camera;
    device_units_.GetDefaultDevice(kVideoDeviceCamera, camera);
    if (!camera.id.empty()) {
      created = CreateVideoTrackImpl(track_id, kTrackTypeCamera, CameraCaptureInfo(camera.id), nullptr);
    } else {
      created = CreateVideoTrackImpl(track_id, kTrackTypeCamera, ExternalCaptureInfo(), nullptr);
    }
  } else if (track_id == kScreenTrackId) {
    created = CreateVideoTrackImpl(track_id, kTrackTypeScreen,
                                   ScreenCaptureInfo(kScreenSourceDesktop, "", RtcEngineScreenShareConfig()), nullptr);
  }
  if (created) {
    it = tracks_.find(track_id);
    if (it != tracks_.end()) return it->second;
  }
  VELA_LOG(ERROR) << "can not find track unit, trackId:" << track_id;
  return nullptr;
}

std::shared_ptr<RtcEngineVideoDeviceUnit> RtcEngineVideoTrackManagerImpl::GetDeviceUnitForTrack(
    int32_t track_id, int32_t track_type, const TrackCaptureInfo& info, int* screen_result) {
  std::shared_ptr<RtcEngineVideoDeviceUnit> unit;
  std::string unique_id;
  int32_t device_type = 0;
  switch (info.GetKind()) {
    case kCaptureKindExternal: {
      unique_id = "external_" + std::to_string(track_id);
      unit = device_units_.GetExternalDeviceUnit(
          unique_id, track_type == kTrackTypeScreen ? kVideoDeviceScreen : kVideoDeviceCamera);
      if (unit) {
        VELA_LOG(INFO) << "get unit success, trackType:" << track_type << ", trackId:" << track_id;
      } else {
        VELA_LOG(ERROR) << "get unit error, trackType:" << track_type << ", trackId:" << track_id;
      }
      return unit;
    }
    case kCaptureKindScreen: {
      const auto& screen = static_cast<const ScreenCaptureInfo&>(info);
      device_type = ScreenDeviceType(screen.source_kind);
      unique_id = "screen_share_" + std::to_string(track_id);
      unit = device_units_.GetDeviceUnit(unique_id, device_type);
      // A failed restart is the unit's own report; the binding stands.
      if (unit) {
        const int updated = unit->UpdateScreenCaptureAndConfig(screen.source_id, device_type, RegionOf(screen.config));
        if (screen_result) *screen_result = updated;
      }
      break;
    }
    case kCaptureKindCamera: {
      unique_id = static_cast<const CameraCaptureInfo&>(info).device_id;
      device_type = kVideoDeviceCamera;
      unit = device_units_.GetDeviceUnit(unique_id, device_type);
      break;
    }
    default:
      VELA_LOG(ERROR) << "get unit error, captureInfo is invalid type, trackId:" << track_id;
      return nullptr;
  }
  if (unit) {
    VELA_LOG(INFO) << "get unit success, uniqueId:" << unique_id << ", device_type:" << device_type
                   << ", trackId:" << track_id;
  } else {
    VELA_LOG(ERROR) << "get unit error, uniqueId:" << unique_id << ", device_type:" << device_type
                    << ", trackId:" << track_id;
  }
  return unit;
}

bool RtcEngineVideoTrackManagerImpl::CreateVideoTrackImpl(int32_t track_id, int32_t track_type,
                                                          const TrackCaptureInfo& info, const char* label) {
  auto device_unit = GetDeviceUnitForTrack(track_id, track_type, info);
  if (!device_unit) {
    VELA_LOG(ERROR) << "CreateVideoTrackImpl failed, device unit is null, trackId:" << track_id;
    return false;
  }
  auto unit = std::make_shared<RtcEngineVideoTrackUnit>(
      host_, task_thread_, track_id, track_type == kTrackTypeScreen ? kTrackKindScreen : kTrackKindCamera,
      label ? std::string(label) : std::string());
  unit->SetVideoDeviceUnit(device_unit);
  {
    std::lock_guard<std::recursive_mutex> lock(tracks_mutex_);
    tracks_[track_id] = unit;
  }
  VELA_LOG(INFO) << "CreateVideoTrackImpl success, trackId:" << track_id;
  return true;
}

int32_t RtcEngineVideoTrackManagerImpl::CreateVideoTrack(int32_t track_type, const TrackCaptureInfo& info,
                                                         const char* label) {
  int32_t track_id;
  {
    std::lock_guard<std::recursive_mutex> lock(tracks_mutex_);
    track_id = next_track_id_++;
  }
  return CreateVideoTrackImpl(track_id, track_type, info, label) ? track_id : kTrackManagerFailed;
}

int RtcEngineVideoTrackManagerImpl::DestroyVideoTrack(int32_t track_id) {
  if (track_id == kCameraTrackId || track_id == kScreenTrackId) {
    VELA_LOG(ERROR) << "can not destroy default track, trackId:" << track_id;
    return kTrackManagerFailed;
  }
  std::lock_guard<std::recursive_mutex> lock(tracks_mutex_);
  auto it = tracks_.find(track_id);
  if (it == tracks_.end()) {
    VELA_LOG(ERROR) << "can not find track unit, trackId:" << track_id;
    return kTrackManagerFailed;
  }
  auto unit = std::move(it->second);
  tracks_.erase(it);
  if (!unit) {
    VELA_LOG(ERROR) << "track unit is empty, trackId:" << track_id;
    return kTrackManagerFailed;
  }
  unit->UnInitStreamAndCapturer(true);
  device_units_.RemoveUnusedUnits();
  return 0;
}

int RtcEngineVideoTrackManagerImpl::UpdateTrackCaptureInfo(int32_t track_id, const TrackCaptureInfo& info,
                                                           int* screen_result) {
  VELA_LOG(INFO) << "UpdateTrackCaptureInfo trackId:" << track_id;
  auto unit = FindOrCreateTrackUnit(track_id);
  if (!unit) return kTrackManagerFailed;
  auto device_unit = GetDeviceUnitForTrack(track_id, TrackTypeOfUnit(unit), info, screen_result);
  if (!device_unit) return kTrackManagerFailed;
  unit->SetVideoDeviceUnit(device_unit);
  VELA_LOG(INFO) << "UpdateTrackCaptureInfo success, trackId:" << track_id;
  return 0;
}

int RtcEngineVideoTrackManagerImpl::SetCaptureDeviceId(int32_t track_id, const std::string& device_name,
                                                       int32_t device_type) {
  VELA_LOG(INFO) << "SetCaptureDeviceId, trackId:" << track_id << ", deviceName:" << device_name
                 << ", deviceType:" << device_type;
  if (device_name.empty()) return kTrackManagerFailed;
  const std::string id = device_units_.GetDeviceIdByName(device_name, device_type);
  if (id.empty()) return kTrackManagerFailed;
  if (device_type == kVideoDeviceCamera) return UpdateTrackCaptureInfo(track_id, CameraCaptureInfo(id));
  if (IsScreenDeviceType(device_type)) {
    const int32_t kind = device_type == kVideoDeviceScreen ? kScreenSourceDesktop : kScreenSourceWindow;
    return UpdateTrackCaptureInfo(track_id, ScreenCaptureInfo(kind, id, RtcEngineScreenShareConfig()));
  }
  return kTrackManagerFailed;
}

void RtcEngineVideoTrackManagerImpl::OnVideoDeviceChanged() {
  std::vector<zuv::base::VideoDeviceInfo> cameras;
  device_units_.GetDevices(kVideoDeviceCamera, cameras);
  if (cameras.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(tracks_mutex_);
  // UpdateTrackCaptureInfo rewrites map entries' units, not the map: a copy
  // of the ids keeps the walk simple.
  std::vector<std::pair<int32_t, std::shared_ptr<RtcEngineVideoTrackUnit>>> tracks(tracks_.begin(), tracks_.end());
  for (auto& [track_id, unit] : tracks) {
    if (!unit) continue;
    VideoCaptureInfo info;
    unit->GetCaptureInfo(info);
    if (info.type != kVideoDeviceCamera) continue;
    bool present = false;
    for (const auto& camera : cameras) present = present || camera.id == info.id;
    if (present) continue;
    VELA_LOG(WARNING) << "the device:" << info.id << " is not exist any more, trackId:" << track_id
                      << ", and will set a new one.";
    UpdateTrackCaptureInfo(track_id, CameraCaptureInfo(cameras.front().id));
  }
  device_units_.RemoveUnusedUnits();
}

int RtcEngineVideoTrackManagerImpl::EnableVideoTrackExternalSource(int32_t track_id, bool enable) {
  VELA_LOG(INFO) << "EnableVideoTrackExternalSource, trackId:" << track_id << ", enable:" << enable;
  auto unit = FindOrCreateTrackUnit(track_id);
  if (!unit) return kTrackManagerFailed;
  if (!enable) return unit->DisableExternalSource();
  auto device_unit = GetDeviceUnitForTrack(track_id, TrackTypeOfUnit(unit), ExternalCaptureInfo());
  if (!device_unit) return kTrackManagerFailed;
  return unit->EnableExternalSource(device_unit);
}

int RtcEngineVideoTrackManagerImpl::SnapshotVideo(const char* uid_text, int32_t track_id, const char* path_text) {
  const std::string uid = uid_text ? uid_text : "";
  const std::string path = path_text ? path_text : "";
  VELA_LOG(INFO) << "do snapshot video, uid:" << uid << ", trackId:" << track_id << ", file_path:" << path;
  if (path.empty()) return kTrackManagerFailed;
  const size_t sep = path.find_last_of("/\\");
  const std::string dir = sep == std::string::npos ? std::string() : path.substr(0, sep);
  // A bare file name has no folder to make: refused like an uncreatable one.
  if (dir.empty() || CreateDirectoryRecursively(dir.c_str()) != 0) {
    VELA_LOG(ERROR) << "snapshot dir path is invalid, uid:" << uid << ", dir path:" << dir;
    return kTrackManagerFailed;
  }
  if (uid.empty()) {
    auto unit = FindOrCreateTrackUnit(track_id);
    if (!unit) return kTrackManagerFailed;
    return unit->TakeSnapshot(path);
  }
  return SnapshotRemote(uid, track_id, path);
}

int RtcEngineVideoTrackManagerImpl::SnapshotRemote(const std::string& uid, int32_t track_id, const std::string& path) {
  std::shared_ptr<zuv::base::Stream> stream;
  const int found = host_ ? host_->FindRemoteVideoStream(uid, track_id, &stream) : kRemoteUserMissing;
  if (found == kRemoteUserMissing) {
    VELA_LOG(ERROR) << "snapshot can not find user, uid:" << uid << ", trackId:" << track_id;
    return kTrackManagerFailed;
  }
  if (found != kRemoteStreamFound || !stream) {
    VELA_LOG(ERROR) << "snapshot can not find stream, uid:" << uid << ", trackId:" << track_id;
    return kTrackManagerFailed;
  }
  VELA_LOG(INFO) << "start take snapshot uid:" << uid << ", trackId:" << track_id;
  std::weak_ptr<EngineVideoHost> weak_host = host_;
  // The stream promises one callback; the flag keeps it to one report even
  // if both forms were ever called.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  zuv::base::SnapshotOptions options;
  options.format = 2;
  options.mirror = false;
  stream->TakeSnapshot(
      options,
      [weak_host, uid, track_id, path, reported](std::shared_ptr<zuv::base::VideoFrame> frame) {
        if (reported->exchange(true)) return;
        auto host = weak_host.lock();
        const bool written = frame && WriteSnapshotJpeg(path, *frame);
        VELA_LOG(INFO) << "snapshot success write to file:" << written << ", uid:" << uid << ", trackId:" << track_id;
        if (!host) return;
        if (written) {
          host->OnSnapshotComplete(uid, track_id, path, static_cast<int32_t>(frame->width),
                                   static_cast<int32_t>(frame->height));
        } else {
          host->OnSnapshotComplete(uid, track_id, "", 0, 0);
        }
      },
      [weak_host, uid, track_id, reported](std::shared_ptr<zuv::base::Exception>) {
        if (reported->exchange(true)) return;
        auto host = weak_host.lock();
        if (host) host->OnSnapshotComplete(uid, track_id, "", 0, 0);
      });
  return 0;
}

void RtcEngineVideoTrackManagerImpl::HandlePublishWhenJoined(bool flag) {
  std::lock_guard<std::recursive_mutex> lock(tracks_mutex_);
  for (auto& [id, unit] : tracks_) {
    if (unit) unit->HandlePublishWhenJoined(flag);
  }
}

void RtcEngineVideoTrackManagerImpl::UnInitAllTracks(bool from_destroy) {
  std::lock_guard<std::recursive_mutex> lock(tracks_mutex_);
  for (auto& [id, unit] : tracks_) {
    if (unit) unit->UnInitStreamAndCapturer(from_destroy);
  }
}

void RtcEngineVideoTrackManagerImpl::Stop() { device_units_.Stop(); }

std::shared_ptr<zuv::base::LocalStream> RtcEngineVideoTrackManagerImpl::GetTrackUnit(int32_t track_id) {
  auto unit = FindTrackUnit(track_id);
  return unit ? unit->GetLocalStream() : nullptr;
}

std::shared_ptr<zuv::conference::ConferencePublication> RtcEngineVideoTrackManagerImpl::GetTrackPublication(
    int32_t track_id) {
  auto unit = FindTrackUnit(track_id);
  return unit ? unit->GetPublication() : nullptr;
}

// ---- Per-track forwarding
// ----------------------------------------------------

#define VELA_TRACK_CALL(fail, call)            \
  auto unit = FindOrCreateTrackUnit(track_id); \
  if (!unit) return fail;                      \
  return unit->call

int RtcEngineVideoTrackManagerImpl::EnableVideoTrackCapture(int32_t track_id, bool enable) {
  VELA_LOG(INFO) << "EnableVideoTrackCapture, trackId:" << track_id << ", enable:" << enable;
  VELA_TRACK_CALL(kTrackManagerFailed, EnableCapture(enable));
}
int RtcEngineVideoTrackManagerImpl::PauseVideoTrackCapture(int32_t track_id, int32_t option) {
  VELA_LOG(INFO) << "PauseVideoTrackCapture, trackId:" << track_id;
  VELA_TRACK_CALL(kTrackManagerFailed, PauseCapture(option));
}
int RtcEngineVideoTrackManagerImpl::ResumeVideoTrackCapture(int32_t track_id) {
  VELA_LOG(INFO) << "ResumeVideoTrackCapture, trackId:" << track_id;
  VELA_TRACK_CALL(kTrackManagerFailed, ResumeCapture());
}
int RtcEngineVideoTrackManagerImpl::StartPreview(int32_t track_id) {
  VELA_LOG(INFO) << "StartPreview, trackId:" << track_id;
  VELA_TRACK_CALL(kTrackManagerFailed, StartPreview());
}
int RtcEngineVideoTrackManagerImpl::StopPreview(int32_t track_id) {
  VELA_LOG(INFO) << "StopPreview, trackId:" << track_id;
  VELA_TRACK_CALL(kTrackManagerFailed, StopPreview());
}
int RtcEngineVideoTrackManagerImpl::SetLocalVideoTrackViewConfig(int32_t track_id, const RtcEngineVideoCanvas& config) {
  VELA_LOG(INFO) << "SetLocalVideoTrackViewConfig, trackId:" << track_id;
  VELA_TRACK_CALL(kTrackManagerFailed, SetViewConfig(config));
}
int RtcEngineVideoTrackManagerImpl::UpdateViewConfig(int32_t track_id, const RtcEngineVideoCanvas& config) {
  VELA_TRACK_CALL(kTrackManagerFailed, UpdateViewConfig(config));
}
int RtcEngineVideoTrackManagerImpl::SetViewTransform(int32_t track_id, const RtcEngineVideoCanvas& config) {
  VELA_LOG(INFO) << "SetViewTransform, trackId:" << track_id;
  VELA_TRACK_CALL(kTrackManagerFailed, SetViewTransform(config));
}
int RtcEngineVideoTrackManagerImpl::PublishLocalVideoTrack(int32_t track_id, bool enable) {
  VELA_LOG(INFO) << "PublishLocalVideoTrack, trackId:" << track_id << ", enable:" << enable;
  VELA_TRACK_CALL(kTrackManagerFailed, Publish(enable));
}
bool RtcEngineVideoTrackManagerImpl::IsLocalVideoTrackPublished(int32_t track_id) {
  auto unit = FindOrCreateTrackUnit(track_id);
  const bool result = unit && unit->IsPublishEnabled();
  VELA_LOG(INFO) << "IsLocalVideoTrackPublished, trackId:" << track_id << ", result:" << result;
  return result;
}
void RtcEngineVideoTrackManagerImpl::SetLocalVideoTrackEncoderConfiguration(
    int32_t track_id, const RtcEngineVideoEncoderConfiguration& config) {
  VELA_LOG(INFO) << "SetLocalVideoTrackEncoderConfiguration, trackId:" << track_id;
  auto unit = FindOrCreateTrackUnit(track_id);
  if (unit) unit->SetEncoderConfiguration(config);
}
bool RtcEngineVideoTrackManagerImpl::GetEncoderConfiguration(int32_t track_id,
                                                             RtcEngineVideoEncoderConfiguration& config) {
  auto unit = FindOrCreateTrackUnit(track_id);
  if (!unit) return false;
  unit->GetEncoderConfiguration(config);
  return true;
}
int RtcEngineVideoTrackManagerImpl::MuteLocalVideoTrack(int32_t track_id, bool mute) {
  VELA_LOG(INFO) << "MuteLocalVideoTrack, trackId:" << track_id << ", mute:" << mute;
  VELA_TRACK_CALL(kTrackManagerFailed, Mute(mute));
}
int RtcEngineVideoTrackManagerImpl::PushExternalVideoFrame(int32_t track_id, const RtcEngineVideoFrame* frame) {
  VELA_TRACK_CALL(kTrackManagerFailed, PushExternalVideoFrame(frame));
}
int RtcEngineVideoTrackManagerImpl::StartCapture(int32_t track_id) {
  VELA_TRACK_CALL(kTrackManagerFailed, StartCapture());
}
int RtcEngineVideoTrackManagerImpl::StopCapture(int32_t track_id) {
  VELA_TRACK_CALL(kTrackManagerFailed, StopCapture());
}
bool RtcEngineVideoTrackManagerImpl::IsCapturing(int32_t track_id) { VELA_TRACK_CALL(false, IsCapturing()); }
void RtcEngineVideoTrackManagerImpl::EnableStreamStats(int32_t track_id, bool enable) {
  auto unit = FindOrCreateTrackUnit(track_id);
  if (unit) unit->EnableStreamStats(enable);
}
bool RtcEngineVideoTrackManagerImpl::GetStreamStats(int32_t track_id, TrackStreamStats* stats) {
  auto unit = FindOrCreateTrackUnit(track_id);
  return unit && unit->GetStreamStats(stats) != 0;
}
std::string RtcEngineVideoTrackManagerImpl::GetCaptureDeviceId(int32_t track_id) {
  auto unit = FindOrCreateTrackUnit(track_id);
  if (!unit) return {};
  VideoCaptureInfo info;
  unit->GetCaptureInfo(info);
  return info.id;
}
std::string RtcEngineVideoTrackManagerImpl::GetCaptureDeviceName(int32_t track_id) {
  auto unit = FindOrCreateTrackUnit(track_id);
  if (!unit) return {};
  VideoCaptureInfo info;
  unit->GetCaptureInfo(info);
  return info.name;
}
int32_t RtcEngineVideoTrackManagerImpl::GetCaptureDeviceType(int32_t track_id) {
  auto unit = FindOrCreateTrackUnit(track_id);
  if (!unit) return 0;
  VideoCaptureInfo info;
  unit->GetCaptureInfo(info);
  return info.type;
}
int RtcEngineVideoTrackManagerImpl::EnableBeautyFace(int32_t track_id, bool enable,
                                                     const RtcEngineBeautyFaceOptions& options) {
  VELA_TRACK_CALL(kTrackManagerFailed, EnableBeautyFace(enable, options));
}
int RtcEngineVideoTrackManagerImpl::EnableVirtualBackground(int32_t track_id, bool enable,
                                                            const RtcEngineVirtualBackgroundOptions& options) {
  VELA_TRACK_CALL(kTrackManagerFailed, EnableVirtualBackground(enable, options));
}
int RtcEngineVideoTrackManagerImpl::SetVideoEnhance(int32_t track_id, const RtcEngineVideoEnhanceOptions& options) {
  VELA_TRACK_CALL(kTrackManagerFailed, SetVideoEnhance(options));
}
int RtcEngineVideoTrackManagerImpl::SetVideoDenoise(int32_t track_id, const RtcEngineVideoDenoiseOptions& options) {
  VELA_TRACK_CALL(kTrackManagerFailed, SetVideoDenoise(options));
}
int RtcEngineVideoTrackManagerImpl::RegisterProcessingFrameObserver(int32_t track_id,
                                                                    zuv::base::VideoProcessingFrameObserver* observer) {
  VELA_TRACK_CALL(kTrackManagerFailed, RegisterProcessingFrameObserver(observer));
}
int RtcEngineVideoTrackManagerImpl::AddVideoSink(int32_t track_id, zuv::base::FrameCallbackSink* sink) {
  VELA_TRACK_CALL(kTrackManagerFailed, AddVideoSink(sink));
}
int RtcEngineVideoTrackManagerImpl::RemoveVideoSink(int32_t track_id, zuv::base::FrameCallbackSink* sink) {
  VELA_TRACK_CALL(kTrackManagerFailed, RemoveVideoSink(sink));
}

#undef VELA_TRACK_CALL

}  // namespace vela::rtc
