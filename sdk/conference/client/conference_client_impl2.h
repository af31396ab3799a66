// ConferenceClientImpl2: the one-peer-connection conference client. It keeps
// the multi-connection client's signalling, records and observers and
// carries every published stream on one uplink channel and every
// subscribed stream on one downlink channel (conference_peer_connection_channel2.h).
// Publish and subscribe requests become queued operations, one queue per
// stream (or track) key, sent to the channel in batches: a pass takes at
// most one waiting operation per key that has nothing in flight.
//
// With the configuration's one-PC switch off ("onePCConfigV1"."enable") every
// override does what the multi-connection client does.
//
// Threads: Publish, UnPublish, Subscribe and UnSubscribe may be called on any
// thread (they only queue and post); everything else, the passes and the
// channel answers run on the SDK thread "zuv-sdk-main". ops_mutex_ guards the
// queues and next_request_id_; it is never held while a channel is called or
// a callback runs. Application callbacks run on "zuv-sdk-app-observer-queue".
//
// One outcome: every queued or in-flight operation gets exactly one of its
// callbacks. Leave, DestroyClient, a disconnection, a deleted channel and the
// resets fail what they find with 5008 (publish side) or 6003 (subscribe
// side) "Operation Cancelled."; an answer that arrives afterwards is dropped.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_peer_connection_channel2.h"
#include "sdk/conference/client/downlink_weak_check.h"
#include "sdk/conference/client/onepc_stream_info.h"
#include "sdk/conference/client/onepc_stream_update.h"

namespace zuv::conference {

// Failure codes of the queues.
inline constexpr int32_t kErrorPublishCancelled = 5008;
inline constexpr int32_t kErrorSubscribeCancelled = 6003;
inline constexpr int32_t kErrorChannelFailed = 5004;
inline constexpr char kOperationCancelled[] = "Operation Cancelled.";

// The one-peer-connection client's creation (the same four arguments as
// ConferenceClient::Create).
class ConferenceClient2 {
 public:
  static std::shared_ptr<ConferenceClient> Create(
      ConferenceClientConfiguration configuration,
      std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
      std::shared_ptr<vela::media::MvxConfig> mvx_config,
      LogItemSink log_item_sink);
};

// The statistics detail of a failed publish or subscribe: one line of JSON,
// {"err_code":<type>,"err_msg":"<message, escaped>"}.
std::string OperationFailureDetail(int32_t type, const std::string& message);

// One queued publish or unpublish (publish: `stream` and
// `on_publish_success` set). Moved, never copied.
struct PublishOp {
  std::shared_ptr<zuv::base::LocalStream> stream;
  PublishOptions options;
  PublishSuccessCallback on_publish_success;
  std::string stream_id;  // unpublish by session id
  std::string track_id;   // operations of the track queue
  SuccessCallback on_unpublish_success;
  FailureCallback on_failure;
  bool whole_stream = false;

  bool is_pub() const { return stream && on_publish_success; }
  std::string StreamKey() const;
};

// One queued subscribe or unsubscribe (subscribe: `stream` and
// `on_subscribe_success` set).
struct SubscribeOp {
  std::shared_ptr<RemoteStream> stream;
  SubscribeOptions options;
  SubscribeSuccessCallback on_subscribe_success;
  std::string stream_id;  // unsubscribe by session id
  SuccessCallback on_unsubscribe_success;
  FailureCallback on_failure;

  bool is_sub() const { return stream && on_subscribe_success; }
  std::string Key() const;
};

// The operations of one key, oldest first. An unsubscribe (unpublish) can
// only stand at the head.
template <class Op>
struct TaskList {
  std::list<Op> ops;
  uint32_t batch_id = 0;  // the batch carrying the key's operation in flight
  bool pending = false;   // an operation of the key is in flight
};
using PublishTaskList = TaskList<PublishOp>;
using SubscribeTaskList = TaskList<SubscribeOp>;
using PublishQueue = std::map<std::string, std::shared_ptr<PublishTaskList>>;
using SubscribeQueue = std::map<std::string, std::shared_ptr<SubscribeTaskList>>;

class ConferenceClientImpl2 : public ConferenceClientImpl {
 public:
  // On the SDK thread only (fatal check).
  ConferenceClientImpl2(ConferenceClientConfiguration configuration,
                        std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
                        std::shared_ptr<vela::media::MvxConfig> mvx_config,
                        LogItemSink log_item_sink,
                        ConferenceClientServices services);
  ~ConferenceClientImpl2() override;

