// RtcEngineVideoTrackManagerImpl: the engine's local video tracks. Each track
// is a track unit kept under its id (1 the camera track and 2 the screen
// track, both made on first use and never destroyed; 100 and up the
// application's own tracks) and bound to a video device unit that the
// embedded device unit manager hands out for the track's capture
// description. It owns the task thread the units post their publish work to.
//
// Threads: any. The tracks lock (recursive) guards the map; per-track calls
// hold it only for the lookup. Lock order: tracks lock, a unit's locks, the
// device unit manager's locks, a device unit's lock.
//
// Results: 0 success, -1 failure (kTrackManagerFailed), unless noted.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "include/vela/rtc_engine_defines.h"
#include "src/video/track_capture_info.h"
#include "src/video/video_device_unit_manager.h"

namespace zuv::base {
class FrameCallbackSink;
class LocalStream;
class VideoProcessingFrameObserver;
}  // namespace zuv::base
namespace zuv::conference {
class ConferencePublication;
}

namespace vela::rtc {

class EngineVideoHost;
class RtcEngineVideoTrackUnit;
struct RenderStats;
using TrackStreamStats = RenderStats;
class ThreadWrapper;

inline constexpr int kTrackManagerFailed = -1;

inline constexpr int32_t kCameraTrackId = 1;
inline constexpr int32_t kScreenTrackId = 2;
inline constexpr int32_t kAudioTrackId = 3;
inline constexpr int32_t kFirstCustomTrackId = 100;

// Track types of CreateVideoTrack: 2 a screen track, anything else a
// camera-like one.
inline constexpr int32_t kTrackTypeCamera = 1;
inline constexpr int32_t kTrackTypeScreen = 2;

class RtcEngineVideoTrackManagerImpl {
 public:
  static constexpr const char* kThreadName = "vela-rtc-video-track-thread";

  // `host` may be null: then no track can be made and every operation
  // answers its failure value.
  explicit RtcEngineVideoTrackManagerImpl(std::shared_ptr<EngineVideoHost> host);
  ~RtcEngineVideoTrackManagerImpl();
  RtcEngineVideoTrackManagerImpl(const RtcEngineVideoTrackManagerImpl&) = delete;
  RtcEngineVideoTrackManagerImpl& operator=(const RtcEngineVideoTrackManagerImpl&) = delete;

  // ---- Tracks ---------------------------------------------------------------
  // The new id (100 and up; an id is consumed also on failure) or -1.
  int32_t CreateVideoTrack(int32_t track_type, const TrackCaptureInfo& info, const char* label);
  bool CreateVideoTrackImpl(int32_t track_id, int32_t track_type, const TrackCaptureInfo& info, const char* label);
  // -1 for tracks 1 and 2 and unknown ids.
  int DestroyVideoTrack(int32_t track_id);
  // `screen_result`: the screen unit's source and region update result.
  std::shared_ptr<RtcEngineVideoDeviceUnit> GetDeviceUnitForTrack(int32_t track_id, int32_t track_type,
                                                                  const TrackCaptureInfo& info,
                                                                  int* screen_result = nullptr);
  // `screen_result` as for GetDeviceUnitForTrack (the binding stands either
  // way).
  int UpdateTrackCaptureInfo(int32_t track_id, const TrackCaptureInfo& info, int* screen_result = nullptr);
  // Device type 1 camera, 2 desktop, 3 window; the device is found by name.
  int SetCaptureDeviceId(int32_t track_id, const std::string& device_name, int32_t device_type);
  // Moves camera tracks whose camera is gone to the first camera listed.
  void OnVideoDeviceChanged();
  int EnableVideoTrackExternalSource(int32_t track_id, bool enable);
  // `uid` empty: the local track. Otherwise the remote user's stream: -1
  // when the user or the stream is unknown; an accepted snapshot ends in
  // exactly one OnSnapshotComplete.
  int SnapshotVideo(const char* uid, int32_t track_id, const char* file_path);

