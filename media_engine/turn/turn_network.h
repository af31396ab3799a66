// What the TURN manager needs of a network manager beyond the network list:
// the any-address networks, one relay list per local address, and the two
// signals through which the port allocator asks for a list and reports a
// TURN server shut down. A network manager of ours derives from this too.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/base/port_allocator.h"
#include "rtc_base/network.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

namespace vela::media {

class TurnNetworkAdditions {
 public:
  virtual ~TurnNetworkAdditions() = default;

  // The machine's networks (the network manager's list).
  virtual std::vector<const ::rtc::Network*> TurnNetworks() const = 0;
  // The network of the any-address of `family` (AF_INET, or AF_INET6 when
  // IPv6 is enabled); null otherwise. Made once, then kept.
  virtual const ::rtc::Network* GetAnyAddressNetwork(int family) = 0;

  // Stores or replaces the relay list of `ip`, then signals the change.
  void SetTurnServers(const std::string& ip, const std::vector<::cricket::RelayServerConfig>& servers);
  // The port allocator's query: the stored list and true; with none stored,
  // signals the request and answers false.
  bool GetTurnServers(const std::string& ip, std::vector<::cricket::RelayServerConfig>* servers);
  void ClearAllTurnServers();
  void RemoveTurnServers(const std::string& ip);
  // `server` is the server's bare IP text.
  void NotifyTurnServerShutdown(const std::string& server);

  // Emitted on the network thread.
  ::sigslot::signal1<const std::string&> SignalTurnServersRequested;
  ::sigslot::signal1<const std::string&> SignalTurnServerShutdown;
  ::sigslot::signal1<const std::string&> SignalTurnServersChanged;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<::cricket::RelayServerConfig>> lists_;  // guarded by mutex_
};

}  // namespace vela::media
