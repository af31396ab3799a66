#include "link_client/link_client_impl.h"

#include <stdio.h>

#include <random>
#include <utility>

#include "link_client/data_sync/ds_logger.h"
#include "media_engine/rtc_base/log.h"
#include "mvx_common/quic_client.h"

namespace mvx {

namespace {

// A data-sync numbering's epoch: random, never 0 (a bind's "not named").
uint64_t NewEpoch() {
  std::random_device device;
  const uint64_t epoch = (uint64_t{device()} << 32) ^ device();
  return epoch != 0 ? epoch : 1;
}

}  // namespace

// One switcher's callback: forwards to the link client while it lives,
// naming the switcher it belongs to.
class LinkClientImpl::SwitcherCallback : public velaRtc_ds::ClientSwitcher::Callback {
 public:
  SwitcherCallback(std::weak_ptr<LinkClientImpl> owner, uint64_t generation)
      : owner_(std::move(owner)), generation_(generation) {}
  void onReady() override {
    if (auto o = owner_.lock()) o->OnSwitcherReady(generation_);
  }
  void onError(int code) override {
    if (auto o = owner_.lock()) o->OnSwitcherError(generation_, code);
  }
  void onSessionCreate(const velaRtc_ds::SessionKey& key, const std::string& userData) override {
    if (auto o = owner_.lock()) o->OnSwitcherSessionCreate(generation_, key, userData);
  }
  void onSessionClose(const velaRtc_ds::SessionKey& key, int reason) override {
    if (auto o = owner_.lock()) o->OnSwitcherSessionClose(generation_, key, reason);
  }

 private:
  const std::weak_ptr<LinkClientImpl> owner_;
  const uint64_t generation_;
};

std::shared_ptr<LinkClient> LinkClient::Create(const LinkClientOptions& options) {
  // The shipped link client carries data sync with the data-sync client's
  // own switcher (still only when its options enable data sync).
  LinkClientEnvironment environment;
  environment.make_switcher = velaRtc_ds::ClientSwitcher::create;
  return LinkClientImpl::Create(options, std::move(environment));
}

std::shared_ptr<LinkClientImpl> LinkClientImpl::Create(const LinkClientOptions& options,
                                                       LinkClientEnvironment environment) {
  std::shared_ptr<LinkClientImpl> made(new LinkClientImpl(options, std::move(environment)));
  if (!made->Start()) return nullptr;
  return made;
}

LinkClientImpl::LinkClientImpl(const LinkClientOptions& options, LinkClientEnvironment environment)
    : env_(std::move(environment)), options_(options), ds_binding_{std::string(), NewEpoch()} {
  VELA_LOG(INFO) << "m_dsMsgTimeoutInMs: " << options_.ds_msg_timeout_in_ms;
}

bool LinkClientImpl::Start() {
  worker_ = std::make_shared<mvx_common::WorkerThread>("link-client");
  if (!worker_->start()) return false;
  // The QUIC client's engine and TLS context (the TLS library loaded, the
  // trust anchors read) take some milliseconds: made now on the link thread,
  // while the owner prepares its join, instead of inside the first connect.
  // The task holds the client only to look at its slot, so its owner's
  // release is held up only by a making already under way (see the
  // destructor).
  std::weak_ptr<LinkClientImpl> weak = weak_from_this();
  std::weak_ptr<mvx_common::WorkerThread> worker = worker_;
  worker_->post([weak, worker, premake = premake_, env = env_] {
    {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->destroyed_ || self->clients_[0]) return;
      std::lock_guard<std::mutex> making(premake->mutex);
      premake->running = true;
    }
    auto on = worker.lock();
    std::shared_ptr<mvx_common::IClient> made;
    if (on) made = MakeTransportClient(env, kSignalConnectionQuic, std::move(on));
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (!self->clients_[0]) self->clients_[0] = std::move(made);
    }
    // A client made for an owner gone meanwhile, and its share of the
    // worker, go before the owner's destructor is let go on.
    made.reset();
    std::lock_guard<std::mutex> making(premake->mutex);
    premake->running = false;
    premake->done.notify_all();
  });
  return true;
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
  // A QUIC client the link thread began making before it saw destroyed_ is
  // waited for (milliseconds: the TLS library and trust anchors), so that
  // the worker's last share goes with this object and its thread is joined
  // here. Otherwise the thread went on making after its owner was gone,
  // and a process ending meanwhile tore down globals the making still used.
  if (worker_ && !worker_->isCurrent()) {
    std::unique_lock<std::mutex> making(premake_->mutex);
    premake_->done.wait(making, [this] { return !premake_->running; });
  }
  // So are a task running on the link thread (a listener's delivery) and
  // the ends the channels' shutdown queued behind it: a task holds its
  // connection and the connection its transport client, so a connection let
  // go there would take the client's and the worker's last shares with it,
  // the transport's threads and the link thread ending after their owner.
  if (worker_ && !worker_->isCurrent()) worker_->sync([] {});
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
    ++ds_generation_;
  }
  if (old) old->cleanup();
  // The replaced switcher sends nothing more: the new participant's frames
  // are numbered from 1 under a new epoch, which the binds name from now on
  // (a connection bound meanwhile named the replaced one and is bound anew
  // below).
  std::shared_ptr<LinkTransport> transport;
  link::DataSyncBinding binding;
  size_t given_up = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ == participant_id) {
      ds_binding_ = {participant_id, NewEpoch()};
      transport = transport_;
      if (transport) given_up = transport->Renumber();
    }
    binding = ds_binding_;
  }
  if (transport) transport->ReportUndelivered(given_up);
  CreateDs();
  // The sessions of the replaced client are over: its owner hears of the
  // new binding before anything of it arrives.
  if (old) Notify([](LinkClientListener& l) { l.OnError(kLinkErrorDataSyncRebound); });
  // The service attaches one pid per connection: a connection whose
  // data-sync channel is bound (or being bound) names the new participant
  // with a new bind, after the new switcher became the transport's handler
  // so that it gets the attach confirmation. One that has not sent its bind
  // yet takes the new pid with it.
  std::shared_ptr<link::LinkConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = ds_connection_.lock();
  }
  if (connection) connection->RebindDataSync(std::move(binding));
}

