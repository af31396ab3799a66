// The transaction layer of one-to-one call signalling, between the dialog
// manager and the integrator's transport. Every request opens a transaction
// (INVITE or non-INVITE, client or server) keyed by MakeTransactionKey;
// responses, retransmitted requests and the ACK are matched to it by the
// key. Unanswered requests and unacknowledged final INVITE responses are
// resent on a doubling schedule; each transaction is released after a wait.
// Timer values are read from the process-wide P2pSignalingConfig when armed.
//
// Threads: everything runs on the SDK thread "zuv-sdk-main" (a call on
// another is a fatal check) except OnReceiveSignaling, which the transport
// may call on any thread. The transport's Send runs on
// "zuv-sdk-app-observer-queue". Tasks and timers hold weak references only.
//
// Results of SendSignaling: kAccepted, kRefused (the transaction state does
// not allow the message), kNotAMessage (type neither "req" nor "rsp").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/p2p/signaling/dialog_manager_interface.h"
#include "sdk/p2p/signaling/signaling_message.h"

namespace zuv::p2p {

// The dialog layer as the transaction layer sees it. Called on the SDK
// thread, only while the observer lives.
class TransactionObserver {
 public:
  virtual ~TransactionObserver() = default;
  // A new request, an ACK, or a response to one of this side's requests.
  virtual void OnReceiveSignaling(std::shared_ptr<const SignalingMessage> message) {}
  // The table became empty.
  virtual void OnTerminated() {}
  // Timer B passed an INVITE without a final response: for a client
  // transaction after it was released, for a server transaction before (an
  // answer given now still goes out; otherwise the transaction is released).
  virtual void OnInviteTimeout(std::shared_ptr<const SignalingMessage> invite) {}
};

enum class TransactionKind : uint8_t { kInviteClient = 0, kInviteServer = 1, kNonInviteClient = 2, kNonInviteServer = 3 };
enum class TransactionState : uint8_t {
  kIdle = 0,
  kCalling = 1,
  kProceeding = 2,
  kCompleted = 3,
  kConfirmed = 4,
  kTerminated = 5,
};

struct Transaction {
  Transaction(TransactionKind kind, std::shared_ptr<const SignalingMessage> request);

