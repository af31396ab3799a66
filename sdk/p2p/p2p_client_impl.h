// P2pClientImpl: the P2P client. It owns one channel per call (keyed by call
// id), one dialog manager for all calls and one statistics object, and
// receives the reports of all three: the dialogs' call events, the channels'
// connection events, and the media-service events the statistics pass on.
//
// Threads: every state change runs on the SDK thread "zuv-sdk-main"; public
// operations reach it with a blocking invoke (DataChannelSendData and the
// cloud-record operations with a post; EnableVideoCall, EnableDataChannel
// and SetServerMessageChannel stay on the calling thread). The application
// is called only on "zuv-sdk-app-observer-queue". Every closure the client
// hands out holds a weak reference to it and does nothing once it is gone,
// except that each channel operation still pending when the client is
// destroyed is answered with (3, "Client is terminated.").
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/jsep.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/p2p/p2p_client.h"
#include "sdk/p2p/p2p_client_impl_channel.h"
#include "sdk/p2p/p2p_peer_connection_channel.h"
#include "sdk/p2p/p2p_statistics.h"
#include "sdk/p2p/signaling/dialog_manager.h"
#include "sdk/p2p/signaling/dialog_manager_interface.h"

namespace zuv::p2p {

// What a client is built with besides its creation arguments; an empty
// member takes the production part. Tests fill them.
struct P2pClientDeps {
  // Empty: MakePeerConnectionCallChannel.
  P2pCallChannelMaker channel_maker;
  // Empty: MakeP2pClientStatistics (a statistics registry of the client's own).
  std::function<std::shared_ptr<P2pStatistics>(std::shared_ptr<MvxConfigHandle> handle)> statistics_maker;
  // Empty: the installed maker (SetDialogManagerMaker), else DialogManager::Create.
  DialogManagerMaker dialog_manager_maker;
};

class P2pClientImpl : public P2pClient,
                      public P2pPeerConnectionChannelObserver,
                      public MvxEventObserver,
                      public DialogManagerObserver {
 public:
  // Roles of a call's channel.
  static constexpr int32_t kRoleCaller = 0;
  static constexpr int32_t kRoleCallee = 1;
  // Error of an offer or answer the client cannot parse.
  static constexpr int32_t kErrorInvalidSdp = 5;
  // Incoming calls waiting for the application at most: the dialogs' own
  // bound on calls not yet established.
  static constexpr size_t kMaxPendingOffers = DialogManager::kMaxPendingIncomingCalls;

  // Any thread: builds the client on the SDK thread. Empty when the SDK
  // thread does not run, or when no dialog manager can be made (a local
  // party without uid, domain or did; no transport) or no statistics.
  static std::shared_ptr<P2pClientImpl> Create(const Party& local_user,
                                               std::shared_ptr<SignalingTransport> transport,
                                               std::shared_ptr<P2pClientObserver> observer,
                                               const P2pClientConfiguration& configuration,
                                               std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
                                               std::shared_ptr<MvxConfigHandle> config_handle,
                                               P2pClientDeps deps = {});
  ~P2pClientImpl() override;
  P2pClientImpl(const P2pClientImpl&) = delete;
  P2pClientImpl& operator=(const P2pClientImpl&) = delete;

  // ---- P2pClient -------------------------------------------------------------
  void MakeCall(const std::string& call_id,
                const Party& callee,
                const std::string& biz_type,
                std::shared_ptr<zuv::base::LocalStream> stream,
                const P2pCallOptions& options,
                const std::string& attachment,
                SuccessCallback on_success,
                FailureCallback on_failure) override;
  bool Init(const std::map<std::string, std::string>& options) override;
  void ApplyLocalStream(const std::string& call_id,
                        std::shared_ptr<zuv::base::LocalStream> stream,
                        const P2pCallOptions& options,
                        SuccessCallback on_success,
                        FailureCallback on_failure) override;
  void AcceptCall(const std::string& call_id,
                  std::shared_ptr<zuv::base::LocalStream> stream,
                  const P2pCallOptions& options,
                  SuccessCallback on_success,
                  FailureCallback on_failure) override;
  void SendCustomMessage(const std::string& call_id,
                         const std::string& content_type,
                         const std::string& content,
                         TextCallback on_success,
                         FailureCallback on_failure) override;
  void RespondCustomMessage(const std::string& message_id,
                            const std::string& content_type,
                            const std::string& content,
                            SuccessCallback on_success,
                            FailureCallback on_failure) override;
  void Hangup(const std::string& call_id,
              int32_t reason,
              bool release_only,
              SuccessCallback on_success,
              FailureCallback on_failure) override;
  void SetRingAttachment(const std::string& attachment) override;
  void SetSwitchNetworkSmartlyEnable(bool enable) override;
  void UpdateStatsPeriod(int32_t interval_ms) override;
  void SetEncodedFrameObserver(std::shared_ptr<zuv::base::LocalStream> stream,
                               zuv::base::EncodedFrameObserver* observer) override;
  void RequestKeyFrame(std::shared_ptr<zuv::base::LocalStream> stream) override;
  void SetMuteStatus(const std::string& call_id,
                     int32_t kind,
                     bool mute,
                     SuccessCallback on_success,
                     FailureCallback on_failure) override;
  void EnableVideoCall(bool enable) override;
  void EnableDataChannel(bool enable) override;
  void DataChannelSendData(const std::string& call_id, const uint8_t* data, size_t length) override;
  void StartCloudRecord(const std::string& call_id, TextCallback on_success, FailureCallback on_failure) override;
  void StopCloudRecord(const std::string& call_id, SuccessCallback on_success, FailureCallback on_failure) override;
  void SetServerMessageChannel(P2pServerMessageChannel* channel) override;

  // Not part of P2pClient: whether new caller channels wait for a relay
  // candidate (Init sets it from the configuration). SDK thread.
  void EnableWaitRelayCandidate(bool enable);

  // ---- P2pPeerConnectionChannelObserver (SDK thread) -------------------------------
  void OnRemoteStreamPrepared(const std::string& call_id, std::shared_ptr<zuv::base::RemoteStream> stream) override;
  void OnIceConnectionDtlsHandShakeSuccess(const std::string& call_id) override;
  void OnIceConnectionDtlsHandShakeError(const std::string& call_id) override;
  void OnIceConnectionDtlsHandShakeStarted(const std::string& call_id) override;
  void OnAllocate(const std::string& call_id) override;
  void OnLocalStreamReady(const std::string& call_id) override;
  void OnDataChannelReady(const std::string& call_id) override;
  void OnDataChannelRecvData(const std::string& call_id, std::unique_ptr<webrtc::DataBuffer> buffer) override;

  // ---- MvxEventObserver (SDK thread) ------------------------------------------------
  void OnMvxEvent(const StatsItem& event) override;

  // ---- DialogManagerObserver (SDK thread) ---------------------------------------------
  void OnCalleeTry(const std::string& call_id, const Party& callee, const std::string& attachment) override;
  void OnCalleeRing(const std::string& call_id, const Party& callee, const std::string& attachment) override;
  void OnCalleeAccept(const std::string& call_id, const Party& callee, const std::string& sdp) override;
  void OnIncomingCall(const std::string& call_id,
                      const Party& caller,
                      const std::string& call_type,
                      const std::string& biz_type,
                      const std::string& sdp,
                      const std::string& attachment) override;
  void OnCallerConfirmed(const std::string& call_id, const Party& caller) override;
  void OnSessionUpdate(const std::string& call_id,
                       const Party& peer,
                       uint8_t action,
                       const std::string& payload) override;
  void OnRemoteStatusChanged(const std::string& call_id, bool audio_muted, bool video_muted) override;
  void OnReceiveCustomMessage(const std::string& call_id,
                              const std::string& message_id,
                              const std::string& content_type,
                              const std::string& content) override;
  void OnReceiveCustomMessageResponse(const std::string& message_id,
                                      const std::string& content_type,
                                      const std::string& content) override;
  void OnHangup(const std::string& call_id, const Party& peer, int32_t reason, const std::string& extra) override;
  void OnTerminated() override;

  // ---- Lookups and state (SDK thread) ---------------------------------------------------
  std::shared_ptr<P2pCallChannel> FindChannel(const std::string& call_id) const;
  // On the SDK thread (invoked from the caller's): `act` on the call channel
  // that publishes `stream`, with its media stream; logs when there is none.
  void WithStreamChannel(
      const char* operation,
      const std::shared_ptr<zuv::base::LocalStream>& stream,
      const std::function<void(P2pCallChannel&, rtc::scoped_refptr<webrtc::MediaStreamInterface>)>& act);
  std::shared_ptr<P2pCallChannel> FindChannelWithRole(const std::string& call_id, int32_t role) const;
  const webrtc::SessionDescriptionInterface* FindPendingOffer(const std::string& call_id) const;
  size_t channel_count() const { return channels_.size(); }
  size_t pending_offer_count() const { return pending_offers_.size(); }
  bool alive() const { return alive_; }
  bool wait_relay_candidate() const { return wait_relay_candidate_; }
  const std::shared_ptr<P2pStatistics>& statistics() const { return statistics_; }

  // Detailed-collection mode: "isP2pProjection" and the switch
  // "enable_more_details_media_collector".
  static bool DetailedCollection(const vela::media::MvxConfig& config);
  // The server's answers to a push request: the ready one wraps the
  // recording parameters (a JSON text; anything else is carried as a text).
  static std::string PushReadyMessage(const std::string& parameters);
  static const char kPushFailedMessage[];

 private:
  struct PendingOperation;

  P2pClientImpl(const Party& local_user,
                std::shared_ptr<SignalingTransport> transport,
                std::shared_ptr<P2pClientObserver> observer,
                std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
                std::shared_ptr<MvxConfigHandle> config_handle,
                P2pClientDeps deps);

  // Calls.
  bool CheckStream(const std::shared_ptr<zuv::base::LocalStream>& stream,
                   bool apply_texts,
                   const FailureCallback& on_failure);
  zuv::base::PeerConnectionChannelConfiguration ChannelConfiguration(const P2pCallOptions& options) const;
  std::shared_ptr<P2pCallChannel> NewChannel(const std::string& call_id,
                                             int32_t role,
                                             const P2pCallOptions& options,
                                             bool set_observer);
  // Completion closures handed to a channel: they hold the client weakly;
  // the failure drops the call's channel (and, for a placed call, its
  // dialog) before the application hears of it.
  std::shared_ptr<PendingOperation> TrackOperation(FailureCallback on_failure);
  SuccessCallback ChannelSuccess(std::shared_ptr<PendingOperation> operation, SuccessCallback on_success);
  FailureCallback ChannelFailure(const std::string& call_id,
                                 std::shared_ptr<PendingOperation> operation,
                                 bool release_dialog);
  void AnswerPendingOperations();
  // Drops the call's channel (closed) and ends its statistics channel.
  void CloseChannel(const std::string& call_id);

  // Dialog events.
  void OnRemoteCandidateAdd(const std::string& call_id,
                            const std::string& candidate,
                            const std::string& sdp_mid,
                            int sdp_mline_index);

  // Channel events, errors, termination.
  void OnMediaReady(const std::string& call_id);
  void OnErrorOccurs(const std::string& call_id, bool flag, int32_t code, const std::string& message);
  void MaybeTerminate();

  // Telemetry.
  void SendWorkflowEvent(const std::string& call_id,
                         const std::string& event_name,
                         const std::map<std::string, std::string>& attributes);
  void SendOperationalEvent(const std::string& call_id, const std::string& event_name);
  std::string WorkflowTimestamp() const;
  void ConsumeLogItems();
  void DeliveryStatusCode(const StatsItem& event);
  void DeliverSdkStats(std::vector<SdkStatsItem> items, const char* trace);

  // Server messages.
  void OnReceiveServerMessage(const std::string& call_id, const std::string& message);
  void SendServerMessage(const std::string& call_id, const std::string& text);
  bool RecordEnabled() const;

  // Posts `call` with a copy of the observer to the application-observer
  // queue under `location`; the task opens the trace scope `trace` (none
  // when empty) and calls it when the observer is not null.
  void Deliver(std::string location, std::string trace, std::function<void(P2pClientObserver&)> call);
  // `name` and the source position, the location of a delivery.
  static std::string Location(const char* name, int line);

  const vela::media::MvxConfig& config() const { return *mvx_config_; }

  Party local_user_;
  std::shared_ptr<P2pStatistics> statistics_;
  std::shared_ptr<SignalingTransport> signaling_transport_;
  std::shared_ptr<P2pClientObserver> observer_;
  std::map<std::string, std::shared_ptr<P2pCallChannel>> channels_;
  // Calls whose first received audio packet was handled: the channel's own
  // watch and the connection's statistics source both report it.
  std::set<std::string> first_audio_packet_calls_;
  std::shared_ptr<DialogManagerInterface> dialog_manager_;
  bool terminate_pending_ = false;
  std::map<std::string, std::unique_ptr<webrtc::SessionDescriptionInterface>> pending_offers_;
  bool alive_ = true;
  bool stats_timer_started_ = false;
  bool switch_network_smartly_ = false;
  bool wait_relay_candidate_ = true;
  std::weak_ptr<P2pClientImpl> weak_this_;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory_;
  std::shared_ptr<vela::media::MvxConfig> mvx_config_;
  std::shared_ptr<MvxConfigHandle> mvx_config_handle_;
  std::atomic<bool> video_call_enabled_{false};
  bool local_audio_muted_ = false;
  bool local_video_muted_ = false;
  // Only on the application-observer queue.
  bool reported_remote_audio_muted_ = false;
  bool reported_remote_video_muted_ = false;
  std::atomic<bool> data_channel_enabled_{false};
  std::recursive_mutex server_message_mutex_;
  P2pServerMessageChannel* server_message_channel_ = nullptr;

  P2pClientDeps deps_;
  // Channel operations not yet answered (answered at destruction).
  std::vector<std::shared_ptr<PendingOperation>> pending_operations_;
};

}  // namespace zuv::p2p
