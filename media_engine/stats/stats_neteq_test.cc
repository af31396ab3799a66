/*
 * Feeds synthetic PCMU packets through the statistics wrapper around a real NetEq and checks the
 * reports that the two received-audio sources produce. Rig routes its sources through the
 * process-wide router, while FactoryEngine uses a router of its own, filled by a connection's
 * statistics feed. In both, packets go in, 10 ms frames are pulled while a simulated clock
 * advances, and collecting a module's "stats" event closes its report period, so a later
 * collection covers only what came after. The process-wide router and configuration outlive each
 * test, so tests must leave no route or switch behind.
 */
#include "media_engine/stats/stats_neteq.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/rtp_headers.h"
#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/audio_device/include/fake_audio_device.h"
#include "system_wrappers/include/clock.h"

namespace vela::media {
namespace stats_neteq_test {
namespace {

constexpr uint32_t kSsrc = 0x1234567;
constexpr int kPcmu = 0;
// PCMU carries one byte per sample, so this is also the timestamp step of 160 between consecutive
// packets.
constexpr size_t kPayload = 160;  // 20 ms at 8 kHz
// Size of an RTP header without contributing sources or extensions. It counts towards the reported
// bytes, so one full packet adds 12 + 160 = 172.
constexpr size_t kHeader = 12;

// A real NetEq behind the wrapper, the two sources of one SSRC routed to
// it, and one simulated clock for NetEq and the sources.
struct Rig {
  explicit Rig(bool muted_state = false, const std::string& config_text = "")
      : clock(webrtc::Timestamp::Millis(1000000)), config(CreateNewMvxConfig()) {
    // Goes into this rig's own configuration, before the sources are made, so the settings hold
    // from their construction on and do not touch the process's configuration.
    if (!config_text.empty()) config->UpdateConfig(config_text);
    registry.SetEventObserver(&items);
    MakeSources();
    webrtc::NetEq::Config c;
    c.sample_rate_hz = 8000;
    c.enable_muted_state = muted_state;
    // The factory is a temporary that is gone after this statement, so the jitter buffer has to
    // work without it. The router and the clock it uses do live on.
    neteq = StatsNetEqFactory(nullptr, &router).CreateNetEq(c, webrtc::CreateBuiltinAudioDecoderFactory(), &clock);
    neteq->SetCodecs({{kPcmu, webrtc::SdpAudioFormat("pcmu", 8000, 1)}});
  }
  ~Rig() {
    // The jitter buffer goes while its sources are still routed. LifetimeEitherSideMayGoFirst
    // covers the opposite order.
    neteq.reset();
    DropSources();
    // The recorder is declared after the registry and is therefore destroyed before it, so the
    // registry must let go of its address first.
    registry.SetEventObserver(nullptr);
  }
  void MakeSources() {
    // Captures the rig's address, so a Rig must stay where it was built as long as its sources
    // live. Sharing the clock with NetEq is what makes reported intervals and durations exact.
    auto now = [this] { return clock.TimeInMilliseconds(); };
    stream = std::make_shared<AudioRecvStreamStatsSource>(&registry, config, now);
    quality = std::make_shared<AudioNetEQStatsSource>(&registry, config, now);
    stream->RegisterStatsSource(std::to_string(kSsrc));
    quality->RegisterStatsSource(std::to_string(kSsrc));
    router.Add(kSsrc, stream, quality);
  }
  void DropSources() {
    // Makes a repeated call harmless, since the destructor calls this even after a test has done
    // so. Both sources are set and cleared together, so testing one is enough.
    if (!stream) return;
    // Must come before the resets: the router drops the route only if it still leads to this very
    // stream source.
    router.Remove(kSsrc, stream.get());
    stream->DeregisterStatsSource();
    quality->DeregisterStatsSource();
    stream.reset();
    quality.reset();
  }
  webrtc::RTPHeader Header(uint16_t seq, uint32_t ts) const {
    webrtc::RTPHeader h;
    h.payloadType = kPcmu;
    h.sequenceNumber = seq;
    h.timestamp = ts;
    h.ssrc = kSsrc;
    h.headerLength = kHeader;
    return h;
  }
  // Returns NetEq's own result, which Stream and several tests leave unchecked because the counts
  // must hold even for packets NetEq may refuse. The payload is constant filler; no test here
  // looks at the sound.
  int Insert(uint16_t seq, uint32_t ts, size_t payload = kPayload) {
    const std::vector<uint8_t> bytes(payload, 0x55);
    return neteq->InsertPacket(Header(seq, ts), bytes);
  }
  // Pulls 10 ms of audio per 10 ms of clock, `ms` long.
  void Play(int ms) {
    // Lengths that are not a multiple of 10 round up: 15 would pull two frames.
    for (int t = 0; t < ms; t += 10) {
      webrtc::AudioFrame frame;
      bool muted = false;
      // A failure here leaves only Play, not the calling test, which then carries on with less
      // audio played.
      ASSERT_EQ(neteq->GetAudio(&frame, &muted), webrtc::NetEq::kOK);
      clock.AdvanceTimeMilliseconds(10);
    }
  }
  // Packets every 20 ms from `first` for `count` packets, except `skip`,
  // played out as they arrive.
  void Stream(uint16_t first, int count, const std::set<uint16_t>& skip = {}) {
    for (int i = 0; i < count; ++i) {
      const uint16_t seq = static_cast<uint16_t>(first + i);
      // The timestamp follows from the sequence number, so a skipped packet also leaves a 20 ms
      // hole in media time. Playout still advances below, which is what makes NetEq conceal the
      // hole.
      if (!skip.count(seq)) Insert(seq, static_cast<uint32_t>(seq) * 160);
      Play(20);
    }
  }
  // Returns the attributes of the last "stats" event and, through `all`, hands over every event
  // collected, such as the "frozen" ones. Calling it ends the module's current period, which some
  // tests do merely to discard earlier figures.
  Json::Value Collect(const char* module, std::vector<StatsEvent>* all = nullptr) {
    registry.StartSources(module, std::to_string(kSsrc));
    std::vector<StatsEvent> events = CollectEvents(registry, module, std::to_string(kSsrc));
    Json::Value stats;
    for (const StatsEvent& e : events) {
      if (e.event == "stats") stats = e.attributes;
    }
    // Moves the list away, so it has to follow the scan above.
    if (all) *all = std::move(events);
    // Not fatal: without a report the caller gets a null value, whose fields read as 0, and its
    // own expectations go on to run.
    EXPECT_FALSE(stats.isNull()) << module;
    return stats;
  }

