#include "src/linux/engine_device_monitor_linux.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/engine_internal_type_define.h"

namespace vela::rtc {
namespace {

// Names of the interfaces that have an address and are up, each once, in
// the order getifaddrs lists them.
bool ListUpInterfaces(std::vector<std::string>* names) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_name || !(entry->ifa_flags & IFF_UP))
      continue;
    std::string name = entry->ifa_name;
    bool seen = false;
    for (const std::string& known : *names)
      seen = seen || known == name;
    if (!seen)
      names->push_back(std::move(name));
  }
  freeifaddrs(list);
  return true;
}

// The first line of `path`, without its newline; empty when the file cannot
// be opened.
std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (file)
    std::getline(file, line);
  return line;
}

}  // namespace

DeviceMonitorLinux::DeviceMonitorLinux(DeviceMonitorLinuxOptions options)
    : DeviceMonitor(options.base), options_(std::move(options)) {}

DeviceMonitorLinux::~DeviceMonitorLinux() {
  // A collection task queued or running must not reach this part of the
  // object once its destruction has begun.
  InvalidateTasks();
}

void DeviceMonitorLinux::Init(std::shared_ptr<ThreadWrapper> thread, DeviceMonitorObserver* observer) {
  DeviceMonitor::Init(std::move(thread), observer);
  std::lock_guard<std::recursive_mutex> lock(mutex());
  StoreOsName("Linux");
  if (!PostGuarded(RTC_FROM_HERE_WITH_FUNCTION("Init"), [this] { Collect(); })) {
    VELA_LOG(WARNING) << "[DeviceMonitor] no thread: collecting on the caller's thread, nothing relayed";
    Collect();
  }
}

void DeviceMonitorLinux::Uninit() { DeviceMonitor::Uninit(); }

void DeviceMonitorLinux::Collect() {
  UpdateHardwareInfo(CollectHardwareInfo());
  UpdateNetworkType(DetectNetworkType(), true);
}

DeviceHardwareInfo DeviceMonitorLinux::CollectHardwareInfo() {
  DeviceHardwareInfo info;
  info.os_name = "Linux";
  info.device_model_name = "linux";
  info.manufacturer = "unknown";
  struct utsname names;
  if (uname(&names) == 0) {
    info.os_version = names.release;
    info.udid = names.nodename;
  } else {
    VELA_LOG(WARNING) << "[DeviceMonitor] uname failed";
  }
  return info;
}

int DeviceMonitorLinux::DetectNetworkType() const {
  std::vector<std::string> names;
  const bool listed = options_.list_up_interfaces ? options_.list_up_interfaces(&names) : ListUpInterfaces(&names);
  if (!listed) {
    VELA_LOG(WARNING) << "getifaddrs failed";
    return kNetworkTypeUnknown;
  }
  const std::string& root = options_.sysfs_net_root;
  for (const std::string& name : names) {
    // A name that could climb out of the root is no interface.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      continue;
    const std::string folder = root + "/" + name + "/";
    const std::string carrier = FirstLine(folder + "carrier");
    const std::string operstate = FirstLine(folder + "operstate");
    if (carrier.empty() || carrier == "0" || operstate != "up")
      continue;
    const std::string type = FirstLine(folder + "type");
    const std::string uevent = FirstLine(folder + "uevent");
    if (uevent.find("DEVTYPE=wlan") != std::string::npos) {
      VELA_LOG(INFO) << "Active connection type: WiFi";
      return kNetworkTypeWifi;
    }
    if (type == "1") {
      VELA_LOG(INFO) << "Active connection type: Ethernet";
      return kNetworkTypeEthernet;
    }
    VELA_LOG(INFO) << "Active connection of unknown type: " << type << ", interface: " << name;
  }
  return kNetworkTypeUnknown;
}

DeviceHardwareInfo DeviceMonitorLinux::GetHardwareInfo() { return StoredHardwareInfo(); }

bool DeviceMonitorLinux::IsBackground() { return false; }

int DeviceMonitorLinux::GetNetworkType() { return StoredNetworkType(); }

std::string ReadLinkTarget(const std::string& link_path) {
  // One byte more than is read, so the text always ends in a zero.
  char buffer[kExecutablePathMaxBytes + 1] = {};
  const ssize_t length = readlink(link_path.c_str(), buffer, kExecutablePathMaxBytes);
  if (length <= 0)
    return "./";
  return std::string(buffer);
}

std::string GetExecutablePath() { return ReadLinkTarget("/proc/self/exe"); }

}  // namespace vela::rtc
