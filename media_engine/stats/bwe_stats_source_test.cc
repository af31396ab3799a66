/*
 * Drives BWEStatsSource through a registry and pins the numbers it reports. Rig owns the registry,
 * the configuration, a recorder of reported items and a hand-moved clock; the tests feed
 * controller inputs, tick or collect, then compare. Time moves only when a test adds to `now`, so
 * durations are exact. Collections, ticks and value requests close different windows, so the order
 * of calls in a test is part of what it checks.
 */
#include "media_engine/stats/bwe_stats_source.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace bwe_test {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

constexpr char kWeakOn[] = R"({"networkMonitorTrialConfig":{"enableBweStatsQualityEvent":true}})";

// The configuration and the observer are in place before Register. The source takes a pointer to
// the registry and a clock that captures `this`, so a Rig must stay where it was built.
struct Rig {
  explicit Rig(const std::string& config_text = "") : config(CreateNewMvxConfig()) {
    if (!config_text.empty()) config->UpdateConfig(config_text);
    registry.SetEventObserver(&items);
    source = std::make_unique<BWEStatsSource>(&registry, config, [this] { return now; });
    source->Register("sess-1");
  }
  // Members die in reverse order, the recorder before the registry, so the registry has to drop
  // its pointer to the recorder here.
  ~Rig() {
    source->DeregisterStatsSource();
    registry.SetEventObserver(nullptr);
  }
  void Tick() { registry.TickSources("bwe", "sess-1"); }
  std::vector<StatsEvent> Collect() {
    return CollectEvents(registry, "bwe", "sess-1");
  }
  // Returns the first "stats" event and drops the rest. ADD_FAILURE doesn't stop the test, hence
  // the placeholder return.
  StatsEvent CollectStats() {
    for (StatsEvent& e : Collect()) {
      if (e.event == "stats") return e;
    }
    ADD_FAILURE() << "no stats";
    return StatsEvent(0, "", "", 0);
  }

  int64_t now = 5000;
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  StatsItemRecorder items;
  std::unique_ptr<BWEStatsSource> source;
};

// SetAttribute's names are stored with the prefix "attr_". The result refers into `e`, so the
// event must outlive it; a missing key gives a JSON null, which asInt() reads as 0.
const Json::Value& Attr(const StatsEvent& e, const char* key) { return e.attributes["attr_" + std::string(key)]; }

