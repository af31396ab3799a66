// The audio send statistics on a real call: two dependency factories on
// 127.0.0.1, the caller sending Opus (test audio device) and video. The audio
// sender's source, fed through the patched egress's hook, must count exactly
// what the engine's own outbound-rtp statistics count over the same period.
// The period is closed with the audio encoding paused, so that both readings
// see the same packets. The source is added after the stream sent its first
// packets, as a channel adds it once it knows the SSRC: those are not its.
// Through a relay, with "opusStatsUp" on, the period's encoder target is the
// lowest the encoder held while the period's packets left, and its loss rate
// the highest the receiver's reports gave the encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/stats/audio_send_stats_router.h"
#include "media_engine/stats/connection_reading.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/ref_counted_object.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace audio_send_call_test {
namespace {

using zuv::base::testing::StreamCall;

struct Outbound {
  uint64_t bytes = 0;  // payload + header and padding
  uint64_t packets = 0;
  double target_bps = 0;  // the encoder's, 0 when not reported
};

Outbound ReadOutbound(webrtc::PeerConnectionInterface& pc, uint32_t ssrc) {
  const OutboundRtpReading r = ReadOutboundRtp(pc, ssrc);
  Outbound out;
  if (!r.stats) return out;
  out.bytes = r.bytes;
  out.packets = r.packets;
  out.target_bps = r.stats->target_bitrate.ValueOrDefault(0);
  return out;
}

class StatsEventReader : public StatsEventObserver {
 public:
  void OnMvxEvent(const StatsItem& item) override {
    if (item.code == 18011) ++first_packet_items;
  }
  std::atomic<int> first_packet_items{0};
};

// The caller factory's audio send router, which its worker thread's hooks
// reach.
AudioSendStatsRouter& SendRouter(const StatsCallRig& rig) { return rig.caller->receive_stats_routes()->send_audio; }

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
  SendRouter(rig).Add(ConnectionAudioSendCall(pc.get()), ssrc, 0, source);
  auto collect = [&] {
    return CollectEvents(registry, "audio_send_stream", std::to_string(ssrc));
  };
  const auto quiet = std::chrono::milliseconds(400);  // past the worker queue and the report cache

  // The call counts as connected at its first video frame, which may come
  // before the first audio packet left.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ReadOutbound(*pc, ssrc).packets == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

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

  SendRouter(rig).Remove(source.get());
  source->DeregisterStatsSource();
  registry.SetEventObserver(nullptr);
  audio = nullptr;
  pc = nullptr;  // before the factories that made it
  rig.call.reset();
}

// The sent audio's level on a call: the caller's device captures a tone
// 20 dB under full scale (a sine of peak 0.1 x sqrt(2) of full scale), which
// the engine's level extension carries as 20; muted, the engine sends
// silence (the encoder in discontinuous transmission: comfort noise, no
// speech). A period of the tone reports it as its loudest level, all of it
// as voice, and the level query as "volume" 42; a period of silence no voice
// and no volume.
TEST(AudioSendStreamCallTest, ReportsTheLevelOfAToneThenOfSilence) {
  StatsCallRig rig(AudioDeviceChoice::kTest, std::make_shared<MvxConfig>(), 440, 0.1 * std::sqrt(2.0));
  ASSERT_TRUE(rig.caller && rig.callee);
  // The tone as captured: no processing that would shape its level.
  zuv::base::SdkAudioOptions raw;
  raw.options.echo_cancellation = raw.options.auto_gain_control = raw.options.noise_suppression =
      raw.options.highpass_filter = false;
  rig.AddVideoStream("send-level", 320, 180, 15);
  rig.media->AddTrack(
      rig.caller->GetPeerConnectionFactory()->CreateAudioTrack("a", rig.caller->CreateAudioSource(raw).get()));
  StreamCall::Options dtx;
  dtx.opus_dtx = true;
  ASSERT_NO_FATAL_FAILURE(rig.Connect(dtx, 15000));
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audio;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindAudioSender(*pc, &audio, &ssrc));

  WebrtcStatistics registry;
  auto source = std::make_shared<AudioSendStreamStatsSource>(&registry, std::make_shared<MvxConfig>());
  const std::string id = std::to_string(ssrc);
  source->Register(id);
  SendRouter(rig).Add(ConnectionAudioSendCall(pc.get()), ssrc, 0, source);
  struct Level {
    int max_volume = -1, vad_ratio = -1, volume = -1, packets = 0;
  };
  // Closes a period of `ms` and the level query's.
  auto period = [&](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Level l;
    for (const StatsEvent& e : CollectEvents(registry, "audio_send_stream", id)) {
      if (e.event != "stats") continue;
      l.max_volume = e.attributes["attr_max_volume"].asInt();
      l.vad_ratio = e.attributes["attr_vad_ratio"].asInt();
      l.packets = e.attributes["attr_packets"].asInt();
    }
    StatsAttr attr;
    registry.QueryVolume("audio_send_stream", id, &attr);
    l.volume = attr.value["volume"].asInt();
    return l;
  };
  period(0);
  const Level tone = period(2000);
  EXPECT_GT(tone.packets, 50);
  EXPECT_NEAR(tone.max_volume, 20, 1);
  EXPECT_EQ(tone.vad_ratio, 100);
  EXPECT_EQ(tone.volume, 42);

  rig.media->GetAudioTracks()[0]->set_enabled(false);
  period(500);  // the switch's own period
  const Level silence = period(2000);
  // Muted, the encoder sends comfort noise a few times a second.
  EXPECT_GT(silence.packets, 0);
  EXPECT_LT(silence.packets, 50);
  EXPECT_EQ(silence.vad_ratio, 0);
  EXPECT_EQ(silence.volume, 0);
  EXPECT_GE(silence.max_volume, 70) << "nothing louder than -70 dBov";

  SendRouter(rig).Remove(source.get());
  source->DeregisterStatsSource();
  audio = nullptr;
  pc = nullptr;
  rig.call.reset();
}

