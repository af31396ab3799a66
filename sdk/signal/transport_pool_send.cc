// TransportPool: sending, acknowledgements, the send list, failover,
// migration and the periodic state pass.
#include <algorithm>
#include <chrono>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/proxy_post.h"
#include "sdk/signal/transport_pool.h"

namespace zuv::signal {

using vela::media::MvxConfig;

// A message on its way: the caller's handler, delivered at most once on the
// pool thread.
struct TransportPool::PendingAck {
  std::string tid;
  std::string event;
  SignalAckCallback caller;
  bool post_ack = true;
  SignalingEventRecord record;
  std::string transport_id;  // the transport it went out on
  bool done = false;         // pool thread only
};

struct TransportPool::CachedMessage {
  uint32_t seq = 0;
  SignalMessage message;
  std::shared_ptr<PendingAck> pending;
  std::string transport_id;
};

struct TransportPool::SendRequest {
  SignalMessage message;
  SignalAckCallback ack;
  std::string transport_id;
  bool post_ack = true;
};

namespace {

int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

sio::message::ptr Member(const sio::message::ptr& object, const char* key) {
  if (!object || object->get_flag() != sio::message::flag_object) return nullptr;
  auto it = object->get_map().find(key);
  return it == object->get_map().end() ? nullptr : it->second;
}

std::string GetTraceId(const sio::message::list& args) {
  for (const auto& a : args) {
    auto t = Member(a, "trace-id");
    if (t && t->get_flag() == sio::message::flag_string) return t->get_string();
  }
  return std::string();
}

std::string BuildSignalingSummary(const std::string& event, const sio::message::list& args) {
  if (event == "soac" && args.size() == 1) {
    auto signaling = Member(args[0], "signaling");
    auto type = Member(signaling, "type");
    auto id = Member(args[0], "id");
    if (type && type->get_flag() == sio::message::flag_string && id && id->get_flag() == sio::message::flag_string)
      return "[{\"id\":" + RenderMessage(id) + ",\"signaling\": {\"type\":\"" + type->get_string() + "\"}}]";
  }
  return RenderArgs(event, args);
}

}  // namespace

// ---- Send path --------------------------------------------------------------

int32_t TransportPool::Send(const SignalMessage& message, SignalAckCallback ack, const std::string& transport_id) {
  auto request = std::make_shared<SendRequest>(SendRequest{message, std::move(ack), transport_id, true});
  std::weak_ptr<TransportPool> weak = weak_from_this();
  thread_proxy_->PostClosure(RTC_FROM_HERE, [weak, request] {
    if (auto self = weak.lock()) self->Send_i(request);
  });
  return 0;
}

int32_t TransportPool::SendWithDirectAck(const SignalMessage& message, SignalAckCallback ack,
                                         const std::string& transport_id) {
  auto request = std::make_shared<SendRequest>(SendRequest{message, std::move(ack), transport_id, false});
  std::weak_ptr<TransportPool> weak = weak_from_this();
  thread_proxy_->PostClosure(RTC_FROM_HERE, [weak, request] {
    if (auto self = weak.lock()) self->Send_i(request);
  });
  return 0;
}

bool TransportPool::SendListEnabled() const { return !options_.signal.disable_transport_pool_send_list; }

void TransportPool::Send_i(std::shared_ptr<SendRequest> request) {
  const SignalMessage& message = request->message;
  if (!message.tid.empty() && SendListEnabled() && IsInSendList(message.tid)) {
    VELA_LOG(INFO) << "event:" << message.event << ", tid:" << message.tid << ", transport id:"
                   << request->transport_id << " is exist in send list";
    return;
  }
  auto pending = std::make_shared<PendingAck>();
  pending->tid = message.tid;
  pending->event = message.event;
  pending->caller = std::move(request->ack);
  pending->post_ack = request->post_ack;
  pending->record.event = message.event;
  pending->record.message_number = ++*statistics_sequence_;
  pending->record.trace_id = GetTraceId(message.args);
  pending->record.summary = BuildSignalingSummary(message.event, message.args);
  pending->record.request = RenderArgs(message.event, message.args);
  pending->record.send_time_ms = WallNowMs();

  auto t = GetAvailableTransport(request->transport_id);
  if (t) {
    SendOnTransport(t, message, pending);
    if (request->transport_id.empty()) ReportTransportSwitch(t);
    return;
  }
  VELA_LOG(INFO) << "no available transport to send message, transport_id:" << request->transport_id
                 << ", event:" << message.event << ", tid:" << message.tid;
  if (!request->transport_id.empty()) {
    const std::string reason = GetDisconnectReason(request->transport_id);
    if (link_client_enabled_ && reason == "transport not found" &&
        HasOtherAvailableTransport(request->transport_id)) {
      VELA_LOG(INFO) << "transport " << request->transport_id << " is disconnected, try other available transport.";
      DropMessage(pending, reason);
      return;
    }
    OnAck(pending, MakeLocalErrorAck(message.tid, message.event, reason));
    return;
  }
  if (MaySpawnTransport(false)) OpenOneTransport("operator()", options_.signal.attempt_connect_count, false);
  const uint32_t seq = ++message_sequence_;
  if (SendListEnabled())
    Cache(message, pending, request->transport_id, seq);
  else
    DropMessage(pending, "no available transport");
}

void TransportPool::OpenOneTransport(const char* called_from, int attempts, bool loop_uri) {
  if (options_.signal.enable_bind_network) {
    const std::string uri = NextUri();
    ConnectWithLocalNetwork(called_from, uri, NextNetInterfaceInfo(), attempts, loop_uri, true);
  } else {
    ConnectUntilSuccess(called_from, NextUri(), std::make_shared<bool>(false), true);
  }
}

void TransportPool::SendOnTransport(const std::shared_ptr<SignalTransport>& transport, const SignalMessage& message,
                                    const std::shared_ptr<PendingAck>& pending) {
  std::weak_ptr<TransportPool> weak = weak_from_this();
  std::weak_ptr<zuv::base::ThreadProxy> wproxy = thread_proxy_;
  const bool post_ack = pending->post_ack;
  const std::string event = message.event;
  SignalAckCallback wrapped = [weak, wproxy, pending, post_ack, event](const SignalMessage& ack) {
    auto p = wproxy.lock();
    if (!p) return;
    auto deliver = [weak, pending, ack] {
      if (auto self = weak.lock()) self->OnAck(pending, ack);
    };
    if (!post_ack && p->IsCurrentThread())
      deliver();
    else
      zuv::base::PostHoldingProxy(p, RTC_FROM_HERE, std::move(deliver));
  };
  std::shared_ptr<std::atomic<bool>> acked;
  SignalAckCallback handler = wrapped;
  if (migration_enabled_) {
    acked = std::make_shared<std::atomic<bool>>(false);
    handler = [acked, wrapped](const SignalMessage& ack) {
      *acked = true;
      wrapped(ack);
    };
  }
  pending->transport_id = transport->GetTransportId();
  const bool reliable = reliable_mode();
  if (reliable) in_flight_.push_back(pending);
  const int32_t result = transport->Send(message, handler);
  if (result == -1 && reliable) {
    // Refused: no acknowledgement will ever come from the transport.
    DropMessage(pending, "transport not connected");
    return;
  }
  if (reliable) {
    // A request in reliable mode has no transaction behind it: it keeps a
    // lifetime of its own.
    const int lifetime = options_.signal.client_transaction_options.life_time;
    std::weak_ptr<PendingAck> wpending = pending;
    thread_proxy_->PostClosure(
        RTC_FROM_HERE,
        [weak, wpending] {
          auto self = weak.lock();
          auto p = wpending.lock();
          if (!self || !p || p->done || !self->reliable_mode()) return;
          // Sent but never answered, as a transaction's own expiry: not a
          // delivery failure of this side.
          VELA_LOG(INFO) << "answer dropped message with error, event:" << p->event << ", tid:" << p->tid
                         << ", reason:timeout";
          self->OnAck(p, SignalMessage{p->tid, p->event, MakeErrorAck("timeout")});
        },
        lifetime);
  }
  MaybeCreateTransportIfAckDelay(transport->GetTransportId(), options_.pool.ack_delay_ms, acked);
}

void TransportPool::DropMessage(const std::shared_ptr<PendingAck>& pending, const std::string& reason) {
  if (!reliable_mode() || pending->done) return;
  VELA_LOG(INFO) << "answer dropped message with error, event:" << pending->event << ", tid:" << pending->tid
                 << ", reason:" << reason;
  OnAck(pending, MakeLocalErrorAck(pending->tid, pending->event, reason));
}

void TransportPool::FailPendingForTransport(const std::string& transport_id, const std::string& reason) {
  if (!reliable_mode()) return;
  std::vector<std::shared_ptr<PendingAck>> failing;
  for (const auto& p : in_flight_)
    if (p->transport_id == transport_id && !p->done) failing.push_back(p);
  for (const auto& p : failing) DropMessage(p, reason.empty() ? "transport disconnected" : reason);
}

void TransportPool::OnAck(const std::shared_ptr<PendingAck>& pending, const SignalMessage& ack) {
  if (pending->done) return;
  pending->done = true;
  std::erase_if(in_flight_, [&](const std::shared_ptr<PendingAck>& p) { return p == pending; });
  if (statistics_) {
    SignalingEventRecord record = pending->record;
    record.ack_time_ms = WallNowMs();
    record.elapsed_ms = record.ack_time_ms - record.send_time_ms;
    record.typed_ack = RenderArgs(ack.event, ack.args, true).substr(0, 256);
    record.ack = record.typed_ack;
    statistics_->RecordSignalingEvent(++*statistics_sequence_, record);
  }
  if (SendListEnabled()) RemoveFromSendList(ack.tid);
  if (pending->caller) pending->caller(ack);
  ReleaseCachedMessages();
}

// ---- Transport choice ----------------------------------------------------------

namespace {

// An acknowledgement stamped in the millisecond of the last send answers it:
// a near server acknowledges within one.
bool LastSendAnswered(const TransportInfo& i) {
  return i.last_recv_ack_ms > 0 && i.last_send_ms <= i.last_recv_ack_ms;
}

}  // namespace

std::shared_ptr<SignalTransport> TransportPool::FindAvailable(
    const std::vector<std::shared_ptr<SignalTransport>>& candidates, int64_t now) {
  for (const auto& t : candidates) {
    const auto& i = t->GetTransportInfo();
    if (LastSendAnswered(i) ||
        (i.last_send_ms > 0 && now < i.last_recv_ack_ms + options_.pool.ack_delay_ms))
      return t;
  }
  for (const auto& t : candidates) {
    const auto& i = t->GetTransportInfo();
    if (i.last_recv_notification_ms > 0 && now < i.last_recv_notification_ms + options_.pool.idle_transport_lifetime_ms)
      return t;
    const int32_t type = t->GetTransportType();
    if ((type == kTransportQuic || type == kTransportWebSocket) && i.connected_ms > 0 &&
        now < i.connected_ms + options_.pool.idle_transport_lifetime_ms)
      return t;
  }
  return nullptr;
}

std::shared_ptr<SignalTransport> TransportPool::GetAvailableTransport(const std::string& transport_id) {
  if (!transport_id.empty()) return GetTransportById(transport_id);
  std::vector<std::shared_ptr<SignalTransport>> connected;
  GetTransportsByStatus(kConnected, &connected);
  return FindAvailable(connected, rtc::TimeMillis());
}

bool TransportPool::SilenceRuleFails(int64_t now) {
  const int64_t alive = AliveTime();
  return alive != 0 && alive + options_.signal.max_heartbeat_timeout_time_ms < now;
}

bool TransportPool::HasAvailableTransport() {
  if (SilenceRuleFails(rtc::TimeMillis())) return false;
  auto t = GetAvailableTransport("");
  if (!t) return false;
  VELA_LOG(INFO) << "HasAvailableTransport id : " << t->GetTransportId();
  return true;
}

bool TransportPool::HasOtherAvailableTransport(const std::string& transport_id) {
  const int64_t now = rtc::TimeMillis();
  if (SilenceRuleFails(now)) return false;
  std::vector<std::shared_ptr<SignalTransport>> connected;
  GetTransportsByStatus(kConnected, &connected);
  std::erase_if(connected, [&](const std::shared_ptr<SignalTransport>& t) { return t->GetTransportId() == transport_id; });
  auto t = FindAvailable(connected, now);
  if (!t) return false;
  VELA_LOG(INFO) << "HasOtherAvailableTransport id : " << t->GetTransportId();
  return true;
}

int32_t TransportPool::SendWithoutAck(const SignalMessage& message, const std::string& transport_id) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  auto t = GetAvailableTransport(transport_id);
  return t ? t->SendWithoutAck(message) : -1;
}