void LinkClientImpl::DsLogSink(const char* tag, int, const char* text) {
  // One fixed engine level: the data-sync level has already chosen the
  // lines. The data-sync classes log payloads by size only.
  char line[2048];
  snprintf(line, sizeof(line), "%s, %s", tag ? tag : "", text ? text : "");
  VELA_LOG(INFO) << line;
}

void LinkClientImpl::CreateDs() {
  VELA_LOG(INFO) << "CreateDs";
  std::shared_ptr<LinkTransport> transport;
  std::string pid;
  velaRtc_ds::SwitcherOptions options;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!transport_) transport_ = MakeTransport();
    transport = transport_;
    pid = pid_;
    generation = ds_generation_;
    options.msgTimeoutInMs = options_.ds_msg_timeout_in_ms >= 1 ? options_.ds_msg_timeout_in_ms : 15000;
  }
  velaRtc_ds::dsSetLogCallback(&LinkClientImpl::DsLogSink);
  velaRtc_ds::dsSetLogLevel(velaRtc_ds::kDsLogInfo);
  if (!env_.make_switcher) {
    VELA_LOG(WARNING) << "CreateDs: no data-sync client";
    return;
  }
  auto callback = std::make_shared<SwitcherCallback>(weak_from_this(), generation);
  auto switcher = env_.make_switcher(2, pid, transport, std::move(callback), options);
  {
    // Channels wrap the sessions of the switcher being replaced.
    std::lock_guard<std::mutex> channels_lock(ds_channels_mutex_);
    ds_channels_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept unless a newer InitDS or the teardown overtook this one.
    if (!destroyed_ && generation == ds_generation_) {
      switcher_ = std::move(switcher);
      return;
    }
  }
  if (switcher) switcher->cleanup();
}

