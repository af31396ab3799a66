// ConferencePeerConnectionChannel: the peer connection of one publication or
// one subscription of the multi-connection conference client. It asks the
// media server for the publication or subscription through the client's
// signalling channel, negotiates its own peer connection with the server
// (always the offering side), and reports to the client through the
// callbacks of the pending request and through its observers.
//
// Threads: every operation runs on the SDK thread "zuv-sdk-main" (most
// assert it), except SetSelectiveOutputVolume (any thread) and the engine
// notifications (signalling or network thread), which only log or post to
// the SDK thread in tasks holding a weak reference to the channel. The
// client's callbacks always run later in a task of their own on the SDK
// thread, each at most once. The last reference may be dropped on any
// thread: the cleanup (unpublish or unsubscribe) runs on the SDK thread
// through a synchronous invoke while the releasing thread waits.
//
// Result codes handed to the failure callbacks: 3001 (refused request or
// description failure), 3015 (unsupported subscribe option), 4001 (publish
// or subscribe time-out), 5005 (no answer), 5006 (no ready status); the
// signalling channel's own codes pass through unchanged.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "sdk/base/delay/rtp_receiver_observer.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/signal/conference_signaling_channel_interface.h"
#include "sio_client/sio_message.h"

namespace zuv::base {
class EndToEndDelayStats;
}  // namespace zuv::base

namespace vela::media {
class PeerConnectionStatsFeed;
}  // namespace vela::media

namespace zuv::conference {

class ConferenceStatistics;

// Source parameters of a customized or desktop video source.
struct StreamSourceParameters {
  int32_t width = 0;
  int32_t height = 0;
  int32_t frame_rate = 0;
};

// What the subscribing channel needs of a remote stream beyond RemoteStream,
// for classes other than the SDK's RemoteStreamImpl: the received media
// stream is attached to it (SDK thread; replaces an earlier one).
class RemoteMediaAttachable {
 public:
  virtual ~RemoteMediaAttachable() = default;
  virtual void AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) = 0;
};

