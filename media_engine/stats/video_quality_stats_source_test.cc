/*
 * Drives a VideoQualityStatsSource with synthetic frames and checks the attributes read back
 * through a real registry. Rig keeps two separate times: frame_time moves with the frames and
 * decides delays and spans, while now is the source's clock and moves only when a test changes it.
 * Stats() performs a collection, so calling it also restarts the per-collection figures.
 */
#include "media_engine/stats/video_quality_stats_source.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace video_quality_test {
namespace {

constexpr char kId[] = "31";
// kAv1 stands for a codec that has no blocky threshold.
constexpr int kVp8 = 1, kVp9 = 2, kH264 = 3, kAv1 = 5;

// The source's clock reads `now` through the captured `this`, so a Rig must stay where it was
// built. The source is declared after the registry and is therefore destroyed before it, having
// been deregistered in the destructor.
struct Rig {
  Rig() : config(CreateNewMvxConfig()) {
    source = std::make_unique<VideoQualityStatsSource>(&registry, config, [this] { return now; });
    source->RegisterStatsSource(kId);
  }
  ~Rig() { source->DeregisterStatsSource(); }
  // Frames `delay_ms` apart, the first at `frame_time`.
  void Frames(int count, int delay_ms, int width = 320, int height = 180, std::optional<uint8_t> qp = std::nullopt,
              int codec = kVp8) {
    // The very first frame lands on frame_time itself, so its delay_ms is ignored: n frames on a
    // fresh Rig give n - 1 delays.
    for (int i = 0; i < count; ++i) {
      if (started) frame_time += delay_ms;
      started = true;
      source->OnDecodedFrame(qp, width, height, frame_time, codec);
    }
  }
  Json::Value Stats() {
    std::vector<StatsEvent> events = CollectEvents(registry, VideoQualityStatsSource::kModule, kId);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(events.empty() ? "" : events[0].event, "stats");
    // Without an event this returns a null value, so the test fails on its expectations instead of
    // reading past an empty vector.
    return events.empty() ? Json::Value() : events[0].attributes;
  }

