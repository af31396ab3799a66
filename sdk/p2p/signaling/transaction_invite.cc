// The INVITE client and server transactions of the transaction manager.
// The client resends its INVITE until every configured device of the callee
// has sent a provisional response (a relay forks the INVITE to all of them);
// the server resends a final response of any class until the ACK arrives.

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/p2p/signaling/transaction_manager.h"

namespace zuv::p2p {

namespace sdk_thread = ::zuv::base::sdk_thread;

namespace {

// Response classes; a status outside 100-699 belongs to none.
bool IsInviteProvisional(int32_t status) {
  return status >= 100 && status <= 199;
}
// A provisional response that counts a ringing device (not 100).
bool IsInviteRinging(int32_t status) {
  return status >= 101 && status <= 199;
}
bool IsInviteFinal(int32_t status) {
  return status >= 200 && status <= 699;
}

SignalingUser PeerAsUser(const vela::media::P2pCalleeConfig::Peer& peer) {
  return SignalingUser{peer.uid, peer.domain, peer.nick, peer.did, peer.ua};
}

}  // namespace

int32_t TransactionManager::SendInviteRequest(SignalingMessagePtr invite_req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(invite_req);
  if (Find(invite_req, TransactionKind::kInviteClient)) return kRefused;
  if (!CanInsert(invite_req, "SendInviteRequest", /*outgoing=*/true)) return kRefused;
  auto transaction = std::make_shared<Transaction>(TransactionKind::kInviteClient, invite_req);

  // Every configured device of the callee must ring before the INVITE
  // stops being repeated.
  const std::vector<vela::media::P2pCalleeConfig::Peer> peers =
      vela::media::GetMvxConfig(config_)->GetP2pCalleeConfig().peers;
  int64_t expected = 0;
  for (const vela::media::P2pCalleeConfig::Peer& peer : peers) {
    if (peer.uid == invite_req->to.uid && peer.domain == invite_req->to.domain) {
      ++expected;
    } else if (rtc::LogCheckLevel(rtc::LS_WARNING)) {
      VELA_LOG_T(WARNING) << "SendInviteRequest" << ": " << "Invalid config peer: "
                          << PartyJsonMembers(PeerAsUser(peer));
    }
  }
  transaction->expected_responders = expected;

  const base::P2pSignalingConfig config = base::GetP2pSignalingConfig();
  StartRetransmit(transaction, invite_req, TransactionState::kCalling,
                  SignalingTimerMs(config.timer_a), SignalingTimerMs(config.timer_2),
                  SignalingTimerMs(config.timer_b));
  ArmReleaseTimer(RTC_FROM_HERE, transaction, SignalingTimerMs(config.timer_b),
                  StateBit(TransactionState::kCalling) | StateBit(TransactionState::kProceeding) |
                      StateBit(TransactionState::kCompleted),
                  ReleaseAction::kReleaseThenTimeout);
  transaction->state = TransactionState::kCalling;
  Insert(transaction);
  return kAccepted;
}

void TransactionManager::ProcessInviteResponse(SignalingMessagePtr invite_rsp) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(invite_rsp);
  std::shared_ptr<Transaction> transaction = Find(invite_rsp, TransactionKind::kInviteClient);
  if (!transaction) return;
  const int32_t status = invite_rsp->status_code;
  switch (transaction->state) {
    case TransactionState::kCalling:
    case TransactionState::kProceeding:
      if (IsInviteProvisional(status)) {
        if (transaction->state == TransactionState::kCalling && IsInviteRinging(status)) {
          // A 100 counts no device.
          if (transaction->expected_responders == 0) {
            transaction->state = TransactionState::kProceeding;
          } else {
            std::vector<SignalingUser>& responders = transaction->responders;
            const std::string& did = invite_rsp->to.did;
            if (std::none_of(responders.begin(), responders.end(),
                             [&did](const SignalingUser& user) { return user.did == did; })) {
              responders.push_back(invite_rsp->to);
            }
            if (static_cast<int64_t>(responders.size()) >= transaction->expected_responders)
              transaction->state = TransactionState::kProceeding;
          }
        }
        Deliver(std::move(invite_rsp));
      } else if (IsInviteFinal(status) && ListenerAlive()) {
        transaction->state = TransactionState::kCompleted;
        transaction->final_response = invite_rsp;
        Deliver(std::move(invite_rsp));
      }
      return;
    case TransactionState::kConfirmed:
      // The ACK was lost: answer the repeated final response with it again.
      if (IsInviteFinal(status) && transaction->ack) SendToTransport(transaction->ack);
      return;
    case TransactionState::kIdle:
    case TransactionState::kCompleted:
    case TransactionState::kTerminated:
      return;
  }
}