class ConferencePeerConnectionChannel : public zuv::base::PeerConnectionChannel,
                                        public ConferencePeerConnectionChannelInterface,
                                        public zuv::base::RtpObserverListener {
 public:
  // The waits of the exchange; the defaults are the signalling client's
  // response time-out. Tests shorten them.
  struct Timing {
    int32_t answer_timeout_ms = 38000;
    int32_t ready_timeout_ms = 38000;
  };

  // SDK thread. Null when the engine gave the channel no peer connection.
  static std::shared_ptr<ConferencePeerConnectionChannel> Create(
      zuv::base::PeerConnectionChannelConfiguration configuration,
      std::shared_ptr<ConferenceStatistics> statistics,
      std::shared_ptr<ConferenceSignalingChannelInterface> signaling_channel,
      std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
      std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config);
  // SDK thread; use Create (the channel must be owned by a shared pointer).
  ConferencePeerConnectionChannel(zuv::base::PeerConnectionChannelConfiguration configuration,
                                  std::shared_ptr<ConferenceStatistics> statistics,
                                  std::shared_ptr<ConferenceSignalingChannelInterface> signaling_channel,
                                  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
                                  std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config);
  ~ConferencePeerConnectionChannel() override;

  // Before Publish or Subscribe.
  void SetTimingForTesting(const Timing& timing) { timing_ = timing; }

  // ---- Identity (SDK thread) -------------------------------------------------------
  std::string GetSessionId() const override;
  std::string GetStreamId() const override;
  std::string GetSubStreamId() const override;
  uint32_t GetAudioSsrc() const override;
  uint32_t GetVideoSsrc() const override;
  std::shared_ptr<zuv::base::LocalStream> GetLocalStream() const override;
  std::shared_ptr<RemoteStream> GetRemoteStream() const override;
  bool SubscribesStreamWithAudio() const override;
  bool IsConnected() const override;
  // Logs, stores and tells the statistics ("on_initialize_success").
  void SetSessionId(const std::string& id);

  // ---- Setup ----------------------------------------------------------------------
  void AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver> observer) override;
  void SetCustomerInfo(const std::string& key, const std::string& value) override;
  void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) override;
  void ResetEndToEndDelayStats() override;
  void SetSupportAudioSelective(bool value) override;
  bool IsSupportAudioSelective() const override;
  void SetSupportExtLossRate(bool value) override;
  void SetSsrcGroups(const zuv::base::SsrcGroupMap& groups) override;
  void RemoveRemoteReceiverObserver() override;

  // ---- Publish and subscribe (SDK thread) ------------------------------------------
  void Publish(std::shared_ptr<zuv::base::LocalStream> stream,
               SessionCallback on_success,
               FailureCallback on_failure) override;
  void Subscribe(std::shared_ptr<RemoteStream> stream,
                 const SubscribeOptions& options,
                 SessionCallback on_success,
                 FailureCallback on_failure) override;
  // 3001 for an id other than the session id (also an empty one).
  void Unpublish(const std::string& session_id, SuccessCallback on_success, FailureCallback on_failure) override;
  void Unsubscribe(const std::string& session_id, SuccessCallback on_success, FailureCallback on_failure) override;

  // ---- Stream control (SDK thread) ------------------------------------------------
  void PauseAudio(SuccessCallback on_success, FailureCallback on_failure, const void* context) override;
  void PauseVideo(SuccessCallback on_success, FailureCallback on_failure, const void* context) override;
  void PauseAudioVideo(SuccessCallback on_success, FailureCallback on_failure, const void* context) override;
  void PlayAudio(SuccessCallback on_success, FailureCallback on_failure, const void* context) override;
  void PlayVideo(SuccessCallback on_success, FailureCallback on_failure, const void* context) override;
  void PlayAudioVideo(SuccessCallback on_success, FailureCallback on_failure, const void* context) override;
  void SetAudioStreamRole(int32_t role, SuccessCallback on_success, FailureCallback on_failure) override;
  void AddSSRCGroups(const zuv::base::SsrcGroupMap& groups) override;
  void RemoveSSRCGroups(const zuv::base::SsrcGroupMap& groups) override;
  // Any thread.
  void SetSelectiveOutputVolume(uint32_t ssrc, double gain) override;
  void OnVideoEncodeResolutionChange(uint32_t width, uint32_t height) override;
  void UpdateSubscriptionResolution(const VideoResolution& resolution) override;

  // ---- Sender settings (the base's operations) -------------------------------------
  void SetVideoRuntimeMaxBitrate(const int32_t* bitrates, int32_t count) override;
  void SetConfig(const std::string& key, bool enable) override;
  void SetDegradationPreference(int32_t preference, const std::string& stream_id, bool on_publish) override;
  void SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                               zuv::base::EncodedFrameObserver* observer) override;
  void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) override;
  void SetVideoSuperResolutionConfig(const SuperResolutionSettings& settings) override;

  // ---- Server events (SDK thread) -------------------------------------------------
  void Reoffer() override;
  void OnStreamError(const std::string& text) override;
  void OnReadyMessage() override;
  void OnSignalingMessage(sio::message::ptr message) override;
  void GetBweIndex(std::vector<std::unique_ptr<vela::media::StatsAttr>>* items) override;

  // ---- webrtc::PeerConnectionObserver (signalling thread; network thread for
  // the DTLS notifications) ---------------------------------------------------------
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state) override;
  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState new_state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override;
  void OnIceConnectionDtlsHandShakeSuccess() override;
  void OnIceConnectionDtlsHandShakeError() override;
  void OnIceConnectionDtlsHandShakeStarted() override;

  // ---- Helpers (SDK thread) --------------------------------------------------------
  // Clears the three stored callbacks of the pending publish or subscribe.
  void ResetCallbacks();
  // False for a zero pointer; then `on_failure` (when set) gets 3001
  // "Nullptr is not allowed.".
  bool CheckNullPointer(uintptr_t pointer, const FailureCallback& on_failure);
  // True when no audio or video track of `stream` (not null) is live.
  bool IsMediaStreamEnded(webrtc::MediaStreamInterface* stream) const;
  // True when every set option is among the stream's capabilities.
  static bool SubOptionAllowed(const SubscribeOptions& options, const SubscribableMediaOptions& capabilities);

  // Statistics and end-to-end delay (SDK thread). `type` is "offer" or
  // "answer"; `local` marks the channel's own description.
  // Starts the statistics sources of the current peer connection (once per
  // connection) when the registry is the media engine's.
  void StartStatsFeed(const std::string& session_id, const std::string& ufrag);
  void UpdateStatisticsFromDescription(const std::string& type,
                                       const webrtc::SessionDescriptionInterface* description);
  void UpdateEndToEndDelayStreams(const webrtc::SessionDescriptionInterface* description, bool local);

 protected:
  // SDK thread, from the base's create-description observer.
  void OnCreateSessionDescriptionSuccess(webrtc::SessionDescriptionInterface* description) override;
  void OnCreateSessionDescriptionFailure(const std::string& error) override;

 private:
  using ChannelWeak = std::weak_ptr<ConferencePeerConnectionChannel>;

  // ---- Publish, subscribe, negotiation ---------------------------------------------
  void SendPublishInitialization(sio::message::ptr message,
                                 std::shared_ptr<zuv::base::LocalStream> stream,
                                 FailureCallback on_failure);
  // The publish request's "media" and the description text.
  sio::message::ptr BuildPublishRequest(const zuv::base::LocalStream& stream, std::string* description) const;
  sio::message::ptr BuildSubscribeRequest(const RemoteStream& stream,
                                          const SubscribeOptions& options,
                                          std::string* description) const;
  void CreateOffer();
  void OnSetLocalSessionDescriptionSuccess();
  void OnSetLocalSessionDescriptionFailure(const std::string& error);
  // The "options" of the description message.
  sio::message::ptr BuildOfferOptions(const webrtc::SessionDescriptionInterface& description) const;
  void SendLocalDescription(const std::string& type, const std::string& sdp, sio::message::ptr options);
  void SetRemoteDescription(const std::string& type, const std::string& sdp);
  void OnSetRemoteSessionDescriptionSuccess();
  void OnSetRemoteSessionDescriptionFailure(const std::string& error);
  void HandleSignalingMessage(const sio::message::ptr& message);
  void HandleStatusMessage(const std::string& status);
  void HandleAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream);
  // Completes a subscription whose "success" came before its media.
  void MaybeCompleteSubscription();
  void IceRestart();
  // Posted: the stored failure callback (when set) gets `code` / `message`,
  // then the callbacks are cleared.
  void ReportFailure(const rtc::Location& location, int32_t code, const std::string& message);
  void RecordStep(const std::string& step);
  // The publish or subscribe time-out (none when not above 0): `text` is the
  // warning's and the 4001 failure's text.
  void ArmRequestTimeout(const char* name, int32_t timeout_ms, const char* text);
  void ArmReadyWatchdog();
  void Cleanup();
  // The destructor on an engine thread: the cleanup is posted, not waited for.
  bool OnEngineThread() const;
  void PostDetachedCleanup();
  // True (with the "action cancel" warning) once the request timed out.
  bool cancelled_logged(const char* where) const;
  std::shared_ptr<vela::media::MvxConfig> mvx() const;
  // The carried stream as the stream face (local, or the remote one when
  // its class implements the face).
  std::shared_ptr<zuv::base::Stream> CarriedStream() const;

  // ---- ICE, stream errors, stream control, statistics -------------------------------
  // The handling of the engine notifications, posted to the SDK thread.
  void HandleIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state);
  void HandleSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state);
  // The common body of the six play / pause operations.
  void SendStreamControlMessage(const std::string& tag,
                                const std::string& track_kind,
                                const std::string& action,
                                SuccessCallback on_success,
                                FailureCallback on_failure,
                                const void* context);
  // (further private helpers and members of the ICE, control and statistics
  // code go here)
 public:
  // One of the six play / pause operations (names, track kind, action,
  // flags), defined with the operations.
  struct StreamControlRow;

 private:
  void RunStreamControl(const StreamControlRow& row,
                        SuccessCallback on_success,
                        FailureCallback on_failure,
                        const void* context);
  // The channel's statistics: a registration under `stream_id_`, and one
  // operational event of `stats_module_` (with the attribute "connected" when
  // given). Nothing without statistics.
  void RegisterStatsModule(const std::string& module, const std::string& source_id, const std::string& address = {});
  void AddStatsEvent(const std::string& event_name, std::optional<bool> connected = std::nullopt);
  // The registry's SetSourcesValue, which fills GetBweIndex's records (none:
  // they stay null).
  using SourcesReader =
      std::function<void(vela::media::StatsAttr* record, const std::string& module, const std::string& source_id)>;
  SourcesReader statistics_sources_;

 public:
  // SDK thread. The statistics registry (vela::media::WebrtcStatisticsInterface)
  // whose sources GetBweIndex reads; null detaches it.
  template <class Registry>
  void SetStatisticsRegistry(std::shared_ptr<Registry> registry) {
    statistics_sources_ = nullptr;
    if (!registry) return;
    statistics_sources_ = [registry](vela::media::StatsAttr* record, const std::string& module,
                                     const std::string& source_id) {
      registry->SetSourcesValue(record, module, source_id);
    };
  }
  // SDK thread: the SSRC groups kept for the renegotiations.
  zuv::base::SsrcGroupMap SsrcGroupsForTesting() const { return ssrc_groups_; }

 private:
  // ---- Members --------------------------------------------------------------------
  std::shared_ptr<ConferenceStatistics> statistics_;
  std::shared_ptr<ConferenceSignalingChannelInterface> signaling_channel_;
  std::string session_id_;
  int32_t signaling_state_ = 0;
  std::shared_ptr<RemoteStream> subscribed_stream_;
  std::shared_ptr<zuv::base::LocalStream> published_stream_;
  SessionCallback publish_success_callback_;
  SessionCallback subscribe_success_callback_;
  FailureCallback failure_callback_;
  std::vector<std::weak_ptr<ConferencePeerConnectionChannelObserver>> observers_;
  bool connected_ = false;
  bool sub_stream_added_ = false;
  bool answer_received_ = false;
  bool ready_received_ = false;
  bool action_cancelled_ = false;
  std::string stats_module_;
  std::string stream_id_;
  std::string stream_description_;
  uint32_t audio_ssrc_ = 0;
  uint32_t video_ssrc_ = 0;
  bool audio_paused_ = false;
  bool video_paused_ = false;
  std::shared_ptr<zuv::base::EndToEndDelayStats> end_to_end_delay_stats_;
  bool end_to_end_delay_enabled_ = false;
  zuv::base::SsrcGroupMap ssrc_groups_;
  // Read by SetSelectiveOutputVolume on any thread.
  std::atomic<bool> support_audio_selective_{false};
  bool support_ext_loss_rate_ = false;
  std::string offer_session_id_;
  // The statistics sources of the peer connection `stats_feed_pc_` (compared
  // only, never used), fed from its standard statistics.
  std::shared_ptr<vela::media::PeerConnectionStatsFeed> stats_feed_;
  const webrtc::PeerConnectionInterface* stats_feed_pc_ = nullptr;

  // Negotiation bookkeeping beyond the flags above.
  ChannelWeak weak_this_;
  Timing timing_;
  // "success" arrived for a subscription whose media had not.
  bool ready_success_pending_ = false;
  // The publish or subscribe reported its success.
  bool completed_ = false;
  // Counts offers sent; a restart's watchdog belongs to its own offer.
  uint64_t offer_generation_ = 0;
  // The answer that the current offer got (restart offers included).
  uint64_t answered_generation_ = 0;
  bool restarting_ = false;
};

}  // namespace zuv::conference
