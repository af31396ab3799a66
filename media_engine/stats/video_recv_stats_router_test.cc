/*
 * Checks how received packets, assembled frames and receiver events become the statistics of one
 * video stream, at three depths. Some tests call a private router directly, some log RTP, RTCP and
 * stream configuration events that reach the router through StatsRtcEventLog, and the last ones
 * run WebRTC's own stream receiver, whose hooks reach the process router. In each the sources of
 * kSsrc are made before anything is fed, because a call for an SSRC without a route leaves no
 * figures. Results are read back by collecting the stream's events from the registry and comparing
 * attributes worked out by hand from the input.
 */
#include "media_engine/stats/video_recv_stats_router.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <optional>
#include <string>
#include <vector>

#include "api/rtp_packet_infos.h"
#include "api/video/i420_buffer.h"
#include "logging/rtc_event_log/events/rtc_event_rtcp_packet_outgoing.h"
#include "logging/rtc_event_log/events/rtc_event_rtp_packet_incoming.h"
#include "logging/rtc_event_log/events/rtc_event_video_receive_stream_config.h"
#include "logging/rtc_event_log/rtc_stream_config.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/stats/stats_event_log.h"
#include "modules/rtp_rtcp/source/rtcp_packet/fir.h"
#include "modules/rtp_rtcp/source/rtcp_packet/pli.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "api/transport/field_trial_based_config.h"
#include "call/rtp_packet_sink_interface.h"
#include "modules/rtp_rtcp/include/receive_statistics.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
#include "rtc_base/thread.h"
#include "system_wrappers/include/clock.h"
#include "video/rtp_video_stream_receiver2.h"

