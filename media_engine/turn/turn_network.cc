#include "media_engine/turn/turn_network.h"

namespace vela::media {

void TurnNetworkAdditions::SetTurnServers(const std::string& ip,
                                          const std::vector<cricket::RelayServerConfig>& servers) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_[ip] = servers;
  }
  SignalTurnServersChanged(ip);
}

bool TurnNetworkAdditions::GetTurnServers(const std::string& ip, std::vector<cricket::RelayServerConfig>* servers) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lists_.find(ip);
    if (it != lists_.end()) {
      *servers = it->second;
      return true;
    }
  }
  SignalTurnServersRequested(ip);
  return false;
}

void TurnNetworkAdditions::ClearAllTurnServers() {
  std::lock_guard<std::mutex> lock(mutex_);
  lists_.clear();
}

void TurnNetworkAdditions::RemoveTurnServers(const std::string& ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  lists_.erase(ip);
}

void TurnNetworkAdditions::NotifyTurnServerShutdown(const std::string& server) { SignalTurnServerShutdown(server); }

}  // namespace vela::media
