#include "media_engine/stats/rtc_stats_sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <json/json.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/stats/connection_field_trials.h"
#include "media_engine/stats/connection_stats_source.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/peer_connection_stats_source.h"
#include "media_engine/stats/rtc_stats_reading.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

using Kind = RtcStreamStatsSource::Kind;

// The figures of one hand-made report: two received streams (video 1001,
// audio 1002), two sent ones (video 2001 with its source and the far
// receiver's report, audio 2002), a codec and the selected candidate pair.
struct Figures {
  uint64_t video_in_bytes = 0;
  uint32_t video_in_packets = 0;
  int32_t video_in_lost = 0;
  uint32_t decoded = 0;
  int32_t received_frames = 0;
  double freezes_s = 0;
  uint64_t audio_in_bytes = 0;
  uint32_t audio_in_packets = 0;
  int32_t audio_in_lost = 0;
  uint64_t audio_samples = 0;
  uint64_t audio_concealed = 0;
  uint64_t audio_silent_concealed = 0;
  uint64_t video_out_bytes = 0;
  uint32_t encoded = 0;
  uint32_t source_frames = 0;
  uint64_t audio_out_bytes = 0;
  double audio_source_level = 0.1;
  double pair_rtt_s = 0.040;
  double remote_rtt_s = 0.050;
  double remote_fraction_lost = 0.25;
  uint64_t pair_requests = 0;
  uint64_t pair_responses = 0;
  uint64_t pair_bytes_sent = 0;
  uint64_t pair_bytes_received = 0;
  std::string local_network_type;  // empty: no local candidate in the report
  bool with_video_in = true;
};

rtc::scoped_refptr<webrtc::RTCStatsReport> MakeReport(const Figures& f) {
  auto report = webrtc::RTCStatsReport::Create(1);
  auto codec = std::make_unique<webrtc::RTCCodecStats>("codec-vp8", 1);
  codec->mime_type = "video/VP8";
  report->AddStats(std::move(codec));
  if (f.with_video_in) {
    auto in = std::make_unique<webrtc::RTCInboundRTPStreamStats>("in-video", 1);
    in->ssrc = 1001u;
    in->kind = "video";
    in->codec_id = "codec-vp8";
    in->bytes_received = f.video_in_bytes;
    in->packets_received = f.video_in_packets;
    in->packets_lost = f.video_in_lost;
    in->frames_decoded = f.decoded;
    in->frames_received = f.received_frames;
    in->frame_width = 640u;
    in->frame_height = 360u;
    in->total_freezes_duration = f.freezes_s;
    in->decoder_implementation = "libvpx";
    report->AddStats(std::move(in));
  }
  auto audio_in = std::make_unique<webrtc::RTCInboundRTPStreamStats>("in-audio", 1);
  audio_in->ssrc = 1002u;
  audio_in->kind = "audio";
  audio_in->bytes_received = f.audio_in_bytes;
  audio_in->packets_received = f.audio_in_packets;
  audio_in->packets_lost = f.audio_in_lost;
  audio_in->total_samples_received = f.audio_samples;
  audio_in->concealed_samples = f.audio_concealed;
  audio_in->silent_concealed_samples = f.audio_silent_concealed;
  report->AddStats(std::move(audio_in));

  auto video_source = std::make_unique<webrtc::RTCVideoSourceStats>("source-video", 1);
  video_source->kind = "video";
  video_source->frames = f.source_frames;
  video_source->width = 1280u;
  video_source->height = 720u;
  report->AddStats(std::move(video_source));
  auto out = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("out-video", 1);
  out->ssrc = 2001u;
  out->kind = "video";
  out->bytes_sent = f.video_out_bytes;
  out->frames_encoded = f.encoded;
  out->frames_sent = f.encoded;
  out->frame_width = 640u;
  out->frame_height = 360u;
  out->media_source_id = "source-video";
  report->AddStats(std::move(out));
  auto remote = std::make_unique<webrtc::RTCRemoteInboundRtpStreamStats>("remote-video", 1);
  remote->local_id = "out-video";
  remote->round_trip_time = f.remote_rtt_s;
  remote->fraction_lost = f.remote_fraction_lost;
  report->AddStats(std::move(remote));

  auto audio_source = std::make_unique<webrtc::RTCAudioSourceStats>("source-audio", 1);
  audio_source->kind = "audio";
  audio_source->audio_level = f.audio_source_level;
  report->AddStats(std::move(audio_source));
  auto audio_out = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("out-audio", 1);
  audio_out->ssrc = 2002u;
  audio_out->kind = "audio";
  audio_out->bytes_sent = f.audio_out_bytes;
  audio_out->media_source_id = "source-audio";
  report->AddStats(std::move(audio_out));

  // A nominated pair that is not the transport's selected one comes first.
  auto stale = std::make_unique<webrtc::RTCIceCandidatePairStats>("pair-stale", 1);
  stale->nominated = true;
  stale->state = "succeeded";
  stale->current_round_trip_time = 9.0;
  report->AddStats(std::move(stale));
  auto pair = std::make_unique<webrtc::RTCIceCandidatePairStats>("pair", 1);
  pair->current_round_trip_time = f.pair_rtt_s;
  pair->available_outgoing_bitrate = 1500000.0;
  pair->requests_sent = f.pair_requests;
  pair->responses_received = f.pair_responses;
  pair->bytes_sent = f.pair_bytes_sent;
  pair->bytes_received = f.pair_bytes_received;
  if (!f.local_network_type.empty()) {
    pair->local_candidate_id = "local";
    auto local = std::make_unique<webrtc::RTCLocalIceCandidateStats>("local", 1);
    local->network_type = f.local_network_type;
    report->AddStats(std::move(local));
  }
  report->AddStats(std::move(pair));
  auto transport = std::make_unique<webrtc::RTCTransportStats>("transport", 1);
  transport->selected_candidate_pair_id = "pair";
  report->AddStats(std::move(transport));
  return report;
}

