// The metric report, the quality-monitor record with its signal level, and
// the audio volume and first-packet items.
#include "sdk/base/statistics/conference_statistics_test_util.h"

namespace zuv::conference::test {
namespace {

using vela::media::MvxConfig;

// A parse failure is only recorded, and the test goes on with whatever v then holds; the text is
// printed to identify the case.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(ParseJson(text, &v)) << text;
  return v;
}

class QualityTest : public StatisticsTest {
 protected:
  // Create() runs for each test, so the tests begin with a conference whose event queue already
  // holds "create_client".
  void SetUp() override {
    StatisticsTest::SetUp();
    Create();
  }
  // Replaces the samples outright, so aggregations can be checked without running the monitor
  // first. The swap runs on the SDK thread, like the calls that read the samples.
  void SetSamples(const std::string& json) {
    Json::Value samples = Parse(json);
    OnSdk([&] { stats_->SetQualitySamplesForTesting(samples); });
  }
};

// ---- Metric -------------------------------------------------------------------

TEST_F(QualityTest, MetricAggregations) {
  // One sample whose camera layers add up to 400000, with frame rates 15 and 30. Doubled, it tells
  // the two divisors apart: 800000 / 2 samples = 400000, 800000 / 4 stream entries = 200000.
  const std::string camera_two_layers =
      R"({"video_up":{"c1":{"mode":"camera","streams":[{"b_r":300000,"fps":15},{"b_r":100000,"fps":30}]}}})";
  struct Case {
    const char* name;
    std::string samples;
    const char* kind;  // "avg", "max", "res"
    const char* group;
    const char* key;
    const char* mode;
    // Matters to video averages only; the other aggregations give the same result either way.
    bool fix;  // "fixVideoUploadQm"
    std::string expected;
  };
  std::string many;  // 450 samples of 5 Mbit/s: a 15-minute call at 2 s
  // The sum is 450 * 5000000 = 2250000000, more than a 32-bit integer holds, so a narrow
  // accumulator would not come back to 5000000.
  for (int i = 0; i < 450; ++i) many += std::string(i ? "," : "") + R"({"network":{"s_b":5000000}})";
  // The rows fix the edge rules: a missing value is not counted (300 / 2 = 150), a screen-only
  // sample does count for the camera (600000 / 2 = 300000), equal pixels keep the first text, and
  // pixels of "0" or "abc" never win. Of 2.5, 3.0 and "7" only 3.0 is taken, giving 3; of
  // 3000000000, 100 and -2147483649 only 100.
  const Case cases[] = {
      {"absent value not counted", R"([{"network":{"rtt":100}},{"network":{"rtt":200}},{"network":{}}])",
       "avg", "network", "rtt", "", true, "150"},
      {"jitter average", R"([{"audio_down":{"a_j_m":30}},{"audio_down":{"a_j_m":50}},{"audio_down":{"a_j_m":10}}])",
       "avg", "audio_down", "a_j_m", "", true, "30"},
      {"jitter maximum", R"([{"audio_down":{"a_j_m":30}},{"audio_down":{"a_j_m":50}},{"audio_down":{"a_j_m":10}}])",
       "max", "audio_down", "a_j_m", "", true, "50"},
      {"camera total per sample", "[" + camera_two_layers + "," + camera_two_layers + "]", "avg",
       "video_up", "b_r", "camera", true, "400000"},
      {"camera per stream entry", "[" + camera_two_layers + "," + camera_two_layers + "]", "avg",
       "video_up", "b_r", "camera", false, "200000"},
      {"frame rate is a maximum", "[" + camera_two_layers + "]", "max", "video_up", "fps", "camera",
       true, "30"},
      {"screen-only sample counts in the camera divisor",
       R"([{"video_up":{"s":{"mode":"screen","streams":[{"b_r":900}]}}},)"
       R"({"video_up":{"c":{"mode":"camera","streams":[{"b_r":400000},{"b_r":200000}]}}}])",
       "avg", "video_up", "b_r", "camera", true, "300000"},
      {"top resolution",
       R"([{"video_down":{"c":{"mode":"camera","streams":[{"p":"230400","r":"640*360"},{"p":"921600","r":"1280*720"}]}}}])",
       "res", "video_down", "r", "camera", true, "1280*720"},
      {"equal pixels keep the first",
       R"([{"video_up":{"a":{"mode":"camera","streams":[{"p":"100","r":"first"}]},"b":{"mode":"camera","streams":[{"p":"100","r":"second"}]}}}])",
       "res", "video_up", "r", "camera", true, "first"},
      {"pixels that are not a number never win",
       R"([{"video_up":{"a":{"mode":"camera","streams":[{"p":"abc","r":"x"},{"p":"0","r":"y"},{"p":"12","r":"z"}]}}}])",
       "res", "video_up", "r", "camera", true, "z"},
      {"no video: empty resolution", R"([{"network":{"rtt":1}}])", "res", "video_up", "r",
       "camera", true, ""},
      {"no video: zero bitrate", R"([{"network":{"rtt":1}}])", "avg", "video_up", "b_r", "camera",
       true, "0"},
      {"no video: zero frame rate", R"([{"network":{"rtt":1}}])", "max", "video_up", "fps",
       "camera", true, "0"},
      {"values outside 32 bits are skipped",
       R"([{"network":{"r_b":3000000000}},{"network":{"r_b":100}},{"network":{"r_b":-2147483649}}])",
       "avg", "network", "r_b", "", true, "100"},
      {"fractions are skipped, whole reals count",
       R"([{"network":{"l_r":2.5}},{"network":{"l_r":3.0}},{"network":{"l_r":"7"}}])", "avg",
       "network", "l_r", "", true, "3"},
      {"sums do not overflow", "[" + many + "]", "avg", "network", "s_b", "", true, "5000000"},
      {"maximum is never below zero", R"([{"network":{"rtt":-5}}])", "max", "network", "rtt", "",
       true, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration carries over between rows, so the flag is set for each one.
    EditConfig([&](MvxConfig& cfg) { cfg.stats_trial_config_.fix_video_upload_quality_metric = c.fix; });
    SetSamples(c.samples);
    // Numbers are compared as text so that one column can hold averages, maxima and resolutions.
    std::string result;
    OnSdk([&] {
      std::string kind = c.kind;
      if (kind == "avg") result = std::to_string(stats_->AverageSampleValue(c.group, c.key, c.mode));
      if (kind == "max") result = std::to_string(stats_->MaxSampleValue(c.group, c.key, c.mode));
      if (kind == "res") result = stats_->TopResolution(c.group, c.key, c.mode);
    });
    EXPECT_EQ(result, c.expected);
  }
}

TEST_F(QualityTest, MetricEventGoesToTheConferenceQueue) {
  // metric_upload_fix_enable is not set here, which selects the path into the conference's event
  // queue.
  EditConfig([](MvxConfig& c) { c.stats_config_.metric_upload_duration_ms = 60000; });
  SetSamples(
      R"([{"network":{"r_b":1000,"s_b":2000,"l_r":4,"rtt":80},"audio_up":{"b_r":32000,"dB":40},)"
      R"("audio_down":{"b_r":48000,"dB":50,"a_j_m":12},)"
      R"("video_up":{"c":{"mode":"camera","streams":[{"b_r":700,"fps":30,"p":"921600","r":"1280*720"}]},)"
      R"("s":{"mode":"screen","streams":[{"b_r":300,"fps":5,"p":"2073600","r":"1920*1080"}]}},)"
      R"("video_down":{"d":{"mode":"camera","streams":[{"b_r":600,"fps":25,"p":"230400","r":"640*360"}]}}}])");
  // Moves the clock 4 seconds on, which is the duration expected in the event.
  now_ms_ = kStartMs + 4000;
  OnSdk([&] { stats_->ReportMetric(); });
  StatsEventList events = stats_->conference_events();
  ASSERT_EQ(events.size(), 2u);
  events.Pop();  // "create_client"
  const StatsEvent& metric = events.Front();
  EXPECT_EQ(metric.module + "/" + metric.event + "/" + std::to_string(metric.level),
            "conference/mvx_metric/1");
  // There is one sample, so each average and maximum equals its value, and the 12 of a_j_m shows
  // up under two attributes. No screen was received: its resolution is an empty text and its
  // figures are 0, yet the attributes are still written. The order is that of the table in
  // ReportMetric.
  EXPECT_EQ(metric.text,
            "      {\"attr_bizType\":\"mvx_metric\"},\n      {\"attr_duration\":4000},\n"
            "      {\"attr_r_b\":1000},\n      {\"attr_s_b\":2000},\n      {\"attr_l_r\":4},\n"
            "      {\"attr_rtt\":80},\n      {\"attr_a_s_b\":32000},\n      {\"attr_a_r_b\":48000},\n"
            "      {\"attr_a_r_l\":40},\n      {\"attr_a_p_l\":50},\n      {\"attr_a_j_a\":12},\n"
            "      {\"attr_a_j_m\":12},\n      {\"attr_c_s_r\":\"1280*720\"},\n"
            "      {\"attr_c_s_b\":700},\n      {\"attr_c_s_f\":30},\n"
            "      {\"attr_c_r_r\":\"640*360\"},\n      {\"attr_c_r_b\":600},\n"
            "      {\"attr_c_r_f\":25},\n      {\"attr_s_s_r\":\"1920*1080\"},\n"
            "      {\"attr_s_s_b\":300},\n      {\"attr_s_s_f\":5},\n      {\"attr_s_r_r\":\"\"},\n"
            "      {\"attr_s_r_b\":0},\n      {\"attr_s_r_f\":0},\n");
  EXPECT_TRUE(stats_->quality_samples().isArray());
  EXPECT_TRUE(stats_->quality_samples().empty());
  // The next period starts at the time of this report.
  EXPECT_EQ(stats_->start_time_ms(), kStartMs + 4000);
  // On this path neither the queue of separate reports nor the measurement sees anything.
  OnSdk([&] { EXPECT_TRUE(stats_->TakeQueuedMetricReports().empty()); });
  EXPECT_TRUE(measurement_->items().empty());
}

TEST_F(QualityTest, MetricReportWithTheFixSwitchAndItsNotice) {
  EditConfig([](MvxConfig& c) {
    c.stats_config_.metric_upload_duration_ms = 60000;
    c.stats_config_.metric_upload_fix_enable = true;
  });
  // The join supplies the room id that the report header is checked for.
  OnSdk([&] { stats_->RecordJoinSuccess("room", "me", JoinLists{}); });
  SetSamples(R"([{"network":{"rtt":80}}])");
  OnSdk([&] { stats_->ReportMetric(); });
  StatisticsReportList metric;
  OnSdk([&] { metric = stats_->TakeQueuedMetricReports(); });
  ASSERT_EQ(metric.size(), 1u);
  EXPECT_EQ(metric[0]->header().log_category, "room_stats");
  EXPECT_EQ(metric[0]->header().room_id, "room");
  // The batch comes from the wall clock, in milliseconds, not from now_ms_.
  EXPECT_EQ(metric[0]->batch(), std::to_string(kWallNs / 1000000));
  // The event is filtered out of the records by its level, while the text dump checked below still
  // shows it.
  ASSERT_EQ(metric[0]->records().size(), 0u) << "level 1 is below the default level 2";
  EXPECT_NE(metric[0]->text_dump().find("    event:mvx_metric,"), std::string::npos);
  std::vector<StatsItem> items = measurement_->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].module, "metric_log_items_upload");
  EXPECT_EQ(items[0].type, 1);
  // Codes and texts are written out instead of taken from the constants, so a changed constant
  // makes the test fail.
  EXPECT_EQ(items[0].code, 700001);
  EXPECT_EQ(items[0].name, "upload metric log item");
  EXPECT_EQ(items[0].extra, "");
  // Drains the conference queue to show that the metric did not go there as well.
  StatsEventList events = stats_->conference_events();
  while (!events.empty()) EXPECT_NE(events.PopFront().event, "mvx_metric");
}

