// Cost per sent audio packet of the senders' hook: the lookup alone (an SSRC
// without a source, what every video retransmission pays) against the lookup
// and a source's per-packet update, each through the process's router and
// through a factory's router bound to the sending thread. Checks that each
// costs at most 1 us of the sending thread's CPU; under a sanitizer the
// figures are printed and the limit is the plain build's (it bounds our
// code's own time, which the instrumentation multiplies: 3.5 us under
// ThreadSanitizer).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/audio_send_stats_router.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/bench_main.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media {
namespace {

// The sending call's identity.
const int kCall = 0;

void BM_PacketHookWithoutSource(benchmark::State& state) {
  AudioSendStatsRouter::Instance();
  VelaAudioSendCounters c{};
  uint32_t n = 0;
  for (auto _ : state) {
    c.transmitted.packets = ++n;
    vela_audio_packet_sent(&kCall, 0xBADC0DE, 0, &c, 1, 30);
  }
}
BENCHMARK(BM_PacketHookWithoutSource);

void BM_PacketHookIntoSource(benchmark::State& state) {
  WebrtcStatistics registry;
  auto source = std::make_shared<AudioSendStreamStatsSource>(&registry, CreateNewMvxConfig());
  source->Register("77");
  AudioSendStatsRouter::Instance().Add(&kCall, 77, 78, source);
  VelaAudioSendCounters c{};
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    c.transmitted = VelaRtpCounter{12ull * n, 100ull * n, 0, n};
    vela_audio_packet_sent(&kCall, 77, 0, &c, n & 1, 30);
  }
  AudioSendStatsRouter::Instance().Remove(source.get());
  source->DeregisterStatsSource();
}
BENCHMARK(BM_PacketHookIntoSource);

}  // namespace
}  // namespace vela::media

int main(int argc, char** argv) {
  using namespace vela::media;
  using vela::testing::CheckCallCost;
  using vela::testing::MeasureCallCost;
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;
  constexpr double kLimit = 1e-6;
  int failed = 0;

  // On an unbound thread the hook reaches the process's router; on a
  // factory's worker thread, bound to the factory's router, it also reads
  // the binding.
  AudioSendStatsRouter::Instance();
  auto factory_router = std::make_shared<AudioSendStatsRouter>();
  WebrtcStatistics registry;
  VelaAudioSendCounters c{};
  uint32_t n = 0;
  for (bool bound : {false, true}) {
    AudioSendStatsRouter::BindCurrentThread(bound ? factory_router : nullptr);
    AudioSendStatsRouter& router = bound ? *factory_router : AudioSendStatsRouter::Instance();
    const std::string where = bound ? " (a factory's router)" : " (the process's router)";
    auto without_source = [&] {
      c.transmitted.packets = ++n;
      vela_audio_packet_sent(&kCall, 0xBADC0DE, 0, &c, 1, 30);
    };
    failed |= CheckCallCost(("egress hook, SSRC without a source" + where).c_str(),
                            MeasureCallCost(101, 1000, without_source), kLimit);

    auto source = std::make_shared<AudioSendStreamStatsSource>(&registry, CreateNewMvxConfig());
    source->Register("77");
    router.Add(&kCall, 77, 78, source);
    n = 0;
    auto into_source = [&] {
      ++n;
      c.transmitted = VelaRtpCounter{12ull * n, 100ull * n, 0, n};
      vela_audio_packet_sent(&kCall, 77, 0, &c, n & 1, 30);
    };
    failed |= CheckCallCost(("egress hook into a source" + where).c_str(), MeasureCallCost(101, 1000, into_source),
                            kLimit);
    router.Remove(source.get());
    source->DeregisterStatsSource();
  }
  AudioSendStatsRouter::BindCurrentThread(nullptr);
  if (!vela::testing::JudgesPlainLimit("the limit of 1 us", "it bounds our code's own time, which the sanitizer multiplies"))
    return 0;
  return failed;
}