const RtpStreamReading* FindStream(const PeerConnectionReading& r, uint32_t ssrc) {
  for (const RtpStreamReading& s : r.streams) {
    if (s.ssrc == ssrc) return &s;
  }
  return nullptr;
}

TEST(RtcStatsReadingTest, ReadsStreamsByKindDirectionAndSsrcWithTheSelectedPair) {
  Figures f;
  f.video_in_bytes = 1000;
  f.decoded = 30;
  f.video_out_bytes = 5000;
  f.source_frames = 31;
  const PeerConnectionReading r = ReadPeerConnectionStats(*MakeReport(f));
  ASSERT_EQ(r.streams.size(), 4u);
  const RtpStreamReading* video_in = FindStream(r, 1001);
  const RtpStreamReading* audio_in = FindStream(r, 1002);
  const RtpStreamReading* video_out = FindStream(r, 2001);
  const RtpStreamReading* audio_out = FindStream(r, 2002);
  ASSERT_TRUE(video_in && audio_in && video_out && audio_out);
  EXPECT_TRUE(video_in->inbound && !video_in->audio);
  EXPECT_TRUE(audio_in->inbound && audio_in->audio);
  EXPECT_TRUE(!video_out->inbound && !video_out->audio);
  EXPECT_TRUE(!audio_out->inbound && audio_out->audio);
  EXPECT_EQ(video_in->counters.bytes, 1000u);
  EXPECT_EQ(video_in->counters.frames, 30u);
  EXPECT_EQ(video_in->counters.codec, "VP8");
  EXPECT_EQ(video_in->counters.implementation, "libvpx");
  EXPECT_EQ(video_out->counters.source_frames, 31u);
  EXPECT_EQ(video_out->counters.source_width, 1280u);
  EXPECT_DOUBLE_EQ(video_out->counters.remote_rtt_s, 0.050);
  EXPECT_DOUBLE_EQ(video_out->counters.remote_fraction_lost, 0.25);
  EXPECT_DOUBLE_EQ(audio_out->counters.audio_level, 0.1);
  EXPECT_DOUBLE_EQ(audio_out->counters.remote_rtt_s, -1);
  EXPECT_DOUBLE_EQ(r.current_rtt_s, 0.040);  // the transport's pair, not the stale one
  EXPECT_DOUBLE_EQ(r.available_outgoing_bitrate, 1500000.0);

  const PeerConnectionReading empty = ReadPeerConnectionStats(*webrtc::RTCStatsReport::Create(1));
  EXPECT_TRUE(empty.streams.empty());
  EXPECT_DOUBLE_EQ(empty.current_rtt_s, -1);
}

