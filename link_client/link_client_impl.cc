#include "link_client/link_client_impl.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "mvx_common/quic_client.h"

namespace mvx {

// The switcher's callback: forwards to the link client while it lives.
class LinkClientImpl::SwitcherCallback : public velaRtc_ds::ClientSwitcher::Callback {
 public:
  explicit SwitcherCallback(std::weak_ptr<LinkClientImpl> owner) : owner_(std::move(owner)) {}
  void onReady() override {
    if (auto o = owner_.lock()) o->OnSwitcherReady();
  }
  void onError(int code) override {
    if (auto o = owner_.lock()) o->OnSwitcherError(code);
  }
  void onSessionCreate(const velaRtc_ds::SessionKey& key, const std::string& userData) override {
    if (auto o = owner_.lock()) o->OnSwitcherSessionCreate(key, userData);
  }
  void onSessionClose(const velaRtc_ds::SessionKey& key, int reason) override {
    if (auto o = owner_.lock()) o->OnSwitcherSessionClose(key, reason);
  }

 private:
  const std::weak_ptr<LinkClientImpl> owner_;
};

std::shared_ptr<LinkClient> LinkClient::Create(const LinkClientOptions& options) {
  return LinkClientImpl::Create(options);
}

std::shared_ptr<LinkClientImpl> LinkClientImpl::Create(const LinkClientOptions& options,
                                                       LinkClientEnvironment environment) {
  std::shared_ptr<LinkClientImpl> made(new LinkClientImpl(options, std::move(environment)));
  if (!made->Start()) return nullptr;
  made->switcher_callback_ = std::make_shared<SwitcherCallback>(made);
  return made;
}

LinkClientImpl::LinkClientImpl(const LinkClientOptions& options, LinkClientEnvironment environment)
    : env_(std::move(environment)), options_(options) {
  VELA_LOG(INFO) << "m_dsMsgTimeoutInMs: " << options_.ds_msg_timeout_in_ms;
}

bool LinkClientImpl::Start() {
  worker_ = std::make_shared<mvx_common::WorkerThread>("link-client");
  return worker_->start();
}

LinkClientImpl::~LinkClientImpl() {
  std::vector<std::weak_ptr<SignalChannelImpl>> channels;
  std::shared_ptr<velaRtc_ds::ClientSwitcher> switcher;
  std::shared_ptr<link::LinkConnection> rebuild;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    destroyed_ = true;
    channels.swap(channels_);
    switcher = std::move(switcher_);
    rebuild = std::move(ds_rebuild_);
  }
  for (auto& weak : channels)
    if (auto c = weak.lock()) c->Shutdown();
  if (rebuild) rebuild->Abandon();
  if (switcher) switcher->cleanup();
}

void LinkClientImpl::SetConfig(const LinkClientOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.enable_reliable = options.enable_reliable;
  options_.enable_ds = options.enable_ds;
  options_.ds_msg_timeout_in_ms = options.ds_msg_timeout_in_ms;
  VELA_LOG(INFO) << "m_dsMsgTimeoutInMs: " << options_.ds_msg_timeout_in_ms;
}

void LinkClientImpl::InitDS(const std::string& participant_id) {
  VELA_LOG(INFO) << "InitDS, pid: " << participant_id;
  std::shared_ptr<velaRtc_ds::ClientSwitcher> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_ || !options_.enable_ds || participant_id == pid_) return;
    pid_ = participant_id;
    old = std::move(switcher_);
    ds_ready_ = false;
  }
  if (old) old->cleanup();
  CreateDs();
}

void LinkClientImpl::CreateDs() {
  VELA_LOG(INFO) << "CreateDs";
  std::shared_ptr<LinkTransport> transport;
  std::string pid;
  velaRtc_ds::SwitcherOptions options;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!transport_) transport_ = std::make_shared<LinkTransport>();
    transport = transport_;
    pid = pid_;
    options.msgTimeoutInMs = options_.ds_msg_timeout_in_ms >= 1 ? options_.ds_msg_timeout_in_ms : 15000;
  }
  if (!env_.make_switcher) {
    VELA_LOG(WARNING) << "CreateDs: no data-sync client";
    return;
  }
  auto switcher = env_.make_switcher(2, pid, transport, switcher_callback_, options);
  {
    // Channels wrap the sessions of the switcher being replaced.
    std::lock_guard<std::mutex> channels_lock(ds_channels_mutex_);
    ds_channels_.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  switcher_ = std::move(switcher);
}

std::shared_ptr<LinkTransport> LinkClientImpl::data_transport() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transport_;
}

std::shared_ptr<mvx_common::IClient> LinkClientImpl::TransportClient(int32_t connection_type) {
  if (connection_type != kSignalConnectionQuic && connection_type != kSignalConnectionWebSocket) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = clients_[connection_type == kSignalConnectionQuic ? 0 : 1];
  if (!slot) {
    if (env_.make_transport_client) {
      slot = env_.make_transport_client(connection_type, worker_);
    } else if (connection_type == kSignalConnectionWebSocket) {
      mvx_common::WebSocketClientOptions options;
      options.ca_file = env_.ca_file;
      slot = mvx_common::createWebSocketClient(worker_, options);
    } else {
      mvx_common::QuicClientOptions options;
      options.ca_file = env_.ca_file;
      slot = mvx_common::createQuicClient(worker_, options);
    }
  }
  return slot;
}

