/*
 * Checks the events that the peer connection and audio quality sources queue, by collecting them
 * through a real registry. The event tests give a source a clock they control, register it under
 * an id, call its notifications and compare what one collection returns: names, order, attributes
 * and text. The source is deregistered at the end of each of these tests, while the registry it
 * points to still exists. The state names are checked directly, without a registry.
 */
#include "media_engine/stats/peer_connection_stats_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace peer_connection_test {
namespace {

// Collecting empties the source's queue, so a test that looks at several events takes them in one
// call and indexes the result.
std::vector<StatsEvent> Collect(WebrtcStatistics& registry, const std::string& module, const std::string& id) {
  return CollectEvents(registry, module, id);
}

std::vector<std::string> Names(const std::vector<StatsEvent>& events) {
  std::vector<std::string> names;
  for (const StatsEvent& e : events) names.push_back(e.event);
  return names;
}

TEST(PeerConnectionStatsSourceTest, ConnectionTimeIsMeasuredFromTheLatestStableStateOnce) {
  WebrtcStatistics registry;
  int64_t now = 1000;
  // The clock captures `now` by reference, so advancing the variable moves the source's time
  // without any waiting.
  PeerConnectionStatsSource source(&registry, [&] { return now; });
  source.RegisterStatsSource("session-7");
  source.OnSignalingStateChange(0);  // stable
  now += 10;
  source.OnSignalingStateChange(1);  // have local offer
  now += 10;
  source.OnSignalingStateChange(0);  // stable again: the clock restarts here
  now += 5;
  source.OnIceConnectionStateChange(1);  // checking
  now += 120;
  source.OnIceConnectionStateChange(2);  // connected
  now += 1;
  source.OnDtlsHandshakeResult(true);
  now += 1;
  source.OnIceConnectionStateChange(5);  // disconnected
  now += 1;
  source.OnIceConnectionStateChange(2);  // connected again: no second time_cost

  const std::vector<StatsEvent> events = Collect(registry, "peerconnection", "session-7");
  EXPECT_EQ(Names(events), (std::vector<std::string>{"stable", "have_local_offer", "stable", "conn_checking",
                                                     "conn_connected", "dtls_success", "conn_disconnected",
                                                     "conn_connected"}));
  for (const StatsEvent& e : events) {
    EXPECT_EQ(e.module, "peerconnection");
    EXPECT_EQ(e.level, 2);
  }
  // The latest stable state came at 1020 and the connect at 1145, hence 125. Measured from the
  // first stable state, at 1000, it would be 145.
  EXPECT_EQ(events[4].attributes["attr_time_cost"].asInt64(), 125);
  EXPECT_EQ(events[4].text, "      {\"attr_time_cost\":125},\n");
  // The second connect also follows a stable state, so only the flag that the cost was already
  // reported keeps its attributes null.
  EXPECT_TRUE(events[7].attributes.isNull());
  EXPECT_TRUE(events[0].attributes.isNull());
  // Drained: a second collection adds nothing.
  EXPECT_TRUE(Collect(registry, "peerconnection", "session-7").empty());
  source.DeregisterStatsSource();
}

// The first connect, at 0, has no start to measure from and must not use up the one report. Stable
// then comes at 50 and the next connect at 80, which gives 30.
TEST(PeerConnectionStatsSourceTest, ConnectedBeforeAnyStableStateHasNoTimeCost) {
  WebrtcStatistics registry;
  int64_t now = 0;
  PeerConnectionStatsSource source(&registry, [&] { return now; });
  source.RegisterStatsSource("s");
  source.OnIceConnectionStateChange(2);
  now += 50;
  source.OnSignalingStateChange(0);
  now += 30;
  source.OnIceConnectionStateChange(2);
  source.OnDtlsHandshakeResult(false);
  const std::vector<StatsEvent> events = Collect(registry, "peerconnection", "s");
  ASSERT_EQ(Names(events), (std::vector<std::string>{"conn_connected", "stable", "conn_connected", "dtls_error"}));
  EXPECT_FALSE(events[0].attributes.isMember("attr_time_cost"));
  EXPECT_EQ(events[2].attributes["attr_time_cost"].asInt64(), 30);
  source.DeregisterStatsSource();
}

TEST(PeerConnectionStatsSourceTest, StateNamesCoverEveryValueAndTheOutOfRange) {
  struct Row {
    int32_t state;
    const char* signaling;
    const char* ice;
  };
  // The two enumerations end at different values: 5 and 6 are still ICE states but already fall to
  // the signalling default. The row for 7 tests the first index past the ICE name table, and the
  // negative rows test its lower bound.
  const Row rows[] = {
      {0, "stable", "conn_new"},
      {1, "have_local_offer", "conn_checking"},
      {2, "have_local_pranswer", "conn_connected"},
      {3, "have_remote_offer", "conn_completed"},
      {4, "have_remote_pranswer", "conn_failed"},
      {5, "closed", "conn_disconnected"},
      {6, "closed", "conn_closed"},
      {7, "closed", "conn_max"},
      {-1, "closed", "conn_max"},
      {std::numeric_limits<int32_t>::min(), "closed", "conn_max"},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(PeerConnectionStatsSource::SignalingEventName(r.state), r.signaling) << r.state;
    EXPECT_STREQ(PeerConnectionStatsSource::IceEventName(r.state), r.ice) << r.state;
  }
}

TEST(AudioMosStatsSourceTest, ResultBecomesOneStatsEventInFixedOrder) {
  WebrtcStatistics registry;
  AudioMosStatsSource source(&registry, [] { return int64_t{777}; });
  source.RegisterStatsSource(WebrtcStatistics::kSharedId);
  EXPECT_TRUE(Collect(registry, "audio_mos", "shared").empty());

  MosResult r;
  r.mos = 4.5f;
  r.bad_sp_r = 0.25f;
  // 0.07 has no exact float form; the nearest float lies slightly above it, so scaling in double
  // gives just over 7 and truncation keeps 7.
  r.int_sp_r = 0.07f;
  r.bad_sp_c = 3;
  r.sp_inf = 2;
  r.bad_call = 1;
  r.int_call = 4;
  r.seg_type = 6;
  source.OnMosResult(r);
  // Values an estimator must never give still make an event.
  MosResult bad;
  // NaN must come out as 0 and the infinities as the ends of the int32_t range, while the largest
  // count must survive the multiplication by 5.
  bad.mos = std::nanf("");
  bad.bad_sp_r = std::numeric_limits<float>::infinity();
  bad.int_sp_r = -std::numeric_limits<float>::infinity();
  bad.bad_sp_c = std::numeric_limits<int32_t>::max();
  source.OnMosResult(bad);

  const std::vector<StatsEvent> events = Collect(registry, "audio_mos", "shared");
  ASSERT_EQ(events.size(), 2u);
  // Both events carry the time 777, so the valid one is recognised by its score of 450 and not by
  // its position.
  const StatsEvent& e = events[0].attributes["attr_mos"].asInt() == 450 ? events[0] : events[1];
  EXPECT_EQ(e.event, "stats");
  EXPECT_EQ(e.module, "audio_mos");
  EXPECT_EQ(e.time_ms, 777);
  // The whole text is compared because it also fixes the order of the attributes, which lookups by
  // key would not show.
  EXPECT_EQ(e.text,
            "      {\"attr_mos\":450},\n      {\"attr_bad_sp_c\":15},\n      {\"attr_bad_sp_r\":25},\n"
            "      {\"attr_sp_inf\":10},\n      {\"attr_int_sp_r\":7},\n      {\"attr_int_call\":4},\n"
            "      {\"attr_bad_call\":1},\n      {\"attr_seg_type\":6},\n");
  // `e` refers to an element of `events`, so comparing addresses tells which of the two is left.
  const StatsEvent& b = &e == &events[0] ? events[1] : events[0];
  EXPECT_EQ(b.attributes["attr_mos"].asInt(), 0);
  EXPECT_EQ(b.attributes["attr_bad_sp_r"].asInt(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(b.attributes["attr_int_sp_r"].asInt(), std::numeric_limits<int32_t>::min());
  // Read as 64 bits, because the product 10737418235 is beyond the int32_t range.
  EXPECT_EQ(b.attributes["attr_bad_sp_c"].asInt64(), int64_t{std::numeric_limits<int32_t>::max()} * 5);
  source.DeregisterStatsSource();
}

}  // namespace
}  // namespace peer_connection_test
}  // namespace vela::media
