/*
 * Drives a video send stream stats source through its encoder, transport and capture callbacks and
 * checks what comes out in two places: events with attributes collected through the registry, and
 * numbered items that reach the registry's event observer. A Rig wires source, registry, config
 * and recorder together and replaces the clock with a plain number, so a period is exactly as long
 * as the time a test adds. The usual order is callbacks, then the clock, then a collection;
 * collecting closes the period, so the next one shows only what came later. Tables of cases build
 * a new Rig per row, which keeps counts and one-off reports from leaking between rows.
 */
#include "media_engine/stats/video_send_stream_stats_source.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "api/video/encoded_image.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace vela::media {
namespace video_send_stream_test {
namespace {

constexpr char kId[] = "4242";
constexpr char kProjection[] = R"({"projectionConfig":{"isP2pProjection":true}})";

// Owns one source and what it talks to. Members are destroyed in reverse order, so the source goes
// before the recorder, the registry and the clock value it reads. The clock lambda captures this,
// so a Rig has to stay at the address where it was built.
struct Rig {
  explicit Rig(int streams = 1, const std::string& config_text = "") : config(CreateNewMvxConfig()) {
    // The text is applied before the source is built, so settings read in the source's constructor
    // are already in place. Empty text leaves the new config as it was created.
    if (!config_text.empty()) config->UpdateConfig(config_text);
    // The recorder is attached before the source exists, so an item reported during construction
    // or registration would be recorded as well.
    registry.SetEventObserver(&items);
    source = std::make_unique<VideoSendStreamStatsSource>(&registry, streams, config, [this] { return now; });
    source->RegisterStatsSource(kId);
  }
  ~Rig() {
    // Both links are cut in the destructor body, while source, registry and recorder are still
    // alive; the registry holds plain pointers to the source and the observer.
    source->DeregisterStatsSource();
    registry.SetEventObserver(nullptr);
  }
  // One collection: the "stats" attributes; the other events' names in
  // `events`, in time order.
  Json::Value Stats(std::vector<std::string>* events = nullptr) {
    Json::Value stats;
    int found = 0;
    for (StatsEvent& e : CollectEvents(registry, VideoSendStreamStatsSource::kModule, kId)) {
      if (e.event == "stats") {
        stats = e.attributes;
        ++found;
      } else if (events) {
        events->push_back(e.event);
      }
    }
    // EXPECT rather than ASSERT, because ASSERT macros need a function that returns void. With no
    // stats event the caller gets a null JSON value; with several it gets the last one.
    EXPECT_EQ(found, 1) << "stats events in one collection";
    return stats;
  }
  // Takes the items of one code out of the recorder. The test that calls this once per period and
  // expects a single item relies on the earlier ones being gone.
  std::vector<StatsItem> Items(int32_t code) { return items.Take(code); }
  // An encoded VP8 image of layer `index`.
  void Encode(int index, int width, int height, bool key = false, size_t bytes = 1000, int qp = 30,
              webrtc::VideoRotation rotation = webrtc::kVideoRotation_0) {
    webrtc::EncodedImage image;
    // The tests use just the size of this buffer; its bytes are left unfilled.
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes));
    image._encodedWidth = width;
    image._encodedHeight = height;
    image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image.qp_ = qp;
    image.rotation_ = rotation;
    // The layer number travels as the image's spatial index, and the codec info below carries only
    // the codec type.
    image.SetSpatialIndex(index);
    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecVP8;
    source->OnEncodedFrame(image, &info);
  }
  // Byte and packet arguments are running totals for the SSRC, not amounts since the last call. To
  // send 1000 bytes in each of three periods, a test passes 1000, 2000 and 3000.
  void Counters(uint32_t ssrc, uint64_t payload, uint32_t packets, uint64_t retransmitted = 0, uint64_t fec = 0) {
    webrtc::StreamDataCounters c;
    c.transmitted.payload_bytes = payload;
    c.transmitted.packets = packets;
    c.retransmitted.payload_bytes = retransmitted;
    c.fec.payload_bytes = fec;
    c.first_packet_time_ms = -1;
    source->OnDataCountersUpdated(c, ssrc);
  }

  int64_t now = 100000;
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  StatsItemRecorder items;
  std::unique_ptr<VideoSendStreamStatsSource> source;
};

// List attributes are JSON text stored inside the JSON attributes, so they need a second parse. An
// empty list is written as the text "null\n", which parses to a null value of size 0.
Json::Value ParseList(const Json::Value& text) {
  Json::Value v;
  Json::Reader().parse(text.asString(), v);
  return v;
}

