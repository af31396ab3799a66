// ConferenceClientImpl: the multi-peer-connection conference client. One
// signalling channel to the conference server, one peer connection channel
// per published or subscribed stream, the conference-information store, and
// the application observers.
//
// Threads: all state lives on the SDK thread "zuv-sdk-main" and is not
// locked; entry points called elsewhere hop there with SdkThread::Invoke or
// Post. Application callbacks and observer notifications run on
// "zuv-sdk-app-observer-queue". Only destroyed_ and
// remote_control_channel_stopped_ are touched off the SDK thread (atomics).
//
// Every closure the client posts or hands out holds a weak reference to it
// and does nothing once the client is gone or DestroyClient has run (the
// destroyed guard); a failure it was handed is then released uncalled.
//
// Teardown runs on the SDK thread: a client released elsewhere waits there
// for it (DestroyClient). Engine threads never hold the client: the
// remote-control channel reports to a forwarder (RmccChannelEvents), and
// the channels, streams and the remote-control manager are released in the
// teardown, not with the client's last owner.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/conference/client/conference_client.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "sdk/conference/client/conference_group_records.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/client/conference_room_info.h"
#include "sdk/conference/protector/consistency_protector.h"
#include "sdk/conference/protector/observer_proxy.h"
#include "sdk/conference/protector/participant.h"
#include "sdk/signal/conference_signaling_channel_interface.h"