std::shared_ptr<LinkTransport> LinkClientImpl::data_transport() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transport_;
}

std::shared_ptr<LinkTransport> LinkClientImpl::MakeTransport() {
  auto transport = std::make_shared<LinkTransport>();
  std::weak_ptr<LinkClientImpl> weak = weak_from_this();
  transport->SetUndeliveredHook([weak](size_t count) {
    auto self = weak.lock();
    if (!self) return;
    VELA_LOG(WARNING) << "link client: " << count << " data-sync envelopes undelivered";
    self->Notify([](LinkClientListener& l) { l.OnError(kLinkErrorDataUndelivered); });
  });
  return transport;
}

std::shared_ptr<mvx_common::IClient> LinkClientImpl::TransportClient(int32_t connection_type) {
  if (connection_type != kSignalConnectionQuic && connection_type != kSignalConnectionWebSocket) return nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto& slot = clients_[connection_type == kSignalConnectionQuic ? 0 : 1]) return slot;
  }
  if (connection_type != kSignalConnectionQuic) return MadeTransportClient(connection_type);
  // QUIC's is made on the link thread (its engine lives there), so a warm-up
  // in progress is waited for there rather than repeated.
  std::shared_ptr<mvx_common::IClient> client;
  worker_->sync([&] { client = MadeTransportClient(connection_type); });
  return client;
}

std::shared_ptr<mvx_common::IClient> LinkClientImpl::MadeTransportClient(int32_t connection_type) {
  auto& slot = clients_[connection_type == kSignalConnectionQuic ? 0 : 1];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot) return slot;
  }
  // Without the lock: the making takes milliseconds, and the owner's thread
  // takes the lock meanwhile (InitDS, the channel list).
  std::shared_ptr<mvx_common::IClient> made = MakeTransportClient(env_, connection_type, worker_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!slot) slot = std::move(made);
  return slot;
}

std::unique_ptr<mvx_common::IClient> LinkClientImpl::MakeTransportClient(
    const LinkClientEnvironment& env, int32_t connection_type, std::shared_ptr<mvx_common::WorkerThread> worker) {
  if (env.make_transport_client) return env.make_transport_client(connection_type, std::move(worker));
  if (connection_type == kSignalConnectionWebSocket) {
    mvx_common::WebSocketClientOptions options;
    options.ca_file = env.ca_file;
    return mvx_common::createWebSocketClient(std::move(worker), options);
  }
  mvx_common::QuicClientOptions options;
  options.ca_file = env.ca_file;
  return mvx_common::createQuicClient(std::move(worker), options);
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
  AddDataSyncEvents(events);
  return std::make_shared<link::LinkConnection>(std::move(client), std::move(config), std::move(events));
}

void LinkClientImpl::AddDataSyncEvents(link::LinkConnection::Events& events) {
  std::weak_ptr<LinkClientImpl> weak = weak_from_this();
  events.data_sync_binding = [weak] {
    auto self = weak.lock();
    if (!self) return link::DataSyncBinding{};
    std::lock_guard<std::mutex> lock(self->mutex_);
    return self->ds_binding_;
  };
  events.on_data_sync_refused = [weak](const std::string& pid, uint32_t code) {
    if (auto self = weak.lock()) self->OnDataSyncRefused(pid, code);
  };
  events.on_data_sync_rebound = [weak](const std::string& pid) {
    if (auto self = weak.lock()) self->OnDataSyncRebound(pid);
  };
  events.on_data_read = [weak](uint64_t serial, uint64_t seq) {
    if (auto self = weak.lock()) self->OnDataRead(serial, seq);
  };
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
  bool ready = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bound) {
      if (ds_connection_.lock() == connection) ds_connection_.reset();
      return;
    }
    if (!transport_) transport_ = MakeTransport();
    transport_->Attach(connection);
    ready = ds_ready_;
  }
  VELA_LOG(INFO) << "link client: data-sync channel bound";
  // A switcher that is not ready yet says so itself once the service
  // confirmed its attach; one that is (a rebuilt binding) is ready again.
  if (ready) Notify([](LinkClientListener& l) { l.OnReady(); });
}

