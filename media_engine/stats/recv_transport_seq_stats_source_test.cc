#include "media_engine/stats/recv_transport_seq_stats_source.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace recv_transport_seq_test {
namespace {

constexpr char kId[] = "conn";
constexpr char kCheckState[] = R"({"connectionSwitchConfig":{"checkStateEvent":true}})";

TEST(SequenceLossTrackerTest, WindowsByTheirSpan) {
  struct Case {
    const char* name;
    std::vector<int64_t> numbers;  // the first opens the window
    double loss;
  };
  const Case cases[] = {
      {"100..110, 10 after the first", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110}, 0.0},
      {"100..110, 5 after the first", {100, 102, 104, 106, 108, 110}, 0.5},
      {"duplicates above the span", {100, 101, 101, 101, 102}, 0.0},
      {"only the first", {100}, 1.0},
      {"one repeat of the first (span 0 counts as 1)", {100, 100}, 0.0},
      {"reordered, the highest counts", {100, 104, 102, 103}, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceLossTracker t;
    for (int64_t n : c.numbers) t.Update(n);
    EXPECT_DOUBLE_EQ(t.TakeLossRate(), c.loss);
    // The next window starts at the highest number: nothing more came.
    EXPECT_DOUBLE_EQ(t.TakeLossRate(), 1.0);
    EXPECT_FALSE(t.empty);
  }
  SequenceLossTracker none;
  EXPECT_FALSE(none.TakeLossRateOrNone().has_value());
}

TEST(SequenceLossTrackerTest, SeventyThousandPacketsInAWindowCountWhole) {
  // 70,000 of 71,750 numbers after the first (every 41st missing): a 16-bit
  // count wraps to 4,464 and reads 94 % loss.
  SequenceLossTracker t;
  int64_t n = 1;
  t.Update(n);
  uint64_t counted = 0;
  while (counted < 70000) {
    ++n;
    if (n % 41 == 0) continue;
    t.Update(n);
    ++counted;
  }
  const double span = static_cast<double>(n - 1);
  EXPECT_NEAR(t.TakeLossRate(), (span - 70000) / span, 1e-9);
  EXPECT_LT((span - 70000) / span, 0.03);
}

struct Rig {
  explicit Rig(const std::string& config_text = "") : config(CreateNewMvxConfig()) {
    if (!config_text.empty()) config->UpdateConfig(config_text);
    source = std::make_shared<RecvTransportSeqStatsSource>(&registry, config, [this] { return now; });
    source->RegisterStatsSource(kId);
  }
  ~Rig() { source->DeregisterStatsSource(); }
  Json::Value Stats() {
    std::vector<StatsEvent> events = CollectEvents(registry, RecvTransportSeqStatsSource::kModule, kId);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? Json::Value() : events[0].attributes;
  }
  int LossPercent() {
    StatsAttr attr;
    registry.UpdateModuleSources(RecvTransportSeqStatsSource::kModule, kId, &attr);
    return attr.value["l_r"].asInt();
  }