// One second between two reports: each source's "stats" attributes.
TEST(RtcStreamStatsSourceTest, MapsAPeriodOfTwoReportsToItsModulesAttributes) {
  Figures before;
  before.video_in_bytes = 10000;
  before.video_in_packets = 100;
  before.video_in_lost = 2;
  before.decoded = 100;
  before.received_frames = 100;
  before.freezes_s = 0.5;
  before.audio_in_bytes = 2000;
  before.audio_in_packets = 50;
  before.audio_in_lost = 0;
  before.video_out_bytes = 100000;
  before.encoded = 60;
  before.source_frames = 60;
  before.audio_out_bytes = 3000;
  Figures after = before;
  after.video_in_bytes += 62500;  // 500 kbit/s
  after.video_in_packets += 90;
  after.video_in_lost += 10;      // 10 of 100 expected
  after.decoded += 30;
  after.received_frames += 29;
  after.freezes_s += 0.25;
  after.audio_in_bytes += 4000;   // 32 kbit/s
  after.audio_in_packets += 45;
  after.audio_in_lost += 5;       // 5 of 50
  after.audio_samples += 48000;
  after.audio_concealed += 4800;  // a tenth concealed, half of it silence
  after.audio_silent_concealed += 2400;
  after.video_out_bytes += 125000;
  after.encoded += 15;
  after.source_frames += 30;
  after.audio_out_bytes += 5000;
  after.audio_source_level = 0.01;  // -40 dBov
  const PeerConnectionReading r0 = ReadPeerConnectionStats(*MakeReport(before));
  const PeerConnectionReading r1 = ReadPeerConnectionStats(*MakeReport(after));

  auto stats = [&](Kind kind, uint32_t ssrc) {
    StreamSourceReading latest;
    latest.counters = FindStream(r1, ssrc)->counters;
    latest.connection_rtt_s = r1.current_rtt_s;
    latest.available_outgoing_bitrate = r1.available_outgoing_bitrate;
    StatsEvent e(0, RtcStreamStatsSource::ModuleOf(kind), "stats", 2);
    FillStreamStats(kind, latest, FindStream(r0, ssrc)->counters, 1000, &e);
    return e.attributes;
  };
  struct Case {
    Kind kind;
    uint32_t ssrc;
    const char* key;
    Json::Value expected;
  };
  const std::vector<Case> cases = {
      {Kind::kVideoRecv, 1001, "attr_bitrate", 500000.0},
      {Kind::kVideoRecv, 1001, "attr_bytes", 62500u},
      {Kind::kVideoRecv, 1001, "attr_packets", 90u},
      {Kind::kVideoRecv, 1001, "attr_dec_frames", 30u},
      {Kind::kVideoRecv, 1001, "attr_render_frames", 30u},
      {Kind::kVideoRecv, 1001, "attr_network_frames", 29u},
      {Kind::kVideoRecv, 1001, "attr_duration_ms", 1000},
      {Kind::kVideoRecv, 1001, "attr_fraction_lost", 25},  // 10 * 255 / 100
      {Kind::kVideoRecv, 1001, "attr_stuck_time", 250},
      {Kind::kVideoRecv, 1001, "attr_resolution", "[{\"count\":30,\"resolution\":\"640*360\"}]\n"},
      {Kind::kVideoRecv, 1001, "attr_codec", "VP8"},
      {Kind::kAudioRecv, 1002, "attr_bitrate", 32000.0},
      {Kind::kAudioRecv, 1002, "attr_recv_lossrate", 0.1},
      {Kind::kAudioRecv, 1002, "attr_packets", 45u},
      {Kind::kAudioNetEq, 1002, "attr_expand_rate", 1638u},  // 16384 / 10
      {Kind::kAudioNetEq, 1002, "attr_speech_expand_rate", 819u},
      {Kind::kVideoSend, 2001, "attr_bitrate", 1000000.0},
      {Kind::kVideoSend, 2001, "attr_capture_frames", 30u},
      {Kind::kVideoSend, 2001, "attr_network_send_frames", 15u},
      {Kind::kVideoSend, 2001, "attr_cap_resolution", "1280*720"},
      {Kind::kVideoSend, 2001, "attr_resolution_sim", "[{\"resolution\":\"640*360\"}]\n"},
      {Kind::kVideoSend, 2001, "attr_enc_frames_sim", "[{\"0\":15}]\n"},
      {Kind::kAudioSend, 2002, "attr_bitrate", 40000.0},
      {Kind::kAudioSend, 2002, "attr_average_volume", 40},
      {Kind::kBwe, 2001, "attr_rtt", 40},  // the connection's, before the far receiver's
      {Kind::kBwe, 2001, "attr_lossrate", 64},
      {Kind::kBwe, 2001, "attr_reported_bitrate", 1500000},
  };
  for (const Case& c : cases) {
    const Json::Value attributes = stats(c.kind, c.ssrc);
    ASSERT_TRUE(attributes.isMember(c.key)) << RtcStreamStatsSource::ModuleOf(c.kind) << " " << c.key;
    const Json::Value& got = attributes[c.key];
    if (c.expected.isDouble()) {
      EXPECT_NEAR(got.asDouble(), c.expected.asDouble(), 1e-6) << c.key;
    } else {
      EXPECT_EQ(got, c.expected) << RtcStreamStatsSource::ModuleOf(c.kind) << " " << c.key << ": " << got;
    }
  }

  // No period, no decoded frame, nothing expected.
  StreamSourceReading idle;
  idle.counters = FindStream(r0, 1001)->counters;
  StatsEvent e(0, "video_recv_stream", "stats", 2);
  FillStreamStats(Kind::kVideoRecv, idle, idle.counters, 0, &e);
  EXPECT_EQ(e.attributes["attr_bitrate"].asDouble(), 0.0);
  EXPECT_EQ(e.attributes["attr_resolution"].asString(), "null\n");
  EXPECT_EQ(e.attributes["attr_fraction_lost"].asInt(), -1);
}

