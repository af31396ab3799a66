// The processing module's statistics source: the period values from its
// records (caps, the -90 rules, averages, extremes, sums, the last delay),
// nothing without records, "ap2" once per entry into state 1, the shared
// scenario's module and the playout record.
#include "media_engine/stats/apm_stats_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

class ApmStatsSourceTest : public ::testing::Test {
 protected:
  std::unique_ptr<ApmStatsSource> Make(int scenario = 0) {
    auto source = std::make_unique<ApmStatsSource>(scenario, &registry_, [this] { return now_ms_; });
    source->RegisterStatsSource(WebrtcStatistics::kSharedId);
    return source;
  }
  std::vector<StatsEvent> Collect(const std::string& module = ApmStatsSource::kModule) {
    return CollectEvents(registry_, module, WebrtcStatistics::kSharedId);
  }
  static int Attr(const StatsEvent& event, const std::string& key) {
    return event.attributes["attr_" + key].asInt();
  }
  // The one "stats" event of `events` (failing when there is not one).
  static StatsEvent Stats(const std::vector<StatsEvent>& events) {
    StatsEvent found(0, "", "", 0);
    int count = 0;
    for (const auto& e : events)
      if (e.event == "stats") {
        found = e;
        ++count;
      }
    EXPECT_EQ(count, 1);
    return found;
  }
  static int Count(const std::vector<StatsEvent>& events, const std::string& name) {
    return int(std::count_if(events.begin(), events.end(), [&](const StatsEvent& e) { return e.event == name; }));
  }

  WebrtcStatistics registry_;
  int64_t now_ms_ = 1000;
};

TEST_F(ApmStatsSourceTest, PeriodValues) {
  using Fill = std::function<void(ApmStatsRecord&, int)>;  // record i of the period
  const struct {
    const char* name;
    int records;
    Fill fill;
    const char* key;
    int value;
  } rows[] = {
      {"input above 90 is 90", 2, [](ApmStatsRecord& r, int) { r.input_level = 95; }, "rmsi", 90},
      {"and its loudest too", 2, [](ApmStatsRecord& r, int) { r.input_level = 95; }, "rmsi_max", 90},
      {"input average", 2, [](ApmStatsRecord& r, int i) { r.input_level = i ? 50 : 30; }, "rmsi", 40},
      {"input loudest is the minimum", 2, [](ApmStatsRecord& r, int i) { r.input_level = i ? 50 : 30; }, "rmsi_max", 30},
      {"playout loudest", 3, [](ApmStatsRecord& r, int i) { r.playout_level = 40.0f - float(i); }, "pl_rmso_max", 38},
      {"noise power 1 is -90", 1, [](ApmStatsRecord& r, int) { r.noise_power = 1; }, "noise", -90},
      {"noise power 1e10", 1, [](ApmStatsRecord& r, int) { r.noise_power = 1e10f; }, "noise", 10},
      {"snr power 0 is -90, scaled", 1, [](ApmStatsRecord& r, int) { r.snr_power = 0; }, "snr", -9000},
      {"snr power 100", 1, [](ApmStatsRecord& r, int) { r.snr_power = 100; }, "snr", 2000},
      {"aec output below -90 is 90", 1, [](ApmStatsRecord& r, int) { r.aec_output_level = -100; }, "aecrmso", 90},
      {"aec output loudest, negated", 2, [](ApmStatsRecord& r, int i) { r.aec_output_level = i ? -40.f : -30.f; },
       "aecrmso", 30},
      {"ns output negated", 1, [](ApmStatsRecord& r, int) { r.ns_output_level = -55.5f; }, "ansrmso", 55},
      {"delay integer average", 2, [](ApmStatsRecord& r, int i) { r.delay = i ? 4 : 3; }, "dl", 3},
      {"render calls summed", 2, [](ApmStatsRecord& r, int i) { r.rcalls = i ? 3 : 2; }, "rcalls", 5},
      {"agc voice summed", 3, [](ApmStatsRecord& r, int) { r.agcvad = 1; }, "agcvad", 3},
      {"echo flags averaged x 100", 2, [](ApmStatsRecord& r, int i) { r.sca = uint8_t(i); }, "sca", 50},
      {"erle averaged x 100", 2, [](ApmStatsRecord& r, int i) { r.erle = i ? 0.5f : 0.25f; }, "erle", 37},
      {"eam averaged, not scaled", 2, [](ApmStatsRecord& r, int i) { r.eam = i ? 4.f : 2.f; }, "eam", 3},
      {"us_delay the last record's", 3, [](ApmStatsRecord& r, int i) { r.us_delay = 5 + i; }, "us_delay", 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto source = Make();
    for (int i = 0; i < row.records; ++i) {
      ApmStatsRecord record;
      record.input_level = record.output_level = record.playout_level = 60;
      row.fill(record, i);
      source->OnApmStats(record);
    }
    const auto events = Collect();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "stats");
    EXPECT_EQ(Attr(events[0], row.key), row.value);
    source->DeregisterStatsSource();
  }
}