TEST(VideoSendStreamStatsSourceTest, PeriodDeltasSumTheSsrcsAndRestartedCountersGiveNoBytes) {
  struct Step {
    std::vector<std::pair<uint32_t, uint64_t>> bytes;  // (ssrc, cumulative payload bytes)
    uint32_t packets_each;                              // cumulative packets per ssrc
    uint64_t want_bytes;
    uint64_t want_packets;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first row the second period gives (3000 - 1000) + (600 - 500) = 2100 bytes and 2 * (15
  // - 10) = 10 packets. In the second row the byte total falls from 5000 to 100 and the period
  // counts 0 bytes, while packets still give 51 - 50 = 1.
  const Case cases[] = {
      {"two SSRCs summed per period", {{{{1, 1000}, {2, 500}}, 10, 1500, 20}, {{{1, 3000}, {2, 600}}, 15, 2100, 10}}},
      {"one SSRC reset: bytes 0, packets wrap as plain difference",
       {{{{1, 5000}}, 50, 5000, 50}, {{{1, 100}}, 51, 0, 1}}},
      {"no change", {{{{1, 700}}, 7, 700, 7}, {{{1, 700}}, 7, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(2);
    // The steps of a case share one Rig, because the second step's expectation depends on the
    // totals that the first one left behind.
    for (const Step& step : c.steps) {
      for (auto [ssrc, bytes] : step.bytes) rig.Counters(ssrc, bytes, step.packets_each);
      rig.now += 2000;
      const Json::Value stats = rig.Stats();
      EXPECT_EQ(stats["attr_bytes"].asUInt64(), step.want_bytes);
      EXPECT_EQ(stats["attr_packets"].asUInt64(), step.want_packets);
      EXPECT_EQ(stats["attr_duration_ms"].asInt(), 2000);
      // Bits per second over the period: 2100 bytes in 2000 ms give 2100 * 8 * 1000 / 2000 = 8400.
      // A period of 0 bytes gives 0.
      EXPECT_FLOAT_EQ(stats["attr_bitrate"].asFloat(), step.want_bytes * 8 * 1000.0f / 2000);
    }
  }
}

TEST(VideoSendStreamStatsSourceTest, RetransmittedAndFecDeltasArePlainDifferences) {
  Rig rig;
  rig.Counters(1, 10000, 10, 4000, 900);
  rig.now += 1000;
  // The result is unused; this collection only fixes the totals that the second period is measured
  // from.
  rig.Stats();
  rig.Counters(1, 12000, 12, 1000, 1000);  // retransmitted went back (a reset)
  rig.now += 1000;
  const Json::Value stats = rig.Stats();
  EXPECT_EQ(stats["attr_bytes"].asUInt64(), 2000u);
  EXPECT_EQ(stats["attr_fec_bytes"].asUInt64(), 100u);
  // Unlike the payload bytes, this delta is not held at 0 when the total goes back. The cast makes
  // the expected value the same unsigned 64-bit wrap, 2^64 - 3000.
  EXPECT_EQ(stats["attr_nack_bytes"].asUInt64(), static_cast<uint64_t>(1000) - 4000);
}

TEST(VideoSendStreamStatsSourceTest, EmptyAndZeroLengthPeriodsWriteZerosNotQuotients) {
  // Two ways to have nothing to divide: a period of 2000 ms without input, and one of 0 ms with
  // input.
  for (int64_t duration : {int64_t{2000}, int64_t{0}}) {
    SCOPED_TRACE(duration);
    Rig rig(2);
    // The zero-length period gets a frame and 5000 bytes, so its numerators are not zero. The zero
    // rates expected below can then come only from handling the zero duration, not from an absence
    // of data.
    if (duration == 0) {
      rig.Encode(0, 640, 360);
      rig.Counters(1, 5000, 5);
    }
    rig.now += duration;
    const Json::Value stats = rig.Stats();
    EXPECT_EQ(stats["attr_duration_ms"].asInt(), duration);
    EXPECT_EQ(stats["attr_bitrate"].asDouble(), 0.0);
    const Json::Value rates = ParseList(stats["attr_encoded_framerate_sim"]);
    // Both configured layers are listed even when no frame was encoded; each list entry is an
    // object keyed by its own layer number.
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates[0]["0"].asInt(), 0);
    EXPECT_EQ(ParseList(stats["attr_enc_bitrates_sim"])[0]["0"].asDouble(), 0.0);
    // Checked for the input-free period only, since the other one has an encoded frame that fills
    // in a resolution and a QP. Here -1 stands for "no sample", which keeps it apart from a
    // measured 0.
    if (duration != 0) {
      EXPECT_EQ(stats["attr_resolution_sim"].asString(), "null\n");
      EXPECT_EQ(stats["attr_enc_average_elapsed_ms"].asInt(), -1);
      EXPECT_EQ(stats["attr_avg_send_delay"].asInt(), -1);
      EXPECT_EQ(stats["attr_max_send_delay"].asInt(), -1);
      EXPECT_EQ(ParseList(stats["attr_encode_qp_sim"])[1]["1"].asInt(), -1);
    }
  }
}

TEST(VideoSendStreamStatsSourceTest, LayersCountApartAndOutOfRangeFramesAreIgnored) {
  Rig rig(3);
  // Layers 0 and 1 get 30 frames; layer 2 gets one for even i only, which is 15. Just the round
  // with i == 0 makes key frames, one per layer.
  for (int i = 0; i < 30; ++i) {
    rig.Encode(0, 320, 180, i == 0, 500, 20);
    rig.Encode(1, 640, 360, i == 0, 1500, 30);
    if (i % 2 == 0) rig.Encode(2, 1280, 720, i == 0, 4000, 40);
  }
  // A key frame with its own size, so if it were counted it would show up as a fourth key frame, a
  // fourth size change and a fourth resolution entry. The checks for exactly 3 below would then
  // fail.
  rig.Encode(3, 1920, 1080, true);  // a fourth layer the stream does not have
  rig.now += 1000;
  std::vector<std::string> events;
  const Json::Value stats = rig.Stats(&events);
  const Json::Value frames = ParseList(stats["attr_enc_frames_sim"]);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["0"].asUInt(), 30u);
  EXPECT_EQ(frames[1]["1"].asUInt(), 30u);
  EXPECT_EQ(frames[2]["2"].asUInt(), 15u);
  const Json::Value keys = ParseList(stats["attr_enc_key_frames_sim"]);
  EXPECT_EQ(keys[2]["2"].asUInt(), 1u);
  EXPECT_EQ(ParseList(stats["attr_encoded_framerate_sim"])[2]["2"].asInt(), 15);
  // The period lasts one second, so 30 frames of 1500 bytes give 360000 bits per second for layer
  // 1.
  EXPECT_DOUBLE_EQ(ParseList(stats["attr_enc_bitrates_sim"])[1]["1"].asDouble(), 30 * 1500 * 8.0);
  EXPECT_EQ(ParseList(stats["attr_encode_qp_sim"])[2]["2"].asInt(), 40);
  const Json::Value resolutions = ParseList(stats["attr_resolution_sim"]);
  ASSERT_EQ(resolutions.size(), 3u);  // in text order
  // Text order compares characters, not numbers: "1280*720" comes before "320*180" because '1'
  // sorts before '3'. The index field is what ties an entry to its layer.
  EXPECT_EQ(resolutions[0]["resolution"].asString(), "1280*720");
  EXPECT_EQ(resolutions[0]["index"].asUInt(), 2u);
  EXPECT_EQ(resolutions[0]["count"].asUInt(), 15u);
  EXPECT_EQ(resolutions[1]["resolution"].asString(), "320*180");
  EXPECT_EQ(std::count(events.begin(), events.end(), "sent_key_frame"), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "resolution_change"), 3);
  // One for the whole stream, whereas key frames and first sizes are reported per layer.
  EXPECT_EQ(std::count(events.begin(), events.end(), "first_frame"), 1);
  // The next period starts from zero.
  rig.now += 1000;
  const Json::Value next = rig.Stats();
  // The layer is still listed, but with 0 frames, while the resolution list is dropped altogether.
  EXPECT_EQ(ParseList(next["attr_enc_frames_sim"])[1]["1"].asUInt(), 0u);
  EXPECT_EQ(next["attr_resolution_sim"].asString(), "null\n");
}

TEST(VideoSendStreamStatsSourceTest, OneOffEventsComeOnceAndChangesOncePerChange) {
  Rig rig(2);
  // The delay has to be known before the first counters arrive, because the first_packet event
  // carries it. The expected 17 is the second argument.
  rig.source->OnSendSideDelay(5, 17);
  rig.Counters(1, 100, 1);
  // A second counters update, which must not yield another first_packet.
  rig.Counters(1, 200, 2);
  rig.Encode(0, 640, 360, true);
  rig.Encode(1, 1280, 720, true);
  // Same size and rotation as layer 0's previous frame, so it adds no change event. Layer 1's
  // frame in between does not disturb this, as sizes are compared within a layer.
  rig.Encode(0, 640, 360);
  rig.Encode(0, 480, 270);                                              // a size change
  rig.Encode(0, 480, 270, false, 1000, 30, webrtc::kVideoRotation_90);  // a rotation change
  rig.now += 1000;
  StatsEventList out;
  // Collected directly rather than through Stats(), because the attributes of the one-off events
  // are needed and Stats() passes on only their names.
  rig.registry.CollectStats(&out, VideoSendStreamStatsSource::kModule, kId);
  std::map<std::string, std::vector<StatsEvent>> by_name;
  while (!out.empty()) {
    StatsEvent e = out.PopFront();
    by_name[e.event].push_back(e);
  }
  // operator[] makes an empty list for a missing name, so an absent event fails this size check
  // before element 0 is read.
  ASSERT_EQ(by_name["first_packet"].size(), 1u);
  EXPECT_EQ(by_name["first_packet"][0].attributes["attr_send_delay_ms"].asInt(), 17);
  ASSERT_EQ(by_name["first_frame"].size(), 1u);
  EXPECT_EQ(by_name["sent_key_frame"].size(), 2u);
  ASSERT_EQ(by_name["resolution_change"].size(), 3u);  // first of each layer, and 480*270
  std::vector<std::string> sizes;
  for (const StatsEvent& e : by_name["resolution_change"]) sizes.push_back(e.attributes["attr_new_resolution"].asString());
  // Sorted so that the comparison does not depend on the order in which events of the same time
  // come out.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::string>{"1280*720", "480*270", "640*360"}));
  // Layer 1's first frame adds none, unlike with sizes: both layers start at the same rotation,
  // and that is reported once for the stream.
  ASSERT_EQ(by_name["rotation_change"].size(), 2u);  // the first frame, then 90
  const std::vector<StatsItem> first = rig.Items(19020);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "video_send_stream_first_frame");
  // The time is the clock at the encode call, 100000, since the clock moved on only after the
  // frames were fed.
  EXPECT_EQ(first[0].extra, R"({"index":"4242","time":100000})");
  // Camera stream: no 19025.
  EXPECT_TRUE(rig.Items(19025).empty());
  // Neither comes again.
  rig.Counters(1, 300, 3);
  // Repeats layer 0's last size, so the later collection should hold no resolution_change either.
  rig.Encode(0, 480, 270);
  rig.now += 1000;
  std::vector<std::string> later;
  rig.Stats(&later);
  EXPECT_EQ(std::count(later.begin(), later.end(), "first_packet"), 0);
  EXPECT_EQ(std::count(later.begin(), later.end(), "first_frame"), 0);
  EXPECT_EQ(std::count(later.begin(), later.end(), "resolution_change"), 0);
}

TEST(VideoSendStreamStatsSourceTest, ScreenResolutionChangesReportOnlyTheFirstLayer) {
  Rig rig(2);
  // The mode is set before any frame; a camera stream, as in the test above, produces no 19025
  // items.
  rig.source->OnScreenCastModeChange(true, true, false);
  rig.Encode(0, 1920, 1080);
  rig.Encode(1, 960, 540);
  rig.Encode(0, 1280, 720);
  // Layer 1 changes size here just as layer 0 did, yet only layer 0's two sizes become items.
  rig.Encode(1, 640, 360);
  const std::vector<StatsItem> items = rig.Items(19025);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "resolution change");
  // The first size counts as a change too, so two sizes give two items.
  EXPECT_EQ(items[0].extra, R"({"height":1080,"index":"4242","width":1920})");
  EXPECT_EQ(items[1].extra, R"({"height":720,"index":"4242","width":1280})");
  rig.now += 1000;
  const Json::Value stats = rig.Stats();
  EXPECT_EQ(stats["attr_flowed_screen"].asString(), "true");
  // The attribute is left out entirely in this mode, not written as false or 0.
  EXPECT_FALSE(stats.isMember("attr_drop_by_capture_limiter"));
}

