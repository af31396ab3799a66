// Costs of the configuration's hot and heavy operations.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "media_engine/api/mvx_config.h"
#include "testing/common/bench_main.h"

// Counts heap allocations so that the lookup can prove it makes none.
static std::atomic<long> g_allocations{0};

// Replaces the global operator new for the whole benchmark program, so the counter also sees
// allocations made outside the code under test. Relaxed order is enough because only the total is
// read and no other data depends on it.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a size of 0 asks for one
  // byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc, so both the plain and the sized delete
// must give it back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vela::media {
namespace {

// A realistic server configuration: a few dozen sections with nested objects.
const char kServerConfig[] = R"({
  "networkMonitorConfig":{"badLossrateEnable":true,"alarmWindow":30,"alarmThreshold":8,"nackThreshold":25},
  "aecConfig":{"aecType":"aec3"},"nsConfigV3":{"enhancedType":"oryx"},
  "audioDeviceConfig":{"common":{"softwareAec":true},"adaptV2":{"useJavaAudioClass":true,"audioSource":7},
    "recordOptions":[{"force":true,"audioSampleRate":48000}]},
  "h264Config":{"enable":true,"wscale":90,"bFrameCountV2":0},"av1Config":{"decode":true,"camera":true},
  "screenShareConfig":{"maxQP":36,"minQP":22,"fhdMaxBr":2500},"cameraVideoConfig":{"maxQP":44},
  "bweConfig":{"startBitrate":800,"maxJitterDelay":1200,"lossTrackerMaxWindow":1500},
  "bbrConfig":{"enable":true,"encRateGain":90},"audioTransportConfig":{"red":true,"maxAnaBitrate":48000},
  "statsConfig":{"statsIntervalMs":10000,"level":2},
  "connectionConfig":{"regather":{"interval":6000},"flags":3,"parameters":[3,0,0,0,0,0,10,5]},
  "connectionTrialConfig":{"netmnt_interval":50,"dscp":true},
  "userIceConfig":{"enableRelayPhase":true,"uis":{"iceServerList":["10.0.0.1","10.0.0.2"],"port":3478}},
  "signalConfig":{"reconnectDelayMs":800,"clientTransactionOptions":{"intervals":[1000,2000,4000]}},
  "signalTrialConfig":{"pingList":["a.example","b.example"]},
  "sdkConfig":{"enableTaskTrace":true},"sdkTrialConfig":{"pidTimeoutS":300},
  "publishConfig":{"camera":{"format":{"codec":"H264","profile":"high"},"maxBitrate":1500,"maxBitrateAV1":1000,
    "parameters":[{"framerate":30,"resolution":{"width":1280,"height":720}}]},
    "screencast":{"maxBitrate":2500,"parameters":[{"framerate":15,"resolution":{"width":1920,"height":1080}}]}},
  "generalSimConfig":{"simLayerNum":3,"tLayerNum":2,"lowestVersion":10},
  "linkClientConfig":{"enable":true,"enable_quic":true},
  "devicePerformanceConfig":{"beauty":{"performanceLevel":2},"codec":{"performanceLevel":1}},
  "projectionConfig":{"isP2pProjection":false},"zanConfig":{"captureMode":2},
  "videoRenderConfig":{"use_gdi":false},"rmccConfig":{"enable":true},"dplcConfigV3":{"enable":true}
})";

// Times one hit and one miss per iteration against a table filled with 101 switches. Both names
// are longer than the inline buffer of common std::string implementations, so turning one into a
// temporary string would show up in the allocation count.
void BM_GetSwitchValue(benchmark::State& state) {
  MvxConfig config;
  for (int i = 0; i < 100; ++i) config.UpdateGrayConfig("switch_number_" + std::to_string(i), i % 2);
  config.UpdateGrayConfig("enable_audio_device_thread", true);
  // Read after the setup, since building the names and filling the table may allocate and must not
  // count against the lookups.
  const long before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(config.GetSwitchValue("enable_audio_device_thread", false));
    benchmark::DoNotOptimize(config.GetSwitchValue("a_switch_name_that_was_never_set", true));
  }
  const long allocations = g_allocations.load() - before;
  state.counters["allocations"] = static_cast<double>(allocations);
  // A single allocation across all iterations marks the run as an error, which makes this a check
  // as well as a timing.
  if (allocations != 0) state.SkipWithError("GetSwitchValue allocated");
  // Each iteration performs two lookups, so 1000 iterations count as 2000 items.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_GetSwitchValue);

// Reuses one config object, so after the first pass the timing covers updates of an already filled
// configuration. The text is copied before the loop to keep that cost out.
void BM_UpdateConfig(benchmark::State& state) {
  MvxConfig config;
  const std::string text = kServerConfig;
  for (auto _ : state) config.UpdateConfig(text);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_UpdateConfig);

#if defined(VELA_MVX_HAS_WRITERS)
void BM_ToString(benchmark::State& state) {
  MvxConfig config;
  // Loaded once before timing, so only the dump is measured.
  config.UpdateConfig(kServerConfig);
  for (auto _ : state) benchmark::DoNotOptimize(config.ToString());
}
BENCHMARK(BM_ToString);
#endif

}  // namespace
}  // namespace vela::media

int main(int argc, char** argv) {
  return vela::testing::RunQuietBenchmarks(&argc, argv) ? 0 : 1;
}