namespace vela::media {
namespace video_recv_router_test {
namespace {

constexpr uint32_t kSsrc = 4000;

// A registry and a router of its own for each test, so that no counts or routes pass between tests
// through the process router. Ensure makes the sources and the route, so the stream can be fed as
// soon as the rig exists.
struct Rig {
  Rig() : sources(&registry, &router) { sources.Ensure(kSsrc); }
  // Takes the attributes of the first "stats" event of a fresh collection. Collecting closes the
  // period for counts such as the dropped frames, so a test that reads twice sees in the second
  // result only what came in between.
  Json::Value Stats() {
    for (StatsEvent& e : CollectEvents(registry, VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc))) {
      if (e.event == "stats") return e.attributes;
    }
    ADD_FAILURE() << "no stats";
    return {};
  }
  // The sources hold pointers to the registry and the router, so they are declared last: members
  // are destroyed in reverse order, and the sources go while both still stand.
  WebrtcStatistics registry;
  VideoRecvStatsRouter router;
  VideoReceiverSources sources;
};

TEST(VideoRecvStatsRouterTest, LossFromSequenceNumbersAndBytesPerStream) {
  struct Packet {
    uint16_t seq;
    bool rtx;
    bool fec = false;
  };
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    uint32_t packets_counted;
    int fraction_lost;  // of 255
  };
  // The expected loss is lost * 255 / expected in whole numbers, where expected runs from the
  // first to the highest sequence number, both included. With 3 and 7 missing from 1 to 10 it is 2
  // * 255 / 10 = 51. Across the wrap, 65534, 65535 and 1 span four numbers with 0 missing, so 255
  // / 4 = 63. In the FEC case 1 to 5 are expected and only 4 is missing, which gives 51, while
  // just 1 and 3 count as media packets.
  const Case cases[] = {
      {"in order", {{10, false}, {11, false}, {12, false}}, 3, 0},
      {"two dropped of ten", {{1, false}, {2, false}, {4, false}, {5, false}, {6, false}, {8, false}, {9, false},
                              {10, false}},
       8, 2 * 255 / 10},
      {"across the wrap", {{65534, false}, {65535, false}, {1, false}}, 3, 255 / 4},
      {"a late packet is not lost", {{1, false}, {3, false}, {2, false}, {4, false}}, 4, 0},
      {"late, then a real loss", {{1, false}, {3, false}, {2, false}, {5, false}}, 4, 255 / 5},
      {"retransmissions are apart", {{1, false}, {3, false}, {2, true}, {4, false}}, 3, 255 / 4},
      // FEC shares the stream's numbers: no loss, but no media packet either.
      {"FEC apart, in the sequence", {{1, false}, {2, false, true}, {3, false}, {5, false, true}}, 2, 255 / 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case: the route keeps the highest number and the packet counts, so
    // numbers starting again at 1 would otherwise be judged against the case before.
    Rig rig;
    uint32_t media_bytes = 0, rtx_bytes = 0, fec_bytes = 0;
    for (const Packet& p : c.packets) {
      // The byte counters take header, payload and padding together: 12 + 1000 = 1012 for media,
      // 12 + 1000 + 2 = 1014 for a retransmission and 12 + 300 = 312 for FEC. Each sum goes to one
      // of the three totals, so a packet booked under the wrong kind shows in two of them.
      rig.router.OnRtpPacket(kSsrc, p.rtx, p.seq, 12, p.fec ? 300 : 1000, p.rtx ? 2 : 0, 5000, p.fec);
      (p.rtx ? rtx_bytes : p.fec ? fec_bytes : media_bytes) += p.rtx ? 1014 : p.fec ? 312 : 1012;
    }
    const Json::Value s = rig.Stats();
    EXPECT_EQ(s["attr_packets"].asUInt(), c.packets_counted);
    EXPECT_EQ(s["attr_bytes"].asUInt(), media_bytes);
    EXPECT_EQ(s["attr_nack_bytes"].asUInt(), rtx_bytes);
    EXPECT_EQ(s["attr_fec_bytes"].asUInt(), fec_bytes);
    EXPECT_EQ(s["attr_fraction_lost"].asInt(), c.fraction_lost);
  }
}

TEST(VideoRecvStatsRouterTest, RoutesGoWithTheirSourcesAndKeyFrameRequestsCount) {
  Rig rig;
  EXPECT_EQ(rig.router.RouteCount(), 1u);
  rig.router.OnKeyFrameRequest(kSsrc);
  // A neighbouring SSRC without a route: neither this request nor the packet after it may create a
  // route or add to the figures of kSsrc.
  rig.router.OnKeyFrameRequest(kSsrc + 1);  // not routed
  rig.router.OnRtpPacket(kSsrc + 1, false, 1, 12, 100, 0, 1);
  EXPECT_EQ(rig.Stats()["attr_key_frame_request"].asUInt(), 1u);
  rig.sources.Remove(kSsrc);
  EXPECT_EQ(rig.router.RouteCount(), 0u);
  // empty() reads an atomic count without the lock, so it is checked beside RouteCount(): the
  // count has to fall to zero with the last route.
  EXPECT_TRUE(rig.router.empty());
  rig.router.OnRtpPacket(kSsrc, false, 1, 12, 100, 0, 1);  // no route, nothing fed
}

}  // namespace
}  // namespace video_recv_router_test
}  // namespace vela::media