TEST(VideoSendStreamStatsSourceTest, StreamRequestsRepeatOnlyWhenRateBitrateOrValueChange) {
  using R = VideoStreamRequest;
  struct Case {
    const char* name;
    std::vector<R> second;
    bool reported;
  };
  // The last two fields are optional. Leaving both out in the second request lets the table below
  // test a value that appears as well as one that differs.
  const std::vector<R> first = {R{30, 1000, true, 4, 7}, R{15, 300, true, std::nullopt, std::nullopt}};
  // Each row changes one thing against the first list, reusing its untouched entries. Differences
  // in active or profile alone do not count as a change, while a different length does, including
  // an empty list.
  const Case cases[] = {
      {"equal", first, false},
      {"only active differs", {R{30, 1000, false, 4, 7}, R{15, 300, false, std::nullopt, std::nullopt}}, false},
      {"only profile differs", {R{30, 1000, true, 8, 7}, R{15, 300, true, 1, std::nullopt}}, false},
      {"frame rate", {R{24, 1000, true, 4, 7}, first[1]}, true},
      {"bitrate", {first[0], R{15, 301, true, std::nullopt, std::nullopt}}, true},
      {"value appears", {first[0], R{15, 300, true, std::nullopt, 1}}, true},
      {"value differs", {R{30, 1000, true, 4, 8}, first[1]}, true},
      {"shorter", {first[0]}, true},
      {"empty", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.source->OnStreamRequest(first);
    rig.now += 10;  // the events come out in time order
    rig.source->OnStreamRequest(c.second);
    rig.now += 1000;
    StatsEventList out;
    rig.registry.CollectStats(&out, VideoSendStreamStatsSource::kModule, kId);
    std::vector<StatsEvent> requests;
    while (!out.empty()) {
      StatsEvent e = out.PopFront();
      if (e.event == "stream_request") requests.push_back(e);
    }
    // The first list is always reported, so the count is 1 when the second was held back and 2
    // when it was reported as well.
    ASSERT_EQ(requests.size(), c.reported ? 2u : 1u);
    const Json::Value list = ParseList(requests[0].attributes["attr_recv_bitrate_request"]);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["frame_rate"].asInt(), 30);
    EXPECT_EQ(list[0]["bitrate"].asInt(), 1000);
    EXPECT_TRUE(list[0]["active"].asBool());
    EXPECT_EQ(list[0]["profile"].asString(), "360P");
    // The second request has no profile and is listed as "90P"; the first one's profile 4 is
    // listed as "360P".
    EXPECT_EQ(list[1]["profile"].asString(), "90P");
  }
}

