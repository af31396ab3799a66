/*
 * Feeds scripted frames, packets, losses and decoder events into one source and compares what
 * comes out with exact values. The tests share a Rig, which joins a source, its registry, a
 * configuration and an item recorder to a clock that moves only when a test adds to it. Hooks fill
 * the current period, Tick samples the per-second lists, and a collect turns the period into
 * events plus a 19001 item and starts the next one. The order of hooks, clock steps, ticks and
 * collects is therefore part of each expectation.
 */
#include "media_engine/stats/video_recv_stream_stats_source.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace video_recv_stream_test {
namespace {

constexpr char kId[] = "777";
// Makes the stats event carry attr_stuck_time; with an empty configuration the attribute is
// absent, not 0.
constexpr char kArcGeneral[] = R"({"sdkConfig":{"arcrtc_general":true}})";
// The same kind of switch for attr_abnormal_render_interval.
constexpr char kRenderStats[] = R"({"projectionConfig":{"enableP2pVideoRenderStats":true}})";

// Member order matters: members die in reverse, so the source goes first and the registry outlives
// both it and the recorder. The source's clock captures `this`, so a Rig has to stay where it was
// built.
struct Rig {
  // The default member values, `now` among them, are set before this body runs, so the clock is
  // readable as soon as the source exists. The observer is attached before the source is
  // registered, so items are recorded from the start.
  explicit Rig(const std::string& config_text = "") : config(CreateNewMvxConfig()) {
    if (!config_text.empty()) config->UpdateConfig(config_text);
    registry.SetEventObserver(&items);
    source = std::make_unique<VideoRecvStreamStatsSource>(&registry, config, [this] { return now; });
    source->RegisterStatsSource(kId);
  }
  // The recorder is destroyed before the registry, so the registry must drop its pointer to it
  // here, while both still exist.
  ~Rig() {
    source->DeregisterStatsSource();
    registry.SetEventObserver(nullptr);
  }
  // Ends the period: a second call sees only what happened after the first, so a test needing two
  // events of one period must take both from one call.
  std::vector<StatsEvent> Collect() { return CollectEvents(registry, VideoRecvStreamStatsSource::kModule, kId); }
  // The period's "stats" attributes; the other events in `events`.
  Json::Value Stats(std::vector<std::string>* events = nullptr) {
    // The helper returns a value, so it can't use ASSERT. Without a stats event it records a
    // failure and returns a null value, on which the caller's lookups still work.
    Json::Value stats;
    bool found = false;
    for (StatsEvent& e : Collect()) {
      if (e.event == "stats") {
        stats = e.attributes;
        found = true;
      } else if (events) {
        events->push_back(e.event);
      }
    }
    EXPECT_TRUE(found) << "no stats event";
    return stats;
  }
  // Takes the items out of the recorder, so a later call with the same code returns only newer
  // ones.
  std::vector<StatsItem> Items(int32_t code) { return items.Take(code); }
  // Does not move the clock: a test that wants a second between two ticks adds it to `now` itself.
  void Tick() { registry.TickSources(VideoRecvStreamStatsSource::kModule, kId); }

