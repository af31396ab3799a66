#include "media_engine/stats/audio_send_stats_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace audio_send_router_test {
namespace {

// The sending call's identity, as the hooks name it.
const int kCall = 0;

VelaAudioSendCounters Counters(uint64_t payload, uint32_t packets, uint64_t padding, int type) {
  VelaAudioSendCounters c{};
  c.transmitted = VelaRtpCounter{12ull * packets, payload, padding, packets};
  c.packet = VelaRtpCounter{12, payload / (packets ? packets : 1), 0, 1};
  c.packet_type = type;
  return c;
}

// An RTP stream as the patched egress reports it: cumulative counters of the
// stream and the packet's own counter, after the packet was counted.
class HookedStream {
 public:
  HookedStream(uint32_t ssrc, bool rtx, const void* call = &kCall) : call_(call), ssrc_(ssrc), rtx_(rtx) {}
  // type: 0 audio, 2 retransmission, 4 padding.
  void Send(uint64_t payload, uint64_t padding, int type, int voice, int level) {
    const VelaRtpCounter packet{12, payload, padding, 1};
    Add(&c_.transmitted, packet);
    if (type == 2) Add(&c_.retransmitted, packet);
    c_.packet = packet;
    c_.packet_type = type;
    vela_audio_packet_sent(call_, ssrc_, rtx_ ? 1 : 0, &c_, voice, level);
  }

