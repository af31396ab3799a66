/*
 * Runs the client side of a signalling conference: joining, migrating to other hosts, and watching
 * whether the server is still there. Join parses the token, obtains a transport pool, creates the
 * conference dialog and starts up to three repeating checks. The checks run on timer_runner_ and
 * post their verdicts to thread_proxy_, where observers are told. Traffic reported by the pool
 * comes back through MarkServerHeard, which ends a reported silence and restarts the checks that
 * had stopped. Migrate reuses the pool and dialog, while ReleaseConference drops both so that Join
 * can be called again.
 */
#include "sdk/signal/signal_client.h"

#include "link_client/link_client.h"

#include <algorithm>
#include <utility>

#include <json/value.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/signal/client_transaction.h"
#include "sdk/signal/signal_client_util.h"
#include "sdk/signal/sio_message_json.h"
#include "sdk/signal/stream_dialog.h"
#include "sdk/signal/transaction_manager.h"

namespace zuv::signal {

using vela::media::MvxConfig;

std::shared_ptr<SignalClient> SignalClient::Create(PoolFactory pool_factory,
                                                   std::shared_ptr<MvxConfig> config,
                                                   std::shared_ptr<SignalRuntime> runtime) {
  VELA_LOG(INFO) << "SignalClient::Create()";
  if (!runtime) runtime = CreateThreadSignalRuntime();
  // The object has to be owned by a shared_ptr, since Join registers it with the pool through
  // shared_from_this().
  return std::shared_ptr<SignalClient>(new SignalClient(std::move(pool_factory), std::move(config), std::move(runtime)));
}

SignalClient::SignalClient(PoolFactory pool_factory, std::shared_ptr<MvxConfig> config,
                           std::shared_ptr<SignalRuntime> runtime)
    : runtime_(std::move(runtime)),
      thread_proxy_(runtime_->CreateRunner("SignalClient")),
      timer_runner_(runtime_->CreateRunner("SignalClient")),
      pool_factory_(std::move(pool_factory)),
      message_id_counter_(std::make_shared<int32_t>(0)),
      config_(std::move(config)) {
  auto signal = Config()->Snapshot(&MvxConfig::kSignalConfig);
  VELA_LOG(INFO) << "SignalClient::ctor, enable_bind_network:" << signal.enable_bind_network;
  // The transaction manager is created on the client's runner, and the destructor releases it
  // there too.
  thread_proxy_->Invoke(RTC_FROM_HERE, [this] {
    transaction_manager_ = TransactionManager::Create(message_id_counter_, config_, runtime_);
  });
}

SignalClient::~SignalClient() {
  VELA_LOG(INFO) << "SignalClient::~dtor";
  // Queued tasks are dropped before the members they use go away. The dialogs are then released
  // ahead of the transaction manager that the conference dialog was created with.
  thread_proxy_->Clear();
  timer_runner_->Clear();
  thread_proxy_->Invoke(RTC_FROM_HERE, [this] {
    conference_dialog_.reset();
    stream_dialogs_.clear();
    transaction_manager_.reset();
  });
  VELA_LOG(INFO) << "transport use count:" << transport_pool_.use_count();
}

std::shared_ptr<MvxConfig> SignalClient::Config() const {
  return vela::media::GetMvxConfig(config_);
}

// Observers are held weakly and compared by object, so adding the same one twice has no effect and
// an expired pointer is ignored.
void SignalClient::AddObserver(std::weak_ptr<Observer> observer) {
  auto target = observer.lock();
  if (!target) return;
  for (auto& o : observers_)
    if (o.lock() == target) return;
  observers_.push_back(std::move(observer));
}

void SignalClient::RemoveObserver(std::weak_ptr<Observer> observer) {
  auto target = observer.lock();
  // Entries whose observer has died are removed in the same pass, so calling this with an expired
  // pointer still tidies the list.
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [&](const std::weak_ptr<Observer>& o) {
                                    auto locked = o.lock();
                                    return !locked || locked == target;
                                  }),
                   observers_.end());
}

