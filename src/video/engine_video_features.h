// EngineVideoFeaturesImpl: the engine's public video calls (local video,
// preview, views, sinks, encoder settings, processing switches, external
// source, snapshots, the raw frame observer, screen share, cameras and the
// video device events) turned into work on the video track manager and, for
// remote users, on the remote views. It owns the track manager, the engine's
// audio track unit (track 3: its publish wish and the local audio mute) and
// the camera manager object handed to the application.
//
// Threads: the engine's public calls arrive on application threads, already
// serialised by the public wrapper; device events on the device control's
// thread; frame observer calls on capture, processing and remote delivery
// threads. The observer is called with no lock held: a call counts itself in
// and out, and changing the observer waits for calls in flight except one on
// the calling thread (so a callback may unregister its own observer).
//
// Results: 0 success, -1 refusal (kVideoRefused) or the track manager's result.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_listeners.h"
#include "src/engine/engine_collaborators.h"
#include "src/video/engine_video_host.h"
#include "src/video/remote_video_views.h"
#include "src/video/video_device_watch.h"
#include "src/video/video_sink_ex.h"

namespace vela::rtc {

class RtcEngineTrackUnit;
class RtcEngineVideoTrackManagerImpl;
class RtcEngineVideoDeviceManagerImpl;

inline constexpr int kVideoRefused = -1;

// Publish slots of PublishLocalTrack.
inline constexpr int kPublishSlotAudio = 0;
inline constexpr int kPublishSlotCamera = 1;
inline constexpr int kPublishSlotScreen = 2;

// The application's frame observer as the frame threads reach it.
class VideoFrameObserverSlot {
 public:
  // Returns once no call that began before runs, except one on this thread.
  void Set(RtcEngineVideoFrameObserver* observer);
  bool IsSet();
  // Runs `call` on the observer; false without one.
  template <class Call>
  bool With(Call&& call) {
    RtcEngineVideoFrameObserver* observer = Enter();
    if (!observer) return false;
    const bool result = call(observer);
    Leave();
    return result;
  }

 private:
  RtcEngineVideoFrameObserver* Enter();
  void Leave();