TEST_F(ApmStatsSourceTest, APeriodStartsAtEachCollectionAndStateChange) {
  auto source = Make();
  ApmStatsRecord record;
  record.input_level = 20;
  record.us_delay = 9;
  // No record, no event: "ap2" waits in the queue.
  source->SetState(1);
  EXPECT_TRUE(Collect().empty());
  now_ms_ = 1300;
  source->OnApmStats(record);
  now_ms_ = 1500;
  auto events = Collect();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Attr(Stats(events), "duration_ms"), 500);  // from SetState
  EXPECT_EQ(Count(events, "ap2"), 1);
  // The next period starts empty: its loudest input is this one's.
  record.input_level = 70;
  source->OnApmStats(record);
  now_ms_ = 1600;
  events = Collect();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Attr(events[0], "rmsi_max"), 70);
  EXPECT_EQ(Attr(events[0], "duration_ms"), 100);
  EXPECT_EQ(Attr(events[0], "us_delay"), 9);

  // "ap2" once per entry into state 1; a state change drops the period.
  source->SetState(1);
  source->OnApmStats(record);
  source->SetState(0);
  EXPECT_TRUE(Collect().empty());
  source->SetState(1);
  source->SetState(1);
  source->OnApmStats(record);
  events = Collect();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Count(events, "ap2"), 1);
  EXPECT_EQ(Count(events, "stats"), 1);
  source->DeregisterStatsSource();
}

// Registered under "shared" once however often asked, deregistered when
// destroyed; the first capture frame after each of the module's
// initialisations starts a new period (what came before is not reported)
// and is counted. A source may carry the module's own name.
TEST_F(ApmStatsSourceTest, RegistrationAndStreamStarts) {
  EXPECT_EQ(ApmStatsSource(std::string("audio_processing_i7"), &registry_).module(), "audio_processing_i7");
  auto source = std::make_unique<ApmStatsSource>(0, &registry_, [this] { return now_ms_; });
  EXPECT_EQ(registry_.SourceCount(ApmStatsSource::kModule), 0u);
  source->SetRegistered(true);
  source->SetRegistered(true);
  EXPECT_EQ(registry_.SourceCount(ApmStatsSource::kModule), 1u);
  EXPECT_EQ(source->id(), WebrtcStatistics::kSharedId);
  ApmStatsRecord record;
  record.input_level = 20;
  source->OnApmStats(record);
  now_ms_ = 1400;
  source->OnStreamStart();
  record.input_level = 50;
  source->OnApmStats(record);
  now_ms_ = 1700;
  auto events = Collect();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Attr(events[0], "rmsi_max"), 50) << "the record before the start is not reported";
  EXPECT_EQ(Attr(events[0], "duration_ms"), 300);
  EXPECT_EQ(source->stream_starts(), 1);
  source->SetRegistered(false);
  EXPECT_EQ(registry_.SourceCount(ApmStatsSource::kModule), 0u);
  source->SetRegistered(true);
  EXPECT_EQ(registry_.SourceCount(ApmStatsSource::kModule), 1u);
  source.reset();
  EXPECT_EQ(registry_.SourceCount(ApmStatsSource::kModule), 0u);
}

TEST_F(ApmStatsSourceTest, SharedScenarioAndPlayoutRecord) {
  EXPECT_STREQ(ApmStatsSource::ModuleFor(0), "audio_processing");
  EXPECT_STREQ(ApmStatsSource::ModuleFor(1), "audio_processing");
  auto source = Make(ApmStatsSource::kSharedScenario);
  EXPECT_EQ(source->module(), "audio_processing_shared");
  ApmStatsRecord record;
  record.playout_level = 33.7f;
  source->OnApmStats(record);
  record.playout_level = 95;
  source->OnApmStats(record);
  Json::Value shared;
  source->UpdateRecord(&shared);
  EXPECT_EQ(shared["type"].asString(), "playout");
  EXPECT_EQ(shared["dB"].asInt(), 33);
  source->UpdateRecord(&shared);
  EXPECT_EQ(shared["dB"].asInt(), 90);
  EXPECT_EQ(Collect("audio_processing_shared").size(), 1u);
  EXPECT_TRUE(Collect("audio_processing").empty());
  source->DeregisterStatsSource();
}

}  // namespace
}  // namespace vela::media
