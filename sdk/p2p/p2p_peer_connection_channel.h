// P2pPeerConnectionChannel: the peer connection of one one-to-one call. The
// P2P client makes one per call id, as the caller (role 0) or as the callee
// (role 1). The channel drives the offer/answer exchange, hands each local
// description to the call dialogs as the payload of the call's requests,
// applies the descriptions the client passes back from them, trickles the
// candidates gathered after the description left, carries the call's data
// channel, turns the peer's media stream into a RemoteStream, keeps the
// local mute flags, records the call's milestones in the client's
// statistics and reports to the client through
// P2pPeerConnectionChannelObserver.
//
// The local description leaves once a candidate allows it: with a TURN
// server in the channel's configuration (its own, or the "userIceConfig"
// section's servers, which Create adds) and the relay wait on, the first
// relay candidate; otherwise the first candidate of any type (one warning
// when the wait was asked for but there is no TURN server to wait for). The
// callee's answer also goes without a relay candidate once its ICE
// connects or its gathering ends (a warning): the engine stops gathering
// when a direct pair connects, which the caller's candidates allow before
// the callee's relay candidate arrives. The caller keeps waiting: its offer
// is the first description, nothing connects before it.
//
// While the configuration enables TURN requests, the factory's TURN manager
// is a TURN source too: the port allocator asks it for each local address
// as the call's gathering starts and takes the relays once one is selected,
// so the wait holds for them while a selection is under way or one was
// handed over. Once the manager has been asked since the channel was made
// and has neither, the description goes without a relay candidate (one
// warning). The calls gather continually: their gathering never completes.
//
// Threads:
// - SDK thread ("zuv-sdk-main"): Create, every operation, every description
//   and dialog result, every posted task. The operations marked so begin
//   with the fatal check "sdk_thread::IsCurrent()"; the others rely on their
//   callers. No lock guards the channel's state.
// - The engine's signalling and network threads: the peer connection's, the
//   data channel's and the DTLS notifications. They copy what they need and
//   post it to the SDK thread in tasks holding a weak reference; a task that
//   finds the channel gone does nothing.
//
// Callbacks: the operations' success and failure callbacks are wrapped and
// run as tasks on the SDK thread, never inside the operation; a success runs
// at most once. The cloud-record callbacks run directly on the SDK thread.
// Every operation that takes callbacks gets exactly one outcome: a record
// request that is replaced, stopped or closed is answered with
// (kErrorCloudRecord, "Cloud record cancelled"), and a channel destroyed
// with an operation pending answers it with (3, "Client is terminated.").
//
// Error codes of the failure callbacks:
//   0 kErrorPeerConnection  creating or applying a description failed, or no
//                           answer can be made;
//   1 kErrorNullStream      the local stream has no media stream;
//   3 kErrorStream          the media stream has no track, or AcceptCall got
//                           another stream than PrepareAnswer;
//   4 kErrorTimeout         "makecall timeout", "accept timeout",
//                           "ConfirmCall timeout";
//   5 kErrorInvalidSdp      reserved for the client (an offer it cannot parse);
//   6 kErrorWrongState      an operation in a state that does not take it; a
//                           cloud record that cannot be answered;
//   any                     the dialog layer's own code and text, unchanged.
//
// Log lines never carry keying material: the texts that hold descriptions go
// through the SDP mask, and TURN credentials show as "******".
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/base/streams/stream.h"
#include "sdk/p2p/signaling/dialog_manager_interface.h"
#include "sdk/p2p/signaling/signaling_message.h"

namespace vela::media {
class PeerConnectionStatsFeed;
class TurnManager;
class WebrtcStatisticsInterface;
}  // namespace vela::media

namespace zuv::p2p {

class P2pStatistics;

// What a call's channel tells its client, on the SDK thread, each with the
// call id first. Every operation has an empty body.
class P2pPeerConnectionChannelObserver {
 public:
  virtual ~P2pPeerConnectionChannelObserver() = default;
  // The peer's media stream arrived as a remote stream.
  virtual void OnRemoteStreamPrepared(const std::string& call_id,
                                      std::shared_ptr<zuv::base::RemoteStream> stream) {}
  virtual void OnIceConnectionDtlsHandShakeSuccess(const std::string& call_id) {}
  virtual void OnIceConnectionDtlsHandShakeError(const std::string& call_id) {}
  virtual void OnIceConnectionDtlsHandShakeStarted(const std::string& call_id) {}
  // A candidate let the local description go to the dialog layer.
  virtual void OnAllocate(const std::string& call_id) {}
  // A local description is being handed to the dialog layer.
  virtual void OnLocalStreamReady(const std::string& call_id) {}
  virtual void OnDataChannelReady(const std::string& call_id) {}
  // One received data-channel message; the buffer becomes the observer's.
  virtual void OnDataChannelRecvData(const std::string& call_id, std::unique_ptr<webrtc::DataBuffer> buffer) {}
};

class P2pPeerConnectionChannel : public zuv::base::PeerConnectionChannel {
 public:
  // Roles.
  static constexpr int32_t kRoleCaller = 0;
  static constexpr int32_t kRoleCallee = 1;

