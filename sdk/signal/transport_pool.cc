// TransportPool: construction, destruction and the connecting side.
#include "sdk/signal/transport_pool.h"

#include <json/writer.h>

#include <algorithm>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "rtc_base/checks.h"
#include "rtc_base/socket_server.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/proxy_post.h"
#include "sdk/signal/proxy_listen_server.h"
#include "sdk/signal/signal_uri.h"

namespace zuv::signal {

using vela::media::MvxConfig;

TransportPoolOptions TransportPool::OptionsFromConfig(const std::shared_ptr<MvxConfig>& config) {
  auto cfg = vela::media::GetMvxConfig(config);
  TransportPoolOptions options;
  options.signal = cfg->Snapshot(&MvxConfig::kSignalConfig);
  options.pool = cfg->Snapshot(&MvxConfig::signal_transport_pool_config_);
  return options;
}

std::shared_ptr<TransportPool> TransportPool::Create(const TransportPoolOptions& options,
                                                     std::shared_ptr<SignalTransportFactory> transport_factory,
                                                     std::shared_ptr<void> factory_extra,
                                                     std::shared_ptr<SignalingStatisticsRecorder> statistics,
                                                     SharedCounter statistics_sequence,
                                                     std::shared_ptr<MvxConfig> config) {
  return std::shared_ptr<TransportPool>(new TransportPool(options, std::move(transport_factory),
                                                          std::move(factory_extra), std::move(statistics),
                                                          std::move(statistics_sequence), std::move(config)));
}

TransportPool::TransportPool(const TransportPoolOptions& options,
                             std::shared_ptr<SignalTransportFactory> transport_factory,
                             std::shared_ptr<void> factory_extra,
                             std::shared_ptr<SignalingStatisticsRecorder> statistics,
                             SharedCounter statistics_sequence,
                             std::shared_ptr<MvxConfig> config)
    : network_binder_(std::make_unique<NetworkBinder>()),
      options_(options),
      transport_factory_(std::move(transport_factory)),
      factory_extra_(std::move(factory_extra)),
      statistics_(std::move(statistics)),
      statistics_sequence_(statistics_sequence ? std::move(statistics_sequence)
                                               : std::make_shared<std::atomic<int32_t>>(0)),
      config_(std::move(config)) {
  thread_ = rtc::MessageThread::Current();
  RTC_CHECK(thread_) << "the transport pool is created on a message thread";
  thread_proxy_ = std::make_shared<zuv::base::ThreadProxy>(RTC_FROM_HERE, thread_);
  routine_thread_ = std::make_shared<zuv::base::RoutineThread>(RTC_FROM_HERE, thread_);
  auto cfg = Config();
  VELA_LOG(INFO) << "TransportPool::ctor, version:2";
  link_client_enabled_ = cfg->GetLinkClientConfig().enable;
  if (options_.signal.enable_bind_network) proxy_listen_server_ = std::make_shared<ProxyListenServer>("127.0.0.1", 0, 0);
  if (thread_->socketserver()) thread_->socketserver()->set_network_binder(network_binder_.get());
  NetInterfaceInfo default_info;
  default_info.ips.push_back(rtc::IPAddress(INADDR_ANY));
  net_interfaces_.push_back(default_info);
  const auto trial = cfg->Snapshot(&MvxConfig::kSignalTrialConfig);
  ipv6_allowed_ = trial.enable_signal_ipv6;
  migration_enabled_ = cfg->GetSwitchValue("signal_support_transaction", true) &&
                       cfg->GetSwitchValue("support_signaling_migration", false) &&
                       trial.support_signaling_migration;
}

TransportPool::~TransportPool() {
  // The body runs on the pool thread, whoever drops the last reference.
  if (thread_->IsCurrent())
    Destroy();
  else
    thread_->Invoke<void>(RTC_FROM_HERE, [this] { Destroy(); });
}

void TransportPool::Destroy() {
  VELA_LOG(INFO) << "TransportPool::~dtor";
  if (thread_->socketserver() && thread_->socketserver()->network_binder() == network_binder_.get())
    thread_->socketserver()->set_network_binder(nullptr);
  ++stopping_;
  routine_thread_.reset();
  thread_proxy_->Clear();
  if (Config()->Snapshot(&MvxConfig::kSignalTrialConfig).support_socketio_sync_stop) {
    for (const auto& t : transports_) {
      t->DisableEventCallback();
      t->Stop();
    }
  }
  transports_.clear();
  send_list_.clear();
  in_flight_.clear();
  proxy_listen_server_.reset();  // its sockets belong to this thread
  network_binder_.reset();
}

std::shared_ptr<MvxConfig> TransportPool::Config() const {
  return config_ ? config_ : vela::media::GetMvxConfig();
}

void TransportPool::RunOnThread(const std::function<void()>& f) {
  if (thread_->IsCurrent())
    f();
  else
    thread_->Invoke<void>(RTC_FROM_HERE, [&] { f(); });
}

bool TransportPool::reliable_mode() const {
  if (!link_client_enabled_) return false;
  const auto link = Config()->GetLinkClientConfig();
  return link.enable_reliable && link.no_transaction_over_reliable;
}

void TransportPool::SetStatisticsRegistry(std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry) {
  RunOnThread([&] { registry_ = std::move(registry); });
}

// ---- Hop operations ---------------------------------------------------------

void TransportPool::Connect(const std::vector<std::string>& uris, const NetInterfaceInfo& net) {
  RunOnThread([&] { Connect_i(uris, net); });
}

void TransportPool::Disconnect(const std::string& transport_id) {
  RunOnThread([&] {
    for (const auto& t : std::vector<std::shared_ptr<SignalTransport>>(transports_))
      if (transport_id.empty() || t->GetTransportId() == transport_id) t->Disconnect();
    ClearSendListForTransport(transport_id);
  });
}

void TransportPool::AddNetInterfaceInfo(const NetInterfaceInfo& info) {
  RunOnThread([&] {
    for (const auto& n : net_interfaces_)
      if (n.handle == info.handle) return;
    VELA_LOG(INFO) << "AddNetInterfaceInfo, handle:" << info.handle << ", name:" << info.name;
    net_interfaces_.push_back(info);
    UpdateIpv6AllowedAfterAdd();
    network_binder_->AddNetInterface(info);
  });
}

void TransportPool::RemoveNetInterfaceInfo(int64_t handle) {
  RunOnThread([&] {
    auto it = std::find_if(net_interfaces_.begin(), net_interfaces_.end(),
                           [&](const NetInterfaceInfo& n) { return n.handle == handle; });
    if (it == net_interfaces_.end()) return;
    VELA_LOG(INFO) << "RemoveNetInterfaceInfo, handle:" << handle << ", name:" << it->name;
    net_interfaces_.erase(it);
    UpdateIpv6AllowedAfterRemove();
    network_binder_->RemoveNetInterface(handle);
  });
}

bool TransportPool::HaveNetInterfaceInfo(int64_t handle) {
  bool found = false;
  RunOnThread([&] {
    found = std::any_of(net_interfaces_.begin(), net_interfaces_.end(),
                        [&](const NetInterfaceInfo& n) { return n.handle == handle; });
  });
  return found;
}

void TransportPool::UpdateIpv6AllowedAfterAdd() {
  if (Config()->Snapshot(&MvxConfig::kSignalTrialConfig).enable_signal_ipv6) return;
  for (const auto& n : net_interfaces_)
    if (n.adapter_type != kAdapterTypeAny && n.adapter_type != kAdapterTypeCellular) ipv6_allowed_ = false;
}

void TransportPool::UpdateIpv6AllowedAfterRemove() {
  if (Config()->Snapshot(&MvxConfig::kSignalTrialConfig).enable_signal_ipv6) return;
  ipv6_allowed_ = std::all_of(net_interfaces_.begin(), net_interfaces_.end(), [](const NetInterfaceInfo& n) {
    return n.adapter_type == kAdapterTypeAny || n.adapter_type == kAdapterTypeCellular;
  });
}

void TransportPool::AddListener(std::weak_ptr<TransportPoolListener> listener) {
  RunOnThread([&] { listeners_.push_back(std::move(listener)); });
}

void TransportPool::RemoveListener(std::weak_ptr<TransportPoolListener> listener) {
  RunOnThread([&] {
    auto target = listener.lock();
    std::erase_if(listeners_, [&](const std::weak_ptr<TransportPoolListener>& l) {
      auto locked = l.lock();
      return locked && locked == target;
    });
  });
}

void TransportPool::SetTransportOption(const std::string& option) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  transport_option_ = option;
}

