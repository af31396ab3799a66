/*
 * Checks the connection source through a real registry: each test registers a source under an id,
 * reports to it, collects by that id and compares the events that come out. The first test pins
 * one selection event down to its exact text, the second runs device switches from a table of
 * steps. Registration comes before reporting, and each source is deregistered before it goes out
 * of scope.
 */
#include "media_engine/stats/connection_stats_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

std::vector<StatsEvent> CollectConnection(WebrtcStatistics& registry, const std::string& id) {
  return CollectEvents(registry, "connection", id);
}

TEST(ConnectionStatsSourceTest, SelectionCarriesBothConnectionsInOrder) {
  WebrtcStatistics registry;
  ConnectionStatsSource source(&registry);
  source.RegisterStatsSource("ufrag1");
  EXPECT_TRUE(CollectConnection(registry, "ufrag1").empty());  // nothing queued: nothing added
  source.ReportConnectionSelected("", "host 127.0.0.1:5000->host 127.0.0.1:6000", "127.0.0.1:5000",
                                  "127.0.0.1:6000", "selected");
  std::vector<StatsEvent> events = CollectConnection(registry, "ufrag1");
  ASSERT_EQ(events.size(), 1u);
  const StatsEvent& e = events[0];
  EXPECT_EQ(e.module, "connection");
  EXPECT_EQ(e.event, "select");
  EXPECT_EQ(e.level, 2);
  // An empty old connection must still be present as a string; a missing attribute would read as
  // "" in the next check too, so the type is tested first.
  EXPECT_TRUE(e.attributes["attr_old_connection"].isString());
  EXPECT_EQ(e.attributes["attr_old_connection"].asString(), "");
  EXPECT_EQ(e.attributes["attr_reason"].asString(), "selected");
  // The text is compared whole, which fixes the attribute order, the indentation and the trailing
  // comma of each line.
  EXPECT_EQ(e.text,
            "      {\"attr_old_connection\":\"\"},\n"
            "      {\"attr_connection\":\"host 127.0.0.1:5000->host 127.0.0.1:6000\"},\n"
            "      {\"attr_local_address\":\"127.0.0.1:5000\"},\n"
            "      {\"attr_remote_address\":\"127.0.0.1:6000\"},\n"
            "      {\"attr_reason\":\"selected\"},\n");
  // Registered under the channel's ufrag only.
  EXPECT_TRUE(CollectConnection(registry, "shared").empty());
  source.DeregisterStatsSource();
}

// A device switch's steps, as the device controls report them: a failing
// step ends the switch without "end".
TEST(ConnectionStatsSourceTest, DeviceSwitchSteps) {
  struct Case {
    const char* what;
    bool playout;
    std::vector<std::pair<std::string, int32_t>> steps;
  } cases[] = {
      {"complete playout switch", true, {{"begin", 0}, {"end", 0}}},
      {"playout init fails", true, {{"begin", 0}, {"init_playout_error", -3}}},
      {"recording start fails", false, {{"begin", 0}, {"start_recording_error", -1}}},
      {"recording select fails", false, {{"begin", 0}, {"set_recording_error", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh registry and source per case keep one case's events out of the next one's count.
    WebrtcStatistics registry;
    ConnectionStatsSource source(&registry);
    source.RegisterStatsSource("shared");
    int64_t previous = 0;
    for (const auto& [step, code] : c.steps) {
      if (c.playout) {
        source.ReportSetPlayoutDevice(step, code);
      } else {
        source.ReportSetRecordingDevice(step, code);
      }
    }
    std::vector<StatsEvent> events = CollectConnection(registry, "shared");
    // One event per step: a failing switch has 2, its "begin" and the error, with nothing added on
    // its behalf.
    ASSERT_EQ(events.size(), c.steps.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].event, c.playout ? "set_playout_device" : "set_recording_device");
      EXPECT_EQ(events[i].attributes["attr_name"].asString(), c.steps[i].first);
      EXPECT_EQ(events[i].attributes["attr_error_code"].asInt(), c.steps[i].second);
      // Equal times are allowed because consecutive steps can fall within the same millisecond.
      EXPECT_GE(events[i].time_ms, previous);
      previous = events[i].time_ms;
    }
    // Collecting empties the queue, so a second collection finds nothing.
    EXPECT_TRUE(CollectConnection(registry, "shared").empty());
    source.DeregisterStatsSource();
  }
}

}  // namespace
}  // namespace vela::media