void LinkClientImpl::OnDataSyncRefused(const std::string& pid, uint32_t code) {
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current = !destroyed_ && pid == pid_;
  }
  VELA_LOG(WARNING) << "link client: the data-sync service refused pid " << pid << ", code " << code
                    << (current ? "" : " (a replaced pid)");
  // The switcher of that pid is never attached: its owner hears it as a
  // switcher error with the service's code.
  if (current) ReportSwitcherError(static_cast<int>(code));
}

void LinkClientImpl::OnDataSyncRebound(const std::string& pid) {
  bool ready = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_ || pid != pid_) return;
    ready = ds_ready_;
  }
  VELA_LOG(INFO) << "link client: data-sync channel bound to pid " << pid;
  if (ready) Notify([](LinkClientListener& l) { l.OnReady(); });
}

void LinkClientImpl::OnData(const std::string& payload) {
  std::shared_ptr<LinkTransport> transport = data_transport();
  if (transport) transport->Deliver(payload);
}

void LinkClientImpl::OnDataRead(uint64_t serial, uint64_t seq) {
  std::shared_ptr<LinkTransport> transport = data_transport();
  if (transport) transport->Read(serial, seq);
}

int32_t LinkClientImpl::OnConnectionDown(const SignalChannelOptions& options,
                                         const std::shared_ptr<link::LinkConnection>& connection, int32_t code) {
  bool carried_ds = false;
  bool reliable = false;
  std::shared_ptr<LinkTransport> transport;
  size_t given_up = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection && ds_connection_.lock() == connection) {
      carried_ds = true;
      ds_connection_.reset();
      // What the server has not read is held for the binding that follows
      // (a rebuild or a move), or given up below when none does.
      transport = transport_;
      if (transport) given_up = transport->Detach(connection, code == link::kCodeClosedByClient);
    }
    reliable = options_.enable_reliable && !destroyed_;
  }
  if (transport) transport->ReportUndelivered(given_up);
  if (!reliable || !link::IsUnplannedLoss(code)) {
    if (carried_ds && !MoveDataSync(connection) && transport) transport->GiveUp();
    return code;
  }
  VELA_LOG(WARNING) << "link client: reliable link broken (" << code << ")";
  // The rebuild starts first: it hands the switcher its new transport, so
  // what the owner sends once it hears of the loss is held for the
  // re-attach instead of going to the lost connection's transport.
  if (carried_ds && !RebuildDataSync(RebuildTarget(options, connection)) && transport) transport->GiveUp();
  Notify([](LinkClientListener& l) { l.OnError(kLinkErrorReliableBroken); });
  return link::kCodeReliableBroken;
}

bool LinkClientImpl::MoveDataSync(const std::shared_ptr<link::LinkConnection>& closed) {
  // A migration moves the signalling to new connections (with the new
  // token, maybe to another server) and then closes the old ones, the one
  // carrying data sync among them: the binding follows the signalling to an
  // up channel's server, under that channel's token, which names the
  // participant the data sync is bound to now.
  std::vector<std::weak_ptr<SignalChannelImpl>> channels;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_ || !options_.enable_ds || pid_.empty() || ds_connection_.lock()) return false;
    channels = channels_;
  }
  for (auto& weak : channels) {
    auto channel = weak.lock();
    if (!channel) continue;
    auto connection = channel->connection();
    if (!connection || connection == closed || !connection->up()) continue;
    VELA_LOG(INFO) << "link client: the connection carrying data sync closed, the binding moves to "
                   << channel->options().address << ":" << channel->options().port;
    return RebuildDataSync(channel->options());
  }
  return false;
}