// Sets the sender's maximum bitrate: the stream's allocation re-runs under
// the new limits at once.
void SetMaxBitrate(webrtc::RtpSenderInterface& sender, int bps) {
  webrtc::RtpParameters parameters = sender.GetParameters();
  ASSERT_FALSE(parameters.encodings.empty());
  parameters.encodings[0].max_bitrate_bps = bps;
  ASSERT_TRUE(sender.SetParameters(parameters).ok());
}

// A source of the SSRC in `registry` with "opusStatsUp" on, routed the
// packets of `pc`'s sender.
std::shared_ptr<AudioSendStreamStatsSource> RouteOpusStatsUpSource(AudioSendStatsRouter& router,
                                                                   WebrtcStatistics& registry,
                                                                   webrtc::PeerConnectionInterface& pc, uint32_t ssrc) {
  std::shared_ptr<MvxConfig> config = CreateNewMvxConfig();
  config->UpdatePreloadConfig(R"({"audioPreloadConfig":{"opusStatsUp":true}})");
  auto source = std::make_shared<AudioSendStreamStatsSource>(&registry, config);
  source->Register(std::to_string(ssrc));
  router.Add(ConnectionAudioSendCall(&pc), ssrc, 0, source);
  return source;
}

// Whether the callee's receiver report on `ssrc` reached the caller.
bool ReportBlockCame(webrtc::PeerConnectionInterface& pc, uint32_t ssrc) {
  const rtc::scoped_refptr<const webrtc::RTCStatsReport> report = ReadStatsReport(pc);
  if (!report) return false;
  for (const auto* s : report->GetStatsOfType<webrtc::RTCRemoteInboundRtpStreamStats>()) {
    if (s->ssrc.is_defined() && *s->ssrc == ssrc) return true;
  }
  return false;
}