TEST_F(QualityTest, NoMetricWithoutSamplesOrDurationAndTheNextOneSpansTheSkippedPeriod) {
  now_ms_ = kStartMs + 1000;
  SetSamples(R"([{"network":{"rtt":1}}])");
  OnSdk([&] { stats_->ReportMetric(); });  // duration 0: nothing
  EXPECT_EQ(stats_->quality_samples().size(), 1u);
  // 1 is the smallest duration that lets ReportMetric run, so the empty sample list is the reason
  // for the second refusal.
  EditConfig([](MvxConfig& c) { c.stats_config_.metric_upload_duration_ms = 1; });
  SetSamples("[]");
  OnSdk([&] { stats_->ReportMetric(); });  // no samples: nothing
  EXPECT_EQ(stats_->conference_events().size(), 1u);
  EXPECT_EQ(stats_->start_time_ms(), kStartMs);
  now_ms_ = kStartMs + 9000;
  SetSamples(R"([{"network":{"rtt":1}}])");
  OnSdk([&] { stats_->ReportMetric(); });
  StatsEventList events = stats_->conference_events();
  ASSERT_EQ(events.size(), 2u);
  events.Pop();
  // 9000 runs from kStartMs; had the refused call at 1000 reset the start, it would be 8000.
  EXPECT_EQ(events.Front().attributes["attr_duration"].asInt64(), 9000);
}

