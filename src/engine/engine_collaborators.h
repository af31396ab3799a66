// What the engine core uses of its neighbours: the components it creates
// and calls but that are built elsewhere (the publish, subscribe and audio
// features, video and devices, messaging and subtitles, statistics and logs,
// the private interface, the session's settings and network tracker, the
// stream and participant observer adapters, the conference client).
//
// Each neighbour is reached through one interface here. The engine makes its
// neighbours through EngineCollaborators, a set of factory functions; a
// factory that is not installed leaves the component absent, and every engine
// operation that needs an absent component answers its documented failure
// (-1, false, null or nothing) instead of pretending success.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "sdk/base/runtime/exception.h"
#include "src/devices/engine_device_monitor.h"
#include "src/logging/log_manager.h"

namespace zuv::base {
class RemoteStream;
class LocalStream;
}  // namespace zuv::base

namespace zuv::conference {
using RemoteStream = zuv::base::RemoteStream;
class ConferenceSubscription;
struct SubscribeOptions;
class ConferenceRoomInfo;
class ParticipantObserver;
class ConferenceClientObserver;
struct JoinGroupResult;
struct LeaveGroupResult;
struct GroupRequestResult;
struct GroupPropertiesResult;
struct SignalingRequestOptions;
struct PublishOptions;
class ConferencePublication;
class DsClient;
}  // namespace zuv::conference

namespace vela::media {
struct StatsItem;
class WebrtcStatisticsInterface;
}  // namespace vela::media

namespace vela::rtc {

class EventDispatcher;
class ThreadWrapper;
class RtcEngineImpl;
class RtcEngineTrackUnit;
class RtcEngineVideoTrackManagerImpl;
class EngineStreamEventSink;
struct EngineRemoteUser;
struct GslbLogServiceInfo;

// ---------------------------------------------------------------------------
// Conference client (the operations the engine calls on the client of the
// current session).
class EngineConferenceClient {
 public:
  using Success = std::function<void()>;
  // (code, message); code -1 and an empty message when the client reports
  // no exception.
  using Failure = std::function<void(int code, const std::string& message)>;

  virtual ~EngineConferenceClient() = default;
  virtual void SendParticipantProperties(const std::string& properties_json, Success on_success,
                                         Failure on_failure) = 0;
  virtual int SetRemoteAudioSourceMutedByUid(const std::string& uid, bool muted) = 0;
  virtual int SetRemoteAudioSourceVolumeGainByUid(const std::string& uid, float gain) = 0;
  // The client copies the bytes before it returns.
  virtual int SendMediaExtensionMsg(const uint8_t* data, uint32_t length, int repeat_count) = 0;
  // True when every subscription is a connection of its own (the
  // multi-connection client, or the other client with its one-connection
  // mode off): a remote user's own audio stream can then be subscribed and
  // given its own gain. Clients that do not say answer false.
  virtual bool IsMultiConnection() { return false; }

  // Session operations (join, leave, migration, observers). A client that
  // does not offer one refuses it: the failure callback gets an
  // "unsupported operation" exception (type 3004).
  using ExceptionFailure = std::function<void(std::unique_ptr<zuv::base::Exception>)>;
  using JoinSuccess = std::function<void(std::shared_ptr<zuv::conference::ConferenceRoomInfo>)>;
  virtual void Join(const std::string& token, const std::string& settings, JoinSuccess on_success,
                    ExceptionFailure on_failure) {
    (void)token, (void)settings, (void)on_success;
    Refuse(on_failure);
  }
  virtual void Leave(Success on_success, ExceptionFailure on_failure) {
    (void)on_success;
    Refuse(on_failure);
  }
  virtual void LeaveWithoutCallbacks() {}
  virtual void Migrate(const std::string& token, Success on_success, ExceptionFailure on_failure) {
    (void)token, (void)on_success;
    Refuse(on_failure);
  }
  virtual void AddObserver(std::weak_ptr<zuv::conference::ConferenceClientObserver> observer) { (void)observer; }
  virtual void RemoveObserver(std::weak_ptr<zuv::conference::ConferenceClientObserver> observer) { (void)observer; }
  // The client's data-sync client (the proxy of its link client); null when
  // it signals without a link client.
  virtual std::shared_ptr<zuv::conference::DsClient> GetDsClient() { return nullptr; }
  // The registry the client's statistics observe (capturers report there so
  // their events reach the engine with the client's); null without one.
  virtual std::shared_ptr<vela::media::WebrtcStatisticsInterface> StatisticsRegistry() { return nullptr; }

  // Subscribes one remote stream; exactly one of the two functions is called
  // later, on a conference SDK thread. A client that cannot subscribe
  // refuses through `on_failure` ("unsupported operation").
  using SubscribeSuccess = std::function<void(std::shared_ptr<zuv::conference::ConferenceSubscription>)>;
  virtual void Subscribe(std::shared_ptr<zuv::conference::RemoteStream> stream,
                         const zuv::conference::SubscribeOptions& options, SubscribeSuccess on_success,
                         ExceptionFailure on_failure) {
    (void)stream, (void)options, (void)on_success;
    Refuse(on_failure);
  }