void TransportPool::ClearCachedMessageForTransaction(const std::string& transport_id,
                                                     const std::string& transaction_id) {
  VELA_LOG(INFO) << "ClearCachedMessageForTransaction, transport_id:" << transport_id
                 << ", transaction_id:" << transaction_id;
  if (!transport_id.empty()) {
    if (auto t = GetTransportById(transport_id)) t->ClearCachedMessage(transaction_id);
    return;
  }
  for (const auto& t : transports_) t->ClearCachedMessage(transaction_id);
}

std::string TransportPool::GetDisconnectReason(const std::string& transport_id) {
  if (link_client_enabled_ && !transport_id.empty()) {
    auto it = disconnect_reasons_.find(transport_id);
    if (it != disconnect_reasons_.end()) return it->second;
  }
  return "transport not found";
}

void TransportPool::ReportTransportSwitch(const std::shared_ptr<SignalTransport>& transport) {
  if (!Config()->Snapshot(&MvxConfig::connection_trial_config_).enable_signal_proto_stat) return;
  const std::string id = transport->GetTransportId();
  if (id == last_transport_id_) return;
  last_transport_id_ = id;
  if (!statistics_) return;
  const int32_t type = transport->GetTransportType();
  if (type == last_transport_type_) return;
  last_transport_type_ = type;
  statistics_->RecordSignalingProtocol(transport->GetUri(), TransportTypeName(type));
}

