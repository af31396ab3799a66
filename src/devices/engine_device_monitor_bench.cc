// Costs of the device monitor: one relay from an update to its observer call
// on the monitor's thread, and the Linux monitor's collection steps.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "src/devices/engine_device_monitor.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/linux/engine_device_monitor_linux.h"

namespace vela::rtc {
namespace {

class CountingObserver : public DeviceMonitorObserver {
 public:
  void OnNetworkTypeChanged(int, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    cv_.notify_all();
  }
  void WaitFor(int64_t calls) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return calls_ >= calls; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t calls_ = 0;
};

// Update to observer call, one at a time.
void BM_RelayRoundTrip(benchmark::State& state) {
  auto thread = std::make_shared<ThreadWrapper>("device-monitor-bench");
  CountingObserver observer;
  DeviceMonitorLinux monitor(DeviceMonitorLinuxOptions{.list_up_interfaces = [](std::vector<std::string>*) {
    return true;
  }});
  monitor.Init(thread, &observer);
  observer.WaitFor(1);  // the initial report
  int64_t sent = 1;
  for (auto _ : state) {
    monitor.UpdateNetworkType(kNetworkTypeEthernet, false);
    observer.WaitFor(++sent);
  }
  monitor.Uninit();
}
BENCHMARK(BM_RelayRoundTrip)->UseRealTime();

void BM_DetectNetworkType(benchmark::State& state) {
  DeviceMonitorLinux monitor;
  for (auto _ : state) benchmark::DoNotOptimize(monitor.DetectNetworkType());
}
BENCHMARK(BM_DetectNetworkType);

void BM_CollectHardwareInfo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DeviceMonitorLinux::CollectHardwareInfo());
}
BENCHMARK(BM_CollectHardwareInfo);

}  // namespace
}  // namespace vela::rtc

BENCHMARK_MAIN();