  // Audio-group requests; exactly one of the two functions is called later,
  // on a conference SDK thread. A client without groups refuses them.
  using JoinGroupSuccess = std::function<void(std::shared_ptr<zuv::conference::JoinGroupResult>)>;
  using LeaveGroupSuccess = std::function<void(std::shared_ptr<zuv::conference::LeaveGroupResult>)>;
  using GroupRequestSuccess = std::function<void(std::shared_ptr<zuv::conference::GroupRequestResult>)>;
  using GroupPropertiesSuccess = std::function<void(std::shared_ptr<zuv::conference::GroupPropertiesResult>)>;
  virtual void JoinGroup(const std::string& group_id, const std::string& user_data, bool auto_join_group_audio,
                         bool auto_leave_channel_audio, JoinGroupSuccess on_success, ExceptionFailure on_failure) {
    (void)group_id, (void)user_data, (void)auto_join_group_audio, (void)auto_leave_channel_audio, (void)on_success;
    Refuse(on_failure);
  }
  virtual void LeaveGroup(const std::string& group_id, int32_t reason_code, bool auto_join_channel_audio,
                          LeaveGroupSuccess on_success, ExceptionFailure on_failure) {
    (void)group_id, (void)reason_code, (void)auto_join_channel_audio, (void)on_success;
    Refuse(on_failure);
  }
  virtual void DismissGroup(const std::string& group_id, int32_t reason_code, GroupRequestSuccess on_success,
                            ExceptionFailure on_failure) {
    (void)group_id, (void)reason_code, (void)on_success;
    Refuse(on_failure);
  }
  virtual void SetGroupProperties(const std::string& group_id,
                                  const std::unordered_map<std::string, std::string>& properties,
                                  GroupPropertiesSuccess on_success, ExceptionFailure on_failure) {
    (void)group_id, (void)properties, (void)on_success;
    Refuse(on_failure);
  }
  // Stream control of a published stream ("mix"/"unmix" with the target
  // label as `data`); `options` are the request's resend intervals and its
  // final wait, in ms.
  virtual void SendStreamControl(const std::string& stream_id, const std::string& data, const std::string& operation,
                                 Success on_success, ExceptionFailure on_failure,
                                 const zuv::conference::SignalingRequestOptions& options) {
    (void)stream_id, (void)data, (void)operation, (void)on_success, (void)options;
    Refuse(on_failure);
  }

  // Publishing of local streams; exactly one of the two functions is called
  // later, on a conference SDK thread.
  using PublishSuccess = std::function<void(std::shared_ptr<zuv::conference::ConferencePublication>)>;
  virtual void Publish(std::shared_ptr<zuv::base::LocalStream> stream, const zuv::conference::PublishOptions& options,
                       PublishSuccess on_success, ExceptionFailure on_failure) {
    (void)stream, (void)options, (void)on_success;
    Refuse(on_failure);
  }
  virtual void UnPublish(std::shared_ptr<zuv::base::LocalStream> stream, Success on_success,
                         ExceptionFailure on_failure) {
    (void)stream, (void)on_success;
    Refuse(on_failure);
  }
  virtual void SetVideoDegradationPreference(std::shared_ptr<zuv::base::LocalStream> stream, int32_t preference) {
    (void)stream, (void)preference;
  }
  // Stream properties (a JSON object text) of a published session.
  virtual void SendStreamPropertiesMessage(const std::string& session_id, const std::string& properties,
                                           Success on_success, ExceptionFailure on_failure) {
    (void)session_id, (void)properties, (void)on_success;
    Refuse(on_failure);
  }

  // Participant queries and remote control, by participant id; a client
  // without them refuses the requests and ignores the rest.
  using TextSuccess = std::function<void(const std::string&)>;
  virtual void GetParticipantsAndStreams(const std::vector<std::string>& ids, Success on_success,
                                         ExceptionFailure on_failure) {
    (void)ids, (void)on_success;
    Refuse(on_failure);
  }
  virtual void NotifyParticipantsLeft(const std::vector<std::string>& ids) { (void)ids; }
  virtual void UpdateGraySwitchConfig(const std::string& name, bool value) { (void)name, (void)value; }
  virtual void InviteRemoteControl(const std::string& participant_id, TextSuccess on_success,
                                   ExceptionFailure on_failure) {
    (void)participant_id, (void)on_success;
    Refuse(on_failure);
  }
  virtual void RequestRemoteControl(const std::string& participant_id, TextSuccess on_success,
                                    ExceptionFailure on_failure) {
    (void)participant_id, (void)on_success;
    Refuse(on_failure);
  }
  virtual void AcceptRemoteControl(const std::string& participant_id, const std::string& offer,
                                   TextSuccess on_success, ExceptionFailure on_failure) {
    (void)participant_id, (void)offer, (void)on_success;
    Refuse(on_failure);
  }
  virtual void RejectRemoteControl(const std::string& participant_id) { (void)participant_id; }
  virtual void CancelRemoteControl(const std::string& participant_id) { (void)participant_id; }
  virtual void ElevateRemoteControlPrivilege(bool elevated, Success on_success, ExceptionFailure on_failure) {
    (void)elevated, (void)on_success;
    Refuse(on_failure);
  }
  virtual void HandleInviteRemoteControlResponse(const std::string& participant_id, int32_t response,
                                                 const std::string& answer) {
    (void)participant_id, (void)response, (void)answer;
  }
  virtual void HandleRequestRemoteControlResponse(const std::string& participant_id, int32_t response,
                                                  const std::string& answer) {
    (void)participant_id, (void)response, (void)answer;
  }
  virtual void HandleRemoteControlCandidate(const std::string& participant_id, const std::string& candidate) {
    (void)participant_id, (void)candidate;
  }
  virtual void HandleChannelBroadcastMessage(const std::string& participant_id, const std::string& key,
                                             const uint8_t* data, size_t length) {
    (void)participant_id, (void)key, (void)data, (void)length;
  }
  virtual void UpdateRemoteControllerView(const std::string& participant_id, void* view) {
    (void)participant_id, (void)view;
  }

