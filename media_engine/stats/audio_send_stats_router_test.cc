#include "media_engine/stats/audio_send_stats_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace audio_send_router_test {
namespace {

VelaAudioSendCounters Counters(uint64_t payload, uint32_t packets, uint64_t padding, int type) {
  VelaAudioSendCounters c{};
  c.transmitted = VelaRtpCounter{12ull * packets, payload, padding, packets};
  c.packet_type = type;
  return c;
}

StatsEvent CollectStats(WebrtcStatistics& registry, const std::string& id) {
  StatsEventList out;
  registry.CollectStats(&out, "audio_send_stream", id);
  while (!out.empty()) {
    StatsEvent e = out.PopFront();
    if (e.event == "stats") return e;
  }
  ADD_FAILURE() << "no stats for " << id;
  return StatsEvent(0, "", "", 0);
}

const Json::Value& Attr(const StatsEvent& e, const char* key) { return e.attributes["attr_" + std::string(key)]; }

// The senders' hook, called as the patched egress calls it, reaches the
// source of the SSRC: media, padding and RTX packets, levels when present.
TEST(AudioSendStatsRouterTest, HookFeedsTheSourceOfTheSsrc) {
  AudioSendStatsRouter& router = AudioSendStatsRouter::Instance();
  ASSERT_NE(vela_audio_packet_sent, nullptr);
  WebrtcStatistics registry;
  int64_t now = 1000;
  auto source = std::make_shared<AudioSendStreamStatsSource>(&registry, CreateNewMvxConfig(), [&] { return now; });
  source->Register("4001");
  router.Add(4001, 4002, source);

  VelaAudioSendCounters media = Counters(0, 0, 0, 0);
  for (uint32_t i = 1; i <= 50; ++i) {
    media = Counters(100ull * i, i, 0, 0);
    vela_audio_packet_sent(4001, 0, &media, 1, 20);  // a voiced -20 dBov tone
    now += 20;
  }
  // Two padding-only packets and one without a level extension.
  media = Counters(5000, 51, 200, 4);
  vela_audio_packet_sent(4001, 0, &media, 0, -1);
  media = Counters(5000, 52, 400, 4);
  vela_audio_packet_sent(4001, 0, &media, 0, -1);
  media = Counters(5100, 53, 400, 0);
  vela_audio_packet_sent(4001, 0, &media, 0, -1);
  VelaAudioSendCounters rtx = Counters(100, 1, 0, 2);
  rtx.retransmitted = rtx.transmitted;
  vela_audio_packet_sent(4002, 1, &rtx, 0, -1);
  // An SSRC no one added (a video stream's retransmission): nothing.
  vela_audio_packet_sent(9999, 1, &rtx, 0, 3);
  vela_audio_packet_sent(4001, 0, nullptr, 0, 3);
  now += 1000 - 50 * 20;

  const StatsEvent stats = CollectStats(registry, "4001");
  EXPECT_EQ(Attr(stats, "packets").asUInt(), 53u + 1u);
  EXPECT_EQ(Attr(stats, "media_packets").asUInt(), 53u - 2u + 1u);
  EXPECT_EQ(Attr(stats, "bytes").asUInt(), 12u * 53 + 5100 + 400 + 12 + 100);
  EXPECT_EQ(Attr(stats, "nack_bytes").asUInt(), 112u);
  EXPECT_DOUBLE_EQ(Attr(stats, "padding_bitrate").asDouble(), 400 * 8.0);
  EXPECT_EQ(Attr(stats, "max_volume").asInt(), 20);
  EXPECT_EQ(Attr(stats, "average_volume").asInt(), 20) << "packets without a level add no sample";
  EXPECT_EQ(Attr(stats, "vad_ratio").asInt(), 100);
  StatsAttr level;
  registry.QueryVolume("audio_send_stream", "4001", &level);
  EXPECT_EQ(level.value["volume"].asInt(), 42);

  router.Remove(source.get());
  EXPECT_EQ(router.RouteCount(), 0u);
  media = Counters(9000, 60, 400, 0);
  vela_audio_packet_sent(4001, 0, &media, 1, 0);
  now += 1000;
  EXPECT_EQ(Attr(CollectStats(registry, "4001"), "packets").asUInt(), 0u) << "removed: no packet reaches it";
  source->DeregisterStatsSource();
}

// A source destroyed without Remove stops receiving; its routes go at the
// next lookup. Meanwhile packets arrive from several sender threads.
TEST(AudioSendStatsRouterTest, DestroyedSourceAndConcurrentSenders) {
  AudioSendStatsRouter& router = AudioSendStatsRouter::Instance();
  WebrtcStatistics registry;
  auto kept = std::make_shared<AudioSendStreamStatsSource>(&registry, CreateNewMvxConfig());
  kept->Register("5001");
  router.Add(5001, 0, kept);
  {
    auto gone = std::make_shared<AudioSendStreamStatsSource>(&registry, CreateNewMvxConfig());
    router.Add(6001, 6002, gone);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (uint32_t ssrc : {5001u, 6001u, 6002u, 7001u}) {
    senders.emplace_back([ssrc, &stop] {
      uint32_t n = 0;
      while (!stop.load()) {
        ++n;
        const VelaAudioSendCounters c = Counters(100ull * n, n, 0, 0);
        vela_audio_packet_sent(ssrc, 0, &c, 1, 30);
      }
    });
  }
  // Routes added and removed while the senders run.
  for (int i = 0; i < 200; ++i) {
    auto churn = std::make_shared<AudioSendStreamStatsSource>(&registry, CreateNewMvxConfig());
    router.Add(7001, 0, churn);
    router.Remove(churn.get());
  }
  stop.store(true);
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(router.RouteCount(), 1u) << "the destroyed source's routes were dropped";
  const StatsEvent stats = CollectStats(registry, "5001");
  EXPECT_GT(Attr(stats, "packets").asUInt(), 0u);
  router.Remove(kept.get());
  kept->DeregisterStatsSource();
}

}  // namespace
}  // namespace audio_send_router_test
}  // namespace vela::media