  int64_t now = 100000;
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  StatsItemRecorder items;
  std::unique_ptr<VideoRecvStreamStatsSource> source;
};

TEST(VideoRecvStreamStatsSourceTest, StuckTimeCountsOnlyLongGapsOfCameraVideoWithTheSwitch) {
  struct Case {
    const char* name;
    bool arc_general;
    const char* status;  // before the frames; null: none
    std::vector<int> gaps;  // ms between complete frames
    int expected;           // -1: no stuck_time attribute
  };
  // A gap has to exceed 300 ms and then counts in full, not just its excess: 400, 33 and 1000 give
  // 400 + 1000 = 1400.
  const Case cases[] = {
      {"first frame adds nothing, 301 adds 301", true, nullptr, {301}, 301},
      {"300 is not stuck", true, nullptr, {300, 33}, 0},
      {"gaps add up", true, nullptr, {400, 33, 1000}, 1400},
      {"screen content", true, "screen", {400}, 0},
      {"muted", true, "inactive", {400}, 0},
      {"switch off: absent", false, nullptr, {400}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.arc_general ? kArcGeneral : "");
    // Has to come before the first frame, since a status change also forgets the last frame and
    // would swallow a gap.
    if (c.status) rig.source->SetStatus(c.status);
    rig.source->OnCompleteFrame(true);
    for (int gap : c.gaps) {
      rig.now += gap;
      rig.source->OnCompleteFrame(false);
    }
    const Json::Value stats = rig.Stats();
    if (c.expected < 0) {
      EXPECT_FALSE(stats.isMember("attr_stuck_time"));
    } else {
      EXPECT_EQ(stats["attr_stuck_time"].asInt(), c.expected);
    }
    // One frame precedes the gaps, hence the + 1. The frame counters run in the screen and muted
    // cases too; only the stuck time stays 0 there.
    EXPECT_EQ(stats["attr_network_frames"].asUInt(), c.gaps.size() + 1);
    EXPECT_EQ(stats["attr_network_key_frames"].asUInt(), 1u);
  }
}

// The gap of 500 ms spans the status change and is lost. The frame after the change only sets a
// new start, so the next gap of 350 ms is the whole result.
TEST(VideoRecvStreamStatsSourceTest, StuckTimeRestartsAfterAStatusChangeAndKeepsGrowingWithoutTheSwitch) {
  Rig rig(kArcGeneral);
  rig.source->OnCompleteFrame(false);
  rig.now += 500;
  rig.source->SetStatus("camera");  // any status forgets the last frame
  rig.source->OnCompleteFrame(false);
  rig.now += 350;
  rig.source->OnCompleteFrame(false);
  EXPECT_EQ(rig.Stats()["attr_stuck_time"].asInt(), 350);
  EXPECT_EQ(rig.Stats()["attr_stuck_time"].asInt(), 0) << "read and cleared by the collect";
}

// Four ticks give four entries in each per-second list, and each entry covers only what happened
// since the tick before.
TEST(VideoRecvStreamStatsSourceTest, TicksSampleIntervalsLossPacketsAndNackLists) {
  Rig rig;
  // No frame yet: -1 in every interval and loss list.
  rig.Tick();
  rig.source->OnCompleteFrame(true);
  rig.source->OnRenderedFrame(5);
  rig.now += 40;
  // This gap is 40 ms and the next 90, so the tick samples 90. Frames are rendered only at the two
  // ends, which makes the render interval 40 + 90 = 130.
  rig.source->OnCompleteFrame(false);
  rig.now += 90;
  rig.source->OnCompleteFrame(false);
  rig.source->OnRenderedFrame(5);
  // 10 lost of 100 reads 25, not 10: the fraction is on an 8-bit scale, as in RTCP, and is rounded
  // down.
  rig.source->OnPacketLoss(100, 10);
  VideoRecvDataCounters counters;
  counters.packets = 30;
  rig.source->OnDataCountersUpdated(counters);
  // Sampled by one tick and then cleared, which is why the list reads 7 once and 0 afterwards.
  rig.source->SetNackListSize(7);
  const uint8_t t0 = 0;
  rig.source->OnAssembledFrame(&t0, true, 0);
  rig.Tick();
  // A tick without frames: the interval since the last one, no loss known.
  rig.now += 1000;
  // The counters are cumulative, so the ticks record differences: 30 first, then 45 - 30 = 15,
  // then 0.
  counters.packets = 45;
  rig.source->OnDataCountersUpdated(counters);
  rig.Tick();
  // The muted stream samples -1.
  rig.source->SetStatus("inactive");
  rig.Tick();
  // Comes after the last tick and is still reported: give-ups go straight into the period's list
  // and need no tick.
  rig.source->OnNackMaxRetry(65535);
  const Json::Value s = rig.Stats();
  EXPECT_EQ(s["attr_max_interval_per_second"].asString(), "[-1,90,1000,-1]\n");
  EXPECT_EQ(s["attr_fraction_lost_per_second"].asString(), "[-1,25,-1,-1]\n");
  EXPECT_EQ(s["attr_max_render_interval_per_second"].asString(), "[-1,130,1000,-1]\n");
  EXPECT_EQ(s["attr_packet_per_second"].asString(), "[0,30,15,0]\n");
  EXPECT_EQ(s["attr_assembled_frames_per_second"].asString(), "[0,1,0,0]\n");
  EXPECT_EQ(s["attr_nack_list_count"].asString(), "[0,7,0,0]\n");
  EXPECT_EQ(s["attr_nack_max_retry_packet"].asString(), "[65535]\n");
  EXPECT_EQ(s["attr_fraction_lost"].asInt(), 25);
  // The first tick came before any rendered frame and counts for no source. The second and third
  // count for SSRC 5, the muted fourth for SSRC 0.
  EXPECT_EQ(s["attr_ssrc_duration"].asString(), R"([{"count":2,"ssrc":5},{"count":1,"ssrc":0}])"
                                                "\n");
  // After a collect while muted the durations start with a muted stretch.
  rig.Tick();
  EXPECT_EQ(rig.Stats()["attr_ssrc_duration"].asString(), R"([{"count":1,"ssrc":0}])"
                                                          "\n");
}

// A tick's longest gap is used only when it lies above 0 and below 60000 ms. Otherwise the time
// from the last frame to the tick is taken, itself limited to 60000.
TEST(VideoRecvStreamStatsSourceTest, IntervalAtOrAboveTheCapOrZeroReadsTheTimeSinceTheLastFrame) {
  struct Case {
    const char* name;
    int gap;            // between two complete frames of one tick
    int after;          // ms from the last frame to the tick
    const char* list;
  };
  // At the cap, the gap of 60000 is discarded and the 10 ms after the last frame are read. In the
  // last case the 70000 ms that replace the gap are cut to 60000.
  const Case cases[] = {
      {"below the cap", 59999, 0, "[59999]\n"},
      {"at the cap", 60000, 10, "[10]\n"},
      {"far above: capped", 90000, 70000, "[60000]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.source->OnCompleteFrame(false);
    rig.now += c.gap;
    rig.source->OnCompleteFrame(false);
    rig.now += c.after;
    rig.Tick();
    EXPECT_EQ(rig.Stats()["attr_max_interval_per_second"].asString(), c.list);
  }
  // A single frame forms no gap, so the value comes from the 250 ms that passed since it.
  Rig zero;  // one frame only: tick max 0
  zero.source->OnCompleteFrame(false);
  zero.now += 250;
  zero.Tick();
  EXPECT_EQ(zero.Stats()["attr_max_interval_per_second"].asString(), "[250]\n");
}

TEST(VideoRecvStreamStatsSourceTest, EventsOfFirstPacketFirstFrameRotationAndResolution) {
  Rig rig;
  DecoderErrorItem init;
  init.method = 2;
  init.codec = 2;
  init.codecName = "libvpx";
  init.profiles = "0,2";
  init.width = 640;
  init.height = 360;
  // Reported before the first decoded frame, because the 19006 item takes its codec_profiles from
  // this description.
  rig.source->OnDecodeTimeCost(init, 12);
  VideoRecvDataCounters counters;
  counters.first_packet_ms = 99990;
  counters.header_bytes = 12;
  counters.payload_bytes = 1000;
  counters.packets = 1;
  rig.source->OnDataCountersUpdated(counters);
  // The repeated report adds neither a second first_packet event nor any bytes, as the totals have
  // not moved.
  rig.source->OnDataCountersUpdated(counters);
  // The rotation starts at -1, so even a first frame at 0 is a change. The second 0 is silent and
  // 90 is the second change.
  rig.source->OnAssembledFrame(nullptr, false, 0);
  rig.source->OnAssembledFrame(nullptr, false, 0);
  rig.source->OnAssembledFrame(nullptr, false, 90);
  rig.source->OnDecodedFrame(30, 640, 360);
  rig.source->OnDecodedFrame(50, 640, 360);
  // A frame without a QP still counts in the mean, adding 0 to the sum: (30 + 50 + 0) / 3.
  rig.source->OnDecodedFrame(std::nullopt, 320, 180);
  std::vector<std::string> events;
  const Json::Value s = rig.Stats(&events);
  EXPECT_EQ(events, (std::vector<std::string>{"first_packet", "rotation_change", "rotation_change", "first_frame",
                                              "resolution_change", "resolution_change"}));
  // Entries come in the text order of the resolution, not in the order of decoding, so 320*180
  // stands before 640*360.
  EXPECT_EQ(s["attr_resolution"].asString(), R"([{"count":1,"resolution":"320*180"},{"count":2,"resolution":"640*360"}])"
                                             "\n");
  EXPECT_DOUBLE_EQ(s["attr_decode_qp"].asDouble(), 80.0 / 3);
  EXPECT_EQ(s["attr_codec"].asString(), "VP9");
  EXPECT_EQ(s["attr_codec_name"].asString(), "libvpx");
  EXPECT_EQ(s["attr_bytes"].asUInt(), 1012u);
  EXPECT_EQ(s["attr_assembled_frames"].asUInt(), 3u);
  // Checked before Take empties the recorder. The third item is the 19001 of the collect above.
  ASSERT_EQ(rig.items.items.size(), 3u);
  const std::vector<StatsItem> all = rig.items.Take();
  EXPECT_EQ(all[0].code, 19005);
  EXPECT_EQ(all[0].extra, R"({"index":"777"})");
  EXPECT_EQ(all[1].code, 19006);
  EXPECT_EQ(all[1].extra, R"({"codec_profiles":"0,2","index":"777","time":100000})");
  EXPECT_EQ(all[2].code, 19001);

  // A first frame of 0x0 gives no resolution change.
  Rig empty;
  // The last known size starts as 0x0, so this size equals it; the first-frame event does not
  // depend on the size.
  empty.source->OnDecodedFrame(std::nullopt, 0, 0);
  events.clear();
  empty.Stats(&events);
  EXPECT_EQ(events, std::vector<std::string>{"first_frame"});
}

// Covers three kinds of missing data, which readers must tell apart: empty lists read null,
// figures without samples read -1, and some attributes are left out altogether.
TEST(VideoRecvStreamStatsSourceTest, EmptyPeriodsSameMillisecondCollectsAndConditionalAttributes) {
  Rig rig;
  rig.now += 1000;
  Json::Value s = rig.Stats();
  EXPECT_EQ(s["attr_duration_ms"].asInt(), 1000);
  EXPECT_DOUBLE_EQ(s["attr_decode_qp"].asDouble(), -1.0);
  for (const char* key : {"attr_resolution", "attr_fraction_lost_per_second", "attr_packet_per_second",
                          "attr_nack_max_retry_packet", "attr_max_render_interval_per_second"}) {
    EXPECT_EQ(s[key].asString(), "null\n") << key;
  }
  for (const char* key : {"attr_dec_average_elapsed_ms", "attr_vsr_average_elapsed_ms", "attr_current_delay",
                          "attr_frame_span_max", "attr_key_frame_recv_cost_max_ms", "attr_ve_delay",
                          "attr_fraction_lost"}) {
    EXPECT_EQ(s[key].asInt(), -1) << key;
  }
  for (const char* key : {"attr_temporal_frames", "attr_rt_max", "attr_rt_average", "attr_rt_var",
                          "attr_abnormal_render_interval", "attr_stuck_time"}) {
    EXPECT_FALSE(s.isMember(key)) << key;
  }
  EXPECT_EQ(s["attr_hw_decoding"].asString(), "false");
  // Drops the first period's 19001, so that the count of 1 below belongs to the second collect
  // alone.
  rig.items.Take();

  rig.source->OnCompleteFrame(false);
  // The period lasts 0 ms, so a rate can't be computed by division; the three rates read 0
  // although a frame arrived.
  s = rig.Stats();  // the same millisecond as the previous collect
  EXPECT_EQ(s["attr_duration_ms"].asInt(), 0);
  EXPECT_EQ(s["attr_network_framerate"].asDouble(), 0.0);
  EXPECT_EQ(s["attr_bitrate"].asDouble(), 0.0);
  EXPECT_EQ(s["attr_render_framerate"].asDouble(), 0.0);
  EXPECT_EQ(rig.Items(19001).size(), 1u) << "the item goes out even so";

  const uint8_t t1 = 1, t0 = 0;
  rig.source->OnAssembledFrame(&t0, true, 0);
  rig.source->OnAssembledFrame(&t1, false, 0);
  rig.source->OnAssembledFrame(&t1, false, 0);
  rig.source->SetTl0Index(9);
  rig.source->OnEndToEndDelaySample(100);
  // Mean 200, and both samples lie 100 from it. The variance divides by the number of samples:
  // (10000 + 10000) / 2 = 10000.
  rig.source->OnEndToEndDelaySample(300);
  rig.source->OnFrameSpan(20, -3);
  // The spans 20 and 40 give mean 30 and variance 100. The NACK counts are taken as 0 and 4, so
  // their mean is 2; with -3 kept it would fall to 0.
  rig.source->OnFrameSpan(40, 4);
  rig.now += 500;
  s = rig.Stats();
  EXPECT_EQ(s["attr_temporal_frames"].asString(),
            R"({"continuous_tl0_index":-1,"frame":[{"T0":1},{"T1":2}],"independent_frame":1,"tl0_index":9})"
            "\n");
  EXPECT_EQ(s["attr_rt_max"].asInt(), 300);
  EXPECT_EQ(s["attr_rt_average"].asInt(), 200);
  EXPECT_EQ(s["attr_rt_var"].asInt64(), 10000);
  EXPECT_EQ(s["attr_frame_span_avg"].asInt(), 30);
  EXPECT_EQ(s["attr_frame_span_var"].asInt(), 100);
  EXPECT_EQ(s["attr_frame_nack_max"].asInt(), 4);
  EXPECT_EQ(s["attr_frame_nack_avg"].asInt(), 2) << "a negative count is 0";
  EXPECT_FALSE(rig.Stats().isMember("attr_temporal_frames")) << "cleared by the collect";
}

TEST(VideoRecvStreamStatsSourceTest, SpatialChangeCarriesAndClearsTheTemporalLayers) {
  Rig rig;
  const uint8_t t2 = 2, latest = 0, current = 1;
  rig.source->OnAssembledFrame(&t2, true, 0);
  const uint8_t none = 0xFF;
  // Flagged independent, yet independent_frame stays 1 below: a frame without a layer enters only
  // the total of assembled frames.
  rig.source->OnAssembledFrame(&none, true, 0);  // counts, but in no layer
  rig.source->OnSpatialLayerChange(&latest, &current);
  std::string stats;
  Json::Value s;
  // Both events belong to the same period, so one collect has to supply them; a second would find
  // neither the layer change nor the frame total.
  for (StatsEvent& e : rig.Collect()) {
    if (e.event == "spatial_layer_change") stats = e.attributes["attr_stats"].asString();
    if (e.event == "stats") s = e.attributes;
  }
  EXPECT_EQ(stats,
            R"({"latest_spatial_id":0,"spatial_id":1,"temporal_frames":{"continuous_tl0_index":-1,"frame":[{"T2":1}],"independent_frame":1,"tl0_index":-1}})"
            "\n");
  EXPECT_EQ(s["attr_assembled_frames"].asUInt(), 2u);
  // The layer change already took the temporal counts into its own event, so the stats event of
  // the same period has none left.
  EXPECT_FALSE(s.isMember("attr_temporal_frames"));
}

// Each counter is compared with its own value at the previous collect. Payload falls from 5000 to
// 700 and is taken as restarted, giving 700; retransmission rises from 300 to 400 and gives 100.
TEST(VideoRecvStreamStatsSourceTest, RestartedCountersCountFromTheirNewValue) {
  Rig rig;
  VideoRecvDataCounters c;
  c.payload_bytes = 5000;
  c.packets = 50;
  c.rtx_payload_bytes = 300;
  rig.source->OnDataCountersUpdated(c);
  // Needed for its side effect: this collect stores the values that the next report is compared
  // with.
  rig.Stats();
  c.payload_bytes = 700;
  c.packets = 7;
  c.rtx_payload_bytes = 400;
  rig.source->OnDataCountersUpdated(c);
  const Json::Value s = rig.Stats();
  EXPECT_EQ(s["attr_bytes"].asUInt(), 700u);
  EXPECT_EQ(s["attr_packets"].asUInt(), 7u);
  EXPECT_EQ(s["attr_nack_bytes"].asUInt(), 100u);
}

TEST(VideoRecvStreamStatsSourceTest, KeyFrameResponseTimeFromTheFirstPendingRequest) {
  Rig rig;
  rig.source->OnKeyFrameRequested();
  rig.now += 100;
  rig.source->OnKeyFrameRequested();  // still pending: the first one's time
  rig.now += 150;
  // A frame that is no key frame leaves the request pending, so the wait runs on: 100 + 150 + 50 =
  // 300 ms.
  rig.source->OnCompleteFrame(false);
  rig.now += 50;
  rig.source->OnCompleteFrame(true);
  std::vector<std::string> events;
  const Json::Value s = rig.Stats(&events);
  EXPECT_EQ(s["attr_key_frame_request"].asUInt(), 2u);
  EXPECT_EQ(s["attr_key_frame_recv_cost_max_ms"].asInt(), 300);
  EXPECT_EQ(events, std::vector<std::string>{"on_key_frame"});
}

TEST(VideoRecvStreamStatsSourceTest, AbnormalRenderGapsOnlyWithTheSwitch) {
  {
    Rig rig(kRenderStats);
    EXPECT_EQ(rig.Stats()["attr_abnormal_render_interval"].asString(), "[-1]\n") << "no frame ever handed over";
    rig.source->OnFrameDelivered(rig.now);
    // A gap of 999 ms is not recorded. The next frame comes at 2000, so the gap after this one is
    // 1001 and is.
    rig.source->OnFrameDelivered(rig.now + 999);
    rig.now += 2000;
    rig.source->OnFrameDelivered(rig.now);
    EXPECT_EQ(rig.Stats()["attr_abnormal_render_interval"].asString(), "[1001]\n");
    // The last frame handed over before the previous collect, 3500 ms ago.
    rig.now += 3500;
    EXPECT_EQ(rig.Stats()["attr_abnormal_render_interval"].asString(), "[3500]\n");
    // No frame since, and the result is 3000 rather than 3500 + 3000: the collect before moved the
    // reference to its own time.
    rig.now += 3000;
    EXPECT_EQ(rig.Stats()["attr_abnormal_render_interval"].asString(), "[3000]\n");
    // Only 100 ms since that collect, so nothing is abnormal and the empty list reads null.
    rig.now += 100;
    EXPECT_EQ(rig.Stats()["attr_abnormal_render_interval"].asString(), "null\n");
  }
  Rig off;
  off.source->OnFrameDelivered(off.now);
  off.source->OnFrameDelivered(off.now + 5000);
  EXPECT_FALSE(off.Stats().isMember("attr_abnormal_render_interval"));
}

TEST(VideoRecvStreamStatsSourceTest, StatusMutesOnceAndSummaryRates) {
  Rig rig;
  rig.source->OnRenderedFrame(9);
  rig.source->SetStatus("inactive");
  // Repeating the status opens no second muted stretch, so the list below has a single entry for
  // SSRC 0. SSRC 9 keeps count 0 because no tick came before the muting.
  rig.source->SetStatus("inactive");
  rig.Tick();
  EXPECT_EQ(rig.Stats()["attr_ssrc_duration"].asString(), R"([{"count":0,"ssrc":9},{"count":1,"ssrc":0}])"
                                                          "\n");
  EXPECT_EQ(rig.Items(19026).size(), 1u);

  // The summary since the previous one.
  VideoRecvDataCounters c;
  c.payload_bytes = 25000;
  rig.source->OnDataCountersUpdated(c);
  for (int i = 0; i < 15; ++i) rig.source->OnCompleteFrame(false);
  // The summary keeps its own marks, which the collect above does not touch, so the frame rendered
  // before that collect is still included.
  for (int i = 0; i < 10; ++i) rig.source->OnRenderedFrame(9);  // and the one before: 11
  rig.source->OnDecodedFrame(std::nullopt, 1280, 720);
  StatsAttr first(kId);
  rig.now += 500;
  rig.source->QueryInfo(&first);
  // Over 500 ms: 25000 bytes * 8 / 0.5 s = 400000, 15 frames / 0.5 s = 30, 11 / 0.5 s = 22. The
  // pixel count is 1280 * 720 = 921600.
  EXPECT_EQ(StatsCompactJson(first.value),
            R"({"streams":[{"b_r":400000,"d":500,"fps":30,"hw":0,"p":"921600","r":"1280*720","r_f":22,"type":"download"}]})");
  // Asked in the same millisecond: the rates read 0 over an empty span, while resolution and
  // pixels keep their last values.
  StatsAttr second(kId);
  rig.source->QueryInfo(&second);
  EXPECT_EQ(StatsCompactJson(second.value["streams"][0]),
            R"({"b_r":0,"d":0,"fps":0,"hw":0,"p":"921600","r":"1280*720","r_f":0,"type":"download"})");
}

TEST(VideoRecvStreamStatsSourceTest, DecoderEventsByHardwareFlagAndCode) {
  struct Case {
    const char* name;
    bool hw;
    int32_t code;
    int32_t item_code;  // 0: no item
    const char* extra;
    bool hardware_after;  // starting from on
  };
  // Only the hardware decoder's -13 clears the flag. Software reports leave it alone, and their
  // codes produce no item even where hardware would send one.
  const Case cases[] = {
      {"hw 0: on, silent", true, 0, 0, "", true},
      {"hw -13: off, fallback item", true, -13, 19009, R"({"codec_height":360,"codec_profiles":"baseline","codec_width":640})",
       false},
      {"hw -17: overuse item, flag kept", true, -17, 19010, "", true},
      {"hw other: error item", true, -5, 19004, R"({"code":-5})", true},
      {"sw -17: only the event", false, -17, 0, "", true},
      {"sw 0: only the event", false, 0, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    DecoderErrorItem start;
    start.hw = true;
    // Code 0 with hw set switches the flag on, which gives every case the same starting state.
    rig.source->OnDecodeError(start);
    ASSERT_TRUE(rig.source->hardware_decoding());
    // Ends the period holding the start report, so the decode_error read below can only come from
    // the case's own report.
    rig.Stats();
    rig.items.Take();
    DecoderErrorItem item;
    item.hw = c.hw;
    item.method = 1;
    item.code = c.code;
    item.codecName = "scripted";
    item.width = 640;
    item.height = 360;
    item.profiles = "baseline";
    rig.source->OnDecodeError(item);
    EXPECT_EQ(rig.source->hardware_decoding(), c.hardware_after);
    Json::Value decode_error;
    for (StatsEvent& e : rig.Collect()) {
      if (e.event == "decode_error") decode_error = e.attributes;
    }
    EXPECT_EQ(decode_error["attr_code"].asInt(), c.code);
    EXPECT_EQ(decode_error["attr_codec_width"].asUInt(), 640u);
    EXPECT_EQ(decode_error["attr_hw"].asString(), c.hw ? "true" : "false");
    std::vector<StatsItem> items = rig.items.Take();
    // The collect just above has added its periodic 19001 item, which would spoil the count of
    // decoder items.
    std::erase_if(items, [](const StatsItem& i) { return i.code == 19001; });
    if (c.item_code == 0) {
      EXPECT_TRUE(items.empty());
    } else {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].code, c.item_code);
      EXPECT_EQ(items[0].extra, c.extra);
    }
  }
}

TEST(VideoRecvStreamStatsSourceTest, DecoderDescriptionOnlyFromInitAndItsText) {
  Rig rig;
  DecoderErrorItem decode;
  decode.method = 1;
  decode.codec = 3;
  decode.codecName = "not kept";
  // A decode report (method 1) has the same fields as an init report, but its codec name must not
  // reach the stats event.
  rig.source->OnDecodeTimeCost(decode, 50);
  rig.source->OnDecodeFailure(-1, 2);
  Json::Value failure;
  for (StatsEvent& e : rig.Collect()) {
    if (e.event == "decode_error2") failure = e.attributes;
    if (e.event == "stats") {
      EXPECT_EQ(e.attributes["attr_codec_name"].asString(), "");
    }
  }
  EXPECT_EQ(failure["attr_codec_width"].asUInt(), 0u) << "no init report yet";
  EXPECT_EQ(failure["attr_minor_error_code"].asInt(), 2);

  struct Text {
    int32_t method;
    const char* text;
  };
  for (const Text& t : {Text{1, "DecoderErrorItem {method:decode, hw:1, code:-13, codec:3, codecName:ff, "
                                "resolution:640x360, profiles:42e01f}"},
                        Text{2, "DecoderErrorItem {method:init, hw:1, code:-13, codec:3, codecName:ff, "
                                "resolution:640x360, profiles:42e01f}"},
                        Text{0, "DecoderErrorItem {method:, hw:1, code:-13, codec:3, codecName:ff, "
                                "resolution:640x360, profiles:42e01f}"},
                        Text{7, "DecoderErrorItem {method:unknown, hw:1, code:-13, codec:3, codecName:ff, "
                                "resolution:640x360, profiles:42e01f}"}}) {
    // Filled by position, so the order of the fields in DecoderErrorItem matters to this line.
    DecoderErrorItem item{true, t.method, -13, 3, "ff", 640, 360, "42e01f"};
    EXPECT_EQ(DecoderErrorItemText(item), t.text);
  }
  for (auto [codec, name] : std::vector<std::pair<int, std::string>>{
           {1, "VP8"}, {2, "VP9"}, {3, "H264"}, {4, "H265"}, {5, "AV1"}, {6, "I420"}, {0, "Generic"}, {99, "Generic"}}) {
    // `name` is a std::string, so the texts are compared and not the pointers.
    EXPECT_EQ(VideoCodecTypeName(codec), name);
  }
}

TEST(VideoRecvStreamStatsSourceTest, EachFailurePairOnceAndAtMostTheCap) {
  Rig rig;
  DecoderErrorItem init;
  init.method = 2;
  init.width = 1280;
  init.height = 720;
  rig.source->OnDecodeTimeCost(init, 3);
  rig.source->OnDecodeFailure(-1, 5);
  // An exact repeat is dropped, while the next call differs only in the minor code and counts as
  // new: two items from three calls.
  rig.source->OnDecodeFailure(-1, 5);
  rig.source->OnDecodeFailure(-1, 6);
  std::vector<StatsItem> items = rig.Items(19018);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].extra, R"({"codec_height":720,"codec_width":1280,"error_code2":-1,"index":"777","minor_error_code":5})");
  // 10^5 distinct pairs: the first ones up to the cap are kept and reported.
  for (int i = 0; i < 100000; ++i) rig.source->OnDecodeFailure(-2, i);
  EXPECT_EQ(rig.Items(19018).size(), VideoRecvStreamStatsSource::kMaxDecodeFailurePairs - 2);
  // With the list full, a known pair and a new one are equally silent.
  rig.source->OnDecodeFailure(-1, 5);
  rig.source->OnDecodeFailure(-3, 0);
  EXPECT_TRUE(rig.Items(19018).empty());
}

