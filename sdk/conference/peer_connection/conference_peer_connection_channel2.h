// ConferencePeerConnectionChannel2: the single uplink or downlink peer
// connection of the one-connection conference client (ConferenceClientImpl2).
// The uplink carries every published stream and track, the downlink every
// subscribed stream. The channel always offers: it sends its offer in one
// "create-peer-connection" request, applies the answer of its
// acknowledgement, and reports success once that answer is applied and the
// server's "ready" has come, in either order. Publications go out in
// batches ("batch-publish"), each answered by one acknowledgement whose
// entries answer the request's items; every item is answered once.
//
// Plan B: one audio and one video m-section carry many tracks, each with
// its own ssrcs, which the server learns only from the batch messages. This
// engine release carries several tracks' ssrc lines in one m-section only
// under Plan B (Unified Plan refuses a second track's ssrc lines), so this
// channel alone makes its peer connection Plan B; every other channel is
// Unified Plan.
//
// Threads: every operation runs on the SDK thread "zuv-sdk-main" (most
// check "sdk_thread::IsCurrent()"), except SetSelectiveOutputVolume (any
// thread). The engine's notifications (signalling thread; DTLS: network
// thread) read only their arguments and the configuration and post their
// work to the SDK thread in tasks holding a weak reference. Callbacks the
// client hands in are wrapped: each runs at most once, in a task of its own
// on the SDK thread, never inside the call that answered it. The last
// reference may go on any thread: on the SDK thread the teardown runs
// inline, elsewhere it is posted; pending items are then answered (publishes
// 5008 "Operation Cancelled."), and no task touches the channel afterwards.
//
// Result codes handed to failure callbacks: 3001 (refused or unanswered
// item, null stream), 3003 (malformed acknowledgement), 4001 (request
// time-out), 5001 (already published), 5004 (empty stream id), 5006 (no
// "ready"), 5008 (withdrawn, replaced or torn down before its answer), 3015
// (unsupported subscribe options or tracks, invalid announced ssrcs), 6001
// (already subscribed), 6003 (the subscribed stream ended, or torn down
// before its answer), 8001 (a negotiation step failed); the signalling
// channel's own codes pass through unchanged.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "sdk/base/delay/rtp_receiver_observer.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/base/pc_channel/track_info.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_ssrc_pool.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_messages.h"
#include "sdk/signal/conference_signaling_channel_interface.h"
#include "sio_client/sio_message.h"

namespace vela::media {
class MvxConfig;
class SyntheticVideoSource;
}  // namespace vela::media

namespace zuv::base {
class EndToEndDelayStats;
}  // namespace zuv::base

namespace vela::media {
class PeerConnectionStatsFeed;
}  // namespace vela::media

