// The signalling client's view of the transport pool over the real pool:
// forwards every operation and turns the pool's listener calls into the
// client's pool notifications.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/signal/signal_client.h"
#include "sdk/signal/signal_pool_port.h"
#include "sdk/signal/transport_pool.h"

namespace zuv::signal {

class TransportPoolPort : public SignalPoolPort,
                          public TransportPoolListener,
                          public std::enable_shared_from_this<TransportPoolPort> {
 public:
  static std::shared_ptr<TransportPoolPort> Create(std::shared_ptr<TransportPoolInterface> pool);
  ~TransportPoolPort() override;

  int Send(const SignalMessage& message, SignalAckCallback on_ack, const std::string& transport_id) override;
  void ClearCachedMessageForTransaction(const std::string& transport_id, const std::string& tid) override;
  int Connect(const std::vector<std::string>& urls) override;
  int Migrate(const std::vector<std::string>& urls) override;
  void NotifyMigrateComplete(bool success, const std::string& transport_id) override;
  int Disconnect(const std::string& transport_id) override;
  bool HasOtherAvailableTransport(const std::string& transport_id) override;
  bool IsOldTransport(const std::string& transport_id) override;
  void NotifyTransportReady(const std::string& transport_id) override;
  void SetTransportOption(const std::string& option) override;
  void AddListener(std::weak_ptr<PoolListener> listener) override;
  void RegistReceivedEvent(const std::string& event, SignalEventHandler handler) override;
  void DisableEventCallback() override;
  int64_t LastSendTime() override;
  int64_t LastReceivedTime() override;
  int64_t LastAliveTime() override;

  // TransportPoolListener.
  void OnTransportAdded(const std::string& transport_id, const std::string& uri) override;
  void OnTransportRemoved(const std::string& transport_id, const std::string& reason) override;
  void OnReceiveAckOrEvent(const std::string& transport_id, const std::string& tid,
                           const std::string& event) override;
  void OnTransportRecovered(const std::string& transport_id) override;
  bool overrides_transport_recovered() const override { return true; }

  const std::shared_ptr<TransportPoolInterface>& pool() const { return pool_; }

 private:
  explicit TransportPoolPort(std::shared_ptr<TransportPoolInterface> pool) : pool_(std::move(pool)) {}
  std::vector<std::shared_ptr<PoolListener>> Listeners();

  std::shared_ptr<TransportPoolInterface> pool_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<PoolListener>> listeners_;
};

// Pool factory of the signalling client over socket.io transports (or the
// given transport factory), on the calling message-loop thread.
SignalClient::PoolFactory MakeTransportPoolFactory(std::shared_ptr<vela::media::MvxConfig> config,
                                                   std::shared_ptr<SignalTransportFactory> transport_factory = nullptr);

}  // namespace zuv::signal