std::shared_ptr<link::LinkConnection> LinkClientImpl::MakeConnection(const SignalChannelOptions& options,
                                                                     bool bind_signal,
                                                                     link::LinkConnection::Events events) {
  auto client = TransportClient(options.connection_type);
  if (!client) {
    VELA_LOG(ERROR) << "link client: connection type " << options.connection_type << " is not available";
    return nullptr;
  }
  link::LinkConnectionConfig config;
  config.connect.host = options.address;
  config.connect.port = options.port;
  config.connect.secure = true;
  config.connect.server_name = env_.server_name;
  config.connect.path = env_.ws_path;
  config.token = options.transport_option;
  config.migrating = options.migrating;
  config.bind_signal = bind_signal;
  config.timing = env_.timing;
  return std::make_shared<link::LinkConnection>(std::move(client), std::move(config), std::move(events));
}

std::shared_ptr<SignalChannel> LinkClientImpl::CreateSignalChannel(const SignalChannelOptions& options) {
  std::weak_ptr<LinkClientImpl> weak = weak_from_this();
  SignalChannelImpl::Hooks hooks;
  hooks.make_connection = [weak, options](link::LinkConnection::Events events) {
    auto self = weak.lock();
    return self ? self->MakeConnection(options, true, std::move(events)) : nullptr;
  };
  hooks.on_down = [weak, options](const std::shared_ptr<link::LinkConnection>& c, int32_t code) {
    auto self = weak.lock();
    return self ? self->OnConnectionDown(options, c, code) : code;
  };
  hooks.claim_data_sync = [weak](const std::shared_ptr<link::LinkConnection>& c) {
    auto self = weak.lock();
    return self && self->ClaimDataSync(c);
  };
  hooks.on_data_sync_bound = [weak](const std::shared_ptr<link::LinkConnection>& c, bool bound) {
    if (auto self = weak.lock()) self->OnDataSyncBound(c, bound);
  };
  hooks.on_data = [weak](uint32_t, const std::string& payload) {
    if (auto self = weak.lock()) self->OnData(payload);
  };
  auto channel = std::make_shared<SignalChannelImpl>(options, std::move(hooks));
  std::lock_guard<std::mutex> lock(mutex_);
  if (destroyed_) return nullptr;
  std::erase_if(channels_, [](const std::weak_ptr<SignalChannelImpl>& w) { return w.expired(); });
  channels_.push_back(channel);
  return channel;
}

bool LinkClientImpl::ClaimDataSync(const std::shared_ptr<link::LinkConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (destroyed_ || !options_.enable_ds || !connection) return false;
  if (auto current = ds_connection_.lock(); current && current != connection) return false;
  ds_connection_ = connection;
  return true;
}

void LinkClientImpl::OnDataSyncBound(const std::shared_ptr<link::LinkConnection>& connection, bool bound) {
  std::shared_ptr<velaRtc_ds::ClientSwitcher> switcher;
  std::shared_ptr<LinkTransport> transport;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bound) {
      if (ds_connection_.lock() == connection) ds_connection_.reset();
      return;
    }
    if (!transport_) transport_ = std::make_shared<LinkTransport>();
    transport_->Attach(connection);
    transport = transport_;
    if (ds_rebuild_ == connection) switcher = switcher_;
  }
  VELA_LOG(INFO) << "link client: data-sync channel bound";
  if (switcher) switcher->updateTransport(transport);
  Notify([](LinkClientListener& l) { l.OnReady(); });
}

void LinkClientImpl::OnData(const std::string& payload) {
  std::shared_ptr<LinkTransport> transport = data_transport();
  if (transport) transport->Deliver(payload);
}

int32_t LinkClientImpl::OnConnectionDown(const SignalChannelOptions& options,
                                         const std::shared_ptr<link::LinkConnection>& connection, int32_t code) {
  bool carried_ds = false;
  bool reliable = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection && ds_connection_.lock() == connection) {
      carried_ds = true;
      ds_connection_.reset();
      if (transport_) transport_->Detach(connection);
    }
    reliable = options_.enable_reliable && !destroyed_;
  }
  if (!reliable || !link::IsUnplannedLoss(code)) return code;
  VELA_LOG(WARNING) << "link client: reliable link broken (" << code << ")";
  Notify([](LinkClientListener& l) { l.OnError(kLinkErrorReliableBroken); });
  if (carried_ds) RebuildDataSync(options);
  return link::kCodeReliableBroken;
}

