// RtcEngineWrapper: the object RtcEngine::Create hands out. It traces every
// call ("RtcEngine[API] <method>" with its arguments), forwards it under its
// recursive lock to the engine (EngineCore) and answers a fixed engine-gone
// value once the engine is destroyed. Wrappers live in a process-wide pool of
// at most 11, are never deleted, and are reused for later engines, the one
// released longest ago first.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "include/vela/rtc_engine.h"
#include "src/api/engine_core_interface.h"

namespace vela::rtc {

class RtcEngineAudioDeviceManagerWrapper;
class RtcEngineVideoDeviceManagerWrapper;
class RtcEngineAudioMixingManagerWrapper;
class RtmClientWrapper;
class SubtitleManagerWrapper;

class RtcEngineWrapper : public RtcEngine {
 public:
  RtcEngineWrapper();
  ~RtcEngineWrapper() override;
  RtcEngineWrapper(const RtcEngineWrapper&) = delete;
  RtcEngineWrapper& operator=(const RtcEngineWrapper&) = delete;

  // Gives the wrapper an engine. An empty reference releases the engine it
  // holds: the sub-manager targets are cleared and the engine leaves the
  // wrapper under the lock; then, without the lock, the engine shuts down,
  // drops its self reference and is let go. Returns when that is done.
  void SetEngine(std::shared_ptr<EngineCore> engine);

  // Not a slot: traced as "RtcEngine[API] SetEngineEventListenerExt"; -1
  // without an engine.
  int SetEngineEventListenerExt(RtcEngineEventListenerExt* listener);
  // Not a slot, not traced: the engine's private interface, or null.
  void* GetPrivateInterface();

  // What the pool reads without the lock.
  bool HoldsEngine() const { return holds_engine_.load(std::memory_order_acquire); }
  // Free: no engine and no release in progress.
  bool IsFree() const;
  // Order of the last completed release (larger is later); 0 before any.
  uint64_t ReleaseOrder() const { return release_order_.load(std::memory_order_acquire); }
  // Wall-clock ms of the last completed release; 0 before any.
  int64_t ReleaseTimeMs() const;