TEST(AudioSendStreamCallTest, EncoderTargetIsThePeriodsLowestThroughARelay) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);
  const uint16_t callee_port = vela::testing::FreeUdpPort();
  auto relay = vela::testing::UdpRelay::Start(false, callee_port);
  ASSERT_TRUE(relay);
  relay->Set(vela::testing::UdpRelay::kBoth, {.delay_ms = 20});
  rig.AddStream("send-target");
  ASSERT_NO_FATAL_FAILURE(rig.Connect(RelayedCallOptions(callee_port, *relay), 15000));

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audio;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindAudioSender(*pc, &audio, &ssrc));

  // The caller stops sending the MID extension once the callee's first
  // receiver report on the stream came: the per-packet overhead the encoder's
  // target is net of shrinks (16 bytes) and the allocation re-runs. The
  // periods start after that report.
  bool reported = false;
  for (int t = 0; t < 15000 && !reported; t += 200) {
    reported = ReportBlockCame(*pc, ssrc);
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(reported) << "no receiver report on the audio stream within 15 s";

  WebrtcStatistics registry;
  const std::shared_ptr<AudioSendStreamStatsSource> source = RouteOpusStatsUpSource(SendRouter(rig), registry, *pc, ssrc);
  // The period's packets and encoder target.
  struct Period {
    uint32_t target = 0;
    int64_t packets = 0;
  };
  auto close_period = [&] {
    Period p;
    for (const StatsEvent& e : CollectEvents(registry, "audio_send_stream", std::to_string(ssrc))) {
      if (e.event != "stats") continue;
      p.target = e.attributes["attr_audio_codec_target_bps"].asUInt();
      p.packets = e.attributes["attr_packets"].asInt64();
    }
    return p;
  };
  auto engine_target = [&] { return ReadOutbound(*pc, ssrc).target_bps; };
  // The engine's encoder target once it read `bps` three times running,
  // 100 ms apart (so its allocation ran and 20 ms packets left under it),
  // within 3 s; else the last read.
  auto settle_at = [&](double bps) {
    double now = 0;
    for (int t = 0, same = 0; t < 3000 && same < 3; t += 100) {
      now = engine_target();
      same = now == bps ? same + 1 : 0;
      if (same < 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return now;
  };
  // The engine's encoder target, read every 100 ms for `ms`: the lowest read.
  auto lowest_read = [&](int ms) {
    double lowest = 1e9;
    for (int t = 0; t < ms; t += 100) {
      lowest = std::min(lowest, engine_target());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lowest;
  };

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double held = engine_target();
  ASSERT_GT(held, 0) << "the engine reports its encoder's target";
  ASSERT_EQ(settle_at(held), held) << "the target moved while it settled";
  close_period();
  // A period at rest: the target the encoder holds.
  EXPECT_EQ(lowest_read(1500), held) << "the target moved while at rest";
  const Period rest = close_period();
  EXPECT_GT(rest.packets, 50);
  EXPECT_EQ(rest.target, static_cast<uint32_t>(held));

  // The target lowered for a second and raised again before the period
  // closes: the period reports the lowered one, though the encoder holds the
  // raised one again when it closes. The encoder's target is the sender's
  // maximum: its limits are the maximum with the overhead added, which the
  // encoder takes off again.
  constexpr int kLowered = 16000;
  ASSERT_NO_FATAL_FAILURE(SetMaxBitrate(*audio, kLowered));
  ASSERT_EQ(settle_at(kLowered), kLowered) << "the encoder's target lowered within 3 s";
  EXPECT_EQ(lowest_read(1000), kLowered);
  ASSERT_NO_FATAL_FAILURE(SetMaxBitrate(*audio, static_cast<int>(held)));
  ASSERT_EQ(settle_at(held), held) << "the encoder's target back within 3 s";
  const Period dip = close_period();
  EXPECT_LT(kLowered, held);
  EXPECT_EQ(dip.target, static_cast<uint32_t>(kLowered)) << "held " << held;
  EXPECT_EQ(engine_target(), held);

  // Back at rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(close_period().target, static_cast<uint32_t>(held));

  SendRouter(rig).Remove(source.get());
  source->DeregisterStatsSource();
  audio = nullptr;
  pc = nullptr;
  rig.call.reset();
}

TEST(AudioSendStreamCallTest, EncoderLossFollowsTheRelaysLoss) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);
  const uint16_t callee_port = vela::testing::FreeUdpPort();
  auto relay = vela::testing::UdpRelay::Start(false, callee_port, 5);
  ASSERT_TRUE(relay);
  rig.AddStream("send-loss");
  ASSERT_NO_FATAL_FAILURE(rig.Connect(RelayedCallOptions(callee_port, *relay), 15000));

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audio;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindAudioSender(*pc, &audio, &ssrc));
  WebrtcStatistics registry;
  const std::shared_ptr<AudioSendStreamStatsSource> source = RouteOpusStatsUpSource(SendRouter(rig), registry, *pc, ssrc);
  // One-second periods for up to `seconds`, until `done` takes one's loss.
  auto periods = [&](int seconds, const std::function<bool(uint32_t)>& done) {
    std::vector<uint32_t> seen;
    for (int i = 0; i < seconds; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (const StatsEvent& e : CollectEvents(registry, "audio_send_stream", std::to_string(ssrc))) {
        if (e.event == "stats") seen.push_back(e.attributes["attr_audio_codec_fb_lossrate"].asUInt());
      }
      if (!seen.empty() && done(seen.back())) break;
    }
    return seen;
  };

  // 10 % of what goes to the callee is dropped: its receiver reports (every
  // few seconds for audio) give the encoder about that share.
  relay->Set(vela::testing::UdpRelay::kToServer, {.loss = 0.10});
  const std::vector<uint32_t> lossy = periods(20, [](uint32_t loss) { return loss > 0; });
  ASSERT_FALSE(lossy.empty());
  EXPECT_GE(lossy.back(), 4u) << "no receiver report gave the encoder the relay's loss in 20 s";
  EXPECT_LE(lossy.back(), 20u);
  // Lossless again: the next reports give it none.
  relay->Set(vela::testing::UdpRelay::kToServer, {});
  const std::vector<uint32_t> clean = periods(20, [](uint32_t loss) { return loss == 0; });
  ASSERT_FALSE(clean.empty());
  EXPECT_EQ(clean.back(), 0u) << "the encoder's loss stayed above 0 for 20 s without loss";

  SendRouter(rig).Remove(source.get());
  source->DeregisterStatsSource();
  audio = nullptr;
  pc = nullptr;
  rig.call.reset();
}

}  // namespace
}  // namespace audio_send_call_test
}  // namespace vela::media