namespace vela::media {
namespace video_recv_router_test {
namespace {

constexpr uint32_t kRtx = 4001;

// `red_block`: the payload is RED (type 98) whose first byte is this.
std::unique_ptr<webrtc::RtcEventRtpPacketIncoming> Rtp(uint32_t ssrc, uint16_t seq, size_t payload,
                                                       std::optional<uint8_t> red_block = std::nullopt) {
  // The header has no extensions and no contributing sources, so it is 12 bytes long, and a
  // payload of 1000 counts as 1012 in the expectations.
  webrtc::RtpPacketReceived packet;
  packet.SetSsrc(ssrc);
  packet.SetSequenceNumber(seq);
  packet.SetPayloadType(red_block ? 98 : 96);
  uint8_t* data = packet.AllocatePayload(payload);
  // An empty RED payload has no first byte to write, so the block type is left out there even when
  // the case names one.
  if (red_block && payload > 0) data[0] = *red_block;
  return std::make_unique<webrtc::RtcEventRtpPacketIncoming>(packet);
}

std::unique_ptr<webrtc::RtcEventRtcpPacketOutgoing> Rtcp(const webrtc::rtcp::RtcpPacket& packet) {
  const rtc::Buffer built = packet.Build();
  return std::make_unique<webrtc::RtcEventRtcpPacketOutgoing>(rtc::ArrayView<const uint8_t>(built));
}

TEST(StatsRtcEventLogVideoTest, PacketsOfTheStreamAndItsRetransmissionsAndKeyFrameRequests) {
  Rig rig;
  AudioUplinkRttRouter uplink;
  // The clock is fixed at 9000 ms, so nothing depends on the machine's time, and the log is given
  // the rig's router instead of the process's.
  StatsRtcEventLog log(&uplink, [] { return int64_t{9000}; }, &rig.router);
  auto config = std::make_unique<webrtc::rtclog::StreamConfig>();
  config->remote_ssrc = kSsrc;
  config->rtx_ssrc = kRtx;
  // The configuration is logged before the packets because it is what ties kRtx to kSsrc. Without
  // that link the packet on 4001 would belong to no known stream and its bytes would be missing
  // from attr_nack_bytes.
  log.Log(std::make_unique<webrtc::RtcEventVideoReceiveStreamConfig>(std::move(config)));
  log.Log(Rtp(kSsrc, 1, 1000));
  log.Log(Rtp(kSsrc, 3, 1000));
  log.Log(Rtp(kRtx, 77, 500));  // the retransmission of 2
  log.Log(Rtp(kSsrc + 5, 1, 1000));  // not routed
  webrtc::rtcp::Pli pli;
  pli.SetSenderSsrc(1);
  pli.SetMediaSsrc(kSsrc);
  log.Log(Rtcp(pli));
  webrtc::rtcp::Fir fir;
  fir.SetSenderSsrc(1);
  fir.AddRequestTo(kSsrc, 1);
  // One FIR can name several streams, so its entries are matched one by one: the entry for kSsrc
  // counts and this one, which has no route, does not.
  fir.AddRequestTo(kSsrc + 5, 1);
  log.Log(Rtcp(fir));
  std::vector<StatsEvent> events =
      CollectEvents(rig.registry, VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc));
  Json::Value s;
  std::vector<std::string> names;
  for (const StatsEvent& e : events) {
    if (e.event == "stats") s = e.attributes;
    names.push_back(e.event);
  }
  EXPECT_EQ(s["attr_packets"].asUInt(), 2u);
  // Two packets of 12 + 1000 bytes. The retransmission has 12 + 500 = 512 bytes and is kept out of
  // this sum.
  EXPECT_EQ(s["attr_bytes"].asUInt(), 2024u);
  EXPECT_EQ(s["attr_nack_bytes"].asUInt(), 512u);
  // Numbers 1 to 3 are expected and 2 never came on the stream itself, so the loss is 255 / 3 =
  // 85. Number 77 belongs to the retransmission stream's own numbering and must not touch this
  // sequence.
  EXPECT_EQ(s["attr_fraction_lost"].asInt(), 255 / 3) << "loss before retransmission";
  // One from the PLI and one from the FIR entry for kSsrc.
  EXPECT_EQ(s["attr_key_frame_request"].asUInt(), 2u);
  EXPECT_NE(std::find(names.begin(), names.end(), "first_packet"), names.end());
}

// RED on the stream's own SSRC: the block's payload type tells media (one of
// the stream's codecs) from ULPFEC; without the stream's codecs nothing is
// taken for FEC.
TEST(StatsRtcEventLogVideoTest, RedBlocksOfFecCountApartFromMedia) {
  struct Case {
    const char* name;
    bool codecs_known;
    std::optional<uint8_t> red_block;  // none: plain VP8 (96)
    size_t payload;
    bool fec;
  };
  // The first RED byte holds the block's payload type in its low seven bits, and the top bit says
  // that another block header follows. Type 96 is one of the logged codecs, so it is media; 100 is
  // none of them, so it is ULPFEC. With the top bit set, with no byte at all or with no codecs to
  // compare against, the packet stays media.
  const Case cases[] = {
      {"plain media", true, std::nullopt, 400, false},
      {"media in RED", true, 96, 400, false},
      {"ULPFEC in RED", true, 100, 400, true},
      {"another block follows", true, 0x80 | 100, 400, false},
      {"an empty RED payload", true, 100, 0, false},
      {"codecs not logged", false, 100, 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    AudioUplinkRttRouter uplink;
    StatsRtcEventLog log(&uplink, [] { return int64_t{9000}; }, &rig.router);
    auto config = std::make_unique<webrtc::rtclog::StreamConfig>();
    config->remote_ssrc = kSsrc;
    config->rtx_ssrc = kRtx;
    if (c.codecs_known) {
      // Payload type 96 and its retransmission type 97. Neither codec uses 100, which is what lets
      // the cases take 100 for ULPFEC.
      config->codecs.emplace_back("VP8", 96, 97);
      config->codecs.emplace_back("VP9", 101, 102);
    }
    log.Log(std::make_unique<webrtc::RtcEventVideoReceiveStreamConfig>(std::move(config)));
    log.Log(Rtp(kSsrc, 1, 1000));
    // The packet under test sits between two media packets, so leaving it out of the sequence
    // would show as a loss of 255 / 3 = 85.
    log.Log(Rtp(kSsrc, 2, c.payload, c.red_block));
    log.Log(Rtp(kSsrc, 3, 1000));
    const Json::Value s = rig.Stats();
    EXPECT_EQ(s["attr_packets"].asUInt(), c.fec ? 2u : 3u);
    EXPECT_EQ(s["attr_fec_bytes"].asUInt(), c.fec ? 12u + c.payload : 0u);
    // Packets 1 and 3 give 2024 bytes. Packet 2 adds 412 when it is media with a payload of 400,
    // 12 when its payload is empty, and nothing when it is FEC.
    EXPECT_EQ(s["attr_bytes"].asUInt(), 2 * 1012u + (c.fec ? 0u : 12u + c.payload));
    EXPECT_EQ(s["attr_fraction_lost"].asInt(), 0) << "FEC is in the sequence";
  }
}

}  // namespace
}  // namespace video_recv_router_test
}  // namespace vela::media

