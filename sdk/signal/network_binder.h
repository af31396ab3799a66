// Network binder and network monitor of the signalling layer. On Linux both
// are thin: the binder does not bind sockets to networks, and no platform
// network monitor is attached.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>

#include "rtc_base/ip_address.h"
#include "rtc_base/network_monitor.h"
#include "sdk/signal/signal_transport.h"

namespace vela::media {
class MvxConfig;
}

namespace zuv::signal {

// Installed by the transport pool into the socket server of its thread.
class NetworkBinder : public rtc::NetworkBinderInterface {
 public:
  NetworkBinder();
  ~NetworkBinder() override;

  // Always "not implemented"; reads nothing (safe on any thread).
  rtc::NetworkBindingResult BindSocketToNetwork(int socket_fd, const rtc::IPAddress& address) override;

  // Maps each address of `info` to its handle; an address already mapped
  // keeps its old handle.
  void AddNetInterface(const NetInterfaceInfo& info);
  // Erases the lowest-addressed entry with that handle (one per call).
  void RemoveNetInterface(int64_t handle);

  size_t size() const { return addresses_.size(); }
  // The handle of `address`, or -1.
  int64_t HandleOf(const rtc::IPAddress& address) const;

 private:
  std::map<rtc::IPAddress, int64_t> addresses_;
};

// Start/stop operations of a platform network monitor.
class PlatformNetworkMonitor {
 public:
  virtual ~PlatformNetworkMonitor() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Owned by the signalling client; wraps an optional platform monitor.
class NetworkMonitor {
 public:
  explicit NetworkMonitor(const std::shared_ptr<vela::media::MvxConfig>& config);
  ~NetworkMonitor();

  PlatformNetworkMonitor* GetPlatformMonitor() const { return platform_monitor_.get(); }
  void StartPlatformMonitor();
  void StopPlatformMonitor();
  // Attaches a platform monitor (none is attached on Linux; tests use it).
  void SetPlatformMonitor(std::unique_ptr<PlatformNetworkMonitor> monitor);

 private:
  std::unique_ptr<PlatformNetworkMonitor> platform_monitor_;
};

}  // namespace zuv::signal
