// The multi-peer-connection conference client as the engine sees it: the
// public interface in its slot order, the application observer, the client
// configuration and the callback forms. Value types owned by the stream,
// app-object and group modules are only named here.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/base/runtime/exception.h"
#include "sdk/conference/client/remote_control.h"
#include "sdk/conference/protector/observer_proxy.h"
#include "sdk/signal/conference_signaling_channel_interface.h"
#include "sio_client/sio_message.h"

namespace vela::media {
class MvxConfig;
struct StatsItem;
class WebrtcStatisticsInterface;
}  // namespace vela::media

namespace zuv::base {
class PeerConnectionDependencyFactory;
class Stream;
class LocalStream;
class RemoteStream;
class EncodedFrameObserver;
}  // namespace zuv::base

namespace zuv::conference {

class ConferenceRoomInfo;
class ConferencePublication;
class ConferenceSubscription;
// The data-sync client of the conference client's link client.
class DsClientProxy;
using LinkClientProxy = DsClientProxy;
class Participant;
class RemoteMixedStream;
using RemoteStream = zuv::base::RemoteStream;
struct GroupChangeLog;
struct GroupListChangeLog;
struct GroupRequestResult;
struct GroupPropertiesResult;
struct JoinGroupResult;
struct LeaveGroupResult;
struct PublishOptions;
struct StreamSubscribeRequest;
struct StreamUnsubscribeRequest;
struct SubscribeOptions;
struct TrackPublishRequest;
struct TrackUnpublishRequest;

// One ICE server of the client configuration.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

// The first argument of ConferenceClient::Create, moved into the client.
struct ConferenceClientConfiguration {
  std::vector<IceServer> ice_servers;
  int32_t candidate_network_policy = 0;  // 2: low-cost networks only
  int32_t ice_transport_type = 0;        // 2: relay candidates only
  bool downgrade_ssl = false;
  std::string proxy_scheme;  // "socks5", "http", "https"; empty: no proxy
  std::string proxy_host;
  int32_t proxy_port = 0;
  std::string proxy_username;
  std::string proxy_password;  // never logged
};

// One participant of a network-state answer.
struct ParticipantNetworkState {
  std::string participant_id;
  double loss_rate = 0;
  int64_t rtt = 0;
  int64_t timestamp = 0;
};

// A statistics log item handed to the log-item sink.
struct LogItem {
  std::string text;
  std::string name;
  std::map<std::string, std::string> attributes;
  std::vector<std::pair<int32_t, std::string>> entries;
};
using LogItemSink = std::function<void(std::vector<std::unique_ptr<LogItem>>)>;

using TextCallback = std::function<void(const std::string&)>;
using JoinSuccessCallback = std::function<void(std::shared_ptr<ConferenceRoomInfo>)>;
using PublishSuccessCallback = std::function<void(std::shared_ptr<ConferencePublication>)>;
using SubscribeSuccessCallback = std::function<void(std::shared_ptr<ConferenceSubscription>)>;
using NetworkStateCallback = std::function<void(const std::vector<ParticipantNetworkState>&)>;
using JoinGroupCallback = std::function<void(std::shared_ptr<JoinGroupResult>)>;
using LeaveGroupCallback = std::function<void(std::shared_ptr<LeaveGroupResult>)>;
using GroupRequestCallback = std::function<void(std::shared_ptr<GroupRequestResult>)>;
using GroupPropertiesCallback = std::function<void(std::shared_ptr<GroupPropertiesResult>)>;

// The application observer, in slot order; every operation has an empty
// default body and the client skips an observer that kept it for the stream
// and participant notifications.
class ConferenceClientObserver {
 public:
  virtual ~ConferenceClientObserver() = default;

