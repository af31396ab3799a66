#include "media_engine/stats/audio_end_to_end_stats_source.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace audio_end_to_end_test {
namespace {

constexpr char kOn[] = R"({"audioTransportConfig":{"roundRTTEnable":true}})";
constexpr char kId[] = "3735928559";  // 0xdeadbeef

struct Rig {
  explicit Rig(const char* config_text = kOn) : config(CreateNewMvxConfig()) {
    if (config_text) config->UpdateConfig(config_text);
    source = std::make_shared<AudioEndToEndStatsSource>(&registry, config, [this] { return now; });
    source->RegisterStatsSource(kId);
  }
  ~Rig() { source->DeregisterStatsSource(); }
  std::vector<StatsEvent> Collect() { return CollectEvents(registry, AudioEndToEndStatsSource::kModule, kId); }

  int64_t now = 100000;  // the source's clock at construction: the period's start
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  std::shared_ptr<AudioEndToEndStatsSource> source;
};

int64_t Attr(const StatsEvent& e, const char* key) { return e.attributes["attr_" + std::string(key)].asInt64(); }

// Blocks at the given offsets from the period's start (ms), with their round
// trips and jitter fields; the events that follow.
TEST(AudioEndToEndStatsSourceTest, PeriodsCloseOnlyAfterFiveSecondsWithTruncatedMeans) {
  struct Block {
    int64_t at_ms;
    std::optional<uint64_t> rtt_ms;  // none: no last-sender-report time
    int32_t jitter;
  };
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    // Each event: its time (offset), audio_uplink_rtt, sever_average_waiting_time.
    std::vector<std::vector<int64_t>> events;
  };
  const Case cases[] = {
      {"30, 40, 41 average to 37 (truncated)",
       {{1000, 30, 10}, {3000, 40, 20}, {5001, 41, 31}},
       {{5001, 37, 20}}},
      {"a block exactly 5000 ms after the start stays in the period",
       {{5000, 30, 4}},
       {}},
      {"5000 stays, 5001 closes with both samples",
       {{5000, 30, 4}, {5001, 50, 7}},
       {{5001, 40, 5}}},
      {"blocks without a sender report time add no round trip, but their jitter",
       {{100, std::nullopt, 0}, {200, 60, 3}, {6000, std::nullopt, 3}},
       {{6000, 60, 2}}},
      {"a period without any round trip reports 0",
       {{100, std::nullopt, 5}, {5001, std::nullopt, 7}},
       {{5001, 0, 6}}},
      {"a round trip of 0 ms is a sample",
       {{100, 0, 0}, {5001, 10, 0}},
       {{5001, 5, 0}}},
      {"the next period starts at the closing block",
       {{6000, 10, 1}, {11000, 20, 2}, {11001, 30, 3}},
       {{6000, 10, 1}, {11001, 25, 2}}},
      {"no blocks, no event however long",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const int64_t start = rig.now;
    for (const Block& b : c.blocks) {
      rig.now = start + b.at_ms;
      rig.source->OnReportBlock(b.rtt_ms, b.jitter);
    }
    rig.now = start + 60000;
    const std::vector<StatsEvent> events = rig.Collect();
    ASSERT_EQ(events.size(), c.events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].module, "audio_end_to_end");
      EXPECT_EQ(events[i].event, "stats");
      EXPECT_EQ(events[i].level, 2);
      EXPECT_EQ(events[i].time_ms, start + c.events[i][0]);
      EXPECT_EQ(Attr(events[i], "audio_uplink_rtt"), c.events[i][1]);
      EXPECT_EQ(Attr(events[i], "sever_average_waiting_time"), c.events[i][2]);
    }
  }
}

TEST(AudioEndToEndStatsSourceTest, SwitchOffIgnoresBlocksAndKeepsNothing) {
  Rig rig(nullptr);
  const int64_t start = rig.now;
  for (int i = 1; i <= 4; ++i) {
    rig.now = start + i * 3000;
    rig.source->OnReportBlock(100, 9);
  }
  EXPECT_TRUE(rig.Collect().empty());
  // Switched on later: the blocks ignored before add nothing to the mean.
  rig.config->UpdateConfig(kOn);
  rig.now = start + 20000;
  rig.source->OnReportBlock(8, 2);
  const std::vector<StatsEvent> events = rig.Collect();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Attr(events[0], "audio_uplink_rtt"), 8);
  EXPECT_EQ(Attr(events[0], "sever_average_waiting_time"), 2);
}

// The sums are formed in 32 bits from each sample's low half, as the period
// reports them: round trips beyond 32 bits wrap rather than abort, negative
// jitter fields average as signed values.
TEST(AudioEndToEndStatsSourceTest, WideAndNegativeSamplesUseTheLow32Bits) {
  Rig rig;
  const int64_t start = rig.now;
  rig.now = start + 10;
  rig.source->OnReportBlock((uint64_t{1} << 32) + 10, -4);
  rig.now = start + 5001;
  rig.source->OnReportBlock(20, -8);
  const std::vector<StatsEvent> events = rig.Collect();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Attr(events[0], "audio_uplink_rtt"), 15);
  EXPECT_EQ(Attr(events[0], "sever_average_waiting_time"), -6);
}

}  // namespace
}  // namespace audio_end_to_end_test
}  // namespace vela::media
