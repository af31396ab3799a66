// ConferenceRmccPeerConnectionChannel: the peer connection of one
// remote-control call between two conference participants. It carries no
// media, only the data channel "zuv_rmcc_datachannel". It never talks to the
// conference server: every text for the other participant (its description,
// its candidate messages, its errors) goes to its observer, which the
// conference client relays; the client calls MakeCall / AcceptCall /
// ConfirmCall / UpdateRemoteCandidates with what the other side sent.
//
// A side sends its description once ICE gathering produced a relay candidate
// (the description then lists every candidate gathered so far), or, without
// one, when gathering completes (logged as a warning). Candidates gathered
// after that are queued and leave in one "addCandidates" message once both
// descriptions are exchanged (state 6); later ones leave one per message.
//
// Threads:
// - SDK thread ("zuv-sdk-main"): construction, the maker and every call
//   operation except SetObserver and SetCustomerInfo; they check it on entry
//   (a failed check of "sdk_thread::IsCurrent()" stops the process). The
//   session state, the flags and the candidate queue live there.
// - The engine's signalling thread: the peer connection's notifications; they
//   copy what they need and post it to the SDK thread. No engine thread waits
//   for the SDK thread.
// - The thread that delivers data-channel messages: OnRemoteDataMessage is
//   called there, directly and without copying.
// The last reference may go on any thread: off the SDK thread the base hands
// the peer connection's teardown to the SDK thread without waiting.
//
// Result codes reported through the observer's OnError:
//   kErrorWrongState (6)  a call operation in a state that does not take it;
//   kErrorBadRemoteSdp (3) an offer or answer that does not parse (or is over
//                          kMaxRemoteSdpBytes, refused unparsed);
//   kErrorPeerConnection (0) creating or applying a description failed, no
//                          answer can be made, or ICE failed.
// Bad candidate messages are logged (one line) and dropped; the state never
// changes on bad input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"