void SignalClient::ForEachObserver(const std::function<void(Observer&)>& fn) {
  // Iterating over a copy lets an observer add or remove observers from inside its callback
  // without invalidating the loop. One removed during the round may therefore still be called in
  // it.
  auto copy = observers_;
  for (auto& o : copy)
    if (auto locked = o.lock()) fn(*locked);
}

void SignalClient::ReleaseConference() {
  // Events are switched off before the client lets go of the pool, because other owners may keep
  // it alive. Resetting both pointers matters for a later Join, which refuses while a dialog
  // exists and would reuse an existing pool.
  if (transport_pool_) transport_pool_->DisableEventCallback();
  transport_pool_.reset();
  conference_dialog_.reset();
}

// ---- Join and migration ------------------------------------------------------

int SignalClient::Join(const std::string& token, MessageCallback on_success, FailureCallback on_failure,
                       const LoginOptions& options) {
  VELA_LOG(INFO) << "sdk version: zuv=unknown+005d6c92, webrtc=unknown+3c445bc8";
  // A result of 0 means that the join was started; its outcome arrives through the callbacks. The
  // early refusals are 3010 for a conference already present, 3005 for a bad token and 3011 when
  // no pool can be had. The lambda captures by reference, so RunSync has to finish it before
  // returning.
  return RunSync("Join", [&]() -> int {
    if (conference_dialog_) {
      VELA_LOG(WARNING) << "already join";
      if (on_failure) on_failure(MakeError(3010, "already joined"));
      return -1;
    }
    Json::Value json;
    if (CheckToken(token, &json) != 0) {
      if (on_failure) on_failure(MakeError(3005, "Invalid token."));
      return -1;
    }
    auto cfg = Config();
    // The isObject() test comes first because JsonCpp raises an error when an array or a number is
    // indexed by name. A field that is missing or of the wrong type becomes an empty string or 0.
    token_id_ = json.isObject() && json["tokenId"].isString() ? json["tokenId"].asString() : std::string();
    // All three settings must be on. The result is kept for the whole conference and decides
    // whether a lost server leads to a migration request or to a disconnect.
    migration_enabled_ = cfg->GetSwitchValue("signal_support_transaction", true) &&
                         cfg->GetSwitchValue("support_signaling_migration", false) &&
                         cfg->Snapshot(&MvxConfig::kSignalTrialConfig).support_signaling_migration;
    const int64_t version = json.isObject() && json["version"].isIntegral() ? json["version"].asInt64() : 0;
    const std::string host = json.isObject() && json["host"].isString() ? json["host"].asString() : std::string();
    const bool link = cfg->GetLinkClientConfig().enable;
    if (link) {
      // With the link enabled, the host set is built from the link URLs, and the link client
      // receives its options before data sync is started with the token's id.
      link_client_urls_ = GetLinkClientUrls(json, config_, &relay_hosts_);
      server_hosts_ = std::set<std::string>(link_client_urls_.begin(), link_client_urls_.end());
      if (link_client_) {
        const auto link_config = cfg->GetLinkClientConfig();
        mvx::LinkClientOptions options;
        options.enable_reliable = link_config.enable_reliable;
        options.enable_ds = link_config.enable_ds;
        options.ds_msg_timeout_in_ms = link_config.ds_msg_timeout_in_ms;
        options.log_level = link_config.log_level;
        link_client_->SetConfig(options);
        link_client_->InitDS(token_id_);
      }
    } else {
      server_hosts_ = GetAlternateHostUrls(json, config_);
      server_hosts_.insert(host);
    }
    PoolRequest request;
    if (link) request.link_client = link_client_;
    // Newer tokens take both limits from the configuration. Otherwise one transport may be
    // available while as many may be connecting as there are hosts: three hosts give limits of 1
    // and 3.
    request.multi_transport = version > ConferenceDialog::kMultiTransportVersion;
    if (request.multi_transport) {
      auto pool_config = cfg->Snapshot(&MvxConfig::signal_transport_pool_config_);
      request.max_available_transport_count = pool_config.max_available_transport_count;
      request.max_connecting_transport_count = pool_config.max_connecting_transport_count;
    } else {
      request.max_available_transport_count = 1;
      request.max_connecting_transport_count = static_cast<uint16_t>(server_hosts_.size());
    }
    // A pool that is already present is kept, and the request built above is then not used.
    if (!transport_pool_) transport_pool_ = pool_factory_ ? pool_factory_(request) : nullptr;
    if (!transport_pool_) {
      if (on_failure) on_failure(MakeError(3011, "join failure"));
      return -1;
    }
    // Flags left over from an earlier conference would stop the new checks: with
    // heartbeat_timed_out_ still set, the heartbeat check would neither report nor queue itself
    // again.
    heartbeat_timed_out_ = false;
    reconnect_timeout_reported_ = false;
    // The pool gets a weak pointer, so it doesn't keep the client alive.
    transport_pool_->AddListener(std::weak_ptr<PoolListener>(shared_from_this()));
    RegisterEvents();
    token_ = token;
    conference_dialog_ = ConferenceDialog::Create(transport_pool_, transaction_manager_, message_id_counter_,
                                                  options, config_);
    std::weak_ptr<SignalClient> weak = weak_from_this();
    // Without migration no handler is installed, so relogin errors don't reach OnReloginError.
    if (migration_enabled_) {
      conference_dialog_->set_relogin_error_handler([weak](int32_t code, const std::string& message) {
        if (auto self = weak.lock()) self->OnReloginError(code, message);
      });
    }
    // A relogin answer counts as hearing from the server only once it is
    // known to have been accepted (a refused one means the server does not
    // know this participant).
    conference_dialog_->set_relogin_success_handler([weak](const std::string& transport_id) {
      auto self = weak.lock();
      if (!self) return;
      // Posted so that the flags and observers are handled on the client's runner and not inside
      // the dialog's call. The client is locked again in the task because it may be gone by then.
      self->thread_proxy_->Post(rtc::Location("OnReloginSuccess", __FILE__), [weak, transport_id]() {
        if (auto s = weak.lock()) s->MarkServerHeard(transport_id, "relogin", "");
      });
    });
    conference_dialog_->set_event_reporter([weak](const std::string& event) {
      auto self = weak.lock();
      if (!self) return;
      self->thread_proxy_->Post(RTC_FROM_HERE, [weak, event]() {
        if (auto s = weak.lock()) s->dialog_events_.push_back(event);
      });
    });

    // A join that fails later releases the conference, so the client can join again.
    std::weak_ptr<ConferenceDialog> dialog = conference_dialog_;
    // The dialog is captured weakly for two reasons: a strong pointer would make the dialog own
    // itself through its callback, and the comparison keeps a late failure of an earlier
    // conference from releasing a newer one.
    auto failure = [weak, dialog, on_failure](ExceptionPtr e) {
      if (auto self = weak.lock()) {
        if (self->conference_dialog_ && self->conference_dialog_ == dialog.lock()) self->ReleaseConference();
      }
      if (on_failure) on_failure(std::move(e));
    };
    {
      // The old id must go before the new join starts, or HandleServerDeletedChannel would compare
      // against the previous conference.
      std::lock_guard<std::mutex> lock(conference_id_mutex_);
      conference_id_.clear();
    }
    // The id is stored before the caller is told, so a caller reacting to the success already
    // finds it set.
    auto success = [weak, on_success](sio::message::ptr answer) {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> lock(self->conference_id_mutex_);
        self->conference_id_ = conference::SioText(conference::SioMember(answer, "room"), "id");
      }
      if (on_success) on_success(answer);
    };
    const int rv = conference_dialog_->Join(token, std::move(success), failure);
    if (rv < 0) {
      VELA_LOG(WARNING) << "join failed, result=" << rv;
      ReleaseConference();
      return -1;
    }
    const int64_t now = runtime_->NowMs();
    auto signal = cfg->Snapshot(&MvxConfig::kSignalConfig);
    // The checks start once the join is under way. Passing true as the last argument retires loops
    // left from an earlier conference, and the first pass runs without delay.
    if (signal.enable_detect_out_of_network) StartLifeDetect(true);
    if (signal.enable_detect_heartbeat_timeout) PostCheck(kDetectHeartbeatTimeout, now, 0, true);
    if (migration_enabled_) PostCheck(kDetectReconnectTimeout, now, 0, true);
    return 0;
  });
}