  webrtc::SimulatedClock clock;
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  StatsItemRecorder items;
  // Shared by every test in the process, so a route left behind here would be found by the next
  // test that uses kSsrc.
  AudioRecvStatsRouter& router = AudioRecvStatsRouter::Instance();
  std::shared_ptr<AudioRecvStreamStatsSource> stream;
  std::shared_ptr<AudioNetEQStatsSource> quality;
  // Declared after the clock it reads, so that it could never outlive it, even without the
  // explicit reset in the destructor.
  std::unique_ptr<webrtc::NetEq> neteq;
};

// Of packets 1 to 100, 98 arrive. Number 42 follows 39 after three 20 ms steps, hence the longest
// interval of 60. The loss is 2 of 100, which is 0.02 for the stream source and 32768 / 100 = 327
// in Q14 with integer division for the quality source.
TEST(StatsNetEqTest, ExactDropsBytesAndRatesThroughTheRealJitterBuffer) {
  Rig rig;
  rig.Stream(1, 100, {40, 41});
  const Json::Value recv = rig.Collect(AudioRecvStreamStatsSource::kModule);
  EXPECT_EQ(recv["attr_packets"].asUInt(), 98u);
  EXPECT_EQ(recv["attr_bytes"].asUInt(), 98u * (kHeader + kPayload));
  EXPECT_FLOAT_EQ(recv["attr_recv_lossrate"].asFloat(), 1.0f - 98.0f / 100);
  EXPECT_EQ(recv["attr_max_interval"].asInt(), 60);
  EXPECT_GE(recv["attr_delay_estimate"].asInt(), 0) << "the wrapper is the stream's channel";
  const Json::Value q = rig.Collect(AudioNetEQStatsSource::kModule);
  // 2 of 100 expected: Q14 of 2/100.
  EXPECT_EQ(q["attr_packet_seq_lossrate"].asInt(), 2 * 16384 / 100);
  // Only a lower bound, because the total also adds packets that NetEq discarded.
  EXPECT_GE(q["attr_packet_lossrate"].asInt(), q["attr_packet_seq_lossrate"].asInt());
  EXPECT_EQ(q["attr_max_continue_loss_packets"].asInt(), 2);
  EXPECT_GT(q["attr_expand_rate"].asInt(), 0) << "the two lost packets were concealed";
  EXPECT_LE(q["attr_audio_smooth_level"].asInt(), 4);
  // The next period starts clean.
  rig.Stream(101, 50);
  const Json::Value next = rig.Collect(AudioNetEQStatsSource::kModule);
  EXPECT_EQ(next["attr_packet_seq_lossrate"].asInt(), 0);
  EXPECT_EQ(next["attr_max_continue_loss_packets"].asInt(), 0);
}

// A device reporting a fixed playout delay, or failing to report one.
class DelayDevice : public webrtc::FakeAudioDeviceModule {
 public:
  DelayDevice(uint16_t delay_ms, int32_t rc) : delay_ms_(delay_ms), rc_(rc) {}
  // Writes the delay even when it returns an error, so the failing case shows that the return code
  // decides, not the value left in the output.
  int32_t PlayoutDelay(uint16_t* delay_ms) const override {
    *delay_ms = delay_ms_;
    return rc_;
  }