TEST(VideoSendStreamStatsSourceTest, FrameCountsThatGoBackCountFromZero) {
  Rig rig;
  rig.source->OnFrameCounts(2, 50);
  rig.source->OnFrameCounts(3, 80);
  // Both totals drop below the previous 3 and 80, so they count in full rather than as negative
  // differences.
  rig.source->OnFrameCounts(1, 10);  // the encoder restarted
  rig.now += 1000;
  const Json::Value stats = rig.Stats();
  EXPECT_EQ(stats["attr_network_send_key_frames"].asInt(), 4);
  // Key frames add up as 2 + 1 + 1 = 4 and the others as 50 + 30 + 10 = 90; this attribute holds
  // their sum, 94.
  EXPECT_EQ(stats["attr_network_send_frames"].asInt(), 4 + 90);
}

TEST(VideoSendStreamStatsSourceTest, EveryCollectionReportsThePeriod) {
  Rig rig(2);
  // Three equal periods show that the item is sent again on each collection and that its counts
  // start afresh.
  for (int period = 0; period < 3; ++period) {
    SCOPED_TRACE(period);
    for (int i = 0; i < 5; ++i) rig.source->OnIncomingFrame();
    // One drop for each of four reasons. They are told apart: frames_dropped_by_encoder below is
    // 1, not 4.
    rig.source->OnFrameDropped(0);
    rig.source->OnFrameDropped(1);
    rig.source->OnFrameDropped(2);
    rig.source->OnFrameDropped(3);
    rig.source->OnEncodedFrameTimeMeasured(8, 40);
    rig.source->OnEncodedFrameTimeMeasured(12, 60);
    rig.Encode(0, 320, 180);
    rig.Encode(0, 320, 180);
    // The totals grow with the period number, so that each period's difference stays at 1000 bytes
    // and 10 packets.
    rig.Counters(1, 1000 * (period + 1), 10 * (period + 1));
    rig.now += 2000;
    // The stats are not looked at here; the call is made because collecting is what sends the
    // 19002 item.
    rig.Stats();
    const std::vector<StatsItem> items = rig.Items(19002);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].module, "video_send_stream");
    EXPECT_EQ(items[0].type, 1);
    EXPECT_EQ(items[0].name, "video_send_stream_stats");
    Json::Value extra;
    ASSERT_TRUE(Json::Reader().parse(items[0].extra, extra));
    EXPECT_EQ(extra["duration"].asInt(), 2000);
    EXPECT_EQ(extra["bytes"].asUInt64(), 1000u);
    EXPECT_EQ(extra["packets"].asUInt64(), 10u);
    EXPECT_EQ(extra["capture_frames"].asUInt(), 5u);
    EXPECT_EQ(extra["capture_out_frames"].asUInt(), 6u);
    EXPECT_EQ(extra["encoder_in_frames"].asUInt(), 3u);
    EXPECT_EQ(extra["encoded_frames"].asUInt(), 2u);
    EXPECT_EQ(extra["frames_dropped_by_encoder"].asUInt(), 1u);
    // The mean of the two first arguments, (8 + 12) / 2.
    EXPECT_EQ(extra["avg_encoded_time"].asInt(), 10);
    EXPECT_EQ(extra["index"].asString(), kId);
    EXPECT_FALSE(extra["screen_on"].asBool());
  }
}