// ---- Send list --------------------------------------------------------------

void TransportPool::Cache(const SignalMessage& message, const std::shared_ptr<PendingAck>& pending,
                          const std::string& transport_id, uint32_t seq) {
  auto entry = std::make_shared<CachedMessage>();
  entry->seq = seq;
  entry->message = message;
  entry->pending = pending;
  entry->transport_id = transport_id;
  send_list_.push_back(std::move(entry));
}

bool TransportPool::IsInSendList(const std::string& tid) const {
  for (const auto& e : send_list_)
    if (e->message.tid == tid) return true;
  return false;
}

size_t TransportPool::RemoveFromSendList(const std::string& tid) {
  std::erase_if(send_list_, [&](const std::shared_ptr<CachedMessage>& e) { return e->message.tid == tid; });
  return send_list_.size();
}

void TransportPool::ClearSendListForTransport(const std::string& transport_id) {
  if (!SendListEnabled()) return;
  std::vector<std::shared_ptr<CachedMessage>> removed;
  for (const auto& e : send_list_)
    if (transport_id.empty() || e->transport_id == transport_id) removed.push_back(e);
  std::erase_if(send_list_, [&](const std::shared_ptr<CachedMessage>& e) {
    return transport_id.empty() || e->transport_id == transport_id;
  });
  for (const auto& e : removed) DropMessage(e->pending, "send list cleared");
}