// Four evaluations over two ticks in one period: the averages span all four, while the histories
// keep the ticks apart.
TEST(BWEStatsSourceTest, CollectionAveragesTheControllerInputsAndReportsTheSummary) {
  Rig rig;
  rig.source->MaybeNetworkChanged(300000, 10, 80);
  rig.source->MaybeNetworkChanged(500000, 30, 120);
  rig.source->MaybeNetworkChanged(400000, 20, 0);  // no RTT: left out of the RTT figures
  rig.source->OnFeedbackBitrates(250000, 600000, 700000);
  rig.source->OnFeedbackBitrates(350000, 800000, 900000);
  rig.source->OnProbeBitrate(1200000);
  rig.source->OnQueueDelay(4);
  rig.source->OnQueueDelay(10);
  rig.Tick();
  rig.source->MaybeNetworkChanged(200000, 5, 60);
  rig.Tick();
  rig.now += 2000;

  const StatsEvent stats = rig.CollectStats();
  EXPECT_EQ(stats.level, 2);
  struct Row {
    const char* key;
    int expected;
  };
  // The averages are rounded down: loss (10+30+20+5)/4 = 16, RTT (80+120+60)/3 = 86 without the
  // missing one, target 1400000/4 = 350000, queue delay (4+10)/2 = 7.
  const Row rows[] = {
      {"last_probe_bitrate", 1200000}, {"feedback_packets", 2},       {"ack_bitrate", 300000},
      {"delay_base_bitrate", 700000},  {"loss_base_bitrate", 800000}, {"reported_bitrate", 350000},
      {"lossrate", 16},                {"max_lossrate", 30},          {"rtt", 86},
      {"max_rtt", 120},                {"duration_ms", 2000},         {"queue_delay", 7},
  };
  for (const Row& r : rows) EXPECT_EQ(Attr(stats, r.key).asInt(), r.expected) << r.key;
  // Per tick: the largest RTT and loss and the smallest target.
  EXPECT_EQ(Attr(stats, "rtt_details").asString(), "[120,60]\n");
  // Tick 1 saw losses 10, 30 and 20, tick 2 just 5, since the extremes restart after each tick.
  EXPECT_EQ(Attr(stats, "lossrate_details").asString(), "[30,5]\n");
  EXPECT_EQ(Attr(stats, "bitrate_details").asString(), "[300000,200000]\n");

  const std::vector<StatsItem> items = rig.items.Take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].module, "network_status");
  EXPECT_EQ(items[0].code, 20001);
  EXPECT_EQ(items[0].name, "bwe_stats");
  EXPECT_EQ(items[0].extra.find(' '), std::string::npos);
  const Json::Value extra = Parse(items[0].extra);
  EXPECT_EQ(extra["duration"].asInt(), 2000);
  // 1600/256 = 6: percent, unlike the 16 in the event above.
  EXPECT_EQ(extra["lossrate"].asInt(), 16 * 100 / 256);
  EXPECT_EQ(extra["rtt"].asInt(), 86);
  EXPECT_EQ(extra["reported_bitrate"].asInt(), 350000);
  EXPECT_EQ(extra["queue_delay"].asInt(), 7);
  EXPECT_EQ(extra["index"].asString(), "sess-1");

  // An empty period: -1 everywhere, null details, the probe marked unknown,
  // and no summary item.
  rig.now += 1000;
  const StatsEvent empty = rig.CollectStats();
  for (const char* key : {"last_probe_bitrate", "ack_bitrate", "delay_base_bitrate", "loss_base_bitrate",
                          "reported_bitrate", "lossrate", "max_lossrate", "rtt", "max_rtt", "queue_delay"}) {
    EXPECT_EQ(Attr(empty, key).asInt(), -1) << key;
  }
  EXPECT_EQ(Attr(empty, "feedback_packets").asInt(), 0);
  for (const char* key : {"rtt_details", "lossrate_details", "bitrate_details"}) {
    EXPECT_EQ(Attr(empty, key).asString(), "null\n") << key;
  }
  EXPECT_TRUE(rig.items.Take().empty());
}

// The summary item needs a sample of each of loss, RTT, target and queue delay.
TEST(BWEStatsSourceTest, SummaryItemNeedsEveryInput) {
  Rig rig;
  rig.source->MaybeNetworkChanged(300000, 10, 0);  // loss and target, no RTT
  rig.source->OnQueueDelay(3);
  rig.now += 1000;
  (void)rig.Collect();
  EXPECT_TRUE(rig.items.Take().empty());
  // Now an RTT is there, but the queue delay of 3 went with the first collection.
  rig.source->MaybeNetworkChanged(300000, 10, 40);
  rig.now += 1000;
  (void)rig.Collect();
  EXPECT_TRUE(rig.items.Take().empty()) << "no queue delay this period";
}

TEST(BWEStatsSourceTest, FirstTickWithoutInputAppendsZeros) {
  Rig rig;
  // A tick appends the starting zeros even when no evaluation came before it, so the histories
  // read "[0]" and not "null".
  rig.Tick();
  const StatsEvent stats = rig.CollectStats();
  EXPECT_EQ(Attr(stats, "rtt_details").asString(), "[0]\n");
  EXPECT_EQ(Attr(stats, "lossrate_details").asString(), "[0]\n");
  EXPECT_EQ(Attr(stats, "bitrate_details").asString(), "[0]\n");
  EXPECT_EQ(Attr(stats, "last_probe_bitrate").asInt(), 0) << "no probe yet in the first period";
}