  void HandlePublishWhenJoined(bool flag);
  void UnInitAllTracks(bool from_destroy);
  void Stop();
  // Never create a track.
  std::shared_ptr<zuv::base::LocalStream> GetTrackUnit(int32_t track_id);
  std::shared_ptr<zuv::conference::ConferencePublication> GetTrackPublication(int32_t track_id);
  // The unit itself, made on first use for tracks 1 and 2.
  std::shared_ptr<RtcEngineVideoTrackUnit> FindOrCreateTrackUnit(int32_t track_id);

  // ---- Per-track forwarding (-1, false or empty without the unit) ----------
  int EnableVideoTrackCapture(int32_t track_id, bool enable);
  int PauseVideoTrackCapture(int32_t track_id, int32_t option);
  int ResumeVideoTrackCapture(int32_t track_id);
  int StartPreview(int32_t track_id);
  int StopPreview(int32_t track_id);
  int SetLocalVideoTrackViewConfig(int32_t track_id, const RtcEngineVideoCanvas& config);
  int UpdateViewConfig(int32_t track_id, const RtcEngineVideoCanvas& config);
  int SetViewTransform(int32_t track_id, const RtcEngineVideoCanvas& config);
  int PublishLocalVideoTrack(int32_t track_id, bool enable);
  bool IsLocalVideoTrackPublished(int32_t track_id);
  void SetLocalVideoTrackEncoderConfiguration(int32_t track_id, const RtcEngineVideoEncoderConfiguration& config);
  bool GetEncoderConfiguration(int32_t track_id, RtcEngineVideoEncoderConfiguration& config);
  int MuteLocalVideoTrack(int32_t track_id, bool mute);
  int PushExternalVideoFrame(int32_t track_id, const RtcEngineVideoFrame* frame);
  int StartCapture(int32_t track_id);
  int StopCapture(int32_t track_id);
  bool IsCapturing(int32_t track_id);
  void EnableStreamStats(int32_t track_id, bool enable);
  bool GetStreamStats(int32_t track_id, TrackStreamStats* stats);
  std::string GetCaptureDeviceId(int32_t track_id);
  std::string GetCaptureDeviceName(int32_t track_id);
  int32_t GetCaptureDeviceType(int32_t track_id);
  int EnableBeautyFace(int32_t track_id, bool enable, const RtcEngineBeautyFaceOptions& options);
  int EnableVirtualBackground(int32_t track_id, bool enable, const RtcEngineVirtualBackgroundOptions& options);
  int SetVideoEnhance(int32_t track_id, const RtcEngineVideoEnhanceOptions& options);
  int SetVideoDenoise(int32_t track_id, const RtcEngineVideoDenoiseOptions& options);
  int RegisterProcessingFrameObserver(int32_t track_id, zuv::base::VideoProcessingFrameObserver* observer);
  int AddVideoSink(int32_t track_id, zuv::base::FrameCallbackSink* sink);
  int RemoveVideoSink(int32_t track_id, zuv::base::FrameCallbackSink* sink);

  RtcEngineVideoDeviceUnitManager& device_units() { return device_units_; }
  const std::shared_ptr<ThreadWrapper>& task_thread() const { return task_thread_; }
  size_t track_count();

 private:
  // The unit of a known id, never creating one; logs nothing.
  std::shared_ptr<RtcEngineVideoTrackUnit> FindTrackUnit(int32_t track_id);
  int SnapshotRemote(const std::string& uid, int32_t track_id, const std::string& path);

  const std::shared_ptr<EngineVideoHost> host_;
  int32_t next_track_id_ = kFirstCustomTrackId;
  std::recursive_mutex tracks_mutex_;
  std::map<int32_t, std::shared_ptr<RtcEngineVideoTrackUnit>> tracks_;
  RtcEngineVideoDeviceUnitManager device_units_;
  std::shared_ptr<ThreadWrapper> task_thread_;
};

}  // namespace vela::rtc