std::shared_ptr<TransportPool::CachedMessage> TransportPool::PopOldestMessage() {
  if (!SendListEnabled() || send_list_.empty()) return nullptr;
  auto oldest = send_list_.begin();
  for (auto it = send_list_.begin(); it != send_list_.end(); ++it)
    if ((*it)->seq < (*oldest)->seq) oldest = it;
  auto entry = *oldest;
  if (entry->message.tid.empty()) {
    // Messages without a tid are independent of each other: only this one goes.
    send_list_.erase(oldest);
  } else {
    RemoveFromSendList(entry->message.tid);
  }
  return entry;
}

int TransportPool::SendOldestMessage(const std::shared_ptr<CachedMessage>& entry) {
  const std::string id = options_.signal.create_transport_if_no_available ? std::string() : entry->transport_id;
  if (auto t = GetAvailableTransport(id)) {
    entry->transport_id = t->GetTransportId();
    SendOnTransport(t, entry->message, entry->pending);
    return 0;
  }
  if (!entry->transport_id.empty() && Config()->GetSwitchValue("enable_signal_pop_oldest_msg_loop", true)) {
    VELA_LOG(INFO) << "not found available transport, event=" << entry->message.event
                   << ", transport id:" << entry->transport_id;
    DropMessage(entry->pending, "transport not found");
    return -1;
  }
  if (MaySpawnTransport(false)) OpenOneTransport("SendOldestMessage", options_.signal.attempt_connect_count, false);
  if (SendListEnabled()) send_list_.push_back(std::make_shared<CachedMessage>(*entry));
  return 0;
}