int SignalClient::Migrate(const std::string& token, MessageCallback on_success, FailureCallback on_failure) {
  // Needs a conference that was joined before. The pool, the dialog and its handlers stay in
  // place; what changes is the token, the token id and the host set.
  return RunSync("Migrate", [&]() -> int {
    if (!conference_dialog_ || !transport_pool_) {
      VELA_LOG(WARNING) << "not joined";
      if (on_failure) on_failure(MakeError(3001, "not joined"));
      return -1;
    }
    Json::Value json;
    const int checked = CheckToken(token, &json);
    if (checked != 0) {
      if (checked != -4) VELA_LOG(WARNING) << "invalid migrate token";
      if (on_failure) on_failure(MakeError(3005, "Invalid token."));
      return -1;
    }
    const std::string host = json.isObject() && json["host"].isString() ? json["host"].asString() : std::string();
    std::set<std::string> hosts;
    token_id_ = json.isObject() && json["tokenId"].isString() ? json["tokenId"].asString() : std::string();
    if (Config()->GetLinkClientConfig().enable) {
      link_client_urls_ = GetLinkClientUrls(json, config_, &relay_hosts_);
      hosts = std::set<std::string>(link_client_urls_.begin(), link_client_urls_.end());
      // The new token names the participant anew: data sync re-binds to it,
      // as at the join.
      if (link_client_) link_client_->InitDS(token_id_);
    } else {
      hosts = GetAlternateHostUrls(json, config_);
      if (!host.empty()) hosts.insert(host);
    }
    // Replaced before the dialog starts, so a later migration notice offers hosts derived from the
    // new token.
    server_hosts_ = hosts;
    token_ = token;
    VELA_LOG(INFO) << "Start migrate, url size:" << server_hosts_.size();
    const int rv = conference_dialog_->Migrate(token, std::move(on_success), std::move(on_failure));
    if (rv < 0) {
      VELA_LOG(WARNING) << "migrate failed, result=" << rv;
      // If the migration can't even be started, the whole conference is given up and the caller
      // has to join again.
      ReleaseConference();
      return -1;
    }
    // DetectLifeIsOver ends its loop before it asks for a migration, so the loop is started again
    // here. Passing false leaves a loop that is still running untouched.
    if (Config()->Snapshot(&MvxConfig::kSignalConfig).enable_detect_out_of_network) StartLifeDetect(false);
    return 0;
  });
}