// ---- Quality monitor ------------------------------------------------------------

class QualityMonitorTest : public QualityTest {
 protected:
  void SetUp() override {
    QualityTest::SetUp();
    SetSwitch("enable_quality_monitor", true);
  }
  void AddChannel(const std::string& kind, const std::string& id, const std::string& user,
                  const std::string& options = "") {
    OnSdk([&] { stats_->OnChannelStart(kind, id, kind == "publish" ? "" : "rs", user, "", options, true); });
  }
  // An empty channel makes a module-wide source, which is added to the registry alone; otherwise
  // the source is also registered with the channel. The default volume "null" stands for a source
  // without volume data.
  void AddSource(const std::string& channel, const std::string& module, const std::string& source,
                 const std::string& summary, const std::string& volume = "null") {
    if (!channel.empty()) {
      OnSdk([&] { stats_->RegisterWebRTCStatsModule(channel, module, source, ""); });
    }
    FakeRegistry::Source& s = registry_->AddSource(module, source);
    s.summary = Parse(summary);
    s.volume = Parse(volume);
  }
  // Clears the earlier items first, so the result holds just those of this run, picked by the
  // quality monitor's code.
  std::vector<StatsItem> Monitor() {
    registry_->ClearReported();
    OnSdk([&] { stats_->ReportQualityMonitor(); });
    return registry_->reported(700000);
  }
};

