// Relogin on transports that connect after the join, and migration to new
// servers with "rejoin-login".
#include <errno.h>
#include <stdlib.h>

#include <limits>
#include <utility>

#include <json/value.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/signal/client_transaction.h"
#include "sdk/signal/conference_dialog.h"
#include "sdk/signal/refresh_ticket_dialog.h"
#include "sdk/signal/signal_callbacks.h"
#include "sdk/signal/signal_client_util.h"
#include "sdk/signal/sio_message_json.h"
#include "sdk/signal/transaction_manager.h"

namespace zuv::signal {

// Brings transports that connect after the login back into the conference, and moves a joined
// conference to new servers. A late transport either presents the ticket through a transaction or,
// for the link client, sends a relogin without a ticket straight through the pool, with attempts
// spaced by ack_delay_ms_. A migration checks the token, asks the pool to connect, logs in once a
// transport is announced, and ends by an answer or by one of two timeouts. Acknowledgement
// handlers and delayed tasks hold the dialog weakly and check its current state before acting,
// because another transport may have settled the matter meanwhile.
void ConferenceDialog::ReloginOnTransport(const std::string& transport_id) {
  if (link_client_enabled_)
    SendLinkClientReloginMessage(transport_id);
  else
    SendRelogin(transport_id);
}

void ConferenceDialog::SendRelogin(const std::string& transport_id) {
  VELA_LOG(INFO) << "send relogin event";
  ReportSignalEvent("relogin");
  SignalMessage message{"", "relogin",
                        WithTraceId({sio::string_message::create(refresh_ticket_dialog_->GetTicket())})};
  if (message_id_counter_) ++*message_id_counter_;
  auto transaction = TransactionFor(&relogin_transactions_, transport_id);
  if (!transaction) return;
  // The transaction sits in a map owned by this dialog, so a strong capture in its callback could
  // form a cycle that keeps both alive.
  std::weak_ptr<ConferenceDialog> weak = weak_from_this();
  transaction->Send(
      message,
      [weak, transport_id](const SignalMessage& ack) {
        if (auto self = weak.lock()) self->OnReloginAck(transport_id, ack);
      },
      transport_id);
}

// The second argument depends on the status: a replacement ticket on success, the error text on
// refusal.
void ConferenceDialog::OnReloginAck(const std::string& transport_id, const SignalMessage& ack) {
  VELA_LOG(INFO) << "Received event(relogin), " << JoinArgsMaskingTicket(ack.args);
  // Erased ahead of the checks, so a malformed or refused answer clears the entry too.
  relogin_transactions_.erase(transport_id);
  if (ack.args.size() < 2) {
    VELA_LOG(WARNING) << "Received unknown message while reconnection ticket.";
    ReportSignalEvent("relogin_failure");
    return;
  }
  const std::string status = AckStatus(ack);
  if (!IsSuccessStatus(status)) {
    VELA_LOG(WARNING) << "Server returns " << status << " when relogin. Maybe an invalid reconnection ticket.";
    // Any refusal costs the transport its connection, whereas the error handler is reserved for
    // the status "error", whose detail can be parsed.
    transport_pool_->Disconnect(transport_id);
    ReportSignalEvent("relogin_failure");
    if (status == "error") HandleReloginError(ack.args[1]);
    return;
  }
  // A new ticket is optional; without a text argument the current one stays in use.
  if (ack.args[1] && ack.args[1]->get_flag() == sio::message::flag_string)
    refresh_ticket_dialog_->ResetAndSetTicket(ack.args[1]->get_string());
  VELA_LOG(VERBOSE) << "Reconnection success";
  ReportSignalEvent("relogin_success");
  // Comes after the ticket update, so work started by the ready notice already finds the new
  // ticket.
  transport_pool_->NotifyTransportReady(transport_id);
  if (relogin_success_handler_) relogin_success_handler_(transport_id);
}

// Cuts at the last colon so that the message may contain colons itself: "a:b:7" gives "a:b" and 7.
// Text without a colon is all message with code 0, and "bad:" gives "bad" with code 0.
void ConferenceDialog::ParseReloginError(const std::string& detail, int32_t* code, std::string* message) {
  *code = 0;
  auto colon = detail.rfind(':');
  if (colon == std::string::npos) {
    *message = detail;
    return;
  }
  *message = detail.substr(0, colon);
  const std::string tail = detail.substr(colon + 1);
  if (tail.empty()) return;
  // strtoll sets errno only on failure, so an old ERANGE left here would reject a valid number.
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(tail.c_str(), &end, 10);
  // Parsing as long long lets values beyond int32_t be noticed instead of truncated:
  // "bad:3000000000" keeps the message "bad" and code 0, as does "bad:x", where no digit is read.
  if (end == tail.c_str() || errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max())
    return;
  *code = static_cast<int32_t>(value);
}

void ConferenceDialog::HandleReloginError(const sio::message::ptr& detail) {
  if (!relogin_error_handler_ || !detail || detail->get_flag() != sio::message::flag_string) return;
  int32_t code = 0;
  std::string message;
  ParseReloginError(detail->get_string(), &code, &message);
  relogin_error_handler_(code, message);
}

// Lets one attempt at a time wait for its answer. If a relogin went out 500 ms ago and
// ack_delay_ms_ is 2000, a second transport is looked at again after a full 2000 ms, not after the
// remaining 1500.
int ConferenceDialog::SendLinkClientReloginMessage(const std::string& transport_id) {
  const int64_t now = runtime_->NowMs();
  std::weak_ptr<ConferenceDialog> weak = weak_from_this();
  if (link_relogin_state_ == 1 && now - last_link_relogin_ms_ < ack_delay_ms_) {
    VELA_LOG(INFO) << "will send LinkClient relogin message on transport(" << transport_id << ") after "
                   << ack_delay_ms_ << " ms";
    thread_proxy_->Post(
        rtc::Location("SendLinkClientReloginMessage", __FILE__),
        [weak, transport_id]() {
          auto self = weak.lock();
          if (!self) return;
          // One accepted relogin is enough for the link client, so a transport that was still
          // waiting is surplus and gets closed.
          if (self->link_relogin_state_ == 2) {
            VELA_LOG(INFO) << "LinkClient relogin succeed, disconnect transport(" << transport_id << ")";
            self->transport_pool_->Disconnect(transport_id);
          } else if (self->transport_pool_->IsOldTransport(transport_id)) {
            VELA_LOG(INFO) << "transport(" << transport_id << ") is expired, just disconnect it.";
            self->transport_pool_->Disconnect(transport_id);
          } else {
            // Goes through the same spacing check again, so it may be postponed once more if
            // another transport has sent in the meantime.
            self->SendLinkClientReloginMessage(transport_id);
          }
        },
        ack_delay_ms_);
    return 0;
  }
  VELA_LOG(INFO) << "send LinkClient relogin event";
  // Time and state are recorded before Send, so the state 2 set by an acknowledgement cannot be
  // overwritten with 1 afterwards.
  last_link_relogin_ms_ = now;
  link_relogin_state_ = 1;
  SignalMessage message{"", "relogin", WithTraceId({})};
  transport_pool_->Send(
      message,
      [weak, transport_id](const SignalMessage& ack) {
        auto self = weak.lock();
        if (!self) return;
        const std::string status = AckStatus(ack);
        VELA_LOG(INFO) << "Received event(relogin), transport_id: " << transport_id << ", state: " << status;
        // Read when the answer arrives, so the settings in force at that moment decide what is
        // reported.
        auto link = vela::media::GetMvxConfig(self->config_)->GetLinkClientConfig();
        const bool reliable = link.enable_reliable && link.no_transaction_over_reliable;
        if (IsSuccessStatus(status)) {
          self->link_relogin_state_ = 2;
          // The pool hears that the transport is ready only with both link flags on; the success
          // handler below runs in either case.
          if (reliable) {
            self->ReportSignalEvent("relogin_success");
            self->transport_pool_->NotifyTransportReady(transport_id);
          }
          if (self->relogin_success_handler_) self->relogin_success_handler_(transport_id);
        } else if (reliable) {
          self->ReportSignalEvent("relogin_failure");
        }
      },
      transport_id);
  return 0;
}

// ---- Migration ---------------------------------------------------------------

int ConferenceDialog::Migrate(const std::string& token, MessageCallback on_success, FailureCallback on_failure) {
  // Built before the checks so that early refusals and later failures take the same logged path.
  // An empty callback is allowed and leaves just the log line.
  FailureCallback bound_failure = BindFailure(
      thread_proxy_, rtc::Location("Migrate", __FILE__), [cb = std::move(on_failure)](ExceptionPtr e) {
        VELA_LOG(INFO) << "migrate failed, exception type=" << ExceptionCode(*e) << ", message=" << e->Message();
        if (cb) cb(std::move(e));
      });
  if (state_ != kJoined) {
    bound_failure(MakeError(3009, "not joined."));
    return -1;
  }
  const int checked = CheckToken(token, nullptr);
  if (checked != 0) {
    // The callback gets the fixed code 3005, while the caller gets the specific CheckToken value
    // as the return value.
    bound_failure(MakeError(3005, "Invalid token."));
    return checked;
  }
  token_ = token;
  std::vector<std::string> urls = BuildUrls(token);
  if (urls.empty()) {
    // No server to move to (a link-client token without relay or alternate
    // hosts): no transport can ever come, so the migration fails now
    // instead of at the connect time-out; the current servers stay.
    VELA_LOG(ERROR) << "no signal server address in the migrate token, link client enabled: "
                    << link_client_enabled_;
    bound_failure(MakeError(3009, "transport connect failed"));
    return 0;
  }
  // All migration fields are set before the pool is asked to connect, so a transport announced
  // during that call already finds kMigrating and an unsent login.
  migrate_on_success_ = std::move(on_success);
  migrate_on_failure_ = bound_failure;
  migrate_state_ = kMigrating;
  migrate_sent_ = false;
  migrate_start_ms_ = runtime_->NowMs();
  const uint64_t generation = ++migrate_generation_;
  transport_pool_->Migrate(urls);

  std::weak_ptr<ConferenceDialog> weak = weak_from_this();
  // Guards only the wait for a transport. Once a login is sent, migrate_sent_ is true and this
  // task does nothing.
  thread_proxy_->Post(
      rtc::Location("Migrate", __FILE__),
      [weak, generation]() {
        auto self = weak.lock();
        // The generation test matters when one migration ended early and another is running: the
        // state is kMigrating again, but the timer belongs to the older one.
        if (!self || self->migrate_sent_ || self->migrate_generation_ != generation ||
            self->migrate_state_ != kMigrating)
          return;
        VELA_LOG(ERROR) << "signal transport connect timeout";
        self->EndMigration(MakeError(1002, "signal transport connect timeout."), "");
      },
      TransactionManager::GetClientTransactionOptions(config_).life_time);
  return 0;
}

void ConferenceDialog::EndMigration(ExceptionPtr error, const std::string& transport_id) {
  // A failed migration ends: the next trigger starts a new one.
  migrate_state_ = kMigrateIdle;
  // The callback is moved out and the members are cleared before it runs, so it may start a new
  // Migrate without losing the callbacks that call stores.
  FailureCallback failure = std::move(migrate_on_failure_);
  migrate_on_failure_ = nullptr;
  migrate_on_success_ = nullptr;
  transport_pool_->NotifyMigrateComplete(false, transport_id);
  if (failure) failure(std::move(error));
}

// The first transport logs in at once; later ones wait while the window, counted from the start of
// the migration, is open. With a 2000 ms delay, a login sent at 300 ms and a transport added at
// 800 ms, the second is checked at 2800 ms; one added at 2100 ms sends immediately.
void ConferenceDialog::OnMigrateTransportAdded(const std::string& transport_id) {
  if (multi_transport_ && migrate_sent_ && runtime_->NowMs() - migrate_start_ms_ < ack_delay_ms_) {
    VELA_LOG(INFO) << "will send migrate message on transport(" << transport_id << ") after " << ack_delay_ms_
                   << " ms";
    std::weak_ptr<ConferenceDialog> weak = weak_from_this();
    thread_proxy_->Post(
        rtc::Location("OnMigrateTransportAdded", __FILE__),
        [weak, transport_id]() {
          auto self = weak.lock();
          if (!self) return;
          // Still kMigrating means no answer has settled the migration, so this transport tries as
          // well. Otherwise it is no longer needed, whether the migration succeeded, failed or the
          // dialog ended.
          if (self->state_ == kJoined && self->migrate_state_ == kMigrating) {
            self->SendMigrateLogin(transport_id);
          } else {
            VELA_LOG(INFO) << "migrate succeed, disconnect transport(" << transport_id << ")";
            self->transport_pool_->Disconnect(transport_id);
          }
        },
        ack_delay_ms_);
    return;
  }
  SendMigrateLogin(transport_id);
}

void ConferenceDialog::SendMigrateLogin(const std::string& transport_id) {
  VELA_LOG(INFO) << "send login event";
  ReportSignalEvent("migrate");
  SignalMessage message{"", "rejoin-login", WithTraceId({CreateLoginMessage(false)})};
  auto transaction = TransactionFor(&migrate_transactions_, transport_id);
  if (!transaction) return;
  std::weak_ptr<ConferenceDialog> weak = weak_from_this();
  // Taken at send time, so a timeout from this login cannot end a migration started later.
  const uint64_t generation = migrate_generation_;
  transaction->Send(
      message,
      [weak, transport_id](const SignalMessage& ack) {
        VELA_LOG(INFO) << "Received event(" << ack.event << "), " << JoinArgs(ack.args);
        if (auto self = weak.lock()) self->OnMigrateAck(transport_id, ack);
      },
      [weak, generation]() {
        auto self = weak.lock();
        if (!self) return;
        VELA_LOG(ERROR) << "signal transport migrate timeout";
        // Several transports may each have a login pending; the first timeout ends the migration
        // and the others then fail this test.
        if (self->migrate_generation_ == generation && self->migrate_state_ == kMigrating)
          self->EndMigration(MakeError(1003, "signal transport migrate timeout"), "");
      },
      transport_id);
  // Reached only when a transaction was available. If there was none, the flag stays as it was,
  // and the connect timer can still end a migration that has sent nothing.
  migrate_sent_ = true;
}

void ConferenceDialog::OnMigrateAck(const std::string& transport_id, const SignalMessage& ack) {
  migrate_transactions_.erase(transport_id);
  // The first answer settles the migration for every transport; later answers find another state
  // and are dropped, so the callbacks and the pool notice are not repeated.
  if (state_ != kJoined || migrate_state_ != kMigrating) return;
  if (ack.args.size() < 2) {
    VELA_LOG(ERROR) << "Received unknown message while sending token.";
    EndMigration(MakeError(3003, "Received unknown message from server - CreateMigrateAckEventHandler"),
                 transport_id);
    return;
  }
  const std::string status = AckStatus(ack);
  if (!IsSuccessStatus(status)) {
    VELA_LOG(ERROR) << "Server returns " << status << " while migrating a conference.";
    // The server's own text is passed on if the detail is a string; other detail types get a
    // generic message.
    const bool is_text = ack.args[1] && ack.args[1]->get_flag() == sio::message::flag_string;
    EndMigration(MakeError(3003, is_text ? ack.args[1]->get_string() : "Received error message from server."),
                 transport_id);
    return;
  }
  const sio::message::ptr& payload = ack.args[1];
  // The ticket is optional here as well; without it, later relogins go on presenting the previous
  // one.
  if (zuv::conference::SioIs(payload, "reconnectionTicket", sio::message::flag_string))
    refresh_ticket_dialog_->ResetAndSetTicket(zuv::conference::SioText(payload, "reconnectionTicket"));
  migrate_state_ = kMigrated;
  transport_pool_->NotifyMigrateComplete(true, transport_id);
  // kMigrated is held for ack_delay_ms_ + 2000, so 4000 ms when the delay is 2000, which outlasts
  // a login postponed by OnMigrateTransportAdded before the success.
  if (multi_transport_) {
    std::weak_ptr<ConferenceDialog> weak = weak_from_this();
    thread_proxy_->Post(
        rtc::Location("OnMigrateAck", __FILE__),
        [weak]() {
          auto self = weak.lock();
          // A new migration started during the hold has already set kMigrating, and this test
          // keeps the old task from resetting it.
          if (self && self->state_ == kJoined && self->migrate_state_ == kMigrated) {
            VELA_LOG(INFO) << "reset migrate state";
            self->migrate_state_ = kMigrateIdle;
          }
        },
        ack_delay_ms_ + 2000);
  } else {
    migrate_state_ = kMigrateIdle;
  }
  // Runs last, after the ticket, the state and the pool have been updated, so the callback sees
  // the finished migration.
  MessageCallback success = std::move(migrate_on_success_);
  migrate_on_success_ = nullptr;
  migrate_on_failure_ = nullptr;
  if (success) success(payload);
}

}  // namespace zuv::signal