 private:
  static void Refuse(const ExceptionFailure& on_failure) {
    if (on_failure)
      on_failure(std::make_unique<zuv::base::Exception>(static_cast<zuv::base::ExceptionType>(3004),
                                                        "unsupported operation"));
  }
};

// ---------------------------------------------------------------------------
// Stream relay: the observer the engine attaches to each remote stream. It
// reports the stream's end and mute changes back to the engine's
// EngineStreamEvents through a weak handle.
class EngineStreamRelay {
 public:
  virtual ~EngineStreamRelay() = default;
  virtual void SetUserId(const std::string& user_id) = 0;
  virtual std::string UserId() const = 0;
  virtual void SetDetailedObserver(bool enable) = 0;
  // 0 when the relay has nothing to report.
  virtual int GetRendererDetail(RtcEngineRendererDetail& detail) = 0;
  // Removes the relay from the stream's observers, then adds it again.
  virtual void Observe(const std::shared_ptr<zuv::conference::RemoteStream>& stream) = 0;
};

// The engine operations the stream relays call.
class EngineStreamEvents {
 public:
  virtual ~EngineStreamEvents() = default;
  virtual void OnStreamEnd(const std::string& user_id, const std::string& stream_id) = 0;
  virtual void OnStreamMuteOrUnMute(const std::string& user_id, const std::string& stream_id, int kind,
                                    const std::string& status) = 0;
  // Where the streams' video events (first frames, sizes, mirrors, render
  // blocks) go; null drops them.
  virtual std::shared_ptr<EngineStreamEventSink> VideoEventSink() { return nullptr; }
  // The first audio packet of a remote stream, from its receivers (any thread).
  virtual void OnFirstRemoteAudioPacket(const std::string& user_id, const std::string& stream_id, int source_type) {}
};

// The engine operations the participant observers call.
class EngineParticipantEvents {
 public:
  virtual ~EngineParticipantEvents() = default;
  virtual void OnParticipantLeft(const std::string& user_id) = 0;
  virtual void OnParticipantPropertiesUpdated(const std::string& user_id,
                                              const std::map<std::string, std::string>& properties) = 0;
  virtual void OnParticipantPropertiesRemoved(const std::string& user_id) = 0;
};

struct StreamRelayParams {
  std::string user_id;
  int track_id = -1;
  std::string stream_id;
  int video_source = 0;
  int audio_source = 0;
  std::weak_ptr<EngineStreamEvents> engine;
};

// ---------------------------------------------------------------------------
// Settings manager of the session (merges of the settings layers).
class EngineSettingsManager {
 public:
  virtual ~EngineSettingsManager() = default;
  virtual void FillDefaultSwitches(std::map<std::string, bool>& switches) = 0;
  // Extras may be null. Returns the merged pre-join settings.
  virtual std::string MergePreJoin(const char* extras) = 0;
  virtual std::string MergeAfterJoin(const std::string& answer_config) = 0;
  virtual std::string GetAnswerConfig() = 0;
  virtual std::string GetMergedSettings() = 0;
  // The scheduling answer's configuration, kept for the conference join.
  virtual void SetServerSettings(const std::string& text) { (void)text; }
  // The server merge with the camera's encoder configuration.
  virtual std::string MergeServerSettings(const std::string& server, int32_t width, int32_t height,
                                          int32_t frame_rate, int32_t bitrate) {
    (void)width, (void)height, (void)frame_rate, (void)bitrate;
    return MergeAfterJoin(server);
  }
};

// Network state tracker of the session.
class EngineNetworkTracker {
 public:
  virtual ~EngineNetworkTracker() = default;
  virtual void OnHeartbeatLost() = 0;
  virtual void OnHeartbeatBack() = 0;
  virtual void OnConnectedAfterJoin() = 0;
  virtual void OnJoinFailed() = 0;
  virtual void UpdateNetworkType(int type, bool initial) = 0;
  virtual void HandleMvxEvent(const vela::media::StatsItem& item) = 0;
  virtual int UplinkQuality() = 0;
  virtual int DownlinkQuality() = 0;
  virtual RtcEngineConnectionStatus GetConnectionStatus() = 0;
  // A join begins (reports connecting) and the session ends (reports
  // disconnected).
  virtual void Start(std::shared_ptr<ThreadWrapper> task_thread, std::shared_ptr<EventDispatcher> dispatcher) {
    (void)task_thread, (void)dispatcher;
  }
  virtual void Stop() {}
};

// ---------------------------------------------------------------------------
// Statistics reporter and log manager.

class EngineStatsReporter {
 public:
  virtual ~EngineStatsReporter() = default;
  virtual void SetEngine(std::weak_ptr<RtcEngineImpl> engine) = 0;
  virtual void SendStatsEvent(const std::string& event_json) = 0;
  virtual void PostSessionLogs(const std::string& event_json) = 0;
  virtual void OnJoinSuccess(const std::string& user_id, const std::string& user_name,
                             const std::string& participant_id, const std::string& app_id,
                             const std::string& room_id, int64_t join_success_ms) = 0;
  virtual void HandleMvxEvent(const vela::media::StatsItem& item, EventDispatcher* dispatcher) = 0;
  virtual void SetHardwareInfo(const DeviceHardwareInfo& info) = 0;
  virtual void OnAppBackground(bool background) = 0;
  virtual void OnRssiChanged(int rssi, int duration_ms) = 0;
  virtual void OnNetworkTypeChanged(int type, bool initial) = 0;
  // Calls `done` with the new token when one was obtained.
  virtual void RefreshLogServiceToken(const std::string& scheduling_address, const std::string& user_id,
                                      const std::string& token, const std::string& app_id,
                                      const std::string& channel_id,
                                      std::function<void(const std::string& token)> done) = 0;
  virtual void ReportApiEvent(const std::string& api, const std::string& params) = 0;
  // An API event that names a remote user (null texts are left out).
  virtual void ReportApiEvent(const std::string& api, const char* remote_user_id, const char* params) {
    ReportApiEvent(api, params ? params : "");
    (void)remote_user_id;
  }
  // Subscription state of a remote user's video (state 1 subscribed, 0 not;
  // kind 1 camera, 2 screen share) for the call statistics.
  virtual void SetStreamState(int state, int kind, const std::string& user_id) { (void)state, (void)kind, (void)user_id; }
  // Video statistics of a user (the local user by its own id): aspect ratio,
  // mirror, and the first local or remote frame drawn.
  virtual void UpdateVideoAspectRatio(const std::string& user_id, int width, int height) {
    (void)user_id, (void)width, (void)height;
  }
  virtual void UpdateVideoMirror(const std::string& user_id, bool mirror) { (void)user_id, (void)mirror; }
  virtual void OnFirstLocalVideoFrameDrawn(int width, int height) { (void)width, (void)height; }
  virtual void OnFirstRemoteVideoFrameDrawn(const std::string& uid, const std::string& stream_id,
                                            const std::string& participant_id, int kind, int width, int height) {
    (void)uid, (void)stream_id, (void)participant_id, (void)kind, (void)width, (void)height;
  }
  virtual void OnLocalRenderReport(int source_type, int64_t duration_ms, int frames, int width, int height) = 0;
  virtual void OnRemoteRenderReport(const std::string& uid, const std::string& stream_id,
                                    const std::string& participant_id, int source_type, int64_t duration_ms,
                                    int frames, int width, int height) = 0;
  virtual RtcEngineStats GetCallStats() = 0;
  // Session identity of later statistics events.
  virtual void SetSessionInfo(const std::string& user_id, const std::string& user_name,
                              const std::string& participant_id, const std::string& app_id,
                              const std::string& channel_id, const std::string& room_id, int64_t join_start_ms,
                              const std::string& join_id) {
    (void)user_id, (void)user_name, (void)participant_id, (void)app_id, (void)channel_id, (void)room_id,
        (void)join_start_ms, (void)join_id;
  }
  // Log-service client start and object-store credentials of an answer.
  virtual void StartQlsClient(const GslbLogServiceInfo& info) { (void)info; }
  virtual void SetUploadCredentials(const GslbLogServiceInfo& info) { (void)info; }
  // The event with the session's common fields (the text itself when it is
  // not a JSON object); the event goes to the log service.
  virtual std::string ProcessStatsEvent(const std::string& event) { return event; }
};

class EngineLogManager {
 public:
  virtual ~EngineLogManager() = default;
  // The constructor's merged settings: they start the file log.
  virtual void ApplySettings(const std::string& settings_json) = 0;
  // {"arcrtcLog": ...} from the servers: only its section is applied, the
  // file log is not restarted (that would empty the folder's files).
  virtual void ApplyServerSettings(const std::string& settings_json) { ApplySettings(settings_json); }
  virtual void EndLogSessionAndUpload(const std::string& channel_id, const std::string& app_id,
                                      const std::string& user_id) = 0;
  virtual void RunFileOperationSelfTest() = 0;
  virtual void SetConsoleLogOff() = 0;
  // Log sessions (one log folder per channel session) and flushing.
  virtual void CloseLogSessions() {}
  virtual void BeginLogSession(const std::string& channel_id, const std::string& app_id, const std::string& user_id) {
    (void)channel_id, (void)app_id, (void)user_id;
  }
  virtual void SetLogPaused(bool paused) { (void)paused; }
};

// ---------------------------------------------------------------------------
// Publish, subscribe and audio features (audio-group component, volume
// indication, subscription state machines and the engine slots they own).
class EngineAudioGroupComponent {
 public:
  virtual ~EngineAudioGroupComponent() = default;
  // Erases the groups, the local stream id and the hall's stream; the local
  // user id stays until the next join sets it.
  virtual void Reset() = 0;
  // Set when a channel join starts.
  virtual void SetLocalUserId(const std::string& user_id) = 0;
  // The published stream that carries the local audio (publish success of
  // the default track); cleared on its unpublish.
  virtual void SetLocalStreamId(const std::string& stream_id) = 0;
  virtual void ClearLocalStreamId() = 0;
  // The channel's common mixed stream: its "view" label and its id.
  virtual void SetHallStream(const std::string& label, const std::string& stream_id) = 0;
  // Requests: 0 (or true) when sent; the answers arrive later.
  virtual int JoinGroup(const std::string& group_id, const std::string& user_data) = 0;
  virtual int LeaveGroup(const std::string& group_id) = 0;
  virtual int DismissGroup(const std::string& group_id) = 0;
  virtual bool MixAudioToGroup(bool mix, const std::string& group_id) = 0;
  virtual bool SwitchSubscriptionToGroup(const std::string& group_id) = 0;
  virtual int SetGroupName(const std::string& group_id, const std::string& name) = 0;
  // Conference notices. True when the group's member list changed.
  virtual bool ApplyMemberChange(bool joined, const std::string& group_id, const std::vector<std::string>& users) = 0;
  virtual void ApplyGroupListChange(bool added, const std::string& group_id) = 0;
  // Removes every user that is a member of any group, keeping the order.
  virtual void RemoveGroupMembers(std::vector<std::string>& users) = 0;
  // "@Hall@" for the hall's mixed stream, a group id, or empty.
  virtual std::string GroupOfStream(const std::string& stream_id) = 0;
  virtual bool IsGroupMember(const std::string& user_id, const std::string& group_id) = 0;
  // True while the user is a member of an audio group.
  virtual bool IsUserInAnyGroup(const std::string& user_id) = 0;
  // After a successful join answer: hall report, channel audio off, local
  // audio out of the hall's mix.
  virtual void LeaveHallAudio() = 0;
};

class EngineVolumeIndication {
 public:
  virtual ~EngineVolumeIndication() = default;
  virtual int EnableAudioVolumeIndication(int interval, int smooth, int report_vad) = 0;
  // Every statistics item the engine receives (the volume items 18101 and
  // 18102 are read; others are ignored).
  virtual void HandleMvxEvent(const vela::media::StatsItem& item) = 0;
  // Wakes and joins the worker.
  virtual void Stop() = 0;
};

// The engine slots and engine operations of the publish, subscribe and audio
// features; each int result is the engine slot's result. Slots of features
// not built yet answer -1, false or null.
class EnginePublishSubscribe {
 public:
  virtual ~EnginePublishSubscribe() = default;
  // Publish switches (the wish only; the track units publish).
  virtual int PublishLocalVideoStream(bool enable) = 0;
  virtual int PublishLocalAudioStream(bool enable) = 0;
  virtual bool IsLocalVideoStreamPublished() = 0;
  virtual bool IsScreenSharePublished() = 0;
  virtual bool IsLocalAudioStreamPublished() = 0;
  // Subscribe API: records the wish and posts to "sub-task-thread".
  virtual int SubscribeAllRemoteAudioStreams(bool sub) = 0;
  // `source`: "@@channel_audio@@" for the channel's mixed audio, else the id
  // of a mixed stream (an audio group's).
  virtual int SubscribeAllRemoteAudioStreamsInternal(bool sub, const std::string& source) = 0;
  virtual int SubscribeAllRemoteVideoStreams(bool sub) = 0;
  virtual int SubscribeRemoteVideoStream(const char* uid, RtcEngineVideoTrack track, bool sub) = 0;
  virtual int SetRemoteVideoStreamType(const char* uid, RtcEngineVideoStreamType type) = 0;
  virtual int SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamType type) = 0;
  // Audio controls.
  virtual int SetAudioDenoise(RtcEngineAudioDenoiseOptions options) = 0;
  virtual int SetAudioProfile(int profile, int scene) = 0;
  virtual int SetParameters(const char* params) = 0;
  virtual int SetPlayoutSignalVolume(int volume) = 0;
  virtual int GetPlayoutSignalVolume() = 0;
  virtual int SetRecordingSignalVolume(int volume) = 0;
  virtual int GetRecordingSignalVolume() = 0;
  virtual int MuteRecordingData(bool mute) = 0;
  virtual int EnableAudioDump(bool enable) = 0;
  // Recording and playout wishes of the engine and the application.
  virtual void StartAudioRecording() = 0;
  virtual void StopAudioRecording() = 0;
  virtual void StartAudioPlayout() = 0;
  virtual void StopAudioPlayout() = 0;
  virtual void MaybeNeedRestartAudioRecording() = 0;
  virtual void MaybeNeedRestartAudioPlayout() = 0;
  // Audio notifications of the conference client.
  virtual void OnFirstAudioPacketSend(int source_type) = 0;
  virtual void OnFirstAudioPacketReceived(const std::string& uid, const std::string& stream_id, int source_type) = 0;
  // True when the item is the audio code's own (it then handles it).
  virtual bool HandleAudioMvxEvent(const vela::media::StatsItem& item) = 0;
  // External and custom audio, frame observers, mixing.
  virtual int RegisterAudioFrameObserver(RtcEngineAudioFrameObserver* observer) = 0;
  virtual int EnableAudioFrameObserver(bool enabled, unsigned int position) = 0;
  virtual int EnableAudioFrameObserver(bool enabled, unsigned int position,
                                       const RtcEngineAudioFrameObserverConfig& config) = 0;
  virtual int SetExternalAudioSource(bool enable, int sample_rate, int channels) = 0;
  virtual int PushExternalAudioFrame(RtcEngineAudioFrame* frame) = 0;
  virtual int SetExternalAudioRender(bool enable, int sample_rate, int channels) = 0;
  virtual int PushExternalAudioRenderFrame(RtcEngineAudioFrame* frame) = 0;
  virtual int EnableCustomAudioCapture(bool enable) = 0;
  virtual int PushCustomAudioCaptureFrame(RtcEngineAudioFrame* frame) = 0;
  virtual int EnableCustomAudioRender(bool enable) = 0;
  virtual int PullCustomAudioRenderFrame(RtcEngineAudioFrame* frame) = 0;
  virtual int SetDeviceControlFlag(bool flag) = 0;
  // Made on first request; the same object afterwards.
  virtual RtcEngineAudioMixingManager* GetAudioMixingManager() = 0;
  // Subscription machinery ("sub-task-thread"). Subscribe type: 1 camera,
  // 2 screen share.
  virtual int SubscribeInternal(const std::string& uid, bool delayed, bool sub_all) = 0;
  virtual int ProcessSubscribeTask(const std::string& uid, int type, bool sub_all) = 0;
  virtual void HandleSubscribeVideoStreamTypeState(const std::string& uid, bool subscribed, int type) = 0;
  virtual void HandleSubscribeVideoState(const std::string& uid, bool want, int state) = 0;
  virtual void HandleSubscribeScreenState(const std::string& uid, bool want, int state) = 0;
  // One more mixed-audio request: the engine calls it when the channel's
  // common mixed stream is added or replaced after the join, or ends.
  virtual int SubscribeMcuAudio(bool delayed) = 0;
  // The subscription registry (stream id to conference subscription); any
  // thread.
  virtual std::shared_ptr<zuv::conference::ConferenceSubscription> GetSubscription(const std::string& stream_id) = 0;
  virtual void EraseSubscription(const std::string& stream_id) = 0;
  virtual void ClearSubscriptions() = 0;
  // Engine shutdown: the devices stop, then the audio objects are released
  // while the SDK factory still exists.
  virtual void StopDevices() = 0;
  virtual void ReleaseAudioHandles() = 0;
};