 private:
  const uint16_t delay_ms_;
  const int32_t rc_;
};

// The sum is checked against NetEq's own filtered delay instead of a fixed number. No sources are
// routed here, so the estimate must not depend on having any.
TEST(StatsNetEqTest, DelayEstimateAddsTheDevicePlayoutDelay) {
  struct Case {
    const char* name;
    bool device;
    uint16_t delay_ms;
    int32_t rc;
    int added_ms;
  };
  const Case cases[] = {
      {"device reports 45 ms", true, 45, 0, 45},
      {"device fails to report", true, 45, -1, 0},
      {"no device", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::SimulatedClock clock(webrtc::Timestamp::Millis(1000000));
    DelayDevice device(c.delay_ms, c.rc);
    StatsNetEqFactory factory(nullptr, &AudioRecvStatsRouter::Instance(), DevicePlayoutDelay(c.device ? &device : nullptr));
    webrtc::NetEq::Config config;
    config.sample_rate_hz = 8000;
    std::unique_ptr<webrtc::NetEq> neteq =
        factory.CreateNetEq(config, webrtc::CreateBuiltinAudioDecoderFactory(), &clock);
    neteq->SetCodecs({{kPcmu, webrtc::SdpAudioFormat("pcmu", 8000, 1)}});
    // A few hundred ms of packets so the jitter buffer's own figure is not 0.
    const std::vector<uint8_t> payload(kPayload, 0x55);
    for (uint16_t seq = 0; seq < 30; ++seq) {
      webrtc::RTPHeader h;
      h.payloadType = kPcmu;
      h.sequenceNumber = seq;
      h.timestamp = seq * 160u;
      h.ssrc = kSsrc;
      h.headerLength = kHeader;
      ASSERT_EQ(neteq->InsertPacket(h, payload), 0);
      // Seven of the 30 packets (3, 7, up to 27) go in without a pull, so 600 ms are inserted, 460
      // ms played and up to 140 ms left waiting.
      if (seq % 4 == 3) continue;  // let the buffer hold some audio
      for (int i = 0; i < 2; ++i) {
        webrtc::AudioFrame frame;
        bool muted = false;
        ASSERT_EQ(neteq->GetAudio(&frame, &muted), webrtc::NetEq::kOK);
        clock.AdvanceTimeMilliseconds(10);
      }
    }
    // The estimate belongs to the sources' channel interface, not to webrtc::NetEq. The cast holds
    // because this factory wraps every jitter buffer it makes.
    auto* wrapper = static_cast<StatsNetEq*>(neteq.get());
    // Read directly before the estimate, with no packet or pull in between, so both see the same
    // buffer state.
    const int filtered = neteq->FilteredCurrentDelayMs();
    EXPECT_GT(filtered, 0);
    EXPECT_EQ(wrapper->GetDelayEstimate(), filtered + c.added_ms);
  }
}

TEST(StatsNetEqTest, FreezesMatchTheInterruptionCounters) {
  Rig rig;
  rig.Stream(1, 50);
  rig.Collect(AudioNetEQStatsSource::kModule);
  // 400 ms without packets while playout goes on, then the stream resumes.
  rig.Play(400);
  // The 400 ms of silence stand for 20 packets, 51 to 70. Resuming at 71 keeps sequence numbers
  // and timestamps in step with the clock.
  rig.Stream(71, 50);
  const webrtc::NetEqLifetimeStatistics life = rig.neteq->GetLifetimeStatistics();
  ASSERT_EQ(life.interruption_count, 1);
  std::vector<StatsEvent> events;
  const Json::Value q = rig.Collect(AudioNetEQStatsSource::kModule, &events);
  // The lifetime total can be compared with one period's figure only because this is the sole
  // interruption since the start.
  EXPECT_EQ(q["attr_frozen_time"].asInt(), life.total_interruption_duration_ms);
  int frozen = 0;
  for (const StatsEvent& e : events) {
    if (e.event != "frozen") continue;
    ++frozen;
    EXPECT_EQ(e.attributes["attr_frozen_duration"].asInt(), life.total_interruption_duration_ms);
    // Wall-clock ns since the epoch, not the jitter buffer's clock.
    EXPECT_GT(e.create_time, int64_t{1600000000} * 1000000000);
  }
  EXPECT_EQ(frozen, 1);
  EXPECT_LE(q["attr_audio_smooth_level"].asInt(), 3);
}

TEST(StatsNetEqTest, MutedOutputCountsAsAddedZeros) {
  Rig rig(/*muted_state=*/true);
  rig.Stream(1, 20);
  rig.Collect(AudioNetEQStatsSource::kModule);
  // Long enough without packets for NetEq to fade its concealment out and enter the muted state
  // enabled above.
  rig.Play(3000);
  const Json::Value q = rig.Collect(AudioNetEQStatsSource::kModule);
  EXPECT_GT(q["attr_add_zero_samples"].asUInt(), 0u);
  EXPECT_EQ(q["attr_add_zero_samples"].asUInt() % 80, 0u) << "whole 10 ms frames at 8 kHz";
}

TEST(StatsNetEqTest, TimestampsJumpingHalfTheRangeNeitherAbortNorStopTheCounts) {
  Rig rig;
  for (int i = 0; i < 300; ++i) {
    const uint32_t ts = (i % 2 ? 0x80000000u : 0u) + static_cast<uint32_t>(i) * 160;
    // Taking off half the range wraps modulo 2^32, so it flips the top bit. Packets 1 to 3
    // (counting i) lie in the upper half, 4 to 6 in the lower, and so on: every third step jumps
    // by 2^31 + 160.
    rig.Insert(static_cast<uint16_t>(i + 1), i % 3 == 2 ? ts - 0x80000000u : ts);
    rig.Play(20);
  }
  const Json::Value recv = rig.Collect(AudioRecvStreamStatsSource::kModule);
  EXPECT_EQ(recv["attr_packets"].asUInt(), 300u);
  EXPECT_EQ(recv["attr_bytes"].asUInt(), 300u * (kHeader + kPayload));
  EXPECT_TRUE(recv["attr_max_jitter"].isInt());
  rig.Collect(AudioNetEQStatsSource::kModule);
  // Playout continues normally afterwards.
  rig.Stream(400, 20);
  EXPECT_EQ(rig.Collect(AudioRecvStreamStatsSource::kModule)["attr_packets"].asUInt(), 20u);
}

// The packets count although no codec is registered for their payload type; only the jitter
// figure, which needs the clock rate, stays without samples.
TEST(StatsNetEqTest, UnknownPayloadTypeWarnsWithoutDividing) {
  Rig rig;
  rig.neteq->SetCodecs({});  // no clock rate known
  for (uint16_t s = 1; s <= 10; ++s) rig.Insert(s, s * 160u);
  const Json::Value recv = rig.Collect(AudioRecvStreamStatsSource::kModule);
  EXPECT_EQ(recv["attr_packets"].asUInt(), 10u);
  EXPECT_EQ(recv["attr_max_jitter"].asInt(), -400) << "no sample without a rate";
}

TEST(StatsNetEqTest, TenMinutesWithoutCollectionKeepEveryListBounded) {
  Rig rig(false, R"({"simultaneousInterpretationConfig":{"enVadDetailStats":true}})");
  // The frame flags need both this switch and the configuration text above.
  rig.quality->EnableVadNotifier("s", true);
  // 10 minutes of 20 ms packets, 240 ms of them missing every 2 s: an
  // interruption each time, one voice flag per frame, nothing collected.
  uint16_t seq = 1;
  for (int second = 0; second < 600; second += 2) {
    std::set<uint16_t> skip;
    // Skips 12 of each 100 packets, leaving 88, with the gap in the middle so that normal audio
    // surrounds it. The numbers end at 30000, so the sequence never wraps.
    for (int i = 0; i < 12; ++i) skip.insert(static_cast<uint16_t>(seq + 50 + i));
    rig.Stream(seq, 100, skip);
    seq = static_cast<uint16_t>(seq + 100);
  }
  // Makes sure there were at least twice as many freezes as the 100 expected below, so that the
  // limit is really reached.
  ASSERT_GE(rig.neteq->GetLifetimeStatistics().interruption_count, 200);
  std::vector<StatsEvent> events;
  const Json::Value q = rig.Collect(AudioNetEQStatsSource::kModule, &events);
  int frozen = 0;
  for (const StatsEvent& e : events) frozen += e.event == "frozen";
  EXPECT_EQ(frozen, 100) << "the freezes kept between reports";
  // The newest 1000 frame flags: 250 digits and 24 blanks.
  EXPECT_EQ(q["attr_audio_frame_vad_details"].asString().size(), 274u);
  const Json::Value recv = rig.Collect(AudioRecvStreamStatsSource::kModule);
  EXPECT_EQ(recv["attr_packets"].asUInt(), 300u * 88);
}

TEST(StatsNetEqTest, LifetimeEitherSideMayGoFirst) {
  {
    // The jitter buffer goes first: the sources lose their channel.
    Rig rig;
    rig.Stream(1, 10);
    rig.neteq.reset();
    // With the jitter buffer gone there is no channel to ask, and the estimate reads -1 while the
    // rest of the report still comes.
    EXPECT_EQ(rig.Collect(AudioRecvStreamStatsSource::kModule)["attr_delay_estimate"].asInt(), -1);
    EXPECT_EQ(rig.Collect(AudioNetEQStatsSource::kModule)["attr_duration_ms"].asInt(), 200);
  }
  {
    // The sources go first (the connection closed): playout carries on, and
    // new sources of the same SSRC are found again.
    Rig rig;
    rig.Stream(1, 10);
    rig.DropSources();
    EXPECT_EQ(rig.router.Find(kSsrc).stream, nullptr);
    // Nobody counts these ten packets: the sources made next report only 21 to 30.
    rig.Stream(11, 10);
    rig.MakeSources();
    rig.Stream(21, 10);
    EXPECT_EQ(rig.Collect(AudioRecvStreamStatsSource::kModule)["attr_packets"].asUInt(), 10u);
  }
  EXPECT_EQ(AudioRecvStatsRouter::Instance().RouteCount(), 0u);
}

TEST(StatsNetEqTest, ManyCallCyclesLeaveNoRoutesOrRegistrations) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    Rig rig;
    rig.Stream(static_cast<uint16_t>(cycle * 100), 5);
    rig.Collect(AudioNetEQStatsSource::kModule);
  }
  EXPECT_EQ(AudioRecvStatsRouter::Instance().RouteCount(), 0u);
}

// One engine of a process: its registry, its media factory's routes, a
// connection's statistics feed routing into them and a jitter buffer of that
// factory, on a simulated clock.
struct FactoryEngine {
  FactoryEngine()
      : clock(webrtc::Timestamp::Millis(1000000)),
        registry(std::make_shared<WebrtcStatistics>()),
        routes(std::make_shared<ReceiveStatsRoutes>()) {
    PeerConnectionStatsFeed::Options options;
    options.session_id = "sess";
    options.min_request_interval_ms = 0;
    options.routes = routes;
    feed = PeerConnectionStatsFeed::Create(
        registry, [this](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> cb) { requests.push_back(cb); },
        options);
    webrtc::NetEq::Config c;
    c.sample_rate_hz = 8000;
    // The factory gets a plain pointer to the audio router, and passing `routes` again as owner
    // keeps that router alive.
    factory = std::make_unique<StatsNetEqFactory>(nullptr, &routes->audio, nullptr, routes);
    neteq = factory->CreateNetEq(c, webrtc::CreateBuiltinAudioDecoderFactory(), &clock);
    neteq->SetCodecs({{kPcmu, webrtc::SdpAudioFormat("pcmu", 8000, 1)}});
  }
  // A report showing the received and the sent audio stream, both kSsrc.
  void DeliverReport() {
    auto report = webrtc::RTCStatsReport::Create(1);
    auto in = std::make_unique<webrtc::RTCInboundRTPStreamStats>("in-audio", 1);
    in->ssrc = kSsrc;
    in->kind = "audio";
    report->AddStats(std::move(in));
    auto out = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("out-audio", 1);
    out->ssrc = kSsrc;
    out->kind = "audio";
    out->bytes_sent = 100u;
    report->AddStats(std::move(out));
    ASSERT_FALSE(requests.empty());
    // Answers the latest request. The feed makes the sources and routes for the SSRCs it sees in
    // the report, so this has to precede any counted packet.
    requests.back()->OnStatsDelivered(report);
  }
  void Stream(uint16_t first, int count) {
    for (int i = 0; i < count; ++i) {
      webrtc::RTPHeader h;
      h.payloadType = kPcmu;
      h.sequenceNumber = static_cast<uint16_t>(first + i);
      h.timestamp = static_cast<uint32_t>(first + i) * 160;
      h.ssrc = kSsrc;
      h.headerLength = kHeader;
      const std::vector<uint8_t> bytes(kPayload, 0x55);
      ASSERT_EQ(neteq->InsertPacket(h, bytes), 0);
      for (int t = 0; t < 20; t += 10) {
        webrtc::AudioFrame frame;
        bool muted = false;
        ASSERT_EQ(neteq->GetAudio(&frame, &muted), webrtc::NetEq::kOK);
        clock.AdvanceTimeMilliseconds(10);
      }
    }
  }
  Json::Value Collect(const char* module) {
    registry->StartSources(module, std::to_string(kSsrc));
    Json::Value stats;
    for (const StatsEvent& e : CollectEvents(*registry, module, std::to_string(kSsrc))) {
      if (e.event == "stats") stats = e.attributes;
    }
    EXPECT_FALSE(stats.isNull()) << module;
    return stats;
  }