void TransportPool::SetLinkClient(const std::shared_ptr<mvx::LinkClient>& link_client) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  if (!link_client_enabled_) return;
  link_factory_union_ = std::make_shared<TransportFactoryUnion>(config_, link_client);
}

void TransportPool::RegistReceivedEvent(const std::string& event, SignalEventHandler handler) {
  RunOnThread([&] { received_event_callbacks_[event] = std::move(handler); });
}

int64_t TransportPool::LastSendTime() {
  RunOnThread([&] {
    for (const auto& t : transports_) {
      const auto& info = t->GetTransportInfo();
      if (info.status != kDisconnected) last_send_time_ = std::max(last_send_time_, info.last_send_ms);
    }
  });
  return last_send_time_;
}

int64_t TransportPool::LastReceivedTime() {
  RunOnThread([&] {
    for (const auto& t : transports_) {
      const auto& info = t->GetTransportInfo();
      if (info.status == kDisconnected) continue;
      last_received_time_ = std::max(last_received_time_, info.last_recv_notification_ms);
      last_received_time_ = std::max(last_received_time_, info.last_recv_ack_ms);
    }
  });
  return last_received_time_;
}

int64_t TransportPool::LastAliveTime() {
  int64_t alive = 0;
  RunOnThread([&] {
    LastReceivedTime();
    alive = AliveTime();
  });
  return alive;
}