// ---------------------------------------------------------------------------
// Video and devices.
class EngineVideoFeatures {
 public:
  virtual ~EngineVideoFeatures() = default;
  virtual int MuteLocalVideo(bool mute, RtcEngineVideoTrack track) = 0;
  // The main track unit's mute of the local audio.
  virtual int MuteLocalAudio(bool mute) = 0;
  virtual int StartScreenShareByDesktopId(const char* id, const RtcEngineScreenShareConfig& config) = 0;
  virtual int StartScreenShareByWindowId(const char* id, const RtcEngineScreenShareConfig& config) = 0;
  virtual int UpdateScreenShareConfig(const RtcEngineScreenShareConfig& config) = 0;
  virtual int StopScreenShare() = 0;
  virtual RtcEngineScreenDeviceInfoList* GetScreenShareSourceInfo(int source_type) = 0;
  virtual int GetCurrentScreenShareSourceId() = 0;
  virtual int GetCurrentScreenShareSourceType() = 0;
  virtual int EnableLocalVideo(bool enabled) = 0;
  virtual int EnableBeautyFace(bool enable, RtcEngineBeautyFaceOptions options) = 0;
  virtual int EnableVirtualBackground(bool enable, RtcEngineVirtualBackgroundOptions options) = 0;
  virtual int SetVideoEnhance(RtcEngineVideoEnhanceOptions options) = 0;
  virtual int SetVideoDenoise(RtcEngineVideoDenoiseOptions options) = 0;
  virtual void SetVideoEncoderConfiguration(const RtcEngineVideoEncoderConfiguration& config) = 0;
  virtual void SetScreenShareEncoderConfiguration(const RtcEngineScreenShareEncoderConfiguration& config) = 0;
  virtual int SetViewTransform(const RtcEngineVideoCanvas& canvas, const char* uid, RtcEngineVideoTrack track) = 0;
  virtual int SetLocalViewConfig(const RtcEngineVideoCanvas& config, RtcEngineVideoTrack track) = 0;
  virtual int SetRemoteViewConfig(const RtcEngineVideoCanvas& config, const char* uid, RtcEngineVideoTrack track) = 0;
  virtual int UpdateViewConfig(const RtcEngineVideoCanvas& config, const char* uid, RtcEngineVideoTrack track) = 0;
  virtual int AddLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) = 0;
  virtual int RemoveLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) = 0;
  virtual int AddRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, RtcEngineVideoTrack track) = 0;
  virtual int RemoveRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, RtcEngineVideoTrack track) = 0;
  virtual int StartPreview() = 0;
  virtual int StopPreview() = 0;
  virtual int RegisterVideoFrameObserver(RtcEngineVideoFrameObserver* observer) = 0;
  virtual int EnableVideoFrameObserver(bool enabled, unsigned int position) = 0;
  virtual int SetExternalVideoSource(bool enable, RtcEngineVideoTrack track) = 0;
  virtual int PushExternalVideoFrame(RtcEngineVideoFrame* frame, RtcEngineVideoTrack track) = 0;
  virtual int SnapshotVideo(const char* uid, const RtcEngineVideoTrack& track, const char* path) = 0;
  virtual int GetLocalStreamRendererDetail(int track_id, RtcEngineRendererDetail& detail) = 0;
  virtual RtcEngineVideoDeviceManager* GetVideoDeviceManager() = 0;
  // Video track units.
  virtual void HandlePublishWhenJoined() = 0;
  virtual void SetDetailedObserver(int track_id, bool enable) = 0;
  virtual bool IsCameraTrackActive() = 0;
  virtual void EraseRemoteView(const std::string& stream_id) = 0;
  // The process-wide video dump into `folder`, when the configuration
  // enables it (the join's start: only what "autoStart" says); and its stop.
  virtual void StartVideoDump(const std::string& folder) = 0;
  // The application's request: a dump into `folder` with the configured
  // sizes whatever "autoStart" says.
  virtual void StartRequestedVideoDump(const std::string& folder) = 0;
  virtual void StopVideoDump() = 0;
  // Un-initialises every track unit as for destruction and stops the video
  // device units.
  virtual void Uninit() = 0;
  // At a leave: every track unit drops its publication, publish state and
  // publish reason; preview and capture go on.
  virtual void UnInitTracksForLeave() {}
  // Publish wish of a local track unit (0 the audio unit, 1 camera, 2 screen
  // share) and its query; -1 and false while the unit is absent.
  virtual int PublishLocalTrack(int track, bool enable) { (void)track, (void)enable; return -1; }
  virtual bool IsLocalTrackPublished(int track) { (void)track; return false; }
  // The camera track's encoder configuration; false when there is none.
  virtual bool GetCameraEncoderConfiguration(RtcEngineVideoEncoderConfiguration* config) {
    (void)config;
    return false;
  }
  // The sink of the streams' video events (remote and local first frames,
  // sizes, mirrors, render blocks).
  virtual std::shared_ptr<EngineStreamEventSink> StreamEventSink() { return nullptr; }
  // The local video tracks and the local audio track unit (null when
  // absent), which the private interface addresses by track id.
  virtual std::shared_ptr<RtcEngineVideoTrackManagerImpl> VideoTrackManager() { return nullptr; }
  virtual std::shared_ptr<RtcEngineTrackUnit> LocalAudioUnit() { return nullptr; }
  // Binds the stored views of a user whose camera (kind 1) or screen share
  // (kind 2) subscription became active; "sub-task-thread".
  virtual void BindRemoteViews(const EngineRemoteUser& user, int kind) { (void)user, (void)kind; }
};

