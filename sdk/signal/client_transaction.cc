/*
 * Carries one request to the pool and turns what follows, an acknowledgement or the end of its
 * life time, into a single outcome for the caller. Send makes the first attempt at once, then
 * queues repetitions and the time-out on routine_thread_; every queued step holds the transaction
 * weakly and checks closed_ before acting. An answer passes from the pool through the
 * ack_delivered_ gate to the receive step, which closes the transaction, calls the caller and
 * posts Finish. Finish empties the queue and has the manager destroy the transaction. Reliable
 * mode replaces the timers with a stored send that Resend() repeats.
 */
#include "sdk/signal/client_transaction.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/signal/signal_pool_port.h"
#include "sdk/signal/transaction_manager.h"

namespace zuv::signal {

ClientTransaction::ClientTransaction(std::shared_ptr<SignalPoolPort> pool,
                                     std::weak_ptr<TransactionManager> manager,
                                     const std::string& transaction_id,
                                     const ClientTransactionOptions& options,
                                     std::shared_ptr<vela::media::MvxConfig> config,
                                     const std::shared_ptr<SignalRuntime>& runtime)
    : config_(std::move(config)),
      thread_proxy_(runtime->CreateRunner("ClientTransaction")),
      routine_thread_(runtime->CreateRunner("ClientTransaction")),
      transport_pool_(std::move(pool)),
      transaction_manager_(std::move(manager)),
      registered_id_(transaction_id),
      transaction_id_(transaction_id),
      options_(options) {
  // Read once, so a later configuration change cannot switch a running transaction between timers
  // and Resend().
  reliable_ = ReliableMode();
  VELA_LOG(INFO) << "ClientTransaction::ctor, transaction_id=" << transaction_id_;
}

ClientTransaction::~ClientTransaction() {
  VELA_LOG(INFO) << "ClientTransaction::~dtor, transaction_id=" << transaction_id_
                 << ", transport use count=" << transport_pool_.use_count();
}

// All three flags are needed; with any of them off, the timed schedule is used.
bool ClientTransaction::ReliableMode() const {
  auto link = vela::media::GetMvxConfig(config_)->GetLinkClientConfig();
  return link.enable && link.enable_reliable && link.no_transaction_over_reliable;
}

bool ClientTransaction::reliable_mode() const {
  return reliable_;
}

int ClientTransaction::Send(const SignalMessage& message, SignalAckCallback on_ack) {
  return Send(message, std::move(on_ack), TimeoutCallback(), std::string());
}

int ClientTransaction::Send(const SignalMessage& message,
                            SignalAckCallback on_ack,
                            const std::string& transport_id) {
  return Send(message, std::move(on_ack), TimeoutCallback(), transport_id);
}

int ClientTransaction::Send(const SignalMessage& message,
                            SignalAckCallback on_ack,
                            TimeoutCallback on_timeout,
                            const std::string& transport_id) {
  RTC_CHECK(routine_thread_->IsCurrent()) << "routine_thread_->IsCurrentThread()";
  // The call still returns 0 and neither callback will run, so a caller cannot take 0 as a promise
  // of an outcome.
  if (closed_.load() > 0) {
    VELA_LOG(INFO) << "transaction is closed, nothing sent, transaction_id=" << transaction_id_
                   << ", event=" << message.event;
    return 0;
  }
  SignalMessage effective = message;
  // A message without a tid gets the transaction's own. A message that has one imposes it, and
  // from then on it is used for logs and time-outs, while registered_id_ keeps the id the manager
  // knows.
  if (effective.tid.empty())
    effective.tid = transaction_id_;
  else
    transaction_id_ = effective.tid;

  std::weak_ptr<ClientTransaction> weak = weak_from_this();

  // The caller's callback runs on the transaction's thread: at once when the
  // acknowledgement arrives there, else posted with a copy.
  auto bound = std::make_shared<SignalAckCallback>(std::move(on_ack));
  // This closure is copied into the steps below; sharing the callback through a pointer means that
  // moving it out in one copy empties it for all.
  auto deliver = [weak, bound](const SignalMessage& ack) {
    auto self = weak.lock();
    if (!self || !*bound) return;
    if (self->thread_proxy_->IsCurrent()) {
      (*bound)(ack);
      return;
    }
    SignalAckCallback cb = std::move(*bound);
    *bound = nullptr;
    self->thread_proxy_->Post(RTC_FROM_HERE, [cb = std::move(cb), ack]() { cb(ack); });
  };

  auto receive = [weak, deliver, transport_id](const SignalMessage& ack) {
    auto self = weak.lock();
    if (!self) return;
    if (self->closed_.load() >= 1) {
      VELA_LOG(INFO) << "ignore received message, because transaction is closed, transaction_id="
                     << self->transaction_id_ << ", event=" << ack.event;
      return;
    }
    // Closing comes before delivery, so the callback already sees closed() as true and a
    // repetition that is still queued sends nothing.
    ++self->closed_;
    VELA_LOG(INFO) << "recv message, transaction_id=" << self->transaction_id_ << ", event=" << ack.event
                   << ", transport id=" << transport_id;
    deliver(ack);
    // The transaction stays registered for wait_finish_time after the answer.
    self->routine_thread_->Post(
        RTC_FROM_HERE,
        [weak]() {
          if (auto s = weak.lock()) s->Finish();
        },
        self->options_.wait_finish_time);
  };

  // At most one acknowledgement ever reaches the receive step.
  auto ack_cb = [weak, receive](const SignalMessage& ack) {
    auto self = weak.lock();
    if (!self || self->ack_delivered_) return;
    self->ack_delivered_ = true;
    receive(ack);
  };

  // Returns false only when the transaction is gone or closed. A send the pool rejects is logged
  // and still gives true, so the next repetition acts as its retry.
  auto send_step = [weak, transport_id, effective, ack_cb]() -> bool {
    auto self = weak.lock();
    if (!self || self->closed_.load() >= 1) return false;
    VELA_LOG(INFO) << "sending message, transaction_id=" << self->transaction_id_
                   << ", event=" << effective.event << ", transport id=" << transport_id;
    int rv = self->transport_pool_ ? self->transport_pool_->Send(effective, ack_cb, transport_id) : -1;
    if (rv != 0) {
      VELA_LOG(WARNING) << "send message failed, transaction_id=" << self->transaction_id_
                        << ", event=" << effective.event;
    }
    return true;
  };

  send_step();

  if (reliable_) {
    // Without timers on_timeout is not used in this mode. Resend() after closing does nothing,
    // because the stored step checks closed_ first.
    resend_ = [send_step]() { send_step(); };
    return 0;
  }

  // Retransmissions at d1, d1+d2, ..., d1+...+d(n-1); the last interval only
  // ends the schedule.
  auto intervals = std::make_shared<std::vector<int32_t>>(options_.intervals);
  // With {500, 500, 500} the first send is at 0; index 0 repeats it at 500 and, as 0 + 2 < 3,
  // queues index 1 for 1000; there 1 + 2 < 3 fails and the chain ends. Fewer than two intervals
  // give no repetition.
  if (intervals->size() >= 2) {
    auto schedule = std::make_shared<std::function<void(size_t)>>();
    // The function must reach itself to queue the next step. A strong pointer inside it would form
    // a cycle and never be freed, so the transaction's schedule_keepalive_ is the lasting owner.
    std::weak_ptr<std::function<void(size_t)>> weak_schedule = schedule;
    *schedule = [weak, intervals, send_step, weak_schedule](size_t index) {
      auto self = weak.lock();
      if (!self) return;
      self->routine_thread_->Post(
          RTC_FROM_HERE,
          [intervals, send_step, index, weak_schedule]() {
            if (!send_step()) return;
            auto next = weak_schedule.lock();
            if (next && index + 2 < intervals->size()) (*next)(index + 1);
          },
          (*intervals)[index]);
    };
    schedule_keepalive_ = schedule;
    (*schedule)(0);
  }

  auto on_timeout_shared = std::make_shared<TimeoutCallback>(std::move(on_timeout));
  routine_thread_->Post(
      RTC_FROM_HERE,
      [weak, effective, ack_cb, on_timeout_shared, transport_id]() {
        auto self = weak.lock();
        if (!self || self->closed_.load() >= 1) return;
        if (self->transport_pool_)
          self->transport_pool_->ClearCachedMessageForTransaction(transport_id, self->transaction_id_);
        // A caller that gave a time-out callback gets that one instead of an acknowledgement; the
        // others receive a made-up answer with the arguments "error" and "timeout" through their
        // normal callback.
        if (*on_timeout_shared) {
          VELA_LOG(WARNING) << "transaction timeout, transaction_id=" << self->transaction_id_
                            << ", event=" << effective.event << ", transport id=" << transport_id
                            << ", on_timeout callback";
          ++self->closed_;
          TimeoutCallback cb = std::move(*on_timeout_shared);
          *on_timeout_shared = nullptr;
          cb();
        } else {
          VELA_LOG(WARNING) << "transaction timeout, transaction_id=" << self->transaction_id_
                            << ", event=" << effective.event << ", transport id=" << transport_id;
          SignalMessage timeout_ack{self->transaction_id_, effective.event,
                                    {sio::string_message::create("error"),
                                     sio::string_message::create("timeout")}};
          // Goes through the same gate as a real answer, so the receive step closes the
          // transaction and posts Finish itself. The Finish posted below is then a second one,
          // which the first drops by clearing the queue.
          ack_cb(timeout_ack);
          ++self->closed_;
        }
        if (auto again = weak.lock()) {
          again->routine_thread_->Post(
              RTC_FROM_HERE,
              [weak]() {
                if (auto s = weak.lock()) s->Finish();
              },
              again->options_.wait_finish_time);
        }
      },
      options_.life_time);
  return 0;
}

// Has an effect only after a Send in reliable mode; otherwise nothing is stored and it still
// returns 0.
int ClientTransaction::Resend() {
  if (resend_) resend_();
  return 0;
}

std::string ClientTransaction::TransactionId() {
  RTC_CHECK(routine_thread_->IsCurrent()) << "routine_thread_->IsCurrentThread()";
  return transaction_id_;
}

int ClientTransaction::Finish() {
  RTC_CHECK(routine_thread_->IsCurrent()) << "routine_thread_->IsCurrentThread()";
  ++closed_;
  // Cancels the repetitions and the time-out still queued. A caller waiting for an outcome gets
  // none when Finish is called early.
  routine_thread_->Clear();
  schedule_keepalive_.reset();
  // The manager may hold the last reference; this one keeps the object alive until the method
  // returns.
  auto keep = shared_from_this();
  if (auto manager = transaction_manager_.lock()) manager->DestroyClientTransaction(registered_id_);
  return 0;
}

}  // namespace zuv::signal