int64_t TransportPool::AliveTime() {
  for (const auto& t : transports_) {
    const auto& info = t->GetTransportInfo();
    if (info.status != kDisconnected) last_keepalive_time_ = std::max(last_keepalive_time_, info.last_keepalive_ms);
  }
  // Before anything was received the silence runs from the start: a
  // keepalive alone does not start the measure.
  if (last_received_time_ == 0) return 0;
  return std::max(last_received_time_, last_keepalive_time_);
}

void TransportPool::DisableEventCallback() {
  RunOnThread([&] {
    for (const auto& t : transports_) t->DisableEventCallback();
  });
}

void TransportPool::NotifyTransportReady(const std::string& transport_id) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  VELA_LOG(INFO) << "NotifyTransportReady, transport_id:" << transport_id;
  last_received_time_ = std::max(last_received_time_, rtc::TimeMillis());
  if (auto t = GetTransportById(transport_id)) t->OnTransportReady();
  if (reliable_broken_ && reliable_mode()) OnTransportRecovered(transport_id);
}

bool TransportPool::IsOldTransport(const std::string& transport_id) {
  auto t = GetTransportById(transport_id);
  if (!t) return true;
  return static_cast<uint32_t>(t->GetTransportInfo().connect_sequence) < connect_sequence_;
}

// ---- Internal helpers -------------------------------------------------------

std::string TransportPool::NextUri() {
  if (uris_.empty()) return std::string();
  const std::string uri = uris_[uri_index_ % uris_.size()];
  ++uri_index_;
  return uri;
}

NetInterfaceInfo TransportPool::NextNetInterfaceInfo() {
  if (net_interfaces_.empty()) return NetInterfaceInfo();
  NetInterfaceInfo info = net_interfaces_[net_interface_index_ % net_interfaces_.size()];
  ++net_interface_index_;
  return info;
}

std::shared_ptr<SignalTransport> TransportPool::GetTransportById(const std::string& id) {
  for (const auto& t : transports_)
    if (t->GetTransportId() == id) return t;
  return nullptr;
}

void TransportPool::RemoveTransport(const std::shared_ptr<SignalTransport>& transport) {
  std::erase_if(transports_, [&](const std::shared_ptr<SignalTransport>& t) { return t == transport; });
}

size_t TransportPool::GetTransportsByStatus(int32_t status, std::vector<std::shared_ptr<SignalTransport>>* out) {
  for (const auto& t : transports_)
    if (t->GetTransportInfo().status == status) out->push_back(t);
  return out->size();
}