namespace vela::media {
namespace video_recv_router_test {
namespace {

TEST(VideoRecvStatsRouterTest, StreamReceiverFiguresReachTheStreamOfTheirRequester) {
  Rig rig;
  // Only the addresses matter: the router uses a requester's pointer as a key for finding its
  // SSRC. `other` is deliberately not bound.
  int requester = 0, other = 0;
  rig.router.BindNackRequester(&requester, kSsrc);
  rig.router.OnFrameAssembled(kSsrc, 1, true, 90, 30, 2);
  // With the frame before, the spans are 30 and 10 (maximum 30, average 20) and the NACK counts 2
  // and 0 (maximum 2, average 1).
  rig.router.OnFrameAssembled(kSsrc, -1, false, 90, 10, 0);
  rig.router.OnFrameAssembled(kSsrc + 1, 0, true, 0, 99, 9);  // not routed
  rig.router.OnNackListSize(&requester, 12);
  rig.router.OnFrameBufferDelays(kSsrc, 40, 25, 10);
  // The second sample makes the averages visible: current delay (40 + 60) / 2 = 50 and jitter
  // buffer (25 + 35) / 2 = 30.
  rig.router.OnFrameBufferDelays(kSsrc, 60, 35, 10);
  rig.router.OnFramesDropped(kSsrc, 3);
  rig.router.OnFramesDropped(kSsrc + 1, 9);
  rig.router.OnNackGaveUp(&requester, 777);
  rig.router.OnNackGaveUp(&other, 778);  // no stream
  rig.router.OnFecRecovered(kSsrc, 2);
  rig.router.OnFecRecovered(kSsrc + 1, 5);  // not routed
  // The NACK list size is sampled by ticks, not by each report, so this single tick gives the one
  // value 12 expected below.
  rig.registry.TickSources(VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc));
  // SSRC 0 ends the binding. Packet 779, given up after it, then finds no stream, and the list
  // read back holds 777 alone.
  rig.router.BindNackRequester(&requester, 0);  // the requester went
  rig.router.OnNackGaveUp(&requester, 779);
  const Json::Value s = rig.Stats();
  EXPECT_EQ(s["attr_assembled_frames"].asUInt(), 2u);
  EXPECT_EQ(s["attr_frame_span_max"].asInt(), 30);
  EXPECT_EQ(s["attr_frame_span_avg"].asInt(), 20);
  EXPECT_EQ(s["attr_frame_nack_max"].asInt(), 2);
  EXPECT_EQ(s["attr_frame_nack_avg"].asInt(), 1);
  EXPECT_EQ(s["attr_nack_list_count"].asString(), "[12]\n");
  EXPECT_EQ(s["attr_current_delay"].asInt(), 50);
  EXPECT_EQ(s["attr_jbm_delay"].asInt(), 30);
  EXPECT_EQ(s["attr_render_delay"].asInt(), 10);
  EXPECT_EQ(s["attr_vpm_delay"].asInt(), 0) << "the release has no processing stage";
  EXPECT_EQ(s["attr_dec_average_elapsed_ms"].asInt(), -1) << "decode times come from the decoder wrapper only";
  EXPECT_EQ(s["attr_drop_frames"].asUInt(), 3u);
  EXPECT_EQ(s["attr_nack_max_retry_packet"].asString(), "[777]\n");
  EXPECT_EQ(s["attr_fec_recovered_packets"].asUInt(), 2u);
  // Only the frame with temporal id 1 appears under a layer. The one with id -1 is still an
  // assembled frame but adds no layer entry.
  EXPECT_EQ(s["attr_temporal_frames"].asString(),
            R"({"continuous_tl0_index":-1,"frame":[{"T1":1}],"independent_frame":1,"tl0_index":-1})"
            "\n");
}

TEST(VideoRecvStatsRouterTest, AnInactiveStreamPausesTheViewingQuality) {
  Rig rig;
  // Decoded frames 33 ms apart, handed straight to the quality source that the route leads to.
  // Find returns shared pointers, which keep the source alive during the loop.
  auto frames = [&](int64_t from, int count) {
    std::shared_ptr<VideoQualityStatsSource> quality = rig.router.Find(kSsrc).quality;
    for (int i = 0; i < count; ++i) quality->OnDecodedFrame(30, 640, 360, from + 33 * i, 1);
  };
  frames(1000, 10);
  // Has to come between the two batches. The first ends at 1000 + 33 * 9 = 1297 ms and the next
  // starts at 20000, so without the pause the gap of 18703 ms would look like a freeze.
  rig.router.OnStreamInactive(kSsrc);
  frames(20000, 10);  // the gap is no freeze
  rig.router.OnStreamInactive(kSsrc + 1);  // not routed
  std::vector<StatsEvent> events =
      CollectEvents(rig.registry, VideoQualityStatsSource::kModule, std::to_string(kSsrc));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes["attr_mean_freeze_duration_ms"].asInt64(), 0);
}

TEST(VideoRecvStatsRouterTest, TheProcessInstanceFillsTheEngineHooks) {
  // Called for its side effect: making the process instance fills the hook pointers, which are
  // globals shared by the whole process.
  VideoRecvStatsRouter::Instance();
  EXPECT_NE(vela_video_frame_assembled, nullptr);
  EXPECT_NE(vela_video_nack_requester, nullptr);
  EXPECT_NE(vela_video_nack_list_size, nullptr);
  EXPECT_NE(vela_video_nack_gave_up, nullptr);
  EXPECT_NE(vela_video_fec_recovered, nullptr);
  EXPECT_NE(vela_video_frame_buffer_delays, nullptr);
  EXPECT_NE(vela_video_frames_dropped, nullptr);
  EXPECT_NE(vela_video_stream_inactive, nullptr);
  // Without routes a call costs a check and reaches nothing.
  vela_video_frame_assembled(1, 0, 1, 0, 5, 0);
  // A null requester is bound to no stream, so the report has to end there without harm.
  vela_video_nack_list_size(nullptr, 3);
}

}  // namespace
}  // namespace video_recv_router_test
}  // namespace vela::media

