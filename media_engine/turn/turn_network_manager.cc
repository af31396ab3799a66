/*
 * Gives each injected network manager its TURN additions: the constructors pass the object as the
 * NetworkManager by which the hooks later find it, and both any-address overrides share one search
 * by family.
 */
#include "media_engine/turn/turn_network_manager.h"

namespace vela::media {

const rtc::Network* AnyAddressNetworkOf(rtc::NetworkManager* manager, int family) {
  for (const rtc::Network* network : manager->GetAnyAddressNetworks()) {
    // The first match wins; with no network of the family the caller gets null.
    if (network->GetBestIP().family() == family) return network;
  }
  return nullptr;
}

TurnNetworkManager::TurnNetworkManager(rtc::SocketFactory* socket_factory)
    : rtc::BasicNetworkManager(socket_factory), TurnNetworkAdditions(this) {}

LoopbackTurnNetworkManager::LoopbackTurnNetworkManager(std::vector<std::string> addresses)
    : LoopbackNetworkManager(std::move(addresses)), TurnNetworkAdditions(this) {}

const rtc::Network* TurnNetworkManager::GetAnyAddressNetwork(int family) {
  return AnyAddressNetworkOf(this, family);
}

const rtc::Network* LoopbackTurnNetworkManager::GetAnyAddressNetwork(int family) {
  return AnyAddressNetworkOf(this, family);
}

}  // namespace vela::media
