// What the dialogs, transactions and the signalling client need of the
// transport pool. The production implementation adapts the transport pool;
// tests implement it with a scripted fake.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/signal/signal_client_message.h"

namespace zuv::signal {

// Notifications of the pool, delivered on the signalling thread.
class PoolListener {
 public:
  virtual ~PoolListener() = default;
  // A transport became connected.
  virtual void OnTransportAdded(const std::string& transport_id, const std::string& uri) {}
  virtual void OnTransportRemoved(const std::string& transport_id) {}
  // Every acknowledgement or event received on any transport.
  virtual void OnTransportReceiveAckOrEvent(const std::string& transport_id,
                                            const std::string& name,
                                            const std::string& tid) {}
  // A transport is ready again after a reconnection.
  virtual void OnTransportRecovered(const std::string& transport_id) {}
};

class SignalPoolPort {
 public:
  virtual ~SignalPoolPort() = default;

  // Sends `message`; the acknowledgement (or the pool's own ["error", reason])
  // reaches `on_ack` on the signalling thread. Empty `transport_id`: the pool
  // chooses. 0 when accepted.
  virtual int Send(const SignalMessage& message, SignalAckCallback on_ack, const std::string& transport_id) = 0;
  virtual void ClearCachedMessageForTransaction(const std::string& transport_id, const std::string& tid) = 0;

  virtual int Connect(const std::vector<std::string>& urls) = 0;
  virtual int Migrate(const std::vector<std::string>& urls) = 0;
  virtual void NotifyMigrateComplete(bool success, const std::string& transport_id) = 0;
  virtual int Disconnect(const std::string& transport_id) = 0;
  virtual bool HasOtherAvailableTransport(const std::string& transport_id) = 0;
  virtual bool IsOldTransport(const std::string& transport_id) = 0;
  virtual void NotifyTransportReady(const std::string& transport_id) = 0;
  virtual void SetTransportOption(const std::string& option) = 0;

  virtual void AddListener(std::weak_ptr<PoolListener> listener) = 0;
  virtual void RegistReceivedEvent(const std::string& event, SignalEventHandler handler) = 0;
  virtual void DisableEventCallback() = 0;

  // rtc::TimeMillis() of the last send / receive on any transport; <= 0: never.
  virtual int64_t LastSendTime() = 0;
  virtual int64_t LastReceivedTime() = 0;
  // The latest sign of the server: LastReceivedTime() or a later answer to a
  // connection's own keepalive (the link's pings). <= 0: nothing received.
  virtual int64_t LastAliveTime() { return LastReceivedTime(); }
};

}  // namespace zuv::signal
