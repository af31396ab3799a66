/*
 * Keeps one relay list per local address and joins it to the port allocator through engine hooks
 * that the first object installs. A query enters by the relay hook, finds its object by network
 * manager in the registry and ends in RelayServersFor, which answers from the stored list or
 * signals that one is wanted; SetTurnServers stores a list and announces it. Shutdown reports
 * travel as tasks to the network thread of each managed object. Where both locks are taken, the
 * registry's comes first and the object's mutex_ second.
 */
#include "media_engine/turn/turn_network.h"

#include <algorithm>
#include <atomic>

#include "media_engine/api/mvx_config.h"
#include "media_engine/hooks/engine_hooks.h"

namespace vela::media {

namespace {

// Every live object, for the engine hooks: the port allocator finds one by
// its network manager, a shutdown report goes to all. Held while a hook
// uses an object, so that none is destroyed under it.
struct Registry {
  std::mutex mutex;
  std::vector<TurnNetworkAdditions*> live;
};
// Never freed, so an object destroyed during process exit still finds a live mutex.
Registry& Live() {
  static Registry* registry = new Registry();
  return *registry;
}
std::atomic<uint64_t> next_id{1};

}  // namespace

TurnNetworkAdditions::TurnNetworkAdditions(rtc::NetworkManager* self) : self_(self), id_(next_id++) {
  static std::once_flag hooks_once;
  std::call_once(hooks_once, [] {
    vela_turn_relay_servers = [](void* manager, const char* ip, void* servers) {
      std::lock_guard<std::mutex> lock(Live().mutex);
      for (TurnNetworkAdditions* additions : Live().live) {
        // The pointers are compared as void*, so the hook must pass the address of the
        // NetworkManager base itself.
        if (additions->self_ && additions->self_ == manager) {
          return additions->RelayServersFor(ip, static_cast<std::vector<cricket::RelayServerConfig>*>(servers));
        }
      }
      return -1;
    };
    vela_turn_server_shutdown = [](const char* server) { ReportShutdown(server); };
  });
  std::lock_guard<std::mutex> lock(Live().mutex);
  Live().live.push_back(this);
}

TurnNetworkAdditions::~TurnNetworkAdditions() {
  std::lock_guard<std::mutex> lock(Live().mutex);
  auto& live = Live().live;
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

void TurnNetworkAdditions::ReportShutdown(const char* server) {
  const std::string text = server;
  std::lock_guard<std::mutex> lock(Live().mutex);
  for (TurnNetworkAdditions* additions : Live().live) {
    // Held through PostTask, so Unmanage cannot clear thread_ between the check and the post.
    std::lock_guard<std::mutex> own(additions->mutex_);
    if (!additions->managed_ || !additions->thread_) continue;
    // Reported from inside the relay port's socket handling, possibly on
    // another factory's network thread: the manager hears it on its own.
    additions->thread_->PostTask([id = additions->id_, text] {
      // The object may have died since the post, so it is looked up by id; holding the registry
      // keeps it alive while its slots run.
      std::lock_guard<std::mutex> lock(Live().mutex);
      for (TurnNetworkAdditions* live : Live().live) {
        if (live->id_ == id) {
          live->NotifyTurnServerShutdown(text);
          return;
        }
      }
    });
  }
}

void TurnNetworkAdditions::Manage(std::shared_ptr<MvxConfig> config, rtc::Thread* network_thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = std::move(config);
  thread_ = network_thread;
  managed_ = true;
}

void TurnNetworkAdditions::Unmanage() {
  std::lock_guard<std::mutex> lock(mutex_);
  managed_ = false;
  thread_ = nullptr;
  config_.reset();
}

int TurnNetworkAdditions::RelayServersFor(const std::string& ip, std::vector<cricket::RelayServerConfig>* servers) {
  // The copy keeps the config alive if Unmanage runs meanwhile, and the lock must end before
  // GetTurnServers takes the same non-recursive mutex.
  std::shared_ptr<MvxConfig> config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!managed_) return -1;
    config = config_;
  }
  if (!GetMvxConfig(config.get())->IsTurnEnabled()) return -1;
  if (!servers) return 0;
  return GetTurnServers(ip, servers) ? 1 : 0;
}

void TurnNetworkAdditions::SetTurnServers(const std::string& ip,
                                          const std::vector<cricket::RelayServerConfig>& servers) {
  {
    // An empty list is stored too and counts as an answer: GetTurnServers then returns true and
    // asks for nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    lists_[ip] = servers;
  }
  // Outside the lock, since a slot may read the list back through GetTurnServers.
  SignalTurnServersChanged(ip);
  if (turn_update_ && !servers.empty() && !servers.front().ports.empty()) {
    turn_update_(ip, servers.front().ports.front().address.ToString());
  }
  if (self_ && vela_turn_relays_changed) vela_turn_relays_changed(self_, ip.c_str());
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