SignalChannelOptions LinkClientImpl::RebuildTarget(const SignalChannelOptions& options,
                                                  const std::shared_ptr<link::LinkConnection>& lost) {
  std::vector<std::weak_ptr<SignalChannelImpl>> channels;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channels = channels_;
  }
  // A channel that is up proves its path; the lost one's path may be what
  // failed (QUIC black-holed while WebSocket still passes), and a rebuild
  // there would never come up.
  for (auto& weak : channels) {
    auto channel = weak.lock();
    if (!channel) continue;
    auto connection = channel->connection();
    if (!connection || connection == lost || !connection->up()) continue;
    if (channel->options().connection_type != options.connection_type)
      VELA_LOG(INFO) << "link client: the data-sync binding is rebuilt over connection type "
                     << channel->options().connection_type << ", which is up";
    return channel->options();
  }
  return options;
}

bool LinkClientImpl::RebuildDataSync(const SignalChannelOptions& options) {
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
  if (!connection) return false;
  *holder = connection;
  std::shared_ptr<velaRtc_ds::ClientSwitcher> switcher;
  std::shared_ptr<LinkTransport> fresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return false;
    // A new transport for the new binding. The data handler carries over,
    // and so do the envelopes the server has not read, which it sends
    // first; what the switcher still sends to the old one goes on to it.
    fresh = MakeTransport();
    if (transport_) {
      fresh->setDataHandler(transport_->handler());
      fresh->TakeOver(*transport_, fresh);
    }
    transport_ = fresh;
    ds_rebuild_ = connection;
    switcher = switcher_;
  }
  VELA_LOG(INFO) << "link client: rebuilding the data-sync binding";
  // The switcher learns of the new transport now, not once it is bound:
  // its sessions then hold what their owners send while the link is being
  // rebuilt and replay it after the re-attach, where the lost connection's
  // transport would have dropped it.
  if (switcher) switcher->updateTransport(fresh);
  connection->Start();
  return true;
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
  switcher.reset();
  // A delivery running on the worker holds this client and the transport it
  // read, which a rebound binding replaced and which then holds the last
  // share of the data-sync client: wait for it here, so that the data-sync
  // client ends before Destroy returns, not beside the caller's teardown or
  // a process exit.
  if (worker_ && !worker_->isCurrent()) worker_->sync([] {});
}

bool LinkClientImpl::CurrentSwitcher(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation == ds_generation_) return true;
  VELA_LOG(INFO) << "ClientSwitcher event of a replaced switcher dropped";
  return false;
}

void LinkClientImpl::OnSwitcherReady(uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != ds_generation_) {
      VELA_LOG(INFO) << "ClientSwitcher onReady of a replaced switcher dropped";
      return;
    }
    ds_ready_ = true;
  }
  VELA_LOG(INFO) << "ClientSwitcher onReady";
  Notify([](LinkClientListener& l) { l.OnReady(); });
}

void LinkClientImpl::OnSwitcherError(uint64_t generation, int code) {
  if (CurrentSwitcher(generation)) ReportSwitcherError(code);
}

void LinkClientImpl::ReportSwitcherError(int code) {
  VELA_LOG(WARNING) << "ClientSwitcher onError " << code;
  Notify([code](LinkClientListener& l) { l.OnError(code); });
}

void LinkClientImpl::OnSwitcherSessionCreate(uint64_t generation, const velaRtc_ds::SessionKey& key,
                                             const std::string& user_data) {
  if (!CurrentSwitcher(generation)) return;
  VELA_LOG(INFO) << "ClientSwitcher onSessionCreate {" << key.type << ", " << key.uniqueId << "}, userData "
                 << user_data;
  const DsSessionKey copy{key.type, key.uniqueId};
  Notify([&](LinkClientListener& l) { l.OnSessionCreate(copy, user_data); });
}

void LinkClientImpl::OnSwitcherSessionClose(uint64_t generation, const velaRtc_ds::SessionKey& key, int reason) {
  if (!CurrentSwitcher(generation)) return;
  VELA_LOG(INFO) << "ClientSwitcher onSessionClose {" << key.type << ", " << key.uniqueId << "}, reason " << reason
                 << ", ";
  const DsSessionKey copy{key.type, key.uniqueId};
  Notify([&](LinkClientListener& l) { l.OnSessionClose(copy, reason); });
}

}  // namespace mvx
