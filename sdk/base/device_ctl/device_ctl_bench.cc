// A guarded device operation against a bare blocking call of the same
// module operation to the same worker thread.
#include <algorithm>
#include <chrono>

#include "benchmark/benchmark.h"
#include "sdk/base/device_ctl/device_ctl_test_util.h"

namespace zuv::base {
namespace {

using test::DeviceCtlRig;

void BM_BareBlockingCall(benchmark::State& state) {
  DeviceCtlRig rig;
  webrtc::AudioDeviceModule* module = rig.adm.get();
  uint32_t volume = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.worker->Invoke<int32_t>(
        RTC_FROM_HERE, [module, &volume] { return module->SpeakerVolume(&volume); }));
  }
}
BENCHMARK(BM_BareBlockingCall);

void BM_GuardedOperation(benchmark::State& state) {
  DeviceCtlRig rig;
  rig.ctl->Init();
  uint32_t volume = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rig.ctl->SpeakerVolume(&volume));
  rig.ctl->Uninit();
}
BENCHMARK(BM_GuardedOperation);

// Both in turn, batch by batch, from the same thread to the same worker: the
// noise of a shared machine hits both alike and the fastest batch of each is
// compared. Counter "ratio": guarded over bare (the bound is 1.5).
void BM_GuardedOverBareRatio(benchmark::State& state) {
  constexpr int kCallsPerBatch = 50;
  DeviceCtlRig rig;
  rig.ctl->Init();
  webrtc::AudioDeviceModule* module = rig.adm.get();
  uint32_t volume = 0;
  auto timed = [](auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallsPerBatch; ++i) call();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
  };
  double best_bare = 1e30;
  double best_guarded = 1e30;
  for (auto _ : state) {
    best_bare = std::min(
        best_bare, timed([&] {
          benchmark::DoNotOptimize(rig.worker->Invoke<int32_t>(
              RTC_FROM_HERE, [module, &volume] { return module->SpeakerVolume(&volume); }));
        }));
    best_guarded = std::min(
        best_guarded, timed([&] { benchmark::DoNotOptimize(rig.ctl->SpeakerVolume(&volume)); }));
  }
  state.counters["bare_us_per_call"] = best_bare / kCallsPerBatch;
  state.counters["guarded_us_per_call"] = best_guarded / kCallsPerBatch;
  state.counters["ratio"] = best_guarded / best_bare;
  rig.ctl->Uninit();
}
BENCHMARK(BM_GuardedOverBareRatio);

}  // namespace
}  // namespace zuv::base

BENCHMARK_MAIN();
