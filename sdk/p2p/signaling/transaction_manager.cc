#include "sdk/p2p/signaling/transaction_manager.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/stats_vocabulary.h"

namespace zuv::p2p {

namespace sdk_thread = ::zuv::base::sdk_thread;

namespace {

using ::zuv::base::SdkThread;

const std::string& SendAction() {
  static const std::string action(kValueEventSignalingActionSend);
  return action;
}

const std::string& RecvAction() {
  static const std::string action(kValueEventSignalingActionRecv);
  return action;
}

}  // namespace

bool TransactionManager::TransactionInfoLogging() {
  return rtc::LogCheckLevel(rtc::LS_INFO);
}

Transaction::Transaction(TransactionKind kind, std::shared_ptr<const SignalingMessage> request)
    : kind(kind) {
  RTC_CHECK(request);
  key = MakeTransactionKey(*request);
  this->request = std::move(request);
}

std::shared_ptr<TransactionManager> TransactionManager::Create(
    std::weak_ptr<TransactionObserver> listener,
    std::shared_ptr<P2pSignalingTransport> transport,
    std::weak_ptr<P2pStatistics> statistics,
    std::vector<std::string> disabled_retransmit_methods,
    std::shared_ptr<vela::media::MvxConfig> config) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(transport);
  VELA_LOG(INFO) << "TransactionManager::Create";
  std::shared_ptr<TransactionManager> manager(
      new TransactionManager(std::move(listener), transport, std::move(statistics),
                             std::move(disabled_retransmit_methods), std::move(config)));
  transport->SetReceiver(manager);
  return manager;
}

TransactionManager::TransactionManager(std::weak_ptr<TransactionObserver> listener,
                                       std::shared_ptr<P2pSignalingTransport> transport,
                                       std::weak_ptr<P2pStatistics> statistics,
                                       std::vector<std::string> disabled_retransmit_methods,
                                       std::shared_ptr<vela::media::MvxConfig> config)
    : listener_(std::move(listener)),
      transport_(std::move(transport)),
      statistics_(std::move(statistics)),
      disabled_retransmit_methods_(std::move(disabled_retransmit_methods)),
      config_(std::move(config)) {
  VELA_LOG_T(INFO) << "TransactionManager::ctor";
}

TransactionManager::~TransactionManager() {
  VELA_LOG_T(INFO) << "TransactionManager::dtor";
}

int32_t TransactionManager::SendSignaling(std::shared_ptr<const SignalingMessage> signaling,
                                          int32_t timeout_ms) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(signaling);
  if (signaling->type == SIGNALING_TYPE_REQUEST) {
    if (signaling->method == kMethodInvite) return SendInviteRequest(std::move(signaling));
    if (signaling->method == kMethodAck) return SendAckRequest(std::move(signaling));
    return SendNonInviteRequest(std::move(signaling), timeout_ms);
  }
  if (signaling->type == SIGNALING_TYPE_RESPONSE) {
    if (signaling->method == kMethodInvite) return SendInviteResponse(std::move(signaling));
    return SendNonInviteResponse(std::move(signaling));
  }
  return kNotAMessage;
}

void TransactionManager::OnReceiveSignaling(const SignalingMessage& message) {
  // Any thread: only the weak self-reference and the message are touched.
  const size_t bytes = SignalingMessageTextBytes(message);
  if (bytes > kMaxSignalingMessageBytes) {
    VELA_LOG_T(ERROR) << "OnReceiveSignaling: dropped a " << SignalingMessageName(message)
                      << " record of " << bytes << " bytes of text (at most "
                      << kMaxSignalingMessageBytes << ")";
    return;
  }
  if (TransactionInfoLogging()) {
    VELA_LOG_T(INFO) << "TraceSignaling, Receive=" << SignalingMessageToString(message);
  }
  auto copy = std::make_shared<const SignalingMessage>(message);
  SdkThread::Post(RTC_FROM_HERE, [weak_self = weak_from_this(), copy = std::move(copy)]() mutable {
    if (std::shared_ptr<TransactionManager> self = weak_self.lock())
      self->HandleReceived(std::move(copy));
  });
}

void TransactionManager::HandleReceived(SignalingMessagePtr signaling) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (std::shared_ptr<P2pStatistics> statistics = statistics_.lock())
    statistics->RecordSignaling(RecvAction(), *signaling);
  if (signaling->type == SIGNALING_TYPE_REQUEST) {
    if (signaling->method == kMethodInvite) {
      ProcessInviteRequest(std::move(signaling));
    } else if (signaling->method == kMethodAck) {
      ProcessAckRequest(std::move(signaling));
    } else {
      ProcessNonInviteRequest(std::move(signaling));
    }
  } else if (signaling->type == SIGNALING_TYPE_RESPONSE) {
    if (signaling->method == kMethodInvite) {
      ProcessInviteResponse(std::move(signaling));
    } else {
      ProcessNonInviteResponse(std::move(signaling));
    }
  }
  // Anything else is dropped.
}

