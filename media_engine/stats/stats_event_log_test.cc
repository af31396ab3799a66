#include "media_engine/stats/stats_event_log.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "logging/rtc_event_log/events/rtc_event_rtcp_packet_incoming.h"
#include "logging/rtc_event_log/events/rtc_event_rtcp_packet_outgoing.h"
#include "logging/rtc_event_log/events/rtc_event_rtp_packet_incoming.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/rtp_rtcp/source/rtcp_packet/compound_packet.h"
#include "modules/rtp_rtcp/source/rtcp_packet/receiver_report.h"
#include "modules/rtp_rtcp/source/rtcp_packet/sdes.h"
#include "modules/rtp_rtcp/source/rtcp_packet/sender_report.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/rtp_rtcp/source/time_util.h"

namespace vela::media {
namespace stats_event_log_test {
namespace {

constexpr uint32_t kAudio = 0x1111;   // routed
constexpr uint32_t kOther = 0x2222;   // not routed
constexpr uint32_t kPeer = 0x9999;

// One routed uplink source, the log on the same injected clock.
struct Rig {
  Rig() : config(CreateNewMvxConfig()) {
    config->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":true}})");
    source = std::make_shared<AudioEndToEndStatsSource>(&registry, config, [this] { return now; });
    source->RegisterStatsSource(std::to_string(kAudio));
    router.Add(kAudio, source);
    log = std::make_unique<StatsRtcEventLog>(&router, [this] { return now; });
  }
  ~Rig() { source->DeregisterStatsSource(); }

  static webrtc::NtpTime Ntp(uint32_t seconds, uint32_t fractions) { return webrtc::NtpTime(seconds, fractions); }
  void SendReport(uint32_t ssrc, webrtc::NtpTime ntp, bool with_sdes = false) {
    webrtc::rtcp::SenderReport sr;
    sr.SetSenderSsrc(ssrc);
    sr.SetNtp(ntp);
    rtc::Buffer packet;
    if (with_sdes) {
      webrtc::rtcp::Sdes sdes;
      sdes.AddCName(ssrc, "cname");
      webrtc::rtcp::CompoundPacket compound;
      compound.Append(std::make_unique<webrtc::rtcp::SenderReport>(sr));
      compound.Append(std::make_unique<webrtc::rtcp::Sdes>(sdes));
      packet = compound.Build();
    } else {
      packet = sr.Build();
    }
    log->Log(std::make_unique<webrtc::RtcEventRtcpPacketOutgoing>(packet));
  }
  static webrtc::rtcp::ReportBlock Block(uint32_t about, uint32_t last_sr, uint32_t delay_q16, uint32_t jitter) {
    webrtc::rtcp::ReportBlock b;
    b.SetMediaSsrc(about);
    b.SetLastSr(last_sr);
    b.SetDelayLastSr(delay_q16);
    b.SetJitter(jitter);
    return b;
  }
  // The peer's receiver report (or sender report, `as_sr`) with `blocks`.
  void Receive(const std::vector<webrtc::rtcp::ReportBlock>& blocks, bool as_sr = false) {
    rtc::Buffer packet;
    if (as_sr) {
      webrtc::rtcp::SenderReport sr;
      sr.SetSenderSsrc(kPeer);
      for (const auto& b : blocks) sr.AddReportBlock(b);
      packet = sr.Build();
    } else {
      webrtc::rtcp::ReceiverReport rr;
      rr.SetSenderSsrc(kPeer);
      for (const auto& b : blocks) rr.AddReportBlock(b);
      packet = rr.Build();
    }
    log->Log(std::make_unique<webrtc::RtcEventRtcpPacketIncoming>(packet));
  }
  // Closes the period with a block without a round trip; the event's two
  // figures (none when no event).
  std::optional<std::pair<int64_t, int64_t>> Close() {
    now += 5001;
    Receive({Block(kAudio, 0, 0, 0)});
    std::vector<StatsEvent> events = CollectEvents(registry, AudioEndToEndStatsSource::kModule, std::to_string(kAudio));
    if (events.empty()) return std::nullopt;
    EXPECT_EQ(events.size(), 1u);
    return std::make_pair(events.back().attributes["attr_audio_uplink_rtt"].asInt64(),
                          events.back().attributes["attr_sever_average_waiting_time"].asInt64());
  }