namespace zuv::conference {

class InvokeTimerManager;
class ParticipantsTracker;
class ConferenceRmccPeerConnectionChannelInterface;
class RmccChannelEvents;
class RmccDataRoute;
struct GroupState;
struct SyncDataResult;
struct SyncDataByIdsResult;

// Video source type of a source word: "camera" 0, "screen-cast" 1,
// "raw-file" and "encoded-file" 2, anything else 3 (case-sensitive).
int32_t VideoSourceInfoFromString(const std::string& word);

// SSRC prefix and mask from a join answer's "ssrcClientSequence" and
// "ssrcMask"; nullopt-like result when the values cannot be used.
struct SsrcAllocation {
  bool valid = false;
  uint32_t prefix = 0;
  uint32_t mask = 0;
  int bits = 0;
};
// The checks of UpdateSsrcPrefix: the mask must be 2^k - 1 with k < 32, the
// index must fit below bit 31 after the shift. Logs the warnings.
SsrcAllocation ComputeSsrcAllocation(int64_t index, int64_t mask);

class ConferenceClientImpl : public ConferenceClient,
                             public ConferenceSocketSignalingChannelObserver,
                             public ConferencePeerConnectionChannelObserver,
                             public vela::media::StatsEventObserver,
                             public CaptureRegionObserver,
                             public RemoteControlObserver,
                             public RemoteControlDataChannelObserver,
                             public ConferenceRmccPeerConnectionChannelObserver,
                             public LocalStreamRenderObserver,
                             public RtpExtensionHeaderObserver,
                             public ConferenceObjectClient,
                             public std::enable_shared_from_this<ConferenceClientImpl> {
 public:
  // On the SDK thread only (fatal check); ConferenceClient::Create calls it.
  ConferenceClientImpl(ConferenceClientConfiguration configuration,
                       std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
                       std::shared_ptr<vela::media::MvxConfig> mvx_config,
                       LogItemSink log_item_sink,
                       ConferenceClientServices services);
  ~ConferenceClientImpl() override;
  ConferenceClientImpl(const ConferenceClientImpl&) = delete;
  ConferenceClientImpl& operator=(const ConferenceClientImpl&) = delete;

  // Create with explicit services (ConferenceClient::Create uses the
  // installed ones).
  static std::shared_ptr<ConferenceClientImpl> CreateWithServices(
      ConferenceClientConfiguration configuration,
      std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
      std::shared_ptr<vela::media::MvxConfig> mvx_config,
      LogItemSink log_item_sink,
      ConferenceClientServices services);

  // Checks the services, then makes the client with `make` on the SDK
  // thread and waits for it; empty when that failed (logged under `caller`).
  static std::shared_ptr<ConferenceClientImpl> CreateOnSdkThread(
      const char* caller,
      const ConferenceClientServices& services,
      const std::function<std::shared_ptr<ConferenceClientImpl>()>& make);

  // ---- ConferenceClient -------------------------------------------------------
  void AddObserver(std::weak_ptr<ConferenceClientObserver> observer) override;
  void RemoveObserver(std::weak_ptr<ConferenceClientObserver> observer) override;
  void SetEncodedFrameObserver(std::shared_ptr<zuv::base::Stream> stream,
                               zuv::base::EncodedFrameObserver* observer) override;
  void RequestKeyFrame(std::shared_ptr<zuv::base::Stream> stream) override;
  void JoinGroup(const std::string& group_id,
                 const std::string& user_data,
                 bool auto_join_group_audio,
                 bool auto_leave_channel_audio,
                 JoinGroupCallback on_success,
                 FailureCallback on_failure) override;
  void LeaveGroup(const std::string& group_id,
                  int32_t reason_code,
                  bool auto_join_channel_audio,
                  LeaveGroupCallback on_success,
                  FailureCallback on_failure) override;
  void DismissGroup(const std::string& group_id,
                    int32_t reason_code,
                    GroupRequestCallback on_success,
                    FailureCallback on_failure) override;
  void ObserveAllGroups(GroupRequestCallback on_success, FailureCallback on_failure) override;
  void UnObserveAllGroups(GroupRequestCallback on_success, FailureCallback on_failure) override;
  void SetGroupProperties(const std::string& group_id,
                          const std::unordered_map<std::string, std::string>& properties,
                          GroupPropertiesCallback on_success,
                          FailureCallback on_failure) override;
  void RemoveGroupProperties(const std::string& group_id,
                             const std::vector<std::string>& keys,
                             GroupPropertiesCallback on_success,
                             FailureCallback on_failure) override;
  void Join(const std::string& token,
            const std::string& settings,
            JoinSuccessCallback on_success,
            FailureCallback on_failure) override;
  void Leave(SuccessCallback on_success, FailureCallback on_failure) override;
  void Leave() override;
  void Publish(std::shared_ptr<zuv::base::LocalStream> stream,
               PublishSuccessCallback on_success,
               FailureCallback on_failure) override;
  void Publish(std::shared_ptr<zuv::base::LocalStream> stream,
               const PublishOptions& options,
               PublishSuccessCallback on_success,
               FailureCallback on_failure) override;
  void UnPublish(std::shared_ptr<zuv::base::LocalStream> stream,
                 SuccessCallback on_success,
                 FailureCallback on_failure) override;
  void Publish(const std::vector<TrackPublishRequest>& requests) override;
  void UnPublish(const std::vector<TrackUnpublishRequest>& requests) override;
  void Subscribe(std::shared_ptr<RemoteStream> stream,
                 SubscribeSuccessCallback on_success,
                 FailureCallback on_failure) override;
  void Subscribe(std::shared_ptr<RemoteStream> stream,
                 const SubscribeOptions& options,
                 SubscribeSuccessCallback on_success,
                 FailureCallback on_failure) override;
  void Subscribe(const std::vector<StreamSubscribeRequest>& requests) override;
  void UnSubscribe(const std::vector<StreamUnsubscribeRequest>& requests) override;
  void Send(const std::string& message, SuccessCallback on_success, FailureCallback on_failure) override;
  void Send(const std::string& message,
            const std::string& receiver,
            SuccessCallback on_success,
            FailureCallback on_failure) override;
  void SendStreamControl(const std::string& stream_id,
                         const std::string& data,
                         const std::string& operation,
                         SuccessCallback on_success,
                         FailureCallback on_failure,
                         const void* extra) override;
  void GetParticipantsAndStreams(const std::vector<std::string>& ids,
                                 SuccessCallback on_success,
                                 FailureCallback on_failure) override;
  void QueryParticipantsNetworkState(const std::vector<std::string>& participant_ids,
                                     NetworkStateCallback on_success,
                                     FailureCallback on_failure) override;
  void NotifyParticipantsLeft(const std::vector<std::string>& participant_ids) override;
  int32_t SetStreamVolumeGain(const std::string& session_id, float gain) override;
  int32_t EnableStreamVadChangedNotifier(const std::string& session_id, bool enable) override;
  int32_t SetRemoteAudioSourceMutedByUid(const std::string& user_id, bool muted) override;
  int32_t SetRemoteAudioSourceVolumeGainByUid(const std::string& user_id, float gain) override;
  std::string GetRemoteUserIdByAudioSsrc(uint32_t ssrc) override;
  void UpdateGraySwitchConfig(const std::map<std::string, bool>& switches) override;
  void UpdateGraySwitchConfig(const std::string& name, bool value) override;
  void UpdateStatsPeriod(uint64_t period_ms) override;
  void UpdateMutablePublishConfig(const std::string& config_text) override;
  void SetSwitchNetworkSmartlyEnable(const std::string& session_id, bool enable) override;
  void SetNetowrkDualChannelEnable(const std::string& session_id, bool enable) override;
  void Migrate(const std::string& token, SuccessCallback on_success, FailureCallback on_failure) override;
  void SendParticipantProperties(const std::string& participant_id,
                                 const std::string& properties,
                                 SuccessCallback on_success,
                                 FailureCallback on_failure) override;
  void SendStreamProperties(const std::string& stream_id,
                            const std::string& properties,
                            SuccessCallback on_success,
                            FailureCallback on_failure) override;
  std::shared_ptr<LinkClientProxy> GetLinkClientProxy() override;
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> StatisticsRegistry() const override {
    return statistics_registry_;
  }
  void DestroyClient() override;
  void InviteRemoteControl(const std::string& participant_id,
                           TextCallback on_success,
                           FailureCallback on_failure) override;
  void RequestRemoteControl(const std::string& participant_id,
                            TextCallback on_success,
                            FailureCallback on_failure) override;
  void AcceptRemoteControl(const std::string& participant_id,
                           const std::string& offer,
                           TextCallback on_success,
                           FailureCallback on_failure) override;
  void RejectRemoteControl(const std::string& participant_id) override;
  void CancelRemoteControl(const std::string& participant_id) override;
  void ElevateRemoteControlPrivilege(bool elevated, SuccessCallback on_success, FailureCallback on_failure) override;
  void HandleInviteRemoteControlResponse(const std::string& participant_id,
                                         int32_t response,
                                         const std::string& answer) override;
  void HandleRequestRemoteControlResponse(const std::string& participant_id,
                                          int32_t response,
                                          const std::string& answer) override;
  void HandleRemoteControlCandidate(const std::string& participant_id, const std::string& candidate) override;
  void HandleChannelBroadcastMessage(const std::string& participant_id,
                                     const std::string& key,
                                     const uint8_t* data,
                                     size_t length) override;
  void UpdateRemoteControllerView(const std::string& participant_id, void* view) override;
  int32_t SendMediaExtensionMsg(const uint8_t* data, uint32_t length, int32_t repeat_count) override;
  void ReservedOperation59() override {}
  void ReservedOperation60() override {}
  void SetVideoDegradationPreference(std::shared_ptr<zuv::base::LocalStream> stream, int32_t preference) override;

  // ---- Signalling events (62 - 83) ----------------------------------------------
  void OnUserJoined(sio::message::ptr message) override;
  void OnUserLeft(sio::message::ptr message) override;
  void OnStreamAdded(sio::message::ptr message) override;
  void OnStreamRemoved(sio::message::ptr message) override;
  void OnStreamUpdated(sio::message::ptr message) override;
  void OnSync(sio::message::ptr message) override;
  void OnServerDisconnected(const std::string& reason) override;
  void OnCustomMessage(const std::string& from, const std::string& message, const std::string& to) override;
  void OnSignalingMessage(sio::message::ptr message) override;
  void OnStreamError(sio::message::ptr message) override;
  void OnPropertiesUpdated(const std::string& target, sio::message::ptr message) override;
  void OnPropertiesRemoved(const std::string& target, sio::message::ptr message) override;
  void OnServerFailover(sio::message::ptr message) override;
  void OnGroupChange(sio::message::ptr message) override;
  void OnGroupListChange(sio::message::ptr message) override;
  void OnServerFailoverSummary(sio::message::ptr message) override;
  void OnSignalHeartbeatTimeout() override;
  void OnSignalHeartbeatAlive() override;
  void OnServerDeletedChannel(const std::string& channel_id) override;
  void OnServerMigration(const std::string& reason, const std::vector<std::string>& items) override;
  void OnNetworkState(sio::message::ptr message) override;
  void OnSignalStateEvent(const std::string& state) override;
  // ---- Peer connection channel events (84 - 85) --------------------------------
  void OnStreamError(std::shared_ptr<zuv::base::Stream> stream,
                     std::shared_ptr<zuv::base::Exception> exception) override;
  void OnChannelReservedEvent() override {}
  // ---- Class additions (86 - 118) -----------------------------------------------
  void UnPublish(const std::string& session_id, SuccessCallback on_success, FailureCallback on_failure) override;
  void UnSubscribe(const std::string& session_id, SuccessCallback on_success, FailureCallback on_failure) override;
  void RePublish(const std::string& session_id,
                 TrackKind track_kind,
                 SuccessCallback on_success,
                 FailureCallback on_failure,
                 const SignalingRequestOptions& options) override;
  void UpdateSubscription(const std::string& session_id,
                          const std::string& stream_id,
                          const SubscriptionUpdateOptions& options,
                          SuccessCallback on_success,
                          FailureCallback on_failure) override;
  void SetAudioStreamRole(const std::string& session_id,
                          int32_t role,
                          SuccessCallback on_success,
                          FailureCallback on_failure) override;
  void Mute(const std::string& session_id,
            TrackKind track_kind,
            SuccessCallback on_success,
            FailureCallback on_failure,
            const SignalingRequestOptions& options) override;
  void Unmute(const std::string& session_id,
              TrackKind track_kind,
              SuccessCallback on_success,
              FailureCallback on_failure,
              const SignalingRequestOptions& options) override;
  void SetVideoSuperResolutionConfig(const std::string& session_id, const VideoSuperResolutionConfig& config) override;
  void SetVideoRuntimeMaxBitrate(const std::string& session_id, const int32_t* bitrates, int32_t count) override;
  void AddStreamObserver(std::weak_ptr<ConferenceStreamObserver> observer) override;
  void RemoveStreamObserver(std::weak_ptr<ConferenceStreamObserver> observer) override;
  void OnMvxEvent(const vela::media::StatsItem& event) override;
  bool IsOnePcEnabled() override { return false; }
  void CleanupOnUserLeft(const std::string& participant_id, bool notify) override;
  void CleanupOnStreamRemoved(const std::string& stream_id) override;
  void ParseStreamInfoAndSsrcGroups(sio::message::ptr record, bool joining) override;
  void TriggerOnStreamRemoved(const std::string& stream_id) override;
  void TriggerOnStreamUpdated(const std::string& stream_id, sio::message::ptr update) override;
  void ParseStreamInfo(sio::message::ptr record, bool joining) override;
  void CollectPublishStats() override;
  void CreateConsistencyProtector() override;
  void OnMvxConfigReady() override;
  void PostJoinHook() override {}
  void OnVideoEncodeResolutionChange(const std::string& session_id, int32_t width, int32_t height) override;
  void OnVideoDecodeSourceChange(const std::string& session_id, const uint32_t& source_ssrc) override;
  void SendParticipantPropertiesMessage(const std::string& participant_id,
                                        const std::string& properties,
                                        SuccessCallback on_success,
                                        FailureCallback on_failure) override;
  void SendStreamPropertiesMessage(const std::string& stream_id,
                                   const std::string& properties,
                                   SuccessCallback on_success,
                                   FailureCallback on_failure) override;
  std::vector<std::string> GetParticipantIdsToSync() override;
  std::string GetParticipantIdByStreamId(const std::string& stream_id) override;
  std::vector<std::string> GetStreamIdsToSync() override;
  bool IsOnePcDownlinkEnabled() override { return false; }
  bool HasConnectedChannel() override;
  bool IsOnePcUplinkEnabled() override { return false; }
  // ---- Remote control observers (119 - 139) -------------------------------------
  void OnRemoteControlReservedEvent119() override;
  void OnRemoteControlReservedEvent120() override;
  void OnRemoteControlInvite(const std::string& user_id) override;
  void OnRemoteControlRequest(const std::string& user_id, bool need_elevation) override;
  void OnRemoteControlResponse(const std::string& user_id, int32_t result) override;
  void OnRemoteControlCancelled(const std::string& user_id, int32_t reason) override;
  void OnRemoteControlStarted(const std::string& controlled, const std::string& controller) override;
  void OnRemoteControlStopped(const std::string& controlled, const std::string& controller) override;
  void OnRemoteControlReservedEvent127() override;
  void OnRemoteControlMouseCursor(const std::string& user_id, const MouseCursorInfo& cursor) override;
  void OnRemoteControlSourceDimension(const std::string& user_id, int32_t width, int32_t height) override;
  void OnChannelSendUserMessage(const std::string& key, const uint8_t* data, size_t length) override;
  void OnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t length) override;
  void OnSendLocalDescription(const std::string& remote_user_id,
                              const std::string& type,
                              const std::string& sdp) override;
  void OnLocalCandidatesUpdate(const std::string& candidates) override;
  // Data-channel thread (no thread check); never takes a strong reference
  // to the client.
  void OnRemoteDataMessage(const std::string& remote_user_id,
                           const uint8_t* data,
                           size_t length,
                           bool binary) override;
  void OnError(int32_t code, const std::string& description) override;
  void OnMouseCursorStarted(const std::string& sharer) override;
  void OnMouseCursorStopped(const std::string& sharer) override;
  // Nothing to deliver: the application has no cursor position or icon event.
  void OnMouseCursorPosition(float x, float y, float width, float height) override;
  void OnMouseCursorIcon(const MouseCursorIcon* icon) override;
  void OnRemoteControlReservedEvent138() override;
  void OnRemoteControlReservedEvent139() override;
  // ---- Screen streams, capturer, render, RTP (140 - 148) ------------------------
  std::shared_ptr<zuv::base::LocalStream> GetPublishedScreenStream() override;
  std::shared_ptr<RemoteStream> GetSubscribedScreenStream(const std::string& user_id) override;
  void RemoteControlStopHook() override;
  void OnScreenCaptureRegionChanged(int32_t x, int32_t y, int32_t width, int32_t height) override;
  void OnScreenCaptureTypeChanged(int32_t type) override;
  void OnRenderRectChanged(int32_t left, int32_t right, int32_t top, int32_t bottom) override;
  void OnLocalStreamReservedEvent146() override {}
  void OnLocalStreamReservedEvent147() override {}
  void OnRtpExtensionHeader(const uint8_t* data, uint32_t size, uint32_t ssrc, int64_t extra) override;

