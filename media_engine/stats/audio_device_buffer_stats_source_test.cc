#include "media_engine/stats/audio_device_buffer_stats_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

// Collects through the registry and returns the one "stats" event.
Json::Value CollectAdb(WebrtcStatistics& registry, std::string* text = nullptr) {
  StatsEventList out;
  registry.CollectStats(&out, "audio_device_buffer", "shared");
  EXPECT_EQ(out.size(), 1u);
  if (out.empty()) return Json::Value();
  StatsEvent e = out.PopFront();
  EXPECT_EQ(e.module, "audio_device_buffer");
  EXPECT_EQ(e.event, "stats");
  EXPECT_EQ(e.level, 2);
  if (text) *text = e.text;
  return e.attributes;
}

TEST(AudioDeviceBufferStatsSourceTest, ReportsThePeriodsCountsAndPeaks) {
  WebrtcStatistics registry;
  AudioDeviceBufferStatsSource source(&registry, false);
  // Before registration: counted, reported with the first period.
  source.OnRecordedData(100, 480);
  source.RegisterStatsSource("shared");
  source.OnRecordedData(16384, 480);
  source.OnRecordedData(-5, 480);  // a negative peak never lowers the maximum
  source.OnPlayoutData(2000, 441);
  std::string text;
  Json::Value first = CollectAdb(registry, &text);
  EXPECT_EQ(first["attr_rec_callbacks"].asUInt(), 3u);
  EXPECT_EQ(first["attr_rec_samples"].asUInt(), 1440u);
  EXPECT_EQ(first["attr_rec_level"].asInt(), 16384);
  EXPECT_EQ(first["attr_play_callbacks"].asUInt(), 1u);
  EXPECT_EQ(first["attr_play_samples"].asUInt(), 441u);
  EXPECT_EQ(first["attr_play_level"].asInt(), 2000);
  // The attributes in their fixed order, the duration last.
  EXPECT_EQ(text.rfind("      {\"attr_rec_callbacks\":3},\n", 0), 0u);
  EXPECT_GT(text.find("duration_ms"), text.find("play_level"));

  // The next period: differences, fresh peaks, and a direction without
  // callbacks reports zeros.
  source.OnRecordedData(300, 480);
  Json::Value second = CollectAdb(registry);
  EXPECT_EQ(second["attr_rec_callbacks"].asUInt(), 1u);
  EXPECT_EQ(second["attr_rec_samples"].asUInt(), 480u);
  EXPECT_EQ(second["attr_rec_level"].asInt(), 300);
  EXPECT_EQ(second["attr_play_callbacks"].asUInt(), 0u);
  EXPECT_EQ(second["attr_play_samples"].asUInt(), 0u);
  EXPECT_EQ(second["attr_play_level"].asInt(), 0);
  source.DeregisterStatsSource();
}

TEST(AudioDeviceBufferStatsSourceTest, SampleCountsWrapWithoutBreakingThePeriod) {
  WebrtcStatistics registry;
  AudioDeviceBufferStatsSource source(&registry, false);
  source.RegisterStatsSource("shared");
  source.OnPlayoutData(1, std::numeric_limits<uint32_t>::max() - 100);
  CollectAdb(registry);
  source.OnPlayoutData(1, 480);  // the total wraps past 2^32
  Json::Value period = CollectAdb(registry);
  EXPECT_EQ(period["attr_play_samples"].asUInt(), 480u);
  EXPECT_EQ(period["attr_play_callbacks"].asUInt(), 1u);
  source.DeregisterStatsSource();
}

TEST(AudioDeviceBufferStatsSourceTest, DurationRunsFromRegistrationAndTheLastReport) {
  WebrtcStatistics registry;
  AudioDeviceBufferStatsSource source(&registry, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));  // before registration: not counted
  source.RegisterStatsSource("shared");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int64_t first = CollectAdb(registry)["attr_duration_ms"].asInt64();
  EXPECT_GE(first, 30);
  EXPECT_LT(first, 40 + 30);
  const int64_t second = CollectAdb(registry)["attr_duration_ms"].asInt64();
  EXPECT_LT(second, 20);
  source.DeregisterStatsSource();
}

// The optimisation leaves out a direction whose statistics just started or
// stopped, once; without it the flags change nothing.
TEST(AudioDeviceBufferStatsSourceTest, ChangedDirectionsAreLeftOutOnlyWithTheOptimisation) {
  struct Case {
    bool optimisation;
    bool mark_recording, mark_playout;
    bool first_rec, first_play;  // groups in the first report
  } cases[] = {
      {false, true, true, true, true},   {true, false, false, true, true},
      {true, true, false, false, true},  {true, false, true, true, false},
      {true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "optimisation " << c.optimisation << " rec " << c.mark_recording
                                    << " play " << c.mark_playout);
    WebrtcStatistics registry;
    AudioDeviceBufferStatsSource source(&registry, c.optimisation);
    source.RegisterStatsSource("shared");
    source.OnRecordedData(10, 480);
    source.OnPlayoutData(10, 480);
    if (c.mark_recording) source.MarkRecordingChanged();
    if (c.mark_playout) source.MarkPlayoutChanged();
    Json::Value first = CollectAdb(registry);
    EXPECT_EQ(first.isMember("attr_rec_callbacks"), c.first_rec);
    EXPECT_EQ(first.isMember("attr_rec_level"), c.first_rec);
    EXPECT_EQ(first.isMember("attr_play_samples"), c.first_play);
    EXPECT_TRUE(first.isMember("attr_duration_ms"));
    // The next report has both groups again; a left-out period is not
    // carried over.
    source.OnRecordedData(10, 480);
    Json::Value next = CollectAdb(registry);
    EXPECT_EQ(next["attr_rec_callbacks"].asUInt(), 1u);
    EXPECT_TRUE(next.isMember("attr_play_callbacks"));
    source.DeregisterStatsSource();
  }
}

// The capture and playout threads feed while the collector reports: every
// callback lands in exactly one period.
TEST(AudioDeviceBufferStatsSourceTest, ConcurrentCallbacksAreCountedOnce) {
  WebrtcStatistics registry;
  AudioDeviceBufferStatsSource source(&registry, false);
  source.RegisterStatsSource("shared");
  constexpr uint32_t kCallbacks = 20000;
  std::thread rec([&] {
    for (uint32_t i = 0; i < kCallbacks; ++i) source.OnRecordedData(static_cast<int16_t>(i % 1000), 480);
  });
  std::thread play([&] {
    for (uint32_t i = 0; i < kCallbacks; ++i) source.OnPlayoutData(1, 480);
  });
  uint64_t rec_total = 0, play_total = 0, rec_samples = 0;
  auto collect = [&] {
    Json::Value v = CollectAdb(registry);
    rec_total += v["attr_rec_callbacks"].asUInt();
    play_total += v["attr_play_callbacks"].asUInt();
    rec_samples += v["attr_rec_samples"].asUInt();
  };
  for (int i = 0; i < 200; ++i) collect();
  rec.join();
  play.join();
  collect();
  EXPECT_EQ(rec_total, kCallbacks);
  EXPECT_EQ(play_total, kCallbacks);
  EXPECT_EQ(rec_samples, uint64_t{kCallbacks} * 480);
  source.DeregisterStatsSource();
}

}  // namespace
}  // namespace vela::media