  static std::shared_ptr<ConferenceClientImpl2> CreateWithServices(
      ConferenceClientConfiguration configuration,
      std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
      std::shared_ptr<vela::media::MvxConfig> mvx_config,
      LogItemSink log_item_sink,
      ConferenceClientServices services);

  // ---- Conference client operations (conference_client_impl2.cc) ----------------
  void Leave(SuccessCallback on_success, FailureCallback on_failure) override;
  void DestroyClient() override;
  bool IsOnePcEnabled() override { return onepc_enabled_.load(); }
  bool IsOnePc() override { return onepc_enabled_.load(); }
  void OnMvxConfigReady() override;
  void UpdateLipSyncSwitch() override;
  void OnVideoEncodeResolutionChange(const std::string& session_id, int32_t width, int32_t height) override;
  std::vector<std::string> GetParticipantIdsToSync() override;
  bool HasConnectedChannel() override;
  std::shared_ptr<zuv::base::LocalStream> GetPublishedScreenStream() override;
  std::shared_ptr<RemoteStream> GetSubscribedScreenStream(const std::string& user_id) override;
  void CollectPublishStats() override;
  void SetVideoDegradationPreference(std::shared_ptr<zuv::base::LocalStream> stream, int32_t preference) override;
  // Resets both directions (queued and in-flight work cancelled) at the
  // start of the teardown and of a session teardown (server disconnection,
  // deleted channel).
  void TeardownHook() override;
  // Resets both directions before the leave's logout is made: the signal
  // client sends from the SDK thread, so a teardown after it would hold the
  // logout back while its time-out runs.
  void BeforeLogoutHook() override;

  // ---- Publish side (conference_client_impl2_publish.cc) -------------------------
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
  void UnPublish(const std::string& session_id, SuccessCallback on_success, FailureCallback on_failure) override;
  void RePublish(const std::string& session_id,
                 TrackKind track_kind,
                 SuccessCallback on_success,
                 FailureCallback on_failure,
                 const SignalingRequestOptions& options) override;
  void SetAudioStreamRole(const std::string& session_id,
                          int32_t role,
                          SuccessCallback on_success,
                          FailureCallback on_failure) override;

  // ---- Subscribe side (conference_client_impl2_publish.cc) -----------------------
  void Subscribe(std::shared_ptr<RemoteStream> stream,
                 SubscribeSuccessCallback on_success,
                 FailureCallback on_failure) override;
  void Subscribe(std::shared_ptr<RemoteStream> stream,
                 const SubscribeOptions& options,
                 SubscribeSuccessCallback on_success,
                 FailureCallback on_failure) override;
  void Subscribe(const std::vector<StreamSubscribeRequest>& requests) override;
  void UnSubscribe(const std::vector<StreamUnsubscribeRequest>& requests) override;
  void UnSubscribe(const std::string& session_id, SuccessCallback on_success, FailureCallback on_failure) override;
  void UpdateSubscription(const std::string& session_id,
                          const std::string& stream_id,
                          const SubscriptionUpdateOptions& options,
                          SuccessCallback on_success,
                          FailureCallback on_failure) override;

  // ---- Channels (conference_client_impl2_channels.cc; SDK thread) -------------------
  // False (the queued operations failed with 3001) when no channel was made.
  bool InitUplinkPCChannel(const PublishParameters& parameters);
  bool InitDownlinkPCChannel(const SubscribeOptions& options);
  void OnUplinkPccReady();
  void OnDownlinkPccReady();
  void OnUplinkPccFailure(ExceptionPtr exception);
  void OnUplinkPccIceRestartFailure(ExceptionPtr exception);
  void OnDownlinkPccFailure(ExceptionPtr exception);
  void OnDownlinkPccIceRestartFailure(ExceptionPtr exception);
  void TriggerOnFailoverReoffer(const std::string& connection_id) override;
  void RestartIceFailedUplinkPcc();
  // Fail what is queued and in flight with the cancel codes, then drop the
  // channels (both, or one direction).
  void ResetPCChannels();
  void ResetPCChannel(bool is_uplink);

