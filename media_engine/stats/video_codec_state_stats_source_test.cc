/*
 * Checks that a registry gets exactly one source, first through the process-wide table behind
 * VideoCodecStateStatsSource, then through a local PerRegistrySources. Tests on the shared table
 * make fresh registries and count sources on those, since the table outlives each test. The last
 * test owns its table, so it can also check the table's size and see a dead registry's entry go.
 */
#include "media_engine/stats/video_codec_state_stats_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/stats/per_registry_sources.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

std::vector<StatsEvent> CollectCodecState(WebrtcStatistics& registry) {
  return CollectEvents(registry, "video_codec_state", "shared");
}

TEST(VideoCodecStateStatsSourceTest, OneSourcePerRegistryRegisteredOnce) {
  auto a = std::make_shared<WebrtcStatistics>();
  auto b = std::make_shared<WebrtcStatistics>();
  std::shared_ptr<VideoCodecStateStatsSource> first = VideoCodecStateStatsSource::GetOrCreate(a);
  std::shared_ptr<VideoCodecStateStatsSource> again = VideoCodecStateStatsSource::GetOrCreate(a);
  std::shared_ptr<VideoCodecStateStatsSource> other = VideoCodecStateStatsSource::GetOrCreate(b);
  ASSERT_TRUE(first && other);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_EQ(a->SourceCount("video_codec_state"), 1u);
  EXPECT_EQ(b->SourceCount("video_codec_state"), 1u);
  EXPECT_EQ(VideoCodecStateStatsSource::GetOrCreate(nullptr), nullptr);

  first->ReportException("H264Encoder::Encode_blocked");
  std::vector<StatsEvent> events = CollectCodecState(*a);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "exception");
  EXPECT_EQ(events[0].level, 2);
  // The attribute name gains the prefix attr_, and the record ends with a comma and a newline; the
  // match is exact, indentation included.
  EXPECT_EQ(events[0].text, "      {\"attr_state_description\":\"H264Encoder::Encode_blocked\"},\n");
  EXPECT_TRUE(CollectCodecState(*b).empty());
  // Collecting drains: the call above already took the one event from a, so a second one finds
  // nothing.
  EXPECT_TRUE(CollectCodecState(*a).empty());
}

// Threads racing for the first source of one registry get the same one.
TEST(VideoCodecStateStatsSourceTest, ConcurrentFirstUseMakesOneSource) {
  auto registry = std::make_shared<WebrtcStatistics>();
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::shared_ptr<VideoCodecStateStatsSource>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { got[i] = VideoCodecStateStatsSource::GetOrCreate(registry); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(registry->SourceCount("video_codec_state"), 1u);
}

// Client A's registry goes while the table still holds its source; client B
// then gets its own, and nothing reaches A's registry (ASan would see it).
TEST(PerRegistrySourcesTest, EntriesOfADestroyedRegistryAreDroppedNotReused) {
  struct Source : StatsSource {
    explicit Source(WebrtcStatistics* r) : StatsSource("screen_capture", r) {}
    ~Source() override { DeregisterStatsSource(); }
  };
  PerRegistrySources<Source> table;
  auto make = [](WebrtcStatistics* r) { return std::make_shared<Source>(r); };
  auto a = std::make_shared<WebrtcStatistics>();
  // Held weakly so that the table is the only owner, and expiry shows exactly when the table lets
  // the source go.
  std::weak_ptr<Source> a_source = table.GetOrCreate(a, make);
  EXPECT_EQ(a->SourceCount("screen_capture"), 1u);
  a.reset();
  EXPECT_FALSE(a_source.expired());  // the table still owns it

  auto b = std::make_shared<WebrtcStatistics>();
  std::shared_ptr<Source> b_source = table.GetOrCreate(b, make);
  EXPECT_TRUE(a_source.expired());  // dropped at the lookup, its destructor left A alone
  // One entry, not two: a's was removed in the same lookup that added b's.
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(b->SourceCount("screen_capture"), 1u);
  EXPECT_EQ(table.GetOrCreate(b, make), b_source);
  EXPECT_EQ(table.GetOrCreate(nullptr, make), nullptr);
}

}  // namespace
}  // namespace vela::media