int32_t TransactionManager::SendAckRequest(SignalingMessagePtr ack_req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(ack_req);
  std::shared_ptr<Transaction> transaction =
      Find(ack_req, TransactionKind::kInviteClient, TransactionState::kCompleted);
  if (!transaction) return kRefused;
  SendToTransport(ack_req);
  transaction->state = TransactionState::kConfirmed;
  transaction->ack = ack_req;
  ArmReleaseTimer(RTC_FROM_HERE, transaction,
                  SignalingTimerMs(base::GetP2pSignalingConfig().timer_d),
                  StateBit(TransactionState::kConfirmed));
  return kAccepted;
}

void TransactionManager::ProcessInviteRequest(SignalingMessagePtr invite_req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(invite_req);
  std::shared_ptr<Transaction> transaction = Find(invite_req, TransactionKind::kInviteServer);
  if (!transaction) {
    if (!CanInsert(invite_req, "ProcessInviteRequest", /*outgoing=*/false)) return;
    transaction = std::make_shared<Transaction>(TransactionKind::kInviteServer, invite_req);
  }
  switch (transaction->state) {
    case TransactionState::kIdle:
      if (!ListenerAlive()) return;
      transaction->state = TransactionState::kProceeding;
      Insert(transaction);
      Deliver(invite_req);
      ArmReleaseTimer(RTC_FROM_HERE, transaction,
                      SignalingTimerMs(base::GetP2pSignalingConfig().timer_b),
                      StateBit(TransactionState::kProceeding), ReleaseAction::kTimeoutThenRelease);
      return;
    case TransactionState::kProceeding:
      // A repeated INVITE: the ringing answer may have been lost.
      if (transaction->provisional_response) SendToTransport(transaction->provisional_response);
      return;
    case TransactionState::kCompleted:
      if (transaction->final_response) SendToTransport(transaction->final_response);
      return;
    case TransactionState::kCalling:
    case TransactionState::kConfirmed:
    case TransactionState::kTerminated:
      return;
  }
}

int32_t TransactionManager::SendInviteResponse(SignalingMessagePtr invite_rsp) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(invite_rsp);
  std::shared_ptr<Transaction> transaction =
      Find(invite_rsp, TransactionKind::kInviteServer, TransactionState::kProceeding);
  if (!transaction) return kRefused;
  const int32_t status = invite_rsp->status_code;
  if (IsInviteProvisional(status)) {
    // Not repeated on a schedule; a repeated INVITE gets it again.
    transaction->provisional_response = invite_rsp;
    SendToTransport(std::move(invite_rsp));
    return kAccepted;
  }
  if (!IsInviteFinal(status)) return kAccepted;
  transaction->final_response = invite_rsp;
  transaction->state = TransactionState::kCompleted;
  const base::P2pSignalingConfig config = base::GetP2pSignalingConfig();
  StartRetransmit(transaction, std::move(invite_rsp), TransactionState::kCompleted,
                  SignalingTimerMs(config.timer_g), SignalingTimerMs(config.timer_2),
                  SignalingTimerMs(config.timer_h));
  ArmReleaseTimer(RTC_FROM_HERE, transaction, SignalingTimerMs(config.timer_h),
                  StateBit(TransactionState::kCompleted));
  return kAccepted;
}

void TransactionManager::ProcessAckRequest(SignalingMessagePtr ack_req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(ack_req);
  // A repeated ACK, or one before any final response, finds nothing.
  std::shared_ptr<Transaction> transaction =
      Find(ack_req, TransactionKind::kInviteServer, TransactionState::kCompleted);
  if (!transaction) return;
  transaction->state = TransactionState::kConfirmed;
  Deliver(std::move(ack_req));
  // Armed also without a listener: nothing else would release a confirmed
  // transaction.
  ArmReleaseTimer(RTC_FROM_HERE, transaction,
                  SignalingTimerMs(base::GetP2pSignalingConfig().timer_i),
                  StateBit(TransactionState::kConfirmed));
}

}  // namespace zuv::p2p