void SignalClient::HandleServerMigration(const std::string& reason) {
  VELA_LOG(INFO) << "HandleServerMigration, reason: " << reason;
  // Several sources can ask for a migration at about the same time; requests arriving while one is
  // in progress are dropped instead of being sent to the observers again.
  if (conference_dialog_ && conference_dialog_->migrate_state() == kMigrating) {
    VELA_LOG(WARNING) << "HandleServerMigration, in migrating";
    return;
  }
  NotifyServerMigration(reason);
}

void SignalClient::NotifyServerMigration(const std::string& reason) {
  const std::vector<std::string> hosts = MigrationHosts(server_hosts_);
  ForEachObserver([&](Observer& o) { o.OnServerMigration(reason, hosts); });
}

void SignalClient::HandleServerDisconnected(const std::string& reason) {
  VELA_LOG(INFO) << "HandleServerDisconnected, reason:" << reason;
  // "signal_disconnected" is the client's own conclusion from a long silence, so the dialog is not
  // marked as ended for it. With other reasons, such as a relogin error, it is.
  if (conference_dialog_ && reason != "signal_disconnected") conference_dialog_->MarkEnded();
  ForEachObserver([&](Observer& o) { o.OnServerDisconnected(reason); });
}

void SignalClient::HandleServerDeletedChannel(const std::string& cid) {
  VELA_LOG(INFO) << "HandleServerDeletedChannel, cid:" << cid;
  {
    // The block ends the lock before observers are called, since std::mutex is not recursive and a
    // callback might need the same one. While no id is known yet, a deletion is accepted whatever
    // its cid; afterwards it must match.
    std::lock_guard<std::mutex> lock(conference_id_mutex_);
    if (!conference_id_.empty() && cid != conference_id_) {
      VELA_LOG(WARNING) << "HandleServerDeletedChannel: not this conference (" << conference_id_ << "), ignored";
      return;
    }
  }
  if (conference_dialog_) conference_dialog_->MarkEnded();
  ForEachObserver([&](Observer& o) { o.OnServerDeletedChannel(cid); });
}

