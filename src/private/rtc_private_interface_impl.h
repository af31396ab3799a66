// RtcPrivateInterfaceImpl: the engine's private interface (one per engine,
// made by the engine's constructor through DefaultEngineCollaborators()). It
// is both the integrator-facing RtcPrivateInterface and the engine core's
// EnginePrivateInterface, whose hooks the engine's session, stream, device
// and remote-control code calls.
//
// Events: every hook that reports to the integrator posts one task to the
// engine's EventDispatcher ("kiso-rtc-message-cb"). The task holds a weak
// reference to this object and copies of the values; when it runs it takes
// the recursive listener lock and calls the listener that is registered at
// that moment. Nothing is posted while no listener is registered.
//
// Sources: rtc_private_interface_impl.cc (object, listener, dispatch),
// rtc_private_interface_impl_events.cc (engine events),
// rtc_private_interface_impl_mixed.cc (mixed streams, their observers and
// the speaker watch), rtc_private_interface_impl_adm.cc (the ADM_
// operations), vrtc_c_api.cc (the flat C functions).
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "include/vela/rtc_engine_private.h"
#include "media_engine/rtc_base/location.h"
#include "src/engine/engine_collaborators.h"
#include "src/private/private_config.h"
#include "src/private/mixed_stream_table.h"
#include "src/private/user_track_registry.h"
#include "src/private/video_sink_proxy.h"

#define VELA_PRIV_STR2(x) #x
#define VELA_PRIV_STR(x) VELA_PRIV_STR2(x)
// The location of a private-interface task: the handler's name in the
// interface's source.
#define VELA_PRIV_HERE(name) ::rtc::Location(name, "src/private/engine_private_impl:" VELA_PRIV_STR(__LINE__))

namespace vela::rtc {
class EngineRemoteManager;
class EventDispatcher;
class RtcEngineImpl;
class RtcEngineVideoTrackManagerImpl;
class RtcEngineAudioDeviceManagerImpl;
}  // namespace vela::rtc
namespace zuv::base {
class AudioProcessingConfig;
class ZuvFactory;
}  // namespace zuv::base
namespace zuv::conference {
class ConferenceSubscription;
}  // namespace zuv::conference
namespace zuv::base {
class DeviceCtl;
}  // namespace zuv::base