  // ---- Core helpers ------------------------------------------------------------
  // SDK thread. True while the signalling channel is connected; otherwise
  // posts `on_failure` (when set) with 3001 "Conference server is not
  // connected." and returns false.
  bool CheckSignalingChannelOnline(const FailureCallback& on_failure);
  // SDK thread. Subscriptions first, then publications; empty (logged) when
  // no channel has that session id.
  std::shared_ptr<ConferencePeerConnectionChannelInterface> GetConferencePeerConnectionChannel(
      const std::string& session_id);
  // A callback that runs `callback` on the SDK thread under `location`;
  // dropped when `callback` is empty or the SDK thread takes no work.
  static SuccessCallback WrapSdkThreadCallback(const rtc::Location& location, SuccessCallback callback);
  static FailureCallback WrapSdkThreadCallback(const rtc::Location& location, FailureCallback callback);
  bool end_to_end_delay_enabled() const { return end_to_end_delay_enabled_; }

  // ---- Hooks of the one-peer-connection client (SDK thread) -----------------------
  // This client carries every stream on its own channel: false.
  virtual bool IsOnePc() { return false; }
  // Offered every status event first under "optNoDelivery"; true when the
  // event was consumed and must not be delivered.
  virtual bool InterceptStatusEvent(const vela::media::StatsItem& event) { return false; }
  // After the audio-SFU support of a join is known.
  virtual void UpdateLipSyncSwitch() {}
  // First step of the teardown and of the session teardown on a server
  // disconnection or a deleted channel.
  virtual void TeardownHook() {}
  // Last step of a leave before the logout, where this client drops its own
  // channels: the logout waits a bounded time for its answer from the moment
  // it is made, so a slow channel teardown must come before it.
  virtual void BeforeLogoutHook() {}