void LinkClientImpl::RebuildDataSync(const SignalChannelOptions& options) {
  std::weak_ptr<LinkClientImpl> weak = weak_from_this();
  auto holder = std::make_shared<std::weak_ptr<link::LinkConnection>>();
  link::LinkConnection::Events events;
  events.claim_data_sync = [weak, holder] {
    auto self = weak.lock();
    return self && self->ClaimDataSync(holder->lock());
  };
  events.on_data_sync_bound = [weak, holder](bool bound) {
    if (auto self = weak.lock()) self->OnDataSyncBound(holder->lock(), bound);
  };
  events.on_data = [weak](uint32_t, const std::string& payload) {
    if (auto self = weak.lock()) self->OnData(payload);
  };
  events.on_down = [weak, holder, options](int32_t code) {
    if (auto self = weak.lock()) self->OnConnectionDown(options, holder->lock(), code);
  };
  auto connection = MakeConnection(options, false, std::move(events));
  if (!connection) return;
  *holder = connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return;
    // A new transport for the new binding; the data handler carries over.
    auto fresh = std::make_shared<LinkTransport>();
    if (transport_) fresh->setDataHandler(transport_->handler());
    transport_ = std::move(fresh);
    ds_rebuild_ = connection;
  }
  VELA_LOG(INFO) << "link client: rebuilding the data-sync binding";
  connection->Start();
}

void LinkClientImpl::SetListener(LinkClientListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  listener_ = listener;
}

std::shared_ptr<DsChannel> LinkClientImpl::CreateDsChannel(int32_t type, const std::string& id,
                                                           const std::string& user_data) {
  std::shared_ptr<velaRtc_ds::ClientSwitcher> switcher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (switcher_ && ds_ready_) switcher = switcher_;
  }
  if (!switcher) {
    VELA_LOG(ERROR) << "CreateDsChannel error: data-sync client absent or not ready";
    return nullptr;
  }
  const velaRtc_ds::SessionKey key{type, id};
  std::lock_guard<std::mutex> channels_lock(ds_channels_mutex_);
  auto live = ds_channels_.find(key);
  if (live != ds_channels_.end()) {
    if (auto channel = live->second.lock()) return channel;
    ds_channels_.erase(live);
  }
  auto session = switcher->getSession(type, id);
  if (!session) {
    VELA_LOG(ERROR) << "CreateDsChannel error: no session {" << type << ", " << id << "}";
    return nullptr;
  }
  session->initUserData(user_data);
  std::shared_ptr<DsChannel> channel = DsChannelImpl::Create(std::move(session));
  if (channel) ds_channels_[key] = channel;
  return channel;
}

int32_t LinkClientImpl::DestroyDsChannel(int32_t type, const std::string& id) {
  std::shared_ptr<velaRtc_ds::ClientSwitcher> switcher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switcher = switcher_;
  }
  if (!switcher) {
    VELA_LOG(ERROR) << "DestroyDsChannel: no data-sync client";
    return -1;
  }
  {
    std::lock_guard<std::mutex> channels_lock(ds_channels_mutex_);
    ds_channels_.erase(velaRtc_ds::SessionKey{type, id});
  }
  return switcher->destroySession(type, id);
}

void LinkClientImpl::Destroy() {
  VELA_LOG(INFO) << "Destroy";
  SetListener(nullptr);
  std::vector<std::weak_ptr<SignalChannelImpl>> channels;
  std::shared_ptr<velaRtc_ds::ClientSwitcher> switcher;
  std::shared_ptr<link::LinkConnection> rebuild;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return;
    destroyed_ = true;
    channels = channels_;
    switcher = std::move(switcher_);
    rebuild = std::move(ds_rebuild_);
    ds_ready_ = false;
  }
  for (auto& weak : channels)
    if (auto c = weak.lock()) c->Disconnect();
  if (rebuild) rebuild->Abandon();
  if (switcher) switcher->cleanup();
}

void LinkClientImpl::OnSwitcherReady() {
  VELA_LOG(INFO) << "ClientSwitcher onReady";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ds_ready_ = true;
  }
  Notify([](LinkClientListener& l) { l.OnReady(); });
}

void LinkClientImpl::OnSwitcherError(int code) {
  VELA_LOG(WARNING) << "ClientSwitcher onError " << code;
  Notify([code](LinkClientListener& l) { l.OnError(code); });
}

void LinkClientImpl::OnSwitcherSessionCreate(const velaRtc_ds::SessionKey& key, const std::string& user_data) {
  VELA_LOG(INFO) << "ClientSwitcher onSessionCreate {" << key.type << ", " << key.uniqueId << "}, userData "
                 << user_data;
  const DsSessionKey copy{key.type, key.uniqueId};
  Notify([&](LinkClientListener& l) { l.OnSessionCreate(copy, user_data); });
}

void LinkClientImpl::OnSwitcherSessionClose(const velaRtc_ds::SessionKey& key, int reason) {
  VELA_LOG(INFO) << "ClientSwitcher onSessionClose {" << key.type << ", " << key.uniqueId << "}, reason " << reason
                 << ", ";
  const DsSessionKey copy{key.type, key.uniqueId};
  Notify([&](LinkClientListener& l) { l.OnSessionClose(copy, reason); });
}

}  // namespace mvx