int TransportPool::ConnectingCount() {
  int n = 0;
  for (const auto& t : transports_) {
    const int32_t s = t->GetTransportInfo().status;
    n += s == kConnecting || s == kReconnecting;
  }
  return n;
}

int TransportPool::ConnectingLimit() const {
  uint16_t limit = options_.pool.max_connecting_transport_count;
  if (migrating_) limit = static_cast<uint16_t>(limit * 2);
  return limit;
}

bool TransportPool::SequenceCheckFails(uint32_t sequence) {
  if (!Config()->Snapshot(&MvxConfig::kSignalTrialConfig).enable_connect_sequence) return false;
  if (sequence == connect_sequence_) return false;
  VELA_LOG(WARNING) << "mismatch connect sequence:" << sequence << ", current:" << connect_sequence_;
  return true;
}

// ---- Connecting -------------------------------------------------------------

void TransportPool::Connect_i(const std::vector<std::string>& uris, const NetInterfaceInfo& net) {
  if (!state_timer_started_) {
    std::weak_ptr<TransportPool> weak = weak_from_this();
    routine_thread_->PostDelayedTask(
        RTC_FROM_HERE,
        [weak] {
          auto self = weak.lock();
          return self ? self->OnStateTimer() : true;
        },
        options_.pool.print_state_interval_ms);
    state_timer_started_ = true;
  }
  transport_connected_ = false;
  for (const auto& uri : uris)
    if (std::find(uris_.begin(), uris_.end(), uri) == uris_.end()) uris_.push_back(uri);
  if (link_client_enabled_ && link_factory_union_) link_factory_union_->SetSelectByPort(true);
  if (!uris.empty()) {
    connect_generation_ = std::max(connect_generation_, connect_sequence_) + 1;
    connect_sequence_ = connect_generation_;
    connect_ts_ = rtc::TimeMillis();
  }
  VELA_LOG(INFO) << "TransportPool::Connect, connect_sequence:" << connect_sequence_ << ", connect_ts:" << connect_ts_;
  for (const auto& uri : uris) {
    if (options_.signal.connect_util_success)
      ConnectUntilSuccess("Connect", uri, std::make_shared<bool>(false), true);
    else
      ConnectWithLocalNetwork("Connect", uri, net, options_.signal.attempt_connect_count, false, true);
  }
}

std::vector<std::shared_ptr<SignalTransport>> TransportPool::CreateTransports(const std::string& uri) {
  if (link_client_enabled_) {
    if (!link_factory_union_) return {};
    std::string host;
    uint16_t port = 0;
    bool is_ipv6 = false;
    ParseUri(uri, &host, &port, &is_ipv6);
    return link_factory_union_->CreateTransports(factory_extra_, config_, port);
  }
  if (!transport_factory_) return {};
  auto t = transport_factory_->CreateTransport(factory_extra_, config_);
  if (!t) return {};
  return {t};
}

void TransportPool::InitTransport(const std::shared_ptr<SignalTransport>& transport) {
  for (const auto& [event, handler] : received_event_callbacks_) transport->RegistReceivedEvent(event, handler);
  if (options_.pool.regist_transport_listener)
    transport->AddListener(std::static_pointer_cast<SignalTransportListener>(shared_from_this()));
  const int32_t type = transport->GetTransportType();
  if (type == kTransportQuic || type == kTransportWebSocket) {
    transport->SetTransportOption(transport_option_);
    if (migrating_) transport->SetMigrating(true);
  }
}