  // ---- Join (SDK thread) -------------------------------------------------------
  void HandleJoinAnswer(sio::message::ptr answer, JoinSuccessCallback on_success, FailureCallback on_failure);
  void HandleJoinFailure(ExceptionPtr exception, FailureCallback on_failure);
  void CheckAudioSfuSupport(bool server_supported);
  void SetServerSimulcastSupport(bool server_supported);
  void SetServerCollateSupport(bool enabled, int32_t interval);
  void UpdateSsrcPrefix(const sio::message::ptr& room_info);
  void CheckUserCompatible(const std::shared_ptr<ParticipantImpl>& participant);
  void ConvertArcRTCAudioConfig();
  void SetTurnClusterFromToken(const std::string& token);
  void TriggerOnUserJoined(sio::message::ptr record, bool quiet);

  // ---- Records (SDK thread) ----------------------------------------------------
  std::shared_ptr<ParticipantImpl> ParseUser(const sio::message::ptr& record);
  StreamAttributes ParseStreamAttributes(const sio::message::ptr& info);
  void AssignStreamUserId(RemoteStream& stream);
  void AddScreenCastStream(const std::string& stream_id);
  // Stores the stream in conference_info_ (one object per id); `*updated`
  // tells whether an object with that id was stored already.
  void StoreRemoteStream(const std::shared_ptr<RemoteStream>& stream, bool* updated);
  void ApplyStreamSsrcGroups(const sio::message::ptr& record);
  void StoreParticipant(const std::shared_ptr<ParticipantImpl>& participant);
  void RemoveStoredParticipant(const std::string& participant_id);