  // ---- Queues (the two queue units) ----------------------------------------------
  // Any thread.
  void EnqueuePublishOp(PublishOp op);
  void EnqueueBatchPublishOps(std::vector<PublishOp>& ops);
  void EnqueueSubscribeOp(SubscribeOp op);
  void EnqueueBatchSubscribeOps(std::vector<SubscribeOp>& ops);
  // SDK thread (fatal check).
  void ProcessPublishOps();
  void ProcessPublishOps2();
  void ProcessSubscribeOps();

  // ---- Read access for tests (SDK thread) ------------------------------------------
  const ConferencePcChannel2Ptr& uplink_pcc() const { return uplink_pcc_; }
  const ConferencePcChannel2Ptr& downlink_pcc() const { return downlink_pcc_; }
  bool uplink_pcc_ready() const { return uplink_pcc_ready_; }
  bool downlink_pcc_ready() const { return downlink_pcc_ready_; }
  bool uplink_pcc_reinit() const { return uplink_pcc_reinit_; }
  bool downlink_pcc_reinit() const { return downlink_pcc_reinit_; }
  // Any thread: copies of the queues' shape (key -> operations, pending).
  struct KeyState {
    size_t ops = 0;
    bool pending = false;
    uint32_t batch_id = 0;
    bool operator==(const KeyState&) const = default;
  };
  std::map<std::string, KeyState> PublishQueueState(bool track_queue);
  std::map<std::string, KeyState> SubscribeQueueState();
  uint32_t next_request_id();
  bool async_unsubscribe() const { return async_unsubscribe_enabled_; }
  // Living clients that turned each switch on, for `config`.
  static int OnePcSwitchHolders(const vela::media::MvxConfig* config);

 private:
  std::shared_ptr<ConferenceClientImpl2> Self() {
    return std::static_pointer_cast<ConferenceClientImpl2>(shared_from_this());
  }
  std::weak_ptr<ConferenceClientImpl2> WeakSelf() { return std::weak_ptr<ConferenceClientImpl2>(Self()); }
  // The client behind `weak` unless the destroyed guard holds (gone, or
  // "fix_66073597" on and DestroyClient ran).
  static std::shared_ptr<ConferenceClientImpl2> Alive(const std::weak_ptr<ConferenceClientImpl2>& weak);
  bool TrackPublishApi();
  bool ResetTrackQueue();
  // Posts `task(self)` to the SDK thread under the destroyed guard.
  template <class Task>
  void PostGuarded(const char* location, Task task);
  // The queues' passes: at most one posted and not yet started per queue.
  // A pass takes everything queued before it starts, so the enqueues and
  // answers that come while one waits post none (each further pass would
  // walk every pending key for nothing).
  enum class PassQueue { kPublish, kTrackPublish, kSubscribe };
  void PostPass(PassQueue queue, const char* location);
  // At the start of a pass (also one called directly).
  void StartPass(PassQueue queue) { pass_marks_->posted[static_cast<int>(queue)].store(false); }
  // Shared with the posted tasks, which may outlive the client.
  struct PassMarks {
    std::atomic<bool> posted[3] = {false, false, false};
  };

  // Channel tasks: every callback a channel is handed posts its work and is
  // ignored when the channel that reported is no longer the current one.
  SuccessCallback ReadyTask(const char* location, bool uplink, const ConferencePcChannel2Ptr& channel);
  FailureCallback FailureTask(const char* location,
                              bool uplink,
                              bool ice_restart,
                              const ConferencePcChannel2Ptr& channel);
  // The failure handlers' common procedure.
  void FailDirection(bool uplink, bool release_channel, ExceptionPtr exception, const char* warning);
  // Takes every queued operation of a direction (and of the in-flight set
  // when `with_in_flight`).
  std::vector<PublishOp> TakePublishOps(bool with_track_queue);
  std::vector<SubscribeOp> TakeSubscribeOps();
  void CancelAll(bool uplink, bool downlink);
  PeerConnectionChannelConfiguration ChannelConfiguration();
  ConferencePcChannel2Ptr MakeChannel(const PeerConnectionChannelConfiguration& configuration);
  // Observer, delay statistics, customer information, simulcast and
  // collation of a new channel.
  void SetUpChannel(const ConferencePcChannel2Ptr& channel, const char* info);