// Weak network over two-tick windows: 350 ms RTT gives 18024 at the second
// tick; the first normal window after gives 18025 once, later ones nothing.
TEST(BWEStatsSourceTest, WeakNetworkWindowsReportWeakThenNormalOnce) {
  Rig rig(kWeakOn);
  struct Window {
    int64_t rtt;
    int32_t loss;
    int expected_code;  // 0: none
    uint32_t rtt_field, loss_field;
  };
  // The rows depend on their order, as weak_ carries over. Row 4 is weak by loss alone: 80*100/256
  // = 31. Row 5 has 79, which gives 30; the limit must be exceeded, so the window is normal and
  // reports 18025. Row 6 also gives 30 and, with weak_ already cleared, reports nothing.
  const Window windows[] = {
      {350, 0, 18024, 350, 0},  {100, 0, 18025, 100, 0}, {100, 0, 0, 0, 0},
      {100, 80, 18024, 100, 31}, {50, 79, 18025, 50, 30}, {50, 77, 0, 0, 0},
  };
  for (const Window& w : windows) {
    rig.source->MaybeNetworkChanged(300000, w.loss, w.rtt);
    rig.Tick();
    EXPECT_TRUE(rig.items.Take().empty()) << "first tick of the window reports nothing";
    rig.source->MaybeNetworkChanged(300000, w.loss, w.rtt);
    rig.Tick();
    const std::vector<StatsItem> items = rig.items.Take();
    if (w.expected_code == 0) {
      EXPECT_TRUE(items.empty()) << w.rtt << "/" << w.loss;
      continue;
    }
    ASSERT_EQ(items.size(), 1u) << w.rtt << "/" << w.loss;
    EXPECT_EQ(items[0].module, "network_status");
    EXPECT_EQ(items[0].code, w.expected_code);
    EXPECT_EQ(items[0].name, "bwe loss and rtt for weak");
    const Json::Value extra = Parse(items[0].extra);
    EXPECT_EQ(extra["index"].asString(), "sess-1");
    EXPECT_EQ(extra["rtt"].asUInt(), w.rtt_field);
    EXPECT_EQ(extra["loss_rate"].asUInt(), w.loss_field);
  }
}

TEST(BWEStatsSourceTest, WeakNetworkSwitchOffReportsNothing) {
  Rig rig;
  for (int i = 0; i < 6; ++i) {
    // 900 ms and 200*100/256 = 78 % are far past both limits, so the switch alone keeps the items
    // away.
    rig.source->MaybeNetworkChanged(100000, 200, 900);
    rig.Tick();
  }
  EXPECT_TRUE(rig.items.Take().empty());
  EXPECT_EQ(Attr(rig.CollectStats(), "rtt_details").asString(), "[900,900,900,900,900,900]\n");
}

// Bad input: RTT 0 or negative everywhere it is taken, values outside the
// loss fraction's range, extreme bitrates, and ticks without collections.
TEST(BWEStatsSourceTest, BadInputStaysBounded) {
  Rig rig(kWeakOn);
  // None of these adds an RTT sample; the smallest int64_t also has to pass the 32-bit clamp on
  // the way to the tick's largest RTT, which stays 0.
  for (int64_t rtt : {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::min()}) {
    rig.source->MaybeNetworkChanged(std::numeric_limits<uint32_t>::max(), -7, rtt);
  }
  // Loss is cut to 255, the one sample that makes the window weak; the target of 0 is the fourth
  // in the average below.
  rig.source->MaybeNetworkChanged(0, 1000, 0);
  rig.source->OnFeedbackBitrates(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min());
  // A second largest value: a plain int64_t sum of the two would overflow.
  rig.source->OnFeedbackBitrates(std::numeric_limits<int64_t>::max(), 1, 1);
  rig.source->OnQueueDelay(-1);
  rig.Tick();
  rig.Tick();  // a window without RTT and with loss 255 -> 99 %: weak
  std::vector<StatsItem> items = rig.items.Take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Parse(items[0].extra)["rtt"].asUInt(), 0u);
  EXPECT_EQ(Parse(items[0].extra)["loss_rate"].asUInt(), 99u);

  StatsAttr value;
  rig.registry.SetSourcesValue(&value, "bwe", "sess-1");
  EXPECT_EQ(value.value["rtt"].asInt(), -1) << "no positive RTT was given";
  // 255/4 = 63, in 1/256 units and not percent.
  EXPECT_EQ(value.value["lossrate"].asInt(), (0 + 0 + 0 + 255) / 4);
  // Targets beyond the 32-bit signed range count as its largest value.
  EXPECT_EQ(value.value["reported_bitrate"].asInt(), int64_t{std::numeric_limits<int32_t>::max()} * 3 / 4);

  const StatsEvent stats = rig.CollectStats();
  EXPECT_EQ(Attr(stats, "rtt").asInt(), -1);
  EXPECT_EQ(Attr(stats, "max_rtt").asInt(), -1);
  EXPECT_EQ(Attr(stats, "ack_bitrate").asInt(), std::numeric_limits<int32_t>::max()) << "saturated";
  EXPECT_EQ(Attr(stats, "rtt_details").asString(), "[0,0]\n");

  // Ten thousand ticks without a collection keep the newest 600.
  for (int i = 0; i < 10000; ++i) {
    // Step i carries RTT 1 + i; steps 9400 to 9999 survive, so the list runs from 9401 to 10000.
    rig.source->MaybeNetworkChanged(1000 + i, 0, 1 + i);
    rig.Tick();
  }
  const StatsEvent long_run = rig.CollectStats();
  Json::Value rtts = Parse(Attr(long_run, "rtt_details").asString());
  ASSERT_EQ(rtts.size(), BWEStatsSource::kMaxHistory);
  EXPECT_EQ(rtts[0].asInt(), 10000 - 600 + 1);
  EXPECT_EQ(rtts[599].asInt(), 10000);
}