namespace vela::rtc::priv {

class RtcPrivateInterfaceImpl;
// The engine's screen source (track 2) of GetScreenSourceControl.
std::shared_ptr<ScreenSourceControl> MakeScreenSourceControl(RtcPrivateInterfaceImpl& owner);

class RtcPrivateInterfaceImpl final : public RtcPrivateInterface,
                                      public EnginePrivateInterface,
                                      public std::enable_shared_from_this<RtcPrivateInterfaceImpl> {
 public:
  // Engine-facing dependencies. The defaults reach `engine`; tests replace
  // them to run the object without an engine.
  struct Host {
    std::function<std::shared_ptr<EventDispatcher>()> dispatcher;
    // Switches the audio device manager's asynchronous execution; absent
    // without a manager.
    std::function<void(bool)> enable_async_execute;

    // ---- Tracks, participants and passthroughs ------------------------------
    // Each answers empty (or -1) when the engine object is absent.
    // The conference client of the current session (empty outside one).
    std::function<std::shared_ptr<EngineConferenceClient>()> conference_client;
    std::function<std::shared_ptr<RtcEngineVideoTrackManagerImpl>()> video_tracks;
    // The engine's subscription of a remote stream id.
    std::function<std::shared_ptr<zuv::conference::ConferenceSubscription>(const std::string&)> subscription;
    // The engine's SubscribeRemoteVideoStream (track 1 camera, 2 screen).
    std::function<int(const char* uid, int track, bool subscribe)> subscribe_remote_video;
    // Runs `task` on "sub-task-thread" with the remote user manager; false
    // when there is none.
    std::function<bool(std::function<void(EngineRemoteManager&)> task)> post_subscribe_task;
    // The engine's PublishLocalAudioStream and its audio unit's publish
    // options (-1 without the unit).
    std::function<int(bool)> publish_local_audio;
    std::function<int(const VideoTrackPublishOptions&)> set_audio_publish_options;
    std::function<std::shared_ptr<zuv::base::ZuvFactory>()> factory;

    // ---- Mixed streams and audio devices ------------------------------------
    // The engine's StartAudioPlayout; absent: nothing is started.
    std::function<void()> start_audio_playout;
    // The engine's remote stream of an id (empty when none).
    std::function<std::shared_ptr<zuv::base::RemoteStream>(const std::string&)> remote_stream;
    // The engine's audio device manager (its asynchronous flag and its
    // "audio-device-thread"); null without one.
    std::function<RtcEngineAudioDeviceManagerImpl*()> audio_device_manager;
  };

  explicit RtcPrivateInterfaceImpl(RtcEngineImpl* engine);
  RtcPrivateInterfaceImpl(RtcEngineImpl* engine, Host host);
  ~RtcPrivateInterfaceImpl() override;
  RtcPrivateInterfaceImpl(const RtcPrivateInterfaceImpl&) = delete;
  RtcPrivateInterfaceImpl& operator=(const RtcPrivateInterfaceImpl&) = delete;

  // ---- Listener and dispatch ------------------------------------------------
  void SetPrivateEventListener(RtcPrivateEventListener* listener) override;
  int32_t RunOnDispatcherThread(DispatcherClosure* closure) override;
  // Enabled exactly while a listener is registered (read without the lock;
  // the task's read under the lock decides).
  bool enabled() const { return listener_.load(std::memory_order_acquire) != nullptr; }
  UserTrackRegistry& registry() { return registry_; }
  // The engine served (null for an object made without one).
  RtcEngineImpl* engine() const { return engine_; }
  PrivateConfig& private_config() { return private_config_; }

  // Posts `call` for the registered listener: nothing when none is
  // registered, the engine has no dispatcher or it stopped. `call` runs on
  // the dispatcher thread under the listener lock, only while this object
  // exists and a listener is registered.
  template <class F>
  void PostToListener(const ::rtc::Location& from, F&& call) {
    if (!enabled()) return;
    PostCall(from, std::function<void(RtcPrivateEventListener*)>(std::forward<F>(call)));
  }

  // ---- EnginePrivateInterface -----------------------------------------------
  void* Handle() override { return static_cast<RtcPrivateInterface*>(this); }
  void OnMvxEvent(const vela::media::StatsItem& item) override;
  void KeepLogSession() override;
  void HandleMcuStreamAdded(const std::shared_ptr<zuv::conference::RemoteStream>& stream) override;
  void SetLocalUser(const std::string& user_id, const std::string& participant_id, const std::string& label) override;
  void AddUser(const std::string& user_id, const std::string& participant_id, const std::string& nick) override;
  void RemoveUser(const std::string& user_id) override;
  void AddTrack(const std::string& user_id, const std::shared_ptr<zuv::conference::RemoteStream>& stream,
                int track_id, int media_type) override;
  void RemoveTrackByStreamId(const std::string& user_id, const std::string& stream_id) override;
  void HandleOnAudioDefaultDeviceChanged(int type, const std::string& device_id) override;
  void HandleOnAudioDeviceException(int type, const std::string& device_id, const std::string& msg) override;
  void HandleOnAudioDeviceValue(int kind, int value) override;
  void HandleOnRemoteControlStarted(const std::string& controlled, const std::string& controller) override;
  void HandleOnRemoteControlStopped() override;
  void HandleOnRemoteControlLocalCandidateUpdated(const std::string& candidate) override;
  void HandleOnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t length) override;
  void HandleOnMouseCursorStarted(const std::string& sharer) override;
  void HandleOnMouseCursorStopped(const std::string& sharer) override;
  void HandleLeaveChannelWrongState() override;
  void ResetJoinState() override;
  std::string MergeSettings(const std::string& settings) override;
  void HandleTrackSubscribeResult(const std::string& uid, int track, int kind, int code,
                                  const std::string& message) override;
  void HandleTrackUnSubscribeResult(const std::string& uid, int track, int kind, int code,
                                    const std::string& message) override;
  void HandleMcuStreamSubscribeResult(const std::string& stream_id, int code, const std::string& message) override;
  void HandleMcuStreamUnSubscribeResult(const std::string& stream_id, int code, const std::string& message) override;
  void UpdateTrackResolution(const std::string& uid, int track_id, int width, int height) override;
  void SetVideoSessionIdByStreamId(const std::string& uid, const std::string& stream_id,
                                   const std::string& subscription_id) override;
  void HandlePublishStreamAttributes(int track_id, int kind,
                                     const std::shared_ptr<zuv::base::LocalStream>& stream) override;
  void HandleUnPublishStreamAttributes(int track_id, int kind,
                                       const std::shared_ptr<zuv::base::LocalStream>& stream) override;
  void HandleTrackPublishResult(int track_id, int kind, int code, const std::string& message) override;
  void HandleTrackUnPublishResult(int track_id, int kind, int code, const std::string& message) override;
  void AddLocalTrack(int track_id, int kind) override;
  void AddLocalTrackStream(int track_id, int kind, const std::shared_ptr<zuv::base::LocalStream>& stream) override;
  void RemoveLocalTrack(int track_id, int kind) override;
  void SetTrackSessionId(const std::string& user_id, int track_id, int kind, const std::string& session_id) override;
  void HandleOnVideoDeviceStateChanged(int type, const std::string& device_id, bool plugged) override;
  void HandleOnVideoDeviceException(int type, int a, int b) override;
  void HandleOnVideoDeviceEventTracking(const std::string& event) override;
  void HandleLocalVideoRenderBlockChanged(int track_id, int value, bool blocked) override;
  void HandleRemoteVideoRenderBlockChanged(const std::string& uid, int kind, int value, bool blocked) override;