  int64_t now = 50000;
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  AudioUplinkRttRouter router;
  std::shared_ptr<AudioEndToEndStatsSource> source;
  std::unique_ptr<StatsRtcEventLog> log;
};

// 20 ms in the report block's 1/65536 s units.
constexpr uint32_t k20Ms = 1311;

TEST(StatsRtcEventLogTest, RoundTripFromTheNamedSenderReportLessThePeersHold) {
  struct Case {
    const char* name;
    bool as_sr;
    bool compound_out;
    int64_t answer_after_ms;  // from the named report's departure
    uint32_t delay_q16;
    int64_t rtt;              // the period's mean (the closing block adds none)
  };
  const Case cases[] = {
      {"receiver report, 120 ms, held 20", false, false, 120, k20Ms, 100},
      {"sender report's blocks", true, false, 120, k20Ms, 100},
      {"our report inside a compound packet", false, true, 70, 0, 70},
      {"answered at once", false, false, 0, 0, 0},
      {"held longer than the answer took (clock skew) reads 0", false, false, 10, k20Ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const webrtc::NtpTime first = Rig::Ntp(1000, 0x40000000), second = Rig::Ntp(1001, 0x80000000);
    rig.SendReport(kAudio, first, c.compound_out);
    rig.now += 1000;
    const int64_t second_sent = rig.now;
    rig.SendReport(kAudio, second, c.compound_out);
    // The peer names our second report.
    rig.now = second_sent + c.answer_after_ms;
    rig.Receive({Rig::Block(kAudio, webrtc::CompactNtp(second), c.delay_q16, 7)}, c.as_sr);
    const auto figures = rig.Close();
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->first, c.rtt);
    EXPECT_EQ(figures->second, (7 + 0) / 2);
  }
}

TEST(StatsRtcEventLogTest, BlocksWithoutAKnownReportGiveNoRoundTrip) {
  Rig rig;
  const webrtc::NtpTime ours = Rig::Ntp(2000, 0);
  rig.SendReport(kAudio, ours);
  // Another SSRC's report is not kept: a block naming it about our SSRC
  // names no report of ours.
  const webrtc::NtpTime theirs = Rig::Ntp(2000, 0x10000000);
  rig.SendReport(kOther, theirs);
  rig.now += 50;
  rig.Receive({Rig::Block(kAudio, 0, 0, 10),                              // no sender report yet
               Rig::Block(kAudio, webrtc::CompactNtp(theirs), 0, 20),     // not one we sent
               Rig::Block(kOther, webrtc::CompactNtp(theirs), 0, 1000)}); // not routed
  const auto figures = rig.Close();
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->first, 0);              // no block carried a round trip
  EXPECT_EQ(figures->second, (10 + 20) / 3);  // with the closing block's 0
}

TEST(StatsRtcEventLogTest, OnlyTheNewestReportsAreKept) {
  Rig rig;
  std::vector<webrtc::NtpTime> sent;
  for (uint32_t i = 0; i < StatsRtcEventLog::kKeptReports + 1; ++i) {
    sent.push_back(Rig::Ntp(3000 + i, 0));
    rig.SendReport(kAudio, sent.back());
    rig.now += 100;
  }
  // The first has gone; the second is the oldest kept, sent 1600 ms ago.
  rig.Receive({Rig::Block(kAudio, webrtc::CompactNtp(sent[0]), 0, 0)});
  rig.Receive({Rig::Block(kAudio, webrtc::CompactNtp(sent[1]), 0, 0)});
  const auto figures = rig.Close();
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->first, 100 * static_cast<int64_t>(StatsRtcEventLog::kKeptReports));
}

TEST(StatsRtcEventLogTest, MalformedPacketsAndOtherEventsChangeNothing) {
  Rig rig;
  const webrtc::NtpTime ours = Rig::Ntp(4000, 0);
  rig.SendReport(kAudio, ours);
  rtc::Buffer good = [&] {
    webrtc::rtcp::ReceiverReport rr;
    rr.SetSenderSsrc(kPeer);
    rr.AddReportBlock(Rig::Block(kAudio, webrtc::CompactNtp(ours), 0, 3));
    return rr.Build();
  }();
  // Cut anywhere inside the packet, a length field pointing past the end,
  // and an empty packet: each is dropped.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    rig.log->Log(std::make_unique<webrtc::RtcEventRtcpPacketIncoming>(rtc::MakeArrayView(good.data(), cut)));
    rig.log->Log(std::make_unique<webrtc::RtcEventRtcpPacketOutgoing>(rtc::MakeArrayView(good.data(), cut)));
  }
  rtc::Buffer long_length(good.data(), good.size());
  long_length[3] = 0xff;
  rig.log->Log(std::make_unique<webrtc::RtcEventRtcpPacketIncoming>(long_length));
  rig.log->Log(nullptr);
  webrtc::RtpPacketReceived rtp;
  rtp.SetSsrc(kAudio);
  rig.log->Log(std::make_unique<webrtc::RtcEventRtpPacketIncoming>(rtp));
  EXPECT_FALSE(rig.log->StartLogging(nullptr, 0));
  rig.log->StopLogging();
  // Nothing reached the source: the period has no sample but the closing one.
  const auto figures = rig.Close();
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->first, 0);
  EXPECT_EQ(figures->second, 0);
  // The intact packet still counts afterwards.
  rig.now += 10;
  rig.log->Log(std::make_unique<webrtc::RtcEventRtcpPacketIncoming>(good));
  const auto next = rig.Close();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->second, 3 / 2);
}