  virtual void OnStreamAdded(std::shared_ptr<RemoteStream> stream) {}
  virtual void OnStreamAdded(std::shared_ptr<RemoteMixedStream> stream) {}
  virtual void OnStreamUpdated(std::shared_ptr<RemoteStream> stream) {}
  virtual void OnMessageReceived(const std::string& message, const std::string& from, const std::string& to) {}
  virtual void OnParticipantJoined(std::shared_ptr<Participant> participant) {}
  virtual void OnSignalHeartbeatTimeout() {}
  virtual void OnSignalHeartbeatAlive() {}
  virtual void OnServerDisconnected(int32_t reason) {}
  virtual void OnFailoverQuit(int32_t code) {}
  // The server's failover summary: code 21107 and the publication session
  // ids and subscribed stream ids it names.
  virtual void OnFailoverSummary(int32_t code, const std::vector<std::string>& ids) {}
  virtual void OnMvxEvent(const vela::media::StatsItem& event) {}
  virtual void OnPropertiesUpdated(const std::map<std::string, std::string>& properties) {}
  virtual void OnPropertiesUpdated(const std::set<std::string>& removed_keys) {}
  virtual void OnServerDeletedChannel(const std::string& channel_id) {}
  virtual void OnServerMigration(const std::string& reason) {}
  // With the migration items; by default forwards the reason alone.
  virtual void OnServerMigration(const std::string& reason, const std::vector<std::string>& items) {
    OnServerMigration(reason);
  }
  virtual void OnRemoteControlInvite(const std::string& user_id) {}
  virtual void OnRemoteControlRequest(const std::string& user_id) {}
  virtual void OnRemoteControlCancelled(const std::string& user_id, int32_t reason) {}
  virtual void OnRemoteControlStarted(const std::string& controlled, const std::string& controller) {}
  virtual void OnRemoteControlStopped(const std::string& controlled, const std::string& controller) {}
  virtual void OnRemoteControlLocalCandidateUpdated(const std::string& candidates) {}
  virtual void OnChannelBroadcastMessage(const std::string& key, const std::vector<uint8_t>& data) {}
  virtual void OnMouseCursorStarted(const std::string& sharer) {}
  virtual void OnMouseCursorStopped(const std::string& sharer) {}
  virtual void OnGroupChange(std::shared_ptr<GroupChangeLog> change) {}
  virtual void OnGroupListChange(std::shared_ptr<GroupListChangeLog> change) {}
  virtual void OnRtpExtensionHeader(const std::vector<uint8_t>& data, uint32_t ssrc) {}
};

// The public interface (slots 0 to 148). Slots 62 to 148 are the client's own
// additions and the operations of the observer interfaces it implements.
class ConferenceClient {
 public:
  // Builds the client on the SDK thread and waits for it; empty when the SDK
  // thread is not running or the client's collaborators cannot be made.
  static std::shared_ptr<ConferenceClient> Create(
      ConferenceClientConfiguration configuration,
      std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
      std::shared_ptr<vela::media::MvxConfig> mvx_config,
      LogItemSink log_item_sink);

  virtual ~ConferenceClient() = default;

