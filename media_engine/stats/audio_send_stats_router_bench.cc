// Cost per sent audio packet of the senders' hook: the lookup alone (an SSRC
// without a source, what every video retransmission pays) against the lookup
// and a source's per-packet update.
#include <benchmark/benchmark.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/audio_send_stats_router.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

void BM_PacketHookWithoutSource(benchmark::State& state) {
  AudioSendStatsRouter::Instance();
  VelaAudioSendCounters c{};
  uint32_t n = 0;
  for (auto _ : state) {
    c.transmitted.packets = ++n;
    vela_audio_packet_sent(0xBADC0DE, 0, &c, 1, 30);
  }
}
BENCHMARK(BM_PacketHookWithoutSource);

void BM_PacketHookIntoSource(benchmark::State& state) {
  WebrtcStatistics registry;
  auto source = std::make_shared<AudioSendStreamStatsSource>(&registry, CreateNewMvxConfig());
  source->Register("77");
  AudioSendStatsRouter::Instance().Add(77, 78, source);
  VelaAudioSendCounters c{};
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    c.transmitted = VelaRtpCounter{12ull * n, 100ull * n, 0, n};
    vela_audio_packet_sent(77, 0, &c, n & 1, 30);
  }
  AudioSendStatsRouter::Instance().Remove(source.get());
  source->DeregisterStatsSource();
}
BENCHMARK(BM_PacketHookIntoSource);

}  // namespace
}  // namespace vela::media

BENCHMARK_MAIN();
