// Peer connection channel benchmarks on 127.0.0.1:
// - construction to ICE connected and data channel open for a channel pair,
//   against media_engine's LoopbackCall on the same factories (same run);
// - RSS and threads with 1, 10 and 30 connected channel pairs, and threads
//   once they are released.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "media_engine/pc/loopback_call.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"

namespace zuv::base {
namespace {

using pc_test::CallOptions;
using pc_test::ChannelCall;
using Clock = std::chrono::steady_clock;

struct Rig {
  Rig() {
    vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
    caller = pc_test::MakeFactory();
    callee = pc_test::MakeFactory();
  }
  pc_test::SdkThreadRunning sdk;
  std::shared_ptr<PeerConnectionDependencyFactory> caller;
  std::shared_ptr<PeerConnectionDependencyFactory> callee;
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

size_t Threads() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

double RssMb() {
  long pages = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return static_cast<double>(resident) * sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
}

// The media and the engine configuration of LoopbackCall (the default type
// with one bundled transport).
CallOptions PairOptions() {
  CallOptions options;
  for (auto* configuration : {&options.caller_configuration, &options.callee_configuration}) {
    *configuration = PeerConnectionChannelConfiguration();
    configuration->bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  }
  options.data_channel = true;
  options.pipelined = true;
  options.width = 320;
  options.height = 240;
  options.fps = 15;
  return options;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One iteration: a channel pair, then a LoopbackCall with the same media
// on the same factories, each from construction to connected (ICE and DTLS)
// with its data channel open. The manual time is the channels'; the
// counters are medians, and the threads each call adds while connected.
void BM_ConnectVsLoopbackCall(benchmark::State& state) {
  Rig& rig = TheRig();
  std::vector<double> channel_ms, loopback_ms, channel_threads, loopback_threads;
  for (auto _ : state) {
    pc_test::OnSdk([] {});
    size_t threads = Threads();
    auto start = Clock::now();
    {
      ChannelCall call(rig.caller, rig.callee, PairOptions());
      if (!call.Start() || !call.WaitConnected(15000)) {
        state.SkipWithError("channel pair did not connect");
        break;
      }
      const double ms = Ms(Clock::now() - start);
      channel_ms.push_back(ms);
      channel_threads.push_back(static_cast<double>(Threads()) - static_cast<double>(threads));
      state.SetIterationTime(ms / 1000);
    }
    pc_test::OnSdk([] {});
    pc_test::WaitFor([&] { return Threads() <= threads; }, 2000);
    vela::media::LoopbackCallConfig config;
    config.width = 320;
    config.height = 240;
    config.fps = 15;
    config.caller_factory = rig.caller->GetPeerConnectionFactory().get();
    config.callee_factory = rig.callee->GetPeerConnectionFactory().get();
    threads = Threads();
    start = Clock::now();
    {
      vela::media::LoopbackCall loopback(config);
      if (!loopback.Start() || !loopback.WaitConnected(15000) || !loopback.WaitDataMessage(15000)) {
        state.SkipWithError("loopback call did not connect");
        break;
      }
      loopback_ms.push_back(Ms(Clock::now() - start));
      loopback_threads.push_back(static_cast<double>(Threads()) - static_cast<double>(threads));
    }
    pc_test::WaitFor([&] { return Threads() <= threads; }, 2000);
  }
  state.counters["channel_ms"] = Median(channel_ms);
  state.counters["loopback_ms"] = Median(loopback_ms);
  state.counters["over_loopback_ms"] = Median(channel_ms) - Median(loopback_ms);
  // The engine's ICE state moves in steps of tens of milliseconds: the
  // fastest runs show the fixed cost best.
  if (!channel_ms.empty() && !loopback_ms.empty()) {
    state.counters["channel_min_ms"] = *std::min_element(channel_ms.begin(), channel_ms.end());
    state.counters["loopback_min_ms"] = *std::min_element(loopback_ms.begin(), loopback_ms.end());
  }
  state.counters["channel_threads"] = Median(channel_threads);
  state.counters["loopback_threads"] = Median(loopback_threads);
}
BENCHMARK(BM_ConnectVsLoopbackCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// N connected pairs: RSS and threads they add, threads left after release.
void BM_ConnectedPairs(benchmark::State& state) {
  Rig& rig = TheRig();
  const int pairs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    pc_test::OnSdk([] {});
    const size_t threads_before = Threads();
    const double rss_before = RssMb();
    std::vector<std::unique_ptr<ChannelCall>> calls;
    for (int i = 0; i < pairs; ++i) {
      calls.push_back(std::make_unique<ChannelCall>(rig.caller, rig.callee, PairOptions()));
      if (!calls.back()->Start()) {
        state.SkipWithError("start failed");
        return;
      }
    }
    for (auto& call : calls) {
      if (!call->WaitConnected(30000)) {
        state.SkipWithError("a pair did not connect");
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["rss_mb"] = RssMb() - rss_before;
    state.counters["rss_mb_per_pair"] = (RssMb() - rss_before) / pairs;
    state.counters["threads_added"] = static_cast<double>(Threads()) - static_cast<double>(threads_before);
    calls.clear();
    pc_test::OnSdk([] {});
    pc_test::WaitFor([&] { return Threads() <= threads_before; }, 5000);
    state.counters["threads_left"] = static_cast<double>(Threads()) - static_cast<double>(threads_before);
  }
}
BENCHMARK(BM_ConnectedPairs)->Arg(1)->Arg(10)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuv::base

BENCHMARK_MAIN();