TEST(RtcStreamStatsSourceTest, RoundTripUnderAMillisecondCountsAsOne) {
  EXPECT_EQ(RoundTripMs(-1), -1);
  EXPECT_EQ(RoundTripMs(0), 0);
  EXPECT_EQ(RoundTripMs(0.0003), 1);
  EXPECT_EQ(RoundTripMs(0.0404), 40);
}

// A source's periods: the first reading opens the period, each collect
// reports what changed since the previous one.
TEST(RtcStreamStatsSourceTest, CollectReportsTheChangeSinceThePreviousCollect) {
  WebrtcStatistics registry;
  RtcStreamStatsSource source(Kind::kVideoRecv, &registry);
  source.RegisterStatsSource("1001");
  StatsEventList out;
  registry.CollectStats(&out, "video_recv_stream", "1001");
  EXPECT_TRUE(out.empty());  // no reading yet

  StreamSourceReading r;
  r.counters.bytes = 5000;  // counted before the source existed
  source.Update(r);
  r.counters.bytes = 6000;
  source.Update(r);
  registry.CollectStats(&out, "video_recv_stream", "1001");
  ASSERT_EQ(out.size(), 1u);
  StatsEvent first = out.PopFront();
  EXPECT_EQ(first.event, "stats");
  EXPECT_EQ(first.level, 2);
  EXPECT_EQ(first.attributes["attr_bytes"].asUInt(), 1000u);

  r.counters.bytes = 6500;
  source.Update(r);
  registry.CollectStats(&out, "video_recv_stream", "1001");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.PopFront().attributes["attr_bytes"].asUInt(), 500u);

  // The readings run on their own timer: a collect that finds no new one
  // reports no period of zeros; the next covers both periods.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  registry.CollectStats(&out, "video_recv_stream", "1001");
  EXPECT_TRUE(out.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r.counters.bytes = 9000;
  source.Update(r);
  registry.CollectStats(&out, "video_recv_stream", "1001");
  ASSERT_EQ(out.size(), 1u);
  const StatsEvent joined = out.PopFront();
  EXPECT_EQ(joined.attributes["attr_bytes"].asUInt(), 2500u);
  EXPECT_GE(joined.attributes["attr_duration_ms"].asInt(), 40);

  // The engine recreated the stream (a reconfigured encoder): its counters
  // start again from 0, and what it counted since is the period's.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r.counters.bytes = 1200;
  source.Update(r);
  registry.CollectStats(&out, "video_recv_stream", "1001");
  ASSERT_EQ(out.size(), 1u);
  const StatsEvent recreated = out.PopFront();
  EXPECT_EQ(recreated.attributes["attr_bytes"].asUInt(), 1200u);
  EXPECT_GT(recreated.attributes["attr_bitrate"].asDouble(), 0);
  source.DeregisterStatsSource();
}

// The items a registry's event observer is handed, as "<module> <code> <name> <extra>".
class ItemLog : public StatsEventObserver {
 public:
  void OnMvxEvent(const StatsItem& item) override {
    lines.push_back(item.module + " " + std::to_string(item.code) + " " + item.name + " " + item.extra);
  }
  std::vector<std::string> lines;
};

// A source registered under `id` on a registry of its own whose items `log`
// records.
struct ItemRig {
  ItemRig(Kind kind, const char* id, const NetworkItemOptions& options) : source(kind, &registry, {}, options) {
    registry.SetEventObserver(&log);
    source.RegisterStatsSource(id);
  }
  ~ItemRig() {
    source.DeregisterStatsSource();
    registry.SetEventObserver(nullptr);
  }
  WebrtcStatistics registry;
  ItemLog log;
  RtcStreamStatsSource source;
};

// The "bwe" source's weak-network items, one window a reading: 18024 for a
// window whose round trip passes 300 ms or whose loss passes 30%, 18025 for
// the first window after weak ones, nothing for other normal windows, and
// nothing at all with the switch off.
TEST(RtcStreamStatsSourceTest, BweReportsWeakWindowsAndTheFirstNormalOneAfter) {
  struct Step {
    double rtt_s;
    double fraction_lost;
    std::string item;  // "" for none
  };
  const std::vector<Step> steps = {
      {0.040, 0.10, ""},
      {0.040, 0.30, ""},  // 30% is not past the limit
      {0.040, 0.31, "network_status 18024 bwe loss and rtt for weak {\"index\":\"2001\",\"loss_rate\":31,\"rtt\":40}"},
      {0.350, 0.00, "network_status 18024 bwe loss and rtt for weak {\"index\":\"2001\",\"loss_rate\":0,\"rtt\":350}"},
      {0.300, -1, "network_status 18025 bwe loss and rtt for weak {\"index\":\"2001\",\"loss_rate\":0,\"rtt\":300}"},
      {0.040, 0.05, ""},
  };
  for (bool weak_network : {true, false}) {
    SCOPED_TRACE(weak_network ? "switch on" : "switch off");
    NetworkItemOptions options;
    options.weak_network = weak_network;
    options.window_ms = 0;
    ItemRig rig(Kind::kBwe, "2001", options);
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      StreamSourceReading r;
      r.connection_rtt_s = steps[i].rtt_s;
      r.counters.remote_fraction_lost = steps[i].fraction_lost;
      rig.log.lines.clear();
      rig.source.Update(r);
      std::vector<std::string> expected;
      if (weak_network && !steps[i].item.empty()) expected.push_back(steps[i].item);
      EXPECT_EQ(rig.log.lines, expected);
    }
  }
}