 private:
  static void Add(VelaRtpCounter* to, const VelaRtpCounter& p) {
    to->header_bytes += p.header_bytes;
    to->payload_bytes += p.payload_bytes;
    to->padding_bytes += p.padding_bytes;
    to->packets += p.packets;
  }
  const void* const call_;
  const uint32_t ssrc_;
  const bool rtx_;
  VelaAudioSendCounters c_{};
};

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

// A source registered as `id` with "opusStatsUp" on, its clock reading `now`.
std::shared_ptr<AudioSendStreamStatsSource> OpusStatsUpSource(WebrtcStatistics& registry, const std::string& id,
                                                             const int64_t& now) {
  std::shared_ptr<MvxConfig> config = CreateNewMvxConfig();
  config->UpdatePreloadConfig(R"({"audioPreloadConfig":{"opusStatsUp":true}})");
  auto source = std::make_shared<AudioSendStreamStatsSource>(&registry, config, [&now] { return now; });
  source->Register(id);
  return source;
}

// The senders' hook, called as the patched egress calls it, reaches the
// source of the SSRC: media, padding and RTX packets, levels when present.
TEST(AudioSendStatsRouterTest, HookFeedsTheSourceOfTheSsrc) {
  AudioSendStatsRouter& router = AudioSendStatsRouter::Instance();
  ASSERT_NE(vela_audio_packet_sent, nullptr);
  WebrtcStatistics registry;
  int64_t now = 1000;
  auto source = std::make_shared<AudioSendStreamStatsSource>(&registry, CreateNewMvxConfig(), [&] { return now; });
  source->Register("4001");
  HookedStream media(4001, false), rtx(4002, true), video_rtx(9999, true);
  // What the stream sent before its source was added is not the source's.
  for (int i = 0; i < 10; ++i) media.Send(1000, 0, 0, 1, 3);
  router.Add(&kCall, 4001, 4002, source);

  for (int i = 0; i < 50; ++i) {
    media.Send(100, 0, 0, 1, 20);  // a voiced -20 dBov tone
    now += 20;
  }
  // Two padding-only packets and one without a level extension.
  media.Send(0, 200, 4, 0, -1);
  media.Send(0, 200, 4, 0, -1);
  media.Send(100, 0, 0, 0, -1);
  rtx.Send(100, 0, 2, 0, -1);
  // An SSRC no one added (a video stream's retransmission): nothing.
  video_rtx.Send(100, 0, 2, 0, 3);
  vela_audio_packet_sent(&kCall, 4001, 0, nullptr, 0, 3);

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
  media.Send(100, 0, 0, 1, 0);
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
  router.Add(&kCall, 5001, 0, kept);
  {
    auto gone = std::make_shared<AudioSendStreamStatsSource>(&registry, CreateNewMvxConfig());
    router.Add(&kCall, 6001, 6002, gone);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> sending{0};  // senders that have sent packets
  std::vector<std::thread> senders;
  for (uint32_t ssrc : {5001u, 6001u, 6002u, 7001u}) {
    senders.emplace_back([ssrc, &stop, &sending] {
      uint32_t n = 0;
      while (!stop.load()) {
        ++n;
        const VelaAudioSendCounters c = Counters(100ull * n, n, 0, 0);
        vela_audio_packet_sent(&kCall, ssrc, 0, &c, 1, 30);
        if (n == 2) ++sending;
      }
    });
  }
  // Routes added and removed while the senders run; every sender has sent
  // before they stop (a loaded machine may start a thread late).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 200 || (sending.load() < 4 && std::chrono::steady_clock::now() < deadline); ++i) {
    auto churn = std::make_shared<AudioSendStreamStatsSource>(&registry, CreateNewMvxConfig());
    router.Add(&kCall, 7001, 0, churn);
    router.Remove(churn.get());
  }
  EXPECT_EQ(sending.load(), 4);
  stop.store(true);
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(router.RouteCount(), 1u) << "the destroyed source's routes were dropped";
  const StatsEvent stats = CollectStats(registry, "5001");
  EXPECT_GT(Attr(stats, "packets").asUInt(), 0u);
  router.Remove(kept.get());
  kept->DeregisterStatsSource();
}

// The audio send streams' target hook: the latest target of a media SSRC,
// told before any route existed, rides on each packet of that stream and of
// its RTX; a stream gone forgets it, unless another stream took the SSRC.
TEST(AudioSendStatsRouterTest, EncoderTargetRidesOnTheStreamsPackets) {
  AudioSendStatsRouter& router = AudioSendStatsRouter::Instance();
  ASSERT_NE(vela_audio_encoder_target, nullptr);
  WebrtcStatistics registry;
  int64_t now = 1000;
  const std::shared_ptr<AudioSendStreamStatsSource> source = OpusStatsUpSource(registry, "8001", now);
  const int stream = 0, other_stream = 0;
  vela_audio_encoder_target(&kCall, &stream, 8001, 28000);  // at codec setup
  router.Add(&kCall, 8001, 8002, source);
  HookedStream media(8001, false), rtx(8002, true);
  auto target_of_period = [&] {
    now += 1000;
    return Attr(CollectStats(registry, "8001"), "audio_codec_target_bps").asUInt();
  };

  media.Send(100, 0, 0, 1, 20);
  EXPECT_EQ(target_of_period(), 28000u);
  // Lowered by an allocation, raised again before the period closes: the
  // period's lowest is what a packet carried meanwhile.
  vela_audio_encoder_target(&kCall, &stream, 8001, 12000);
  rtx.Send(100, 0, 2, 0, -1);
  vela_audio_encoder_target(&kCall, &stream, 8001, 30000);
  media.Send(100, 0, 0, 1, 20);
  EXPECT_EQ(target_of_period(), 12000u) << "the retransmission carried its media stream's target";
  media.Send(100, 0, 0, 1, 20);
  EXPECT_EQ(target_of_period(), 30000u);
  // A target told while no packet went out is no packet's.
  vela_audio_encoder_target(&kCall, &stream, 8001, 9000);
  vela_audio_encoder_target(&kCall, &stream, 8001, 30000);
  media.Send(100, 0, 0, 1, 20);
  EXPECT_EQ(target_of_period(), 30000u);

  // Without an encoder, and once the stream is gone: no target on the
  // packets (the period keeps its start).
  vela_audio_encoder_target(&kCall, &stream, 8001, -1);
  EXPECT_EQ(router.EncoderTarget(&kCall, 8001), 0u);
  media.Send(100, 0, 0, 1, 20);
  EXPECT_EQ(target_of_period(), 64000u);
  vela_audio_encoder_target(&kCall, &stream, 8001, 20000);
  vela_audio_encoder_target(&kCall, &other_stream, 8001, 0);  // not the SSRC's stream
  EXPECT_EQ(router.EncoderTarget(&kCall, 8001), 20000u);
  vela_audio_encoder_target(&kCall, &stream, 8001, 0);
  EXPECT_EQ(router.EncoderTarget(&kCall, 8001), 0u);
  media.Send(100, 0, 0, 1, 20);
  EXPECT_EQ(target_of_period(), 64000u);

  router.Remove(source.get());
  source->DeregisterStatsSource();
}

// The channels' loss hook: the latest rate handed to the encoder of a
// stream whose codec was set up rides on its packets; the period keeps the
// highest. Rates of unknown streams and rates that are no fraction change
// nothing; a new stream under the SSRC starts without one.
TEST(AudioSendStatsRouterTest, EncoderLossRidesOnTheStreamsPackets) {
  AudioSendStatsRouter& router = AudioSendStatsRouter::Instance();
  ASSERT_NE(vela_audio_encoder_loss, nullptr);
  WebrtcStatistics registry;
  int64_t now = 1000;
  const std::shared_ptr<AudioSendStreamStatsSource> source = OpusStatsUpSource(registry, "8101", now);
  const int stream = 0, next_stream = 0;
  vela_audio_encoder_loss(&kCall, 8101, 0.5f);  // before the codec setup: dropped
  vela_audio_encoder_target(&kCall, &stream, 8101, 28000);
  router.Add(&kCall, 8101, 0, source);
  HookedStream media(8101, false);
  auto loss_of_period = [&] {
    now += 1000;
    return Attr(CollectStats(registry, "8101"), "audio_codec_fb_lossrate").asUInt();
  };

  media.Send(100, 0, 0, 1, 20);
  EXPECT_EQ(loss_of_period(), 0u);
  struct Step {
    std::vector<float> rates;  // told before one packet each
    uint32_t percent;
  };
  for (const Step& step : {Step{{0.12f, 0.04f}, 12}, Step{{0.04f}, 4}, Step{{-0.5f, 7.0f, NAN}, 4}, Step{{0.0f}, 0}}) {
    for (float rate : step.rates) {
      vela_audio_encoder_loss(&kCall, 8101, rate);
      media.Send(100, 0, 0, 1, 20);
    }
    EXPECT_EQ(loss_of_period(), step.percent) << step.rates.front();
  }
  vela_audio_encoder_loss(&kCall, 8101, 0.3f);
  vela_audio_encoder_target(&kCall, &next_stream, 8101, 28000);  // another stream took the SSRC
  media.Send(100, 0, 0, 1, 20);
  EXPECT_EQ(loss_of_period(), 0u);

  vela_audio_encoder_target(&kCall, &next_stream, 8101, 0);
  router.Remove(source.get());
  source->DeregisterStatsSource();
}

// Two calls of one factory (one router) send the same SSRC and its RTX: each
// call's packets, encoder target and loss reach only the source routed under
// that call, and removing one call's source leaves the other's routes.
TEST(AudioSendStatsRouterTest, TwoCallsOfOneRouterKeepTheirOwnSsrc) {
  AudioSendStatsRouter router;
  constexpr uint32_t kSsrc = 4401, kRtx = 4402;
  struct Call {
    int identity = 0;  // the call's transport feedback observer
    int stream = 0;    // its send stream
    int packets, rtx_packets, target_bps;
    float loss;
    int64_t now = 1000;
    WebrtcStatistics registry;
    std::shared_ptr<AudioSendStreamStatsSource> source;
  };
  Call calls[2] = {{0, 0, 3, 1, 32000, 0.25f}, {0, 0, 6, 2, 16000, 0.5f}};
  for (Call& c : calls) {
    c.source = OpusStatsUpSource(c.registry, std::to_string(kSsrc), c.now);
    router.Add(&c.identity, kSsrc, kRtx, c.source);
  }
  EXPECT_EQ(router.RouteCount(), 4u);
  for (Call& c : calls) {
    router.OnEncoderTarget(&c.identity, &c.stream, kSsrc, c.target_bps);
    router.OnEncoderLoss(&c.identity, kSsrc, c.loss);
  }
  for (Call& c : calls) {
    for (int n = 1; n <= c.packets; ++n) router.OnPacketSent(&c.identity, kSsrc, false, Counters(100 * n, n, 0, 0), 1, 20);
    for (int n = 1; n <= c.rtx_packets; ++n) {
      VelaAudioSendCounters counters = Counters(100 * n, n, 0, 2);
      counters.retransmitted = counters.transmitted;
      router.OnPacketSent(&c.identity, kRtx, true, counters, 1, 20);
    }
  }
  // A third call of the same SSRC has no route: its packets reach no one.
  const int stranger = 0;
  router.OnPacketSent(&stranger, kSsrc, false, Counters(5000, 50, 0, 0), 1, 20);
  router.OnPacketSent(&stranger, kRtx, true, Counters(5000, 50, 0, 2), 1, 20);
  for (Call& c : calls) {
    SCOPED_TRACE(c.packets);
    EXPECT_EQ(router.EncoderTarget(&c.identity, kSsrc), static_cast<uint32_t>(c.target_bps));
    c.now += 1000;
    const StatsEvent stats = CollectStats(c.registry, std::to_string(kSsrc));
    EXPECT_EQ(Attr(stats, "packets").asInt(), c.packets + c.rtx_packets) << stats.attributes.toStyledString();
    EXPECT_EQ(Attr(stats, "nack_bytes").asInt(), 112 * c.rtx_packets);
    EXPECT_EQ(Attr(stats, "audio_codec_target_bps").asInt(), c.target_bps);
    EXPECT_EQ(Attr(stats, "audio_codec_fb_lossrate").asInt(), static_cast<int>(c.loss * 100));
  }
  EXPECT_EQ(router.EncoderTarget(&stranger, kSsrc), 0u);

  router.Remove(calls[0].source.get());
  EXPECT_EQ(router.RouteCount(), 2u);
  router.OnPacketSent(&calls[1].identity, kSsrc, false, Counters(700, 7, 0, 0), 1, 20);
  calls[1].now += 1000;
  EXPECT_EQ(Attr(CollectStats(calls[1].registry, std::to_string(kSsrc)), "packets").asInt(), 1);
  for (Call& c : calls) c.source->DeregisterStatsSource();
}

// Two engines' routers, each bound to its own worker thread, with a source of
// the same SSRC: each thread's packets and targets reach its own.
// A target set on an unbound thread (a call's transport queue) reaches the
// router of the stream's codec setup; a bound router that is gone takes
// nothing, and the process's router is never fed.
TEST(AudioSendStatsRouterTest, HooksReachTheRouterBoundToTheirThread) {
  AudioSendStatsRouter::Instance();
  constexpr uint32_t kSsrc = 4301;
  struct Engine {
    std::shared_ptr<AudioSendStatsRouter> router = std::make_shared<AudioSendStatsRouter>();
    WebrtcStatistics registry;
    std::shared_ptr<AudioSendStreamStatsSource> source =
        std::make_shared<AudioSendStreamStatsSource>(&registry, CreateNewMvxConfig());
    int stream = 0;  // the send stream's identity
  };
  Engine engines[2];
  const size_t process_routes = AudioSendStatsRouter::Instance().RouteCount();
  auto on_worker = [](Engine& e, const std::function<void()>& f) {
    std::thread([&] {
      AudioSendStatsRouter::BindCurrentThread(e.router);
      EXPECT_EQ(AudioSendStatsRouter::OfCurrentThread(), e.router);
      f();
    }).join();
  };
  struct Case {
    int packets;
    int setup_target_bps, queue_target_bps;
  };
  const Case cases[2] = {{3, 32000, 24000}, {5, 16000, 12000}};
  for (size_t i = 0; i < 2; ++i) {
    Engine& e = engines[i];
    const Case& c = cases[i];
    e.source->Register(std::to_string(kSsrc));
    e.router->Add(&kCall, kSsrc, 0, e.source);
    on_worker(e, [&] {
      vela_audio_encoder_target(&kCall, &e.stream, kSsrc, c.setup_target_bps);
      HookedStream media(kSsrc, false);
      for (int n = 0; n < c.packets; ++n) media.Send(100, 0, 0, 1, 20);
    });
  }
  // The transport queue's allocations, on a thread bound to no router.
  std::thread([&] {
    for (size_t i = 0; i < 2; ++i) vela_audio_encoder_target(&kCall, &engines[i].stream, kSsrc, cases[i].queue_target_bps);
  }).join();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(engines[i].router->EncoderTarget(&kCall, kSsrc), static_cast<uint32_t>(cases[i].queue_target_bps));
    const StatsEvent stats = CollectStats(engines[i].registry, std::to_string(kSsrc));
    EXPECT_EQ(Attr(stats, "packets").asInt(), cases[i].packets);
  }
  EXPECT_EQ(AudioSendStatsRouter::Instance().EncoderTarget(&kCall, kSsrc), 0u);
  EXPECT_EQ(AudioSendStatsRouter::Instance().RouteCount(), process_routes);