void TransportPool::ReleaseCachedMessages() {
  for (;;) {
    auto e = PopOldestMessage();
    if (!e) break;
    if (SendOldestMessage(e) == 0) break;
  }
  DrainSendList();
}

void TransportPool::DrainSendList() {
  // While a transport is available, cached messages leave at once, oldest
  // first, instead of one per acknowledgement: nothing waits for traffic that
  // may never come.
  while (SendListEnabled() && !send_list_.empty() && GetAvailableTransport("")) {
    auto e = PopOldestMessage();
    if (!e) break;
    SendOldestMessage(e);
  }
}

// ---- Failover ---------------------------------------------------------------

bool TransportPool::MaySpawnTransport(bool migrating) {
  uint16_t max_available = options_.pool.max_available_transport_count;
  uint16_t max_connecting = options_.pool.max_connecting_transport_count;
  if (migrating) {
    max_available = static_cast<uint16_t>(max_available * 2);
    max_connecting = static_cast<uint16_t>(max_connecting * 2);
  }
  std::vector<std::shared_ptr<SignalTransport>> connected;
  const size_t n = GetTransportsByStatus(kConnected, &connected);
  if (n >= max_available) {
    const size_t closed = CleanConnectedTransports();
    if (!(n - closed < max_available)) return false;
  }
  std::vector<std::shared_ptr<SignalTransport>> connecting;
  GetTransportsByStatus(kConnecting, &connecting);
  GetTransportsByStatus(kReconnecting, &connecting);
  const size_t m = connecting.size();
  if (m >= max_connecting) {
    const size_t closed = CleanConnectedTransports();
    if (!(m - closed < max_connecting)) return false;
  }
  if (options_.signal.create_transport_if_no_available) return !GetAvailableTransport("") || migrating;
  return true;
}