  // ---- RtcPrivateInterface --------------------------------------------------
  int32_t GetUserParticipantId(const char* user_id, char* participant_id) override;
  int32_t GetRemoteAudioTrackStreamId(const char* user_id, int32_t track_id, char* stream_id) override;
  int32_t GetAudioTrackSessionId(const char* user_id, int32_t track_id, char* session_id) override;
  int32_t GetVideoTrackStreamId(const char* user_id, int32_t track_id, char* stream_id) override;
  int32_t GetVideoTrackSessionId(const char* user_id, int32_t track_id, char* session_id) override;
  int32_t GetUserParticipantInfo(const char* user_id, char* participant_id, char* display_name) override;
  void SetRoleInfo(const char* role_info) override;
  int32_t GetParticipantsAndStreams(const char* const* user_ids, int32_t count, int32_t request_id) override;
  int32_t NotifyParticipantsLeft(const char* const* user_ids, int32_t count) override;
  void UpdateGraySwitchConfig(const char* key, bool enable) override;
  void SetConferenceClientParams(const ConferenceClientParams* params) override;
  void SetPrivateConfig(const char* config_json) override;
  void ClearRenderContent(const char* user_id, int32_t track_id, void* view) override;
  void SetWatermark(const char* user_id, int32_t track_id, void* view, const uint8_t* rgba, int32_t width,
                    int32_t height) override;
  int32_t PublishLocalAudioStreamWithOptions(int32_t ignored, const VideoTrackPublishOptions* options) override;
  int32_t UnpublishLocalAudioStream() override;
  int32_t PublishVideoTrack(int32_t track_id, const VideoTrackPublishOptions* options) override;
  int32_t UnPublishVideoTrack(int32_t track_id) override;
  int32_t SetVideoRuntimeMaxBitrate(int32_t track_id, int32_t bitrate) override;
  int32_t ReservedTrackOperation() override;
  int32_t SetVideoTrackEnabled(int32_t track_id, bool enabled) override;
  int32_t PauseVideoTrackCapture(int32_t track_id, int32_t option) override;
  int32_t ResumeVideoTrackCapture(int32_t track_id) override;
  int32_t SetVideoTrackCamera(int32_t track_id, const char* camera_device_id) override;
  int32_t SetVideoTrackScreen(int32_t track_id, const VideoTrackScreenSource* source) override;
  int32_t StartPreview(int32_t track_id) override;
  int32_t StopPreview(int32_t track_id) override;
  int32_t StartCapture(int32_t track_id) override;
  int32_t StopCapture(int32_t track_id) override;
  bool IsCapturing(int32_t track_id) override;
  void AddLocalAudioTrackAttribute(int32_t track_id, const char* name, const char* value) override;
  void RemoveLocalAudioTrackAttribute(int32_t track_id, const char* name) override;
  void AddLocalVideoTrackAttribute(int32_t track_id, const char* name, const char* value) override;
  void RemoveLocalVideoTrackAttribute(int32_t track_id, const char* name) override;
  void GetRemoteAudioTrackAttributes(const char* user_id, int32_t track_id, AttributeVisitor visitor,
                                     void* user_data) override;
  void GetVideoTrackAttributes(const char* user_id, int32_t track_id, AttributeVisitor visitor,
                               void* user_data) override;
  int32_t SubscribeVideoTrack(const char* user_id, int32_t track, const VideoTrackSubscribeOptions* options) override;
  int32_t UnSubscribeVideoTrack(const char* user_id, int32_t track) override;
  int32_t SubscribeMcuStreamAudio(const char* stream_id, const McuStreamSubscribeConfig* config) override;
  int32_t UnSubscribeMcuStream(const char* stream_id) override;
  int32_t SubscribeMcuStreamVideo(const char* stream_id, const McuStreamSubscribeConfig* config) override;
  int32_t StopMcuStream(const char* stream_id) override;
  int32_t UpdateMcuStreamSubscription(const char* stream_id, const McuSubscribeQuality* quality) override;
  int32_t MuteRemoteAudioTrack(const char* user_id, int32_t track_id, bool mute) override;
  int32_t MuteRemoteVideoTrack(const char* user_id, int32_t track_id, bool mute) override;
  int32_t SetMcuStreamViewConfig(const char* stream_id, const McuStreamViewConfig* config) override;
  int32_t AddLocalVideoTrackSink(int32_t track_id, VideoSink* sink) override;
  int32_t RemoveLocalVideoTrackSink(int32_t track_id, VideoSink* sink) override;
  int32_t AddRemoteVideoTrackSink(const char* user_id, int32_t track_id, VideoSink* sink) override;
  int32_t RemoveRemoteVideoTrackSink(const char* user_id, int32_t track_id, VideoSink* sink) override;
  int32_t AddMcuStreamSink(const char* stream_id, VideoSink* sink) override;
  int32_t RemoveMcuStreamSink(const char* stream_id, VideoSink* sink) override;
  int32_t SnapshotVideoTrack(const char* user_id, int32_t track_id, SnapshotFormat format,
                             int32_t request_id) override;
  int32_t SnapshotMcuStream(const char* stream_id, SnapshotFormat format, int32_t request_id) override;
  int32_t SetRemoteAudioTrackVolume(const char* user_id, int32_t track_id, float gain) override;
  int32_t ReservedStreamOperation() override;
  int32_t GetVideoTrackResolution(const char* user_id, int32_t track_id, uint64_t* resolution) override;
  int32_t ADM_GetCurrentPlayoutDevice(char* device_id) override;
  int32_t ADM_SetCurrentPlayoutDevice(const char* device_id) override;
  int32_t ADM_GetCurSpeakerLevel() override;
  int32_t ADM_SetDefaultPlayoutDevice() override;
  int32_t ADM_GetDefaultPlayoutDevice(char* device_id) override;
  bool ADM_IsDefaultPlayoutDevice() override;
  int32_t ADM_ResetPlayoutDevice() override;
  int32_t ADM_SpeakerVolumeIsAvailable(bool* available) override;
  int32_t ADM_SpeakerMuteIsAvailable(bool* available) override;
  int32_t ADM_GetCurrentRecordingDevice(char* device_id) override;
  int32_t ADM_SetCurrentRecordingDevice(const char* device_id) override;
  int32_t ADM_GetCurMicLevel() override;
  int32_t ADM_SetDefaultRecordingDevice() override;
  int32_t ADM_GetDefaultRecordingDevice(char* device_id) override;
  bool ADM_IsDefaultRecordingDevice() override;
  int32_t ADM_ResetRecordingDevice() override;
  int32_t ADM_MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t ADM_MicrophoneMuteIsAvailable(bool* available) override;
  int32_t ADM_SetPlayoutDevicePan(int32_t pan) override;
  int32_t ADM_StartPlayingAudioFile(const char* path, int32_t file_format, int32_t channels, int32_t sample_rate_hz,
                                    float volume_scale) override;
  int32_t ADM_StopPlayingAudioFile(int32_t play_id) override;
  int32_t ADM_PlayTone(int32_t tone_type) override;
  int32_t ADM_SetSystemRecordingDeviceVolume(int32_t volume) override;
  int32_t ADM_GetSystemRecordingDeviceVolume(int32_t* volume) override;
  int32_t ADM_SetSystemPlayoutDeviceVolume(int32_t volume) override;
  int32_t ADM_GetSystemPlayoutDeviceVolume(int32_t* volume) override;
  int32_t ADM_LoopbackDeviceVolumeIsAvailable(bool* available) override;
  int32_t ADM_GetSystemLoopbackDeviceVolume(int32_t* percent) override;
  int32_t ADM_SetSystemLoopbackDeviceVolume(uint32_t percent) override;
  int32_t ADM_SetLoopbackDataScale(int32_t scale) override;
  int32_t ADM_SetLoopbackDeviceMute(bool mute) override;
  bool ADM_LoopbackDeviceMute() override;
  int32_t ADM_AlterAudioLayer(int32_t audio_layer) override;
  int32_t ADM_ActiveAudioLayer(int32_t* audio_layer) override;
  bool ADM_RecordingPermission() override;
  int32_t ADM_StereoPlayoutIsAvailable(bool* available) override;
  int32_t ADM_SetStereoPlayout(bool enable) override;
  int32_t ADM_StereoPlayout(bool* enabled) override;
  int32_t ADM_StereoRecordingIsAvailable(bool* available) override;
  int32_t ADM_SetStereoRecording(bool enable) override;
  int32_t ADM_StereoRecording(bool* enabled) override;
  int32_t ADM_PlayoutDelay(uint16_t* delay_ms) override;
  bool ADM_BuiltInAECIsAvailable() override;
  bool ADM_BuiltInAGCIsAvailable() override;
  bool ADM_BuiltInNSIsAvailable() override;
  int32_t ADM_EnableBuiltInAEC(bool enable) override;
  int32_t ADM_EnableBuiltInAGC(bool enable) override;
  int32_t ADM_EnableBuiltInNS(bool enable) override;
  int32_t ADM_EnableHardwareAec(bool enable) override;
  int32_t ADM_SetBuiltInAudioProcessingConfig(int32_t config) override;
  int32_t ADM_StartRecording() override;
  int32_t ADM_StopRecording() override;
  bool ADM_Recording() override;
  int32_t ADM_StartPlayout() override;
  int32_t ADM_StopPlayout() override;
  bool ADM_Playing() override;
  ExternalAudioSourceHandle* ADM_CreateExternalAudioSource(int32_t sample_rate_hz) override;
  int32_t ADM_AddExternalAudioSource(ExternalAudioSourceHandle* handle) override;
  int32_t ADM_RemoveExternalAudioSource(ExternalAudioSourceHandle* handle) override;
  int32_t ADM_AddExternalAudioRenderSource(ExternalAudioSourceHandle* handle) override;
  int32_t ADM_RemoveExternalAudioRenderSource(ExternalAudioSourceHandle* handle) override;
  int32_t ADM_StartExternalSourceAudioCapture() override;
  int32_t ADM_StopExternalSourceAudioCapture() override;
  int32_t ADM_StartRecordingDeviceTest() override;
  int32_t ADM_StopRecordingDeviceTest() override;
  void EnumerateVideoDevices(VideoDeviceCallback callback, void* user_data) override;
  void UpdateAudioProcessingConfig(const char* config) override;
  void SetAudioProcessingParameter(const char* key, bool value) override;
  void SetAudioProcessingParameterPresent(const char* key, const void* value) override;
  void EnableLighting(bool enable, const char* path) override;
  void EnableNoiseSuppression(bool enable) override;
  void EnableAutoGainControl(bool enable) override;
  void EnableEchoCancellation(bool enable) override;
  void EnableHowling(bool enable) override;
  void EnableEhanceNoiseSuppression(bool enable) override;
  void EnableMusicMode(bool enable) override;
  void EnableMusicDetection(bool enable) override;
  void EnableVadReport(bool enable) override;
  void EnableRenderIntelligibility(bool enable) override;
  void EnableAudioOption9(bool enable) override;
  void EnableAudioOption10(bool enable) override;
  void EnableMicVolAdjust(bool enable) override;
  void EnableBeamforming(bool enable) override;
  bool QueryAudioProcessingState() override;
  int32_t EnableBeautyFace(int32_t track_id, bool enable, const void* options) override;
  int32_t EnableVideoEnhance(int32_t track_id, bool enable, const void* options) override;
  int32_t SetVideoDenoise(int32_t track_id, bool enable) override;
  int32_t EnableVideoAutoFraming(int32_t track_id, bool enable, const void* value) override;
  int32_t EnableVirtualBackground(int32_t track_id, bool enable, const VirtualBackgroundOptions* options) override;
  int32_t GetVideoProcessPerformance(int32_t track_id, int32_t type) override;
  int32_t InviteRemoteControl(int32_t request_id, const char* user_id) override;
  int32_t RequestRemoteControl(int32_t request_id, const char* user_id) override;
  int32_t AcceptRemoteControl(int32_t request_id, const char* user_id, const char* text) override;
  int32_t RejectRemoteControl(const char* user_id) override;
  int32_t CancelRemoteControl(const char* user_id) override;
  int32_t HandleInviteRemoteControlResponse(const char* user_id, int32_t response, const char* text) override;
  int32_t HandleRequestRemoteControlResponse(const char* user_id, int32_t response, const char* text) override;
  int32_t HandleRemoteControlCandidate(const char* user_id, const char* candidate) override;
  int32_t UpdateRemoteControllerView(const char* user_id, void* view) override;
  int32_t ElevateRemoteControlPrivilege(int32_t request_id, bool elevate) override;
  int32_t HandleChannelBroadcastMessage(const char* user_id, const char* message, const void* first,
                                        const void* second) override;
  int32_t ReservedRemoteControlRequest(int32_t request_id) override;
  int32_t ReservedRemoteControlCall(const void* first, const void* second) override;
  int32_t QueryUtilityValue(int32_t value) override;
  int32_t QueryUtilityState() override;
  int32_t SetUtilityValue(int32_t value) override;
  int32_t GetHardwareInfo(HardwareInfoCallback callback, void* user_data) override;
  PerformanceInfo GetPerformanceInfos() override;
  ScreenSourceControl* GetScreenSourceControl() override;