// The value request keeps its own counters: it does not disturb the
// collection, nor the reverse.
TEST(BWEStatsSourceTest, ValueRequestHasItsOwnWindow) {
  Rig rig;
  rig.source->MaybeNetworkChanged(100000, 8, 40);
  rig.source->OnFeedbackBitrates(90000, 0, 0);
  rig.now += 300;
  StatsAttr value;
  // The request at 5300 ends the query window alone; the collection period goes on from 5000.
  rig.registry.SetSourcesValue(&value, "bwe", "sess-1");
  EXPECT_EQ(value.value["ack_bitrate"].asInt(), 90000);
  EXPECT_EQ(value.value["reported_bitrate"].asInt(), 100000);
  EXPECT_EQ(value.value["lossrate"].asInt(), 8);
  EXPECT_EQ(value.value["rtt"].asInt(), 40);
  EXPECT_EQ(value.value["duration_ms"].asInt(), 300);

  rig.source->MaybeNetworkChanged(300000, 0, 80);
  rig.now += 700;
  const StatsEvent stats = rig.CollectStats();
  // (100000 + 300000)/2: the sample already returned by the request still counts here.
  EXPECT_EQ(Attr(stats, "reported_bitrate").asInt(), 200000);
  EXPECT_EQ(Attr(stats, "rtt").asInt(), 60);
  EXPECT_EQ(Attr(stats, "duration_ms").asInt(), 1000);

  rig.now += 200;
  StatsAttr second;
  rig.registry.SetSourcesValue(&second, "bwe", "sess-1");
  // Just the second evaluation, and 6200 - 5300 = 900 ms: the collection in between left the query
  // window alone.
  EXPECT_EQ(second.value["reported_bitrate"].asInt(), 300000);
  EXPECT_EQ(second.value["rtt"].asInt(), 80);
  EXPECT_EQ(second.value["duration_ms"].asInt(), 900);
}

TEST(BWEStatsSourceTest, NetworkStateAndAlgorithmEventsQueueForTheCollection) {
  Rig rig;
  rig.source->OnNetworkStateChanged(0);
  rig.now += 1;
  rig.source->OnNetworkStateChanged(3);
  rig.now += 1;
  rig.source->OnCcaChange(1, 2, 7);
  rig.now += 1;
  const std::vector<StatsEvent> events = rig.Collect();
  // Three queued events plus "stats", which is expected last although the source pushes it before
  // it drains the queue.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].event, "stats_up");
  EXPECT_EQ(events[0].level, 0);
  EXPECT_EQ(events[1].event, "stats_down");
  EXPECT_EQ(events[2].event, "cca_change");
  EXPECT_EQ(events[2].level, 2);
  EXPECT_EQ(Attr(events[2], "src_cca_type").asInt(), 1);
  EXPECT_EQ(Attr(events[2], "dest_cca_type").asInt(), 2);
  EXPECT_EQ(Attr(events[2], "network_model").asInt(), 7);
  // Each attribute prints as one line, in the order of the SetAttribute calls.
  EXPECT_EQ(events[2].text,
            "      {\"attr_src_cca_type\":1},\n      {\"attr_dest_cca_type\":2},\n      {\"attr_network_model\":7},\n");
  EXPECT_EQ(events[3].event, "stats");
}

TEST(BWEStatsSourceTest, RegistersUnderTheFirstIdOnly) {
  Rig rig;
  // Rig already registered "sess-1", so registered_ makes this call return before it reaches the
  // registry.
  rig.source->Register("other");
  EXPECT_EQ(rig.source->id(), "sess-1");
  EXPECT_EQ(rig.registry.SourceCount("bwe"), 1u);
}

}  // namespace
}  // namespace bwe_test
}  // namespace vela::media