void TransactionManager::StopRetransmitForCall(const std::string& call_id) {
  bool resend_opt = false;
  bool resend_opt_read = false;
  for (const auto& [key, transaction] : transactions_) {
    if (transaction->kind != TransactionKind::kInviteClient &&
        transaction->kind != TransactionKind::kNonInviteClient) {
      continue;
    }
    const SignalingMessage& request = *transaction->request;
    if (request.call_id != call_id || request.type != SIGNALING_TYPE_REQUEST) continue;
    if (!resend_opt_read) {
      resend_opt = vela::media::GetMvxConfig(config_)->GetConnectionTrialConfig().p2p_signaling_resend_opt;
      resend_opt_read = true;
    }
    if (resend_opt && request.method == kMethodBye) {
      transaction->retransmit_enabled = true;
      if (TransactionInfoLogging()) {
        VELA_LOG_T(INFO) << "TraceSignaling, keep Retransmit " << SignalingMessageToString(request);
      }
    } else {
      transaction->retransmit_enabled = false;
      if (TransactionInfoLogging()) {
        VELA_LOG_T(INFO) << "TraceSignaling, Stop Retransmit=" << SignalingMessageToString(request);
      }
    }
  }
}

std::shared_ptr<Transaction> TransactionManager::FindTransaction(const std::string& key) const {
  auto it = transactions_.find(key);
  return it == transactions_.end() ? nullptr : it->second;
}

size_t TransactionManager::transaction_count() const {
  return transactions_.size();
}

std::shared_ptr<Transaction> TransactionManager::Find(const SignalingMessagePtr& signaling) const {
  RTC_CHECK(signaling);
  return FindTransaction(MakeTransactionKey(*signaling));
}

std::shared_ptr<Transaction> TransactionManager::Find(const SignalingMessagePtr& signaling,
                                                      TransactionKind kind) const {
  std::shared_ptr<Transaction> transaction = Find(signaling);
  return transaction && transaction->kind == kind ? transaction : nullptr;
}

std::shared_ptr<Transaction> TransactionManager::Find(const SignalingMessagePtr& signaling,
                                                      TransactionKind kind,
                                                      TransactionState state) const {
  std::shared_ptr<Transaction> transaction = Find(signaling, kind);
  return transaction && transaction->state == state ? transaction : nullptr;
}

bool TransactionManager::CanInsert(const SignalingMessagePtr& signaling,
                                   const char* operation,
                                   bool outgoing) const {
  const char* outcome = outgoing ? "refused" : "dropped";
  if (std::shared_ptr<Transaction> holder = Find(signaling)) {
    // A response to either would reach the wrong state machine.
    VELA_LOG_T(WARNING) << operation << ": " << outcome << " " << SignalingMessageName(*signaling)
                        << ", key " << holder->key << " belongs to a transaction of kind "
                        << static_cast<int>(holder->kind);
    return false;
  }
  if (transactions_.size() >= kMaxTransactions) {
    VELA_LOG_T(ERROR) << operation << ": " << outcome << " " << SignalingMessageName(*signaling)
                      << ", the table holds " << transactions_.size()
                      << " transactions (at most " << kMaxTransactions << ")";
    return false;
  }
  return true;
}

void TransactionManager::Insert(const std::shared_ptr<Transaction>& transaction) {
  // One per key: a present transaction stays.
  transactions_.emplace(transaction->key, transaction);
}

void TransactionManager::SendToTransport(SignalingMessagePtr signaling) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const std::shared_ptr<P2pSignalingTransport>& transport = transport_;
  RTC_CHECK(signaling && transport);
  if (TransactionInfoLogging()) {
    VELA_LOG_T(INFO) << "TraceSignaling, Send=" << SignalingMessageToString(*signaling);
  }
  if (std::shared_ptr<P2pStatistics> statistics = statistics_.lock())
    statistics->RecordSignaling(SendAction(), *signaling);
  SdkThread::Post2App(
      "SendToTransport",
      [transport, signaling, weak_self = weak_from_this(),
       address = vela::base::AddressText(this)] {
        std::string label = "Send " + SignalingMessageName(*signaling) + " to transport";
        // The callback may run on any thread: it only asks whether the
        // manager still lives, never takes a reference to it.
        transport->Send(
            *signaling, [] {},
            [label = std::move(label), weak_self, address](int32_t code, const std::string& message) {
              if (weak_self.expired()) return;
              VELA_LOG(WARNING) << address << ": " << label << " failure, error_code:" << code
                                << ", error_msg:" << message;
            });
      });
}

