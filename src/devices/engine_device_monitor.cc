#include "src/devices/engine_device_monitor.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/engine_internal_type_define.h"

namespace vela::rtc {

std::string HardwareInfoLogText(const DeviceHardwareInfo& info) {
  return "os_name:" + info.os_name + ", os_version:" + info.os_version +
         ", device_model_name:" + info.device_model_name + ", udid:" + info.udid +
         ", app_name:" + info.app_name + ", pkg_name:" + info.pkg_name;
}

DeviceMonitor::DeviceMonitor(DeviceMonitorOptions options)
    : options_(options), state_(std::make_shared<State>()) {}

DeviceMonitor::~DeviceMonitor() {
  InvalidateTasks();
  std::shared_ptr<ThreadWrapper> thread;
  {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    thread.swap(thread_);
  }
  // The last reference to the thread may stop it here, outside the mutex.
}

void DeviceMonitor::NewAttachmentAndWait(std::unique_lock<std::recursive_mutex>& lock) {
  ++state_->attachment;
  const std::thread::id self = std::this_thread::get_id();
  state_->task_done.wait(lock, [&] { return state_->tasks_running == 0 || state_->task_thread == self; });
}

void DeviceMonitor::Init(std::shared_ptr<ThreadWrapper> thread, DeviceMonitorObserver* observer) {
  VELA_LOG(INFO) << "[DeviceMonitor] init.";
  std::shared_ptr<ThreadWrapper> previous;
  {
    std::unique_lock<std::recursive_mutex> lock(state_->mutex);
    NewAttachmentAndWait(lock);
    previous = std::exchange(thread_, std::move(thread));
    state_->observer = observer;
  }
}

void DeviceMonitor::Uninit() {
  VELA_LOG(INFO) << "[DeviceMonitor] unit.";
  std::shared_ptr<ThreadWrapper> previous;
  {
    std::unique_lock<std::recursive_mutex> lock(state_->mutex);
    NewAttachmentAndWait(lock);
    previous.swap(thread_);
    state_->observer = nullptr;
  }
}

void DeviceMonitor::InvalidateTasks() {
  std::unique_lock<std::recursive_mutex> lock(state_->mutex);
  NewAttachmentAndWait(lock);
}

bool DeviceMonitor::PostGuarded(const ::rtc::Location& location, std::function<void()> task, int delay_ms) {
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  if (!thread_)
    return false;
  std::weak_ptr<State> weak = state_;
  const uint64_t attachment = state_->attachment;
  thread_->PostClosure(
      location,
      [weak = std::move(weak), attachment, task = std::move(task)] {
        std::shared_ptr<State> state = weak.lock();
        if (!state)
          return;
        {
          std::lock_guard<std::recursive_mutex> lock(state->mutex);
          if (state->attachment != attachment)
            return;
          ++state->tasks_running;
          state->task_thread = std::this_thread::get_id();
        }
        task();
        std::lock_guard<std::recursive_mutex> lock(state->mutex);
        if (--state->tasks_running == 0)
          state->task_thread = std::thread::id();
        state->task_done.notify_all();
      },
      delay_ms);
  return true;
}

void DeviceMonitor::Relay(const ::rtc::Location& location, std::function<void(DeviceMonitorObserver*)> call,
                          int delay_ms) {
  // The task reaches the observer through the state it holds weakly, never
  // through `this`.
  std::weak_ptr<State> weak = state_;
  PostGuarded(
      location,
      [weak = std::move(weak), call = std::move(call)] {
        std::shared_ptr<State> state = weak.lock();
        DeviceMonitorObserver* observer = nullptr;
        if (state) {
          std::lock_guard<std::recursive_mutex> lock(state->mutex);
          observer = state->observer;
        }
        if (observer)
          call(observer);
      },
      delay_ms);
}

void DeviceMonitor::UpdateBackgroundState(bool is_background) {
  VELA_LOG(INFO) << "[DeviceMonitor] UpdateBackgroundState is_background: " << is_background;
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  is_background_ = is_background;
  Relay(RTC_FROM_HERE_WITH_FUNCTION("UpdateBackgroundState"),
        [is_background](DeviceMonitorObserver* observer) { observer->OnBackgroundStateChanged(is_background); }, 0);
}

void DeviceMonitor::UpdateNetworkType(int network_type, bool is_init) {
  VELA_LOG(INFO) << "[DeviceMonitor] UpdateNetworkType network_type:" << network_type << ", is_init:" << is_init;
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  network_type_ = network_type;
  Relay(RTC_FROM_HERE_WITH_FUNCTION("UpdateNetworkType"),
        [network_type, is_init](DeviceMonitorObserver* observer) {
          observer->OnNetworkTypeChanged(network_type, is_init);
        },
        0);
}

void DeviceMonitor::UpdateHardwareInfo(const DeviceHardwareInfo& info) {
  VELA_LOG(INFO) << "[DeviceMonitor] UpdateHardwareInfo hw_info:" << HardwareInfoLogText(info);
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  hardware_info_ = info;
  Relay(RTC_FROM_HERE_WITH_FUNCTION("UpdateHardwareInfo"),
        [info](DeviceMonitorObserver* observer) { observer->OnHardwareInfoReady(info); }, 0);
}

void DeviceMonitor::UpdateSystemCallState(int system_call_state) {
  VELA_LOG(INFO) << "[DeviceMonitor] UpdateSystemCallState system_call_state:" << system_call_state;
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  Relay(RTC_FROM_HERE_WITH_FUNCTION("UpdateSystemCallState"),
        [system_call_state](DeviceMonitorObserver* observer) { observer->OnSystemCallStateChange(system_call_state); },
        options_.system_call_relay_delay_ms);
}

DeviceHardwareInfo DeviceMonitor::StoredHardwareInfo() const {
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  return hardware_info_;
}

int DeviceMonitor::StoredNetworkType() const {
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  return network_type_;
}

bool DeviceMonitor::StoredBackgroundState() const {
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  return is_background_;
}

void DeviceMonitor::StoreOsName(const std::string& os_name) {
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  hardware_info_.os_name = os_name;
}

}  // namespace vela::rtc
