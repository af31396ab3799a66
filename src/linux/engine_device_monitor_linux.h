// DeviceMonitorLinux: the device monitor of this platform. At Init it
// collects the system description (uname) and detects the active network
// type once, on the thread it was given; nothing on Linux reports
// background, phone-call or signal-strength changes, so those stay at their
// initial values. The engine creates one, calls Init(task thread, itself),
// reads GetHardwareInfo at join and IsBackground for its state text, then
// calls Uninit before deleting it.
//
// Threads: as DeviceMonitor (any thread calls; the collection task and the
// observer calls run on the Init thread).
//
// Network types answered: kNetworkTypeUnknown (0) when no interface
// qualifies, kNetworkTypeEthernet (2), kNetworkTypeWifi (3). An interface
// qualifies when it is up with an address, its carrier reads neither empty
// nor "0" and its operstate reads exactly "up"; a first uevent line holding
// "DEVTYPE=wlan" makes it Wi-Fi, a type line "1" Ethernet, anything else is
// logged as of unknown type and the next interface is examined.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/devices/engine_device_monitor.h"

namespace vela::rtc {

struct DeviceMonitorLinuxOptions {
  // Relay delays of the base.
  DeviceMonitorOptions base;
  // Folder holding one folder per network interface, each with the files
  // "carrier", "operstate", "type" and "uevent".
  std::string sysfs_net_root = "/sys/class/net";
  // Names of the interfaces that have an address and are up, each once, in
  // the order they are to be examined; false when they cannot be listed.
  // Empty: getifaddrs.
  std::function<bool(std::vector<std::string>* names)> list_up_interfaces;
};

class DeviceMonitorLinux : public DeviceMonitor {
 public:
  explicit DeviceMonitorLinux(DeviceMonitorLinuxOptions options = {});
  ~DeviceMonitorLinux() override;

  // Base Init, then the collection task on `thread` (uname, then
  // UpdateHardwareInfo, then network detection and UpdateNetworkType(type,
  // true)). Without a thread the collection runs on the caller's thread:
  // the values are stored and nothing is relayed.
  void Init(std::shared_ptr<ThreadWrapper> thread, DeviceMonitorObserver* observer) override;
  void Uninit() override;

  DeviceHardwareInfo GetHardwareInfo() override;
  // Always false on Linux.
  bool IsBackground() override;
  int GetNetworkType() override;

  // The detection Init runs: one of the network types above.
  int DetectNetworkType() const;
  // The description Init collects: "Linux", the kernel release, "linux",
  // "unknown", the node name, empty application and package names.
  static DeviceHardwareInfo CollectHardwareInfo();

 private:
  void Collect();

  const DeviceMonitorLinuxOptions options_;
};

// Longest executable path GetExecutablePath reads; a longer one comes back
// cut to this many bytes.
inline constexpr size_t kExecutablePathMaxBytes = 4095;

// The target of the link "/proc/self/exe": the running executable's path,
// "./" when it cannot be read.
std::string GetExecutablePath();
// The target of the symbolic link `link_path` (at most
// kExecutablePathMaxBytes bytes), "./" when it cannot be read.
std::string ReadLinkTarget(const std::string& link_path);

}  // namespace vela::rtc