  webrtc::SimulatedClock clock;
  std::shared_ptr<WebrtcStatistics> registry;
  std::shared_ptr<ReceiveStatsRoutes> routes;
  std::vector<rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>> requests;
  std::shared_ptr<PeerConnectionStatsFeed> feed;
  std::unique_ptr<StatsNetEqFactory> factory;
  std::unique_ptr<webrtc::NetEq> neteq;
};

// Two engines of one process receive the same SSRC: each factory's jitter
// buffer feeds only its own engine's sources, whichever connection showed
// the stream last, and each feed routes its uplink source into its own
// factory's event-log router, none into the process's.
TEST(StatsNetEqFactoryTest, TwoFactoriesOfOneProcessNeverMixOneSsrc) {
  // This configuration belongs to the whole process, so it is switched back at the end, after both
  // engines are gone.
  GetMvxConfig()->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":true}})");
  {
    FactoryEngine first, second;
    first.DeliverReport();
    second.DeliverReport();
    first.Stream(1, 30);
    // Deliberately far from the first engine's numbers: were these packets to reach its sources,
    // the step from 30 to 500 would show up as a long loss.
    second.Stream(500, 12);
    first.Stream(31, 10);
    EXPECT_EQ(first.Collect(AudioRecvStreamStatsSource::kModule)["attr_packets"].asUInt(), 40u);
    EXPECT_EQ(second.Collect(AudioRecvStreamStatsSource::kModule)["attr_packets"].asUInt(), 12u);
    EXPECT_EQ(first.Collect(AudioNetEQStatsSource::kModule)["attr_max_continue_loss_packets"].asInt(), 0)
        << "the other engine's sequence numbers reached this one";
    for (FactoryEngine* e : {&first, &second}) {
      EXPECT_EQ(e->routes->audio.RouteCount(), 1u);
      EXPECT_TRUE(e->routes->uplink.Find(kSsrc));
    }
    EXPECT_NE(first.routes->uplink.Find(kSsrc), second.routes->uplink.Find(kSsrc));
    EXPECT_EQ(AudioRecvStatsRouter::Instance().RouteCount(), 0u);
    EXPECT_TRUE(AudioUplinkRttRouter::Instance().empty());
    // One engine's connection goes: the other's route stays.
    first.feed.reset();
    EXPECT_EQ(first.routes->audio.RouteCount(), 0u);
    EXPECT_EQ(second.routes->audio.RouteCount(), 1u);
    second.Stream(512, 5);
    EXPECT_EQ(second.Collect(AudioRecvStreamStatsSource::kModule)["attr_packets"].asUInt(), 5u);
  }
  GetMvxConfig()->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":false}})");
}