  // ---- Mixed streams ------------------------------------------------------------
  // What a mixed stream's observer reports: the stream ended (the record is
  // erased, the removal posted while a listener is set), its active audio
  // inputs changed.
  void HandleMcuStreamRemoved(const std::string& stream_id);
  void HandleActiveAudioInputChange(const std::string& stream_id, std::vector<std::string> input_stream_ids);
  // A speaker sink saw a new source SSRC.
  void OnVadStreamSsrcChanged(uint32_t ssrc);
  MixedStreamTable& mixed_streams() { return mixed_streams_; }

 private:
  void PostCall(const ::rtc::Location& from, std::function<void(RtcPrivateEventListener*)> call);
  // Runs `call` with the registered listener under the listener lock.
  void Deliver(const std::function<void(RtcPrivateEventListener*)>& call);

  // ---- Tracks, participants and passthroughs ----------------------------------
  // The local user is addressed by a null, empty or own id.
  bool IsLocalUser(const char* user_id) const;
  std::shared_ptr<zuv::base::LocalStream> LocalTrackStream(int32_t track_id) const;
  // A remote user's stream carrying `kind` of the track; track -1 names the
  // mixed stream whose id is given as the user id.
  std::shared_ptr<zuv::base::Stream> LookupTrackStream(const char* user_id, int32_t track_id, int32_t kind);
  std::shared_ptr<zuv::conference::ConferenceSubscription> FindTrackSubscription(const char* user_id, int32_t track_id,
                                                                               int32_t kind);
  int32_t TakeStreamSnapshot(const std::shared_ptr<zuv::base::Stream>& stream, SnapshotFormat format,
                             int32_t request_id);
  // One attribute store per kind (1 audio, 2 video): track id to names.
  using AttributeStore = std::map<int32_t, std::map<std::string, std::string>>;
  AttributeStore& AttributesOf(int kind) { return kind == 1 ? audio_attributes_ : video_attributes_; }
  void ResetTrackState();
  // The session id of a mixed stream's subscription (32-byte buffer).
  int32_t McuSessionId(const char* stream_id, char* session_id);