// Audio device manager: what the application receives from
// GetAudioDeviceManager, plus the switch the private interface turns off
// when its own listener takes the device results.
class EngineAudioDeviceManager : public RtcEngineAudioDeviceManager {
 public:
  virtual void EnableAsyncExecute(bool enabled) = 0;
};


// ---------------------------------------------------------------------------
// Messaging client, AI-agent client and subtitles.
class EngineMessaging {
 public:
  virtual ~EngineMessaging() = default;
  virtual RtmClient* GetRtmClient() = 0;
  virtual void SetAgentUserId(const std::string& user_id) = 0;
  virtual void HandleWhenRejoinSuccess() = 0;
  virtual void HandleWhenRejoin() = 0;
  virtual void OnParticipantJoined(const std::string& user_id, const std::string& participant_id) = 0;
  virtual void OnParticipantLeft(const std::string& user_id, const std::string& participant_id) = 0;
  virtual void SetLimits(int max_msg_len, int qps, int event_timeout_ms) = 0;
  virtual void OnSessionCreate(int type, const std::string& session, const std::string& extra) = 0;
  virtual void OnSessionClose(int type, const std::string& session, const std::string& reason) = 0;
  // The channel session ended.
  virtual void OnLeave() {}
  // The data-sync client of the joined session, handed over after the join
  // (the engine is its listener), and its readiness and errors. Called on
  // the data-sync client's threads; never after OnLeave until the next
  // SetDsClient.
  virtual void SetDsClient(std::shared_ptr<zuv::conference::DsClient> client) { (void)client; }
  virtual void OnReady() {}
  virtual void OnError(int code) { (void)code; }
};