  // ---- Publications, subscriptions, stream controls and events (SDK thread) -------
  PeerConnectionChannelConfiguration GetPeerConnectionChannelConfiguration();
  // "x" and the multiplier as the shortest decimal text that reads back as
  // the same value ("x0.75", "x1.25", "x10").
  static std::string BitrateMultiplierText(double multiplier);
  // The subscription update request: `parameters` gets the resolution, the
  // key-frame interval and the bitrate multiplier of `options` that are set.
  static sio::message::ptr SubscriptionUpdateMessage(const std::string& id,
                                                     const std::string& stream_id,
                                                     const SubscriptionUpdateOptions& options,
                                                     sio::message::ptr parameters);
  static zuv::base::VideoCodecPreference VideoPreference(const VideoCodecSpec& codec,
                                                         uint64_t max_bitrate,
                                                         bool hardware_accelerated);
  static zuv::base::AudioCodecPreference AudioPreference(const AudioCodecSpec& codec, uint64_t max_bitrate);
  // True for a non-null pointer; otherwise `on_failure` gets 3001 `message`.
  bool CheckNullPointer(const void* pointer,
                        const FailureCallback& on_failure,
                        const char* message = "Null pointer is not allowed.");
  // Empties `list`, then lets its channels go: a channel's teardown may run
  // other work of the SDK thread (a synchronous call dispatches what waits
  // for it), which must not find a channel whose last reference is being
  // released (it would take a new one and tear the channel down twice).
  static void ReleaseChannels(std::vector<std::shared_ptr<ConferencePeerConnectionChannelInterface>>& list);
  // Removes the channels of a session (keeping the others' order).
  void RemoveSessionChannels(const std::string& session_id, std::vector<std::shared_ptr<ConferencePeerConnectionChannelInterface>>& list);
  ConferencePcChannelPtr FindPublishChannel(const std::string& stream_id);
  // On the SDK thread: `action` with the publish channel of `stream` and its
  // media stream; `name` labels the log line and the task. Logs and returns
  // when the stream, its media or its channel is missing.
  void RunOnPublishChannel(
      const char* name,
      const std::shared_ptr<zuv::base::Stream>& stream,
      const std::function<void(ConferencePeerConnectionChannelInterface&,
                               rtc::scoped_refptr<webrtc::MediaStreamInterface>)>& action);
  ConferencePcChannelPtr FindChannel(const std::string& session_id);
  void HandleParticipantLeft(const std::string& participant_id);
  void NotifyParticipantLeft(const std::string& participant_id);
  std::vector<std::string> CollectStreamIdsToSync();
  int64_t GetStreamEventTimestamp(const std::string& stream_id);
  void TriggerOnStreamEnded(const std::string& stream_id);
  void NotifyStreamMuteOrUnmute(const std::string& stream_id, int32_t kind, const std::string& status);
  void RemoveScreenCastStream(const std::string& stream_id);
  void RemoveResyncStream(const std::string& stream_id);
  void AddResyncRemovedStream(const std::string& stream_id);
  std::vector<std::shared_ptr<ConferencePeerConnectionChannelInterface>>& closing_pcs() { return closing_pcs_; }
  const std::map<std::string, float>& stream_volume_gains() const { return stream_volume_gains_; }
  const std::map<std::string, float>& user_volume_gains() const { return user_volume_gains_; }
  const std::map<std::string, bool>& vad_notifier_enabled() const { return vad_notifier_enabled_; }
  const SuperResolutionSettings& super_resolution_settings() const { return super_resolution_settings_; }
  const std::string& rmcc_screen_publication_id() const { return rmcc_screen_publication_id_; }
  const std::shared_ptr<zuv::base::LocalStream>& rmcc_screen_publication() const { return rmcc_screen_publication_; }
  const std::string& vad_active_stream_id() const { return vad_active_stream_id_; }
  const std::unordered_set<std::string>& resync_removed_stream_ids() const { return resync_removed_stream_ids_; }
  size_t stream_observer_count() const { return stream_observers_.size(); }

  // ---- Read access for the owner and for tests (SDK thread) ----------------------
  const std::shared_ptr<ConferenceRoomInfo>& conference_info() const { return conference_info_; }
  bool signaling_channel_connected() const { return signaling_channel_connected_; }
  bool audio_sfu_enabled() const { return audio_sfu_enabled_; }
  bool server_simulcast_enabled() const { return server_simulcast_enabled_; }
  bool collate_enabled() const { return collate_enabled_; }
  int32_t collate_interval() const { return collate_interval_; }
  uint32_t ssrc_prefix() const { return ssrc_prefix_; }
  uint32_t ssrc_mask() const { return ssrc_mask_; }
  const std::string& join_settings() const { return join_settings_; }
  const std::string& local_participant_id() const { return local_participant_id_; }
  bool destroyed() const { return destroyed_.load(); }
  size_t observer_count() const { return observers_.size(); }
  const std::unordered_map<std::string, std::shared_ptr<RemoteStream>>& remote_streams() const {
    return remote_streams_;
  }
  const std::unordered_map<std::string, int32_t>& remote_stream_types() const { return remote_stream_types_; }
  const std::unordered_map<std::string, int64_t>& stream_event_timestamps() const {
    return stream_event_timestamps_;
  }
  const std::unordered_map<std::string, std::string>& participant_latest_stream_ids() const {
    return participant_latest_stream_ids_;
  }
  const std::unordered_map<std::string, std::set<std::string>>& participant_stream_ids() const {
    return participant_stream_ids_;
  }
  const std::map<std::string, std::string>& participant_user_ids() const { return participant_user_ids_; }
  const std::unordered_map<uint32_t, std::shared_ptr<RemoteStream>>& sfu_audio_ssrc_streams() const {
    return sfu_audio_ssrc_streams_;
  }
  const std::map<std::string, std::map<uint32_t, uint32_t>>& ssrc_groups() const { return ssrc_groups_; }
  const std::unordered_set<std::string>& screen_cast_stream_ids() const { return screen_cast_stream_ids_; }
  bool track_screen_cast_streams() const { return track_screen_cast_streams_; }
  bool track_resync_streams() const { return track_resync_streams_; }
  const std::shared_ptr<ConferenceInfoConsistencyProtector>& consistency_protector() const {
    return consistency_protector_;
  }
  const std::shared_ptr<ConferenceSignalingChannelInterface>& signaling_channel() const {
    return signaling_channel_;
  }
  // Test hook: the channel lists that the later parts of the client fill.
  std::vector<std::shared_ptr<ConferencePeerConnectionChannelInterface>>& publish_pcs() { return publish_pcs_; }
  std::vector<std::shared_ptr<ConferencePeerConnectionChannelInterface>>& subscribe_pcs() {
    return subscribe_pcs_;
  }

