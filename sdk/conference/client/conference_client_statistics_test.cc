// The client's statistics and its registry's hardware source: with
// "systemPerformanceMonitor" each client's statistics put one "system_info"
// source in that client's own registry, with the machine's static events,
// and stopping them takes it out of that registry only.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/client/conference_client_collaborators.h"

namespace zuv::conference {
namespace {

using vela::media::MvxConfig;
using vela::media::WebrtcStatistics;

// The statistics expose their registry through a more general type, so it is cast back to reach
// SourceCount. The result is null when there are no statistics or the registry is of another type;
// the test asserts on that before using it.
std::shared_ptr<WebrtcStatistics> RegistryOf(const ConferenceClientStatistics& statistics) {
  auto conference = statistics.conference_statistics();
  return conference ? std::dynamic_pointer_cast<WebrtcStatistics>(conference->registry()) : nullptr;
}

class ConferenceClientStatisticsTest : public ::testing::Test {
 protected:
  // The SDK thread is set up and taken down around each test, so no test inherits tasks from the
  // one before.
  void SetUp() override { zuv::base::SdkThread::Init(); }
  void TearDown() override { zuv::base::SdkThread::Uninit(); }
  // Invoke blocks until `f` has run, which is why the tests can capture locals by reference. A
  // failed ASSERT inside `f` leaves only `f`, not the test body.
  void OnSdk(const std::function<void()>& f) { zuv::base::SdkThread::Invoke(RTC_FROM_HERE, [&] { f(); }); }
};

TEST_F(ConferenceClientStatisticsTest, EachClientsHardwareSourceIsInItsOwnRegistry) {
  // The round with `false` is the control: it expects 0 sources in both registries, which shows
  // that the 1 in the other round comes from the setting.
  for (const bool monitor : {true, false}) {
    SCOPED_TRACE(monitor);
    auto config = std::make_shared<MvxConfig>();
    config->WithLock([&](MvxConfig& c) { c.hardware_info_config_.systemPerformanceMonitor = monitor; });
    OnSdk([&] {
      auto a = MakeConferenceClientStatistics(config);
      auto b = MakeConferenceClientStatistics(config);
      ASSERT_TRUE(a && b);
      const std::shared_ptr<WebrtcStatistics> registry_a = RegistryOf(*a);
      const std::shared_ptr<WebrtcStatistics> registry_b = RegistryOf(*b);
      ASSERT_TRUE(registry_a && registry_b);
      // The counts below mean something only if the registries differ; with a shared one, a's stop
      // could not be told from b's.
      ASSERT_NE(registry_a, registry_b);
      // StartStats has not been called at this point: creating the statistics is enough to put the
      // source in the registry.
      EXPECT_EQ(registry_a->SourceCount("system_info"), monitor ? 1u : 0u);
      EXPECT_EQ(registry_b->SourceCount("system_info"), monitor ? 1u : 0u);
      std::vector<std::string> names;
      for (const vela::media::StatsEvent& e : vela::media::CollectEvents(*registry_a, "system_info", "shared")) {
        names.push_back(e.event);
      }
      if (monitor) {
        for (const char* name : {"cpu_info", "system_info", "gpu_info"}) {
          // Counting catches both errors: a missing event gives 0 and a repeated one gives 2, and
          // neither equals 1.
          EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        }
      } else {
        EXPECT_TRUE(names.empty());
      }

      a->StopStats();
      // The key step: a's count falls to 0 while b's stays at 1 when monitoring is on.
      EXPECT_EQ(registry_a->SourceCount("system_info"), 0u);
      EXPECT_EQ(registry_b->SourceCount("system_info"), monitor ? 1u : 0u) << "b's source is b's";
      a->Shutdown();
      b->StopStats();
      b->Shutdown();
      EXPECT_EQ(registry_b->SourceCount("system_info"), 0u);
    });
  }
}

// What a processing round queued reaches the client as log items: the
// report's JSON text, its header fields and a flat record per event, each
// of them taken once.
TEST_F(ConferenceClientStatisticsTest, QueuedReportsAreTakenAsLogItemsOnce) {
  auto config = std::make_shared<MvxConfig>();
  OnSdk([&] {
    auto statistics = MakeConferenceClientStatistics(config);
    ASSERT_TRUE(statistics);
    // Nothing has been recorded yet, so the item found later must come from the calls below.
    EXPECT_TRUE(statistics->TakeLogItems().empty());
    statistics->StartStats();
    statistics->ReportJoinSettings(R"({"probe":1})");
    statistics->RecordLeaveEvent("test-leave");
    // Stopping runs the last processing round.
    statistics->StopStats();
    std::vector<std::unique_ptr<LogItem>> items = statistics->TakeLogItems();
    // The join settings and the leave event were recorded before the same processing round, so
    // they share one report instead of making one each.
    ASSERT_EQ(items.size(), 1u);
    const LogItem& item = *items[0];
    EXPECT_EQ(item.name, "room_stats");
    EXPECT_NE(item.text.find(R"("logCatgory":"room_stats")"), std::string::npos) << item.text;
    EXPECT_EQ(item.attributes.at("logCatgory"), "room_stats");
    ASSERT_FALSE(item.entries.empty());
    bool leave = false;
    for (const auto& [level, record] : item.entries) {
      SCOPED_TRACE(record);
      // Each record must be a JSON object that repeats the category, so that it can be read apart
      // from its report.
      EXPECT_EQ(record.front(), '{');
      EXPECT_NE(record.find(R"("logCatgory":"room_stats")"), std::string::npos);
      // Both texts must occur in the same record; the event name in one record and the reason in
      // another would not count. Once found, the flag stays true for the remaining records.
      leave = leave || (record.find(R"("event":"leave")") != std::string::npos &&
                        record.find("test-leave") != std::string::npos);
    }
    EXPECT_TRUE(leave) << item.text;
    EXPECT_TRUE(statistics->TakeLogItems().empty());
    statistics->Shutdown();
  });
}

}  // namespace
}  // namespace zuv::conference