TEST_F(QualityMonitorTest, RecordGolden) {
  AddSource("", "network", "shared", R"({"rtt":100,"l_r":15,"s_b":1000,"r_b":2000,"n_t":"wifi"})");
  AddSource("", "audio_send_stream", "shared", R"({"type":"upload","b_r":32000,"dB":40})");
  AddSource("", "audio_processing", "shared", R"({"type":"playout","dB":50})");
  AddChannel("publish", "pub", "");
  AddSource("pub", "video_send_stream", "11",
            R"({"streams":[{"b_r":500000,"fps":30,"p":"921600","r":"1280*720"}]})");
  AddChannel("subscribe", "sub", "u1", "video:screen-cast");
  AddSource("sub", "audio_recv_stream", "21", R"({"type":"download","b_r":48000,"a_j_m":20})");
  AddSource("sub", "video_recv_stream", "22", R"({"streams":[{"b_r":200000,"fps":10}]})");
  AddChannel("subscribe", "sub2", "u2");
  // The jitter of -1 loses against the 20 of the other channel, and the bit rates add up: 48000 +
  // 32000 = 80000.
  AddSource("sub2", "audio_recv_stream", "31", R"({"type":"download","b_r":32000,"a_j_m":-1})");
  AddChannel("subscribe", "sub3", "u3");
  OnSdk([&] {
    // This source has no summary in the registry; the record still lists the channel, with mode
    // and mute but without streams.
    stats_->RegisterWebRTCStatsModule("sub3", "video_recv_stream", "41", "");  // no data yet
    stats_->OnStreamActiveChange("sub3", 2, true);
  });
  std::vector<StatsItem> items = Monitor();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].module, "quality_monitor_statistics");
  EXPECT_EQ(items[0].type, 1);
  EXPECT_EQ(items[0].name, "combine");
  // Members appear in sorted order, as JsonCpp keeps objects. Loss 15 and delay 100 are both
  // within the best range, hence level 3. "system" is null because no system information was set,
  // and "sub2" is missing from video_down because it has no video source.
  EXPECT_EQ(items[0].extra,
            R"({"audio_down":{"a_j_m":20,"b_r":80000,"dB":50,"type":"download"},)"
            R"("audio_up":{"b_r":32000,"dB":40,"type":"upload"},)"
            R"("network":{"l_r":15,"n_t":"wifi","r_b":2000,"rtt":100,"s_b":1000,"signal_level":3},)"
            R"("system":null,)"
            R"("video_down":{"sub":{"mode":"screen","mute":false,"streams":[{"b_r":200000,"fps":10}]},)"
            R"("sub3":{"mode":"camera","mute":true}},)"
            R"("video_up":{"pub":{"mode":"camera","mute":false,"streams":[{"b_r":500000,"fps":30,"p":"921600","r":"1280*720"}]}}})")
      << "the screen share was made while the switch was on";
  EXPECT_TRUE(stats_->quality_samples().isNull()) << "no metric: no samples";
  // The item reaches the measurement on the SDK thread.
  RunJobs();
  ASSERT_EQ(measurement_->items().size(), 1u);
  EXPECT_EQ(measurement_->items()[0].extra, items[0].extra);
}