void TransportPool::MaybeCreateTransportIfAckDelay(const std::string& transport_id, int delay_ms,
                                                   std::shared_ptr<std::atomic<bool>> acked) {
  std::weak_ptr<TransportPool> weak = weak_from_this();
  thread_proxy_->PostClosure(
      RTC_FROM_HERE,
      [weak, transport_id, acked] {
        auto self = weak.lock();
        if (!self || !self->MaySpawnTransport(false)) return;
        const int64_t now = rtc::TimeMillis();
        if (auto t = self->GetTransportById(transport_id)) {
          const auto& i = t->GetTransportInfo();
          if (!(i.last_send_ms > i.last_recv_ack_ms && i.last_send_ms + self->options_.pool.ack_delay_ms < now)) return;
        } else if (acked && *acked) {
          VELA_LOG(WARNING) << "MaybeCreateTransportIfAckDelay, already acked, transport id:" << transport_id;
          return;
        }
        if (self->options_.signal.enable_bind_network) {
          VELA_LOG(INFO) << "MaybeCreateTransportIfAckDelay " << transport_id;
          const bool optimize = self->options_.pool.reconnection_optimize;
          const std::string uri = self->NextUri();
          self->ConnectWithLocalNetwork("operator()", uri, self->NextNetInterfaceInfo(),
                                        optimize ? 1 : self->options_.signal.attempt_connect_count, optimize, true);
        } else {
          self->ConnectUntilSuccess("operator()", self->NextUri(), std::make_shared<bool>(false), true);
        }
      },
      // The lateness test is strict (sent + delay < now): a watch that fires
      // exactly on time would never see a late acknowledgement.
      delay_ms + 1);
}

void TransportPool::MaybeCreateTransportIfNoAvailable() {
  std::vector<std::shared_ptr<SignalTransport>> connected, connecting;
  GetTransportsByStatus(kConnected, &connected);
  GetTransportsByStatus(kConnecting, &connecting);
  GetTransportsByStatus(kReconnecting, &connecting);
  if (connected.size() >= options_.pool.max_available_transport_count ||
      connecting.size() >= options_.pool.max_connecting_transport_count)
    return;
  VELA_LOG(INFO) << "CreateTransportIfNoAvailable";
  const int attempts = Config()->Snapshot(&MvxConfig::kSdkConfig).arcrtc_general ? 1
                                                                                  : options_.signal.attempt_connect_count;
  if (options_.signal.enable_bind_network) {
    const std::string uri = NextUri();
    ConnectWithLocalNetwork("MaybeCreateTransportIfNoAvailable", uri, NextNetInterfaceInfo(), attempts, false, true);
  } else {
    ConnectUntilSuccess("MaybeCreateTransportIfNoAvailable", NextUri(), std::make_shared<bool>(false), true);
  }
}

void TransportPool::OnReceiveAckOrEvent(const std::string& transport_id, const std::string& tid,
                                        const std::string& event) {
  std::weak_ptr<TransportPool> weak = weak_from_this();
  std::weak_ptr<zuv::base::ThreadProxy> wproxy = thread_proxy_;
  auto p = wproxy.lock();
  if (!p) return;
  // The receipt counts at once: a transport that closes before the next
  // LastReceivedTime() would otherwise take its receive times with it. A
  // relogin answer counts only when accepted (NotifyTransportReady).
  const int64_t received_ms = rtc::TimeMillis();
  zuv::base::PostHoldingProxy(p, RTC_FROM_HERE, [weak, transport_id, tid, event, received_ms] {
    auto self = weak.lock();
    if (!self) return;
    if (event != "relogin") self->last_received_time_ = std::max(self->last_received_time_, received_ms);
    auto listeners = self->listeners_;
    for (const auto& l : listeners)
      if (auto locked = l.lock()) locked->OnReceiveAckOrEvent(transport_id, tid, event);
    self->DrainSendList();
  });
}

void TransportPool::OnDisconnected(const std::string& transport_id, const std::string& kind,
                                   const std::string& reason) {
  std::weak_ptr<TransportPool> weak = weak_from_this();
  std::weak_ptr<zuv::base::ThreadProxy> wproxy = thread_proxy_;
  zuv::base::PostHoldingProxy(wproxy, RTC_FROM_HERE, [weak, transport_id, kind, reason] {
    if (auto self = weak.lock()) self->OnDisconnected_i(transport_id, kind, reason);
  });
}