namespace vela::media {
namespace video_recv_router_test {
namespace {

// Accepts whatever the receiver sends, such as its RTCP, and reports success without putting
// anything on a network.
class NullTransport : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

// The complete frames, as the receive stream would decode them.
class CompleteFrames : public webrtc::RtpVideoStreamReceiver2::OnCompleteFrameCallback {
 public:
  void OnCompleteFrame(std::unique_ptr<webrtc::EncodedFrame> frame) override { ids.push_back(frame->Id()); }
  std::vector<int64_t> ids;
};

// The release's stream receiver of kSsrc (generic payload type 100, no
// NACK; RED and ULPFEC when given), started, its complete frames kept.
struct ReceiverRig {
  explicit ReceiverRig(int red_payload_type = -1, int ulpfec_payload_type = -1) : config(&transport) {
    config.rtp.remote_ssrc = kSsrc;
    config.rtp.local_ssrc = kSsrc + 100;
    config.rtp.red_payload_type = red_payload_type;
    config.rtp.ulpfec_payload_type = ulpfec_payload_type;
    // The receiver takes the current task queue here, so a test has to set up its rtc::AutoThread
    // before it builds this rig, and keep it for as long as the rig lives.
    receiver = std::make_unique<webrtc::RtpVideoStreamReceiver2>(
        webrtc::TaskQueueBase::Current(), webrtc::Clock::GetRealTimeClock(), &transport, nullptr, nullptr, &config,
        statistics.get(), nullptr, nullptr, nullptr, &complete, nullptr, nullptr, trials, nullptr);
    receiver->AddReceiveCodec(100, webrtc::kVideoCodecGeneric, {}, /*raw_payload=*/false);
    // The receiver ignores RTP handed to OnRtpPacket until it has been started.
    receiver->StartReceive();
  }
  // The receiver keeps pointers to the transport, the frame callback and the statistics. It is the
  // last member and is therefore destroyed first; moving it up would leave it pointing at members
  // already gone.
  NullTransport transport;
  CompleteFrames complete;
  webrtc::FieldTrialBasedConfig trials;
  webrtc::VideoReceiveStreamInterface::Config config;
  std::unique_ptr<webrtc::ReceiveStatistics> statistics =
      webrtc::ReceiveStatistics::Create(webrtc::Clock::GetRealTimeClock());
  std::unique_ptr<webrtc::RtpVideoStreamReceiver2> receiver;
};

// The release's stream receiver (generic payload, no NACK) with its hooks
// reaching the process router: frames whose packets it lets go before they
// completed are dropped, each once.
TEST(VideoStreamReceiverHooksTest, FramesLetGoBeforeTheyCompletedAreDropped) {
  rtc::AutoThread worker;
  WebrtcStatistics registry;
  // No router is given, so the routes are made in the process router. That is where the receiver's
  // hooks arrive, since this thread is not bound to any other.
  VideoReceiverSources sources(&registry);
  sources.Ensure(kSsrc);
  ReceiverRig rig;
  CompleteFrames& complete = rig.complete;
  std::unique_ptr<webrtc::RtpVideoStreamReceiver2>& receiver = rig.receiver;

  // One packet of a frame (first, last or both).
  auto packet = [&](uint16_t seq, uint32_t timestamp, bool first, bool last, bool key) {
    webrtc::RtpPacketReceived rtp;
    rtp.SetSsrc(kSsrc);
    rtp.SetPayloadType(100);
    rtp.SetSequenceNumber(seq);
    rtp.SetTimestamp(timestamp);
    rtp.SetMarker(last);
    webrtc::RTPVideoHeader header;
    header.codec = webrtc::kVideoCodecGeneric;
    header.is_first_packet_in_frame = first;
    header.is_last_packet_in_frame = last;
    header.frame_type = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    const uint8_t data[] = {1, 2, 3, 4};
    // Goes in behind the RTP depacketizer, which is why the video header is filled by hand and the
    // payload bytes have no meaning.
    receiver->OnReceivedPayloadData(rtc::CopyOnWriteBuffer(data, sizeof(data)), rtp, header);
  };
  // Tells the receiver that its newest complete frame was decoded, which lets it release the
  // packets up to that frame. A failed ASSERT in here returns from the lambda only, and the test
  // goes on.
  auto decode_last = [&] {
    ASSERT_FALSE(complete.ids.empty());
    receiver->FrameDecoded(complete.ids.back());
  };
  // Each call collects and so starts a new period: the result is the frames dropped since the last
  // call, not a running total. Both return statements have to give the same unsigned type, hence
  // 0u.
  auto dropped = [&] {
    for (StatsEvent& e : CollectEvents(registry, VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc))) {
      if (e.event == "stats") return e.attributes["attr_drop_frames"].asUInt();
    }
    ADD_FAILURE() << "no stats";
    return 0u;
  };