class EngineSubtitles {
 public:
  virtual ~EngineSubtitles() = default;
  virtual RtcEngineSubtitleManager* GetSubtitleManager() = 0;
  virtual void SetIds(const std::string& room_id, const std::string& user_id,
                      const std::string& participant_id) = 0;
  virtual void SetOsName(const std::string& os_name) = 0;
  // The data-sync client of the joined session, handed over after the
  // join; DropDsClient lets it go at the leave.
  virtual void SetDsClient(std::shared_ptr<zuv::conference::DsClient> client) { (void)client; }
  virtual void DropDsClient() = 0;
  virtual void UpdateLanguages(const std::vector<std::string>& speak, const std::vector<std::string>& translate) = 0;
  virtual void OnSessionCreate(const std::string& session, const std::string& extra) = 0;
  virtual void OnSessionClose(const std::string& session, const std::string& reason) = 0;
  // The channel session ended.
  virtual void ResetSession() {}
  // Subscribes or unsubscribes the channel's subtitles.
  virtual void SubscribeSubtitle(bool sub) { (void)sub; }
};

// ---------------------------------------------------------------------------
// Private interface (user/track registry, mixed streams, device hand-overs).
class EnginePrivateInterface {
 public:
  virtual ~EnginePrivateInterface() = default;
  virtual void* Handle() = 0;
  virtual void OnMvxEvent(const vela::media::StatsItem& item) = 0;
  // Keeps the session folder open across session ends (folder upload off).
  // Pure, so that the engine's own objects need not link the log manager.
  virtual void KeepLogSession() = 0;
  virtual void HandleMcuStreamAdded(const std::shared_ptr<zuv::conference::RemoteStream>& stream) = 0;
  virtual void SetLocalUser(const std::string& user_id, const std::string& participant_id,
                            const std::string& label) = 0;
  virtual void AddUser(const std::string& user_id, const std::string& participant_id,
                       const std::string& nick) = 0;
  virtual void RemoveUser(const std::string& user_id) = 0;
  virtual void AddTrack(const std::string& user_id, const std::shared_ptr<zuv::conference::RemoteStream>& stream,
                        int track_id, int media_type) = 0;
  virtual void RemoveTrackByStreamId(const std::string& user_id, const std::string& stream_id) = 0;
  virtual void HandleOnAudioDefaultDeviceChanged(int type, const std::string& device_id) = 0;
  virtual void HandleOnAudioDeviceException(int type, const std::string& device_id, const std::string& msg) = 0;
  virtual void HandleOnRemoteControlStarted(const std::string& controlled, const std::string& controller) = 0;
  virtual void HandleOnRemoteControlStopped() = 0;
  virtual void HandleOnRemoteControlLocalCandidateUpdated(const std::string& candidate) = 0;
  virtual void HandleOnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t length) = 0;
  virtual void HandleOnMouseCursorStarted(const std::string& sharer) = 0;
  virtual void HandleOnMouseCursorStopped(const std::string& sharer) = 0;
  // kind: 0 mic mute, 1 mic volume, 2 speaker mute, 3 speaker volume,
  // 4 loopback mute, 5 loopback volume, 6 play ended.
  virtual void HandleOnAudioDeviceValue(int kind, int value) = 0;
  // Session hooks: a leave without a session, the per-session reset at
  // leave, and the private settings laid over the merged settings.
  virtual void HandleLeaveChannelWrongState() {}
  virtual void ResetJoinState() {}
  virtual std::string MergeSettings(const std::string& settings) { return settings; }
  // Subscription results for the private listener (track 1 camera, 2 screen
  // share; code 0 success) and the user track registry's records.
  virtual void HandleTrackSubscribeResult(const std::string& uid, int track, int kind, int code,
                                          const std::string& message) {
    (void)uid, (void)track, (void)kind, (void)code, (void)message;
  }
  virtual void HandleTrackUnSubscribeResult(const std::string& uid, int track, int kind, int code,
                                            const std::string& message) {
    (void)uid, (void)track, (void)kind, (void)code, (void)message;
  }
  virtual void HandleMcuStreamSubscribeResult(const std::string& stream_id, int code, const std::string& message) {
    (void)stream_id, (void)code, (void)message;
  }
  virtual void HandleMcuStreamUnSubscribeResult(const std::string& stream_id, int code, const std::string& message) {
    (void)stream_id, (void)code, (void)message;
  }
  virtual void UpdateTrackResolution(const std::string& uid, int track_id, int width, int height) {
    (void)uid, (void)track_id, (void)width, (void)height;
  }
  // An empty subscription id clears the track's session.
  virtual void SetVideoSessionIdByStreamId(const std::string& uid, const std::string& stream_id,
                                           const std::string& subscription_id) {
    (void)uid, (void)stream_id, (void)subscription_id;
  }
  // Local tracks (kind code 1 audio, 2 video): attributes around each
  // publish and unpublish request, their results, and the user track
  // registry's records of local tracks (empty user id) and session ids.
  virtual void HandlePublishStreamAttributes(int track_id, int kind, const std::shared_ptr<zuv::base::LocalStream>& stream) {
    (void)track_id, (void)kind, (void)stream;
  }
  virtual void HandleUnPublishStreamAttributes(int track_id, int kind,
                                               const std::shared_ptr<zuv::base::LocalStream>& stream) {
    (void)track_id, (void)kind, (void)stream;
  }
  virtual void HandleTrackPublishResult(int track_id, int kind, int code, const std::string& message) {
    (void)track_id, (void)kind, (void)code, (void)message;
  }
  virtual void HandleTrackUnPublishResult(int track_id, int kind, int code, const std::string& message) {
    (void)track_id, (void)kind, (void)code, (void)message;
  }
  virtual void AddLocalTrack(int track_id, int kind) { (void)track_id, (void)kind; }
  // A local track's new stream; the registry keeps it with the track. The
  // default is the plain hook.
  virtual void AddLocalTrackStream(int track_id, int kind, const std::shared_ptr<zuv::base::LocalStream>& stream) {
    (void)stream;
    AddLocalTrack(track_id, kind);
  }
  virtual void RemoveLocalTrack(int track_id, int kind) { (void)track_id, (void)kind; }
  virtual void SetTrackSessionId(const std::string& user_id, int track_id, int kind, const std::string& session_id) {
    (void)user_id, (void)track_id, (void)kind, (void)session_id;
  }
  // Video device and render-block events passed on to the private listener.
  virtual void HandleOnVideoDeviceStateChanged(int type, const std::string& device_id, bool plugged) {
    (void)type, (void)device_id, (void)plugged;
  }
  virtual void HandleOnVideoDeviceException(int type, int a, int b) { (void)type, (void)a, (void)b; }
  virtual void HandleOnVideoDeviceEventTracking(const std::string& event) { (void)event; }
  virtual void HandleLocalVideoRenderBlockChanged(int track_id, int value, bool blocked) {
    (void)track_id, (void)value, (void)blocked;
  }
  virtual void HandleRemoteVideoRenderBlockChanged(const std::string& uid, int kind, int value, bool blocked) {
    (void)uid, (void)kind, (void)value, (void)blocked;
  }
};

