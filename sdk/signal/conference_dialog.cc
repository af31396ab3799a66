/*
 * Logs a client in to a conference, logs it out and sends its group requests, each as a client
 * transaction over the shared transport pool. Join reads the server addresses from the token and
 * starts the connections; the pool then reports transports to OnTransportAdded, which sends the
 * login, and the login's answer or time-out ends in FinishJoin. state_ decides what a new
 * transport or a late answer may still do, and join_completed_ lets a single join result through.
 * Group requests share one send path that turns the acknowledgement into a success or failure
 * callback. Queued tasks and answers hold the dialog weakly, so it may be destroyed while they
 * wait.
 */
#include "sdk/signal/conference_dialog.h"

#include <utility>

#include <json/value.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/sdp_utils/sys_info.h"
#include "sdk/signal/client_transaction.h"
#include "sdk/signal/refresh_ticket_dialog.h"
#include "sdk/signal/signal_callbacks.h"
#include "sdk/signal/signal_client_util.h"
#include "sdk/signal/signal_uuid.h"
#include "sdk/signal/sio_message_json.h"
#include "sdk/signal/transaction_manager.h"

namespace zuv::signal {
namespace {

// Milliseconds from 1900, where NTP time begins, to the Unix epoch of 1970: 25567 days of 86400000
// ms.
constexpr int64_t kNtpOffsetMs = 2208988800000LL;

sio::message::ptr S(const std::string& s) {
  return sio::string_message::create(s);
}
sio::message::ptr B(bool b) {
  return sio::bool_message::create(b);
}

// A timeout of 0 or less falls back to 2000. The three intervals give sends at 0, 500 and 1000 ms.
ClientTransactionOptions LogoutOptions(int32_t timeout_ms) {
  return ClientTransactionOptions{{500, 500, 500}, timeout_ms > 0 ? timeout_ms : 2000, 0};
}

// The flag tells a server text that happens to be empty from an argument that is absent or not a
// string; the returned string is empty in both cases.
std::string SecondText(const SignalMessage& ack, bool* is_text) {
  *is_text = ack.args.size() >= 2 && ack.args[1] && ack.args[1]->get_flag() == sio::message::flag_string;
  return *is_text ? ack.args[1]->get_string() : std::string();
}

}  // namespace

// The dialog has to live in a shared_ptr, because Join registers it with shared_from_this and the
// callbacks rely on weak_from_this.
std::shared_ptr<ConferenceDialog> ConferenceDialog::Create(std::shared_ptr<SignalPoolPort> pool,
                                                           std::shared_ptr<TransactionManager> manager,
                                                           std::shared_ptr<int32_t> message_id_counter,
                                                           const LoginOptions& login_options,
                                                           std::shared_ptr<vela::media::MvxConfig> config) {
  return std::shared_ptr<ConferenceDialog>(new ConferenceDialog(
      std::move(pool), std::move(manager), std::move(message_id_counter), login_options, std::move(config)));
}

// The refresh dialog is built from manager and counter before they are moved into their members.
// Initialisation follows the order of declaration in the class, so reordering those members could
// hand it emptied pointers.
ConferenceDialog::ConferenceDialog(std::shared_ptr<SignalPoolPort> pool,
                                   std::shared_ptr<TransactionManager> manager,
                                   std::shared_ptr<int32_t> counter,
                                   const LoginOptions& options,
                                   std::shared_ptr<vela::media::MvxConfig> config)
    : thread_proxy_(manager->runtime()->CreateRunner("ConferenceDialog")),
      transport_pool_(std::move(pool)),
      id_("conference-" + GenerateUuid()),
      refresh_ticket_dialog_(RefreshTicketDialog::Create(transport_pool_, manager, counter)),
      transaction_manager_(std::move(manager)),
      runtime_(transaction_manager_->runtime()),
      message_id_counter_(std::move(counter)),
      login_options_(options),
      config_(std::move(config)) {
  // These settings are read once and stay fixed for the dialog's life, unlike those that
  // CreateLoginMessage reads again for each login.
  auto cfg = vela::media::GetMvxConfig(config_);
  subscribe_logic_stream_ = cfg->Snapshot(&vela::media::MvxConfig::kSignalConfig).subscribe_logic_stream;
  ack_delay_ms_ = cfg->Snapshot(&vela::media::MvxConfig::signal_transport_pool_config_).ack_delay_ms;
  end_to_end_delay_enabled_ = cfg->GetEndToEndDelayConfig().enable;
  link_client_enabled_ = cfg->GetLinkClientConfig().enable;
  VELA_LOG(INFO) << "ConferenceDialog::ctor, id=" << id_;
}

ConferenceDialog::~ConferenceDialog() {
  VELA_LOG(INFO) << "ConferenceDialog::~dtor, id=" << id_
                 << ", transport use count=" << transport_pool_.use_count();
  thread_proxy_->Clear();
}

std::string ConferenceDialog::ticket() const {
  return refresh_ticket_dialog_->GetTicket();
}

// Needs both the configuration switch and a reporter; without either the event is dropped
// silently.
void ConferenceDialog::ReportSignalEvent(const std::string& event) {
  if (vela::media::GetMvxConfig(config_)->GetConnectionTrialConfig().enable_query_netstate && event_reporter_)
    event_reporter_(event);
}

std::vector<std::string> ConferenceDialog::BuildUrls(const std::string& token) {
  // A token without a readable host leaves the host empty.
  Json::Value json;
  CheckToken(token, &json);
  std::string host = json.isObject() && json["host"].isString() ? json["host"].asString() : std::string();
  if (link_client_enabled_) {
    auto urls = GetLinkClientUrls(json, config_, &relay_hosts_);
    // Passes the member and not the parameter, so token_ must be set before this call, as Join
    // does.
    transport_pool_->SetTransportOption(token_);
    return urls;
  }
  auto set = GetAlternateHostUrls(json, config_);
  // The set removes an alternate address equal to the main one. As the main address is always
  // inserted, only the link client branch can return an empty list.
  set.insert("http://" + host);
  return std::vector<std::string>(set.begin(), set.end());
}

std::shared_ptr<ClientTransaction> ConferenceDialog::TransactionFor(
    std::map<std::string, std::shared_ptr<ClientTransaction>>* map, const std::string& transport_id) {
  auto it = map->find(transport_id);
  // A transport keeps its transaction until the login answer erases it. A null entry left by a
  // failed creation does not count, so the next call tries again.
  if (it != map->end() && it->second) return it->second;
  auto transaction = transaction_manager_->CreateClientTransaction(
      message_id_counter_, transport_pool_, TransactionManager::GetClientTransactionOptions(config_), config_);
  (*map)[transport_id] = transaction;
  return transaction;
}

// ---- Join ------------------------------------------------------------------

int ConferenceDialog::Join(const std::string& token, MessageCallback on_success, FailureCallback on_failure) {
  // Shared so that the wrapper, which is copied into join_on_failure_, refers to one callback.
  auto caller_failure = std::make_shared<FailureCallback>(std::move(on_failure));
  FailureCallback bound_failure =
      BindFailure(thread_proxy_, rtc::Location("Join", __FILE__), [caller_failure](ExceptionPtr e) {
        VELA_LOG(INFO) << "join failed, exception type=" << ExceptionCode(*e) << ", message=" << e->Message();
        if (*caller_failure) (*caller_failure)(std::move(e));
      });
  if (state_ != kIdle) {
    // A refused join is reported twice over, by the callback and by the return value -1. Later
    // failures come through the callback alone, after Join has returned 0.
    bound_failure(MakeError(3010, "already joined."));
    return -1;
  }
  state_ = kJoining;
  Json::Value json;
  if (CheckToken(token, &json) != 0) {
    bound_failure(MakeError(3005, "Invalid token."));
    return -1;
  }
  // A missing or non-integer version counts as 0.
  const uint32_t version = json.isObject() && json["version"].isIntegral()
                               ? static_cast<uint32_t>(json["version"].asInt64())
                               : 0u;
  // Strictly greater: a token with exactly kMultiTransportVersion still uses a single transport.
  multi_transport_ = version > static_cast<uint32_t>(kMultiTransportVersion);
  token_ = token;
  std::vector<std::string> urls = BuildUrls(token);

  // Callbacks and start time are stored before Connect, because a transport that is reported
  // during that call would already need them.
  join_on_success_ = std::move(on_success);
  join_on_failure_ = bound_failure;
  join_completed_ = false;
  if (urls.empty()) {
    // No server to connect to (a link-client token without relay or
    // alternate hosts): no transport can ever come, so the join fails now
    // instead of at the connect time-out.
    VELA_LOG(ERROR) << "no signal server address in the token, link client enabled: " << link_client_enabled_;
    state_ = kEnded;
    FinishJoin(nullptr, MakeError(3009, "transport connect failed"));
    return 0;
  }
  transport_pool_->AddListener(std::weak_ptr<PoolListener>(shared_from_this()));
  join_start_ms_ = runtime_->NowMs();
  transport_pool_->Connect(urls);

  // The wait for a connection is as long as the life time of an ordinary transaction.
  const int32_t timeout = TransactionManager::GetClientTransactionOptions(config_).life_time;
  std::weak_ptr<ConferenceDialog> weak = weak_from_this();
  thread_proxy_->Post(
      rtc::Location("Join", __FILE__),
      [weak]() {
        auto self = weak.lock();
        // Once a login is out, its own transaction time-out takes over and this timer has nothing
        // left to do. That gives two codes: 1002 when no login could be sent, 1003 when a login
        // stayed unanswered.
        if (!self || self->login_sent_ || self->join_completed_) return;
        VELA_LOG(ERROR) << "signal transport connect timeout";
        // The join is over: transports that connect later are not logged in.
        self->state_ = kEnded;
        self->FinishJoin(nullptr, MakeError(1002, "signal transport connect timeout."));
      },
      timeout);
  return 0;
}

void ConferenceDialog::FinishJoin(sio::message::ptr payload, ExceptionPtr error) {
  // Logins may run on several transports at once, so more than one result can arrive; the first
  // wins and the rest are dropped.
  if (join_completed_) return;
  // Set before the callback runs, so a result that arrives from inside it is ignored too.
  join_completed_ = true;
  if (error) {
    if (join_on_failure_) join_on_failure_(std::move(error));
  } else if (join_on_success_) {
    join_on_success_(payload);
  }
  // Releases whatever the callbacks captured, since neither can be called again.
  join_on_success_ = nullptr;
  join_on_failure_ = nullptr;
}

void ConferenceDialog::OnTransportAdded(const std::string& transport_id, const std::string& uri) {
  const int64_t now = runtime_->NowMs();
  // Without multi-transport support one transport carries the login, and any other that appears
  // during the join is disconnected. With it, each transport may log in and the first success
  // wins.
  if (!multi_transport_) {
    VELA_LOG(INFO) << "transport_pool not support multi transport";
    switch (state_) {
      case kIdle:
      case kJoining:
        // The first transport becomes the login transport. The same one reported again falls
        // through both tests and is left as it is.
        if (!login_sent_) {
          login_transport_id_ = transport_id;
          SendLogin(transport_id);
        } else if (transport_id != login_transport_id_) {
          transport_pool_->Disconnect(transport_id);
        }
        return;
      case kJoined:
        // After the join a new transport either serves a running migration or takes over the
        // session with a relogin.
        if (migrate_state_ != kMigrateIdle)
          OnMigrateTransportAdded(transport_id);
        else
          ReloginOnTransport(transport_id);
        return;
      default:
        VELA_LOG(INFO) << "conference is leaving, new transport is unnecessary, transport id:" << transport_id
                       << ", state:" << state_;
        transport_pool_->Disconnect(transport_id);
        return;
    }
  }
  switch (state_) {
    case kIdle:
    case kJoining: {
      if (!login_sent_) {
        SendLogin(transport_id);
        return;
      }
      // Gives an earlier login time to be answered before another is sent. With a delay of 500, a
      // join at 0 and a login at 600, a transport arriving at 900 passes the first test but not
      // the second, since 900 - 600 = 300; its login waits until 1400.
      if (now - join_start_ms_ < ack_delay_ms_ || now - last_login_sent_ms_ < ack_delay_ms_) {
        int64_t wait = ack_delay_ms_;
        // The counter is read before it grows, so the first postponed transport waits the plain
        // delay, the second one step longer and the third two steps longer.
        if (link_client_enabled_) wait += static_cast<int64_t>(login_retry_count_++) * kLinkLoginRetryStepMs;
        VELA_LOG(INFO) << "will send login message on transport(" << transport_id << ") after " << wait << " ms";
        std::weak_ptr<ConferenceDialog> weak = weak_from_this();
        thread_proxy_->Post(
            rtc::Location("OnTransportAdded", __FILE__),
            [weak, transport_id]() {
              auto self = weak.lock();
              if (!self) return;
              // Checked again because the state may have changed during the wait. The comparison
              // depends on the order of the state enum: any state placed after kJoining has the
              // transport disconnected.
              if (self->state_ > kJoining) {
                VELA_LOG(INFO) << "login succeed, disconnect transport(" << transport_id << ")";
                self->transport_pool_->Disconnect(transport_id);
              } else {
                self->SendLogin(transport_id);
              }
            },
            static_cast<int>(wait));
        return;
      }
      SendLogin(transport_id);
      return;
    }
    case kJoined:
      // A migration claims the new transport first. Otherwise it is surplus while another one is
      // available, and a relogin is made only when it is the sole usable transport.
      if (migrate_state_ != kMigrateIdle) {
        OnMigrateTransportAdded(transport_id);
      } else if (transport_pool_->HasOtherAvailableTransport(transport_id)) {
        VELA_LOG(INFO) << "transport " << transport_id << " connected after login successed, just disconnect it.";
        transport_pool_->Disconnect(transport_id);
      } else {
        ReloginOnTransport(transport_id);
      }
      return;
    default:
      return;
  }
}

sio::message::ptr ConferenceDialog::CreateLoginMessage(bool with_config) const {
  auto cfg = vela::media::GetMvxConfig(config_);
  auto login = sio::object_message::create();
  auto& m = login->get_map();
  m["token"] = S(token_);
  // With with_config false the whole "config" object is left out and the rest of the message stays
  // the same.
  if (with_config) {
    auto conf = sio::object_message::create();
    const bool general = cfg->Snapshot(&vela::media::MvxConfig::kSdkConfig).arcrtc_general;
    // Sent with either value, while the optional flags below appear only when they are on, so for
    // them absence stands for false.
    conf->get_map()["subLogicStream"] = B(subscribe_logic_stream_);
    if (login_options_.need_personality_audio_stream) conf->get_map()["needPersonalityAudioStream"] = B(true);
    // Held back when arcrtc_general is set, even if the login options ask for it; the flag after
    // it works the other way round and needs that setting.
    if (login_options_.optimize_signal_for_big_conference && !general)
      conf->get_map()["optimizeSignalForBigConference"] = B(true);
    if (general && cfg->GetArcRTCFailoverConfig().resub) conf->get_map()["outPeerConnectionNotReuse"] = B(true);
    m["config"] = conf;
  }
  // Builds an object of two text members whose key names are given last, because "sdk" uses "type"
  // where the other two entries use "name".
  auto pair = [](const std::string& a, const std::string& b, const char* ka, const char* kb) {
    auto o = sio::object_message::create();
    o->get_map()[ka] = S(a);
    o->get_map()[kb] = S(b);
    return o;
  };
  auto agent = sio::object_message::create();
  const zuv::base::SysInfo info = zuv::base::GetSysInfo();
  agent->get_map()["sdk"] = pair(info.sdk.first, info.sdk.second, "type", "version");
  agent->get_map()["os"] = pair(info.os.first, info.os.second, "name", "version");
  agent->get_map()["runtime"] = pair(info.runtime.first, info.runtime.second, "name", "version");
  m["userAgent"] = agent;
  // Wall-clock milliseconds counted from 1900: 1700000000000 becomes 3908988800000. NowMs would
  // not do, since it is the clock for measuring local intervals here.
  if (end_to_end_delay_enabled_) m["clientSendTime"] = sio::int_message::create(runtime_->WallClockMs() + kNtpOffsetMs);
  m["protocol"] = S("1.1");
  return login;
}

void ConferenceDialog::SendLogin(const std::string& transport_id) {
  VELA_LOG(INFO) << "send login event";
  ReportSignalEvent("socketio_connected");
  // The empty tid makes the transaction fill in its own id.
  SignalMessage message{"", "login", WithTraceId({CreateLoginMessage(true)})};
  auto transaction = TransactionFor(&login_transactions_, transport_id);
  // Returning here leaves login_sent_ false, so the connect time-out of Join still ends the
  // attempt.
  if (!transaction) return;
  std::weak_ptr<ConferenceDialog> weak = weak_from_this();
  // Passing a time-out callback keeps a silent server apart from a refusing one: the made-up
  // "error" and "timeout" answer is not used, and OnLoginAck sees only what the pool delivers.
  transaction->Send(
      message,
      [weak, transport_id](const SignalMessage& ack) {
        VELA_LOG(INFO) << "Received event(" << ack.event << "), " << JoinArgs(ack.args);
        if (auto self = weak.lock()) self->OnLoginAck(transport_id, ack);
      },
      [weak]() {
        VELA_LOG(ERROR) << "signal transport join timeout";
        if (auto self = weak.lock()) self->OnLoginTimeout();
      },
      transport_id);
  // Both fields steer the next transport: it sees that a login is already under way and measures
  // its waiting time from this moment.
  last_login_sent_ms_ = runtime_->NowMs();
  login_sent_ = true;
}

void ConferenceDialog::OnLoginAck(const std::string& transport_id, const SignalMessage& ack) {
  login_transactions_.erase(transport_id);
  // With parallel logins the answers that come after the first decision are ignored, be it success
  // or failure.
  if (state_ == kJoined || state_ == kEnded) return;
  // An answer needs a status and a second argument; with fewer the join fails with 3003, whatever
  // the status says.
  if (ack.args.size() < 2) {
    VELA_LOG(ERROR) << "Received unknown message while sending token.";
    state_ = kEnded;
    FinishJoin(nullptr, MakeError(3003, "Received unknown message from server - CreateLoginAckEventHandler"));
    return;
  }
  const std::string status = AckStatus(ack);
  if (!IsSuccessStatus(status)) {
    VELA_LOG(ERROR) << "Server returns " << status << " while joining a conference.";
    // One refusal ends the join for every transport, because the check at the top then discards
    // the answers still outstanding.
    state_ = kEnded;
    bool is_text = false;
    std::string detail = SecondText(ack, &is_text);
    // The server's text is passed on, and two texts get their own code in link client mode: "auth
    // failed" gives 9001 and "channel bind failed" 9002. The same texts without the link client
    // stay at 3003, as does an answer without text, which gets a fixed message.
    int32_t code = 3003;
    if (!is_text) {
      detail = "Received error message from server.";
    } else if (link_client_enabled_ && detail == "auth failed") {
      code = 9001;
    } else if (link_client_enabled_ && detail == "channel bind failed") {
      code = 9002;
    }
    FinishJoin(nullptr, MakeError(code, detail));
    return;
  }
  const sio::message::ptr& payload = ack.args[1];
  // A payload of another type does not fail the join; the ticket and the participant id simply
  // stay as they were.
  if (payload && payload->get_flag() == sio::message::flag_object) {
    if (zuv::conference::SioIs(payload, "reconnectionTicket", sio::message::flag_string))
      refresh_ticket_dialog_->ResetAndSetTicket(zuv::conference::SioText(payload, "reconnectionTicket"));
    if (zuv::conference::SioIs(payload, "id", sio::message::flag_string))
      participant_id_ = zuv::conference::SioText(payload, "id");
  }
  // Set before the callback runs, so a caller that leaves or sends from inside it finds the dialog
  // joined.
  state_ = kJoined;
  FinishJoin(payload, nullptr);
}

void ConferenceDialog::OnLoginTimeout() {
  // A login on another transport may have succeeded while this one stayed unanswered.
  if (state_ == kJoined) {
    VELA_LOG(ERROR) << "Receive error or timeout ack after joining success, ignore it";
    return;
  }
  // When several logins time out, FinishJoin reports only the first.
  FinishJoin(nullptr, MakeError(1003, "signal transport join timeout"));
}

// ---- Leave -----------------------------------------------------------------

int ConferenceDialog::Leave(SuccessCallback on_success, FailureCallback on_failure) {
  // Both callbacks are wrapped with this weak reference, so neither reaches the caller after the
  // dialog has been destroyed.
  std::weak_ptr<ConferenceDialog> weak = weak_from_this();
  FailureCallback bound_failure = BindFailure(
      thread_proxy_, rtc::Location("Leave", __FILE__), [weak, cb = std::move(on_failure)](ExceptionPtr e) {
        if (weak.lock() && cb) cb(std::move(e));
      });
  // A second call while the first logout is still running fails with 3012. The return value is 0
  // in this case too, so only the callback tells the difference.
  if (state_ == kIdle || state_ == kLeaving || state_ == kEnded) {
    bound_failure(MakeError(3012, "not have to leave."));
    return 0;
  }
  SuccessCallback bound_success =
      BindSuccess(thread_proxy_, rtc::Location("Leave", __FILE__), [weak, cb = std::move(on_success)]() {
        if (weak.lock() && cb) cb();
      });
  SignalMessage message{"", "logout", WithTraceId({})};
  auto transaction =
      transaction_manager_->CreateClientTransaction(message_id_counter_, transport_pool_, LogoutOptions(login_options_.logout_timeout_ms), config_);
  if (transaction) {
    // No time-out callback is given, so an unanswered logout arrives here as an "error"
    // acknowledgement with the text "timeout" and is reported as 3003.
    transaction->Send(message, [weak, bound_success, bound_failure](const SignalMessage& ack) {
      VELA_LOG(INFO) << "Received ack for message ID:-, response:" << JoinArgs(ack.args);
      auto self = weak.lock();
      if (!self) return;
      // The conference counts as ended whatever the server answered, so a failed logout cannot be
      // repeated on this dialog.
      self->state_ = kEnded;
      const std::string status = AckStatus(ack);
      if (IsSuccessStatus(status)) {
        bound_success();
        return;
      }
      // A refused or unanswered logout is reported as a failure.
      bool is_text = false;
      std::string detail = SecondText(ack, &is_text);
      bound_failure(MakeError(3003, is_text ? detail : "Received error message from server."));
    });
  }
  state_ = kLeaving;
  return 0;
}

// ---- Groups ----------------------------------------------------------------

int ConferenceDialog::SendGroupRequest(const std::string& event, sio::message::ptr body, const char* error_suffix,
                                       MessageCallback ok, FailureCallback fail) {
  // Common path of the group methods. It does not look at state_, so a request made before the
  // join is handed to the transaction like any other.
  std::weak_ptr<ConferenceDialog> weak = weak_from_this();
  MessageCallback bound_ok = BindMessage(thread_proxy_, rtc::Location(event.c_str(), __FILE__),
                                         [weak, ok = std::move(ok)](sio::message::ptr m) {
                                           if (weak.lock() && ok) ok(m);
                                         });
  FailureCallback bound_fail = BindFailure(thread_proxy_, rtc::Location(event.c_str(), __FILE__),
                                           [weak, fail = std::move(fail)](ExceptionPtr e) {
                                             if (weak.lock() && fail) fail(std::move(e));
                                           });
  std::vector<sio::message::ptr> args;
  // Requests without a body add no argument of their own; WithTraceId then works on an empty list.
  if (body) args.push_back(body);
  SignalMessage message{"", event, WithTraceId(args)};
  // Copied into a string, because the handler may run long after the caller's pointer has gone out
  // of use.
  std::string suffix = error_suffix;
  auto handler = [weak, bound_ok, bound_fail, suffix](const SignalMessage& ack) {
    if (!weak.lock()) return;
    VELA_LOG(INFO) << "Received ack for message ID:-, " << "response:" << JoinArgs(ack.args);
    const std::string status = AckStatus(ack);
    if (IsSuccessStatus(status)) {
      // A success without a payload passes on a null message object instead of a null pointer, so
      // the caller can ask for its type without checking.
      bound_ok(ack.args.size() >= 2 && ack.args[1] ? ack.args[1] : sio::null_message::create());
      return;
    }
    VELA_LOG(ERROR) << "Server returns " << status << suffix;
    bool is_text = false;
    std::string detail = SecondText(ack, &is_text);
    // A request that times out also ends here, with code 3003 and the text "timeout".
    bound_fail(MakeError(3003, is_text ? detail : "Received error message from server."));
  };
  // Each request gets a transaction of its own, so several can be open at once and their answers
  // do not mix.
  auto transaction = transaction_manager_->CreateClientTransaction(
      message_id_counter_, transport_pool_, TransactionManager::GetClientTransactionOptions(config_), config_);
  if (transaction) transaction->Send(message, handler);
  return 0;
}

int ConferenceDialog::JoinGroup(const std::string& group_id, const std::string& user_data,
                                bool auto_join_group_audio, bool auto_leave_channel_audio, MessageCallback ok,
                                FailureCallback fail) {
  // The member names are what goes over the wire, so renaming one changes the protocol and not
  // just this method.
  auto o = sio::object_message::create();
  o->get_map()["group_id"] = S(group_id);
  o->get_map()["user_data"] = S(user_data);
  o->get_map()["auto_join_group_audio"] = B(auto_join_group_audio);
  o->get_map()["auto_leave_channel_audio"] = B(auto_leave_channel_audio);
  return SendGroupRequest("join-group", o, " while joinGroup.", std::move(ok), std::move(fail));
}

int ConferenceDialog::LeaveGroup(const std::string& group_id, int32_t reason_code, bool auto_join_channel_audio,
                                 MessageCallback ok, FailureCallback fail) {
  auto o = sio::object_message::create();
  o->get_map()["group_id"] = S(group_id);
  o->get_map()["reason_code"] = sio::int_message::create(reason_code);
  o->get_map()["auto_join_channel_audio"] = B(auto_join_channel_audio);
  return SendGroupRequest("leave-group", o, " while leaveGroup.", std::move(ok), std::move(fail));
}

int ConferenceDialog::DismissGroup(const std::string& group_id, int32_t reason_code, MessageCallback ok,
                                   FailureCallback fail) {
  auto o = sio::object_message::create();
  o->get_map()["group_id"] = S(group_id);
  o->get_map()["reason_code"] = sio::int_message::create(reason_code);
  return SendGroupRequest("dismiss-group", o, " while dismissGroup.", std::move(ok), std::move(fail));
}

int ConferenceDialog::ObserveAllGroups(MessageCallback ok, FailureCallback fail) {
  // There is no group to name, so the body is null and is not sent.
  return SendGroupRequest("observe-all-groups", nullptr, " while observeall.", std::move(ok), std::move(fail));
}

int ConferenceDialog::UnObserveAllGroups(MessageCallback ok, FailureCallback fail) {
  return SendGroupRequest("unobserve-all-groups", nullptr, " while unobserveall.", std::move(ok), std::move(fail));
}

int ConferenceDialog::SetGroupProperties(const std::string& group_id,
                                         const std::map<std::string, std::string>& properties, MessageCallback ok,
                                         FailureCallback fail) {
  auto o = sio::object_message::create();
  o->get_map()["group_id"] = S(group_id);
  auto list = sio::array_message::create();
  // The map becomes an array of pairs, sorted by key and without duplicates: {"a": "1"} is sent as
  // [{"key": "a", "value": "1"}]. An empty map still sends an empty array.
  for (const auto& [key, value] : properties) {
    auto item = sio::object_message::create();
    item->get_map()["key"] = S(key);
    item->get_map()["value"] = S(value);
    list->get_vector().push_back(item);
  }
  o->get_map()["properties"] = list;
  return SendGroupRequest("set-group-properties", o, " while setGroupProperties.", std::move(ok), std::move(fail));
}

int ConferenceDialog::RemoveGroupProperties(const std::string& group_id, const std::vector<std::string>& keys,
                                            MessageCallback ok, FailureCallback fail) {
  auto o = sio::object_message::create();
  o->get_map()["group_id"] = S(group_id);
  auto list = sio::array_message::create();
  // Keys keep the caller's order, and a key given twice is sent twice.
  for (const auto& key : keys) list->get_vector().push_back(S(key));
  o->get_map()["keys"] = list;
  return SendGroupRequest("remove-group-properties", o, " while removeGroupProperties.", std::move(ok),
                          std::move(fail));
}

}  // namespace zuv::signal