  enum SessionState : int32_t {
    kSessionReady = 1,           // no local description handed over yet
    kSessionOfferSent = 2,       // caller: the offer is with the dialog layer
    kSessionAnswerReceived = 3,  // caller: the answer is applied and acknowledged
    kSessionOfferReceived = 4,   // callee: the offer is applied, the answer prepared
    kSessionAnswerSent = 5,      // callee: waiting for the caller's acknowledgement
    kSessionConfirmed = 6,       // both sides: the exchange is complete
  };

  // Track kinds of SetMuteStatus.
  static constexpr int32_t kTrackKindAudio = 1;
  static constexpr int32_t kTrackKindVideo = 2;
  static constexpr int32_t kTrackKindAudioAndVideo = 3;

  static constexpr int32_t kErrorPeerConnection = 0;
  static constexpr int32_t kErrorNullStream = 1;
  static constexpr int32_t kErrorStream = 3;
  static constexpr int32_t kErrorTimeout = 4;
  static constexpr int32_t kErrorInvalidSdp = 5;
  static constexpr int32_t kErrorWrongState = 6;
  static constexpr int32_t kErrorCloudRecord = 6;
  // What a channel destroyed with an operation pending answers it with.
  static constexpr int32_t kErrorTerminated = 3;

  static constexpr char kDataChannelLabel[] = "zuv_p2p_datachannel";
  // Remote streams of calls are made with this kind code.
  static constexpr int32_t kRemoteStreamKind = 3;
  // A rewritten ("enhanceUfrag") ICE user fragment is used only within these
  // lengths, as ICE allows.
  static constexpr size_t kMinIceUfragLength = 4;
  static constexpr size_t kMaxIceUfragLength = 256;

  using SuccessCallback = std::function<void()>;
  using FailureCallback = std::function<void(int32_t code, const std::string& message)>;
  using RecordSuccessCallback = std::function<void(const std::string& media_content_info)>;

  // SDK thread (through a synchronous invoke from elsewhere): the channel, or
  // empty when the SDK thread does not run or the engine refused the peer
  // connection. `configuration` is copied; the TURN servers of the
  // configuration's "userIceConfig" section are added to it when the section
  // lists any. `statistics` and `dialog_manager` must not be null (fatal).
  static std::shared_ptr<P2pPeerConnectionChannel> Create(
      const std::string& call_id,
      int32_t role,
      const zuv::base::PeerConnectionChannelConfiguration& configuration,
      std::shared_ptr<P2pStatistics> statistics,
      std::shared_ptr<DialogManagerInterface> dialog_manager,
      std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
      std::shared_ptr<zuv::base::MvxConfigHolder> config);
  ~P2pPeerConnectionChannel() override;

  // ---- Set-up (SDK thread, fatal check) ---------------------------------------
  void SetObserver(std::weak_ptr<P2pPeerConnectionChannelObserver> observer);
  // Asks for the relay wait; it applies only when the channel has a TURN server.
  void EnableWaitRelayCandidate(bool enable);
  void EnableVideoCall(bool enable);
  void EnableDataChannel(bool enable);
  // Where the first received audio packet is reported (module
  // "audio_recv_stream", code 18002, name "audio_recv_stream_first_packet",
  // extra {"index": "<ssrc>"}): the client's statistics registry. Without
  // one (or once it is gone) nothing is reported.
  void SetStatisticsRegistry(std::weak_ptr<vela::media::WebrtcStatisticsInterface> registry);