  packet(1, 1000, true, true, true);
  decode_last();
  packet(2, 2000, true, true, false);
  decode_last();
  EXPECT_EQ(dropped(), 0u) << "both completed and decoded";

  packet(3, 3000, true, false, false);  // its second packet, 4, is lost
  packet(5, 4000, true, true, false);   // complete, but waits for 3000
  packet(6, 5000, true, true, true);    // a key frame: decoded
  ASSERT_EQ(complete.ids.size(), 3u) << "the frame at 4000 never completed";
  // Decoding the key frame at 6 releases everything before it: the half frame of packet 3 and the
  // frame of packet 5, which was whole but still waiting. Those are the two drops expected next.
  decode_last();
  EXPECT_EQ(dropped(), 2u) << "the frame that lost a packet and the one that waited for it";

  packet(4, 3000, false, true, false);  // late: its place was let go
  packet(7, 6000, true, true, false);
  // Releases up to packet 7. Had the late packet 4 been stored as the start of a new frame, this
  // step would count that frame as dropped a second time.
  decode_last();
  EXPECT_EQ(dropped(), 0u) << "the late packet's frame counted once";

  receiver.reset();
}

// RED with ULPFEC into the release's stream receiver: its recovery callback
// gets the RED media packets too, but only the packet ULPFEC rebuilt counts.
TEST(VideoStreamReceiverHooksTest, OnlyPacketsUlpfecRebuiltCountAsRecovered) {
  constexpr int kMedia = 100, kRed = 125, kUlpfec = 126;
  rtc::AutoThread worker;
  WebrtcStatistics registry;
  VideoReceiverSources sources(&registry);
  sources.Ensure(kSsrc);
  ReceiverRig rig(kRed, kUlpfec);
  CompleteFrames& complete = rig.complete;
  std::unique_ptr<webrtc::RtpVideoStreamReceiver2>& receiver = rig.receiver;

  // Three one-packet key frames (generic header: first packet, key frame)
  // and ULPFEC over them.
  std::vector<webrtc::RtpPacketReceived> media;
  webrtc::ForwardErrorCorrection::PacketList protected_packets;
  // Sequence numbers 10 to 12 and timestamps 1000, 4000 and 7000. Being key frames of one packet
  // each, they complete independently, so the number of complete frames tells how many packets
  // arrived or were rebuilt.
  for (uint16_t i = 0; i < 3; ++i) {
    webrtc::RtpPacketReceived rtp;
    rtp.SetSsrc(kSsrc);
    rtp.SetPayloadType(kMedia);
    rtp.SetSequenceNumber(10 + i);
    rtp.SetTimestamp(1000 + 3000 * i);
    rtp.SetMarker(true);
    uint8_t* payload = rtp.AllocatePayload(5);
    payload[0] = 0x03;
    for (int b = 1; b < 5; ++b) payload[b] = static_cast<uint8_t>(i * 16 + b);
    auto copy = std::make_unique<webrtc::ForwardErrorCorrection::Packet>();
    // ULPFEC is computed over the whole plain RTP packet, header included and before RED is added.
    // The RED copies below must therefore reuse the same sequence numbers and timestamps, or the
    // rebuilt packet would not match.
    copy->data = rtp.Buffer();
    protected_packets.push_back(std::move(copy));
    media.push_back(rtp);
  }
  std::unique_ptr<webrtc::ForwardErrorCorrection> fec = webrtc::ForwardErrorCorrection::CreateUlpfec(kSsrc);
  // The list receives pointers to packets that `fec` owns, so `fec` has to stay alive until the
  // last use of fec_packets.
  std::list<webrtc::ForwardErrorCorrection::Packet*> fec_packets;
  // The least protection: one ULPFEC packet, over all three.
  ASSERT_EQ(fec->EncodeFec(protected_packets, 1, 0, false, webrtc::kFecMaskRandom, &fec_packets), 0);
  ASSERT_EQ(fec_packets.size(), 1u);
  // In RED: the original header with RED's type, then the block's type.
  auto red = [&](const webrtc::RtpPacketReceived& original, uint8_t block, const uint8_t* data, size_t size,
                 uint16_t seq) {
    webrtc::RtpPacketReceived rtp;
    rtp.SetSsrc(kSsrc);
    rtp.SetPayloadType(kRed);
    rtp.SetSequenceNumber(seq);
    rtp.SetTimestamp(original.Timestamp());
    // Only a media block carries the frame's marker bit; the ULPFEC packet borrows the last
    // frame's timestamp but does not end a frame.
    rtp.SetMarker(block == kMedia && original.Marker());
    // One byte more than the block, for the RED header. Its top bit is clear for both types, which
    // marks the block as the last one in the packet.
    uint8_t* payload = rtp.AllocatePayload(size + 1);
    payload[0] = block;
    memcpy(payload + 1, data, size);
    receiver->OnRtpPacket(rtp);
  };
  red(media[0], kMedia, media[0].payload().data(), media[0].payload_size(), 10);
  // 11 is lost.
  red(media[2], kMedia, media[2].payload().data(), media[2].payload_size(), 12);
  // ULPFEC travels as the block's whole data under the next number, 13. With 10 and 12 received it
  // lacks only 11, the one gap that a single packet over three can fill.
  red(media[2], kUlpfec, fec_packets.front()->data.cdata(), fec_packets.front()->data.size(), 13);
  EXPECT_EQ(complete.ids.size(), 3u) << "the lost frame came back";
  Json::Value s;
  for (StatsEvent& e : CollectEvents(registry, VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc))) {
    if (e.event == "stats") s = e.attributes;
  }
  // Three media packets end up complete, but 10 and 12 arrived by themselves, so only 11 counts as
  // recovered.
  EXPECT_EQ(s["attr_fec_recovered_packets"].asUInt(), 1u);
  receiver.reset();
}

}  // namespace
}  // namespace video_recv_router_test
}  // namespace vela::media
