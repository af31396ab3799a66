/*
 * Keeps a map from IP address to network handle and forwards start and stop calls to an optional
 * platform monitor. The map is used for lookups only, since BindSocketToNetwork never reads it.
 */
#include "sdk/signal/network_binder.h"

#include "media_engine/rtc_base/log.h"

namespace zuv::signal {

NetworkBinder::NetworkBinder() { VELA_LOG(INFO) << "NetworkBinder::ctor"; }

NetworkBinder::~NetworkBinder() {
  VELA_LOG(INFO) << "NetworkBinder::~dtor";
  addresses_.clear();
}

rtc::NetworkBindingResult NetworkBinder::BindSocketToNetwork(int, const rtc::IPAddress&) {
  return rtc::NetworkBindingResult::NOT_IMPLEMENTED;
}

void NetworkBinder::AddNetInterface(const NetInterfaceInfo& info) {
  // emplace leaves an existing key alone, so changing an address's handle takes a removal first.
  for (const auto& ip : info.ips) addresses_.emplace(ip, info.handle);
}

void NetworkBinder::RemoveNetInterface(int64_t handle) {
  for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
    if (it->second == handle) {
      addresses_.erase(it);
      // Returning at once matters: erase invalidates the iterator that the loop would advance.
      return;
    }
  }
}

int64_t NetworkBinder::HandleOf(const rtc::IPAddress& address) const {
  auto it = addresses_.find(address);
  return it == addresses_.end() ? -1 : it->second;
}

NetworkMonitor::NetworkMonitor(const std::shared_ptr<vela::media::MvxConfig>&) {
  VELA_LOG(INFO) << "NetworkMonitor::ctor";
}

NetworkMonitor::~NetworkMonitor() { VELA_LOG(INFO) << "NetworkMonitor::~dtor"; }

void NetworkMonitor::StartPlatformMonitor() {
  if (platform_monitor_) platform_monitor_->Start();
}

void NetworkMonitor::StopPlatformMonitor() {
  if (platform_monitor_) platform_monitor_->Stop();
}

// Destroys any monitor attached before; null detaches it. Neither Start nor Stop is called here.
void NetworkMonitor::SetPlatformMonitor(std::unique_ptr<PlatformNetworkMonitor> monitor) {
  platform_monitor_ = std::move(monitor);
}

}  // namespace zuv::signal
