// A network manager that offers ICE loopback only: IPv4 127.0.0.1, or a list
// of 127/8 addresses, each its own network.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_base/network.h"

namespace vela::media {

// Reports one network per address ("lo" with 127.0.0.1 by default; further
// ones "lo:1", "lo:2", ...), so that the port allocator binds and gathers
// host candidates on loopback only. Pair it with a port allocator
// network-ignore mask that does not drop ADAPTER_TYPE_LOOPBACK.
class LoopbackNetworkManager : public rtc::NetworkManagerBase {
 public:
  // IPv4 texts; one that does not parse is skipped.
  explicit LoopbackNetworkManager(std::vector<std::string> addresses = {"127.0.0.1"});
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

  const std::vector<std::string> addresses_;
  int start_count_ = 0;
  bool sent_first_update_ = false;
  const std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
};

}  // namespace vela::media