void TransactionManager::StartRetransmit(const std::shared_ptr<Transaction>& transaction,
                                         SignalingMessagePtr signaling,
                                         TransactionState expected_state,
                                         int32_t interval_ms,
                                         int32_t cap_ms,
                                         int32_t deadline_ms) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(signaling);
  SendToTransport(signaling);
  const int64_t deadline_at = SdkThread::NowMs() + deadline_ms;
  // Returns true to end the schedule.
  auto tick = [weak_self = weak_from_this(), weak_transaction = std::weak_ptr<Transaction>(transaction),
               signaling, expected_state]() -> bool {
    std::shared_ptr<TransactionManager> self = weak_self.lock();
    std::shared_ptr<Transaction> transaction = weak_transaction.lock();
    // A response, an acknowledgement or a release moved the state on.
    if (!self || !transaction || transaction->state != expected_state) return true;
    if (transaction->retransmit_enabled) {
      self->SendToTransport(signaling);
      return false;
    }
    if (TransactionInfoLogging()) {
      VELA_LOG(INFO) << vela::base::AddressText(self.get())
                     << ": TraceSignaling, cancel=" << SignalingMessageToString(*signaling);
    }
    return true;
  };
  SdkThread::PostWithBackoff(RTC_FROM_HERE, std::move(tick), interval_ms, cap_ms, deadline_at);
}

void TransactionManager::ArmReleaseTimer(const rtc::Location& posted_from,
                                         const std::shared_ptr<Transaction>& transaction,
                                         int32_t delay_ms,
                                         StateSet states,
                                         ReleaseAction action) {
  SdkThread::PostDelayed(
      posted_from,
      [weak_self = weak_from_this(), weak_transaction = std::weak_ptr<Transaction>(transaction),
       states, action] {
        std::shared_ptr<TransactionManager> self = weak_self.lock();
        std::shared_ptr<Transaction> transaction = weak_transaction.lock();
        if (!self || !transaction || transaction->state == TransactionState::kTerminated) return;
        if ((states & StateBit(transaction->state)) == 0) return;
        self->OnReleaseTimer(transaction, action);
      },
      delay_ms);
}

void TransactionManager::OnReleaseTimer(const std::shared_ptr<Transaction>& transaction,
                                        ReleaseAction action) {
  switch (action) {
    case ReleaseAction::kRelease:
      ReleaseTransaction(transaction);
      return;
    case ReleaseAction::kReleaseThenTimeout: {
      const bool answered = transaction->state != TransactionState::kCalling &&
                            transaction->state != TransactionState::kProceeding;
      ReleaseTransaction(transaction);
      if (!answered) TellInviteTimeout(transaction->request);
      return;
    }
    case ReleaseAction::kTimeoutThenRelease:
      TellInviteTimeout(transaction->request);
      // An answer given now (a final response) keeps the transaction for
      // its retransmissions and timer H.
      if (transaction->state == TransactionState::kProceeding) ReleaseTransaction(transaction);
      return;
  }
}

void TransactionManager::ReleaseTransaction(const std::shared_ptr<Transaction>& transaction) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!transaction) return;
  transaction->state = TransactionState::kTerminated;
  auto it = transactions_.find(transaction->key);
  if (it != transactions_.end() && it->second == transaction) transactions_.erase(it);
  if (!transactions_.empty() || terminated_notice_pending_) return;
  // One notice per emptying; a table refilled before it runs is not empty
  // any more, and its next emptying posts again.
  terminated_notice_pending_ = true;
  SdkThread::Post(RTC_FROM_HERE, [weak_self = weak_from_this(), listener = listener_] {
    std::shared_ptr<TransactionManager> self = weak_self.lock();
    if (!self) return;
    self->terminated_notice_pending_ = false;
    if (!self->transactions_.empty()) return;
    if (std::shared_ptr<TransactionObserver> observer = listener.lock()) observer->OnTerminated();
  });
}

void TransactionManager::Deliver(SignalingMessagePtr signaling) {
  if (std::shared_ptr<TransactionObserver> observer = listener_.lock())
    observer->OnReceiveSignaling(std::move(signaling));
}

void TransactionManager::TellInviteTimeout(SignalingMessagePtr invite) {
  if (std::shared_ptr<TransactionObserver> observer = listener_.lock())
    observer->OnInviteTimeout(std::move(invite));
}

}  // namespace zuv::p2p