  // ---- Mixed streams and audio devices -------------------------------------------
  int32_t SubscribeMcuStream(const std::shared_ptr<zuv::base::RemoteStream>& stream,
                             const zuv::conference::SubscribeOptions& options);
  int32_t UnSubscribeMcuStreamById(const std::string& stream_id);
  // Empties the mixed-stream table (the records go after its lock).
  void ResetMixedStreams();
  std::shared_ptr<zuv::base::ZuvFactory> Factory() const;
  // The change rule of the ADM_ operations: direct while the manager runs
  // synchronously, else posted to "audio-device-thread" (0 at once, a
  // refusal logged there with `name`).
  int32_t AdmChange(const char* name, std::function<int32_t(zuv::base::DeviceCtl&)> change);
  // A query: -1 (`refused`) without factory or device control.
  template <class R, class F>
  R AdmQuery(R refused, F&& query) const;

  RtcEngineImpl* const engine_;
  const Host host_;
  std::mutex attributes_mutex_;
  AttributeStore audio_attributes_;  // under attributes_mutex_
  AttributeStore video_attributes_;  // under attributes_mutex_
  struct LocalSinkRecord {
    int32_t track_id;
    std::vector<std::shared_ptr<VideoSinkProxy>> proxies;
  };
  std::mutex local_sinks_mutex_;
  std::vector<LocalSinkRecord> local_sinks_;  // under local_sinks_mutex_
  // Made once a factory exists (retried while it is missing), handed back
  // to its factory when this object goes.
  std::shared_ptr<zuv::base::AudioProcessingConfig> AudioProcessing();
  std::mutex audio_processing_mutex_;
  std::shared_ptr<zuv::base::AudioProcessingConfig> audio_processing_;  // under audio_processing_mutex_
  std::shared_ptr<ScreenSourceControl> screen_source_control_ = MakeScreenSourceControl(*this);
  std::atomic<RtcPrivateEventListener*> listener_{nullptr};
  // Held for the store and for every listener call; recursive, so that a
  // listener call may register another listener.
  std::recursive_mutex listener_mutex_;
  UserTrackRegistry registry_;
  PrivateConfig private_config_;
  // Last, so destroyed first: speaker sinks call into the registry.
  MixedStreamTable mixed_streams_;
};

// Logs "<operation>: <what>" (a refused argument) and answers -1.
int32_t RefuseInput(const char* operation, const char* what);

// The engine objects the tracks, participants and passthroughs reach.
void FillTrackHost(RtcPrivateInterfaceImpl::Host& host, RtcEngineImpl* engine);
// The engine objects the mixed streams and the ADM_ operations reach.
void FillMixedDeviceHost(RtcPrivateInterfaceImpl::Host& host, RtcEngineImpl* engine);

// What DefaultEngineCollaborators() installs.
std::shared_ptr<EnginePrivateInterface> MakeRtcPrivateInterface(RtcEngineImpl& engine);

}  // namespace vela::rtc::priv