  int64_t now = 7000;
  int64_t frame_time = 1000;
  bool started = false;
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  std::unique_ptr<VideoQualityStatsSource> source;
};

// In the last row, four delays of 33 ms and one of 5000 average about 1026, which puts the
// threshold near 3079, well below 5000. The row before it has only three delays ahead of the long
// one, so that is the fourth and counts as playback.
TEST(VideoQualityStatsSourceTest, FreezeIsALongDelayAgainstTheAverageOfFiveOrMore) {
  struct Case {
    const char* name;
    int steady;  // frames 33 ms apart before the long delay
    int delay;
    int64_t freeze;
  };
  const Case cases[] = {
      {"thirty delays then 200: threshold 188", 31, 200, 200},
      {"thirty delays then 186: no freeze", 31, 186, 0},
      {"fewer than five delays never freeze", 4, 5000, 0},
      {"the fifth delay may", 5, 5000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Frames(c.steady, 33, 1280, 720);
    rig.Frames(1, c.delay, 1280, 720);
    rig.Frames(200, 33, 1280, 720);  // past 3 s, so the time in HD reads
    const Json::Value s = rig.Stats();
    EXPECT_EQ(s["attr_mean_freeze_duration_ms"].asInt64(), c.freeze);
    const int64_t span = rig.frame_time - 1000;
    // Every frame is 1280x720, so the time outside the freeze is all HD. In the first row the span
    // is 990 + 200 + 6600 = 7790 ms, of which 7590 are HD, giving 97.
    const int64_t hd = span - c.freeze;
    EXPECT_EQ(s["attr_time_in_hd_percentage"].asInt(), hd * 100 / span) << "a freeze is not playback";
    EXPECT_EQ(rig.Stats()["attr_mean_freeze_duration_ms"].asInt64(), 0) << "the next collect starts at 0";
  }
}

TEST(VideoQualityStatsSourceTest, PercentagesNeedThreeSecondsOfFrames) {
  for (auto [span, expected] : std::vector<std::pair<int, int>>{{2999, -1}, {3000, 100}}) {
    Rig rig;
    rig.Frames(1, 0, 960, 540, 80);
    // Steps of 30 ms with a shorter last one hit the span exactly: 2999 is 99 steps of 30 and one
    // of 29. 960x540 is the smallest high size here and QP 80 is above the VP8 threshold, so both
    // percentages reach 100 together.
    for (int t = 0; t < span;) {
      const int d = std::min(30, span - t);
      rig.Frames(1, d, 960, 540, 80);
      t += d;
    }
    const Json::Value s = rig.Stats();
    EXPECT_EQ(s["attr_time_in_hd_percentage"].asInt(), expected) << span;
    EXPECT_EQ(s["attr_time_in_blocky_video_percentage"].asInt(), expected) << span;
    EXPECT_EQ(s["attr_duration_ms"].asInt64(), 0) << "the first frame stamped the report time";
  }
}

TEST(VideoQualityStatsSourceTest, BlockyThresholdPerCodec) {
  struct Case {
    int codec;
    uint8_t qp;
    bool blocky;
  };
  const Case cases[] = {{kVp9, 60, false}, {kVp9, 61, true}, {kH264, 44, false}, {kH264, 45, true},
                        {kVp8, 70, false}, {kVp8, 71, true}, {kAv1, 255, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codec) + "/" + std::to_string(c.qp));
    Rig rig;
    // 101 frames give 100 delays of 30 ms, just the 3000 ms that percentages need. A result of 0
    // therefore means "not blocky", not "too short", which would read -1.
    rig.Frames(101, 30, 320, 180, c.qp, c.codec);
    EXPECT_EQ(rig.Stats()["attr_time_in_blocky_video_percentage"].asInt(), c.blocky ? 100 : 0);
  }
}

TEST(VideoQualityStatsSourceTest, DownswitchAndTheDelayGoesToTheEarlierFramesClass) {
  Rig rig;
  rig.Frames(1, 0, 1280, 720);
  rig.Frames(1, 3000, 640, 360);  // the only delay: a second frame, no average yet
  // This delay of 1000 ms belongs to the 640x360 frame before it, so the return to 1280x720 adds
  // no HD time.
  rig.Frames(1, 1000, 1280, 720);
  const Json::Value s = rig.Stats();
  EXPECT_EQ(s["attr_number_resolution_downswitches"].asInt(), 1);
  EXPECT_EQ(s["attr_time_in_hd_percentage"].asInt(), 75) << "3000 of 4000 ms in HD";
}

TEST(VideoQualityStatsSourceTest, PausesAreNeitherPlaybackNorFreezes) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    int64_t freeze;
  };
  const Case cases[] = {
      {"inactive: the gap is not measured", {"inactive"}, 0},
      {"inactive then active: measured", {"inactive", "active"}, 10000},
      {"screen and camera are ignored", {"screen", "camera"}, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Nine delays of 33 ms and one of 10000 average about 1030, so the gap exceeds the threshold
    // of about 3090 whenever it is measured.
    rig.Frames(10, 33);
    for (const std::string& s : c.statuses) rig.source->SetStatus(s);
    rig.Frames(1, 10000);
    rig.Frames(5, 33);
    EXPECT_EQ(rig.Stats()["attr_mean_freeze_duration_ms"].asInt64(), c.freeze);
  }
}

TEST(VideoQualityStatsSourceTest, ContentSwitchStartsANewObserver) {
  Rig rig;
  EXPECT_EQ(rig.Stats().size(), 0u) << "no frame yet: a stats event without attributes";
  rig.Frames(10, 33);
  // The first frame stamped the report time at 7000, so collecting at 9000 gives a duration of
  // 2000.
  rig.now += 2000;
  const Json::Value s = rig.Stats();
  EXPECT_EQ(s["attr_duration_ms"].asInt64(), 2000);
  rig.source->SetContentType(1);
  EXPECT_EQ(rig.Stats().size(), 0u) << "the new observer saw no frame";
}

}  // namespace
}  // namespace video_quality_test
}  // namespace vela::media