  std::mutex mutex_;
  std::condition_variable idle_;
  RtcEngineVideoFrameObserver* observer_ = nullptr;
  uint64_t generation_ = 0;
  struct Call {
    std::thread::id thread;
    uint64_t generation;
  };
  std::vector<Call> in_flight_;
};

class EngineVideoFeaturesImpl final : public EngineVideoFeatures,
                                      public VideoFrameObserverTarget,
                                      public RemoteVideoFrameObserver {
 public:
  // `host` may be null (every track then answers -1).
  explicit EngineVideoFeaturesImpl(std::shared_ptr<EngineVideoHost> host);
  ~EngineVideoFeaturesImpl() override;
  EngineVideoFeaturesImpl(const EngineVideoFeaturesImpl&) = delete;
  EngineVideoFeaturesImpl& operator=(const EngineVideoFeaturesImpl&) = delete;

  // The remote half (views and sinks of remote users); null detaches.
  void SetRemoteVideoViews(std::shared_ptr<RemoteVideoViews> remote);

  // ---- EngineVideoFeatures: local video (engine_video_features.cc) --------
  int MuteLocalVideo(bool mute, RtcEngineVideoTrack track) override;
  int MuteLocalAudio(bool mute) override;
  int EnableLocalVideo(bool enabled) override;
  int EnableBeautyFace(bool enable, RtcEngineBeautyFaceOptions options) override;
  int EnableVirtualBackground(bool enable, RtcEngineVirtualBackgroundOptions options) override;
  int SetVideoEnhance(RtcEngineVideoEnhanceOptions options) override;
  int SetVideoDenoise(RtcEngineVideoDenoiseOptions options) override;
  void SetVideoEncoderConfiguration(const RtcEngineVideoEncoderConfiguration& config) override;
  void SetScreenShareEncoderConfiguration(const RtcEngineScreenShareEncoderConfiguration& config) override;
  int SetViewTransform(const RtcEngineVideoCanvas& canvas, const char* uid, RtcEngineVideoTrack track) override;
  int SetLocalViewConfig(const RtcEngineVideoCanvas& config, RtcEngineVideoTrack track) override;
  int SetRemoteViewConfig(const RtcEngineVideoCanvas& config, const char* uid, RtcEngineVideoTrack track) override;
  int UpdateViewConfig(const RtcEngineVideoCanvas& config, const char* uid, RtcEngineVideoTrack track) override;
  int AddLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) override;
  int RemoveLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) override;
  int AddRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, RtcEngineVideoTrack track) override;
  int RemoveRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, RtcEngineVideoTrack track) override;
  int StartPreview() override;
  int StopPreview() override;
  int RegisterVideoFrameObserver(RtcEngineVideoFrameObserver* observer) override;
  int EnableVideoFrameObserver(bool enabled, unsigned int position) override;
  int SetExternalVideoSource(bool enable, RtcEngineVideoTrack track) override;
  int PushExternalVideoFrame(RtcEngineVideoFrame* frame, RtcEngineVideoTrack track) override;
  int SnapshotVideo(const char* uid, const RtcEngineVideoTrack& track, const char* path) override;
  // 1 with the track's render statistics, 0 without.
  int GetLocalStreamRendererDetail(int track_id, RtcEngineRendererDetail& detail) override;
  void UnInitTracksForLeave() override;
  void BindRemoteViews(const EngineRemoteUser& user, int kind) override;
  std::shared_ptr<EngineStreamEventSink> StreamEventSink() override;
  void HandlePublishWhenJoined() override;
  void SetDetailedObserver(int track_id, bool enable) override;
  // Camera track capturing (preview, capture or publish holds it running).
  bool IsCameraTrackActive() override;
  void EraseRemoteView(const std::string& stream_id) override;
  // The join's start (the folder becomes the directory of starts by
  // configuration; a dump only with "autoStart"), the application's start
  // (the folder, then EnableVideoDump(true)) and the stop of any dump.
  void StartVideoDump(const std::string& folder) override;
  void StartRequestedVideoDump(const std::string& folder) override;
  void StopVideoDump() override;
  // True: a dump with the configured sizes into the folder last handed
  // over, -1 with a log line before any; false stops.
  int EnableVideoDump(bool enable);
  void Uninit() override;
  int PublishLocalTrack(int track, bool enable) override;
  bool IsLocalTrackPublished(int track) override;
  bool GetCameraEncoderConfiguration(RtcEngineVideoEncoderConfiguration* config) override;

  // ---- Screen share (engine_video_features_screen.cc) ----------------------
  int StartScreenShareByDesktopId(const char* id, const RtcEngineScreenShareConfig& config) override;
  int StartScreenShareByWindowId(const char* id, const RtcEngineScreenShareConfig& config) override;
  int UpdateScreenShareConfig(const RtcEngineScreenShareConfig& config) override;
  int StopScreenShare() override;
  RtcEngineScreenDeviceInfoList* GetScreenShareSourceInfo(int source_type) override;
  int GetCurrentScreenShareSourceId() override;
  int GetCurrentScreenShareSourceType() override;

  // ---- Cameras and device events (engine_video_device_manager.cc) ----------
  RtcEngineVideoDeviceManager* GetVideoDeviceManager() override;
  // The device control's events.
  void OnVideoDeviceChanged(const std::string& device_id, bool plugged);
  void OnVideoDeviceException(int value, int a, int b);
  void OnVideoDeviceEventTracking(const std::string& event);
  // The camera list as the application receives it (never null).
  RtcEngineDeviceInfoList* BuildCameraList();

  // ---- Frame observer targets ----------------------------------------------
  uint32_t GetObservedFramePosition() override;
  void OnCaptureVideoFrame(RtcEngineVideoFrame& frame) override;
  bool OnRemoteVideoFrame(const std::string& uid, RtcEngineVideoTrack track, RtcEngineVideoFrame& frame) override;
  int GetVideoFormatPreference();
  bool OnPreEncodeVideoFrame(RtcEngineVideoTrack track, RtcEngineVideoFrame& frame) override;

  const std::shared_ptr<EngineVideoHost>& host() const { return host_; }
  // Null after Uninit.
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager();
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> VideoTrackManager() override { return manager(); }
  std::shared_ptr<RtcEngineTrackUnit> LocalAudioUnit() override { return audio_unit_; }
  const std::shared_ptr<RtcEngineTrackUnit>& audio_unit() const { return audio_unit_; }
  // Watches the camera list for cameras that come and go and reports each
  // change as OnVideoDeviceChanged; Uninit stops it.
  void StartDeviceWatch(int interval_ms = VideoDeviceWatch::kDefaultIntervalMs);

 private:
  void Report(const char* name, const std::string& params);
  std::shared_ptr<RemoteVideoViews> remote();
  int CheckScreenShareRegion(const char* id, const RtcEngineScreenShareConfig& config);
  int StartScreenShare(int source_kind, const char* id, const RtcEngineScreenShareConfig& config);

  const std::shared_ptr<EngineVideoHost> host_;
  std::mutex members_mutex_;
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager_;
  std::shared_ptr<RemoteVideoViews> remote_;
  const std::shared_ptr<RtcEngineTrackUnit> audio_unit_;
  VideoDeviceWatch device_watch_;

  VideoFrameObserverSlot observer_;
  std::atomic<uint32_t> positions_{0};
  std::mutex adapter_mutex_;
  std::unique_ptr<VideoFrameObserverAdapter> adapter_;

  std::mutex device_manager_mutex_;
  std::shared_ptr<RtcEngineVideoDeviceManagerImpl> device_manager_;
};

// The camera manager object of GetVideoDeviceManager. It may outlive the
// features: it then answers as without engine, and a list posted to the
// device thread is not delivered.
class RtcEngineVideoDeviceManagerImpl final : public RtcEngineVideoDeviceManager {
 public:
  explicit RtcEngineVideoDeviceManagerImpl(EngineVideoFeaturesImpl* features);
  ~RtcEngineVideoDeviceManagerImpl() override;

  RtcEngineDeviceInfoList* GetCameraList() override;
  int GetCameraList(RtcEngineCameraListCallback callback) override;
  String GetCurrentCameraName() override;
  String GetCurrentCameraID() override;
  int SetCurrentCameraName(const char* name) override;
  int SetCurrentCameraID(const char* id) override;
  bool IsCameraOn() override;

  // The features are going: later calls answer as without engine.
  void Detach();

 private:
  struct Link {
    std::mutex mutex;
    EngineVideoFeaturesImpl* features = nullptr;
  };
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager();

  const std::shared_ptr<Link> link_;
};

}  // namespace vela::rtc
