// RtcEngineImpl: the engine object behind the public RtcEngine interface.
//
// Construction starts the worker threads "kiso-rtc-task-thread",
// "kiso-rtc-device-thread" and "kiso-rtc-sdk-sync-state-thread", the event
// dispatcher, the SDK object factory and the components the engine delegates
// to (EngineCollaborators). Shutdown releases them in a fixed order; the
// object itself is deleted by its self handle's deleter once the last strong
// holder lets go. Delayed tasks and observers hold weak handles made from
// `self_` and do nothing once the engine is gone.
//
// Source files by topic: engine_impl.cc (construction, release, factory
// registration), engine_impl_config.cc (extras and configuration documents),
// engine_impl_outcomes.cc (join and rejoin outcomes), engine_impl_server.cc
// (server connection events, maintenance loop), engine_impl_status_sync.cc,
// engine_impl_probe.cc, engine_impl_groups.cc, engine_impl_devices.cc,
// engine_impl_participants.cc, engine_impl_streams.cc, engine_impl_audio.cc
// (remote mute and audio controls), engine_impl_media_extension.cc,
// engine_impl_forward.cc (forwarded events and neighbour slots). The session
// (join, leave, rejoin, user queries, session services) lives in
// engine_impl_session*.cc.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sdk/base/factory/zuv_factory.h"
#include "sdk/conference/client/conference_client.h"
#include "sdk/conference/client/conference_group_records.h"
#include "sdk/conference/protector/participant.h"
#include "src/devices/engine_device_manager_observer.h"
#include "src/engine/engine_collaborators.h"
#include "src/api/engine_core_interface.h"
#include "src/publish/engine_remote_manager.h"
#include "src/session/engine_session_support.h"
#include "src/scheduling/gslb_client.h"
#include "src/scheduling/engine_utilities.h"
#include "src/scheduling/reachability_probe.h"
#include "src/session/session_scheduling.h"

namespace zuv::base {
class Exception;
}  // namespace zuv::base

