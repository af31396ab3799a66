/*
 * Adapts a TransportPool to the SignalPoolPort interface used by the signalling client, and
 * supplies the factory that builds such pairs. Calls go down to the pool unchanged or with fixed
 * arguments filled in. Events come back up because the port registers itself as a pool listener
 * and repeats each one to its own listeners. The port adds no thread hop, so the pool's threading
 * rules apply to its callers too; only the listener list has its own mutex.
 */
#include "sdk/signal/transport_pool_port.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "sdk/signal/transport_factory.h"

namespace zuv::signal {

// Registration waits until a shared_ptr owns the port, since the pool takes a weak_ptr, which the
// constructor could not yet provide.
std::shared_ptr<TransportPoolPort> TransportPoolPort::Create(std::shared_ptr<TransportPoolInterface> pool) {
  auto port = std::shared_ptr<TransportPoolPort>(new TransportPoolPort(std::move(pool)));
  port->pool_->AddListener(std::weak_ptr<TransportPoolListener>(port));
  return port;
}

// The empty id disconnects every transport. The port's own weak_ptr has already expired here, so
// removals caused by this call no longer reach its listeners.
TransportPoolPort::~TransportPoolPort() {
  pool_->DisableEventCallback();
  pool_->Disconnect("");
}

// With the direct variant, an acknowledgement arriving on the pool thread runs `on_ack` inline, so
// the callback must tolerate being run in the middle of pool work.
int TransportPoolPort::Send(const SignalMessage& message, SignalAckCallback on_ack, const std::string& transport_id) {
  return pool_->SendWithDirectAck(message, std::move(on_ack), transport_id);
}
void TransportPoolPort::ClearCachedMessageForTransaction(const std::string& transport_id, const std::string& tid) {
  pool_->ClearCachedMessageForTransaction(transport_id, tid);
}
// The 0 is fixed and says nothing about the connection; success shows up later through
// OnTransportAdded.
int TransportPoolPort::Connect(const std::vector<std::string>& urls) {
  pool_->Connect(urls, NetInterfaceInfo{});
  return 0;
}
int TransportPoolPort::Migrate(const std::vector<std::string>& urls) {
  pool_->Migrate(urls, NetInterfaceInfo{});
  return 0;
}
void TransportPoolPort::NotifyMigrateComplete(bool success, const std::string& transport_id) {
  pool_->NotifyMigrateComplete(success, transport_id);
}
int TransportPoolPort::Disconnect(const std::string& transport_id) {
  pool_->Disconnect(transport_id);
  return 0;
}
bool TransportPoolPort::HasOtherAvailableTransport(const std::string& transport_id) {
  return pool_->HasOtherAvailableTransport(transport_id);
}
bool TransportPoolPort::IsOldTransport(const std::string& transport_id) {
  return pool_->IsOldTransport(transport_id);
}
void TransportPoolPort::NotifyTransportReady(const std::string& transport_id) {
  pool_->NotifyTransportReady(transport_id);
}
void TransportPoolPort::SetTransportOption(const std::string& option) {
  pool_->SetTransportOption(option);
}
void TransportPoolPort::AddListener(std::weak_ptr<PoolListener> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.push_back(std::move(listener));
}
void TransportPoolPort::RegistReceivedEvent(const std::string& event, SignalEventHandler handler) {
  pool_->RegistReceivedEvent(event, std::move(handler));
}
void TransportPoolPort::DisableEventCallback() {
  pool_->DisableEventCallback();
}
int64_t TransportPoolPort::LastSendTime() {
  return pool_->LastSendTime();
}
int64_t TransportPoolPort::LastReceivedTime() {
  return pool_->LastReceivedTime();
}
int64_t TransportPoolPort::LastAliveTime() {
  return pool_->LastAliveTime();
}

// Returns strong references, so a listener cannot die during its callback. The lock is released
// before callers iterate, which lets a callback call AddListener without deadlocking on the mutex;
// the newcomer first hears the next event.
std::vector<std::shared_ptr<PoolListener>> TransportPoolPort::Listeners() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<PoolListener>> live;
  for (auto& w : listeners_)
    if (auto l = w.lock()) live.push_back(std::move(l));
  return live;
}

void TransportPoolPort::OnTransportAdded(const std::string& transport_id, const std::string& uri) {
  for (auto& l : Listeners()) l->OnTransportAdded(transport_id, uri);
}
void TransportPoolPort::OnTransportRemoved(const std::string& transport_id, const std::string&) {
  for (auto& l : Listeners()) l->OnTransportRemoved(transport_id);
}
void TransportPoolPort::OnReceiveAckOrEvent(const std::string& transport_id, const std::string& tid,
                                            const std::string& event) {
  // PoolListener takes event before tid, the reverse of the pool's order. Both are strings, so the
  // compiler would not catch a swap.
  for (auto& l : Listeners()) l->OnTransportReceiveAckOrEvent(transport_id, event, tid);
}
void TransportPoolPort::OnTransportRecovered(const std::string& transport_id) {
  for (auto& l : Listeners()) l->OnTransportRecovered(transport_id);
}

SignalClient::PoolFactory MakeTransportPoolFactory(std::shared_ptr<vela::media::MvxConfig> config,
                                                   std::shared_ptr<SignalTransportFactory> transport_factory) {
  if (!transport_factory) transport_factory = std::make_shared<SocketIOTransportFactory>();
  return [config, transport_factory](const PoolRequest& request) -> std::shared_ptr<SignalPoolPort> {
    TransportPoolOptions options = TransportPool::OptionsFromConfig(config);
    // Without multi-transport, the configured pool section is replaced by defaults plus the
    // request's two limits, while the signal section stays. With it, the request's limits are
    // ignored: a requested maximum of 1 then has no effect.
    if (!request.multi_transport) {
      options.pool = vela::media::SignalTransportPoolConfig{};
      options.pool.max_available_transport_count = request.max_available_transport_count;
      options.pool.max_connecting_transport_count = request.max_connecting_transport_count;
    }
    // Create needs a rtc::MessageThread, so the returned factory must be invoked on the thread
    // meant to run the pool.
    auto pool = TransportPool::Create(options, transport_factory, nullptr, nullptr,
                                      std::make_shared<std::atomic<int32_t>>(0), config);
    if (!pool) return nullptr;
    // Set before the port is handed out, hence before anyone can call Connect through it.
    if (request.link_client) pool->SetLinkClient(request.link_client);
    return TransportPoolPort::Create(pool);
  };
}

}  // namespace zuv::signal