void TransportPool::ConnectUntilSuccess(const char* called_from, const std::string& uri,
                                        std::shared_ptr<bool> stop_flag, bool proxy) {
  const int count = ConnectingCount();
  const int limit = ConnectingLimit();
  const uint32_t sequence = connect_sequence_;
  VELA_LOG(INFO) << "ConnectUntilSuccess, uri:" << uri << ", proxy:" << proxy << ", migrating:" << migrating_
                 << ", sequence:" << sequence << ", called_from:" << called_from;
  std::weak_ptr<TransportPool> weak = weak_from_this();
  const int delay = options_.pool.connecting_delay_ms;
  if (count < limit) {
    if (!link_client_enabled_ && !ipv6_allowed_ && IsIpv6Uri(uri)) {
      VELA_LOG(INFO) << "disable connect ipv6 uri:" << uri;
      return;
    }
    for (const auto& t : CreateTransports(uri)) {
      const std::string id = t->GetTransportId();
      t->SetTcpProxyEnabled(proxy);
      t->SetConnectSequence(static_cast<int32_t>(connect_sequence_));
      InitTransport(t);
      transports_.push_back(t);
      std::weak_ptr<zuv::base::ThreadProxy> wproxy = thread_proxy_;
      t->Connect(
          uri, NetInterfaceInfo(),
          [weak, wproxy, id, stop_flag] {
            zuv::base::PostHoldingProxy(wproxy, RTC_FROM_HERE, [weak, id, stop_flag] {
              auto self = weak.lock();
              if (!self) return;
              *stop_flag = true;
              if (auto found = self->GetTransportById(id)) self->OnTransportAdded(found);
            });
          },
          [weak, wproxy, id](ExceptionPtr) {
            zuv::base::PostHoldingProxy(wproxy, RTC_FROM_HERE, [weak, id] {
              auto self = weak.lock();
              if (!self) return;
              if (auto found = self->GetTransportById(id)) self->RemoveTransport(found);
            });
          });
      thread_proxy_->PostClosure(
          RTC_FROM_HERE,
          [weak, uri, stop_flag, proxy, sequence] {
            auto self = weak.lock();
            if (!self || *stop_flag) return;
            if (self->SequenceCheckFails(sequence)) return;
            self->thread_proxy_->PostClosure(RTC_FROM_HERE, [weak, uri, stop_flag, proxy] {
              if (auto s = weak.lock()) s->ConnectUntilSuccess("ConnectUntilSuccess", uri, stop_flag, proxy);
            });
          },
          delay);
    }
    return;
  }
  if (link_client_enabled_ && link_factory_union_) link_factory_union_->SetSelectByPort(false);
  thread_proxy_->PostClosure(
      RTC_FROM_HERE,
      [weak, uri, stop_flag, proxy, sequence] {
        auto self = weak.lock();
        if (!self) return;
        if (self->HasAvailableTransport()) {
          VELA_LOG(INFO) << "No need to connect uri: " << uri << ", already has available transport.";
          return;
        }
        if (self->SequenceCheckFails(sequence)) return;
        self->ConnectUntilSuccess("ConnectUntilSuccess", uri, stop_flag, proxy);
      },
      delay);
}