TEST(AudioReceiverSourcesTest, RegistersAndRoutesEachSsrcUntilRemoved) {
  WebrtcStatistics registry;
  auto& router = AudioRecvStatsRouter::Instance();
  {
    AudioReceiverSources sources(&registry);
    sources.Ensure(1002);
    // The repeated call must not register or route a second pair, hence the counts of 2 for two
    // SSRCs.
    sources.Ensure(1002);
    sources.Ensure(1003);
    EXPECT_EQ(registry.SourceCount(AudioRecvStreamStatsSource::kModule), 2u);
    EXPECT_EQ(registry.SourceCount(AudioNetEQStatsSource::kModule), 2u);
    const AudioRecvStatsRouter::Sources routed = router.Find(1002);
    ASSERT_NE(routed.stream, nullptr);
    ASSERT_NE(routed.neteq, nullptr);
    EXPECT_EQ(routed.stream->id(), "1002");
    sources.Remove(1002);
    EXPECT_EQ(router.Find(1002).stream, nullptr);
    EXPECT_EQ(registry.SourceCount(AudioRecvStreamStatsSource::kModule), 1u);
    EXPECT_EQ(sources.Ssrcs(), std::vector<uint32_t>{1003});
  }
  EXPECT_EQ(registry.SourceCount(AudioRecvStreamStatsSource::kModule), 0u);
  EXPECT_EQ(registry.SourceCount(AudioNetEQStatsSource::kModule), 0u);
  EXPECT_EQ(router.RouteCount(), 0u);
}