  // The slots.
  int SetEngineEventListener(RtcEngineEventListener* listener) override;
  RtcEngineAudioMixingManager* GetAudioMixingManager() override;
  RtcEngineAudioDeviceManager* GetAudioDeviceManager() override;
  RtcEngineVideoDeviceManager* GetVideoDeviceManager() override;
  void* GetReservedManager() override;
  RtcEngineSubtitleManager* GetSubtitleManager() override;
  RtmClient* GetRtmClient() override;
  RtcEngineConnectionStatus GetCurrentConnectionStatus() override;
  int JoinChannel(const RtcEngineAuthInfo& authInfo, const char* userName) override;
  int LeaveChannel() override;
  void GetOnlineRemoteUsers(StringArray& uids) override;
  int GetUserInfo(const char* uid, Dictionary& userInfo) override;
  bool IsUserOnline(const char* uid) override;
  bool IsInCall() override;
  int PublishLocalVideoStream(bool enable) override;
  int PublishLocalAudioStream(bool enable) override;
  bool IsLocalVideoStreamPublished() override;
  bool IsScreenSharePublished() override;
  bool IsLocalAudioStreamPublished() override;
  int MuteLocalVideo(bool mute, RtcEngineVideoTrack track) override;
  int MuteLocalAudio(bool mute) override;
  int MuteRemoteAudio(const char* uid, bool mute) override;
  int StartScreenShareByDesktopId(const char* desktopId, const RtcEngineScreenShareConfig& config) override;
  int StartScreenShareByWindowId(const char* windowId, const RtcEngineScreenShareConfig& config) override;
  int UpdateScreenShareConfig(const RtcEngineScreenShareConfig& config) override;
  int StopScreenShare() override;
  RtcEngineScreenDeviceInfoList* GetScreenShareSourceInfo(int sourceType) override;
  int GetCurrentScreenShareSourceId() override;
  int GetCurrentScreenShareSourceType() override;
  int SubscribeAllRemoteAudioStreams(bool sub) override;
  int SubscribeAllRemoteVideoStreams(bool sub) override;
  int SubscribeRemoteVideoStream(const char* uid, RtcEngineVideoTrack track, bool sub) override;
  int SetRemoteVideoStreamType(const char* uid, RtcEngineVideoStreamType streamType) override;
  int SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamType streamType) override;
  int EnableLocalVideo(bool enabled) override;
  int EnableBeautyFace(bool enable, RtcEngineBeautyFaceOptions options) override;
  int EnableVirtualBackground(bool enable, RtcEngineVirtualBackgroundOptions options) override;
  int SetVideoEnhance(RtcEngineVideoEnhanceOptions options) override;
  int SetVideoDenoise(RtcEngineVideoDenoiseOptions options) override;
  int SetAudioDenoise(RtcEngineAudioDenoiseOptions options) override;
  void SetVideoEncoderConfiguration(const RtcEngineVideoEncoderConfiguration& config) override;
  void SetScreenShareEncoderConfiguration(const RtcEngineScreenShareEncoderConfiguration& config) override;
  int SetViewTransform(const RtcEngineVideoCanvas& canvas, const char* uid, RtcEngineVideoTrack track) override;
  int SetLocalViewConfig(const RtcEngineVideoCanvas& renderConfig, RtcEngineVideoTrack track) override;
  int SetRemoteViewConfig(const RtcEngineVideoCanvas& renderConfig, const char* uid,
                          RtcEngineVideoTrack track) override;
  int UpdateViewConfig(const RtcEngineVideoCanvas& renderConfig, const char* uid, RtcEngineVideoTrack track) override;
  int AddLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) override;
  int RemoveLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) override;
  int AddRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, RtcEngineVideoTrack track) override;
  int RemoveRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, RtcEngineVideoTrack track) override;
  int StartPreview() override;
  int StopPreview() override;
  int RegisterVideoFrameObserver(RtcEngineVideoFrameObserver* observer) override;
  int EnableVideoFrameObserver(bool enabled, unsigned int position) override;
  int SetAudioProfile(int audioProfile, int audioScene) override;
  int EnableAudioVolumeIndication(int interval, int smooth, int reportVad) override;
  int RegisterAudioFrameObserver(RtcEngineAudioFrameObserver* observer) override;
  int EnableAudioFrameObserver(bool enabled, unsigned int position) override;
  int EnableAudioFrameObserver(bool enabled, unsigned int position,
                               const RtcEngineAudioFrameObserverConfig& config) override;
  int SetParameters(const char* params) override;
  void EnableDetailedStreamObserver(bool enable) override;
  int GetRemoteStreamRendererDetail(const char* uid, RtcEngineVideoTrack track,
                                    RtcEngineRendererDetail& detail) override;
  int GetLocalStreamRendererDetail(int trackId, RtcEngineRendererDetail& detail) override;
  int SetExternalAudioSource(bool enable, int sampleRate, int channels) override;
  int PushExternalAudioFrame(RtcEngineAudioFrame* frame) override;
  int SetExternalAudioRender(bool enable, int sampleRate, int channels) override;
  int PushExternalAudioRenderFrame(RtcEngineAudioFrame* frame) override;
  int EnableCustomAudioCapture(bool enable) override;
  int PushCustomAudioCaptureFrame(RtcEngineAudioFrame* frame) override;
  int EnableCustomAudioRender(bool enable) override;
  int PullCustomAudioRenderFrame(RtcEngineAudioFrame* frame) override;
  int SetPlayoutSignalVolume(int volume) override;
  int GetPlayoutSignalVolume() override;
  int SetRecordingSignalVolume(int volume) override;
  int GetRecordingSignalVolume() override;
  int SetDeviceControlFlag(bool flag) override;
  int SetRemoteUserPlayoutSignalVolume(const char* uid, int volume) override;
  int EnableAudioDump(bool enable) override;
  int SetExternalVideoSource(bool enable, RtcEngineVideoTrack track) override;
  int PushExternalVideoFrame(RtcEngineVideoFrame* frame, RtcEngineVideoTrack track) override;
  int StartRecord(RtcEngineRecordConfig recordOption, const char* filePath, const char* name) override;
  int UpdateRecordLayout(const RtcEngineRecordRegionArray& layout) override;
  int PauseRecord() override;
  int ResumeRecord() override;
  void StopRecord() override;
  int SnapshotVideo(const char* userId, const RtcEngineVideoTrack& track, const char* filePath) override;
  int SendMediaExtensionMsg(unsigned char* message, unsigned int length, int repeatCount) override;
  int JoinGroup(const String& groupId, const String& usrData) override;
  int LeaveGroup(const String& groupId) override;
  int DismissGroup(const String& groupId) override;
  int MixAudioToGroup(bool mix, const String& groupId) override;
  int SwitchSubscriptionToGroup(const String& groupId) override;
  String GetCurrentGroupName() override;
  int SetGroupName(const String& groupId, const String& name) override;

 private:
  template <typename R, typename F>
  R Forward(R gone, F&& call);
  template <typename F>
  void ForwardVoid(F&& call);
  // The engine, copied under the lock, for calls made without it.
  std::shared_ptr<EngineCore> EngineRef();
  // For calls that wait for an audio delivery in progress (whose callback may
  // call back into this wrapper) and for the 10 ms audio pushes and pulls,
  // which must not queue behind slow API calls.
  template <typename R, typename F>
  R ForwardUnlocked(R gone, F&& call);
  void ClearSubManagerTargets();

  mutable std::recursive_mutex mutex_;
  std::shared_ptr<EngineCore> engine_;
  std::unique_ptr<RtcEngineAudioDeviceManagerWrapper> audio_device_manager_;
  std::unique_ptr<RtcEngineVideoDeviceManagerWrapper> video_device_manager_;
  std::unique_ptr<RtcEngineAudioMixingManagerWrapper> audio_mixing_manager_;
  std::unique_ptr<RtmClientWrapper> rtm_client_;
  std::unique_ptr<SubtitleManagerWrapper> subtitle_manager_;
  int64_t release_time_ms_ = 0;  // guarded by mutex_
  std::atomic<bool> holds_engine_{false};
  std::atomic<bool> releasing_{false};
  std::atomic<uint64_t> release_order_{0};
};

// The pool. Takes a free wrapper (the one released longest ago) or, while the
// pool holds at most 10 wrappers, a new one, and gives it `engine`; null when
// the pool is full. The size test and the append happen under one lock.
RtcEngineWrapper* AcquireEngineWrapper(std::shared_ptr<EngineCore> engine);

// Wrappers in the pool (live and free).
size_t EngineWrapperPoolSize();

// The wall clock of release times, ms since the Unix epoch; tests replace it
// (null restores the system clock).
using WallClockMs = int64_t (*)();
void SetWallClockForTesting(WallClockMs clock);

}  // namespace vela::rtc