// The "connection" source's 14007 item: the round trip and the share of the
// previous window's connectivity checks answered by the end of this one (1
// without checks): an answer that crosses a window's end is no loss.
TEST(RtcStreamStatsSourceTest, ConnectionReportsTheShareOfAnsweredChecks) {
  NetworkItemOptions options;
  options.window_ms = 0;
  ItemRig rig(Kind::kConnection, "ufrag", options);
  struct Step {
    uint64_t requests, responses;
    const char* rr;
  };
  for (const Step& step : {Step{10, 10, "1.0"}, Step{20, 14, "1.0"}, Step{20, 14, "0.40000000000000002"},
                           Step{21, 14, "1.0"}, Step{22, 15, "1.0"}, Step{25, 30, "1.0"}}) {
    SCOPED_TRACE(step.requests);
    StreamSourceReading r;
    r.connection_rtt_s = 0.025;
    r.ice_requests_sent = step.requests;
    r.ice_responses_received = step.responses;
    rig.log.lines.clear();
    rig.source.Update(r);
    const std::string item = "ice_connection 14007 ice_connection_stats {\"index\":\"ufrag\",\"rr\":" +
                             std::string(step.rr) + ",\"rtt\":25}";
    EXPECT_EQ(rig.log.lines, std::vector<std::string>{item});
  }
}

// A window spans the readings of `window_ms`: its largest loss and round
// trip make the item.
TEST(RtcStreamStatsSourceTest, AWindowTakesTheLargestOfItsReadings) {
  NetworkItemOptions options;
  options.weak_network = true;
  options.window_ms = 60000;
  ItemRig rig(Kind::kBwe, "sess", options);
  StreamSourceReading r;
  r.connection_rtt_s = 0.040;
  r.counters.remote_fraction_lost = 0.6;
  rig.source.Update(r);
  r.counters.remote_fraction_lost = 0;
  rig.source.Update(r);
  EXPECT_TRUE(rig.log.lines.empty());  // the window is still open
}

// The feed tests' options: session "sess", ufrag "ufrag", no spacing between
// requests.
PeerConnectionStatsFeed::Options FeedOptions() {
  PeerConnectionStatsFeed::Options options;
  options.session_id = "sess";
  options.ice_ufrag = "ufrag";
  options.min_request_interval_ms = 0;
  return options;
}

// The feed: sources appear with their streams and go with them; ticks ask
// for reports, one at a time.
TEST(PeerConnectionStatsFeedTest, RegistersTheReportsStreamsAndAsksOnTicks) {
  auto registry = std::make_shared<WebrtcStatistics>();
  std::vector<rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>> requests;
  const PeerConnectionStatsFeed::Options options = FeedOptions();
  auto feed = PeerConnectionStatsFeed::Create(
      registry, [&](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> cb) { requests.push_back(cb); }, options);
  ASSERT_EQ(requests.size(), 1u);  // the first report is asked at once
  using Keys = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(feed->Registered(),
            (Keys{{"network", "shared"}, {"peerconnection", "sess"}, {"recv_transport_seq", "sess"}}));

  registry->TickSources("peerconnection", "sess");
  EXPECT_EQ(requests.size(), 1u);  // one in flight

  Figures f;
  requests.back()->OnStatsDelivered(MakeReport(f));
  EXPECT_EQ(feed->Registered(), (Keys{{"audio_neteq", "1002"},
                                      {"audio_recv_stream", "1002"},
                                      {"audio_send_stream", "2002"},
                                      {"bwe", "2001"},
                                      {"bwe", "sess"},
                                      {"connection", "ufrag"},
                                      {"network", "shared"},
                                      {"peerconnection", "sess"},
                                      {"recv_transport_seq", "sess"},
                                      {"video_quality", "1001"},
                                      {"video_recv_stream", "1001"},
                                      {"video_send_stream", "2001"}}));
  EXPECT_EQ(registry->GetRtt(0), 40);
  EXPECT_EQ(registry->SourceCount("bwe"), 2u);

  registry->TickSources("peerconnection", "sess");
  ASSERT_EQ(requests.size(), 2u);
  f.with_video_in = false;
  requests.back()->OnStatsDelivered(MakeReport(f));
  EXPECT_EQ(registry->SourceCount("video_recv_stream"), 0u);
  EXPECT_EQ(registry->SourceCount("video_quality"), 0u);

  // Collected through the registry as the conference statistics do.
  StatsEventList out;
  registry->CollectStats(&out, "bwe", "sess");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.Front().attributes["attr_rtt"].asInt(), 40);

  feed.reset();
  for (const char* module :
       {"peerconnection", "bwe", "connection", "network", "audio_recv_stream", "audio_neteq", "video_send_stream",
        "recv_transport_seq"}) {
    EXPECT_EQ(registry->SourceCount(module), 0u) << module;
  }
  // A report delivered after the feed went is dropped.
  requests.back()->OnStatsDelivered(MakeReport(f));
  EXPECT_EQ(registry->SourceCount("bwe"), 0u);
}