  // Queue steps.
  void ProcessPublishQueue(bool track_queue);
  void SendPublishBatch(std::vector<std::shared_ptr<PublishOp>>& batch, uint32_t id, bool track_queue);
  void OnPublishComplete(uint32_t request_id, const std::string& queue_key, bool track_queue);
  void BatchSubscribe(std::vector<SubscribeOp>& batch, uint32_t id);
  void OnSubscribeComplete(uint32_t request_id, bool optimized, const std::string& key, bool is_sub);
  void ReportOperationResult(const char* category, const std::string& key, bool ok, const std::string& detail);
  // In-flight operations (SDK thread): the answers of the channel and the
  // cancellations take them out; whoever comes first answers.
  void AddInFlight(const std::shared_ptr<PublishOp>& op);
  std::shared_ptr<SubscribeOp> AddInFlight(SubscribeOp op);
  bool TakeInFlight(const std::shared_ptr<PublishOp>& op);
  bool TakeInFlight(const std::shared_ptr<SubscribeOp>& op);

  // Entry-point steps.
  void PublishStream(const std::shared_ptr<zuv::base::LocalStream>& stream,
                     const PublishOptions& options,
                     PublishSuccessCallback on_success,
                     FailureCallback on_failure,
                     bool whole_stream);
  void PublishTracks(const std::vector<TrackPublishRequest>& requests, bool whole_stream);
  void UnPublishTracks(const std::vector<TrackUnpublishRequest>& requests);
  void UnPublishStream(const std::shared_ptr<zuv::base::LocalStream>& stream,
                       SuccessCallback on_success,
                       FailureCallback on_failure);
  void RemoveUplinkTracks(std::vector<std::shared_ptr<zuv::base::LocalStream>> streams,
                          std::vector<std::pair<std::shared_ptr<zuv::base::LocalStream>, std::string>> tracks);
  void ResetMediaExtensionIfNeeded();
  bool AsyncUnsubscribe();
  void DetachRenderers(const std::vector<std::shared_ptr<RemoteStream>>& streams, const std::string& session_id);
  ConferencePcChannel2Ptr FindChannelBySessionId(const std::string& session_id);
  // Counts this client in or out of the holders of "enable_one_pc_webrtc"
  // and the BBR one-PC flag of its configuration.
  void HoldOnePcSwitches(bool onepc, bool bbr);

  // ---- Members, in declaration order --------------------------------------------------
  ConferencePcChannel2Ptr uplink_pcc_;
  ConferencePcChannel2Ptr downlink_pcc_;
  bool uplink_pcc_ready_ = false;
  bool downlink_pcc_ready_ = false;
  bool uplink_pcc_reinit_ = false;
  bool downlink_pcc_reinit_ = false;
  std::recursive_mutex ops_mutex_;
  PublishQueue publish_ops_;        // guarded by ops_mutex_
  PublishQueue track_publish_ops_;  // guarded by ops_mutex_
  SubscribeQueue subscribe_ops_;    // guarded by ops_mutex_
  uint32_t next_request_id_ = 1;    // guarded by ops_mutex_
  const std::shared_ptr<PassMarks> pass_marks_ = std::make_shared<PassMarks>();
  std::atomic<bool> onepc_enabled_{true};
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory_;
  std::set<std::shared_ptr<PublishOp>> in_flight_publish_;      // SDK thread
  std::set<std::shared_ptr<SubscribeOp>> in_flight_subscribe_;  // SDK thread
  MvxConfigPtr switch_config_;
  bool holds_onepc_switch_ = false;
  bool holds_bbr_flag_ = false;