  // ---- Sync, queries, server events, groups and remote control (SDK thread) ----
  // Group versions of a synchronisation or migration answer against the local ones.
  void CheckGroupVersions(int64_t group_list_ver, const std::unordered_map<std::string, int64_t>& group_vers);
  void HandleMigrateSuccess(sio::message::ptr answer, const SuccessCallback& on_success);
  // Turns a participants-and-streams snapshot into joined, left, added and
  // removed events for the requested participant ids.
  void HandleParticipantsAndStreams(sio::message::ptr snapshot,
                                    const std::vector<std::string>& requested_ids,
                                    const SuccessCallback& on_success);
  static int64_t GetEventTimestamp(const sio::message::ptr& message);
  void HandleNetworkStateAnswer(sio::message::ptr answer, const NetworkStateCallback& on_success);
  virtual void TriggerOnFailoverReoffer(const std::string& session_id);
  void TriggerOnFailoverQuit();
  // Re-applies the remembered stream volume gains and VAD notifier settings.
  void RecoverCurrentAudioStreamSetting() override;
  void DeliveryStatusCode(const vela::media::StatsItem& event);
  void RegisterSfuAudioChannelStatistics(uint32_t ssrc);
  void DeregisterSfuAudioChannelStatistics(uint32_t ssrc);
  void ConsumeMetricLogItems();
  // The congestion detector over `items` (the one-peer-connection client
  // passes its uplink's items).
  void DetectUplinkCongestion(const std::vector<PublishStatsItem>& items);
  // The remote-control step of OnMvxConfigReady.
  void ConfigureRemoteControl();
  // The publish-statistics analysis of the channels' send-side items.
  void AnalysePublishStats(const std::vector<std::unique_ptr<vela::media::StatsAttr>>& records);
  int64_t congestion_count() const { return congestion_detector_.congestion_count(); }
  // Groups.
  std::shared_ptr<GroupInfo> ParseGroupInfo(const sio::message::ptr& message);
  void OnGroupChange(std::shared_ptr<GroupChangeLog> change, bool is_from_sync);
  void OnGroupListChange(std::shared_ptr<GroupListChangeLog> change, bool is_from_sync);
  // The group table from a join answer (list version and group ids).
  void InitGroupsFromJoin(int64_t group_list_ver, const std::vector<std::string>& group_ids);
  const std::shared_ptr<GroupState>& group_state() const { return group_infos_; }
  const std::shared_ptr<SyncDataResult>& sync_data_result() const { return sync_data_result_; }
  const std::shared_ptr<SyncDataByIdsResult>& sync_data_by_ids_result() const { return sync_data_by_ids_result_; }
  // Participant departures.
  void MakeParticipantsTracker();
  const std::shared_ptr<ParticipantsTracker>& participants_tracker() const { return participants_tracker_; }
  bool HasParticipant(const std::string& participant_id);
  void CleanupTimedOutParticipants(const std::vector<std::string>& participant_ids);
  // Remote control.
  void StartController(const std::string& controlled_user_id, int32_t video_source_kind);
  void StopController(const std::string& controlled_user_id, int32_t video_source_kind);
  void PrepareRemoteChannel(const std::string& participant_id);
  const std::shared_ptr<ConferenceRmccPeerConnectionChannelInterface>& rmcc_channel() const { return rmcc_channel_; }
  const std::shared_ptr<RmccManager>& rmcc_manager() const { return rmcc_manager_; }
  const std::string& rmcc_local_description() const { return rmcc_local_description_; }
  const std::string& rmcc_peer_id() const { return rmcc_peer_id_; }
  bool remote_control_channel_stopped() const { return remote_control_channel_stopped_.load(); }
  bool has_pending_remote_control() const { return remote_control_success_ || remote_control_failure_; }
  // The local participant's id, empty before the join has one (SDK thread).
  std::string LocalParticipantId() const;