TEST(VideoSendStreamStatsSourceTest, ProjectionTicksEachSecondAndListsItsSeconds) {
  {
    // Without the projection setting the tick interval is 0, and even a tick made by hand leaves
    // no per-second list in the stats.
    Rig camera;
    EXPECT_EQ(camera.source->GetTickInterval(), 0);
    camera.Encode(0, 320, 180);
    camera.registry.TickSources(VideoSendStreamStatsSource::kModule, kId);
    camera.now += 1000;
    EXPECT_FALSE(camera.Stats().isMember("attr_encoded_frames_details"));
  }
  Rig rig(1, kProjection);
  EXPECT_EQ(rig.source->GetTickInterval(), 1);
  // Frames in each of three seconds. The empty middle one shows that a second without frames still
  // takes its place in the lists.
  const int per_second[] = {3, 0, 2};
  for (int frames : per_second) {
    for (int i = 0; i < frames; ++i) {
      // The capture time lies 20 + i ms before the second argument, so the delays in the first
      // second are 20, 21 and 22 ms.
      rig.source->OnCapturedFrame(rig.now - 20 - i, rig.now, 640, 360);
      rig.source->OnEncodedFrameTimeMeasured(5 + i, 50);
      rig.Encode(0, 640, 360, false, 100, 20 + 2 * i);
    }
    // Outside the inner loop, so there is one drop per second even when no frame was encoded.
    rig.source->OnFrameDropped(2);
    rig.now += 1000;
    // The tick closes the second and appends one entry to each list; what follows belongs to the
    // next entry.
    rig.registry.TickSources(VideoSendStreamStatsSource::kModule, kId);
  }
  const Json::Value stats = rig.Stats();
  EXPECT_EQ(ParseList(stats["attr_encoded_frames_details"]), ParseList(Json::Value("[3,0,2]")));
  EXPECT_EQ(ParseList(stats["attr_captured_frames_details"]), ParseList(Json::Value("[3,0,2]")));
  EXPECT_EQ(ParseList(stats["attr_droped_frames_details"]), ParseList(Json::Value("[1,1,1]")));
  // QP is averaged: 20, 22 and 24 give 22, and 20 and 22 give 21. A second without frames gives
  // -1.
  EXPECT_EQ(ParseList(stats["attr_encode_qp_details"]), ParseList(Json::Value("[22,-1,21]")));
  // The delays take the largest value of the second, not the mean: 5, 6 and 7 ms give 7, and 5 and
  // 6 give 6. A second without samples gives 0 here, unlike the QP list's -1.
  EXPECT_EQ(ParseList(stats["attr_encode_delay_details"]), ParseList(Json::Value("[7,0,6]")));
  EXPECT_EQ(ParseList(stats["attr_capture_delay_details"]), ParseList(Json::Value("[22,0,21]")));
  EXPECT_EQ(stats["attr_cap_resolution"].asString(), "640*360");
  // A frame without capture times changes only the size.
  rig.source->OnCapturedFrame(0, 0, 1280, 720);
  rig.now += 1000;
  rig.registry.TickSources(VideoSendStreamStatsSource::kModule, kId);
  const Json::Value untimed = rig.Stats();
  EXPECT_EQ(untimed["attr_cap_resolution"].asString(), "1280*720");
  // With both times 0 no delay is sampled, so the second reads like an empty one.
  EXPECT_EQ(ParseList(untimed["attr_capture_delay_details"]), ParseList(Json::Value("[0]")));
  // The lists restart with the period.
  rig.now += 1000;
  // No tick happened since the last collection, so there is no second to list.
  EXPECT_EQ(rig.Stats()["attr_encoded_frames_details"].asString(), "null\n");
}

