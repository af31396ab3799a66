#include "media_engine/stats/network_stats_source.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

struct FakeClock {
  int64_t now = 1000;
  NetworkStatsSource::Clock AsClock() {
    return [this] { return now; };
  }
};

Json::Value Query(WebrtcStatistics& registry, StatsAttr attr = StatsAttr()) {
  registry.UpdateModuleSources("network", "any", &attr);
  return attr.value;
}

TEST(NetworkStatsSourceTest, OneSourceAnswersItsRatesOverThePeriod) {
  WebrtcStatistics registry;
  FakeClock clock;
  NetworkStatsSource source(&registry, clock.AsClock());
  source.RegisterStatsSource("shared");
  // Nothing sent, received or measured: the record stays untouched.
  clock.now += 1000;
  EXPECT_TRUE(Query(registry).isNull());

  source.SetNetworkInfo(80, "wifi", true, 0.975);
  source.AddSentBytes(125000);  // 1 Mbit
  source.AddReceivedBytes(62500);
  clock.now += 2000;
  Json::Value v = Query(registry);
  EXPECT_EQ(v["n_t"].asString(), "wifi");
  EXPECT_EQ(v["rtt"].asInt(), 80);
  EXPECT_EQ(v["l_r"].asInt(), 2);  // (1 - 0.975) x 100 = 2.5, truncated
  // Over the three seconds since registration: the idle query answered
  // nothing, so it did not restart the period.
  EXPECT_EQ(v["s_b"].asInt64(), 1000000 / 3);
  EXPECT_EQ(v["r_b"].asInt64(), 500000 / 3);

  // The same millisecond: rates 0 (the rtt still answers) and the byte
  // counts restart from here.
  source.AddSentBytes(1000);
  v = Query(registry);
  EXPECT_EQ(v["s_b"].asInt64(), 0);
  EXPECT_EQ(v["rtt"].asInt(), 80);
  clock.now += 1000;
  source.AddSentBytes(500);
  EXPECT_EQ(Query(registry)["s_b"].asInt64(), 4000);

  // Disabled: contributes nothing.
  source.SetNetworkInfo(80, "wifi", false, 1.0);
  clock.now += 1000;
  source.AddSentBytes(500);
  EXPECT_TRUE(Query(registry).isNull());
  source.DeregisterStatsSource();
}

// Several network objects answer one query: worst rtt and loss, summed
// rates, the last contributor's type; a record missing a member is
// overwritten instead.
TEST(NetworkStatsSourceTest, SourcesMergeIntoOneAnswer) {
  WebrtcStatistics registry;
  FakeClock clock;
  NetworkStatsSource a(&registry, clock.AsClock()), b(&registry, clock.AsClock()),
      idle(&registry, clock.AsClock());
  for (NetworkStatsSource* s : {&a, &idle, &b}) s->RegisterStatsSource("shared");
  a.SetNetworkInfo(40, "ethernet", true, 0.95);
  b.SetNetworkInfo(90, "wifi", true, 0.98);
  a.AddSentBytes(37500);  // 300 kbit/s over one second
  b.AddSentBytes(25000);  // 200 kbit/s
  clock.now += 1000;
  Json::Value v = Query(registry);
  EXPECT_EQ(v["rtt"].asInt(), 90);
  EXPECT_EQ(v["l_r"].asInt(), 5);
  EXPECT_EQ(v["s_b"].asInt64(), 500000);
  EXPECT_EQ(v["r_b"].asInt64(), 0);
  EXPECT_EQ(v["n_t"].asString(), "wifi");

  struct Case {
    const char* what;
    Json::Value start;
    int64_t expected_s_b;
    int expected_rtt;
  };
  Json::Value partial;
  partial["rtt"] = 500;
  partial["s_b"] = 7;
  Json::Value full = partial;
  full["n_t"] = "x";
  full["l_r"] = 0;
  full["r_b"] = 0;
  Json::Value texts = full;
  texts["s_b"] = "not a number";
  const Case cases[] = {
      {"a partial record is overwritten", partial, 500000, 90},
      {"a full record is merged", full, 500007, 500},
      {"a text member counts as 0", texts, 500000, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a.AddSentBytes(37500);
    b.AddSentBytes(25000);
    clock.now += 1000;
    StatsAttr attr;
    attr.value = c.start;
    v = Query(registry, attr);
    EXPECT_EQ(v["s_b"].asInt64(), c.expected_s_b);
    EXPECT_EQ(v["rtt"].asInt(), c.expected_rtt);
  }
  for (NetworkStatsSource* s : {&a, &idle, &b}) s->DeregisterStatsSource();
}

TEST(NetworkStatsSourceTest, ExtremeInputsNeitherAbortNorWrap) {
  WebrtcStatistics registry;
  FakeClock clock;
  NetworkStatsSource source(&registry, clock.AsClock());
  source.RegisterStatsSource("shared");
  for (double ratio : {-5.0, 7.0, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()}) {
    source.SetNetworkInfo(std::numeric_limits<int32_t>::min(), "cellular", true, ratio);
  }
  source.AddSentBytes(std::numeric_limits<int64_t>::max());
  source.AddSentBytes(std::numeric_limits<int64_t>::max());  // saturates
  clock.now += 1;
  Json::Value v = Query(registry);
  EXPECT_EQ(v["s_b"].asInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(v["l_r"].asInt(), -100);  // the infinite ratio, clamped
  // The clock running backwards (low 32 bits): no rate, only the rtt could
  // answer and it is negative.
  clock.now -= 10;
  source.AddReceivedBytes(100);
  EXPECT_TRUE(Query(registry).isNull());
  source.DeregisterStatsSource();
}

TEST(NetworkStatsSourceTest, NetworkChangeAndTurnUpdateEvents) {
  WebrtcStatistics registry;
  FakeClock clock;
  NetworkStatsSource source(&registry, clock.AsClock());
  source.RegisterStatsSource("shared");
  source.OnNetworkChange("lo:127.0.0.1/8:loopback");
  clock.now += 5;
  source.OnTurnUpdate("127.0.0.1", "127.0.0.1:3478");
  StatsEventList out;
  registry.CollectStats(&out, "network", "shared");
  ASSERT_EQ(out.size(), 2u);
  StatsEvent change = out.PopFront();
  EXPECT_EQ(change.event, "network_change");
  EXPECT_EQ(change.time_ms, 1000);
  EXPECT_EQ(change.text, "      {\"attr_info\":\"lo:127.0.0.1/8:loopback\"},\n");
  StatsEvent turn = out.PopFront();
  EXPECT_EQ(turn.event, "turn_update");
  EXPECT_EQ(turn.text,
            "      {\"attr_local_ip\":\"127.0.0.1\"},\n      {\"attr_turn_address\":\"127.0.0.1:3478\"},\n");
  source.DeregisterStatsSource();
}

}  // namespace
}  // namespace vela::media
