/*
 * Keeps a ticket current by scheduling its own renewal. SetTicket decodes the ticket, queues one
 * delayed Refresh from its expiry time and starts a repeating idle check; Refresh sends the
 * request, and an "ok" answer feeds the new ticket back into SetTicket, which closes the loop.
 * Expiry and idle tasks sit on separate runners, so replacing the expiry task leaves the idle
 * check queued. Queued tasks hold weak pointers, so they don't keep the object alive.
 */
#include "sdk/signal/refresh_ticket_dialog.h"

#include <limits>
#include <utility>

#include <json/reader.h>
#include <json/writer.h>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/signal/signal_callbacks.h"
#include "sdk/signal/signal_client_util.h"
#include "sdk/signal/signal_pool_port.h"
#include "sdk/signal/signal_uuid.h"
#include "sdk/signal/transaction_manager.h"

namespace zuv::signal {

std::shared_ptr<RefreshTicketDialog> RefreshTicketDialog::Create(std::shared_ptr<SignalPoolPort> pool,
                                                                 std::shared_ptr<TransactionManager> manager,
                                                                 std::shared_ptr<int32_t> message_id_counter) {
  // The constructor is private, which rules out std::make_shared; shared ownership is still
  // required because the tasks are built from weak_from_this().
  return std::shared_ptr<RefreshTicketDialog>(
      new RefreshTicketDialog(std::move(pool), std::move(manager), std::move(message_id_counter)));
}

// The manager must not be null: the runtime is taken from it. The initialiser reads the member,
// since the parameter has already been moved from, and so relies on transaction_manager_ being
// declared before runtime_.
RefreshTicketDialog::RefreshTicketDialog(std::shared_ptr<SignalPoolPort> pool,
                                         std::shared_ptr<TransactionManager> manager,
                                         std::shared_ptr<int32_t> counter)
    : transaction_manager_(std::move(manager)),
      transport_pool_(std::move(pool)),
      runtime_(transaction_manager_->runtime()),
      thread_proxy_(runtime_->CreateRunner("RefreshTicketDialog")),
      expiry_runner_(runtime_->CreateRunner("RefreshTicketDialog")),
      idle_runner_(runtime_->CreateRunner("RefreshTicketDialog")),
      message_id_counter_(std::move(counter)),
      id_("refresh-" + GenerateUuid()) {
  VELA_LOG(INFO) << "RefreshTicketDialog::ctor, version=2, id=" << id_;
}

RefreshTicketDialog::~RefreshTicketDialog() {
  VELA_LOG(INFO) << "RefreshTicketDialog::~dtor, id=" << id_
                 << ", transport use count=" << transport_pool_.use_count();
  thread_proxy_->Clear();
  expiry_runner_->Clear();
  idle_runner_->Clear();
}

std::string RefreshTicketDialog::GetTicket() const {
  RTC_CHECK(thread_proxy_->IsCurrent()) << "thread_proxy_->IsCurrentThread()";
  return ticket_;
}

// Starts over with a ticket from outside. Clearing thread_proxy_ also drops an acknowledgement
// already queued there, which could otherwise replace this ticket with an older answer. Resetting
// the flag lets SetTicket queue a new idle check with the new ticket's threshold. The result is 0
// even if the ticket can't be read.
int RefreshTicketDialog::ResetAndSetTicket(const std::string& ticket) {
  RTC_CHECK(thread_proxy_->IsCurrent()) << "thread_proxy_->IsCurrentThread()";
  thread_proxy_->Clear();
  expiry_runner_->Clear();
  idle_runner_->Clear();
  idle_check_started_ = false;
  SetTicket(ticket);
  return 0;
}

int RefreshTicketDialog::SetTicket(const std::string& ticket) {
  RTC_CHECK(thread_proxy_->IsCurrent()) << "thread_proxy_->IsCurrentThread()";
  VELA_LOG(VERBOSE) << "On reconnection ticket: ";
  // Stored before parsing, so GetTicket returns the new text even when -1 is returned; in that
  // case the expiry task queued earlier stays in place.
  ticket_ = ticket;
  const int64_t now = runtime_->WallClockMs();

  std::string decoded;
  Json::Value json;
  bool readable = StrictBase64Decode(ticket, &decoded);
  if (readable) {
    readable = vela::base::ReadJsonText(decoded, &json) && json.isObject();
  }
  if (!readable) {
    VELA_LOG(WARNING) << "Cannot parse reconnection ticket.";
    return -1;
  }
  // Masking works on a copy because operator[] on a non-const Json::Value adds a missing member as
  // null, and json is still read below.
  Json::Value logged = json;
  if (logged["signature"].isString()) logged["signature"] = "******";
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  VELA_LOG(INFO) << "refresh ticket json:" << Json::writeString(writer, logged);

  // One expiry refresh per current ticket: a new ticket replaces the old chain.
  expiry_runner_->Clear();
  // Stays -1 when "notAfter" is absent or unreadable; no expiry refresh is queued then, and the
  // idle check is what can still trigger one.
  scheduled_delay_ms_ = -1;
  int64_t not_after = 0;
  if (ReadInt64Member(json, "notAfter", &not_after)) {
    int64_t delay = not_after - now;
    if (delay < 0) {
      VELA_LOG(WARNING) << "Reconnection ticket expiration time is earlier than now.";
      delay = kExpiredRetryMs;
    } else {
      // With 100000 ms left the refresh runs after 70000 ms; with 20000 ms left it runs at once. A
      // ticket already past its time waits kExpiredRetryMs instead. The upper limit keeps the cast
      // to int below from overflowing.
      delay = delay > kRefreshMarginMs ? delay - kRefreshMarginMs : 0;
      if (delay > std::numeric_limits<int32_t>::max()) delay = std::numeric_limits<int32_t>::max();
    }
    VELA_LOG(VERBOSE) << "Reconnection ticket will expire in: " << delay / 1000 << "seconds";
    scheduled_delay_ms_ = delay;
    std::weak_ptr<RefreshTicketDialog> weak = weak_from_this();
    expiry_runner_->Post(
        rtc::Location("SetTicket", __FILE__),
        [weak]() {
          if (auto self = weak.lock()) self->Refresh();
        },
        static_cast<int>(delay));
  } else if (json.isMember("notAfter")) {
    VELA_LOG(WARNING) << "Reconnection ticket has an unreadable notAfter";
  }

  // The threshold is fixed when the check starts. Renewed tickets arriving through Refresh don't
  // change it; ResetAndSetTicket does.
  if (!idle_check_started_) {
    int64_t threshold = kDefaultIdleMs;
    int64_t configured = 0;
    if (ReadInt64Member(json, "refreshWhenIdle", &configured) && configured > 0) threshold = configured;
    std::weak_ptr<RefreshTicketDialog> weak = weak_from_this();
    idle_runner_->Post(
        rtc::Location("SetTicket", __FILE__),
        [weak, threshold]() {
          if (auto self = weak.lock()) self->IdleCheck(threshold);
        },
        kIdleCheckIntervalMs);
    idle_check_started_ = true;
  }
  return 0;
}

void RefreshTicketDialog::IdleCheck(int64_t threshold_ms) {
  const int64_t last_send = transport_pool_ ? transport_pool_->LastSendTime() : 0;
  const int64_t last_recv = transport_pool_ ? transport_pool_->LastReceivedTime() : 0;
  const int64_t now = runtime_->NowMs();
  // Both directions must have been quiet: with a threshold of 30000, a send 40000 ms ago and a
  // receipt 5000 ms ago don't count as idle.
  if (now - last_send > threshold_ms && now - last_recv > threshold_ms) {
    VELA_LOG(INFO) << "refresh ticket, last_send_time:" << last_send << ", last_recv_time:" << last_recv;
    Refresh();
  }
  // The check queues its own successor whether or not it refreshed, so the one task posted by
  // SetTicket keeps it going.
  std::weak_ptr<RefreshTicketDialog> weak = weak_from_this();
  idle_runner_->Post(
      rtc::Location("operator()", __FILE__),
      [weak, threshold_ms]() {
        if (auto self = weak.lock()) self->IdleCheck(threshold_ms);
      },
      kIdleCheckIntervalMs);
}

int RefreshTicketDialog::Refresh() {
  // Expiry and idle tasks call this from their own runners, so those must share thread_proxy_'s
  // thread or the check aborts.
  RTC_CHECK(thread_proxy_->IsCurrent()) << "thread_proxy_->IsCurrentThread()";
  std::weak_ptr<RefreshTicketDialog> weak = weak_from_this();
  auto handler = [weak](const SignalMessage& ack) {
    auto self = weak.lock();
    if (!self) return;
    // The answer is a status followed by the new ticket or an error text. Another shape, or a
    // status other than "ok", leaves the present ticket as it is.
    if (ack.args.size() != 2) {
      VELA_LOG(WARNING) << "Wired ack for refreshing reconnection ticket.";
      return;
    }
    auto text = [](const sio::message::ptr& m) {
      return m && m->get_flag() == sio::message::flag_string ? m->get_string() : std::string();
    };
    const std::string status = text(ack.args[0]);
    if (status == "ok") {
      self->SetTicket(text(ack.args[1]));
    } else {
      VELA_LOG(WARNING) << "Refresh reconnection ticket failed. Error: " << text(ack.args[1]);
    }
  };
  SignalMessage request{"", "refreshReconnectionTicket", WithTraceId({})};
  if (transport_pool_)
    transport_pool_->Send(request, BindAckPosted(thread_proxy_, rtc::Location("Refresh", __FILE__), handler), "");
  return 0;
}

}  // namespace zuv::signal
