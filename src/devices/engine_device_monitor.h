// DeviceMonitor: what the engine runs on and how it is connected. The base
// keeps the last reported values (system description, network type,
// background flag) and relays every update as a task on the engine thread it
// was given to a DeviceMonitorObserver (the engine). A platform subclass
// supplies the values (src/linux/engine_device_monitor_linux.h).
//
// Threads: any thread may call every operation; stored values, the thread
// and the observer are guarded by one recursive mutex. Observer calls run
// only on the thread given to Init, never on the caller's thread, and
// outside the mutex (an observer may read the monitor, and the getters never
// wait for an observer). Uninit and destruction wait for a task in progress
// on another thread, so they must not be called while holding a lock that
// the observer's callbacks take.
//
// Lifetime: relay tasks hold the monitor's state only weakly and carry the
// attachment they were posted under. A task queued before Uninit, before a
// later Init, or before the monitor is deleted finds nothing to call and
// does nothing (the engine deletes its monitor after Uninit while the
// collection task or a delayed relay may still be queued).
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media_engine/rtc_base/location.h"

namespace vela::rtc {

class ThreadWrapper;

// Network types, indexes of the shared name table ("unknown", "no_network",
// "ethernet", "wifi", "2G", "3G", "4G", "5G").
inline constexpr int kNetworkTypeUnknown = 0;
inline constexpr int kNetworkTypeNoNetwork = 1;
inline constexpr int kNetworkTypeEthernet = 2;
inline constexpr int kNetworkTypeWifi = 3;
inline constexpr int kNetworkType2G = 4;
inline constexpr int kNetworkType3G = 5;
inline constexpr int kNetworkType4G = 6;
inline constexpr int kNetworkType5G = 7;

// Description of the system the engine runs on. The join request reports
// os_name as "platform", os_version as "osv", manufacturer as "manu" and
// device_model_name as "model"; the statistics records report os_name,
// os_version, udid, app_name and pkg_name.
struct DeviceHardwareInfo {
  std::string os_name;
  std::string os_version;
  std::string device_model_name;
  std::string manufacturer;
  std::string udid;
  std::string app_name;
  std::string pkg_name;

  bool operator==(const DeviceHardwareInfo& other) const = default;
};

// "os_name:..., os_version:..., device_model_name:..., udid:..., app_name:...,
// pkg_name:..." (the manufacturer is not part of it).
std::string HardwareInfoLogText(const DeviceHardwareInfo& info);

// Receiver of the monitor's updates; every operation does nothing unless
// overridden. Called on the monitor's thread only.
class DeviceMonitorObserver {
 public:
  virtual ~DeviceMonitorObserver() = default;
  virtual void OnHardwareInfoReady(const DeviceHardwareInfo& info) { (void)info; }
  virtual void OnNetworkTypeChanged(int network_type, bool is_init) { (void)network_type, (void)is_init; }
  virtual void OnBackgroundStateChanged(bool is_background) { (void)is_background; }
  // Never called by the monitors of this platform.
  virtual void OnNetworkRssiChanged(int rssi, int duration_ms) { (void)rssi, (void)duration_ms; }
  virtual void OnSystemCallStateChange(int system_call_state) { (void)system_call_state; }
};

struct DeviceMonitorOptions {
  // Delay of the system-call state relay: the platform settles its audio
  // route before the engine restarts recording and playout.
  int system_call_relay_delay_ms = 3000;
};

class DeviceMonitor {
 public:
  explicit DeviceMonitor(DeviceMonitorOptions options = {});
  // Does not call Uninit (the owner does that first); tasks still queued do
  // nothing afterwards.
  virtual ~DeviceMonitor();

  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Attaches `thread` and `observer` (replacing earlier ones). Either may be
  // null: without a thread updates are stored but not relayed.
  virtual void Init(std::shared_ptr<ThreadWrapper> thread, DeviceMonitorObserver* observer);
  // Detaches thread and observer; waits for an observer call in progress.
  // Updates are still stored afterwards; queued tasks do nothing.
  virtual void Uninit();

  virtual DeviceHardwareInfo GetHardwareInfo() = 0;
  // Platform state flag: the application is in the background.
  virtual bool IsBackground() = 0;
  virtual int GetNetworkType() = 0;

  // Store the value and relay it at once.
  virtual void UpdateBackgroundState(bool is_background);
  virtual void UpdateNetworkType(int network_type, bool is_init);
  virtual void UpdateHardwareInfo(const DeviceHardwareInfo& info);
  // Relayed after the system-call delay; not stored.
  virtual void UpdateSystemCallState(int system_call_state);

 protected:
  // The mutex guarding every stored value (recursive: subclasses call the
  // update operations while holding it). Init, Uninit and InvalidateTasks
  // must not be called while holding it: their wait releases one level only.
  std::recursive_mutex& mutex() const { return state_->mutex; }

  // Stored values, read under the mutex.
  DeviceHardwareInfo StoredHardwareInfo() const;
  int StoredNetworkType() const;
  bool StoredBackgroundState() const;
  // Sets the stored os_name alone (the Linux Init does so before its
  // collection task runs).
  void StoreOsName(const std::string& os_name);

  // Posts `task` to the attached thread after `delay_ms` (0: at once); it
  // runs only while the monitor lives and the attachment it was posted under
  // is current, and Uninit and destruction wait for it to end. False
  // (nothing posted) without a thread.
  bool PostGuarded(const ::rtc::Location& location, std::function<void()> task, int delay_ms = 0);

  // Makes every queued task a no-op and waits for one in progress on
  // another thread. Subclass destructors call it first, so no task reaches
  // a partly destroyed object.
  void InvalidateTasks();

 private:
  // What relay tasks reach through a weak reference.
  struct State {
    std::recursive_mutex mutex;
    DeviceMonitorObserver* observer = nullptr;
    // Changes with every Init, Uninit and InvalidateTasks; a task runs only
    // under the attachment it was posted with.
    uint64_t attachment = 0;
    // The task running now (at most one thread runs them) and its thread.
    int tasks_running = 0;
    std::thread::id task_thread;
    std::condition_variable_any task_done;
  };

  // Under the mutex: a new attachment, then waits until no task runs on
  // another thread.
  void NewAttachmentAndWait(std::unique_lock<std::recursive_mutex>& lock);

  // Posts a relay that hands the observer to `call`.
  void Relay(const ::rtc::Location& location, std::function<void(DeviceMonitorObserver*)> call, int delay_ms);

  const DeviceMonitorOptions options_;
  const std::shared_ptr<State> state_;
  // Guarded by state_->mutex.
  std::shared_ptr<ThreadWrapper> thread_;
  int network_type_ = kNetworkTypeUnknown;
  bool is_background_ = false;
  DeviceHardwareInfo hardware_info_;
};

}  // namespace vela::rtc