namespace vela::rtc {

class EventDispatcher;
class ThreadWrapper;
class EnginePublishHostImpl;

// Build identity.
inline constexpr const char* kEngineSdkVersion = "3.9.0";
inline constexpr const char* kEngineSdkRevision = "5876ab8b";
inline constexpr const char* kEngineSdkBuildNumber = "5063";

// Network type names by code.
const char* NetworkTypeName(int code);
// True for the owners of mixed streams: "mcu", "mcu_live", "admin".
bool IsMixedStreamOwner(const std::string& owner);
// Video size level (1 to 4) of a frame's pixel count; 0 above level 1.
int VideoSizeLevel(int64_t pixels);

// Merge modes of MergeJsonConfig.
enum class JsonMergeMode { kReplace, kKeep };
// Merges the object `overlay` into the object `base` (recursively for
// members that are objects on both sides) and returns the result as text.
std::string MergeJsonConfig(const std::string& base, const std::string& overlay, JsonMergeMode mode);

// Splits a "netDetHosts" text at every '|': each separator ends one entry
// (empty entries between two separators stay), the rest after the last one
// is added when not empty.
std::vector<std::string> SplitNetDetHosts(const std::string& text);

// Status text helpers of the SDK status synchronisation.
inline constexpr const char* kInitialStatusText = "101033";
// {"arcrtc_state_sync":"<text>"}
std::string BuildStatusPropertyMessage(const std::string& status);
// Web client digit conversion: '0'..'6' through "3000112", else '3'.
char ConvertWebNetworkDigit(char digit);

// Cuts the text at the first byte sequence that is not complete, valid UTF-8.
std::string TruncateInvalidUtf8(const std::string& text);

// A host that may be handed to ping: a host name or an IP literal.
bool IsProbeHostAcceptable(const std::string& host);

// The conference client configuration as the private interface passes it.
using ConferenceClientConfigInput = ConferenceClientConfigRecord;

// Values of the extras and configuration documents the engine core reads.
struct EngineExtrasConfig {
  bool parsed = false;                 // the extras parsed to an object
  bool roi_config_object = false;      // "roiConfig" is an object
  bool audio_async_execute = true;     // "audioDeviceManagerConfig"."enableAsyncExecute"
  bool ai_agent_disable_ipv6 = false;  // "arcrtcConfig"."ai_agent_disable_ipv6" (boolean only)
  bool disable_log_to_console = false; // "disableLogToConsole" (boolean only)
  bool has_net_det_enable = false;     // "arcrtcConfig"."netDetEnable" given
  bool net_det_enable = true;
};
// Reads the creation extras (may be null) and lays their "switches" over
// `switches`.
EngineExtrasConfig ReadCreationExtras(const char* extras, std::map<std::string, bool>* switches);

struct RtmLimits {
  int max_msg_len = 32768;
  int qps = 60;
  int event_timeout_ms = 15000;
};
// The "rtmConfig" limits of a scheduling answer configuration; false when
// the text has no "rtmConfig" object.
bool ReadRtmLimits(const std::string& config, RtmLimits* limits);

// Delays and process-wide services, injectable for tests.
struct EngineOptions {
  int low_freq_loop_ms = 5000;
  PingProbeSettings ping;
  // Makes the process-wide HTTP-DNS client exist; null: HttpDnsClient.
  std::function<void()> ensure_http_dns;
  // Starts its periodic host refresh; null: HttpDnsClient::StartRefresh.
  std::function<void()> start_http_dns_refresh;
  // Stops the HTTP-DNS client's periodic refresh at leave; null:
  // HttpDnsClient::StopRefresh.
  std::function<void()> stop_http_dns_refresh;
  // The session's scheduling requests; null: the engine's GslbClient.
  std::shared_ptr<SessionScheduling> scheduling;
  // Makes the conference client of a join; null: the SDK's client over the
  // engine's object factory.
  std::function<std::shared_ptr<EngineConferenceClient>(const zuv::conference::ConferenceClientConfiguration& config,
                                                         zuv::conference::LogItemSink log_items)>
      create_conference_client;
  // Default scheduling address and the older domain's word.
  SchedulingAddressDefaults scheduling_defaults;
};

class RtcEngineImpl : public EngineCore,
                      public zuv::conference::ConferenceClientObserver,
                      public EngineParticipantEvents,
                      public EngineStreamEvents,
                      public GslbEngineContext,
                      public DeviceMonitorObserver,
                      public RtcEngineAudioDeviceManagerObserver {
 public:
  // The engine and its self handle; the result shares the self handle's
  // ownership.
  static std::shared_ptr<RtcEngineImpl> Create(const char* extras);
  static std::shared_ptr<RtcEngineImpl> Create(const char* extras, EngineCollaborators collaborators,
                                               EngineOptions options = EngineOptions());

  ~RtcEngineImpl() override;
  RtcEngineImpl(const RtcEngineImpl&) = delete;
  RtcEngineImpl& operator=(const RtcEngineImpl&) = delete;

  // The creation extras as the application passed them ("" for null).
  const std::string& creation_extras() const { return extras_text_; }

  // ---- EngineCore ---------------------------------------------------------
  void Shutdown() override;
  void ResetSelfHandle() override;
  int SetEngineEventListenerExt(RtcEngineEventListenerExt* listener) override;
  void* GetPrivateInterface() override;

  // ---- RtcEngine slots ----------------------------------------------------
  int SetEngineEventListener(RtcEngineEventListener* listener) override;
  RtcEngineAudioMixingManager* GetAudioMixingManager() override;
  RtcEngineAudioDeviceManager* GetAudioDeviceManager() override;
  RtcEngineVideoDeviceManager* GetVideoDeviceManager() override;
  void* GetReservedManager() override;
  RtcEngineSubtitleManager* GetSubtitleManager() override;
  RtmClient* GetRtmClient() override;

  // Session (engine_impl_session*.cc).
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

  // ---- ConferenceClientObserver ---------------------------------------------
  void OnStreamAdded(std::shared_ptr<zuv::conference::RemoteStream> stream) override;
  void OnStreamAdded(std::shared_ptr<zuv::conference::RemoteMixedStream> stream) override;
  void OnStreamUpdated(std::shared_ptr<zuv::conference::RemoteStream> stream) override;
  void OnMessageReceived(const std::string& message, const std::string& from, const std::string& to) override;
  void OnParticipantJoined(std::shared_ptr<zuv::conference::Participant> participant) override;
  void OnSignalHeartbeatTimeout() override;
  void OnSignalHeartbeatAlive() override;
  void OnServerDisconnected(int32_t reason) override;
  void OnMvxEvent(const vela::media::StatsItem& event) override;
  void OnServerDeletedChannel(const std::string& channel_id) override;
  void OnServerMigration(const std::string& reason) override;
  void OnServerMigration(const std::string& reason, const std::vector<std::string>& items) override;
  void OnRemoteControlStarted(const std::string& controlled, const std::string& controller) override;
  void OnRemoteControlStopped(const std::string& controlled, const std::string& controller) override;
  void OnRemoteControlLocalCandidateUpdated(const std::string& candidates) override;
  void OnChannelBroadcastMessage(const std::string& key, const std::vector<uint8_t>& data) override;
  void OnMouseCursorStarted(const std::string& sharer) override;
  void OnMouseCursorStopped(const std::string& sharer) override;
  void OnRtpExtensionHeader(const std::vector<uint8_t>& data, uint32_t ssrc) override;
  void OnServerFailover(int code);
  void OnServerRejoin(const std::string& reason);

  // ---- Participant and stream events ------------------------------------------
  void OnParticipantLeft(const std::string& user_id) override;
  void OnParticipantPropertiesUpdated(const std::string& user_id,
                                      const std::map<std::string, std::string>& properties) override;
  void OnParticipantPropertiesRemoved(const std::string& user_id) override;
  void OnStreamEnd(const std::string& user_id, const std::string& stream_id) override;
  void OnStreamMuteOrUnMute(const std::string& user_id, const std::string& stream_id, int kind,
                            const std::string& status) override;
  std::shared_ptr<EngineStreamEventSink> VideoEventSink() override;
  void OnFirstRemoteAudioPacket(const std::string& user_id, const std::string& stream_id, int source_type) override;
  void OnRemoteRenderReport(const std::string& uid, const std::string& stream_id, int source_type,
                            int64_t duration_ms, int frames, int width, int height);
  void OnLocalRenderReport(int source_type, int64_t duration_ms, int frames, int width, int height);

  // ---- Audio groups -----------------------------------------------------------
  // Group notices of the conference client; only changes of type 2 (updates)
  // are handled.
  void OnGroupChange(std::shared_ptr<zuv::conference::GroupChangeLog> change) override;
  void OnGroupListChange(std::shared_ptr<zuv::conference::GroupListChangeLog> change) override;
  std::vector<std::string> GetHallMemberList();
  void NotifyHallMemberList();

  // ---- Device monitor and audio device events ---------------------------------
  // DeviceMonitorObserver.
  void OnHardwareInfoReady(const DeviceHardwareInfo& info) override;
  void OnNetworkTypeChanged(int type, bool is_init) override;
  void OnBackgroundStateChanged(bool is_background) override;
  void OnNetworkRssiChanged(int rssi, int duration_ms) override;
  void OnSystemCallStateChange(int state) override;
  // RtcEngineAudioDeviceManagerObserver.
  void OnAudioDeviceStateChanged(const char* device_id, int device_type, int device_state) override;
  void OnAudioDefaultDeviceChanged(const char* device_id, int device_type) override;
  void OnAudioDeviceException(const char* device_id, int device_type, const char* message) override;
  void OnAudioDeviceApiCalledExecuted(int error, const char* api, const char* result) override;
  void OnRecordingDeviceAudioLevel(int level) override;
  void OnPlayoutDeviceAudioLevel(int level) override;
  void OnAudioDeviceError(int code, const std::string& message) override;
  void OnAudioMicMute(bool mute) override;
  void OnAudioMicVol(int volume) override;
  void OnAudioSpeakerMute(bool mute) override;
  void OnAudioSpeakerVol(int volume) override;
  void OnAudioLoopbackMute(bool mute) override;
  void OnAudioLoopbackVol(int volume) override;
  void OnAudioPlayEnded(int value) override;
  // kind as EnginePrivateInterface::HandleOnAudioDeviceValue (6: play ended).
  void OnAudioDeviceValue(int kind, int value);

  // ---- Data-sync sessions (101 messaging, 2 subtitles) ------------------------
  void OnDataSyncSessionCreate(int type, const std::string& session, const std::string& extra);
  void OnDataSyncSessionClose(int type, const std::string& session, const std::string& reason);
  // The data-sync client's readiness and errors, for the messaging client.
  void OnDsClientReady();
  void OnDsClientError(int code);

  // ---- Join and rejoin outcomes -----------------------------------------------
  void handleWhenJoinSuccess(std::shared_ptr<zuv::conference::ConferenceRoomInfo> info);
  void handleWhenJoinFailed(int code, const std::string& message, bool report);
  void handleWhenRejoinSuccess();
  void handleWhenRejoinFailed(int code, const std::string& message);
  void handleWhenLeaveSuccess(const std::string& channel_id, const std::string& join_id);

  // ---- Remote participants and streams -----------------------------------------
  void handleWhenParticipantJoined(std::shared_ptr<zuv::conference::Participant> participant);
  void HandleWhenStreamAdd(std::shared_ptr<zuv::conference::RemoteStream> stream);
  void HandleWhenStreamUpdate(std::shared_ptr<zuv::conference::RemoteStream> stream, int update_kind);
  std::shared_ptr<zuv::conference::RemoteStream> GetRemoteStream(const std::string& stream_id);
  void notifyRemoteTrackAvailable(const EngineRemoteUser& user);
  void GetRemoteUserInto(const std::string& user_id, EngineRemoteUser* user);

  // ---- Configuration ------------------------------------------------------------
  void ParseConfig(const std::string& config);
  void ApplyRtmConfig(const std::string& config);
  void ApplySchedulingConcurrency(const std::string& config);
  void ApplyConsoleLogSwitch(const char* extras);

  // ---- Status synchronisation -------------------------------------------------
  void SendLocalSdkStatusSyncInfo(std::weak_ptr<EngineConferenceClient> client);
  // Clears the sync thread's queue and posts the first step (after join
  // success).
  void StartStatusSyncLoop(std::weak_ptr<EngineConferenceClient> client);
  void UpdateRemoteSdkStatusSyncInfo(const std::string& user_id, const std::string& text);

  // ---- Reachability probe --------------------------------------------------------
  struct LocalNetworkDetectCtxt {
    PingReportContext report;
  };
  void StartPing(const std::string& app_id, const std::string& channel_id, const std::string& user_id);
  void StopPing();

  // ---- Shared operations -----------------------------------------------------------
  std::shared_ptr<zuv::base::ZuvFactory> GetZuvFactory() const;
  void SetAudioGroupLocalStreamId(const std::string& session_id);
  void ClearAudioGroupLocalStreamId();
  void handleWhenReceiveMvxErrorEvent(const vela::media::StatsItem& item);
  void LowFreqLoop();

  // ---- Session services (engine_impl_session*.cc) ---------------------------------
  int GetRoomState() override;
  void ReportSessionEvent(const std::string& event) override;
  void NotifyOccurError(const ::rtc::Location& from, int code, const std::string& message);
  void NotifyOccurErrorDetail(const ::rtc::Location& from, std::shared_ptr<RtcEngineErrorDescription> error);
  int leaveChannelInternal(int call_from);
  void StartRejoin();
  void OnSchedulingAnswer(const GslbResult& answer);
  void JoinMvxChannel(const std::string& channel_id, const std::string& user_id, const std::string& app_id,
                      const std::string& token, const std::string& join_id);
  void OnJoinMvxSuccess(const std::string& join_id, std::shared_ptr<zuv::conference::ConferenceRoomInfo> info);
  void OnJoinMvxFailure(const std::string& join_id, std::unique_ptr<zuv::base::Exception> error);
  // Result of the conference leave of a session, with the session's
  // identity taken at the leave.
  void OnLeaveMvxResult(bool success, const std::string& join_id, int call_from, const std::string& conference_id,
                        const SessionRecordFields& ids);
  void OnRejoinSchedulingAnswer(const std::string& join_id, bool success, const std::string& result);
  int RejoinMvxChannel(const std::string& token);
  // Result of the migration of the rejoin `join_id`.
  void OnRejoinMvxResult(const std::string& join_id, std::unique_ptr<zuv::base::Exception> error, bool success);
  void SetConferenceClientConfiguration(const ConferenceClientConfigInput& record);
  // The role information the next join's scheduling request carries (none
  // when empty).
  void SetRoleInfo(const std::string& role_info);
  std::string role_info() const;
  void RelayStatisticsLogItems(std::vector<std::unique_ptr<zuv::conference::LogItem>> items);
  zuv::conference::ConferenceClientConfiguration conference_client_configuration() const;
  std::string current_join_id() const { return CurrentJoinId(); }

  // ---- Accessors (tests and components) ----------------------------------------------
  std::shared_ptr<EventDispatcher> dispatcher() const;
  std::shared_ptr<EngineRemoteManager> remote_manager() const;
  std::shared_ptr<ThreadWrapper> task_thread() const;
  ThreadWrapper* sync_state_thread() const;
  std::shared_ptr<EngineConferenceClient> conference_client() const;
  void set_conference_client(std::shared_ptr<EngineConferenceClient> client);
  std::shared_ptr<EnginePublishSubscribe> publish_features() const { return Load(publish_); }
  std::shared_ptr<EngineVideoFeatures> video_features() const { return Load(video_); }
  const std::map<std::string, bool>& feature_switches() const { return switches_; }
  const std::string& merged_settings() const { return merged_settings_; }
  bool released() const;
  int status_sync_interval_ms() const { return status_sync_interval_ms_.load(); }
  int scheduling_concurrency() const { return scheduling_concurrency_.load(); }
  bool net_det_enable() const { return net_det_enable_.load(); }
  bool net_det_fullrange() const { return net_det_fullrange_.load(); }
  std::vector<std::string> net_det_hosts() const;
  bool audio_async_execute() const { return audio_async_execute_; }
  bool ai_agent_disable_ipv6() const { return ai_agent_disable_ipv6_; }
  bool has_ping_probe() const;
  std::string last_sent_status_text() const;
  std::string log_service_token() const;
  void set_session_ids(const std::string& app_id, const std::string& channel_id, const std::string& user_id,
                       const std::string& participant_id);
  std::string user_id() const;
  std::string participant_id() const;
  std::string room_id() const;
  void set_room_state(int state) { room_state_.store(state); }
  void set_join_start_ms(int64_t ms) { join_start_ms_.store(ms); }
  bool has_pending_stream(const std::string& stream_id) const;
  bool has_stream_relay(const std::string& stream_id) const;
  bool has_participant_observer(const std::string& user_id) const;
  // The video dump into "<log root>/velartc/debug/", beside the session
  // folders ("EnableVideoDump, enable: ").
  void EnableVideoDump(bool enable);

 private:
  friend class EnginePublishHostImpl;
  friend class EngineAudioGroupHostImpl;
  friend class EngineVolumeHostImpl;
  friend class EngineVideoHostImpl;
  friend class EngineMessagingHost;
  RtcEngineImpl(const char* extras, EngineCollaborators collaborators, EngineOptions options);
  void Construct(const char* extras);
  void AddDeviceMonitor();
  void InitDeviceManagers();
  std::weak_ptr<RtcEngineImpl> weak_self() const;
  template <class T>
  std::shared_ptr<T> Load(const std::shared_ptr<T>& member) const {
    std::lock_guard<std::mutex> lock(components_mutex_);
    return member;
  }
  void SendOperationalEvent(const std::string& event);
  // Session helpers (engine_impl_session*.cc).
  SessionRecordFields SessionRecord(const std::string& join_id) const;
  std::string CurrentJoinId() const;
  std::shared_ptr<SessionScheduling> Scheduling();
  std::shared_ptr<EngineConferenceClient> CreateSessionConferenceClient();
  void EndLogSession(const std::string& channel_id, const std::string& app_id, const std::string& user_id);
  // The joined client's data-sync client (engine_impl_data_sync.cc):
  // listened to from the start of the conference join, handed to the
  // messaging client and the subtitles after it, and released, its listener
  // withdrawn, before they get their drop at a leave and at the release.
  // ReleaseDsClient with an owner releases only that client's.
  class DsClientEvents;
  void ListenDsClient(const std::shared_ptr<EngineConferenceClient>& client);
  void TakeDsClient(const std::shared_ptr<EngineConferenceClient>& client);
  void ReleaseDsClient(const EngineConferenceClient* owner = nullptr);
  std::mutex ds_client_mutex_;
  std::shared_ptr<zuv::conference::DsClient> ds_client_;  // under ds_client_mutex_
  const EngineConferenceClient* ds_owner_ = nullptr;       // under ds_client_mutex_
  // One per engine, made at the first take and kept while the engine lives:
  // a release from inside one of its events leaves it on the stack.
  std::shared_ptr<DsClientEvents> ds_events_;  // under ds_client_mutex_
  void StopPingUnlessSessionWide();
  void ClearSessionMaps();
  void StreamAddWork(std::shared_ptr<zuv::conference::RemoteStream> stream, const std::string& owner);
  void StreamUpdateWork(std::shared_ptr<zuv::conference::RemoteStream> stream, int update_kind,
                        const std::string& owner);
  void StreamEndWork(const std::string& user_id, const std::string& stream_id);
  // Keeps the channel's common mixed stream and observes it through its relay.
  void RememberCommonMixedStream(const std::shared_ptr<zuv::conference::RemoteStream>& stream);
  void MuteWork(const std::string& user_id, const std::string& stream_id, int kind, const std::string& status);
  void PostOfflineNotice(const std::string& user_id);

  const EngineCollaborators collaborators_;
  const EngineOptions options_;
  const std::string extras_text_;
  const bool extras_null_;

  // Guards every component pointer below that late callbacks read.
  mutable std::mutex components_mutex_;

  std::shared_ptr<EngineAudioGroupComponent> audio_group_;
  mutable std::mutex ping_probe_mutex_;
  std::shared_ptr<SimpleNetworkQualityDetection<LocalNetworkDetectCtxt>> ping_probe_;
  std::atomic<bool> net_det_enable_{true};
  std::atomic<bool> net_det_fullrange_{false};
  std::vector<std::string> net_det_hosts_;  // under ping_probe_mutex_
  void* zuv_instance_key_ = this;
  std::shared_ptr<ThreadWrapper> task_thread_;
  std::shared_ptr<ThreadWrapper> device_thread_;
  std::shared_ptr<EventDispatcher> event_dispatcher_;
  std::shared_ptr<EngineStatsReporter> engine_stats_;
  std::unique_ptr<EngineNetworkTracker> engine_network_;
  std::unique_ptr<EngineSettingsManager> settings_manager_;
  std::shared_ptr<EngineVolumeIndication> volume_info_;
  std::shared_ptr<EnginePrivateInterface> private_interface_;
  std::shared_ptr<EngineLogManager> log_manager_;
  std::shared_ptr<EnginePublishSubscribe> publish_;
  std::shared_ptr<EngineVideoFeatures> video_;
  std::shared_ptr<EngineMessaging> rtm_client_;
  std::shared_ptr<EngineSubtitles> subtitle_manager_;
  std::shared_ptr<DeviceMonitor> device_monitor_;
  std::shared_ptr<EngineAudioDeviceManager> audio_device_manager_;

  // Session state (shared with the session code).
  std::atomic<int> room_state_{0};
  std::string join_id_;
  mutable std::mutex state_mutex_;  // guards released_ and the join-result hand-over
  bool released_ = false;
  // Held through each internal leave and by the release over its leave and
  // the release of the client and the join sessions: a leave a server event
  // started on another thread sets its client aside before the release
  // drops them, never after (the client would outlive the SDK's threads).
  std::recursive_mutex leave_mutex_;
  std::mutex join_sessions_mutex_;
  std::map<std::string, std::shared_ptr<EngineConferenceClient>> join_sessions_;  // pending clients by key
  std::shared_ptr<EngineConferenceClient> conference_client_;  // under components_mutex_
  mutable std::recursive_mutex conference_info_mutex_;
  std::shared_ptr<zuv::conference::ConferenceRoomInfo> conference_info_;
  // Session identity, under session_mutex_.
  mutable std::mutex session_mutex_;
  std::string user_id_;
  std::string user_name_;
  std::string participant_id_;
  std::string app_id_;
  std::string channel_id_;
  std::string room_id_;
  std::string scheduling_address_;
  std::string scheduling_token_;
  std::string role_info_;
  std::string log_service_token_;
  std::atomic<int64_t> join_start_ms_{0};
  std::atomic<int64_t> conference_join_start_ms_{0};
  std::atomic<int64_t> join_success_ms_{0};
  std::mutex remote_audio_mutes_mutex_;
  std::map<std::string, bool> remote_audio_mutes_;
  mutable std::mutex conference_client_config_mutex_;
  zuv::conference::ConferenceClientConfiguration conference_client_config_ = DefaultConferenceClientConfiguration();
  // The scheduling request of the join in flight (under session_mutex_).
  struct JoinRequest {
    std::string channel_id, app_id, user_id, user_name;
  } join_request_;
  std::atomic<bool> pause_log_after_leave_{false};
  std::recursive_mutex engine_mutex_;  // the session's engine lock

  std::mutex audio_mixing_manager_mutex_;
  bool register_video_device_observer_ = true;
  std::shared_ptr<zuv::base::ZuvFactory> zuv_factory_;
  std::shared_ptr<RtcEngineImpl> self_;  // under components_mutex_
  std::atomic<bool> log_session_active_{false};
  std::atomic<int> status_sync_interval_ms_{2000};
  std::atomic<int> scheduling_concurrency_{2};
  std::string local_status_text_ = kInitialStatusText;  // sync thread only
  mutable std::mutex last_sent_status_mutex_;
  std::string last_sent_status_text_;
  bool audio_async_execute_ = true;
  std::unique_ptr<ThreadWrapper> sync_state_thread_;  // under components_mutex_
  bool ai_agent_disable_ipv6_ = false;
  std::shared_ptr<GslbClient> gslb_client_;
  std::shared_ptr<EngineRemoteManager> remote_manager_;

  // Remote participants, streams and status.
  mutable std::mutex participant_observers_mutex_;
  std::map<std::string, std::shared_ptr<zuv::conference::ParticipantObserver>> participant_observers_;
  mutable std::mutex pending_streams_mutex_;
  std::map<std::string, std::shared_ptr<zuv::conference::RemoteStream>> pending_streams_;
  mutable std::mutex stream_relays_mutex_;
  std::map<std::string, std::shared_ptr<EngineStreamRelay>> stream_relays_;
  std::atomic<bool> detailed_stream_observer_{false};
  std::mutex mixed_stream_mutex_;
  std::weak_ptr<zuv::conference::RemoteStream> mixed_stream_;
  std::shared_ptr<EngineStreamRelay> mixed_stream_relay_;
  std::mutex remote_status_mutex_;
  std::map<std::string, std::string> remote_sdk_types_;
  std::map<std::string, std::string> remote_status_texts_;

  // Creation results.
  std::map<std::string, bool> switches_;
  std::string merged_settings_;
};

}  // namespace vela::rtc