// The log holds sources weakly: a connection that closed mid-call (its
// source gone, the route left behind) gets no further blocks, and a source
// routed again under the same SSRC takes them.
TEST(StatsRtcEventLogTest, ASourceThatWentIsNotFed) {
  Rig rig;
  const webrtc::NtpTime ours = Rig::Ntp(5000, 0);
  rig.SendReport(kAudio, ours);
  std::weak_ptr<AudioEndToEndStatsSource> gone = rig.source;
  rig.source->DeregisterStatsSource();
  rig.source.reset();
  ASSERT_TRUE(gone.expired());
  rig.now += 6000;
  rig.Receive({Rig::Block(kAudio, webrtc::CompactNtp(ours), 0, 1)});
  EXPECT_EQ(rig.registry.SourceCount(AudioEndToEndStatsSource::kModule), 0u);
  // Its reports are not kept while nothing is routed live.
  rig.SendReport(kAudio, Rig::Ntp(5001, 0));

  rig.source = std::make_shared<AudioEndToEndStatsSource>(&rig.registry, rig.config, [&rig] { return rig.now; });
  rig.source->RegisterStatsSource(std::to_string(kAudio));
  rig.router.Add(kAudio, rig.source);
  const webrtc::NtpTime next = Rig::Ntp(5002, 0);
  rig.SendReport(kAudio, next);
  rig.now += 30;
  rig.Receive({Rig::Block(kAudio, webrtc::CompactNtp(next), 0, 4)});
  const auto figures = rig.Close();
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->first, 30);
  EXPECT_EQ(figures->second, 4 / 2);
}

TEST(AudioUplinkSourcesTest, MadeOnlyWithTheSwitchAndGoneWithTheOwner) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    GetMvxConfig()->UpdateConfig(on ? R"({"audioTransportConfig":{"roundRTTEnable":true}})"
                                    : R"({"audioTransportConfig":{"roundRTTEnable":false}})");
    WebrtcStatistics registry;
    AudioUplinkRttRouter router;
    {
      AudioUplinkSources sources(&registry, &router);
      sources.Ensure(kAudio);
      sources.Ensure(kAudio);
      EXPECT_EQ(sources.Ssrcs().size(), on ? 1u : 0u);
      EXPECT_EQ(router.Find(kAudio) != nullptr, on);
      EXPECT_EQ(registry.SourceCount(AudioEndToEndStatsSource::kModule), on ? 1u : 0u);
      sources.Ensure(kOther);
      sources.Remove(kOther);
      EXPECT_FALSE(router.Find(kOther));
    }
    EXPECT_TRUE(router.empty());
    EXPECT_EQ(registry.SourceCount(AudioEndToEndStatsSource::kModule), 0u);
  }
  GetMvxConfig()->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":false}})");
}

// A report with (or without) one sent audio stream, SSRC 2002.
rtc::scoped_refptr<webrtc::RTCStatsReport> AudioSenderReport(bool with_sender) {
  auto report = webrtc::RTCStatsReport::Create(1);
  if (with_sender) {
    auto out = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("out-audio", 1);
    out->ssrc = 2002u;
    out->kind = "audio";
    out->bytes_sent = 100u;
    report->AddStats(std::move(out));
  }
  return report;
}

// A connection's feed makes the uplink source with its audio sender while
// the switch is on, routed for the event log, and drops it with the sender
// or the feed.
TEST(AudioUplinkSourcesTest, TheConnectionFeedFollowsItsAudioSender) {
  GetMvxConfig()->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":true}})");
  auto registry = std::make_shared<WebrtcStatistics>();
  std::vector<rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>> requests;
  PeerConnectionStatsFeed::Options options;
  options.session_id = "sess";
  options.min_request_interval_ms = 0;
  auto feed = PeerConnectionStatsFeed::Create(
      registry, [&](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> cb) { requests.push_back(cb); }, options);
  ASSERT_EQ(requests.size(), 1u);
  const std::pair<std::string, std::string> key("audio_end_to_end", "2002");
  auto has_key = [&] {
    const auto keys = feed->Registered();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  requests.back()->OnStatsDelivered(AudioSenderReport(true));
  EXPECT_TRUE(has_key());
  EXPECT_EQ(registry->SourceCount("audio_end_to_end"), 1u);
  EXPECT_TRUE(AudioUplinkRttRouter::Instance().Find(2002));

  registry->TickSources("peerconnection", "sess");
  ASSERT_EQ(requests.size(), 2u);
  requests.back()->OnStatsDelivered(AudioSenderReport(false));
  EXPECT_FALSE(has_key());
  EXPECT_EQ(registry->SourceCount("audio_end_to_end"), 0u);
  EXPECT_FALSE(AudioUplinkRttRouter::Instance().Find(2002));

  registry->TickSources("peerconnection", "sess");
  ASSERT_EQ(requests.size(), 3u);
  requests.back()->OnStatsDelivered(AudioSenderReport(true));
  EXPECT_TRUE(AudioUplinkRttRouter::Instance().Find(2002));
  feed.reset();
  EXPECT_EQ(registry->SourceCount("audio_end_to_end"), 0u);
  EXPECT_TRUE(AudioUplinkRttRouter::Instance().empty());
  GetMvxConfig()->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":false}})");
}

}  // namespace
}  // namespace stats_event_log_test
}  // namespace vela::media
