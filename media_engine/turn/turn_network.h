// What the TURN manager needs of a network manager beyond the network list:
// the any-address networks, one relay list per local address, and the two
// signals through which the port allocator asks for a list and reports a
// TURN server shut down. A network manager of ours derives from this too.
//
// The port allocator reaches these lists through the engine hooks: while a
// TURN manager manages them (and MvxConfig::IsTurnEnabled holds), it asks for
// the list of each network's address and is told when one changes; relay
// ports that find their server shut down are reported to every manager.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/base/port_allocator.h"
#include "rtc_base/network.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"

namespace vela::media {

class MvxConfig;

class TurnNetworkAdditions {
 public:
  // `self`: this object as the port allocator sees it (null: the allocator
  // never uses it, as in tests without one).
  explicit TurnNetworkAdditions(::rtc::NetworkManager* self = nullptr);
  virtual ~TurnNetworkAdditions();
  TurnNetworkAdditions(const TurnNetworkAdditions&) = delete;
  TurnNetworkAdditions& operator=(const TurnNetworkAdditions&) = delete;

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

  // From Manage until Unmanage (the TURN manager's life), the port allocator
  // takes its relay lists from here while `config`'s IsTurnEnabled holds;
  // shutdowns are reported on `network_thread`.
  void Manage(std::shared_ptr<MvxConfig> config, ::rtc::Thread* network_thread);
  void Unmanage();
  // The port allocator's question: -1 not managed (its own list applies),
  // 0 none yet (null `servers`: nothing asked; else asked as GetTurnServers
  // does), 1 with `servers` filled.
  int RelayServersFor(const std::string& ip, std::vector<::cricket::RelayServerConfig>* servers);

  // Told, after each SetTurnServers, the address and its list's first server
  // ("ip:port"): the "turn_update" statistics event. Set before use.
  using TurnUpdateObserver = std::function<void(const std::string& local_ip, const std::string& turn_address)>;
  void SetTurnUpdateObserver(TurnUpdateObserver observer) { turn_update_ = std::move(observer); }

  // Emitted on the network thread.
  ::sigslot::signal1<const std::string&> SignalTurnServersRequested;
  ::sigslot::signal1<const std::string&> SignalTurnServerShutdown;
  ::sigslot::signal1<const std::string&> SignalTurnServersChanged;

 private:
  // Posts the shutdown of `server` to every managed object's network thread.
  static void ReportShutdown(const char* server);

  ::rtc::NetworkManager* const self_;
  TurnUpdateObserver turn_update_;
  const uint64_t id_;  // never reused: a posted report finds its object by it
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<::cricket::RelayServerConfig>> lists_;  // guarded by mutex_
  std::shared_ptr<MvxConfig> config_;    // guarded by mutex_
  ::rtc::Thread* thread_ = nullptr;      // guarded by mutex_; set while managed
  bool managed_ = false;                 // guarded by mutex_
};

}  // namespace vela::media