  TransactionKind kind;
  TransactionState state = TransactionState::kIdle;
  std::string key;
  std::shared_ptr<const SignalingMessage> request;
  std::shared_ptr<const SignalingMessage> provisional_response;
  std::shared_ptr<const SignalingMessage> final_response;
  std::shared_ptr<const SignalingMessage> ack;
  int64_t expected_responders = 0;
  std::vector<SignalingUser> responders;
  bool retransmit_enabled = true;
};

class TransactionManager : public P2pSignalingReceiver,
                           public std::enable_shared_from_this<TransactionManager> {
 public:
  static constexpr int32_t kAccepted = 0;
  static constexpr int32_t kRefused = -1;
  static constexpr int32_t kNotAMessage = -2;
  // Transactions held at most; beyond it an outgoing request is refused and
  // an incoming one dropped (with an error line).
  static constexpr size_t kMaxTransactions = 1024;

  // Registers the new manager as the transport's receiver.
  static std::shared_ptr<TransactionManager> Create(std::weak_ptr<TransactionObserver> listener,
                                                    std::shared_ptr<P2pSignalingTransport> transport,
                                                    std::weak_ptr<P2pStatistics> statistics,
                                                    std::vector<std::string> disabled_retransmit_methods,
                                                    std::shared_ptr<vela::media::MvxConfig> config);
  ~TransactionManager() override;

  // `timeout_ms` bounds a non-INVITE request's retransmissions (0: timer F).
  int32_t SendSignaling(std::shared_ptr<const SignalingMessage> message, int32_t timeout_ms);
  void OnReceiveSignaling(const SignalingMessage& message) override;
  // Client transactions of the call stop retransmitting (a "bye" goes on
  // when the connection trial flag p2p_signaling_resend_opt is set).
  void StopRetransmitForCall(const std::string& call_id);
  // The transaction under `key`, or null.
  std::shared_ptr<Transaction> FindTransaction(const std::string& key) const;
  size_t transaction_count() const;

 private:
  TransactionManager(std::weak_ptr<TransactionObserver> listener,
                     std::shared_ptr<P2pSignalingTransport> transport,
                     std::weak_ptr<P2pStatistics> statistics,
                     std::vector<std::string> disabled_retransmit_methods,
                     std::shared_ptr<vela::media::MvxConfig> config);

  // States a release timer accepts, one bit per TransactionState.
  using StateSet = uint32_t;
  static constexpr StateSet StateBit(TransactionState state) {
    return StateSet{1} << static_cast<uint32_t>(state);
  }
  static constexpr StateSet kAnyState = ~StateSet{0};
  // What a release timer does when it fires in one of its states.
  enum class ReleaseAction : uint8_t {
    kRelease,
    // An INVITE client without a final response: release, then tell the
    // listener the INVITE timed out.
    kReleaseThenTimeout,
    // An INVITE server not yet answered: tell the listener first; release
    // if it still gave no final answer.
    kTimeoutThenRelease,
  };

  // INVITE transactions.
  int32_t SendInviteRequest(SignalingMessagePtr invite_req);
  void ProcessInviteResponse(SignalingMessagePtr invite_rsp);
  int32_t SendAckRequest(SignalingMessagePtr ack_req);
  void ProcessInviteRequest(SignalingMessagePtr invite_req);
  int32_t SendInviteResponse(SignalingMessagePtr invite_rsp);
  void ProcessAckRequest(SignalingMessagePtr ack_req);
  // Non-INVITE transactions.
  int32_t SendNonInviteRequest(SignalingMessagePtr req, int32_t timeout_ms);
  void ProcessNonInviteResponse(SignalingMessagePtr rsp);
  void ProcessNonInviteRequest(SignalingMessagePtr req);
  int32_t SendNonInviteResponse(SignalingMessagePtr rsp);

  // A received copy, on the SDK thread.
  void HandleReceived(SignalingMessagePtr signaling);

  // Lookups: a transaction of another kind, or in another state, counts as none.
  std::shared_ptr<Transaction> Find(const SignalingMessagePtr& signaling) const;
  std::shared_ptr<Transaction> Find(const SignalingMessagePtr& signaling, TransactionKind kind) const;
  std::shared_ptr<Transaction> Find(const SignalingMessagePtr& signaling,
                                    TransactionKind kind,
                                    TransactionState state) const;
  // Whether the table can take a new transaction for `signaling`: no
  // transaction holds its key and the bound is not reached. A refusal is
  // logged under `operation`'s name; an outgoing message is then refused,
  // an incoming one dropped.
  bool CanInsert(const SignalingMessagePtr& signaling, const char* operation, bool outgoing) const;
  void Insert(const std::shared_ptr<Transaction>& transaction);

  void SendToTransport(SignalingMessagePtr signaling);
  void StartRetransmit(const std::shared_ptr<Transaction>& transaction,
                       SignalingMessagePtr signaling,
                       TransactionState expected_state,
                       int32_t interval_ms,
                       int32_t cap_ms,
                       int32_t deadline_ms);
  void ArmReleaseTimer(const rtc::Location& posted_from,
                       const std::shared_ptr<Transaction>& transaction,
                       int32_t delay_ms,
                       StateSet states,
                       ReleaseAction action = ReleaseAction::kRelease);
  void OnReleaseTimer(const std::shared_ptr<Transaction>& transaction, ReleaseAction action);
  void ReleaseTransaction(const std::shared_ptr<Transaction>& transaction);
  void Deliver(SignalingMessagePtr signaling);
  void TellInviteTimeout(SignalingMessagePtr invite);
  bool ListenerAlive() const { return !listener_.expired(); }
  // Log renderings are built only when their line is written.
  static bool TransactionInfoLogging();

  std::weak_ptr<TransactionObserver> listener_;
  std::shared_ptr<P2pSignalingTransport> transport_;
  std::map<std::string, std::shared_ptr<Transaction>> transactions_;
  std::weak_ptr<P2pStatistics> statistics_;
  const std::vector<std::string> disabled_retransmit_methods_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  // An OnTerminated notice is posted and has not run yet.
  bool terminated_notice_pending_ = false;
};

}  // namespace zuv::p2p