  // ---- Stream settings (conference_client_impl2_settings.cc) --------------------------
  // Mute, Unmute, super resolution, the runtime bitrate, the network
  // switches and OnVideoDecodeSourceChange run on the SDK thread (fatal
  // check); the gains, the VAD notifiers, the by-user records, the
  // encoded-frame observer and key frames may be called on any thread and
  // wait for the SDK thread, which waits for the media worker thread in the
  // per-SSRC steps. With the one-PC switch off each does what the
  // multi-connection client does, except the by-user records, kept either way.
 public:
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
  // A negative gain takes "defaultLimitGain"; a gain that is then not finite
  // within 0..1 is refused (-1). Remembered once a channel carries the stream.
  int32_t SetStreamVolumeGain(const std::string& session_id, float gain) override;
  int32_t EnableStreamVadChangedNotifier(const std::string& session_id, bool enable) override;
  // The user's record ({muted, gain}; gain finite within 0..10, else -1 and
  // nothing stored) is kept for later streams and handed to each audio SSRC
  // of the user's known streams: 0 when the user has such a stream.
  int32_t SetRemoteAudioSourceMutedByUid(const std::string& user_id, bool muted) override;
  int32_t SetRemoteAudioSourceVolumeGainByUid(const std::string& user_id, float gain) override;
  // A parsed remote stream with audio (SDK thread): its user's record reaches
  // its audio SSRCs, and each SSRC is told to the audio data observer.
  void OnAudioRemoteStreamAdded(const std::shared_ptr<RemoteStream>& stream);
  void SetVideoSuperResolutionConfig(const std::string& session_id, const VideoSuperResolutionConfig& config) override;
  void SetVideoRuntimeMaxBitrate(const std::string& session_id, const int32_t* bitrates, int32_t count) override;
  void SetSwitchNetworkSmartlyEnable(const std::string& session_id, bool enable) override;
  void SetNetowrkDualChannelEnable(const std::string& session_id, bool enable) override;
  void SetEncodedFrameObserver(std::shared_ptr<zuv::base::Stream> stream,
                               zuv::base::EncodedFrameObserver* observer) override;
  void RequestKeyFrame(std::shared_ptr<zuv::base::Stream> stream) override;
  // `session_id` names the decoded track of the voice-activity stream.
  void OnVideoDecodeSourceChange(const std::string& session_id, const uint32_t& source_ssrc) override;
  // The by-user records (SDK thread).
  const std::map<std::string, zuv::base::RemoteAudioSourceConfig>& remote_audio_source_records() const {
    return remote_audio_source_records_;
  }

 private:
  // The steps of Mute (`mute`) and Unmute after the switch.
  void ControlStream(bool mute,
                     const std::string& session_id,
                     TrackKind track_kind,
                     SuccessCallback success,
                     FailureCallback failure,
                     const SignalingRequestOptions& options);
  int32_t ApplyVolumeGain(const std::string& session_id, float gain);
  int32_t ApplyVadNotifier(const std::string& session_id, bool enable);
  // Runs `action` on the media worker with the received audio stream of
  // `ssrc`; false when there is none (or no worker).
  bool RunOnAudioStream(uint32_t ssrc, const std::function<void(AudioStreamControl&)>& action);
  // The by-user steps: `write` changes the user's record, `what` names the
  // value in the per-SSRC log lines.
  int32_t UpdateRemoteAudioSource(const char* location,
                                  const std::string& user_id,
                                  const std::function<void(zuv::base::RemoteAudioSourceConfig&)>& write,
                                  const std::string& what);
  std::set<std::string> GetAudioStreamIdsOfUser(const std::string& user_id);
  void SetChannelSwitch(const char* operation, const char* key, const std::string& session_id, bool enable);
  void RunOnStreamChannel(const char* operation,
                          const std::shared_ptr<zuv::base::Stream>& stream,
                          const std::function<void(ConferencePeerConnectionChannel2Interface&,
                                                   rtc::scoped_refptr<webrtc::MediaStreamInterface>)>& action);

  std::map<std::string, zuv::base::RemoteAudioSourceConfig> remote_audio_source_records_;  // SDK thread

  // ---- Stream events, sync, failover and stream records (conference_client_impl2_events.cc, conference_client_impl2_streams.cc)
  // SDK thread (fatal check). Stale stream events are dropped, the others
  // go through the consistency protector; messages about a connection go to
  // the channel with that connection id.
 public:
  void OnStreamAdded(sio::message::ptr message) override;
  void OnStreamRemoved(sio::message::ptr message) override;
  void OnStreamUpdated(sio::message::ptr message) override;
  void OnSync(sio::message::ptr message) override;
  void OnSignalingMessage(sio::message::ptr message) override;
  // Closes the failed connection on the server, then resets its direction.
  void OnStreamError(sio::message::ptr message) override;
  void OnStreamError(std::shared_ptr<zuv::base::Stream> stream,
                     std::shared_ptr<zuv::base::Exception> exception) override;
  void OnServerDisconnected(const std::string& reason) override;
  void OnServerDeletedChannel(const std::string& channel_id) override;
  void OnServerFailover(sio::message::ptr message) override;
  void OnServerFailoverSummary(sio::message::ptr message) override;
  // The downlink, else the uplink, with that connection id; empty (logged).
  ConferencePcChannel2Ptr FindChannelByConnectionId(const std::string& connection_id);
  // Every observer gets code 21107 and `ids` on the application queue.
  void TriggerOnFailoverSummary(const std::vector<std::string>& ids);
  // The status-event filter (DownlinkWeakCheck), whatever the one-PC switch.
  bool InterceptStatusEvent(const vela::media::StatsItem& event) override;
  // The published stream ids, then the subscribed ones that are not mixed.
  std::vector<std::string> GetStreamIdsToSync() override;
  // Stream records (ParseOnePcStreamInfo); an ignored record changes nothing.
  void ParseStreamInfoAndSsrcGroups(sio::message::ptr record, bool joining) override;
  void ParseStreamInfo(sio::message::ptr record, bool joining) override;
  void CleanupOnStreamRemoved(const std::string& stream_id) override;
  void TriggerOnStreamRemoved(const std::string& stream_id) override;
  void TriggerOnStreamUpdated(const std::string& stream_id, sio::message::ptr update) override;
  bool IsStreamOnDownlink(const std::string& stream_id);
  const DownlinkWeakCheck& downlink_weak_check() const { return downlink_weak_check_; }
  const StreamSsrcRegistry& ssrc_registry() const { return ssrc_registry_; }