  // The first stream goes on its worker thread: its target is forgotten,
  // and a late one on the transport queue reaches the process's router.
  on_worker(engines[0], [&] { vela_audio_encoder_target(&kCall, &engines[0].stream, kSsrc, 0); });
  EXPECT_EQ(engines[0].router->EncoderTarget(&kCall, kSsrc), 0u);
  std::thread([&] { vela_audio_encoder_target(&kCall, &engines[0].stream, kSsrc, 8000); }).join();
  EXPECT_EQ(AudioSendStatsRouter::Instance().EncoderTarget(&kCall, kSsrc), 8000u);
  std::thread([&] { vela_audio_encoder_target(&kCall, &engines[0].stream, kSsrc, 0); }).join();
  EXPECT_EQ(AudioSendStatsRouter::Instance().EncoderTarget(&kCall, kSsrc), 0u);

  // A thread bound to a router that is gone feeds no one.
  std::thread([&] {
    auto gone = std::make_shared<AudioSendStatsRouter>();
    AudioSendStatsRouter::BindCurrentThread(gone);
    gone.reset();
    EXPECT_EQ(AudioSendStatsRouter::OfCurrentThread(), nullptr);
    HookedStream media(kSsrc, false);
    media.Send(100, 0, 0, 1, 20);
    vela_audio_encoder_target(&kCall, &engines[1].stream, kSsrc, 4000);
  }).join();
  EXPECT_EQ(engines[1].router->EncoderTarget(&kCall, kSsrc), static_cast<uint32_t>(cases[1].queue_target_bps));
  EXPECT_EQ(AudioSendStatsRouter::Instance().RouteCount(), process_routes);
  on_worker(engines[1], [&] { vela_audio_encoder_target(&kCall, &engines[1].stream, kSsrc, 0); });
  EXPECT_EQ(engines[1].router->EncoderTarget(&kCall, kSsrc), 0u);
  for (Engine& e : engines) {
    e.router->Remove(e.source.get());
    e.source->DeregisterStatsSource();
  }
}

}  // namespace
}  // namespace audio_send_router_test
}  // namespace vela::media