void SignalClient::HandleSignalState(const std::string& state) {
  VELA_LOG(INFO) << "HandleSignalState, state:" << state;
  ForEachObserver([&](Observer& o) { o.OnSignalStateEvent(state); });
}

void SignalClient::DisableEventCallback() {
  thread_proxy_->Invoke(RTC_FROM_HERE, [this] {
    if (transport_pool_) transport_pool_->DisableEventCallback();
  });
}

// ---- Liveness ------------------------------------------------------------------

void SignalClient::StartLifeDetect(bool restart) {
  // One out-of-network loop per client: a restart supersedes the running one.
  if (life_loops_running_ > 0 && !restart) return;
  // This works as a flag for a live loop. Retiring the old loop is done by the generation step in
  // PostCheck.
  life_loops_running_ = 1;
  PostCheck(kDetectLifeIsOver, runtime_->NowMs(), 0, true);
}

// Queues one pass of a check. Each id has its own generation, and a restart raises it: if a loop
// runs with generation 4, a restart posts generation 5, and the task still carrying 4 returns in
// OnCheck without queuing a successor. A pass that re-arms itself passes false and keeps its
// number, so one loop per id survives.
void SignalClient::PostCheck(uint32_t id, int64_t start, int delay_ms, bool restart) {
  if (restart) ++check_generation_[id];
  const uint64_t generation = check_generation_[id];
  std::weak_ptr<SignalClient> weak = weak_from_this();
  timer_runner_->Post(
      RTC_FROM_HERE,
      [weak, id, generation, start]() {
        if (auto self = weak.lock()) self->OnCheck(id, generation, start);
      },
      delay_ms);
}

void SignalClient::OnCheck(uint32_t id, uint64_t generation, int64_t start) {
  // A restarted check supersedes the loop that was running.
  if (check_generation_[id] != generation) return;
  switch (id) {
    case kDetectLifeIsOver:
      DetectLifeIsOver(start);
      break;
    case kDetectHeartbeatTimeout:
      DetectHeartbeatTimeout(start);
      break;
    case kDetectReconnectTimeout:
      DetectReconnectTimeout(start);
      break;
    default:
      break;
  }
}

void SignalClient::DetectLifeIsOver(int64_t first_detect) {
  // The configuration is read anew on each pass, so changed limits take effect while the loop
  // runs, and a limit of 0 or less ends it.
  auto signal = Config()->Snapshot(&MvxConfig::kSignalConfig);
  const int64_t max = signal.max_out_of_network_time_ms;
  if (max <= 0) {
    VELA_LOG(INFO) << "stop detect life is over, max_out_of_network_time_ms:" << max;
    life_loops_running_ = 0;
    return;
  }
  const int64_t now = runtime_->NowMs();
  if (transport_pool_) {
    const int64_t last = transport_pool_->LastAliveTime();
    // Before anything has been heard, silence counts from the start of the check, so a client that
    // never connects also runs out. With a limit of 60000 and a start at 1000, that happens at
    // 61000.
    const bool out = last > 0 ? now - last >= max : now - first_detect >= max;
    if (out) {
      VELA_LOG(INFO) << "no message for a long time, signal client will be end, first_detect_timestamp:"
                     << first_detect << ", cur_timestamp:" << now << ", last_received_time:" << last;
      VELA_LOG(INFO) << "server disconnected because no receive message for a long time";
      // Cleared before the verdict is posted; if it stayed at 1, StartLifeDetect(false) in Migrate
      // would return without starting a loop.
      life_loops_running_ = 0;
      std::weak_ptr<SignalClient> weak = weak_from_this();
      thread_proxy_->Post(rtc::Location("DetectLifeIsOver", __FILE__), [weak]() {
        auto self = weak.lock();
        if (!self) return;
        // Decided when the task runs, not when it was posted, so a migration begun in between is
        // seen. Silence during a migration is reported as a disconnect rather than as a request
        // for another migration.
        if (self->migration_enabled_ &&
            (!self->conference_dialog_ || self->conference_dialog_->migrate_state() != kMigrating))
          self->HandleServerMigration("signal_disconnected");
        else
          self->HandleServerDisconnected("signal_disconnected");
      });
      return;
    }
  }
  // Reached too when there is no pool, so the loop goes on and looks again after the interval.
  PostCheck(kDetectLifeIsOver, first_detect, signal.detect_out_of_network_interval, false);
}