namespace zuv::conference {

class ConferenceRmccPeerConnectionChannel : public zuv::base::PeerConnectionChannel,
                                            public ConferenceRmccPeerConnectionChannelInterface {
 public:
  // Session states; the numbers are what log lines and error texts show.
  enum SessionState : int32_t {
    kReady = 1,           // no description sent (the caller's offer may be in the making)
    kOfferSent = 2,       // caller: waiting for the answer
    kAnswerReceived = 3,  // caller: the answer is being applied
    kOfferReceived = 4,   // callee: the offer is being applied, the answer made
    kAnswerSent = 5,      // callee: left at once for 6
    kConfirmed = 6,       // both descriptions exchanged
  };

  static constexpr int32_t kErrorPeerConnection = 0;
  static constexpr int32_t kErrorBadRemoteSdp = 3;
  static constexpr int32_t kErrorWrongState = 6;

  // Bounds on what the other participant sends.
  static constexpr size_t kMaxRemoteSdpBytes = 256 * 1024;
  static constexpr size_t kMaxCandidateMessageBytes = 64 * 1024;
  static constexpr size_t kMaxCandidateEntries = 256;

  static constexpr char kDataChannelLabel[] = "zuv_rmcc_datachannel";

  // SDK thread. Use MakeConferenceRmccPeerConnectionChannel: the channel must
  // be owned by a shared pointer before any call operation.
  ConferenceRmccPeerConnectionChannel(zuv::base::PeerConnectionChannelConfiguration configuration,
                                      std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
                                      std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config);
  ~ConferenceRmccPeerConnectionChannel() override;

  // ---- ConferenceRmccPeerConnectionChannelInterface --------------------------
  // Any thread.
  void SetObserver(std::weak_ptr<ConferenceRmccPeerConnectionChannelObserver> observer) override;
  void SetCustomerInfo(const std::string& key, const std::string& value) override;
  // SDK thread. A channel whose peer connection served an earlier call (after
  // CancelCall) gets a fresh one first: the old one's ICE and DTLS belong to
  // the earlier call.
  void MakeCall(const std::string& remote_user_id) override;
  void AcceptCall(const std::string& remote_user_id, const std::string& offer) override;
  void ConfirmCall(const std::string& answer) override;
  void CancelCall() override;
  void UpdateRemoteCandidates(const std::string& candidates) override;
  void SendDataChannelMessage(const webrtc::DataBuffer& buffer) override;

  // SDK thread: state 5 moves to 6 and the queued candidates leave.
  void OnCallerConfirmCall();

  // SDK thread; for the client's logs and for tests.
  int32_t session_state() const;
  size_t queued_candidate_count() const;
  std::vector<cricket::Candidate> queued_candidates() const;
  bool local_candidate_gathered() const { return local_candidate_gathered_.load(); }
  bool relay_candidate_gathered() const { return relay_candidate_gathered_.load(); }
  bool canceled() const { return canceled_.load(); }
  // Any thread.
  std::string remote_user_id() const;

  // ---- webrtc::PeerConnectionObserver (signalling thread) --------------------
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state) override;
  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) override;
  void OnRenegotiationNeeded() override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState new_state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override;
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
  // One checked entry of a candidate message of the other side.
  struct RemoteCandidateEntry;

  std::weak_ptr<ConferenceRmccPeerConnectionChannel> weak_self();
  std::shared_ptr<ConferenceRmccPeerConnectionChannelObserver> observer() const;
  void ReportError(int32_t code, const std::string& message);
  // A fresh peer connection when the current one served an earlier call.
  void RenewPeerConnectionIfUsed();

  // Descriptions. The observers' results of a replaced peer connection are
  // dropped.
  rtc::scoped_refptr<webrtc::CreateSessionDescriptionObserver> MakeCreateObserver();
  rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> MakeSetObserver(
      void (ConferenceRmccPeerConnectionChannel::*on_success)(),
      void (ConferenceRmccPeerConnectionChannel::*on_failure)(const std::string&));
  void CreateOffer();
  void CreateAnswer();
  // Parses `sdp` (offer or answer) and applies it; false (error 3 reported)
  // when it does not parse.
  bool ApplyRemoteDescription(webrtc::SdpType type, const std::string& sdp);
  void OnSetLocalSessionDescriptionSuccess();
  void OnSetLocalSessionDescriptionFailure(const std::string& error);
  void OnSetRemoteSessionDescriptionSuccess();
  void OnSetRemoteSessionDescriptionFailure(const std::string& error);
  void SendLocalDescription();
  // Whether a call operation (CancelCall, MakeCall, AcceptCall) ran since
  // `generation` and `state` were read: this thread serves the synchronous
  // calls sent to it while it waits on the signalling thread, so the call a
  // task began with may be cancelled or replaced when the wait returns.
  bool CallChangedSince(uint64_t generation, int32_t state) const;

  // Candidates (SDK thread). `generation` names the peer connection that
  // gathered them; those of a replaced one are dropped.
  void OnLocalCandidateAdded(const std::string& candidate, int32_t sdp_mline_index, const std::string& sdp_mid);
  void OnLocalCandidatesRemoved(const std::vector<cricket::Candidate>& candidates);
  void OnGatheringComplete();
  void OnIceFailed();
  void SendCandidatesAdd();
  void SendCadidatesRemove(const std::vector<cricket::Candidate>& candidates);
  void AddRemoteCandidates(const std::vector<RemoteCandidateEntry>& entries);
  void RemoveRemoteCandidates(const std::vector<RemoteCandidateEntry>& entries);
  // SDK thread: the data channel the far side opened.
  void OnRemoteDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel);

  // Posts `task` to the SDK thread, run while the channel lives and its peer
  // connection is still the one of `generation`.
  template <class F>
  void PostForGeneration(const char* location, uint64_t generation, F task);

  const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> own_factory_;
  const bool wait_relay_candidate_ = true;
  bool send_description_on_candidate_ = true;  // SDK thread
  std::atomic<bool> local_candidate_gathered_{false};
  std::atomic<bool> relay_candidate_gathered_{false};
  std::atomic<bool> canceled_{false};
  int32_t session_state_ = kReady;  // SDK thread
  // SDK thread: gathered after the description went out, not yet delivered.
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> queued_local_candidates_;
  // Whether the current peer connection has had a description (SDK thread).
  bool peer_connection_used_ = false;
  // Bumped (SDK thread) once a replaced peer connection is closed; read by
  // the notifications on the signalling thread.
  std::atomic<uint64_t> pc_generation_{0};

  // Read on the data-channel thread, written on the SDK thread.
  mutable std::mutex peer_mutex_;
  std::string remote_user_id_;                                          // guarded by peer_mutex_
  std::weak_ptr<ConferenceRmccPeerConnectionChannelObserver> observer_;  // guarded by peer_mutex_
};

// SDK thread. The channel, owned by a shared pointer; null when the engine
// gave the base no peer connection.
std::shared_ptr<ConferenceRmccPeerConnectionChannel> MakeConferenceRmccPeerConnectionChannel(
    zuv::base::PeerConnectionChannelConfiguration configuration,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config);

}  // namespace zuv::conference