// With the connection's statistics binding the feed leaves "bwe" to the
// connection's controllers; its "peerconnection" source takes the
// connection's state events and ticks the feed.
TEST(PeerConnectionStatsFeedTest, WithTheConnectionBindingTheControllersReportBwe) {
  auto registry = std::make_shared<WebrtcStatistics>();
  std::vector<rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>> requests;
  PeerConnectionStatsFeed::Options options = FeedOptions();
  options.connection_statistics = std::make_shared<ConnectionStatsBinding>();
  auto binding = options.connection_statistics;
  auto feed = PeerConnectionStatsFeed::Create(
      registry, [&](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> cb) { requests.push_back(cb); }, options);
  EXPECT_FALSE(binding->Get().registry) << "the channel binds it, under its own id";

  Figures f;
  requests.back()->OnStatsDelivered(MakeReport(f));
  EXPECT_EQ(registry->SourceCount("bwe"), 0u) << "no stand-in beside the controllers' source";
  EXPECT_EQ(registry->SourceCount("video_send_stream"), 1u);

  const std::shared_ptr<PeerConnectionStatsSource> source = feed->peer_connection_source();
  ASSERT_TRUE(source);
  source->OnSignalingStateChange(1);
  source->OnDtlsHandshakeResult(false);
  StatsEventList out;
  registry->CollectStats(&out, "peerconnection", "sess");
  std::vector<std::string> names;
  while (!out.empty()) names.push_back(out.PopFront().event);
  EXPECT_EQ(names, (std::vector<std::string>{"have_local_offer", "dtls_error"}));
  const size_t asked = requests.size();
  registry->TickSources("peerconnection", "sess");
  EXPECT_EQ(requests.size(), asked + 1) << "its tick asks for the next report";

  feed.reset();
  EXPECT_EQ(registry->SourceCount("peerconnection"), 0u);
  source->OnSignalingStateChange(0);  // a late state after the feed went: harmless
}

// The feed's "connection" source reports the selected pair's checks, its
// "bwe" sources the far receivers' worst loss, under their ids.
TEST(PeerConnectionStatsFeedTest, ReportsTheNetworkItemsOfTheConnectionAndTheSender) {
  auto registry = std::make_shared<WebrtcStatistics>();
  ItemLog log;
  registry->SetEventObserver(&log);
  std::vector<rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>> requests;
  PeerConnectionStatsFeed::Options options = FeedOptions();
  options.network_items.weak_network = true;
  options.network_items.window_ms = 0;
  auto feed = PeerConnectionStatsFeed::Create(
      registry, [&](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> cb) { requests.push_back(cb); }, options);
  ASSERT_EQ(requests.size(), 1u);
  Figures f;
  f.pair_requests = 8;
  f.pair_responses = 8;
  f.remote_fraction_lost = 0.5;
  requests.back()->OnStatsDelivered(MakeReport(f));
  std::sort(log.lines.begin(), log.lines.end());
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "ice_connection 14007 ice_connection_stats {\"index\":\"ufrag\",\"rr\":1.0,\"rtt\":40}",
                "network_status 18024 bwe loss and rtt for weak {\"index\":\"2001\",\"loss_rate\":50,\"rtt\":40}",
                "network_status 18024 bwe loss and rtt for weak {\"index\":\"sess\",\"loss_rate\":50,\"rtt\":40}"}));
  feed.reset();
  registry->SetEventObserver(nullptr);
}