  // 2 - 15
  virtual void AddObserver(std::weak_ptr<ConferenceClientObserver> observer) = 0;
  virtual void RemoveObserver(std::weak_ptr<ConferenceClientObserver> observer) = 0;
  virtual void SetEncodedFrameObserver(std::shared_ptr<zuv::base::Stream> stream,
                                       zuv::base::EncodedFrameObserver* observer) = 0;
  virtual void RequestKeyFrame(std::shared_ptr<zuv::base::Stream> stream) = 0;
  virtual void JoinGroup(const std::string& group_id,
                         const std::string& user_data,
                         bool auto_join_group_audio,
                         bool auto_leave_channel_audio,
                         JoinGroupCallback on_success,
                         FailureCallback on_failure) = 0;
  virtual void LeaveGroup(const std::string& group_id,
                          int32_t reason_code,
                          bool auto_join_channel_audio,
                          LeaveGroupCallback on_success,
                          FailureCallback on_failure) = 0;
  virtual void DismissGroup(const std::string& group_id,
                            int32_t reason_code,
                            GroupRequestCallback on_success,
                            FailureCallback on_failure) = 0;
  virtual void ObserveAllGroups(GroupRequestCallback on_success, FailureCallback on_failure) = 0;
  virtual void UnObserveAllGroups(GroupRequestCallback on_success, FailureCallback on_failure) = 0;
  virtual void SetGroupProperties(const std::string& group_id,
                                  const std::unordered_map<std::string, std::string>& properties,
                                  GroupPropertiesCallback on_success,
                                  FailureCallback on_failure) = 0;
  virtual void RemoveGroupProperties(const std::string& group_id,
                                     const std::vector<std::string>& keys,
                                     GroupPropertiesCallback on_success,
                                     FailureCallback on_failure) = 0;
  virtual void Join(const std::string& token,
                    const std::string& settings,
                    JoinSuccessCallback on_success,
                    FailureCallback on_failure) = 0;
  virtual void Leave(SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void Leave() = 0;
  // 16 - 24
  virtual void Publish(std::shared_ptr<zuv::base::LocalStream> stream,
                       PublishSuccessCallback on_success,
                       FailureCallback on_failure) = 0;
  virtual void Publish(std::shared_ptr<zuv::base::LocalStream> stream,
                       const PublishOptions& options,
                       PublishSuccessCallback on_success,
                       FailureCallback on_failure) = 0;
  virtual void UnPublish(std::shared_ptr<zuv::base::LocalStream> stream,
                         SuccessCallback on_success,
                         FailureCallback on_failure) = 0;
  virtual void Publish(const std::vector<TrackPublishRequest>& requests) = 0;
  virtual void UnPublish(const std::vector<TrackUnpublishRequest>& requests) = 0;
  virtual void Subscribe(std::shared_ptr<RemoteStream> stream,
                         SubscribeSuccessCallback on_success,
                         FailureCallback on_failure) = 0;
  virtual void Subscribe(std::shared_ptr<RemoteStream> stream,
                         const SubscribeOptions& options,
                         SubscribeSuccessCallback on_success,
                         FailureCallback on_failure) = 0;
  virtual void Subscribe(const std::vector<StreamSubscribeRequest>& requests) = 0;
  virtual void UnSubscribe(const std::vector<StreamUnsubscribeRequest>& requests) = 0;
  // 25 - 46
  virtual void Send(const std::string& message, SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void Send(const std::string& message,
                    const std::string& receiver,
                    SuccessCallback on_success,
                    FailureCallback on_failure) = 0;
  virtual void SendStreamControl(const std::string& stream_id,
                                 const std::string& data,
                                 const std::string& operation,
                                 SuccessCallback on_success,
                                 FailureCallback on_failure,
                                 const void* extra) = 0;
  virtual void GetParticipantsAndStreams(const std::vector<std::string>& ids,
                                         SuccessCallback on_success,
                                         FailureCallback on_failure) = 0;
  virtual void QueryParticipantsNetworkState(const std::vector<std::string>& participant_ids,
                                             NetworkStateCallback on_success,
                                             FailureCallback on_failure) = 0;
  virtual void NotifyParticipantsLeft(const std::vector<std::string>& participant_ids) = 0;
  virtual int32_t SetStreamVolumeGain(const std::string& session_id, float gain) = 0;
  virtual int32_t EnableStreamVadChangedNotifier(const std::string& session_id, bool enable) = 0;
  virtual int32_t SetRemoteAudioSourceMutedByUid(const std::string& user_id, bool muted) = 0;
  virtual int32_t SetRemoteAudioSourceVolumeGainByUid(const std::string& user_id, float gain) = 0;
  virtual std::string GetRemoteUserIdByAudioSsrc(uint32_t ssrc) = 0;
  virtual void UpdateGraySwitchConfig(const std::map<std::string, bool>& switches) = 0;
  virtual void UpdateGraySwitchConfig(const std::string& name, bool value) = 0;
  virtual void UpdateStatsPeriod(uint64_t period_ms) = 0;
  virtual void UpdateMutablePublishConfig(const std::string& config_text) = 0;
  virtual void SetSwitchNetworkSmartlyEnable(const std::string& session_id, bool enable) = 0;
  virtual void SetNetowrkDualChannelEnable(const std::string& session_id, bool enable) = 0;
  virtual void Migrate(const std::string& token, SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void SendParticipantProperties(const std::string& participant_id,
                                         const std::string& properties,
                                         SuccessCallback on_success,
                                         FailureCallback on_failure) = 0;
  virtual void SendStreamProperties(const std::string& stream_id,
                                    const std::string& properties,
                                    SuccessCallback on_success,
                                    FailureCallback on_failure) = 0;
  // The data-sync client of the link client that the client signals over;
  // made on first use and shared; null when it signals without one.
  virtual std::shared_ptr<LinkClientProxy> GetLinkClientProxy() = 0;
  // The registry the client's statistics observe, for sources outside its
  // channels (the engine's capturers); fixed for the client's life, null
  // without statistics. Any thread.
  virtual std::shared_ptr<vela::media::WebrtcStatisticsInterface> StatisticsRegistry() const { return nullptr; }
  virtual void DestroyClient() = 0;
  // 47 - 61
  virtual void InviteRemoteControl(const std::string& participant_id,
                                   TextCallback on_success,
                                   FailureCallback on_failure) = 0;
  virtual void RequestRemoteControl(const std::string& participant_id,
                                    TextCallback on_success,
                                    FailureCallback on_failure) = 0;
  virtual void AcceptRemoteControl(const std::string& participant_id,
                                   const std::string& offer,
                                   TextCallback on_success,
                                   FailureCallback on_failure) = 0;
  virtual void RejectRemoteControl(const std::string& participant_id) = 0;
  virtual void CancelRemoteControl(const std::string& participant_id) = 0;
  virtual void ElevateRemoteControlPrivilege(bool elevated,
                                             SuccessCallback on_success,
                                             FailureCallback on_failure) = 0;
  virtual void HandleInviteRemoteControlResponse(const std::string& participant_id,
                                                 int32_t response,
                                                 const std::string& answer) = 0;
  virtual void HandleRequestRemoteControlResponse(const std::string& participant_id,
                                                  int32_t response,
                                                  const std::string& answer) = 0;
  virtual void HandleRemoteControlCandidate(const std::string& participant_id,
                                            const std::string& candidate) = 0;
  virtual void HandleChannelBroadcastMessage(const std::string& participant_id,
                                             const std::string& key,
                                             const uint8_t* data,
                                             size_t length) = 0;
  virtual void UpdateRemoteControllerView(const std::string& participant_id, void* view) = 0;
  virtual int32_t SendMediaExtensionMsg(const uint8_t* data, uint32_t length, int32_t repeat_count) = 0;
  virtual void ReservedOperation59() = 0;
  virtual void ReservedOperation60() = 0;
  virtual void SetVideoDegradationPreference(std::shared_ptr<zuv::base::LocalStream> stream,
                                             int32_t preference) = 0;
  // 62 - 83: the signalling-channel observer operations.
  virtual void OnUserJoined(sio::message::ptr message) = 0;
  virtual void OnUserLeft(sio::message::ptr message) = 0;
  virtual void OnStreamAdded(sio::message::ptr message) = 0;
  virtual void OnStreamRemoved(sio::message::ptr message) = 0;
  virtual void OnStreamUpdated(sio::message::ptr message) = 0;
  virtual void OnSync(sio::message::ptr message) = 0;
  virtual void OnServerDisconnected(const std::string& reason) = 0;
  virtual void OnCustomMessage(const std::string& from, const std::string& message, const std::string& to) = 0;
  virtual void OnSignalingMessage(sio::message::ptr message) = 0;
  virtual void OnStreamError(sio::message::ptr message) = 0;
  virtual void OnPropertiesUpdated(const std::string& target, sio::message::ptr message) = 0;
  virtual void OnPropertiesRemoved(const std::string& target, sio::message::ptr message) = 0;
  virtual void OnServerFailover(sio::message::ptr message) = 0;
  virtual void OnGroupChange(sio::message::ptr message) = 0;
  virtual void OnGroupListChange(sio::message::ptr message) = 0;
  virtual void OnServerFailoverSummary(sio::message::ptr message) = 0;
  virtual void OnSignalHeartbeatTimeout() = 0;
  virtual void OnSignalHeartbeatAlive() = 0;
  virtual void OnServerDeletedChannel(const std::string& channel_id) = 0;
  virtual void OnServerMigration(const std::string& reason, const std::vector<std::string>& items) = 0;
  virtual void OnNetworkState(sio::message::ptr message) = 0;
  virtual void OnSignalStateEvent(const std::string& state) = 0;
  // 84 - 85: peer connection channel observer.
  virtual void OnStreamError(std::shared_ptr<zuv::base::Stream> stream,
                             std::shared_ptr<zuv::base::Exception> exception) = 0;
  virtual void OnChannelReservedEvent() = 0;
  // 86 - 118: the client's own additions.
  virtual void UnPublish(const std::string& session_id, SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void UnSubscribe(const std::string& session_id, SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void RePublish(const std::string& session_id,
                         TrackKind track_kind,
                         SuccessCallback on_success,
                         FailureCallback on_failure,
                         const SignalingRequestOptions& options) = 0;
  virtual void UpdateSubscription(const std::string& session_id,
                                  const std::string& stream_id,
                                  const SubscriptionUpdateOptions& options,
                                  SuccessCallback on_success,
                                  FailureCallback on_failure) = 0;
  virtual void SetAudioStreamRole(const std::string& session_id,
                                  int32_t role,
                                  SuccessCallback on_success,
                                  FailureCallback on_failure) = 0;
  virtual void Mute(const std::string& session_id,
                    TrackKind track_kind,
                    SuccessCallback on_success,
                    FailureCallback on_failure,
                    const SignalingRequestOptions& options) = 0;
  virtual void Unmute(const std::string& session_id,
                      TrackKind track_kind,
                      SuccessCallback on_success,
                      FailureCallback on_failure,
                      const SignalingRequestOptions& options) = 0;
  virtual void SetVideoSuperResolutionConfig(const std::string& session_id,
                                             const VideoSuperResolutionConfig& config) = 0;
  virtual void SetVideoRuntimeMaxBitrate(const std::string& session_id,
                                         const int32_t* bitrates,
                                         int32_t count) = 0;
  virtual void AddStreamObserver(std::weak_ptr<ConferenceStreamObserver> observer) = 0;
  virtual void RemoveStreamObserver(std::weak_ptr<ConferenceStreamObserver> observer) = 0;
  virtual void OnMvxEvent(const vela::media::StatsItem& event) = 0;
  virtual bool IsOnePcEnabled() = 0;
  virtual void CleanupOnUserLeft(const std::string& participant_id, bool notify) = 0;
  virtual void CleanupOnStreamRemoved(const std::string& stream_id) = 0;
  virtual void ParseStreamInfoAndSsrcGroups(sio::message::ptr record, bool joining) = 0;
  virtual void TriggerOnStreamRemoved(const std::string& stream_id) = 0;
  virtual void TriggerOnStreamUpdated(const std::string& stream_id, sio::message::ptr update) = 0;
  virtual void ParseStreamInfo(sio::message::ptr record, bool joining) = 0;
  virtual void CollectPublishStats() = 0;
  virtual void CreateConsistencyProtector() = 0;
  virtual void OnMvxConfigReady() = 0;
  virtual void PostJoinHook() = 0;
  virtual void OnVideoEncodeResolutionChange(const std::string& session_id, int32_t width, int32_t height) = 0;
  virtual void OnVideoDecodeSourceChange(const std::string& session_id, const uint32_t& source_ssrc) = 0;
  virtual void SendParticipantPropertiesMessage(const std::string& participant_id,
                                                const std::string& properties,
                                                SuccessCallback on_success,
                                                FailureCallback on_failure) = 0;
  virtual void SendStreamPropertiesMessage(const std::string& stream_id,
                                           const std::string& properties,
                                           SuccessCallback on_success,
                                           FailureCallback on_failure) = 0;
  virtual std::vector<std::string> GetParticipantIdsToSync() = 0;
  virtual std::string GetParticipantIdByStreamId(const std::string& stream_id) = 0;
  virtual std::vector<std::string> GetStreamIdsToSync() = 0;
  virtual bool IsOnePcDownlinkEnabled() = 0;
  virtual bool HasConnectedChannel() = 0;
  virtual bool IsOnePcUplinkEnabled() = 0;
  // 119 - 139: remote control observers.
  virtual void OnRemoteControlReservedEvent119() = 0;
  virtual void OnRemoteControlReservedEvent120() = 0;
  virtual void OnRemoteControlInvite(const std::string& user_id) = 0;
  virtual void OnRemoteControlRequest(const std::string& user_id, bool need_elevation) = 0;
  virtual void OnRemoteControlResponse(const std::string& user_id, int32_t result) = 0;
  virtual void OnRemoteControlCancelled(const std::string& user_id, int32_t reason) = 0;
  virtual void OnRemoteControlStarted(const std::string& controlled, const std::string& controller) = 0;
  virtual void OnRemoteControlStopped(const std::string& controlled, const std::string& controller) = 0;
  virtual void OnRemoteControlReservedEvent127() = 0;
  virtual void OnRemoteControlMouseCursor(const std::string& user_id, const MouseCursorInfo& cursor) = 0;
  virtual void OnRemoteControlSourceDimension(const std::string& user_id, int32_t width, int32_t height) = 0;
  virtual void OnChannelSendUserMessage(const std::string& key, const uint8_t* data, size_t length) = 0;
  virtual void OnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t length) = 0;
  virtual void OnSendLocalDescription(const std::string& remote_user_id,
                                      const std::string& type,
                                      const std::string& sdp) = 0;
  virtual void OnLocalCandidatesUpdate(const std::string& candidates) = 0;
  // Data-channel thread.
  virtual void OnRemoteDataMessage(const std::string& remote_user_id,
                                   const uint8_t* data,
                                   size_t length,
                                   bool binary) = 0;
  virtual void OnError(int32_t code, const std::string& description) = 0;
  virtual void OnMouseCursorStarted(const std::string& sharer) = 0;
  virtual void OnMouseCursorStopped(const std::string& sharer) = 0;
  virtual void OnRemoteControlReservedEvent138() = 0;
  virtual void OnRemoteControlReservedEvent139() = 0;
  // 140 - 148: screen streams, capturer, local stream and RTP header extensions.
  virtual std::shared_ptr<zuv::base::LocalStream> GetPublishedScreenStream() = 0;
  virtual std::shared_ptr<RemoteStream> GetSubscribedScreenStream(const std::string& user_id) = 0;
  virtual void RemoteControlStopHook() = 0;
  virtual void OnScreenCaptureRegionChanged(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  virtual void OnScreenCaptureTypeChanged(int32_t type) = 0;
  virtual void OnRenderRectChanged(int32_t left, int32_t right, int32_t top, int32_t bottom) = 0;
  virtual void OnLocalStreamReservedEvent146() = 0;
  virtual void OnLocalStreamReservedEvent147() = 0;
  virtual void OnRtpExtensionHeader(const uint8_t* data, uint32_t size, uint32_t ssrc, int64_t extra) = 0;
};

}  // namespace zuv::conference