void TransportPool::OnDisconnected_i(const std::string& transport_id, const std::string& kind,
                                     const std::string& reason) {
  if (kind != "disconnect") return;
  ClearSendListForTransport(transport_id);
  // Requests still waiting on that transport will not be answered by it.
  FailPendingForTransport(transport_id, reason);
  auto t = GetTransportById(transport_id);
  if (!t) {
    VELA_LOG(WARNING) << "transport id(" << transport_id << "), it's not found transport";
    return;
  }
  RemoveTransport(t);
  OnTransportRemoved(t);
  if (!link_client_enabled_) return;
  const bool had = HasAvailableTransport();
  if (!had) MaybeCreateTransportIfNoAvailable();
  if (!reason.empty()) disconnect_reasons_[transport_id] = reason;
  if (!had && reason == "reliable broken" && reliable_mode()) {
    VELA_LOG(INFO) << "transport id(" << transport_id << "), disconnected with reliable broken";
    ClearSendListForTransport("");
    reliable_broken_ = true;
  }
}

// ---- Migration, state pass, clean-up ------------------------------------------

void TransportPool::Migrate(const std::vector<std::string>& uris, const NetInterfaceInfo& net) {
  RunOnThread([&] {
    if (!MaySpawnTransport(true)) {
      std::vector<std::shared_ptr<SignalTransport>> cancelled;
      for (const auto& t : transports_) {
        t->DisableEventCallback();
        t->Disconnect();
        t->Stop();
        cancelled.push_back(t);
      }
      for (const auto& t : cancelled) {
        const std::string id = t->GetTransportId();
        VELA_LOG(INFO) << "OnTransportRemoved, transport_id:" << id << ", uri:" << t->GetUri();
        FailPendingForTransport(id, "cancelled");
        auto listeners = listeners_;
        for (const auto& l : listeners)
          if (auto locked = l.lock()) locked->OnTransportRemoved(id, "cancelled");
      }
      transports_.clear();
    }
    last_received_time_ = rtc::TimeMillis();
    migrate_uris_ = uris;
    migrating_ = true;
    sequence_before_migration_ = connect_sequence_;
    std::vector<std::string> saved = std::move(uris_);
    uris_.clear();
    Connect_i(uris, net);
    uris_ = std::move(saved);
    migrating_ = false;
  });
}

void TransportPool::NotifyMigrateComplete(bool success, const std::string& transport_id) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  VELA_LOG(INFO) << "NotifyMigrateComplete, success:" << success << ", sequence:" << connect_sequence_
                 << ", transport_id:" << transport_id;
  for (const auto& t : std::vector<std::shared_ptr<SignalTransport>>(transports_)) {
    const uint32_t seq = static_cast<uint32_t>(t->GetTransportInfo().connect_sequence);
    if (seq == 0) continue;
    const bool old = success ? seq < connect_sequence_ : seq == connect_sequence_;
    if (!old) continue;
    const std::string id = t->GetTransportId();
    VELA_LOG(INFO) << (success ? "NotifyMigrateComplete, disconnect old transport, transport_id:"
                               : "NotifyMigrateComplete, disconnect migrating transport, transport_id:")
                   << id << ", sequence:" << seq;
    t->Disconnect();
    ClearSendListForTransport(id);
  }
  if (success) {
    std::swap(uris_, migrate_uris_);
    if (reliable_mode()) OnTransportRecovered(transport_id);
  } else {
    // Back to the sequence before the migration; its number is not reused.
    connect_sequence_ = sequence_before_migration_;
    VELA_LOG(INFO) << "NotifyMigrateComplete, rollback connect sequence:" << connect_sequence_;
  }
  migrate_uris_.clear();
}

