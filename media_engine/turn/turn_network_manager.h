// The network managers the dependency factory injects: the engine's own
// (every interface of the machine) or the loopback one, each with the TURN
// manager's per-address relay lists and signals.
#pragma once

#include <vector>

#include "media_engine/pc/loopback_network.h"
#include "media_engine/turn/turn_network.h"
#include "rtc_base/network.h"

namespace vela::media {

class TurnNetworkManager : public ::rtc::BasicNetworkManager, public TurnNetworkAdditions {
 public:
  explicit TurnNetworkManager(::rtc::SocketFactory* socket_factory);
  std::vector<const ::rtc::Network*> TurnNetworks() const override { return GetNetworks(); }
  const ::rtc::Network* GetAnyAddressNetwork(int family) override;
};

class LoopbackTurnNetworkManager : public LoopbackNetworkManager, public TurnNetworkAdditions {
 public:
  explicit LoopbackTurnNetworkManager(std::vector<std::string> addresses = {"127.0.0.1"});
  std::vector<const ::rtc::Network*> TurnNetworks() const override { return GetNetworks(); }
  const ::rtc::Network* GetAnyAddressNetwork(int family) override;
};

// The any-address network of `family` among `manager`'s (made once by it).
const ::rtc::Network* AnyAddressNetworkOf(::rtc::NetworkManager* manager, int family);

}  // namespace vela::media