// The loss of a pair's checks from its cumulative counters, one reading a
// period: an answer landing in the period after its check is no loss; a check
// unanswered a whole period later is; answers pay the oldest checks first.
TEST(IceCheckLossTest, CountsACheckLostOnlyWhenItsAnswerNeverCame) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> readings;  // requests, responses
    std::vector<double> losses;
  } cases[] = {
      {"answered in the same period", {{2, 2}, {4, 4}, {5, 5}}, {0, 0, 0}},
      {"each answer in the next period", {{1, 0}, {2, 1}, {3, 2}, {3, 3}, {3, 3}}, {0, 0, 0, 0, 0}},
      {"a check a period, answers late, one lost", {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {4, 3}}, {0, 0, 100, 0, 0}},
      {"half lost", {{10, 5}, {10, 5}, {20, 10}, {30, 15}, {40, 20}}, {0, 50, 0, 0, 50}},
      {"none answered", {{4, 0}, {8, 0}, {12, 0}}, {0, 100, 100}},
      {"no checks", {{0, 0}, {0, 0}, {0, 0}}, {0, 0, 0}},
      {"a new pair counts from 0", {{20, 20}, {4, 3}, {4, 3}}, {0, 0, 25}},
      {"more answers than checks", {{1, 3}, {2, 9}, {2, 9}}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IceCheckLoss loss;
    std::vector<double> got;
    for (auto [requests, responses] : c.readings) got.push_back(loss.Update(requests, responses));
    EXPECT_EQ(got, c.losses);
  }
}

// The selected pair's figures reach the "network" source: its round trip,
// the share of its checks still unanswered a period after as loss, its bytes as bit rates over
// the query's period, its local network type; the "connection" stand-in has
// no periodic event any more.
TEST(PeerConnectionStatsFeedTest, FeedsTheNetworkSourceFromTheSelectedPair) {
  auto registry = std::make_shared<WebrtcStatistics>();
  std::vector<rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>> requests;
  const PeerConnectionStatsFeed::Options options = FeedOptions();
  auto feed = PeerConnectionStatsFeed::Create(
      registry, [&](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> cb) { requests.push_back(cb); }, options);
  StatsAttr before;
  registry->UpdateModuleSources("network", "shared", &before);  // nothing measured yet
  EXPECT_TRUE(before.value.isNull());

  struct Step {
    uint64_t requests, responses, sent, received;
    const char* type;
    int expected_loss;
  } steps[] = {
      {10, 10, 50000, 100000, "wifi", 0},
      {20, 15, 100000, 200000, "wifi", 0},     // 5 of 10 new checks answered so far
      {20, 15, 150000, 300000, "", 50},        // still unanswered a period later: lost; no candidate
      {4, 3, 25000, 50000, "ethernet", 0},     // a new pair (ICE restart) counts from 0
      {4, 3, 50000, 100000, "ethernet", 25},
  };
  uint64_t last_sent = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "step with " << step.requests << " requests");
    Figures f;
    f.pair_requests = step.requests;
    f.pair_responses = step.responses;
    f.pair_bytes_sent = step.sent;
    f.pair_bytes_received = step.received;
    f.local_network_type = step.type;
    StatsAttr restart;
    registry->UpdateModuleSources("network", "shared", &restart);  // restarts the period
    const int64_t start = StatsNowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    registry->TickSources("peerconnection", "sess");
    ASSERT_FALSE(requests.empty());
    requests.back()->OnStatsDelivered(MakeReport(f));
    StatsAttr attr;
    registry->UpdateModuleSources("network", "shared", &attr);
    const double seconds = (StatsNowMs() - start) / 1000.0;
    const Json::Value& v = attr.value;
    EXPECT_EQ(v["rtt"].asInt(), 40);
    EXPECT_EQ(v["l_r"].asInt(), step.expected_loss);
    EXPECT_EQ(v["n_t"].asString(), *step.type ? step.type : "none");
    // The bytes of the step over the query's period (since the start of the
    // pair for the first step and after the restart).
    const double sent_bits = static_cast<double>(step.sent >= last_sent ? step.sent - last_sent : step.sent) * 8;
    last_sent = step.sent;
    EXPECT_NEAR(v["s_b"].asDouble(), sent_bits / seconds, sent_bits / seconds * 0.1);
    EXPECT_NEAR(v["r_b"].asDouble(), 2 * sent_bits / seconds, 2 * sent_bits / seconds * 0.1);
  }
  StatsEventList out;
  registry->CollectStats(&out, "connection", "ufrag");
  EXPECT_TRUE(out.empty());
  feed.reset();
  EXPECT_EQ(registry->SourceCount("network"), 0u);
}