namespace zuv::conference {

class ConferenceStatistics;

// Result codes of the channel.
inline constexpr int32_t kOnePcNullStream = 3001;
inline constexpr int32_t kOnePcAlreadyPublished = 5001;
inline constexpr int32_t kOnePcEmptyStreamId = 5004;
inline constexpr int32_t kOnePcNoReady = 5006;
inline constexpr int32_t kOnePcNegotiationFailed = 8001;

// Names of the ten connection event flags, in their index order: the two
// DTLS moments, then the eight candidate kinds.
inline constexpr std::array<const char*, 10> kConnectionEventFlagNames = {
    "dtls_started",   "dtls_success",   "ipv4_local",     "ipv4_stun",      "ipv4_relay_udp",
    "ipv4_relay_tcp", "ipv6_local",     "ipv6_stun",      "ipv6_relay_udp", "ipv6_relay_tcp"};

class ConferencePeerConnectionChannel2 : public zuv::base::PeerConnectionChannel,
                                         public ConferencePeerConnectionChannel2Interface,
                                         public zuv::base::RtpObserverListener {
 public:
  // The channel's waits; the defaults are the specified values. Tests
  // shorten them.
  struct Timing {
    // From the answer's application to the "ready" check (the signalling
    // client's request time limit).
    int32_t ready_timeout_ms = 38000;
    // From a failed or timed-out request to the session collation.
    int32_t collate_delay_ms = 10000;
  };

  // Unanswered items of one batch request, shared by its acknowledgement,
  // failure and time-out closures (and watched by the channel for its
  // teardown). An item is answered once both its callbacks are empty.
  using StreamItemList = std::vector<StreamPublishItem>;
  using TrackItemList = std::vector<TrackPublishItem>;

  // SDK thread. The configuration's plan_b is set here. Null when the
  // engine gives no peer connection.
  static std::shared_ptr<ConferencePeerConnectionChannel2> Create(
      zuv::base::PeerConnectionChannelConfiguration configuration,
      std::shared_ptr<ConferenceStatistics> statistics,
      std::shared_ptr<ConferenceSignalingChannelInterface> signaling_channel,
      std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
      std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config);
  // SDK thread; use Create (the channel must be owned by a shared pointer).
  ConferencePeerConnectionChannel2(zuv::base::PeerConnectionChannelConfiguration configuration,
                                   std::shared_ptr<ConferenceStatistics> statistics,
                                   std::shared_ptr<ConferenceSignalingChannelInterface> signaling_channel,
                                   int32_t degradation_preference,
                                   std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
                                   std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config);
  ~ConferencePeerConnectionChannel2() override;

  // Before InitPeerConnection.
  void SetTimingForTesting(const Timing& timing) { timing_ = timing; }

  // ---- Set-up (SDK thread) ------------------------------------------------------------
  void AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver> observer) override;
  void SetCustomerInfo(const std::string& key, const std::string& value) override;
  void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) override;
  void SetSupportExtLossRate(bool enabled) override { support_ext_loss_rate_ = enabled; }
  void SetAudioSfuEnabled(bool enabled) override { audio_sfu_enabled_ = enabled; }
  void SetSimulcastEnabled(bool enabled) override { simulcast_enabled_ = enabled; }
  // The interval is accepted and not used.
  void SetCollateConfig(bool enabled, int32_t interval) override { collate_enabled_ = enabled; }
  void SetSubSsrcPool(uint32_t base, uint32_t mask) override;

  // ---- Connection (SDK thread) --------------------------------------------------------
  void InitPeerConnection(bool downlink, SuccessCallback on_success, FailureCallback on_failure) override;
  bool IceRestart(bool need_reset_connection_id, SuccessCallback on_success, FailureCallback on_failure) override;
  std::string GetConnectionId() const override { return connection_id_; }
  int32_t IceConnectionState() const override { return ice_connection_state_; }
  bool IsIceConnected() const override { return ice_connected_; }
  bool HasMediaStreams() const override;

  // ---- Batches (SDK thread) -----------------------------------------------------------
  void BatchPublish(std::vector<StreamPublishItem>& items) override;
  void BatchUnpublish(std::vector<StreamRemovalRequest>& requests) override;
  void BatchPublishTrack(std::vector<TrackPublishItem>& items) override;
  void BatchUnPublishTrack(std::vector<BatchUnpublishTrackRequest>& requests) override;
  void BatchSubscribe(std::vector<SubscribeRequest>& requests) override;
  void BatchUnsubscribe(std::vector<StreamRemovalRequest>& requests) override;
  void RemoveLocalTracks(const std::vector<std::shared_ptr<zuv::base::LocalStream>>& streams) override;
  void RemoveLocalTracks(
      const std::vector<std::pair<std::shared_ptr<zuv::base::LocalStream>, std::string>>& tracks) override;
  void ResetSsrcGroups(const zuv::base::SsrcGroupMap& groups) override;

  // ---- Per-session operations (SDK thread) --------------------------------------------
  void RePublish(const std::string& stream_id,
                 int32_t track_kind,
                 SuccessCallback on_success,
                 FailureCallback on_failure,
                 const SignalingRequestOptions& options) override;
  void SetAudioStreamRole(const std::string& stream_id,
                          int32_t role,
                          SuccessCallback on_success,
                          FailureCallback on_failure) override;
  void SetDegradationPreference(int32_t preference, const std::string& stream_id) override;
  void OnVideoEncodeResolutionChange(const std::string& session_id, uint32_t width, uint32_t height) override;
  std::vector<std::string> GetSubscribedVideoSessionIds(const std::string& stream_id) override;
  void UpdateSubscriptionVideoOptions(const std::string& stream_id, const SubscriptionVideoUpdate& update) override;

  // ---- Look-ups (SDK thread) -----------------------------------------------------------
  std::vector<std::string> GetPublishedStreamIds() override;
  std::vector<std::string> GetSubscribedStreamIds() override;
  std::vector<std::string> GetSubscribedOwnerIds() override;
  std::shared_ptr<zuv::base::LocalStream> GetPublishedStream(const std::string& session_id) override;
  std::shared_ptr<zuv::base::LocalStream> GetPublishedScreenStream() override;
  std::shared_ptr<RemoteStream> GetSubscribedScreenStream(const std::string& owner_id) override;
  void GetBweIndex(std::vector<std::unique_ptr<vela::media::StatsAttr>>* items) override;

  // ---- Server messages (SDK thread; both only post) -------------------------------------
  void OnReadyMessage() override;
  void OnSignalingMessage(sio::message::ptr message) override;
  void SendClosePeerConnection(SuccessCallback on_success, FailureCallback on_failure) override;
  std::string GetStreamIdBySessionId(const std::string& session_id) override;
  std::string GetSubscribedStreamIdBySessionId(const std::string& session_id) override;
  void OnStreamRemoved(const std::string& stream_id) override;
  uint32_t GetVideoSsrc(const std::string& stream_id) override;
  void AddSSRCGroups(const zuv::base::SsrcGroupMap& groups) override;
  void RemoveSSRCGroups(const zuv::base::SsrcGroupMap& groups) override;

  // ---- Stream settings (SDK thread) ------------------------------------------------------
  void PauseAudio(const std::string& stream_id,
                  SuccessCallback on_success,
                  FailureCallback on_failure,
                  const SignalingRequestOptions& options) override;
  void PauseVideo(const std::string& stream_id,
                  SuccessCallback on_success,
                  FailureCallback on_failure,
                  const SignalingRequestOptions& options) override;
  void PlayAudio(const std::string& stream_id,
                 SuccessCallback on_success,
                 FailureCallback on_failure,
                 const SignalingRequestOptions& options) override;
  void PlayVideo(const std::string& stream_id,
                 SuccessCallback on_success,
                 FailureCallback on_failure,
                 const SignalingRequestOptions& options) override;
  void SetStreamPaused(bool pause,
                       const std::string& stream_id,
                       SuccessCallback on_success,
                       FailureCallback on_failure,
                       const SignalingRequestOptions& options) override;
  uint32_t GetAudioSsrc(const std::string& stream_id) override;
  std::vector<std::string> GetTrackIds(const std::string& stream_id, const std::string& kind) override;
  std::string SubscribedStreamIdOfItem(const std::string& track_id) override;
  std::string GetFirstAudioSelectiveSubscribeStreamId() override;
  // Any thread.
  void SetSelectiveOutputVolume(uint32_t selector, double volume) override;
  void SetVideoRuntimeMaxBitrate(const int32_t* max_kbps, int32_t count, const std::string& stream_id) override;
  void RePublishBitrates(const std::string& stream_id, const int32_t* bitrates, int32_t count) override;
  void SetVideoSuperResolutionConfig(const SuperResolutionSettings& settings,
                                     const std::string& stream_id,
                                     const std::vector<std::string>& track_ids) override;
  void SetConfig(const std::string& key, bool enable) override;
  void SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                               zuv::base::EncodedFrameObserver* observer) override;
  void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) override;

  // ---- Settings and helpers (SDK thread) ------------------------------------------------
  // True when the pool base and mask are both set and "fixSrtp" is on.
  bool UseSubSsrcGroups() const;
  // The client's switch, and the simulcast section's lowest version at
  // most 10.
  bool IsSimulcastEnabled() const;
  // Whether the encoders behind `capabilities` (the factory's video sender
  // capabilities) code temporal layers: a VP8 or VP9 codec offers a
  // scalability mode of two or more temporal layers. The publish requests
  // send it as "supportTemporalLayer" and choose "tlayer" by it.
  static bool HasTemporalLayers(const webrtc::RtpCapabilities& capabilities);
  // The factory's answer, asked once per channel (false without a factory).
  bool SupportsTemporalLayer();
  // False for a null pointer; then `on_failure` (when set) gets 3001
  // "Nullptr is not allowed.".
  bool CheckNotNull(const void* pointer, const FailureCallback& on_failure) const;
  // The callback wrappers: each call posts the client's callback with copies
  // of the arguments as a task of its own, at most once.
  static TracksPublishedCallback WrapSuccessCallback(TracksPublishedCallback callback, const char* name);
  static TrackPublishedCallback WrapSuccessCallback(TrackPublishedCallback callback, const char* name);
  static FailureCallback WrapFailureCallback(FailureCallback callback, const char* name);

  // ---- Collation (SDK thread) -------------------------------------------------------------
  void CollateSessions();
  void ScheduleCollate();
  std::vector<std::string> CollectPublishedSessionIds() const;
  std::vector<std::string> CollectSubscribedSessionIds() const;

  // ---- State the tests read (SDK thread) --------------------------------------------------
  int32_t degradation_preference() const { return degradation_preference_; }
  bool ready_received() const { return ready_received_; }
  bool is_publish() const { return is_publish_; }
  size_t observer_count() const { return observers_.size(); }
  bool connection_event_flag(size_t index) const { return connection_event_flags_.at(index); }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> local_media_stream() const { return local_media_stream_; }
  bool local_stream_deactivated() const { return local_stream_deactivated_; }
  const std::map<std::string, StreamPublicationRecord>& published_streams() const { return published_streams_; }
  const std::map<std::string, TrackPublicationRecord>& published_tracks() const { return published_tracks_; }
  int64_t collate_count() const { return collate_count_; }
  bool collate_scheduled() const { return collate_scheduled_; }
  const std::string& offer_session_id() const { return offer_session_id_; }
  const std::vector<AudioCodecEntry>& remote_audio_codecs() const { return remote_audio_codecs_; }
  const std::vector<VideoCodecEntry>& remote_video_codecs() const { return remote_video_codecs_; }
  const std::map<std::string, SubscriptionRecord>& subscribed_streams() const { return subscribed_streams_; }
  const std::map<std::string, SubscriptionRecord>& failover_subscriptions() const { return failover_subscriptions_; }
  const SubscriptionSsrcPool& sub_ssrc_pool() const { return sub_ssrc_pool_; }
  // A subscription as an acknowledged subscribe leaves it (its groups are
  // marked in use), for tests of the parts that read the books.
  void InsertSubscriptionForTesting(const std::string& stream_id, SubscriptionRecord record);

  // ---- webrtc::PeerConnectionObserver (signalling thread; DTLS: network thread) -----------
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state) override;
  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState new_state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override;
  void OnIceConnectionDtlsHandShakeSuccess() override;
  void OnIceConnectionDtlsHandShakeError() override;
  void OnIceConnectionDtlsHandShakeStarted() override;

  // The candidate note's rule (any thread): the index of the flag a
  // gathered candidate sets, or -1. `family` 2 IPv4, 10 IPv6.
  static int CandidateFlagIndex(int family,
                                const std::string& type,
                                const std::string& protocol,
                                const std::string& relay_protocol);

 protected:
  // SDK thread, from the base's create-description observer.
  void OnCreateSessionDescriptionSuccess(webrtc::SessionDescriptionInterface* description) override;
  void OnCreateSessionDescriptionFailure(const std::string& error) override;
  // The server expects every layer the request announces.
  bool LayersStartActive() const override { return true; }

 private:
  using ChannelWeak = std::weak_ptr<ConferencePeerConnectionChannel2>;
  struct Leftovers;

  std::shared_ptr<vela::media::MvxConfig> mvx() const;
  // The log prefix: the channel's address and ": ".
  std::string Prefix() const;

  // ---- Negotiation --------------------------------------------------------------------------
  void CreateUplinkMediaStream();
  void CreateOfferStep(uint64_t negotiation);
  void OnSetLocalSessionDescriptionSuccess(uint64_t negotiation);
  void OnSetLocalSessionDescriptionFailure(uint64_t negotiation, const std::string& error);
  sio::message::ptr BuildCreateRequest(const std::string& sdp) const;
  void OnCreatePeerConnectionAck(uint64_t negotiation, const sio::message::ptr& message);
  void OnCreatePeerConnectionFailure(uint64_t negotiation, int32_t code, const std::string& text);
  void SetRemoteDescription(uint64_t negotiation, const std::string& answer);
  void OnSetRemoteSessionDescriptionSuccess(uint64_t negotiation);
  void OnSetRemoteSessionDescriptionFailure(uint64_t negotiation, const std::string& error);
  // Success once the answer is applied and "ready" has come.
  void MaybeReportInitSuccess();
  // Posted: the negotiation's failure callback (when it is still the
  // current negotiation's) gets code / text; both callbacks are dropped.
  void ReportInitFailure(const char* location, uint64_t negotiation, int32_t code, const std::string& text);
  void TakeDescriptionStatistics(const std::string& label, const webrtc::SessionDescriptionInterface* description);
  // Starts the statistics sources of the current peer connection (once per
  // connection) when the registry is the media engine's.
  void StartStatsFeed(const DescriptionStatistics& stats);
  void RetireLocalStream();

  // ---- Connection events ---------------------------------------------------------------------
  void HandleIceConnectionChange(int32_t state);
  void ReportConnectionEvent(const std::string& name);
  void ReportConnectionFailure();

  // ---- Publish -------------------------------------------------------------------------------
  // What the stream and the track publish hand to SendPublishRequest.
  struct PublishRequest {
    sio::message::ptr message;
    std::vector<zuv::base::TrackInfo> to_add;
    std::vector<zuv::base::TrackBitrateSettings> bitrates;
    std::string screen_stream_id;
    int32_t timeout_ms = 0;
    // The stream publish (re)registers the sender observers of every
    // publication once the tracks are handed over.
    bool add_sender_observers = false;
  };
  // Completes the envelope, puts the tracks onto the connection (their
  // bitrates applied once negotiated), retires the placeholder, sends the
  // request and arms its time-out (none when not
  // above 0). The closures hold the channel weakly: `on_ack` gets the
  // acknowledgement, `on_fail` the failure's type and text (also 4001
  // "publish timeout" when `unanswered` still holds items at the time-out,
  // logged as "<name>, timeout after N ms").
  void SendPublishRequest(
      PublishRequest request,
      const char* name,
      std::function<void(ConferencePeerConnectionChannel2&, const sio::message::ptr&)> on_ack,
      std::function<void(ConferencePeerConnectionChannel2&, int32_t, const std::string&)> on_fail,
      std::function<bool()> unanswered);
  PublishBuildContext BuildContext();
  // The simulcast block of a batch-publish request.
  void AppendSimulcastBlock(const sio::message::ptr& request, bool has_sim_group);
  void OnBatchPublishAck(const sio::message::ptr& ack, const std::shared_ptr<StreamItemList>& unanswered);
  void OnBatchPublishFailure(int32_t type, const std::string& message,
                             const std::shared_ptr<StreamItemList>& unanswered);
  void OnBatchPublishTrackAck(const sio::message::ptr& ack, const std::shared_ptr<TrackItemList>& unanswered);
  void OnBatchPublishTrackFailure(int32_t type, const std::string& message,
                                  const std::shared_ptr<TrackItemList>& unanswered);
  // "sendSideBwe" and "audioBweStats": one "bwe" module for the connection
  // instead of one per video track.
  bool ConnectionBweStats() const;
  // The "bwe" module under the connection id (when the offer gave a session id).
  void RegisterConnectionBwe();
  // The acknowledged track's modules: audio "audio_send_stream" (and
  // "audio_end_to_end") per ssrc, video "video_send_stream" (and "bwe") on
  // its first ssrc. True when the connection-wide "bwe" is needed.
  bool RegisterTrackModules(const std::string& stream_id, bool audio, const std::vector<SsrcTriple>& ssrcs,
                            bool connection_bwe);
  void RemoveTrackInfos(const std::vector<zuv::base::TrackInfo>& infos);
  bool AddTrackInfos(const std::vector<zuv::base::TrackInfo>& infos);
  // As AddTrackInfos; `then` runs on the SDK thread once the layer ended the
  // batch (its receivers made when it negotiated), or at once when the list
  // was not handed over. Not run when the channel is gone by then.
  void AddTrackInfosThen(const std::vector<zuv::base::TrackInfo>& infos, std::function<void()> then);
  // As AddTrackInfos; once the layer negotiated them (before, the Plan B
  // senders have no encodings to take a bitrate), `bitrates` are applied and
  // the video of `screen_stream_id` (when not empty) gets the screen's
  // priority, on the SDK thread.
  void AddTrackInfosWithBitrates(const std::vector<zuv::base::TrackInfo>& infos,
                                 std::vector<zuv::base::TrackBitrateSettings> bitrates,
                                 std::string screen_stream_id = std::string());
  static zuv::base::TrackBitrateSettings BitrateSettings(const std::string& track_id,
                                                         const PublishParameters& parameters);
  std::optional<bool> temporal_layer_support_;  // SupportsTemporalLayer's answer
  // ---- Subscribe part (conference_peer_connection_channel2_subscribe.cc) -----------------------
  // The destructor's hook (no task holds the channel then): moves what the
  // part must still answer into `answers`, which run on the SDK thread.
  void TeardownSubscribe(std::vector<std::function<void()>>& answers);
  // One accepted request of a "batch-subscribe": its wrapped callbacks
  // (both empty once answered) and the receive entries put onto the
  // connection for it.
  struct PendingSubscription {
    SubscribeRequest request;
    std::vector<zuv::base::TrackInfo> tracks;
    // The entries were taken off the connection (or left to a newer
    // subscription of the stream).
    bool tracks_removed = false;
  };
  using SubscribeItemList = std::vector<PendingSubscription>;
  void OnBatchSubscribeAck(const sio::message::ptr& ack, const std::shared_ptr<SubscribeItemList>& pending);
  // Fails every unanswered item of `pending` and empties it.
  void OnBatchSubscribeFailure(int32_t type, const std::string& message,
                               const std::shared_ptr<SubscribeItemList>& pending);
  // SDK thread: the arrival of a media stream (OnAddStream's task).
  void HandleAddStream(const rtc::scoped_refptr<webrtc::MediaStreamInterface>& media, const std::string& msid,
                       bool failover);
  // The receive entries a subscription holds on the connection, rebuilt
  // from its record (the pool's groups, else the announced ssrcs).
  std::vector<zuv::base::TrackInfo> ReceiveTrackInfos(const SubscriptionRecord& record) const;
  // The item's entries still to take off the connection, without those a
  // newer subscription of the same stream holds; marks them taken.
  std::vector<zuv::base::TrackInfo> TakeItemTracks(PendingSubscription& item);
  // Ends the item's subscription (a failed entry or the request's
  // failure): its record, pool groups and receiver observer go when the
  // record is still the item's. `removed` gets its receive entries.
  void DropSubscriptionOf(PendingSubscription& item, std::vector<zuv::base::TrackInfo>& removed);
  // Sessions the server gave to subscriptions that failed or ended
  // meanwhile: released, and one "batch-unsubscribe" for them.
  void ReleaseOrphanSessions(const std::vector<std::string>& audio, const std::vector<std::string>& video);
  // The ssrcs the connection's current subscriptions receive on.
  std::unordered_set<uint32_t> SubscribedReceiveSsrcs() const;

  // ---- (end of the subscribe part) --------------------------------------------------------------

  // ---- Removal part (conference_peer_connection_channel2_removal.cc) ---------------------------
  // The destructor's hook (no task holds the channel then): moves what the
  // part must still answer into `answers`, which run on the SDK thread.
  void TeardownRemoval(std::vector<std::function<void()>>& answers);

 public:
  // The resend loop of "batch-unpublish" / "batch-unsubscribe" requests
  // that timed out under "resendUnpub"; the defaults are the specified
  // values. Tests shorten them.
  struct RemovalTiming {
    int32_t resend_interval_ms = 10000;
    // Resends of one request at most; the loop also stops once the
    // connection id is no longer the request's.
    int32_t max_resend_attempts = 6;
  };
  void SetRemovalTimingForTesting(const RemovalTiming& timing) { removal_timing_ = timing; }

 private:
  using RemovalList = std::vector<StreamRemovalRequest>;
  using TrackRemovalList = std::vector<BatchUnpublishTrackRequest>;
  // Session id -> the pool group its success gives back ("ssrcUnsubFail").
  using RecycleMap = std::map<std::string, SsrcTriple>;
  enum class ResendKind { kUnpublish, kUnsubscribe };
  // What both unpublish forms share once their items are accepted (List:
  // RemovalList or TrackRemovalList): a batch without session is answered,
  // else one "batch-unpublish" goes out and its answer answers the items.
  template <typename List>
  void SendUnpublish(const std::vector<std::string>& audio, const std::vector<std::string>& video,
                     const std::shared_ptr<List>& items);
  template <typename List>
  void OnUnpublishAck(const sio::message::ptr& ack, const std::shared_ptr<List>& items);
  template <typename List>
  void OnUnpublishFailure(int32_t type, const std::string& text, const std::shared_ptr<List>& items);
  // The request failed: "timeout" under "resendUnpub" answers every item
  // with success and starts the resend loop; `fail` takes any other error.
  template <typename List>
  void OnRemovalRequestFailure(ResendKind kind, const ExceptionPtr& error, const sio::message::ptr& message,
                               const std::shared_ptr<List>& items, const char* timeout_log,
                               const std::function<void(int32_t, const std::string&)>& fail);
  void DecodeUnsubMessageTrack(const sio::message::ptr& ack, const std::shared_ptr<RemovalList>& items,
                               const std::shared_ptr<RecycleMap>& recycle);
  void OnBatchUnsubscribeFailure(int32_t type, const std::string& text, const std::shared_ptr<RemovalList>& items);
  // Collation after a delivered failure, an omitted entry or a removal
  // without session (when collation is on and none is pending).
  void CollateAfterRemoval();
  // Attempt `times` (0 first) of the resend loop, `removal_timing_` later.
  void ScheduleResend(ResendKind kind, sio::message::ptr message, uint32_t request_id, int32_t times);
  void ResendRemoval(ResendKind kind, const sio::message::ptr& message, uint32_t request_id, int32_t times);

  // ---- (end of the removal part) ----------------------------------------------------------------

  // ---- Control part (conference_peer_connection_channel2_controls.cc) --------------------------
  // The destructor's hook (no task holds the channel then): moves what the
  // part must still answer into `answers`, which run on the SDK thread.
  void TeardownControls(std::vector<std::function<void()>>& answers);
  // The last pause or play request sent for the stream's audio (video)
  // session, per stream; false when its current session was never paused
  // (a new session after a republish starts playing). GetBweIndex reads them.
  bool IsAudioPaused(const std::string& stream_id) const;
  bool IsVideoPaused(const std::string& stream_id) const;
  // Controls of a stream without the session they need fail with 3003
  // "Could not find session_id" (posted), sending nothing.
  // Session ids of a carried stream, empty when none: the first audio
  // (video) session of its publication (the book "trackPubApi" selects) or
  // of its subscription; GetAudioSessionId / GetVideoSessionId try both.
  std::string GetPublishedAudioSessionId(const std::string& stream_id) const;
  std::string GetPublishedVideoSessionId(const std::string& stream_id) const;
  std::string GetSubscribedAudioSessionId(const std::string& stream_id) const;
  std::string GetSubscribedVideoSessionId(const std::string& stream_id) const;
  std::string GetAudioSessionId(const std::string& stream_id) const;
  std::string GetVideoSessionId(const std::string& stream_id) const;
  // The local stream published under `stream_id`, or empty.
  std::shared_ptr<zuv::base::LocalStream> PublishedStreamOf(const std::string& stream_id) const;
  // Uplink: "stream-control" with the options; downlink:
  // "subscription-control" without them. Recorded in the statistics.
  void SendStreamControlMessage(const char* origin,
                                const std::string& action,
                                const std::string& operation,
                                const std::string& stream_id,
                                const std::string& session_id,
                                SuccessCallback on_success,
                                FailureCallback on_failure,
                                const SignalingRequestOptions& options);
  // PlayAudio, PauseAudio, PlayVideo and PauseVideo.
  void ControlStream(bool video,
                     bool pause,
                     const std::string& stream_id,
                     SuccessCallback on_success,
                     FailureCallback on_failure,
                     const SignalingRequestOptions& options);
  // One half of combined request `seq` finished.
  void OnCombinedControlHalf(int32_t seq, bool failed, ExceptionPtr failure);
  // The control tests read the pause state and the combined requests.
  friend struct ControlsTestAccess;

  // ---- (end of the control part) ----------------------------------------------------------------

  // ---- Failover part (conference_peer_connection_channel2_failover.cc) -------------------------
  // The destructor's hook (no task holds the channel then): moves what the
  // part must still answer into `answers`, which run on the SDK thread.
  void TeardownFailover(std::vector<std::function<void()>>& answers);

 public:
  // The request id of the channel's own failover resubscriptions.
  static constexpr uint32_t kFailoverRequestId = 4294967295u;
  // Attempts of one resubscription after its "RoomBusy" answers, at most.
  static constexpr int32_t kMaxResubscribeAttempts = 3;
  // What the observers' OnStreamError gets for a resubscription that gave
  // up without an error of its own.
  static constexpr int32_t kFailoverSubscriptionLost = 6003;
  static constexpr char kFailoverSubscriptionLostText[] = "Failover resubscription failed.";
  // The failover's wait; the default is the specified value. Tests shorten it.
  struct FailoverTiming {
    // From a "RoomBusy" answer of a resubscription to the next attempt.
    int32_t room_busy_retry_ms = 500;
  };
  void SetFailoverTimingForTesting(const FailoverTiming& timing) { failover_timing_ = timing; }
  // SDK thread.
  bool is_failover() const { return is_failover_; }
  int32_t failover_count() const { return ice_restart_count; }
  int32_t signaling_state() const { return signaling_state_; }
  const webrtc::PeerConnectionInterface::RTCOfferAnswerOptions& offer_answer_options() const {
    return offer_answer_options_;
  }
  void SetConnectionIdForTesting(const std::string& id) { connection_id_ = id; }

 private:
  // "arcrtc_general" and "resub": the downlink subscribes again after a
  // failover, under a new connection id.
  bool FailoverResubscribeOn() const;
  void OnSignalingChangeTask(int32_t state);
  void DrainIceCandidates();
  void DoIceRestart(bool need_reset_connection_id);
  // Once per negotiation, after its success: the subscriptions set aside,
  // the tracks recovered after a failover, the resubscription sent.
  void RunFailoverSteps();
  // The negotiation failed before its success: the failover ends and the
  // set-aside subscriptions go back into the book.
  void OnNegotiationFailed(uint64_t negotiation);
  // subscribed_streams_ into failover_subscriptions_, their pool groups
  // released.
  void SetAsideSubscriptions();
  SubscribeRequest MakeFailoverRequest(const std::string& stream_id, const SubscriptionRecord& record,
                                       const char* what);
  void FailoverResubscribe();
  void ResubFailoverStream(const std::string& stream_id);
  void OnFailoverSubscribeFailure(const std::string& stream_id, const zuv::base::Exception* error, const char* what);
  // Erases the record; unless the stream is subscribed again, the
  // observers' OnStreamError ends the client's subscription.
  void EndFailoverSubscription(std::map<std::string, SubscriptionRecord>::iterator it, int32_t code,
                               const std::string& text);
  // Every recorded track back onto the new connection with its recorded
  // ssrcs; clears is_failover_.
  void RecoverCurrentTracks();

  // ---- (end of the failover part) ---------------------------------------------------------------

  // ---- Audio-group part (conference_peer_connection_channel2_audio.cc) -------------------------
  // The destructor's hook (no task holds the channel then): moves what the
  // part must still answer into `answers`, which run on the SDK thread.
  void TeardownAudioGroups(std::vector<std::function<void()>>& answers);
  // The base follows the book, which was `before`: the ssrcs that left it
  // are removed, then `added` is handed over (each only when not empty).
  void HandGroupChanges(const zuv::base::SsrcGroupMap& before, const zuv::base::SsrcGroupMap& added);
  // A close request's state, shared with its signalling closures.
  struct PendingClose;

 public:
  // A stream announcing more audio groups than this is ignored.
  static constexpr size_t kMaxAudioGroupsPerStream = 16;
  // The audio ssrc groups the server announced, by stream id (tests).
  const zuv::base::SsrcGroupMap& ssrc_groups_for_testing() const { return ssrc_groups_; }
  // A channel whose connection id is gone (its close is refused).
  void ClearConnectionIdForTesting() { connection_id_.clear(); }

 private:
  // ---- (end of the audio-group part) ------------------------------------------------------------


  // ---- Members --------------------------------------------------------------------------------
  std::shared_ptr<ConferenceStatistics> statistics_;
  std::shared_ptr<ConferenceSignalingChannelInterface> signaling_channel_;
  std::string connection_id_;
  int32_t signaling_state_ = 0;
  int32_t ice_connection_state_ = 0;
  bool is_publish_ = false;

  std::map<std::string, StreamPublicationRecord> published_streams_;
  std::map<std::string, TrackPublicationRecord> published_tracks_;

  std::vector<std::weak_ptr<ConferencePeerConnectionChannelObserver>> observers_;
  bool ice_connected_ = false;
  bool ready_received_ = false;
  // The current negotiation's answer has been applied.
  bool answer_applied_ = false;
  int32_t degradation_preference_ = 3;
  std::string stats_module_;
  std::shared_ptr<zuv::base::EndToEndDelayStats> end_to_end_delay_stats_;
  bool end_to_end_delay_enabled_ = false;
  SuccessCallback on_init_success_;
  FailureCallback on_init_failure_;
  // Counts negotiations; every closure of one carries its number, and the
  // results of another are dropped.
  uint64_t negotiation_ = 0;

  rtc::scoped_refptr<webrtc::MediaStreamInterface> local_media_stream_;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> placeholder_source_;
  bool local_stream_deactivated_ = false;
  std::vector<uint32_t> used_uplink_ssrcs_;
  std::string media_connection_host_;

  bool audio_sfu_enabled_ = false;
  bool support_ext_loss_rate_ = false;
  std::atomic<bool> is_failover_{false};
  bool first_connection_ = true;
  bool simulcast_enabled_ = false;

  std::vector<VideoCodecEntry> local_video_codecs_;
  std::vector<AudioCodecEntry> local_audio_codecs_;
  std::vector<VideoCodecEntry> remote_video_codecs_;
  std::vector<AudioCodecEntry> remote_audio_codecs_;

  bool collate_enabled_ = false;
  bool collate_scheduled_ = false;
  int64_t collate_count_ = 0;
  std::string offer_session_id_;
  // The statistics sources of the peer connection `stats_feed_pc_` (compared
  // only, never used), fed from its standard statistics.
  std::shared_ptr<vela::media::PeerConnectionStatsFeed> stats_feed_;
  const webrtc::PeerConnectionInterface* stats_feed_pc_ = nullptr;

  // Subscriptions by stream id, and those a failover set aside to be
  // subscribed again.
  std::map<std::string, SubscriptionRecord> subscribed_streams_;
  std::map<std::string, SubscriptionRecord> failover_subscriptions_;
  SubscriptionSsrcPool sub_ssrc_pool_{this};

  // ---- Members of the subscribe part ----------------------------------------------------------
  // The "batch-subscribe" requests still running, for the teardown's answers.
  std::vector<std::weak_ptr<SubscribeItemList>> pending_subscribe_lists_;

  // ---- (end of the subscribe part's members) ---------------------------------------------------

  // ---- Members of the removal part ------------------------------------------------------------
  RemovalTiming removal_timing_;
  // The removal requests still unanswered, for the teardown's answers.
  std::vector<std::weak_ptr<RemovalList>> pending_removal_lists_;
  std::vector<std::weak_ptr<TrackRemovalList>> pending_track_removal_lists_;

  // ---- (end of the removal part's members) -----------------------------------------------------

  // ---- Members of the control part ------------------------------------------------------------
  // Per stream id: the session the last pause request went to; a play
  // request erases it.
  std::map<std::string, std::string> audio_paused_sessions_;
  std::map<std::string, std::string> video_paused_sessions_;
  // A combined pause or play request from its start to its second half
  // (or the teardown): the caller's wrapped callbacks and the failure so
  // far (a later failure replaces an earlier one).
  struct PendingStreamControl {
    SuccessCallback on_success;
    FailureCallback on_failure;
    int32_t finished_halves = 0;
    bool failed = false;
    ExceptionPtr failure;
  };
  std::map<int32_t, PendingStreamControl> pending_stream_controls_;
  int32_t stream_control_seq_ = 1;

  // ---- (end of the control part's members) -----------------------------------------------------

  // ---- Members of the failover part -----------------------------------------------------------
  FailoverTiming failover_timing_;
  // The negotiation whose steps after success have run, and the last one a
  // restart started.
  uint64_t failover_steps_negotiation_ = 0;
  uint64_t restart_negotiation_ = 0;
  // Changes whenever the failover records are set aside or put back: the
  // callbacks and retries of an older generation do nothing.
  uint64_t failover_epoch_ = 0;

  // ---- (end of the failover part's members) ----------------------------------------------------

  // ---- Members of the audio-group part --------------------------------------------------------
  // Audio ssrc -> rtx ssrc by stream id, as announced (at most
  // kMaxAudioGroupsPerStream per stream).
  zuv::base::SsrcGroupMap ssrc_groups_;
  // The close request of the current connection id, while unanswered or
  // once it succeeded.
  std::shared_ptr<PendingClose> pending_close_;

  // ---- (end of the audio-group part's members) -------------------------------------------------
  std::array<bool, kConnectionEventFlagNames.size()> connection_event_flags_{};

  // The requests still running, for the teardown's answers.
  std::vector<std::weak_ptr<StreamItemList>> pending_stream_lists_;
  std::vector<std::weak_ptr<TrackItemList>> pending_track_lists_;

  ChannelWeak weak_this_;
  Timing timing_;
};

// The maker of ConferenceStreamServices::make_onepc_channel (SDK thread):
// the channel over the conference statistics behind the client's
// statistics; empty when the engine gives no peer connection.
ConferencePcChannel2Ptr MakeConferencePeerConnectionChannel2(
    const PeerConnectionChannelConfiguration& configuration,
    const std::shared_ptr<ConferenceClientStatistics>& statistics,
    const std::shared_ptr<ConferenceSignalingChannelInterface>& signaling,
    const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context,
    const MvxConfigPtr& config);

}  // namespace zuv::conference