TEST(VideoSendStreamStatsSourceTest, SharedRecordRatesAndStreamSummaries) {
  Rig rig(2);
  rig.Counters(1, 10000, 10, 2000);
  StatsAttr early;
  rig.now += 100;  // within 100 ms: zeros, marks still move
  // The early query answers 0 but still remembers the totals 10000 and 2000 for the next one.
  rig.registry.SetSourcesValue(&early, VideoSendStreamStatsSource::kModule, kId);
  EXPECT_EQ(early.value["video_send_bps"].asUInt64(), 0u);
  rig.Counters(1, 30000, 30, 3000);
  rig.now += 1000;
  StatsAttr record;
  rig.registry.SetSourcesValue(&record, VideoSendStreamStatsSource::kModule, kId);
  // Measured from the early query: 30000 - 10000 = 20000 bytes in 1000 ms. Had the marks stayed
  // behind, all 30000 bytes would be spread over 1100 ms.
  EXPECT_EQ(record.value["video_send_bps"].asUInt64(), 20000u * 8);
  EXPECT_EQ(record.value["video_nack_bps"].asUInt64(), 1000u * 8);

  StatsAttr info;
  // The content of info is not checked; the call matters because the next summary is measured from
  // it.
  rig.registry.UpdateModuleSources(VideoSendStreamStatsSource::kModule, kId, &info);  // opens the window
  for (int i = 0; i < 10; ++i) {
    rig.source->OnIncomingFrame();
    rig.Encode(1, 640, 360, false, 500);
  }
  rig.source->OnFrameDropped(0);
  rig.now += 500;
  StatsAttr summary;
  rig.registry.UpdateModuleSources(VideoSendStreamStatsSource::kModule, kId, &summary);
  const Json::Value& streams = summary.value["streams"];
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1]["i"].asInt(), 1);
  EXPECT_EQ(streams[1]["d"].asInt(), 500);
  // The window is 500 ms long, so counts are doubled to get rates per second: 10 frames give 20,
  // and the single drop gives 2.
  EXPECT_EQ(streams[1]["fps"].asInt(), 20);
  EXPECT_EQ(streams[1]["c_f"].asInt(), 20);
  EXPECT_EQ(streams[1]["d_f"].asInt(), 2);
  EXPECT_EQ(streams[1]["b_r"].asInt(), 10 * 500 * 8 * 2);
  EXPECT_EQ(streams[1]["r"].asString(), "640*360");
  // The pixel count 640 * 360, written as text.
  EXPECT_EQ(streams[1]["p"].asString(), "230400");
  EXPECT_EQ(streams[1]["type"].asString(), "upload");
  // Layer 0 got no frames but keeps its entry, so the position in the array still matches the
  // layer number.
  EXPECT_EQ(streams[0]["fps"].asInt(), 0);

  // With no streams the summary still holds an array, an empty one, so a reader need not handle a
  // missing value.
  Rig none(0);
  StatsAttr empty;
  none.registry.UpdateModuleSources(VideoSendStreamStatsSource::kModule, kId, &empty);
  EXPECT_TRUE(empty.value["streams"].isArray());
  EXPECT_EQ(empty.value["streams"].size(), 0u);
}