void TransportPool::ConnectWithLocalNetwork(const char* called_from, const std::string& uri,
                                            const NetInterfaceInfo& net, int attempts, bool loop_uri, bool proxy) {
  if (attempts < 1) {
    VELA_LOG(WARNING) << "attempt connect count is 0, cannot connect uri:" << uri << ", called from:" << called_from;
    if (loop_uri && options_.pool.reconnection_optimize) {
      if (options_.signal.enable_bind_network) {
        NetInterfaceInfo next_net = NextNetInterfaceInfo();
        const std::string next_uri = NextUri();
        ConnectWithLocalNetwork("ConnectWithLocalNetwork", next_uri, next_net, 1, true, true);
      } else {
        ConnectUntilSuccess("ConnectWithLocalNetwork", NextUri(), std::make_shared<bool>(false), proxy);
      }
    }
    return;
  }
  if (uri.empty()) {
    VELA_LOG(WARNING) << "uri is empty, called from:" << called_from;
    return;
  }
  if (!link_client_enabled_ && !ipv6_allowed_ && IsIpv6Uri(uri)) {
    VELA_LOG(INFO) << "disable connect ipv6 uri:" << uri << ", called from:" << called_from;
    return;
  }
  const int count = ConnectingCount();
  const int limit = ConnectingLimit();
  const uint32_t sequence = connect_sequence_;
  VELA_LOG(INFO) << "ConnectWithLocalNetwork info(handle:" << net.handle << ", name:" << net.name << "), uri:" << uri
                 << ", loop_uri:" << loop_uri << ", attempt_connect_count:" << attempts << ", migrating:" << migrating_
                 << ", proxy:" << proxy << ", sequence:" << sequence << ", called_from:" << called_from;
  std::weak_ptr<TransportPool> weak = weak_from_this();
  const int delay = options_.pool.connecting_delay_ms;
  if (count >= limit) {
    if (link_client_enabled_ && link_factory_union_) link_factory_union_->SetSelectByPort(false);
    thread_proxy_->PostClosure(
        RTC_FROM_HERE,
        [weak, uri, net, attempts, loop_uri, proxy, sequence] {
          auto self = weak.lock();
          if (!self) return;
          if (self->SequenceCheckFails(sequence)) return;
          if (!self->HaveNetInterfaceInfo(net.handle))
            VELA_LOG(WARNING) << "connect failed, network handle is not exist, handle:" << net.handle
                              << ", name:" << net.name;
          if (self->HasAvailableTransport()) {
            VELA_LOG(INFO) << "No need to connect uri: " << uri << ", already has available transport";
            return;
          }
          self->ConnectWithLocalNetwork("ConnectWithLocalNetwork", uri, net, attempts, loop_uri, proxy);
        },
        delay);
    return;
  }
  if (!HaveNetInterfaceInfo(net.handle)) {
    VELA_LOG(WARNING) << "connect failed, network handle is not exist, handle:" << net.handle << ", name:" << net.name;
    return;
  }
  for (const auto& t : CreateTransports(uri)) {
    const std::string id = t->GetTransportId();
    const bool is_link = t->GetTransportType() != kTransportSocketIO;
    if (link_client_enabled_) VELA_LOG(INFO) << "new_transports transport_id " << id;
    if (loop_uri && options_.pool.reconnection_optimize) {
      VELA_LOG(INFO) << "reconnect uri:" << uri << ", with loop uri mode.";
      t->SetReconnectAttempts(1);
    }
    t->SetTcpProxyEnabled(proxy);
    t->SetConnectSequence(static_cast<int32_t>(connect_sequence_));
    InitTransport(t);
    transports_.push_back(t);
    std::weak_ptr<zuv::base::ThreadProxy> wproxy = thread_proxy_;
    t->Connect(
        uri, net,
        [weak, wproxy, id] {
          zuv::base::PostHoldingProxy(wproxy, RTC_FROM_HERE, [weak, id] {
            auto self = weak.lock();
            if (!self) return;
            if (auto found = self->GetTransportById(id)) self->OnTransportAdded(found);
          });
        },
        [weak, wproxy, id, uri, attempts, loop_uri, proxy, sequence, is_link](ExceptionPtr) {
          zuv::base::PostHoldingProxy(
              wproxy, RTC_FROM_HERE, [weak, id, uri, attempts, loop_uri, proxy, sequence, is_link] {
                if (auto self = weak.lock())
                  self->ConnectFailureStep(id, uri, attempts, loop_uri, proxy, sequence, is_link);
              });
        });
  }
}

void TransportPool::ConnectFailureStep(const std::string& transport_id, const std::string& uri, int attempts,
                                       bool loop_uri, bool proxy, uint32_t sequence, bool is_link) {
  if (auto t = GetTransportById(transport_id)) RemoveTransport(t);
  const int delay = options_.pool.connecting_delay_ms;
  auto available = [this, is_link] { return (!is_link || link_client_enabled_) && HasAvailableTransport(); };
  if (available()) {
    VELA_LOG(WARNING) << "No need to retry uri: " << uri << " after transport " << transport_id
                      << (is_link ? " connecting failed" : " connecting failed.");
    return;
  }
  if (SequenceCheckFails(sequence)) return;
  if (delay <= 0) {
    ConnectWithLocalNetwork("ConnectFailureStep", uri, NextNetInterfaceInfo(), attempts - 1, loop_uri, proxy);
    return;
  }
  std::weak_ptr<TransportPool> weak = weak_from_this();
  thread_proxy_->PostClosure(
      RTC_FROM_HERE,
      [weak, transport_id, uri, attempts, loop_uri, proxy, sequence, is_link] {
        auto self = weak.lock();
        if (!self) return;
        if ((!is_link || self->link_client_enabled_) && self->HasAvailableTransport()) {
          VELA_LOG(WARNING) << "No need to retry uri: " << uri << " after transport " << transport_id
                            << (is_link ? " connecting failed" : " connecting failed.");
          return;
        }
        if (self->SequenceCheckFails(sequence)) return;
        self->ConnectWithLocalNetwork("ConnectFailureStep", uri, self->NextNetInterfaceInfo(), attempts - 1, loop_uri,
                                      proxy);
      },
      delay);
}