TEST(AudioRecvStatsRouterTest, VoiceSwitchReachesSourcesRoutedBeforeOrAfterIt) {
  WebrtcStatistics registry;
  StatsItemRecorder items;
  registry.SetEventObserver(&items);
  auto& router = AudioRecvStatsRouter::Instance();
  auto voiced_frames = [&](uint32_t ssrc) {
    webrtc::AudioFrame frame;
    frame.UpdateFrame(0, nullptr, 80, 8000, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, 1);
    // Two voiced frames in a row are expected to yield one notification, not one per frame.
    for (int i = 0; i < 2; ++i) router.Find(ssrc).neteq->OnPlayoutFrame(frame, false);
    std::vector<std::string> extras;
    // Take empties the recorder, so each call sees only the notifications its own frames caused.
    for (const StatsItem& item : items.Take()) {
      if (item.code == 18103) extras.push_back(item.extra);
    }
    return extras;
  };
  {
    AudioReceiverSources sources(&registry);
    // Switched on before the stream's sources exist.
    router.SetVadNotifier(2001, "early", true);
    sources.Ensure(2001);
    EXPECT_EQ(voiced_frames(2001), std::vector<std::string>{R"({"session_id":"early","vad":1})"});
    // Switched on after; another SSRC's switch stays its own.
    sources.Ensure(2002);
    EXPECT_TRUE(voiced_frames(2002).empty());
    router.SetVadNotifier(2002, "late", true);
    EXPECT_EQ(voiced_frames(2002), std::vector<std::string>{R"({"session_id":"late","vad":1})"});
    // The router remembers a switch per SSRC independently of its sources, so leaving it on would
    // carry over to later tests.
    router.SetVadNotifier(2001, "early", false);
    router.SetVadNotifier(2002, "late", false);
    // Off, and new sources of the SSRC start off too.
    sources.Remove(2001);
    sources.Ensure(2001);
    EXPECT_TRUE(voiced_frames(2001).empty());
  }
  registry.SetEventObserver(nullptr);
}

}  // namespace
}  // namespace stats_neteq_test
}  // namespace vela::media