 protected:
  using ChannelPtr = std::shared_ptr<ConferencePeerConnectionChannelInterface>;
  // Steps of the publications, subscriptions and stream controls.
  void PublishOnSdkThread(const std::shared_ptr<zuv::base::LocalStream>& stream,
                          const PublishOptions& options,
                          PublishSuccessCallback on_success,
                          FailureCallback on_failure);
  void UnPublishOnSdkThread(const std::shared_ptr<zuv::base::LocalStream>& stream,
                            SuccessCallback on_success,
                            FailureCallback on_failure);
  void SubscribeOnSdkThread(const std::shared_ptr<RemoteStream>& stream,
                            const SubscribeOptions& options,
                            SubscribeSuccessCallback on_success,
                            FailureCallback on_failure);
  void OnScreenSharePublished(const std::string& session_id, int32_t kind);
  void OnScreenShareUnpublished(const std::string& stream_id, int32_t kind);
  int32_t OperationTimeoutMs();
  // Arms the named operation timer; its number, 0 when none was armed.
  int32_t StartOperationTimer(const std::string& name, FailureCallback on_timeout);
  // True when the timer was still armed (the operation had not timed out).
  bool StopOperationTimer(const std::string& name, int32_t id);
  void MuteOrUnmute(bool mute,
                    const std::string& session_id,
                    TrackKind track_kind,
                    SuccessCallback on_success,
                    FailureCallback on_failure,
                    const SignalingRequestOptions& options);
  int32_t ApplyStreamVolumeGain(const std::string& session_id, float gain);
  // The user's playout gain on each subscription of that user's audio; -1
  // when none took it.
  int32_t ApplyUserVolumeGain(const std::string& user_id, float gain);
  int32_t ApplyStreamVadChangedNotifier(const std::string& session_id, bool enable);
  bool StreamEventProtectionV2();
  // The timestamp rule of stream events; false when the event is stale.
  bool AcceptStreamEventTimestamp(const char* kind, const std::string& stream_id, const sio::message::ptr& message);
  void RemoveRemoteStream(const std::string& stream_id, bool notify);
  std::shared_ptr<ConferenceStreamServices> StreamServices() const;
  using ObserverRef = std::weak_ptr<ConferenceClientObserver>;

  // The client's configuration (the process-wide one when mvx_config_ is empty).
  MvxConfigPtr Config() const;
  // The destroyed guard of posted work.
  bool Released() const { return destroyed_.load(); }
  std::weak_ptr<ConferenceClientImpl> weak_this() { return weak_from_this(); }
  // Runs `task(self)` on the SDK thread if this client is still alive and
  // not released by then.
  template <typename Task>
  void PostWhileAlive(const rtc::Location& posted_from, Task task, bool log = false) {
    zuv::base::SdkThread::Post(
        posted_from,
        [weak = weak_this(), task = std::move(task)]() mutable {
          std::shared_ptr<ConferenceClientImpl> self = weak.lock();
          if (!self || self->Released()) return;
          task(self.get());
        },
        log);
  }
  void TeardownOnSdkThread();
  // Posts one task per observer to the application observer queue; each
  // task traces `trace` and calls `call` with the observer while it lives.
  template <class Call>
  void NotifyObservers(const char* location, const std::string& trace, Call call) {
    for (const ObserverRef& ref : observers_) {
      zuv::base::SdkThread::Post2App(location, [ref, trace, call]() {
        VELA_CONF_TRACE(trace, nullptr);
        if (std::shared_ptr<ConferenceClientObserver> observer = ref.lock()) call(*observer);
      });
    }
  }
  // Steps of the join (SDK thread).
  void JoinOnSdkThread(const std::string& token,
                       const std::string& settings,
                       JoinSuccessCallback on_success,
                       FailureCallback on_failure);
  void PostParticipantPropertiesTask(const char* location,
                                     std::map<std::string, std::string> properties,
                                     std::shared_ptr<ParticipantImpl> participant);
  // Consistency protector callbacks (later parts of the client).
  void TriggerOnSyncData(sio::message::ptr result);
  void TriggerOnSyncDataByIds(sio::message::ptr result);
  // Drains the statistics log items to the log-item sink.
  void ConsumeLogItems();
  // A failure delivered once, 3004 "unsupported operation", for operations
  // that this build does not carry out.
  void FailUnsupported(const char* operation, FailureCallback on_failure);

