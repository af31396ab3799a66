// Benchmarks of the engine's audio device manager on a private PulseAudio
// server, each beside the device-control work it adds to:
// - an asynchronous selection, from the call to its OnApiCalledExecuted on
//   the listener, against the same selection made on the device control
//   directly (p50 and p99 of both, in microseconds);
// - building a device list (public API and manager) against the device
//   control's enumeration alone and with every entry read;
// - the recording level report period over 10 s (median and p99, ms).
// Without PulseAudio every benchmark is skipped with the reason.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/device_ctl/audio_device_collection.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "src/devices/engine_devices_test_util.h"

namespace vela::devices_testing {
namespace {

using Clock = std::chrono::steady_clock;

// One rig and one asynchronous engine for the whole run.
struct Bed {
  std::unique_ptr<EngineDeviceRig> rig;
  EngineDeviceRig::Engine* engine = nullptr;
  zuv::base::DeviceCtl* ctl = nullptr;
  std::string why;

  static Bed& Get() {
    static Bed bed;
    return bed;
  }
  bool Ready() {
    if (engine) return true;
    if (!why.empty()) return false;
    rig = EngineDeviceRig::Start(&why);
    if (!rig) return false;
    engine = rig->NewEngine(nullptr, /*tap=*/false);
    auto impl = engine ? engine->impl.lock() : nullptr;
    auto zuv = impl ? impl->GetZuvFactory() : nullptr;
    ctl = zuv ? zuv->GetDeviceCtl() : nullptr;
    if (!engine || !engine->devices || !ctl) {
      why = "no engine, manager or device control";
      engine = nullptr;
      return false;
    }
    return true;
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}


double Us(Clock::time_point begin) { return std::chrono::duration<double, std::micro>(Clock::now() - begin).count(); }

// The manager's selection, posted to its thread, to the result on the
// application's listener (through the engine's callback thread), each
// iteration beside the same selection made on the device control directly
// (interleaved, so that both see the same load). Manual time: the
// asynchronous round trip.
void BM_AsyncSelectionVsDeviceCtl(benchmark::State& state) {
  Bed& bed = Bed::Get();
  if (!bed.Ready()) return state.SkipWithError(bed.why.c_str());
  DeviceListener& listener = *bed.engine->listener;
  const char* const ids[] = {kSpeakerA, kSpeakerB};
  std::vector<double> async_us;
  std::vector<double> direct_us;
  size_t n = listener.CallsNamed("SetCurrentPlayoutDeviceId");
  size_t k = 0;
  for (auto _ : state) {
    auto begin = Clock::now();
    if (bed.engine->devices->SetCurrentPlayoutDeviceId(ids[k++ % 2]) != 0)
      return state.SkipWithError("the call answered a code");
    const auto result = listener.WaitCall("SetCurrentPlayoutDeviceId", ++n, std::chrono::seconds(5));
    const double elapsed = Us(begin);
    if (!result || result->error != 0) return state.SkipWithError("no result, or a failed one");
    state.SetIterationTime(elapsed / 1e6);
    async_us.push_back(elapsed);

    begin = Clock::now();
    if (bed.ctl->SetPlayoutDevice(std::string(ids[k++ % 2])) != 0)
      return state.SkipWithError("the device control refused the selection");
    direct_us.push_back(Us(begin));
  }
  state.counters["async_p50_us"] = Percentile(async_us, 0.5);
  state.counters["async_p99_us"] = Percentile(async_us, 0.99);
  state.counters["direct_p50_us"] = Percentile(direct_us, 0.5);
  state.counters["direct_p99_us"] = Percentile(direct_us, 0.99);
  state.counters["p50_above_us"] = Percentile(async_us, 0.5) - Percentile(direct_us, 0.5);
  state.counters["p99_above_us"] = Percentile(async_us, 0.99) - Percentile(direct_us, 0.99);
}
BENCHMARK(BM_AsyncSelectionVsDeviceCtl)->UseManualTime()->MinTime(0.5);

// A recording device list through the public API (with its tracer) and from
// the manager itself, beside the device control's enumeration alone and the
// enumeration with every entry read; interleaved per iteration. Medians in
// microseconds and the ratios to the enumeration.
void BM_ListVsEnumeration(benchmark::State& state) {
  Bed& bed = Bed::Get();
  if (!bed.Ready()) return state.SkipWithError(bed.why.c_str());
  auto impl = bed.engine->impl.lock();
  RtcEngineAudioDeviceManager* manager = impl ? impl->GetAudioDeviceManager() : nullptr;
  if (!manager) return state.SkipWithError("no manager");
  std::vector<double> api_us, manager_us, enum_us, enum_read_us;
  auto list = [](RtcEngineAudioDeviceManager* m) {
    const auto begin = Clock::now();
    vela::rtc::RtcEngineDeviceInfoList* l = m->GetRecordingDeviceList();
    benchmark::DoNotOptimize(l->GetCount());
    l->Release();
    return Us(begin);
  };
  for (auto _ : state) {
    api_us.push_back(list(bed.engine->devices));
    manager_us.push_back(list(manager));
    for (bool read : {false, true}) {
      const auto begin = Clock::now();
      zuv::base::AudioDeviceCollection* devices = bed.ctl->EnumerateRecordDevices();
      if (!devices) return state.SkipWithError("no collection");
      const int count = devices->GetCount();
      for (int i = 0; read && i < count; ++i) {
        char name[128] = {};
        char guid[128] = {};
        benchmark::DoNotOptimize(devices->GetDevice(static_cast<uint16_t>(i), name, guid));
      }
      devices->Release();
      (read ? enum_read_us : enum_us).push_back(Us(begin));
    }
  }
  const double enumeration = Percentile(enum_us, 0.5);
  state.counters["api_list_us"] = Percentile(api_us, 0.5);
  state.counters["manager_list_us"] = Percentile(manager_us, 0.5);
  state.counters["enum_us"] = enumeration;
  state.counters["enum_read_us"] = Percentile(enum_read_us, 0.5);
  state.counters["api_ratio"] = enumeration > 0 ? Percentile(api_us, 0.5) / enumeration : 0;
  state.counters["manager_ratio"] = enumeration > 0 ? Percentile(manager_us, 0.5) / enumeration : 0;
}
BENCHMARK(BM_ListVsEnumeration)->Iterations(200);

// Recording levels for 10 s with capture running: the period between
// reports.
void BM_RecordingLevelPeriod(benchmark::State& state) {
  Bed& bed = Bed::Get();
  if (!bed.Ready()) return state.SkipWithError(bed.why.c_str());
  RtcEngineAudioDeviceManager* m = bed.engine->devices;
  DeviceListener& listener = *bed.engine->listener;
  std::vector<double> gaps;
  for (auto _ : state) {
    m->StartAudioCapture();
    listener.Clear();
    m->EnableAudioLevelObserver(0, true);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    m->EnableAudioLevelObserver(0, false);
    const auto levels = listener.recording_levels();
    for (size_t i = 1; i < levels.size(); ++i)
      gaps.push_back(std::chrono::duration<double, std::milli>(levels[i].at - levels[i - 1].at).count());
    m->StopAudioCapture();
  }
  state.counters["reports"] = static_cast<double>(gaps.size() + 1);
  state.counters["median_ms"] = Percentile(gaps, 0.5);
  state.counters["p99_ms"] = Percentile(gaps, 0.99);
}
BENCHMARK(BM_RecordingLevelPeriod)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vela::devices_testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The engine and the server go before static destruction.
  auto& bed = vela::devices_testing::Bed::Get();
  bed.rig.reset();
  return 0;
}
