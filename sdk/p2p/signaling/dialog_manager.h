// DialogManager: the call dialogs of one local party. For each one-to-one
// call it speaks the request/response protocol with the peer (invite,
// provisional and final answers, ack, cancel, bye, update, keepalive,
// custom messages), decides which message each call state allows, ends
// calls that expire, and tells the client through DialogManagerObserver.
// The transaction layer beneath it retransmits and matches.
//
// Threads: everything on the SDK thread "zuv-sdk-main"; operations check it.
// Tasks and timers hold weak references and find their dialog again by call
// id. Result callbacks are always posted, never run inside an operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "sdk/p2p/signaling/dialog_manager_interface.h"
#include "sdk/p2p/signaling/transaction_manager.h"

namespace zuv::base {
struct P2pSignalingConfig;
}  // namespace zuv::base

namespace zuv::p2p {

class DialogManager : public DialogManagerInterface,
                      public TransactionObserver,
                      public std::enable_shared_from_this<DialogManager> {
 public:
  // Incoming calls not yet established at most; a further invite is
  // answered 486 without a dialog.
  static constexpr size_t kMaxPendingIncomingCalls = 16;
  // Expiry of a candidate update's retransmissions.
  static constexpr int32_t kCandidateUpdateExpiryMs = 16000;
  // The expiry check runs this long after timer_n.
  static constexpr int32_t kExpiryCheckSlackMs = 500;

  enum class Role : uint8_t { kCaller = 0, kCallee = 1 };
  enum class State : uint8_t {
    kIdle = 0,
    kCalling = 1,
    kRinging = 2,
    kEstablished = 3,
    kTerminating = 4,
    kReleased = 5,
  };

  // Empty (with an error line) when the local uid, domain or did is empty
  // or there is no transport. Resets the process-wide signalling timers from
  // the configuration's "p2pSignalingConfig" section before the transaction
  // layer exists.
  static std::shared_ptr<DialogManager> Create(const Party& local,
                                               std::shared_ptr<SignalingTransport> transport,
                                               std::weak_ptr<DialogManagerObserver> observer,
                                               std::weak_ptr<P2pStatistics> statistics,
                                               std::shared_ptr<vela::media::MvxConfig> config);
  ~DialogManager() override;

  // DialogManagerInterface.
  void MakeCall(const std::string& call_id,
                const Party& peer,
                const std::string& call_type,
                const std::string& biz_type,
                const std::string& sdp,
                const std::string& attachment,
                const MuteFlags& mute,
                SuccessCallback on_success,
                FailureCallback on_failure) override;
  void AcceptCall(const std::string& call_id,
                  const std::string& sdp,
                  const MuteFlags& mute,
                  SuccessCallback on_success,
                  FailureCallback on_failure) override;
  void ConfirmCall(const std::string& call_id,
                   SuccessCallback on_success,
                   FailureCallback on_failure) override;
  void UpdateSession(const std::string& call_id,
                     uint8_t action,
                     const std::string& payload,
                     SuccessCallback on_success,
                     FailureCallback on_failure) override;
  void UpdateSessionStatus(const std::string& call_id,
                           const MuteFlags& mute,
                           SuccessCallback on_success,
                           FailureCallback on_failure) override;
  void SendCustomMessage(const std::string& call_id,
                         const std::string& content_type,
                         const std::string& content,
                         MessageIdCallback on_success,
                         FailureCallback on_failure) override;
  void RespondCustomMessage(const std::string& message_id,
                            const std::string& content_type,
                            const std::string& content,
                            SuccessCallback on_success,
                            FailureCallback on_failure) override;
  // `extra`, when not empty, travels as the "extra" header of the bye,
  // cancel or 486.
  void Hangup(const std::string& call_id,
              int32_t reason,
              const std::string& extra,
              bool release_only,
              SuccessCallback on_success,
              FailureCallback on_failure) override;
  void KeepCallAlive(const std::string& call_id) override;
  void SetRingAttachment(const std::string& attachment) override;
  void EnableVideoCall(bool enabled) override;

  // TransactionObserver. A received message is handled in a task of its
  // own, in arrival order.
  void OnReceiveSignaling(std::shared_ptr<const SignalingMessage> message) override;
  void OnTerminated() override;
  // A ringing call whose INVITE reached timer B ends on this side: the
  // caller cancels, the callee answers 486 (reason 6560199 both).
  void OnInviteTimeout(std::shared_ptr<const SignalingMessage> invite) override;

  // For tests: the state of the call's dialog, none when there is none.
  bool GetDialogState(const std::string& call_id, State* state) const;
  size_t dialog_count() const;

 private:
  struct CallDialog {
    Role role = Role::kCaller;
    State state = State::kIdle;
    std::string call_id;
    int32_t local_cseq = 1;
    Party peer;
    std::string call_type;
    std::string biz_type;
    SignalingMessagePtr invite_req;
    SignalingMessagePtr invite_rsp;
    int64_t expire_time_ms = 0;  // SDK clock
    std::vector<Party> callee_devices;
    // The highest session status id accepted from the peer.
    int32_t remote_status_id = 0;
    // Provisional answers already reported (device id and status), so a
    // 180 the callee repeats for a retransmitted INVITE is told once.
    std::set<std::string> provisional_seen;
  };
  using DialogPtr = std::shared_ptr<CallDialog>;
  using Headers = std::map<std::string, std::string>;

  DialogManager(const Party& local,
                std::weak_ptr<DialogManagerObserver> observer,
                std::shared_ptr<vela::media::MvxConfig> config);

  vela::media::MvxConfig& config() const;
  // A value of the process-wide timer record, read when it is used, at
  // least the floor every signalling timer takes.
  static int32_t TimerMs(int32_t zuv::base::P2pSignalingConfig::*field);

  // The dialog of the call when its role (when given) and state match.
  DialogPtr FindDialog(const std::string& call_id) const;
  DialogPtr FindDialog(const std::string& call_id, std::initializer_list<State> states) const;
  DialogPtr FindDialog(const std::string& call_id, Role role, std::initializer_list<State> states) const;

  // Hands the message to the transaction layer; the callbacks are posted.
  // Returns the transaction layer's result (0 taken).
  int32_t SendMessage(SignalingMessagePtr message,
                      SuccessCallback on_success,
                      FailureCallback on_failure,
                      int32_t expiry_ms = 0);
  // The same with callbacks that only log under `label` ("Send " + the
  // message's name when empty).
  int32_t SendLogged(SignalingMessagePtr message, std::string label = "");

  SignalingMessagePtr BuildRequest(CallDialog& dialog,
                                   const char* method,
                                   int32_t ttl_ms,
                                   int32_t reason,
                                   Headers headers,
                                   std::vector<std::string> excluded_dids = {},
                                   const Party* to = nullptr);
  SignalingMessagePtr BuildResponse(const SignalingMessage& request,
                                    int32_t status,
                                    const char* status_msg,
                                    int32_t reason,
                                    int32_t ttl_ms,
                                    Headers headers = {}) const;
  static SignalingMessagePtr BuildAck(const SignalingMessagePtr& invite_rsp, int32_t ttl_ms);

  std::string NewSessionStatus(const MuteFlags& mute);
  bool ParseSessionStatus(CallDialog& dialog,
                          const std::string& text,
                          bool* audio_muted,
                          bool* video_muted) const;

  void ResetTimerN(const DialogPtr& dialog);
  void StartKeepAlive(const std::string& call_id);
  void CheckExpiry(const std::string& call_id, const std::weak_ptr<CallDialog>& which);
  bool KeepAliveStep(const std::string& call_id, const std::weak_ptr<CallDialog>& which);

  void ReleaseDialog(const std::string& call_id);
  void PostObserverTerminated(const char* location);

  // Received messages (dialog_manager_messages.cc).
  void HandleMessage(const SignalingMessagePtr& message);
  void OnInviteRequest(const SignalingMessagePtr& invite_req);
  void OnInviteResponse(const SignalingMessagePtr& invite_rsp);
  void OnAckRequest(const SignalingMessagePtr& ack_req);
  void OnByeRequest(const SignalingMessagePtr& bye_req);
  void OnCancelRequest(const SignalingMessagePtr& cancel_req);
  void OnServerCancel(const SignalingMessagePtr& cancel_req);
  void OnUpdateRequest(const SignalingMessagePtr& update_req);
  void OnKeepaliveRequest(const SignalingMessagePtr& keepalive_req);
  void OnMessageRequest(const SignalingMessagePtr& message_req);
  void OnMessageResponse(const SignalingMessagePtr& message_rsp);
  // Cancels the callee's devices other than the one that sent `final_rsp`.
  void CancelOtherDevices(CallDialog& dialog, const SignalingMessage& final_rsp);
  // True when `request` comes from the dialog's peer (uid and domain).
  static bool FromPeer(const CallDialog& dialog, const SignalingMessage& request);
  void AnswerNoSuchCall(const SignalingMessage& request);
  size_t PendingIncomingCalls() const;

  const Party local_;
  std::string ring_attachment_;
  std::shared_ptr<TransactionManager> transaction_manager_;
  std::weak_ptr<DialogManagerObserver> observer_;
  std::map<std::string, DialogPtr> dialogs_;
  bool video_call_enabled_ = false;
  int32_t local_status_id_ = 1;
  std::shared_ptr<vela::media::MvxConfig> config_;
};

}  // namespace zuv::p2p