// ---------------------------------------------------------------------------
// The neighbours of one engine. Each factory may be empty; the component is
// then absent. `engine` is the engine being built (its threads and
// dispatcher exist when the factories run).
struct EngineCollaborators {
  std::function<std::unique_ptr<EngineSettingsManager>()> settings;
  std::function<std::unique_ptr<EngineNetworkTracker>(RtcEngineImpl& engine)> network;
  std::function<std::shared_ptr<EngineStatsReporter>(RtcEngineImpl& engine)> stats;
  std::function<std::shared_ptr<EngineLogManager>()> log_manager;
  std::function<std::shared_ptr<EngineAudioGroupComponent>(RtcEngineImpl& engine)> audio_group;
  std::function<std::shared_ptr<EngineVolumeIndication>(RtcEngineImpl& engine)> volume;
  std::function<std::shared_ptr<EnginePublishSubscribe>(RtcEngineImpl& engine)> publish;
  std::function<std::shared_ptr<EngineVideoFeatures>(RtcEngineImpl& engine)> video;
  // Made in the device step of construction, after the SDK factory; the
  // engine is its observer.
  std::function<std::shared_ptr<EngineAudioDeviceManager>(RtcEngineImpl& engine)> audio_devices;
  // The engine attaches it to its task thread and observes it.
  std::function<std::unique_ptr<DeviceMonitor>(RtcEngineImpl& engine)> device_monitor;
  std::function<std::shared_ptr<EngineMessaging>(RtcEngineImpl& engine)> messaging;
  std::function<std::unique_ptr<EngineSubtitles>(RtcEngineImpl& engine)> subtitles;
  std::function<std::shared_ptr<EnginePrivateInterface>(RtcEngineImpl& engine)> private_interface;
  std::function<std::shared_ptr<EngineStreamRelay>(const StreamRelayParams& params)> stream_relay;
  std::function<std::shared_ptr<zuv::conference::ParticipantObserver>(
      const std::string& user_id, std::weak_ptr<EngineParticipantEvents> engine)>
      participant_observer;
};