 private:
  struct StreamEventNames {
    const char* kind;      // "added", "removed", "updated" (log lines)
    const char* location;  // the posted task
    std::string tag;       // the protector's task name, before the stream id
  };
  // The stale-event rule, then the protector entry with the ids to keep
  // consistent; `work` (and `on_skip`, removals only) run on the SDK thread
  // under the destroyed guard.
  void ProtectStreamEvent(const StreamEventNames& names,
                          const std::string& stream_id,
                          const sio::message::ptr& message,
                          std::function<void(ConferenceClientImpl2*)> work,
                          std::function<void(ConferenceClientImpl2*)> on_skip);
  // From OnMvxConfigReady.
  void ConfigureDownlinkWeakCheck();
  // Reads the record (an ignored one changes nothing), adds the stream and,
  // when asked, registers its audio SSRC groups.
  void AddStreamRecord(const sio::message::ptr& record, bool joining, bool with_audio_groups);
  void AddParsedStream(const OnePcStreamInfo& info, bool joining);
  void AddMixedStream(const OnePcStreamInfo& info, const RemoteStreamParams& params, bool joining);
  // Then, under "enableAudioRSApi", the stream's audio SSRCs get their
  // user's by-user record (OnAudioRemoteStreamAdded).
  void ApplyAudioSsrcGroups(const OnePcStreamInfo& info);
  // The removal twin: the stream's audio SSRCs leave the factory's by-user
  // table and the audio data observer.
  void OnAudioRemoteStreamRemoved(const std::shared_ptr<RemoteStream>& stream);
  // `from_event`: a stream-removed event (else the owner left).
  void RemoveOnePcStream(const std::string& stream_id, bool from_event);
  void ReportVadLogic(bool muted, const char* log_text, bool log_flag);
  std::shared_ptr<RemoteStream> StoredRemoteStream(const std::string& stream_id);
  void ApplyActiveInput(const std::shared_ptr<RemoteStream>& stream, const StreamUpdate& update);
  void ApplyStatus(const std::string& stream_id, const std::shared_ptr<RemoteStream>& stream, const StreamUpdate& update);

  DownlinkWeakCheck downlink_weak_check_{[this](const vela::media::StatsItem& e) { DeliveryStatusCode(e); }};
  StreamSsrcRegistry ssrc_registry_;  // SDK thread
};

}  // namespace zuv::conference

namespace zuv::conference {

// Hands `list` to `call` in pieces of at most kMaxStreamsPerChannelCall and
// empties it.
template <class T, class Call>
void HandOver(std::vector<T>& list, Call call) {
  for (size_t begin = 0; begin < list.size(); begin += kMaxStreamsPerChannelCall) {
    const size_t end = std::min(list.size(), begin + kMaxStreamsPerChannelCall);
    std::vector<T> piece(std::make_move_iterator(list.begin() + begin), std::make_move_iterator(list.begin() + end));
    call(piece);
  }
  list.clear();
}

template <class Task>
void ConferenceClientImpl2::PostGuarded(const char* location, Task task) {
  zuv::base::SdkThread::Post(::rtc::Location(location, __FILE__), [weak = WeakSelf(), task = std::move(task)]() mutable {
    if (std::shared_ptr<ConferenceClientImpl2> self = Alive(weak)) task(self.get());
  });
}

}  // namespace zuv::conference