TEST(VideoSendStreamStatsSourceTest, EncoderItemsGiveTheirReportsAndFollowTheHardwareEncoder) {
  using E = VideoEncoderEvent;
  // One encoder item with what it should cause in both calls, and the hardware state the next
  // stats event should show.
  struct Case {
    const char* name;
    E item;
    // OnEncoderEvent's report: its code (0: none) and name.
    int32_t event_code;
    const char* event_name;
    // OnEncodeError's report beside the one-off 19014: its code (0: none),
    // name and extra.
    int32_t error_code;
    const char* error_name;
    const char* error_extra;
    const char* hw_encoding;  // "hw_encoding" after the item
    const char* hw_profile;
  };
  // An item's third field is its method and the fourth its code, as the encode_error checks below
  // show. The fallback row with code -1 reports nothing from OnEncoderEvent, while the "created"
  // row is reported despite its code -18.
  const Case cases[] = {
      {"hardware start", E{true, "High", 5, 0, 3, "hw264"}, 19023, "video_encoder_hw_create_success", 0, "", "",
       "true", "High"},
      {"software start", E{false, "", 5, 0, 1, "libvpx"}, 19024, "video_encoder_sw_create_success", 0, "", "",
       "false", ""},
      {"software fallback", E{false, "", 100, 0, 3, "OpenH264"}, 19017, "video_encoder_fallback_sw", 0, "", "",
       "false", "None"},
      {"software fallback failing", E{false, "", 100, -1, 3, "OpenH264"}, 0, "", 0, "", "", "false", "None"},
      {"hardware stop", E{true, "High", 1, -13, 3, "hw264"}, 0, "", 19017, "HW fallback SW", "", "false", "None"},
      {"created, hardware", E{true, "High", 4, -18, 3, "hw264"}, 19022, "video_encoder_create", 19003,
       "HW encode error", R"({"code":-18})", "false", ""},
      {"hardware encode error", E{true, "High", 1, -7, 3, "hw264"}, 0, "", 19003, "HW encode error",
       R"({"code":-7})", "false", ""},
      {"software encode error", E{false, "", 1, -7, 1, "libvpx"}, 0, "", 0, "", "", "false", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(1, kProjection);
    // Both this switch and the projection setting are on, since without them OnEncoderEvent would
    // report nothing and each row's first half would be empty.
    rig.config->UpdateGrayConfig("enable_more_details_media_collector", true);
    rig.source->OnEncoderEvent(c.item);
    // Empties the recorder, so that the items taken after OnEncodeError come from that call alone.
    std::vector<StatsItem> events = rig.items.Take();
    // The streamed text is evaluated only when the check fails, so events[0] is not touched on an
    // empty list.
    if (c.event_code == 0) {
      EXPECT_TRUE(events.empty()) << events[0].name;
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].module, "video_encoder_event");
      EXPECT_EQ(events[0].type, 2);
      EXPECT_EQ(events[0].code, c.event_code);
      EXPECT_EQ(events[0].name, c.event_name);
      EXPECT_EQ(events[0].extra, std::string("encode_type/") + (c.item.hw ? "1" : "0") +
                                     " screen_width/0 screen_height/0 ver_str/");
    }
    rig.source->OnEncodeError(c.item, true);
    std::vector<StatsItem> errors = rig.items.Take();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().code, 19014) << "the simulcast report comes last";
    EXPECT_EQ(errors.back().extra, R"({"simulcast":1})");
    // The one-off report is removed, which leaves just the item that depends on the row.
    errors.pop_back();
    if (c.error_code == 0) {
      EXPECT_TRUE(errors.empty()) << errors[0].name;
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].module, "video_send_stream");
      EXPECT_EQ(errors[0].code, c.error_code);
      EXPECT_EQ(errors[0].name, c.error_name);
      EXPECT_EQ(errors[0].extra, c.error_extra);
    }
    rig.now += 1000;
    StatsEventList out;
    rig.registry.CollectStats(&out, VideoSendStreamStatsSource::kModule, kId);
    int encode_errors = 0;
    while (!out.empty()) {
      const StatsEvent e = out.PopFront();
      if (e.event == "stats") {
        // The state after both calls. Profile text differs by path: "None" after a fallback to
        // software, but empty after a plain encode error.
        EXPECT_EQ(e.attributes["attr_hw_encoding"].asString(), c.hw_encoding);
        EXPECT_EQ(e.attributes["attr_hw_profile_level"].asString(), c.hw_profile);
      } else if (e.event == "encode_error") {
        ++encode_errors;
        EXPECT_EQ(e.attributes["attr_code"].asInt(), c.item.code);
        EXPECT_EQ(e.attributes["attr_method"].asInt(), c.item.method);
        EXPECT_EQ(e.attributes["attr_codec_name"].asString(), c.item.codec_name);
      }
    }
    // Exactly one for each row, including those where no item was reported for the error.
    EXPECT_EQ(encode_errors, 1);
  }
}