void TransportPool::OnTransportAdded(const std::shared_ptr<SignalTransport>& transport) {
  const TransportInfo info = transport->GetTransportInfo();
  const std::string id = transport->GetTransportId();
  const std::string uri = transport->GetUri();
  if (Config()->Snapshot(&MvxConfig::kSignalTrialConfig).enable_connect_sequence && info.connect_ms < connect_ts_) {
    VELA_LOG(WARNING) << "OnTransportAdded, old transport" << ", transport_id:" << id << ", uri:" << uri
                      << ", connect_ts:" << info.connect_ms << ", connect_ts2:" << connect_ts_;
    std::weak_ptr<TransportPool> weak = weak_from_this();
    thread_proxy_->PostClosure(RTC_FROM_HERE, [weak, id] {
      auto self = weak.lock();
      if (!self) return;
      VELA_LOG(WARNING) << "disconnect old transport, transport id:" << id;
      self->Disconnect(id);
    });
    return;
  }
  int64_t elapse = 0;
  if (info.connected_ms > 0 && info.connect_ms > 0 && info.connect_ms < info.connected_ms)
    elapse = info.connected_ms - info.connect_ms;
  VELA_LOG(INFO) << "OnTransportAdded, transport_id:" << id << ", uri:" << uri << ", connect_ts:" << info.connect_ms
                 << ", elapse:" << elapse;
  ClearSendListForTransport(id);
  transport_connected_ = true;
  auto listeners = listeners_;
  for (const auto& l : listeners)
    if (auto locked = l.lock()) locked->OnTransportAdded(id, uri);
  if (elapse >= 1) ReportConnection(transport, elapse);
  DrainSendList();
}

void TransportPool::ReportConnection(const std::shared_ptr<SignalTransport>& transport, int64_t elapse) {
  const std::string protocol = TransportTypeName(transport->GetTransportType());
  if (registry_) {
    Json::Value extra(Json::objectValue);
    extra["uri"] = transport->GetUri();
    extra["connected"] = true;
    extra["elapse"] = static_cast<Json::Int64>(elapse);
    extra["protocol"] = protocol;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    registry_->ReportEvent(vela::media::StatsItem("signal_connection", 1, 21108, "signal_connection_state",
                                                  Json::writeString(builder, extra)));
  }
  if (statistics_) statistics_->RecordSignalingConnection(transport->GetUri(), static_cast<int32_t>(elapse), protocol);
}

void TransportPool::OnTransportRemoved(const std::shared_ptr<SignalTransport>& transport) {
  const std::string id = transport->GetTransportId();
  VELA_LOG(INFO) << "OnTransportRemoved, transport_id:" << id << ", uri:" << transport->GetUri();
  ClearSendListForTransport(id);
  auto listeners = listeners_;
  for (const auto& l : listeners)
    if (auto locked = l.lock()) locked->OnTransportRemoved(id, "disconnected");
}

void TransportPool::OnTransportRecovered(const std::string& transport_id) {
  VELA_LOG(INFO) << "OnTransportRecovered, transport_id:" << transport_id;
  reliable_broken_ = false;
  std::weak_ptr<TransportPool> weak = weak_from_this();
  thread_proxy_->PostClosure(RTC_FROM_HERE, [weak, transport_id] {
    auto self = weak.lock();
    if (!self) return;
    auto listeners = self->listeners_;
    for (const auto& l : listeners) {
      auto locked = l.lock();
      if (locked && locked->overrides_transport_recovered()) locked->OnTransportRecovered(transport_id);
    }
  });
}

}  // namespace zuv::signal
