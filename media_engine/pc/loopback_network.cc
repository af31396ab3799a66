/*
 * Turns a fixed list of IPv4 texts into loopback networks and announces them asynchronously. The
 * first start posts a task that builds and merges the list; later starts post only a repeat
 * signal. Posted tasks and the destructor share one lock and flag.
 */
#include "media_engine/pc/loopback_network.h"

#include <memory>
#include <utility>
#include <vector>

#include "rtc_base/ip_address.h"
#include "rtc_base/thread.h"

namespace vela::media {

LoopbackNetworkManager::LoopbackNetworkManager(std::vector<std::string> addresses)
    : addresses_(std::move(addresses)) {}
// Blocks while a posted task runs; one that runs later finds the flag false and does nothing.
LoopbackNetworkManager::~LoopbackNetworkManager() {
  std::lock_guard<std::mutex> lock(liveness_->mutex);
  liveness_->alive = false;
}

void LoopbackNetworkManager::PostToCurrent(void (LoopbackNetworkManager::*method)()) {
  // The captured shared_ptr keeps the mutex valid after the manager is gone.
  rtc::Thread::Current()->PostTask([this, method, liveness = liveness_] {
    std::lock_guard<std::mutex> lock(liveness->mutex);
    if (liveness->alive) (this->*method)();
  });
}

void LoopbackNetworkManager::StartUpdating() {
  // Networks are announced asynchronously, as the port allocator expects.
  if (++start_count_ == 1) {
    // After a full stop, a restart must signal even if the merge finds nothing changed.
    sent_first_update_ = false;
    PostToCurrent(&LoopbackNetworkManager::PublishNetworks);
  } else if (sent_first_update_) {
    PostToCurrent(&LoopbackNetworkManager::SignalChanged);
  }
}

void LoopbackNetworkManager::StopUpdating() {
  if (start_count_ > 0) --start_count_;
}

void LoopbackNetworkManager::PublishNetworks() {
  // The last stop may have come between post and run.
  if (start_count_ == 0) return;
  std::vector<std::unique_ptr<rtc::Network>> list;
  for (const std::string& text : addresses_) {
    rtc::IPAddress address;
    if (!rtc::IPFromString(text, &address) || address.family() != AF_INET) continue;
    // Networks are told apart by name and prefix: each address its own name.
    const std::string name = list.empty() ? "lo" : "lo:" + std::to_string(list.size());
    auto net = std::make_unique<rtc::Network>(name, "loopback", rtc::TruncateIP(address, 8), 8,
                                              rtc::ADAPTER_TYPE_LOOPBACK);
    net->AddIP(address);
    list.push_back(std::move(net));
  }
  bool changed = false;
  MergeNetworkList(std::move(list), &changed);
  if (changed || !sent_first_update_) {
    sent_first_update_ = true;
    SignalNetworksChanged();
  }
}

}  // namespace vela::media