TEST(VideoSendStreamStatsSourceTest, EncoderEventsNeedProjectionAndASwitch) {
  const VideoEncoderEvent start{true, "High", 5, 0, 3, "hw264"};
  struct Case {
    const char* config;
    const char* gray;  // switch on, or null
    bool reported;
  };
  // Either of the two switches is enough, but only with the projection setting. The first row has
  // a switch without it, the second has it without a switch.
  const Case cases[] = {
      {"", "enable_more_details_media_collector", false},
      {kProjection, nullptr, false},
      {kProjection, "enable_projection_2k_resolution", true},
      {kProjection, "enable_more_details_media_collector", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + (c.gray ? c.gray : ""));
    Rig rig(1, c.config);
    // Set after the source was built, so the source cannot settle the question in its constructor.
    if (c.gray) rig.config->UpdateGrayConfig(c.gray, true);
    rig.source->OnEncoderEvent(start);
    EXPECT_EQ(rig.Items(19023).size(), c.reported ? 1u : 0u);
  }
}

TEST(VideoSendStreamStatsSourceTest, SimulcastEncodeOncePerSourceUnlessSwitchedOff) {
  const VideoEncoderEvent error{false, "", 1, -7, 1, "libvpx"};
  for (bool report : {true, false}) {
    SCOPED_TRACE(report);
    Rig rig(1, report ? "" : R"({"videoSimExpConfig":{"reportEncStats":false}})");
    // The two calls differ in the simulcast flag, so the extra text tells which of them was
    // reported.
    rig.source->OnEncodeError(error, false);
    rig.source->OnEncodeError(error, true);
    const std::vector<StatsItem> items = rig.Items(19014);
    ASSERT_EQ(items.size(), report ? 1u : 0u);
    if (report) {
      EXPECT_EQ(items[0].extra, R"({"simulcast":0})") << "the first item's flag";
    }
  }
}

TEST(VideoSendStreamStatsSourceTest, EachEncodeErrorPairOnce) {
  Rig rig;
  // Three different pairs in six calls. The order within a pair counts, so (1, 2) and (2, 1) are
  // separate. The fourth and fifth calls repeat pairs that were not the latest, so comparing with
  // the previous pair alone would not pass.
  const std::pair<int32_t, int32_t> calls[] = {{1, 2}, {1, 2}, {2, 1}, {1, 2}, {2, 1}, {1, 3}};
  for (auto [error, minor] : calls) rig.source->OnEncodeError2(error, minor);
  const std::vector<StatsItem> items = rig.Items(19019);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "video encode error");
  EXPECT_EQ(items[0].type, 3);
  EXPECT_EQ(items[0].extra, R"({"error_code2":1,"index":"4242","minor_error_code":2})");
  EXPECT_EQ(items[1].extra, R"({"error_code2":2,"index":"4242","minor_error_code":1})");
  EXPECT_EQ(items[2].extra, R"({"error_code2":1,"index":"4242","minor_error_code":3})");
  rig.now += 1000;
  std::vector<std::string> events;
  rig.Stats(&events);
  // The collected events follow the same rule as the items: repeats add nothing.
  EXPECT_EQ(std::count(events.begin(), events.end(), "encode_error2"), 3);
}

}  // namespace
}  // namespace video_send_stream_test
}  // namespace vela::media