TEST(VideoRecvStreamStatsSourceTest, TicksWithoutCollectsKeepBoundedLists) {
  Rig rig;
  // 5000 rounds exceed each of the three caps checked below (1000, 1000 and 64), with no collect
  // in between to empty the lists.
  for (int i = 0; i < 5000; ++i) {
    rig.source->OnNackMaxRetry(static_cast<uint16_t>(i));
    // A new SSRC each round opens a new duration entry; + 1 keeps clear of 0, which stands for a
    // muted stretch.
    rig.source->OnRenderedFrame(static_cast<uint32_t>(i + 1));
    rig.Tick();
    rig.now += 1000;
  }
  const Json::Value s = rig.Stats();
  Json::Value list;
  // The attribute holds JSON as text, so it has to be parsed before its entries can be counted.
  ASSERT_TRUE(Json::Reader().parse(s["attr_packet_per_second"].asString(), list));
  EXPECT_EQ(list.size(), VideoRecvStreamStatsSource::kMaxTickValues);
  ASSERT_TRUE(Json::Reader().parse(s["attr_nack_max_retry_packet"].asString(), list));
  EXPECT_EQ(list.size(), VideoRecvStreamStatsSource::kMaxNackGiveUps);
  EXPECT_EQ(list[0].asInt(), 0) << "the first give-ups are kept";
  ASSERT_TRUE(Json::Reader().parse(s["attr_ssrc_duration"].asString(), list));
  EXPECT_EQ(list.size(), VideoRecvStreamStatsSource::kMaxSourceDurations);
}

}  // namespace
}  // namespace video_recv_stream_test
}  // namespace vela::media