bool TransportPool::OnStateTimer() {
  if (stopping_ >= 1) return true;
  CleanConnectedTransports();
  const int64_t now = rtc::TimeMillis();
  for (int32_t status : {kConnecting, kReconnecting, kConnected}) {
    std::vector<std::shared_ptr<SignalTransport>> list;
    GetTransportsByStatus(status, &list);
    const char* name = status == kConnecting ? "connecting" : status == kReconnecting ? "reconnecting" : "connected";
    for (const auto& t : list)
      VELA_LOG(INFO) << "stats(" << name << ") transport id=" << t->GetTransportId() << ": "
                     << vela::base::AddressText(t.get()) << ", " << TransportInfoText(t->GetTransportInfo(), now);
  }
  std::vector<std::shared_ptr<SignalTransport>> connected, disconnecting;
  GetTransportsByStatus(kConnected, &connected);
  if (!connected.empty() && !transport_connected_ && HasAvailableTransport()) {
    transport_connected_ = true;
    VELA_LOG(INFO) << "set transport connected flag";
  } else if (connected.empty() && transport_connected_ && !HasAvailableTransport()) {
    transport_connected_ = false;
    VELA_LOG(INFO) << "reset transport connected flag";
  }
  if (GetTransportsByStatus(kDisconnecting, &disconnecting) > 0)
    VELA_LOG(INFO) << "stats(disconnecting) transport count:" << disconnecting.size();
  const int32_t heartbeat = Config()->Snapshot(&MvxConfig::kSignalConfig).max_heartbeat_timeout_time_ms;
  const int64_t alive = AliveTime();
  if (alive != 0 && alive + heartbeat < now) MaybeCreateTransportIfNoAvailable();
  DrainSendList();
  return false;
}

size_t TransportPool::CleanConnectedTransports() {
  const int64_t now = rtc::TimeMillis();
  size_t count = 0;
  std::vector<std::shared_ptr<SignalTransport>> connected;
  GetTransportsByStatus(kConnected, &connected);
  std::vector<std::shared_ptr<SignalTransport>> remaining;
  for (const auto& t : connected) {
    const auto& i = t->GetTransportInfo();
    if (i.last_send_ms > 0 && !LastSendAnswered(i) && now - i.last_send_ms >= options_.pool.ack_timeout_ms) {
      const std::string id = t->GetTransportId();
      VELA_LOG(INFO) << "now disconnect transport, transport id:" << id;
      Disconnect(id);
      ++count;
    } else {
      remaining.push_back(t);
    }
  }
  if (options_.signal.prune_connection) {
    std::vector<std::shared_ptr<SignalTransport>> marked;
    for (const auto& t : remaining) {
      const auto& i = t->GetTransportInfo();
      if (i.last_send_ms <= 0) continue;
      // Its connection carries the data sync, which is in use while bound
      // whatever the signalling does: closing it would cut the sessions.
      if (t->CarriesDataSync()) continue;
      const int64_t last_active = std::max({i.last_send_ms, i.last_recv_ack_ms, i.last_recv_notification_ms});
      if (now >= last_active + options_.pool.idle_transport_lifetime_ms) {
        VELA_LOG(INFO) << "wanna disconnect transport, transport id:" << t->GetTransportId()
                       << ", current_time:" << now << ", last_active_timestamp:" << last_active;
        marked.push_back(t);
      }
    }
    if (!link_client_enabled_ && !marked.empty() && marked.size() == remaining.size() && count == 0)
      marked.pop_back();
    for (const auto& t : marked) {
      const std::string id = t->GetTransportId();
      VELA_LOG(INFO) << "in last wanna_disconnect_transports, transport id:" << id;
      Disconnect(id);
      ++count;
    }
  }
  if (count > 0) VELA_LOG(INFO) << "clean conneted transport size:" << count;
  return count;
}

}  // namespace zuv::signal