  // ---- Offer and answer (SDK thread) -------------------------------------------
  // Caller: adds the stream, makes the offer and hands it to the dialog layer
  // once a candidate allows; success when the dialog layer sent it. Fatal check.
  void MakeCall(const std::string& call_id,
                const Party& callee,
                const std::string& biz_type,
                std::shared_ptr<zuv::base::LocalStream> stream,
                const std::string& attachment,
                SuccessCallback on_success,
                FailureCallback on_failure);
  // Callee: applies `offer` (the caller keeps it; not null) and prepares the
  // answer without sending it; success when a candidate allows the answer.
  void PrepareAnswer(const std::string& call_id,
                     std::shared_ptr<zuv::base::LocalStream> stream,
                     const webrtc::SessionDescriptionInterface* offer,
                     SuccessCallback on_success,
                     FailureCallback on_failure);
  // Callee: answers the call (after PrepareAnswer with the same stream, or
  // alone); success when the dialog layer sent the answer. Fatal check.
  void AcceptCall(const std::string& call_id,
                  std::shared_ptr<zuv::base::LocalStream> stream,
                  const webrtc::SessionDescriptionInterface* offer,
                  SuccessCallback on_success,
                  FailureCallback on_failure);
  // Caller: applies the callee's `answer` (the caller keeps it; not null) and
  // acknowledges it; success when the acknowledgement was sent. Fatal check.
  void ConfirmCall(const std::string& call_id,
                   const webrtc::SessionDescriptionInterface* answer,
                   SuccessCallback on_success,
                   FailureCallback on_failure);
  // Fatal check. The callee rings (caller side).
  void OnCalleeRing();
  // Fatal check. The caller acknowledged the answer (callee side).
  void OnCallerConfirmCall();

  // ---- Candidates (SDK thread) ---------------------------------------------------
  void AddRemoteCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate);
  void RemoveRemoteCandidates(const std::vector<cricket::Candidate>& candidates);

  // ---- Mute, cloud record (SDK thread) -------------------------------------------
  // Fatal check. Sets both flags; sends nothing.
  void UpdateMuteStatus(bool audio_muted, bool video_muted);
  // Fatal check. Kinds 1 audio, 2 video, 3 both (others change nothing); the
  // peer hears of a change once the call is established (answer sent or
  // exchange complete), else the flags go with the next description.
  void SetMuteStatus(int32_t track_kind, bool muted, SuccessCallback on_success, FailureCallback on_failure);
  // Answered with the media content information once the ICE connection is
  // connected (at once when it is); a newer request replaces this one.
  void StartCloudRecord(RecordSuccessCallback on_success, FailureCallback on_failure);
  // Drops (answers) a pending request; `on_success` runs at once.
  void StopCloudRecord(SuccessCallback on_success);
  // The recording switch: a stored switch of the channel ("cloud_record",
  // read with ConfigSwitch); this engine release has no recording of its own.
  void SetCloudRecordEnabled(bool enabled);

  // ---- End (SDK thread) ------------------------------------------------------------
  // Closes the peer connection; results that arrive later are dropped; a
  // pending record request is answered.
  void Close();
  // Forgets the pending operation's callbacks without calling them.
  void ResetCallback();
  // Answers the pending operation and the pending record request, if any,
  // with (code, message), then forgets them.
  void FailPendingOperations(int32_t code, const std::string& message);

  // ---- Information ----------------------------------------------------------------
  // SDK thread: compact JSON of the connection's transport (ICE user
  // fragment, the selected candidate pair), its codecs and its SSRCs; never
  // keying material. "" without a peer connection or a local description.
  std::string GetMediaContentInfo() const;
  int32_t role() const { return role_; }
  std::string call_id() const { return call_id_; }
  uint32_t remote_audio_ssrc() const { return remote_audio_ssrc_; }
  std::string local_ice_ufrag() const { return local_ice_ufrag_; }
  // Milliseconds: -1 before the offer went out, then the moment it went out,
  // then (after the ring) the time from that moment to the ring.
  int64_t invite_rtt() const { return invite_rtt_; }
  std::string local_stream_id() const { return local_stream_id_; }
  int32_t session_state() const { return session_state_; }
  bool call_established() const { return call_established_; }
  // Whether the relay wait applies: asked for, and a TURN server is there
  // (configured, or the factory's TURN manager with TURN requests enabled).
  bool waits_for_relay_candidate() const;
  bool has_turn_server() const { return has_turn_server_; }
  std::shared_ptr<zuv::base::RemoteStream> remote_stream() const { return remote_stream_; }
  size_t pending_candidate_count() const { return pending_candidates_.size(); }
  // Copies of the candidates waiting to be sent, in gathering order.
  std::vector<cricket::Candidate> pending_candidates() const;
  bool audio_muted() const { return audio_muted_; }
  bool video_muted() const { return video_muted_; }

