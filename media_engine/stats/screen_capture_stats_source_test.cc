#include "media_engine/stats/screen_capture_stats_source.h"

#include <gtest/gtest.h>

#include <memory>

#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

// A screen and then a window capturer made for one client: one shared
// entry, one "stats" event per capturer, nothing on the next collection.
TEST(ScreenCaptureStatsSourceTest, EveryCapturerOfAClientReportsThroughOneSource) {
  auto registry = std::make_shared<WebrtcStatistics>();
  std::shared_ptr<ScreenCaptureStatsSource> screen = ScreenCaptureStatsSource::GetForRegistry(registry);
  screen->ReportScreenCaptureType("unknown");
  std::shared_ptr<ScreenCaptureStatsSource> window = ScreenCaptureStatsSource::GetForRegistry(registry);
  window->ReportScreenCaptureType("unknown");
  EXPECT_EQ(screen, window);
  EXPECT_EQ(registry->SourceCount("screen_capture"), 1u);

  StatsEventList out;
  registry->CollectStats(&out, "screen_capture", "shared");
  ASSERT_EQ(out.size(), 2u);
  while (!out.empty()) {
    StatsEvent e = out.PopFront();
    EXPECT_EQ(e.module, "screen_capture");
    EXPECT_EQ(e.event, "stats");
    EXPECT_EQ(e.text, "      {\"attr_screen_capture_type\":\"unknown\"},\n");
  }
  registry->CollectStats(&out, "screen_capture", "shared");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ScreenCaptureStatsSource::GetForRegistry(nullptr), nullptr);
}

}  // namespace
}  // namespace vela::media