  // ---- Members, in declaration order --------------------------------------------
  ConferenceClientConfiguration configuration_;
  LogItemSink log_item_sink_;
  ConferenceClientServices services_;
  std::string join_settings_;
  std::shared_ptr<ConferenceClientStatistics> conference_statistics_;
  // Set by the constructor and kept: read from any thread.
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> statistics_registry_;
  std::shared_ptr<ConferenceSignalingChannelInterface> signaling_channel_;
  bool signaling_channel_connected_ = false;
  std::vector<ChannelPtr> publish_pcs_;
  std::vector<ChannelPtr> subscribe_pcs_;
  std::vector<ChannelPtr> closing_pcs_;
  std::unordered_map<std::string, std::shared_ptr<RemoteStream>> remote_streams_;
  std::unordered_map<std::string, int32_t> remote_stream_types_;
  std::unordered_map<std::string, int64_t> stream_event_timestamps_;
  std::unordered_map<std::string, std::string> participant_latest_stream_ids_;
  std::unordered_map<std::string, std::set<std::string>> participant_stream_ids_;
  std::shared_ptr<JoinGroupResult> join_group_result_;
  std::shared_ptr<LeaveGroupResult> leave_group_result_;
  std::shared_ptr<GroupRequestResult> dismiss_group_result_;
  std::shared_ptr<GroupRequestResult> observe_all_groups_result_;
  std::shared_ptr<GroupRequestResult> unobserve_all_groups_result_;
  std::shared_ptr<GroupPropertiesResult> group_properties_result_;
  std::shared_ptr<ConferenceRoomInfo> conference_info_;
  std::shared_ptr<GroupState> group_infos_;
  std::shared_ptr<SyncDataResult> sync_data_result_;
  std::shared_ptr<SyncDataByIdsResult> sync_data_by_ids_result_;
  std::vector<ObserverRef> observers_;
  std::vector<std::weak_ptr<ConferenceStreamObserver>> stream_observers_;
  std::shared_ptr<InvokeTimerManager> invoke_timer_manager_;
  std::shared_ptr<ConferenceInfoConsistencyProtector> consistency_protector_;
  std::map<std::string, std::string> participant_user_ids_;
  uint64_t publish_stats_state_ = 0;
  bool stats_tasks_started_ = false;
  std::unique_ptr<SocketFailureMonitor> monitor_;
  int64_t log_items_ignored_until_ms_ = 0;
  std::atomic<bool> destroyed_{false};
  std::shared_ptr<zuv::base::EndToEndDelayStats> end_to_end_delay_stats_;
  bool end_to_end_delay_enabled_ = false;
  bool audio_sfu_enabled_ = false;
  bool server_simulcast_enabled_ = false;
  bool collate_enabled_ = false;
  int32_t collate_interval_ = 0;
  std::string local_participant_id_;
  std::map<std::string, std::map<uint32_t, uint32_t>> ssrc_groups_;
  bool track_screen_cast_streams_ = false;
  std::unordered_set<std::string> screen_cast_stream_ids_;
  bool track_resync_streams_ = false;
  std::unordered_set<std::string> resync_removed_stream_ids_;
  std::unordered_map<uint32_t, std::shared_ptr<RemoteStream>> sfu_audio_ssrc_streams_;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> zuv_context_;
  MvxConfigPtr mvx_config_;
  std::string vad_active_stream_id_;
  bool one_pc_downlink_enabled_ = false;
  bool signaling_migration_supported_ = false;
  uint32_t ssrc_prefix_ = 0;
  uint32_t ssrc_mask_ = 0;
  std::shared_ptr<ParticipantsTracker> participants_tracker_;
  std::shared_ptr<RmccManager> rmcc_manager_;
  TextCallback remote_control_success_;
  FailureCallback remote_control_failure_;
  std::string rmcc_local_description_;
  std::string rmcc_peer_id_;
  std::map<std::string, std::string> remote_audio_source_configs_;
  std::map<std::string, bool> vad_notifier_enabled_;
  std::map<std::string, float> stream_volume_gains_;
  // The playout gain of each remote user, by user id: applied to that user's
  // audio subscriptions, those made later too (SDK thread).
  std::map<std::string, float> user_volume_gains_;
  std::shared_ptr<ConferenceRmccPeerConnectionChannelInterface> rmcc_channel_;
  // The remote-control channel's observer (it forwards to this client) and
  // the path of its data-channel messages, which the delivering thread
  // follows without a reference to the client.
  std::shared_ptr<RmccDataRoute> rmcc_data_route_;  // set in the constructor, never replaced
  std::shared_ptr<RmccChannelEvents> rmcc_channel_events_;
  bool mouse_cursor_sender_enabled_ = false;
  bool mouse_cursor_viewer_enabled_ = false;
  bool remote_control_started_ = false;
  bool mouse_cursor_started_ = false;
  bool rmcc_data_sync_path_ = false;
  std::string rmcc_controller_id_;
  std::string rmcc_controlled_id_;
  std::string rmcc_sharer_id_;
  std::atomic<bool> remote_control_channel_stopped_{false};
  int32_t rmcc_role_ = 2;
  uint64_t rmcc_state_word_ = 0;
  std::string rmcc_user_id_;
  std::shared_ptr<mvx::LinkClient> link_client_;
  // Made with the link client once the signalling channel takes it, so that
  // it hears the data-sync client from its start: a readiness that comes
  // before the engine asks for it is kept for the engine's listener. Goes
  // with the link client at teardown (its holders keep both alive). SDK
  // thread.
  std::shared_ptr<LinkClientProxy> link_client_proxy_;
  // The signalling channel was given link_client_ (SDK thread).
  bool signals_over_link_client_ = false;
  // Publications, subscriptions and stream controls.
  std::string rmcc_screen_publication_id_;
  std::shared_ptr<zuv::base::LocalStream> rmcc_screen_publication_;
  SuperResolutionSettings super_resolution_settings_;
  bool async_unsubscribe_enabled_ = false;

  // ---- Sync, server events, groups and remote control ----------------------------
  bool RemoteControlEnabled() const;
  bool RefuseUnsupportedRequest(const char* operation, const FailureCallback& on_failure);
  std::shared_ptr<GroupState> Groups();
  void ReportGroupChange(const std::shared_ptr<GroupChangeLog>& change);
  void ReportGroupListChange(const std::shared_ptr<GroupListChangeLog>& change);
  std::shared_ptr<GroupFullSync> ParseGroupFullSync(const sio::message::ptr& message);
  void ApplyGroupDataPage(const std::vector<std::shared_ptr<GroupInfo>>& records);
  void ApplyGroupListDataPage(const std::vector<std::string>& ids, int64_t list_ver);
  void TearDownSession(const std::string& leave_reason);
  void ApplyGroupPropertiesAnswer(const sio::message::ptr& message,
                                  const std::string& group_id,
                                  int32_t action,
                                  std::unordered_map<std::string, std::string> properties,
                                  const GroupPropertiesCallback& success,
                                  const FailureCallback& failure);
  void MakeRmccChannelIfNeeded(const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& factory,
                               const MvxConfigPtr& config,
                               const char* info);
  void SetupRemoteControl();
  void StorePendingRemoteControl(const std::string& participant_id, TextCallback on_success, FailureCallback on_failure);
  bool IsRemoteControlPeer(const std::string& participant_id) const;
  void StopRemoteControlChannel(const std::string& participant_id);
  void PublishObserverSnapshot();
  template <class Call>
  void NotifyObserversOnce(const char* location, const std::string& trace, Call call);

  CongestionDetector congestion_detector_;
  // Copy of observers_ for the media threads (RTP header extensions).
  mutable std::mutex observer_snapshot_mutex_;
  std::shared_ptr<const std::vector<ObserverRef>> observer_snapshot_;
};

}  // namespace zuv::conference