  // The media label of a local stream, as the statistics record it, e.g.
  // "audio:mic/video:camera/resolution:640*360/".
  static std::string MediaLabel(const zuv::base::LocalStream& stream);
  // The ICE user fragment "enhanceUfrag" makes of `ufrag`: call id + "#" +
  // ufrag when that is kMinIceUfragLength to kMaxIceUfragLength characters
  // the engine takes in a fragment (letters, digits, "+", "/", and "-", "=",
  // "#", "_", which it still tolerates), else empty.
  static std::string EnhancedUfrag(const std::string& call_id, const std::string& ufrag);
  // `sdp` without the retransmission SSRC group ("a=ssrc-group:FID") of its
  // audio sections and without the "a=ssrc:" lines of the retransmission
  // SSRCs the groups name; other sections unchanged.
  static std::string RemoveAudioRtxSsrcGroup(const std::string& sdp);

  // ---- Time-outs -----------------------------------------------------------------------
  // SDK thread. Milliseconds replacing the configured "makeCallTimeoutSeconds",
  // "acceptCallTimeoutSeconds" and "confirmCallTimeoutSeconds" (x 1000) for
  // the checks armed from now on; 0 keeps the configured one. Tests use it.
  void OverrideTimeoutsMs(int32_t make_call_ms, int32_t accept_ms, int32_t confirm_ms);

