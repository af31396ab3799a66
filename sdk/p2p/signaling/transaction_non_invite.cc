// The non-INVITE client and server transactions of the transaction manager
// ("bye", "cancel", "update", "keepalive", "message" and any other method
// but "invite" and "ack"). There is no provisional stage: only final
// responses (200-699) are sent, matched and delivered.

#include <algorithm>
#include <utility>

#include "rtc_base/checks.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/p2p/signaling/transaction_manager.h"

namespace zuv::p2p {

namespace sdk_thread = ::zuv::base::sdk_thread;

namespace {

// Covers both ends of the range: 200 and 699 count as final, 100 and 700 do not.
bool IsNonInviteFinal(int32_t status) {
  return status >= 200 && status <= 699;
}

}  // namespace

// Refuses a request for which a client transaction is already found, so one request cannot run two
// retransmission schedules. The result only says whether the transaction was started; the answer
// comes later through ProcessNonInviteResponse.
int32_t TransactionManager::SendNonInviteRequest(SignalingMessagePtr req, int32_t timeout_ms) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(req);
  if (Find(req, TransactionKind::kNonInviteClient)) return kRefused;
  if (!CanInsert(req, "SendNonInviteRequest", /*outgoing=*/true)) return kRefused;
  auto transaction = std::make_shared<Transaction>(TransactionKind::kNonInviteClient, req);
  const base::P2pSignalingConfig config = base::GetP2pSignalingConfig();
  // Retransmission is on unless the request's method is listed as disabled; a listed method takes
  // the branch that hands the request to the transport a single time.
  const bool retransmit = std::find(disabled_retransmit_methods_.begin(),
                                    disabled_retransmit_methods_.end(),
                                    req->method) == disabled_retransmit_methods_.end();
  if (retransmit) {
    // The message's expiry bounds its repetitions, not its transaction.
    const int32_t deadline_ms = timeout_ms > 0 ? timeout_ms : SignalingTimerMs(config.timer_f);
    StartRetransmit(transaction, req, TransactionState::kProceeding,
                    SignalingTimerMs(config.timer_e), SignalingTimerMs(config.timer_2), deadline_ms);
  } else {
    SendToTransport(req);
  }
  // Uses timer_f even when timeout_ms is given: with timeout_ms 3000, repetitions are bounded by
  // 3000 while this timer keeps its own length.
  ArmReleaseTimer(RTC_FROM_HERE, transaction, SignalingTimerMs(config.timer_f),
                  StateBit(TransactionState::kProceeding));
  transaction->state = TransactionState::kProceeding;
  Insert(transaction);
  return kAccepted;
}

void TransactionManager::ProcessNonInviteResponse(SignalingMessagePtr rsp) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(rsp);
  // Repeated final responses find the transaction completed and are dropped.
  std::shared_ptr<Transaction> transaction =
      Find(rsp, TransactionKind::kNonInviteClient, TransactionState::kProceeding);
  // A status of 180 returns here and leaves the state at kProceeding, so a later 200 still finds
  // the transaction.
  if (!transaction || !IsNonInviteFinal(rsp->status_code)) return;
  // Leaving kProceeding before Deliver means a repeated answer no longer matches the lookup above,
  // even one that arrives while the listener is running.
  transaction->state = TransactionState::kCompleted;
  transaction->final_response = rsp;
  ArmReleaseTimer(RTC_FROM_HERE, transaction,
                  SignalingTimerMs(base::GetP2pSignalingConfig().timer_k), kAnyState);
  Deliver(std::move(rsp));
}

void TransactionManager::ProcessNonInviteRequest(SignalingMessagePtr req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(req);
  std::shared_ptr<Transaction> transaction = Find(req, TransactionKind::kNonInviteServer);
  if (!transaction) {
    if (!CanInsert(req, "ProcessNonInviteRequest", /*outgoing=*/false)) return;
    transaction = std::make_shared<Transaction>(TransactionKind::kNonInviteServer, req);
  }
  switch (transaction->state) {
    case TransactionState::kIdle:
      // With no live listener the new transaction is dropped before Insert, so a repetition of the
      // request starts again from the beginning.
      if (!ListenerAlive()) return;
      // State and insertion must precede Deliver: a listener that answers from inside the call
      // reaches SendNonInviteResponse, which looks for a transaction in kProceeding.
      transaction->state = TransactionState::kProceeding;
      Insert(transaction);
      Deliver(req);
      ArmReleaseTimer(RTC_FROM_HERE, transaction,
                      SignalingTimerMs(base::GetP2pSignalingConfig().timer_f),
                      StateBit(TransactionState::kProceeding));
      return;
    case TransactionState::kCompleted:
      // The peer repeated its request: the answer was lost.
      if (transaction->final_response) SendToTransport(transaction->final_response);
      return;
    // A repetition that arrives while the listener is still working on the first one is absorbed:
    // no second delivery and no answer yet.
    case TransactionState::kCalling:
    case TransactionState::kProceeding:
    case TransactionState::kConfirmed:
    case TransactionState::kTerminated:
      return;
  }
}

int32_t TransactionManager::SendNonInviteResponse(SignalingMessagePtr rsp) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(rsp);
  // Once a final response has been sent the state is kCompleted, so a second answer to the same
  // request finds nothing and is refused.
  std::shared_ptr<Transaction> transaction =
      Find(rsp, TransactionKind::kNonInviteServer, TransactionState::kProceeding);
  if (!transaction) return kRefused;
  // A non-final status such as 100 is accepted but not sent, and the transaction stays open for
  // the final one.
  if (!IsNonInviteFinal(rsp->status_code)) return kAccepted;
  // Sent once; a repeated request gets it again.
  SendToTransport(rsp);
  // Kept for the kCompleted branch of ProcessNonInviteRequest, which resends this object when the
  // request comes again.
  transaction->final_response = rsp;
  transaction->state = TransactionState::kCompleted;
  ArmReleaseTimer(RTC_FROM_HERE, transaction,
                  SignalingTimerMs(base::GetP2pSignalingConfig().timer_j),
                  StateBit(TransactionState::kCompleted));
  return kAccepted;
}

}  // namespace zuv::p2p