// A channel closed mid-call: reports keep arriving on the signalling thread
// and the collector keeps walking while the feed goes; once it is gone no
// source of it is reached and a late report changes nothing.
TEST(PeerConnectionStatsFeedTest, ClosingMidCallLeavesNoSourceBehind) {
  auto registry = std::make_shared<WebrtcStatistics>();
  for (int round = 0; round < 20; ++round) {
    std::mutex callbacks_lock;
    std::vector<rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>> callbacks;
    const PeerConnectionStatsFeed::Options options = FeedOptions();
    auto feed = PeerConnectionStatsFeed::Create(
        registry,
        [&](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> cb) {
          std::lock_guard<std::mutex> lock(callbacks_lock);
          callbacks.push_back(cb);
        },
        options);
    std::atomic<bool> stop{false};
    std::thread signalling([&] {
      Figures f;
      while (!stop.load()) {
        rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> cb;
        {
          std::lock_guard<std::mutex> lock(callbacks_lock);
          if (!callbacks.empty()) cb = callbacks.back();
        }
        if (cb) cb->OnStatsDelivered(MakeReport(f));
      }
    });
    std::thread collector([&] {
      StatsEventList out;
      while (!stop.load()) {
        for (const char* module : {"peerconnection", "video_recv_stream", "audio_send_stream", "bwe"}) {
          registry->TickSources(module, module[0] == 'p' ? "sess" : "1001");
          registry->CollectStats(&out, module, "sess");
        }
        StatsAttr attr;
        registry->UpdateModuleSources("network", "shared", &attr);
        out.clear();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A delivery in progress may hold the feed a little longer; it goes
    // with that delivery, on the signalling thread.
    feed.reset();
    stop = true;
    signalling.join();
    collector.join();
    for (const char* module : WebrtcStatistics::ModuleNames()) {
      EXPECT_EQ(registry->SourceCount(module), 0u) << module;
    }
  }
}

// The "connection" source the channel's forwarder queues the selected pair
// into: one entry under the current ufrag, moved (not doubled) by an ICE
// restart, fed by the reports too, and what was queued before a report is
// kept.
TEST(PeerConnectionStatsFeedTest, TheConnectionSourceFollowsTheUfrag) {
  auto registry = std::make_shared<WebrtcStatistics>();
  std::vector<rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>> requests;
  auto request = [&](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> cb) { requests.push_back(cb); };
  std::shared_ptr<PeerConnectionStatsFeed> feed;
  const webrtc::PeerConnectionInterface* feed_pc = nullptr;
  // Only the connection's identity matters to Ensure, given the connection's
  // call (else it reads the call from the connection).
  const auto* pc = reinterpret_cast<const webrtc::PeerConnectionInterface*>(&requests);
  PeerConnectionStatsFeed::Options options = FeedOptions();
  options.send_call = &requests;
  PeerConnectionStatsFeed::Ensure(registry, pc, options, request, &feed, &feed_pc);
  ASSERT_TRUE(feed);
  const std::shared_ptr<StatsSource> source = feed->connection_source();
  ASSERT_TRUE(source);
  EXPECT_EQ(feed->connection_source(), source);
  EXPECT_EQ(registry->SourceCount("connection"), 1u);
  source->PushEvent(MakeConnectionSelectedEvent(1, "", "local a->local b", "a", "b", "first"));

  Figures f;
  requests.back()->OnStatsDelivered(MakeReport(f));
  EXPECT_EQ(registry->SourceCount("connection"), 1u) << "the report feeds the same source";
  std::vector<StatsEvent> events = CollectEvents(*registry, "connection", "ufrag");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "select");
  EXPECT_EQ(events[0].attributes["attr_reason"].asString(), "first");

  // The same connection renegotiated with an ICE restart.
  PeerConnectionStatsFeed::Options restarted = options;
  restarted.ice_ufrag = "ufrag2";
  std::shared_ptr<PeerConnectionStatsFeed> before = feed;
  PeerConnectionStatsFeed::Ensure(registry, pc, restarted, request, &feed, &feed_pc);
  EXPECT_EQ(feed.get(), before.get());
  before.reset();
  EXPECT_EQ(registry->SourceCount("connection"), 1u);
  source->PushEvent(MakeConnectionSelectedEvent(2, "local a->local b", "local c->local d", "c", "d", "restart"));
  EXPECT_TRUE(CollectEvents(*registry, "connection", "ufrag").empty());
  events = CollectEvents(*registry, "connection", "ufrag2");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes["attr_old_connection"].asString(), "local a->local b");
  using Keys = std::vector<std::pair<std::string, std::string>>;
  const Keys keys = feed->Registered();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), Keys::value_type("connection", "ufrag2")), 1);

  feed.reset();
  EXPECT_EQ(registry->SourceCount("connection"), 0u);
}

// Without a ufrag there is no connection source to queue into.
TEST(PeerConnectionStatsFeedTest, NoUfragNoConnectionSource) {
  auto registry = std::make_shared<WebrtcStatistics>();
  PeerConnectionStatsFeed::Options options = FeedOptions();
  options.ice_ufrag.clear();
  auto feed = PeerConnectionStatsFeed::Create(registry, [](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>) {},
                                              options);
  EXPECT_EQ(feed->connection_source(), nullptr);
  EXPECT_EQ(registry->SourceCount("connection"), 0u);
}

}  // namespace
}  // namespace vela::media
