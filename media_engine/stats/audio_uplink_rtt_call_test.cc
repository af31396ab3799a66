// The audio uplink's round trip on a real call through a relay delaying
// both ways: two dependency factories on 127.0.0.1, the caller sending Opus
// (test audio device) and video, the callee reaching it only through testing/udp_relay.
// The caller's calls log their RTCP to the statistics event log; the
// "audio_end_to_end" source of the caller's audio SSRC averages the round
// trips the callee's report blocks give against the caller's sender reports.
// The reference is the engine's own round trip over the same blocks (its
// remote-inbound statistics): the path's true round trip is the relay's
// delay plus every thread hop on the way, which a loaded machine lengthens
// by 10 ms and more, so 2 x the relay's delay bounds it only from below.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/stats/rtcstats_objects.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_event_log.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace audio_uplink_rtt_call_test {
namespace {

using vela::testing::UdpRelay;
using namespace std::chrono_literals;

// The engine's own round trips on `ssrc` so far: their sum in seconds and
// their count (both 0 before the first).
struct EngineRoundTrips {
  double total_s = 0;
  int32_t count = 0;
};

EngineRoundTrips ReadEngineRoundTrips(webrtc::PeerConnectionInterface& pc, uint32_t ssrc) {
  auto waiter = rtc::make_ref_counted<StatsWaiter>();
  pc.GetStats(waiter.get());
  rtc::scoped_refptr<const webrtc::RTCStatsReport> report = waiter->Wait(5000);
  EXPECT_TRUE(report) << "no statistics report within 5 s";
  EngineRoundTrips trips;
  if (!report) return trips;
  for (const auto* s : report->GetStatsOfType<webrtc::RTCRemoteInboundRtpStreamStats>()) {
    if (!s->ssrc.is_defined() || *s->ssrc != ssrc) continue;
    if (s->total_round_trip_time.is_defined()) trips.total_s = *s->total_round_trip_time;
    if (s->round_trip_time_measurements.is_defined()) trips.count = *s->round_trip_time_measurements;
  }
  return trips;
}

TEST(AudioUplinkRttCallTest, RoundTripIsTwiceTheRelayDelay) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);

  const uint16_t callee_port = vela::testing::FreeUdpPort();
  auto relay = UdpRelay::Start(false, callee_port);
  ASSERT_TRUE(relay);
  rig.AddStream("uplink-rtt");
  ASSERT_NO_FATAL_FAILURE(rig.Connect(RelayedCallOptions(callee_port, *relay), 20000));

  rtc::scoped_refptr<webrtc::RtpSenderInterface> audio;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindAudioSender(*rig.call->caller_connection(), &audio, &ssrc));
  // The caller's audio sender reports on their way to the callee (SRTCP
  // leaves the first header and the sender's SSRC clear).
  auto audio_reports = std::make_shared<std::atomic<int>>(0);
  relay->SetFilter([audio_reports, ssrc](UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    if (d == UdpRelay::kToServer && n >= 8 && (p[0] >> 6) == 2 && p[1] == 200) {
      const uint32_t sender = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
      if (sender == ssrc) audio_reports->fetch_add(1);
    }
    return UdpRelay::kPass;
  });

  auto registry = std::make_shared<WebrtcStatistics>();
  GetMvxConfig()->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":true}})");
  ASSERT_TRUE(GetMvxConfig()->GetAudioTransportConfig().round_trip_rtt_enable);
  for (const int delay_ms : {0, 50, 100}) {
    SCOPED_TRACE("relay delay " + std::to_string(delay_ms) + " ms each way");
    relay->Set(UdpRelay::kToServer, {.delay_ms = delay_ms});
    relay->Set(UdpRelay::kToClient, {.delay_ms = delay_ms});
    // Blocks naming a sender report that left before the change would mix
    // both delays: the period starts once the caller's next audio sender
    // report has passed the relay, and the answers built before it have
    // arrived. The log keeps only the reports of a routed SSRC: the route
    // exists before that report leaves, so that every block of the period
    // names a kept report (a period of blocks naming none reads 0).
    // Routed where the caller factory's event log looks.
    AudioUplinkSources sources(registry.get(), &rig.caller->receive_stats_routes()->uplink);
    sources.Ensure(ssrc);
    const int seen = audio_reports->load();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         audio_reports->load() == seen && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(audio_reports->load(), seen) << "no sender report passed";
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 2 * delay_ms));
    // A new source: its period holds none of the blocks before. The
    // engine's count starts at the same moment.
    sources.Remove(ssrc);
    sources.Ensure(ssrc);
    const EngineRoundTrips before = ReadEngineRoundTrips(*rig.call->caller_connection(), ssrc);
    // Audio reports come every few seconds: the period closes with the
    // first block more than 5 s after its start. Read the engine's count
    // soon after, before another block can come.
    Json::Value stats;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         stats.isNull() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
      for (const StatsEvent& e : CollectEvents(*registry, AudioEndToEndStatsSource::kModule, std::to_string(ssrc))) {
        if (e.event == "stats") stats = e.attributes;
      }
    }
    ASSERT_FALSE(stats.isNull()) << "no period closed";
    const EngineRoundTrips after = ReadEngineRoundTrips(*rig.call->caller_connection(), ssrc);
    ASSERT_GT(after.count, before.count) << "the engine measured no round trip in the period";
    const double engine_ms = (after.total_s - before.total_s) * 1000 / (after.count - before.count);
    const int rtt_ms = stats["attr_audio_uplink_rtt"].asInt();
    EXPECT_NEAR(rtt_ms, engine_ms, 10) << stats.toStyledString();
    EXPECT_GE(rtt_ms, 2 * delay_ms - 1) << stats.toStyledString();
    std::printf("relay delay %d ms each way: uplink round trip %d ms, the engine's %.1f ms over %d blocks\n", delay_ms,
                rtt_ms, engine_ms, after.count - before.count);
    EXPECT_GE(stats["attr_sever_average_waiting_time"].asInt(), 0);
  }
  EXPECT_TRUE(rig.caller->receive_stats_routes()->uplink.empty());

  GetMvxConfig()->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":false}})");
  audio = nullptr;
  rig.call.reset();
  relay.reset();
}

}  // namespace
}  // namespace audio_uplink_rtt_call_test
}  // namespace vela::media