// The liveness checks read LastAliveTime(): over the link a quiet conference
// carries no signalling for minutes, while the link's keepalive answers show
// the server is still there.
void SignalClient::DetectHeartbeatTimeout(int64_t start) {
  auto signal = Config()->Snapshot(&MvxConfig::kSignalConfig);
  const int64_t now = runtime_->NowMs();
  const int64_t last = transport_pool_ ? transport_pool_->LastAliveTime() : 0;
  const int32_t silence = static_cast<int32_t>(last > 0 ? now - last : now - start);
  const int32_t limit = signal.max_heartbeat_timeout_time_ms;
  if (silence >= limit) {
    // One silence gives one notification. The loop stops after reporting and is started again by
    // MarkServerHeard or a new Join.
    if (heartbeat_timed_out_) return;
    heartbeat_timed_out_ = true;
    VELA_LOG(INFO) << "heartbeat timeout, no_received_duration:" << silence << ", timeout_ms=" << limit;
    std::weak_ptr<SignalClient> weak = weak_from_this();
    thread_proxy_->Post(rtc::Location("DetectHeartbeatTimeout", __FILE__), [weak]() {
      if (auto self = weak.lock()) self->ForEachObserver([](Observer& o) { o.OnSignalHeartbeatTimeout(); });
    });
    return;
  }
  if (!heartbeat_timed_out_)
    PostCheck(kDetectHeartbeatTimeout, start, signal.detect_heartbeat_timeout_interval, false);
}

void SignalClient::DetectReconnectTimeout(int64_t start) {
  // Without a pool or dialog the loop ends here; the next Join starts it again.
  if (!transport_pool_ || !conference_dialog_) return;
  const int64_t now = runtime_->NowMs();
  const int64_t last = transport_pool_->LastAliveTime();
  // Unlike in the other two checks, silence is 0 until something has been heard, because a
  // reconnect presupposes an earlier connection.
  const int64_t silence = last > 0 ? now - last : 0;
  const int64_t limit = Config()->Snapshot(&MvxConfig::kSignalTrialConfig).max_reconnect_timeout_ms;
  // The report also requires the joined state. If the limit passes while the dialog is in another
  // state, nothing is reported and the check is queued again below.
  if (silence >= limit && conference_dialog_->GetState() == kJoined && !reconnect_timeout_reported_) {
    reconnect_timeout_reported_ = true;
    VELA_LOG(INFO) << "reconnect timeout, no_received_duration:" << silence << ", timeout_ms=" << limit;
    std::weak_ptr<SignalClient> weak = weak_from_this();
    thread_proxy_->Post(rtc::Location("DetectReconnectTimeout", __FILE__), [weak]() {
      if (auto self = weak.lock()) self->HandleServerMigration("signal_reconnect_timeout");
    });
  }
  // Uses the heartbeat check's interval, with its own limit from the trial configuration.
  if (!reconnect_timeout_reported_)
    PostCheck(kDetectReconnectTimeout, start,
              Config()->Snapshot(&MvxConfig::kSignalConfig).detect_heartbeat_timeout_interval, false);
}