  // ---- webrtc::PeerConnectionObserver (signalling thread) -----------------------------
  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) override;
  // Logged only: with continual gathering and more than one pair on a
  // network this state stays "checking" although media flows.
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) override;
  // The state the channel keeps (connected once a pair is writable), with the
  // same values: cloud record and the callee's relay wait follow it.
  void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState new_state) override;
  // Network thread.
  void OnIceConnectionDtlsHandShakeSuccess() override;
  void OnIceConnectionDtlsHandShakeError() override;
  void OnIceConnectionDtlsHandShakeStarted() override;

 protected:
  // SDK thread (the base's create observer).
  void OnCreateSessionDescriptionSuccess(webrtc::SessionDescriptionInterface* description) override;
  void OnCreateSessionDescriptionFailure(const std::string& error) override;
  // Signalling thread.
  void OnDataChannelStateChange() override;
  void OnDataChannelMessage(const webrtc::DataBuffer& buffer) override;

 private:
  class FirstPacketRelay;

  P2pPeerConnectionChannel(const std::string& call_id,
                           int32_t role,
                           zuv::base::PeerConnectionChannelConfiguration configuration,
                           std::shared_ptr<P2pStatistics> statistics,
                           std::shared_ptr<DialogManagerInterface> dialog_manager,
                           std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
                           std::shared_ptr<zuv::base::MvxConfigHolder> config);

  std::shared_ptr<vela::media::MvxConfig> Config() const;
  std::shared_ptr<P2pPeerConnectionChannelObserver> Observer() const;
  // The phase of this side's milestones: "invite" (caller) or "accept".
  const char* Phase() const;
  void RecordEvent(const char* event);

  // Offer and answer.
  void DoPrepareAnswer(const std::string& call_id,
                       std::shared_ptr<zuv::base::LocalStream> stream,
                       const webrtc::SessionDescriptionInterface* offer,
                       SuccessCallback on_success,
                       FailureCallback on_failure);
  void SetRemoteSdp(const webrtc::SessionDescriptionInterface* description);
  void OnSetRemoteSessionDescriptionSuccess();
  void OnSetRemoteSessionDescriptionFailure(const std::string& error);
  void OnSetLocalSessionDescriptionSuccess();
  void OnSetLocalSessionDescriptionFailure(const std::string& error);
  void SendLocalDescription();
  void SendSdp(const std::string& type, std::string text);
  void OnAckSent();
  void OnAckFailed(int32_t code, const std::string& message);
  void PostFailure(int32_t code, const std::string& message);
  // Arms the time-out check of `expected` (the state it fires in).
  void PostTimeoutCheck(const char* location, int32_t delay_ms, int32_t expected, const char* message);
  int32_t TimeoutMs(int32_t configured_seconds, int32_t override_ms) const;
  void ReportSdpInfo(bool local, const webrtc::SessionDescriptionInterface* description);
  void RegisterStatsModule(const char* module, const std::string& source_id);
  // Makes the statistics sources of the current peer connection on the
  // client's registry (fed from its standard statistics), so that the
  // modules registered above have sources to collect.
  void StartStatsFeed(const std::string& session_id);

  // Candidates.
  void HandleLocalCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate);
  // The candidate rule allowed the description: OnAllocate, then it goes
  // (or PrepareAnswer completes).
  void LetDescriptionGo();
  // Callee: an answer held for a relay candidate that cannot come any more.
  void ReleaseRelayWait(const char* why);
  // The wait for the TURN manager's relays ends without one once the
  // manager was asked since the channel was made and neither selects nor
  // handed over.
  void CheckTurnManagerRelayWait();
  void SendPendingCandidates();
  void HandleRemovedCandidates(const std::vector<cricket::Candidate>& candidates);
  void SendRemovedCandidates(const std::vector<cricket::Candidate>& candidates);
  void HandleIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state);

  // Data channel.
  void SetDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel);

  // Remote stream, mute, record.
  void HandleAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream);
  // Registers the first-packet watch on the remote audio receivers; Stop
  // unregisters it (any thread).
  void WatchFirstAudioPacket();
  void StopWatchingReceivers();
  void ReportFirstAudioPacket();
  void SendMuteStatus();
  void ReportMediaContentInfo();
  // Answers a pending record request with (kErrorCloudRecord, "Cloud record
  // cancelled") and forgets it.
  void CancelCloudRecord();

  // Posts `task` to the SDK thread; it runs with the channel while the
  // channel lives.
  template <class F>
  void PostTask(const char* location, F task) {
    zuv::base::SdkThread::Post(rtc::Location(location, __FILE__),
                               [weak = weak_this_, task = std::move(task)]() mutable {
                                 if (auto channel = weak.lock()) task(*channel);
                               });
  }

  std::weak_ptr<P2pPeerConnectionChannel> weak_this_;
  const int32_t role_;
  bool closed_ = false;
  std::weak_ptr<P2pPeerConnectionChannelObserver> observer_;
  std::shared_ptr<P2pStatistics> p2p_statistics_;
  std::weak_ptr<vela::media::WebrtcStatisticsInterface> registry_;
  // The sources of the peer connection `stats_feed_pc_` (compared only).
  std::shared_ptr<vela::media::PeerConnectionStatsFeed> stats_feed_;
  const webrtc::PeerConnectionInterface* stats_feed_pc_ = nullptr;
  SuccessCallback success_callback_;
  FailureCallback failure_callback_;
  std::string call_id_;
  Party remote_party_;
  std::string biz_type_;
  std::string attachment_;
  int64_t invite_rtt_ = -1;
  std::shared_ptr<DialogManagerInterface> dialog_manager_;
  std::shared_ptr<zuv::base::LocalStream> local_stream_;
  std::shared_ptr<zuv::base::RemoteStream> remote_stream_;
  int32_t session_state_ = kSessionReady;
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pending_candidates_;
  bool relay_candidate_gathered_ = false;
  bool candidate_gathered_ = false;
  bool send_local_description_on_candidate_ = false;
  bool call_established_ = false;
  bool need_wait_relay_candidate_ = true;
  // A TURN server is in the configuration (the TURN manager below is the
  // other source of relay candidates).
  bool has_turn_server_ = false;
  // The factory's TURN manager, while TURN requests are enabled (owned by
  // the factory, which the channel holds); its listener's id.
  vela::media::TurnManager* turn_manager_ = nullptr;
  int turn_listener_id_ = 0;
  uint64_t turn_asks_at_creation_ = 0;
  // The warning that the relay wait has no server to wait for is written once.
  bool relay_wait_warned_ = false;
  // Callee: the engine stops gathering once a direct pair connects, which
  // with the caller's candidates known may come before the relay candidate;
  // the held answer goes then without one.
  bool relay_wait_released_ = false;
  uint32_t remote_audio_ssrc_ = 0;
  std::string local_stream_id_;
  std::string local_ice_ufrag_;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory_;
  bool video_call_enabled_ = false;
  bool audio_muted_ = false;
  bool video_muted_ = false;
  bool mute_status_synced_ = false;
  bool data_channel_enabled_ = false;
  webrtc::PeerConnectionInterface::IceConnectionState ice_connection_state_ =
      webrtc::PeerConnectionInterface::kIceConnectionNew;
  RecordSuccessCallback record_success_callback_;
  FailureCallback record_failure_callback_;
  int32_t make_call_timeout_override_ms_ = 0;
  int32_t accept_timeout_override_ms_ = 0;
  int32_t confirm_timeout_override_ms_ = 0;
  // The first-packet watch of the remote audio receivers (RtpReceiverObserver
  // feeding FirstPacketRelay); the first audio packet is reported once.
  std::shared_ptr<FirstPacketRelay> first_packet_relay_;
  std::vector<std::shared_ptr<zuv::base::RtpReceiverObserver>> receiver_watch_;
  std::vector<rtc::scoped_refptr<webrtc::RtpReceiverInterface>> watched_receivers_;
  bool first_audio_packet_reported_ = false;
};

}  // namespace zuv::p2p