TEST_F(QualityMonitorTest, AudioDownSummaryJitterAndPlayoutDefaults) {
  AddChannel("subscribe", "a", "u1");
  AddSource("a", "audio_recv_stream", "1", R"({"b_r":32000,"a_j_m":20})");
  AddChannel("subscribe", "b", "u2");
  AddSource("b", "audio_recv_stream", "2", R"({"b_r":48000,"a_j_m":-1})");
  // With the trial off, the jitter member is left out altogether rather than written as 0. "dB" is
  // 90 both times, as there is no playout source.
  for (bool jitter : {true, false}) {
    EditConfig([&](MvxConfig& c) {
      c.stats_trial_config_.enable_audio_recv_jitter_quality_monitor = jitter;
    });
    Json::Value down;
    OnSdk([&] { down = stats_->BuildAudioDownSummary(); });
    EXPECT_EQ(CompactJson(down), jitter ? R"({"a_j_m":20,"b_r":80000,"dB":90,"type":"download"})"
                                        : R"({"b_r":80000,"dB":90,"type":"download"})");
  }
}

TEST_F(QualityMonitorTest, SwitchOffReportsNothingAndMetricDurationKeepsSamples) {
  SetSwitch("enable_quality_monitor", false);
  EXPECT_TRUE(Monitor().empty());
  SetSwitch("enable_quality_monitor", true);
  EXPECT_EQ(Monitor().size(), 1u);
  EXPECT_TRUE(stats_->quality_samples().isNull());
  // From here on metric upload is enabled, so each run adds its record to the samples.
  EditConfig([](MvxConfig& c) { c.stats_config_.metric_upload_duration_ms = 1; });
  Monitor();
  Monitor();
  ASSERT_EQ(stats_->quality_samples().size(), 2u);
  EXPECT_TRUE(stats_->quality_samples()[0]["system"].isNull());
  // Reading a missing member also gives null, so only this check shows that the member was
  // written.
  EXPECT_TRUE(stats_->quality_samples()[0].isMember("system"));
}