// The collaborators engines made by RtcEngine::Create use. The session
// code's settings manager, network tracker and observer adapters are filled
// in by DefaultEngineCollaborators(); neighbours install theirs here.
EngineCollaborators DefaultEngineCollaborators();
// The publish, subscribe and audio features over the engine.
std::shared_ptr<EnginePublishSubscribe> MakeEnginePublishSubscribe(RtcEngineImpl& engine);
// The engine's audio groups (library vela_engine_audio_group).
std::shared_ptr<EngineAudioGroupComponent> MakeEngineAudioGroup(RtcEngineImpl& engine);
// The volume indication over the engine's dispatcher (library vela_engine_volume_info).
std::shared_ptr<EngineVolumeIndication> MakeEngineVolumeIndication(RtcEngineImpl& engine);
// The video features: track units, their manager, local and remote views
// (library vela_engine_video_features).
std::shared_ptr<EngineVideoFeatures> MakeEngineVideoFeatures(RtcEngineImpl& engine);
// The real-time messaging client with its AI-agent client (libraries
// vela_engine_rtm and vela_engine_rtm_agent), and the subtitle manager
// (vela_engine_subtitles), over the engine's dispatcher.
std::shared_ptr<EngineMessaging> MakeEngineMessaging(RtcEngineImpl& engine);
std::unique_ptr<EngineSubtitles> MakeEngineSubtitles(RtcEngineImpl& engine);
void SetProcessEngineCollaborators(EngineCollaborators collaborators);
EngineCollaborators ProcessEngineCollaborators();

}  // namespace vela::rtc