void SignalClient::OnTransportReceiveAckOrEvent(const std::string& transport_id, const std::string& name,
                                                const std::string& tid) {
  std::weak_ptr<SignalClient> weak = weak_from_this();
  // The strings are captured by value because the references may no longer be valid when the task
  // runs.
  thread_proxy_->Post(rtc::Location("OnTransportReceiveAckOrEvent", __FILE__), [weak, transport_id, name, tid]() {
    if (auto self = weak.lock()) self->HandleWhenReceiveAckOrEvent(transport_id, name, tid);
  });
}

void SignalClient::OnTransportRecovered(const std::string& transport_id) {
  std::weak_ptr<SignalClient> weak = weak_from_this();
  thread_proxy_->Post(rtc::Location("OnTransportRecovered", __FILE__), [weak]() {
    auto self = weak.lock();
    // Requests sent before the transport broke may have gone unanswered, so the pending client
    // transactions are sent again. The manager is tested because the destructor resets it.
    if (self && self->transaction_manager_) self->transaction_manager_->ResendAllClientTransactions();
  });
}

void SignalClient::HandleWhenReceiveAckOrEvent(const std::string& transport_id, const std::string& name,
                                               const std::string& tid) {
  if (name == "relogin") {
    // Accepted or refused: the dialog tells (relogin success handler).
    VELA_LOG(INFO) << "relogin answer, transport_id:" << transport_id << ", tid:" << tid;
    return;
  }
  MarkServerHeard(transport_id, name, tid);
}

// Ends the silence states once the server is heard from, and only in the joined state. While
// neither flag is set there is nothing to do: the running checks read the pool's last alive time
// themselves.
void SignalClient::MarkServerHeard(const std::string& transport_id, const std::string& name, const std::string& tid) {
  if (!conference_dialog_) {
    VELA_LOG(INFO) << "dialog is not exist, transport_id:" << transport_id << ", name:" << name << ", tid:" << tid;
    return;
  }
  if (conference_dialog_->GetState() != kJoined) {
    VELA_LOG(INFO) << "not in joined, transport_id:" << transport_id << ", name:" << name << ", tid:" << tid
                   << ", conference_state=" << conference_dialog_->GetState();
    return;
  }
  const int64_t now = runtime_->NowMs();
  if (heartbeat_timed_out_) {
    heartbeat_timed_out_ = false;
    VELA_LOG(INFO) << "heartbeat alive again, transport_id:" << transport_id << ", name:" << name << ", tid:" << tid;
    ForEachObserver([](Observer& o) { o.OnSignalHeartbeatAlive(); });
    // The heartbeat loop stopped when it reported the timeout, so a new one is started, measuring
    // from now if the pool has no alive time.
    if (Config()->Snapshot(&MvxConfig::kSignalConfig).enable_detect_heartbeat_timeout)
      PostCheck(kDetectHeartbeatTimeout, now, 0, true);
  }
  if (reconnect_timeout_reported_) {
    reconnect_timeout_reported_ = false;
    VELA_LOG(INFO) << "reconnect success, transport_id:" << transport_id << ", name:" << name << ", tid:" << tid;
    // Clearing the flag alone would not be enough, since the reconnect check stopped queuing
    // itself when it was set.
    if (migration_enabled_) PostCheck(kDetectReconnectTimeout, now, 0, true);
  }
}

void SignalClient::OnReloginError(int32_t code, const std::string& message) {
  VELA_LOG(INFO) << "relogin error, code:" << code << ", msg:" << message;
  std::weak_ptr<SignalClient> weak = weak_from_this();
  // 30112 asks the observers to migrate, while 30113 marks the dialog as ended and reports a
  // disconnect. Other codes are just logged. Both reactions are posted, so they run after the
  // dialog's handler call has returned.
  if (code == 30112) {
    thread_proxy_->Post(RTC_FROM_HERE, [weak]() {
      if (auto self = weak.lock()) self->HandleServerMigration("signal_relogin_error");
    });
  } else if (code == 30113) {
    thread_proxy_->Post(RTC_FROM_HERE, [weak]() {
      if (auto self = weak.lock()) self->HandleServerDisconnected("signal_relogin_error");
    });
  }
}

}  // namespace zuv::signal