TEST_F(QualityMonitorTest, DownlinkLossRate) {
  struct Case {
    const char* name;
    bool send_side_bwe;
    bool transport_lr;
    bool media_lr;
    std::vector<int> rates;  // one channel per rate
    int expected;
  };
  // The network source says 15; that value remains unless the three flags are on and the worst
  // channel rate lies in 0 to 99. The {3, 100} row shows that 3 is not used once the worst rate is
  // out of range; the {0} row shows that a rate of 0 is not taken for a missing one.
  const Case cases[] = {
      {"worst channel rate", true, true, true, {3, 7}, 7},
      {"a rate of 100 leaves the source's", true, true, true, {3, 100}, 15},
      {"no channel rate leaves it", true, true, true, {}, 15},
      {"zero replaces", true, true, true, {0}, 0},
      {"send-side BWE off", false, true, true, {3}, 15},
      {"transport loss stats off", true, false, true, {3}, 15},
      {"media downlink loss off", true, true, false, {3}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the fixture anew, so that channels and sources of the row before cannot add to the
    // worst rate.
    SetUp();
    EditConfig([&](MvxConfig& cfg) {
      cfg.audio_transport_config_.send_side_bwe = c.send_side_bwe;
      cfg.stats_trial_config_.enable_recv_transport_lossrate_stats = c.transport_lr;
      cfg.stats_trial_config_.enable_media_downlink_qm_lr = c.media_lr;
    });
    AddSource("", "network", "shared", R"({"rtt":10,"l_r":15})");
    for (size_t i = 0; i < c.rates.size(); ++i) {
      std::string id = "c" + std::to_string(i);
      AddChannel("subscribe", id, "u");
      // Source ids start at 100 and differ per channel, so each rate belongs to one channel.
      AddSource(id, "recv_transport_seq", std::to_string(100 + i),
                "{\"l_r\":" + std::to_string(c.rates[i]) + "}");
    }
    std::vector<StatsItem> items = Monitor();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(Parse(items[0].extra)["network"]["l_r"].asInt(), c.expected);
    Destroy();
  }
}

TEST_F(QualityMonitorTest, SignalLevelFromLossAndDelay) {
  struct Case {
    std::string network;
    int level;
  };
  // The rows sit at the limits: loss 20, 21, 40, 99 and 100; delay 350, 351, 2999 and 3000.
  // Figures that are no 32-bit integer do not lower the level: 1099511627776 as loss leaves 3, and
  // with a delay of "x" the loss of 50 alone gives 1.
  const Case cases[] = {
      {R"({"l_r":15,"rtt":100})", 3},    {R"({"l_r":15,"rtt":900})", 1},
      {R"({"l_r":35,"rtt":500})", 2},    {R"({"l_r":100,"rtt":10})", 0},
      {R"({"l_r":50,"rtt":"x"})", 1},    {R"({"l_r":15,"rtt":350})", 3},
      {R"({"l_r":15,"rtt":351})", 2},    {R"({"l_r":15,"rtt":2999})", 1},
      {R"({"l_r":15,"rtt":3000})", 0},   {R"({"l_r":20,"rtt":0})", 3},
      {R"({"l_r":21,"rtt":0})", 2},      {R"({"l_r":40,"rtt":0})", 2},
      {R"({"l_r":99,"rtt":0})", 1},      {R"({"l_r":1099511627776,"rtt":100})", 3},
      {R"({"l_r":5,"rtt":9999999999})", 3},
  };
  LogCapture log(vela::base::LogSeverity::kWarning);
  for (const Case& c : cases) {
    Json::Value record(Json::objectValue);
    record["network"] = Parse(c.network);
    int level = -1;
    OnSdk([&] { level = stats_->ComputeSignalLevel(&record); });
    EXPECT_EQ(level, c.level) << c.network;
  }
  // Both members were present in the rows, even where one was unusable, and that is enough to
  // avoid the warning.
  EXPECT_TRUE(log.Lines("cannot get loss_rate").empty());
}

TEST_F(QualityMonitorTest, MissingLossOrDelayGivesTheUnknownLevelWithAWarning) {
  struct Case {
    const char* name;
    std::string network;  // "absent": no network member
    bool fix;
    int32_t quality;
    const char* warning;
  };
  const char* kFree = "cannot get loss_rate and rtt stats from quality monitor statistics "
                      "bacause of free connection.";
  const char* kAccess = "cannot get loss_rate and rtt stats from quality monitor statistics "
                        "despite network access.";
  // With the flag off the quality of 3 is ignored and the free-connection text is logged; with it
  // on, a quality of 2 selects that text and 3 the other one. The level is 0 in each row.
  const Case cases[] = {
      {"no summary", "absent", false, 3, kFree},
      {"null summary", "null", false, 3, kFree},
      {"members but no loss", R"({"rtt":10,"s_b":1})", false, 3, kFree},
      {"members but no delay", R"({"l_r":10})", false, 3, kFree},
      {"fix, network up", "absent", true, 3, kAccess},
      {"fix, free connection", R"({"s_b":1})", true, 2, kFree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditConfig([&](MvxConfig& cfg) { cfg.stats_trial_config_.fix_quality_monitor_signal_level = c.fix; });
    measurement_->SetQuality(c.quality);
    Json::Value record(Json::objectValue);
    // "absent" leaves the member out, while "null" writes it with a null value; both have to end
    // in the unknown level.
    if (c.network != "absent") record["network"] = Parse(c.network);
    // Made inside the loop, so that lines of earlier rows are not counted.
    LogCapture log(vela::base::LogSeverity::kWarning);
    int level = -1;
    OnSdk([&] { level = stats_->ComputeSignalLevel(&record); });
    EXPECT_EQ(level, 0);
    std::vector<std::string> lines = log.Lines("cannot get loss_rate");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
  }
  // In the record the network member becomes an object with the level.
  std::vector<StatsItem> items = Monitor();
  ASSERT_EQ(items.size(), 1u);
  // No network source was added, so the object has nothing but the level.
  EXPECT_EQ(CompactJson(Parse(items[0].extra)["network"]), R"({"signal_level":0})");
}

// ---- Volume and first packet -------------------------------------------------------

class VolumeTest : public QualityMonitorTest {
 protected:
  // Four subscribers for four situations: "a" and "b" have volume data, "c" has no audio source,
  // and "d" has a source without volume. The sending source is shared and feeds the local item.
  void SetUp() override {
    QualityMonitorTest::SetUp();
    SetSwitch("enable_remote_auido_volume_indication", true);
    AddChannel("subscribe", "a", "u1");
    AddSource("a", "audio_recv_stream", "21", "{}", R"({"volume":50,"vad":1})");
    AddChannel("subscribe", "b", "u2");
    AddSource("b", "audio_recv_stream", "31", "{}", R"({"volume":20,"vad":0})");
    AddChannel("subscribe", "c", "u3");  // no audio source
    AddChannel("subscribe", "d", "u4");
    AddSource("d", "audio_recv_stream", "41", "{}");  // no volume data
    AddSource("", "audio_send_stream", "shared", "{}", R"({"volume":70,"vad":0})");
  }
  std::vector<StatsItem> Volume() {
    registry_->ClearReported();
    OnSdk([&] { stats_->ReportAudioVolume(); });
    return registry_->reported();
  }
};

TEST_F(VolumeTest, RemoteAndLocalItems) {
  struct Case {
    bool remote_switch;
    bool audio_sfu;
    bool audio_opt;
    std::vector<std::string> modules;
  };
  // Remote volume needs the switch and the audio SFU together; local volume needs only
  // enableGeneralAudioOpt. With both sent, the remote item comes first.
  const Case cases[] = {
      {true, true, false, {"remote_audio_volume_info"}},
      {true, false, true, {"local_audio_volume_info"}},
      {false, true, true, {"local_audio_volume_info"}},
      {true, true, true, {"remote_audio_volume_info", "local_audio_volume_info"}},
      {true, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.remote_switch << c.audio_sfu << c.audio_opt);
    SetSwitch("enable_remote_auido_volume_indication", c.remote_switch);
    EditConfig([&](MvxConfig& cfg) { cfg.arc_rtc_audio_config_.enableGeneralAudioOpt = c.audio_opt; });
    OnSdk([&] { stats_->SetAudioSfu(c.audio_sfu); });
    std::vector<StatsItem> items = Volume();
    std::vector<std::string> modules;
    for (const StatsItem& item : items) {
      modules.push_back(item.module);
      EXPECT_EQ(item.type, 1);
      EXPECT_EQ(item.name, "combine");
      if (item.module == "remote_audio_volume_info") {
        EXPECT_EQ(item.code, 18101);
        // The uid of the channel is added to the volume data, and "c" and "d" leave no gap or null
        // in the list.
        EXPECT_EQ(item.extra,
                  R"({"remote_audio_volume_info":[{"uid":"u1","vad":1,"volume":50},)"
                  R"({"uid":"u2","vad":0,"volume":20}]})");
      } else {
        EXPECT_EQ(item.code, 18102);
        EXPECT_EQ(item.extra, R"({"local_audio_volume_info":{"vad":0,"volume":70}})");
      }
    }
    EXPECT_EQ(modules, c.modules);
  }
}

TEST_F(VolumeTest, SourcesWithoutDataGiveNoItems) {
  SetUp();
  // Leaves just "c" and "d", which have no volume to give.
  OnSdk([&] {
    stats_->RemoveChannel("a");
    stats_->RemoveChannel("b");
    stats_->SetAudioSfu(true);
  });
  // The local source does have data, so this part is turned off to keep the expected result empty.
  EditConfig([](MvxConfig& c) { c.arc_rtc_audio_config_.enableGeneralAudioOpt = false; });
  EXPECT_TRUE(Volume().empty()) << "only sources without data remain: no empty list";
}

TEST_F(VolumeTest, FirstPacketMapsTheSourceToItsRemoteUser) {
  EditConfig([](MvxConfig& c) { c.arc_rtc_audio_config_.enableGeneralAudioOpt = true; });
  LogCapture log(vela::base::LogSeverity::kWarning);
  struct Case {
    const char* extra;
    const char* uid;  // null: no item
  };
  // Source 31 belongs to channel "b" and so to u2, whether the index is text or a number. The rows
  // without a uid have an unknown id, broken or empty text, an array, no index, or a null one, and
  // produce nothing.
  const Case cases[] = {
      {R"({"index":"31"})", "u2"}, {R"({"index":31})", "u2"},    {R"({"index":"21"})", "u1"},
      {R"({"index":"99"})", nullptr}, {"not json", nullptr},      {R"({"x":1})", nullptr},
      {"[1]", nullptr},             {"", nullptr},                {R"({"index":null})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // Items of the row before would otherwise count towards this one.
    registry_->ClearReported();
    // From the media thread, as the audio receive source reports it.
    registry_->ReportEvent(
        StatsItem("audio_recv_stream", 1, 18002, "audio_recv_stream_first_packet", c.extra));
    RunJobs();  // measurement and first-packet tasks
    RunJobs();  // the answer comes back through the registry's observer
    std::vector<StatsItem> mapped;
    for (const StatsItem& item : registry_->reported(18002)) {
      // The incoming item has the same code 18002; the answer is told apart by its module, which
      // is the incoming item's name.
      if (item.module == "audio_recv_stream_first_packet") mapped.push_back(item);
    }
    if (c.uid == nullptr) {
      EXPECT_TRUE(mapped.empty());
      continue;
    }
    ASSERT_EQ(mapped.size(), 1u) << "the answer carries no index and maps to nothing further";
    EXPECT_EQ(mapped[0].type, 1);
    EXPECT_EQ(mapped[0].name, "combine");
    EXPECT_EQ(mapped[0].extra, std::string(R"({"uid":")") + c.uid + "\"}");
  }
  // No task is left over, so the answer did not set off another round of mapping.
  EXPECT_EQ(scheduler_->size(), 0u);
  EXPECT_TRUE(log.Lines("").empty()) << "bad items are dropped silently";
}

}  // namespace
}  // namespace zuv::conference::test