  int64_t now = 50000;
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  std::shared_ptr<RecvTransportSeqStatsSource> source;
};

TEST(RecvTransportSeqStatsSourceTest, PeriodsAndTheRecordKeepWindowsOfTheirOwn) {
  Rig rig;
  // Before any packet.
  rig.now += 1000;
  Json::Value stats = rig.Stats();
  EXPECT_DOUBLE_EQ(stats["attr_recv_lossrate"].asDouble(), -1.0);
  EXPECT_EQ(stats["attr_total_packets"].asInt64(), 0);
  EXPECT_EQ(stats["attr_duration_ms"].asInt(), 1000);
  EXPECT_EQ(rig.LossPercent(), -100);

  // 1..41 with every 20th missing: 38 of 40 after the first.
  for (int64_t n = 1; n <= 41; ++n) {
    if (n % 20 != 0) rig.source->OnPacket(n);
  }
  rig.now += 2000;
  stats = rig.Stats();
  EXPECT_DOUBLE_EQ(stats["attr_recv_lossrate"].asDouble(), 0.05);
  EXPECT_EQ(stats["attr_total_packets"].asInt64(), 39);
  EXPECT_EQ(stats["attr_duration_ms"].asInt(), 2000);

  // The record's window still spans the same packets, and more: 42..51
  // with 50 missing; the period's window has only those.
  for (int64_t n = 42; n <= 51; ++n) {
    if (n != 50) rig.source->OnPacket(n);
  }
  EXPECT_EQ(rig.LossPercent(), 6) << "3 of 50 lost, truncated";
  rig.now += 1000;
  stats = rig.Stats();
  EXPECT_DOUBLE_EQ(stats["attr_recv_lossrate"].asDouble(), 0.1);

  // A period without packets after its window's start: all lost.
  rig.now += 1000;
  stats = rig.Stats();
  EXPECT_DOUBLE_EQ(stats["attr_recv_lossrate"].asDouble(), 1.0);
  EXPECT_EQ(stats["attr_total_packets"].asInt64(), 0);
  EXPECT_EQ(rig.LossPercent(), 100);
}

TEST(RecvTransportSeqStatsSourceTest, CheckStateListenersHearTheLossAtMostEvery500MsAfterTenPackets) {
  for (bool check : {true, false}) {
    SCOPED_TRACE(check);
    Rig rig(check ? kCheckState : "");
    std::vector<std::pair<int64_t, double>> heard;
    rig.source->AddLossListener([&](double loss) { heard.emplace_back(rig.now, loss); });
    int64_t n = 0;
    // 20 packets a second for 2 s, every 10th number missing.
    for (int i = 0; i < 40; ++i) {
      n += (n % 10 == 8) ? 2 : 1;
      rig.source->OnPacket(n);
      rig.now += 50;
    }
    if (!check) {
      EXPECT_TRUE(heard.empty());
      continue;
    }
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard[0].first, 50000 + 10 * 50) << "at the tenth packet after the first";
    for (size_t i = 1; i < heard.size(); ++i) EXPECT_GE(heard[i].first - heard[i - 1].first, 500);
    for (const auto& [at, loss] : heard) EXPECT_NEAR(loss, 0.1, 0.05) << at;
  }
}

// The hook reaches the router bound to its thread, which routes every SSRC
// of a connection (and its streams' retransmission SSRCs) to its source;
// another router's packets stay apart.
TEST(RecvTransportSeqStatsSourceTest, RoutedBySsrcInTheRouterOfTheThread) {
  Rig rig;
  auto router = std::make_shared<VideoRecvStatsRouter>();
  router->AddTransportSeq(1001, rig.source);
  router->AddTransportSeq(1002, rig.source);
  VideoRecvStatsRouter::Instance();  // fills the hook
  ASSERT_TRUE(vela_recv_transport_seq_packet);
  VideoRecvStatsRouter::BindCurrentThread(router);
  router->NoteRetransmissionSsrc(2001, 1001);
  for (int64_t n = 1; n <= 9; ++n) vela_recv_transport_seq_packet(n % 2 ? 1001 : 1002, n);
  vela_recv_transport_seq_packet(2001, 10);  // 1001's retransmission stream
  vela_recv_transport_seq_packet(3003, 11);  // another connection's SSRC
  VideoRecvStatsRouter::BindCurrentThread(nullptr);
  vela_recv_transport_seq_packet(1001, 12);  // the process's router: no route
  rig.now += 1000;
  EXPECT_EQ(rig.Stats()["attr_total_packets"].asInt64(), 10);
  router->RemoveTransportSeq(rig.source.get());
  VideoRecvStatsRouter::BindCurrentThread(router);
  vela_recv_transport_seq_packet(1001, 13);
  VideoRecvStatsRouter::BindCurrentThread(nullptr);
  rig.now += 1000;
  EXPECT_EQ(rig.Stats()["attr_total_packets"].asInt64(), 0);
}

}  // namespace
}  // namespace recv_transport_seq_test
}  // namespace vela::media
