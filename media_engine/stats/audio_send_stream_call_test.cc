// The audio send statistics on a real call: two dependency factories on
// 127.0.0.1, the caller sending Opus (test audio device) and video. The audio
// sender's source, fed through the patched egress's hook, must count exactly
// what the engine's own outbound-rtp statistics count over the same period.
// The period is closed with the audio encoding paused, so that both readings
// see the same packets. The source is added after the stream sent its first
// packets, as a channel adds it once it knows the SSRC: those are not its.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/stats/audio_send_stats_router.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/ref_counted_object.h"

namespace vela::media {
namespace audio_send_call_test {
namespace {

using zuv::base::testing::StreamCall;

struct Outbound {
  uint64_t bytes = 0;  // payload + header and padding
  uint64_t packets = 0;
};

Outbound ReadOutbound(webrtc::PeerConnectionInterface& pc, uint32_t ssrc) {
  auto waiter = rtc::make_ref_counted<StatsWaiter>();
  pc.GetStats(waiter.get());
  const rtc::scoped_refptr<const webrtc::RTCStatsReport> report = waiter->Wait(5000);
  EXPECT_TRUE(report) << "no statistics report within 5 s";
  Outbound out;
  if (!report) return out;
  for (const auto* s : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
    if (!s->ssrc.is_defined() || *s->ssrc != ssrc) continue;
    out.bytes = s->bytes_sent.ValueOrDefault(0) + s->header_bytes_sent.ValueOrDefault(0);
    out.packets = s->packets_sent.ValueOrDefault(0);
  }
  return out;
}

class StatsEventReader : public StatsEventObserver {
 public:
  void OnMvxEvent(const StatsItem& item) override {
    if (item.code == 18011) ++first_packet_items;
  }
  std::atomic<int> first_packet_items{0};
};

TEST(AudioSendStreamCallTest, SourceCountsWhatTheEngineSends) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);

  rig.AddStream("send-stats");
  ASSERT_NO_FATAL_FAILURE(rig.Connect(StreamCall::Options{}, 15000));

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audio;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindAudioSender(*pc, &audio, &ssrc));

  WebrtcStatistics registry;
  StatsEventReader items;
  registry.SetEventObserver(&items);
  auto source = std::make_shared<AudioSendStreamStatsSource>(&registry, std::make_shared<MvxConfig>());
  source->Register(std::to_string(ssrc));
  AudioSendStatsRouter::Instance().Add(ssrc, 0, source);
  auto collect = [&] {
    return CollectEvents(registry, "audio_send_stream", std::to_string(ssrc));
  };
  const auto quiet = std::chrono::milliseconds(400);  // past the worker queue and the report cache

  // Baseline, paused: both readings at rest.
  SetActive(*audio, false);
  std::this_thread::sleep_for(quiet);
  const std::vector<StatsEvent> first = collect();
  const Outbound before = ReadOutbound(*pc, ssrc);
  ASSERT_GT(before.packets, 0u) << "audio flowed before the pause";

  SetActive(*audio, true);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  SetActive(*audio, false);
  std::this_thread::sleep_for(quiet);
  const std::vector<StatsEvent> second = collect();
  const Outbound after = ReadOutbound(*pc, ssrc);

  int first_packet_events = 0;
  for (const std::vector<StatsEvent>* events : {&first, &second}) {
    for (const StatsEvent& e : *events) first_packet_events += e.event == "first_packet";
  }
  EXPECT_EQ(first_packet_events, 1);
  EXPECT_EQ(items.first_packet_items.load(), 1);

  const StatsEvent* stats = nullptr;
  for (const StatsEvent& e : second) {
    if (e.event == "stats") stats = &e;
  }
  ASSERT_NE(stats, nullptr);
  const int64_t packets = stats->attributes["attr_packets"].asInt64();
  const int64_t bytes = stats->attributes["attr_bytes"].asInt64();
  const int64_t engine_packets = static_cast<int64_t>(after.packets - before.packets);
  const int64_t engine_bytes = static_cast<int64_t>(after.bytes - before.bytes);
  EXPECT_GT(engine_packets, 100) << "3 s of 20 ms packets";
  EXPECT_NEAR(packets, engine_packets, 1) << "bytes " << bytes << " engine " << engine_bytes;
  // One packet's worth of bytes at most.
  EXPECT_NEAR(bytes, engine_bytes, engine_bytes / std::max<int64_t>(engine_packets, 1) + 1);
  EXPECT_GT(stats->attributes["attr_bitrate"].asDouble(), 0);
  EXPECT_GE(stats->attributes["attr_average_interval"].asInt(), 15);
  const int max_volume = stats->attributes["attr_max_volume"].asInt();
  EXPECT_TRUE(max_volume >= 0 && max_volume <= 90) << max_volume;

  AudioSendStatsRouter::Instance().Remove(source.get());
  source->DeregisterStatsSource();
  registry.SetEventObserver(nullptr);
  audio = nullptr;
  pc = nullptr;  // before the factories that made it
  rig.call.reset();
}

}  // namespace
}  // namespace audio_send_call_test
}  // namespace vela::media
