// A network manager that offers ICE exactly one interface: IPv4 loopback.
#pragma once

#include <memory>
#include <mutex>

#include "rtc_base/network.h"

namespace vela::media {

// Reports a single network, "lo" with 127.0.0.1, so that the port allocator
// binds and gathers host candidates on loopback only. Pair it with a port
// allocator network-ignore mask that does not drop ADAPTER_TYPE_LOOPBACK.
class LoopbackNetworkManager : public rtc::NetworkManagerBase {
 public:
  LoopbackNetworkManager();
  ~LoopbackNetworkManager() override;

  void StartUpdating() override;
  void StopUpdating() override;

 private:
  // Posted tasks check this before touching the manager: it is used on the
  // network thread but destroyed on the signaling thread.
  struct Liveness {
    std::mutex mutex;
    bool alive = true;
  };
  void PostToCurrent(void (LoopbackNetworkManager::*method)());
  void PublishNetworks();
  void SignalChanged() { SignalNetworksChanged(); }

  int start_count_ = 0;
  bool sent_first_update_ = false;
  const std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
};

}  // namespace vela::media
