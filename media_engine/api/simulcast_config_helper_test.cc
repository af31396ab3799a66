// Simulcast layer generation, SSRC bookkeeping and the signalling texts.
#include "media_engine/api/simulcast_config_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"

namespace vela::media {
namespace {

using testing::LogCapture;

struct Expected {
  int width, height, min_kbps, max_kbps;
  bool enable;
};

struct GenerateCase {
  const char* name;
  int count, width, height, fps, temporal, bitrate, mode, low_kbps;
  std::vector<Expected> layers;
  int expected_fps;
  int expected_temporal;
};

TEST(SimulcastConfigHelper, GenerateLayers) {
  const GenerateCase cases[] = {
      {"720p30", 3, 1280, 720, 30, 2, 0, 0, 0,
       {{256, 144, 30, 166, true}, {320, 180, 98, 256, false}, {640, 360, 177, 1000, true},
        {1280, 720, 600, 1600, true}},
       30, 2},
      {"480p15 mode 1", 2, 640, 480, 15, 3, 0, 1, 200,
       {{320, 240, 30, 200, true}, {640, 480, 115, 707, true}}, 15, 2},
      {"1080p30", 3, 1920, 1080, 30, 1, 0, 0, 0,
       {{256, 144, 30, 166, true}, {320, 180, 98, 256, false}, {640, 360, 177, 1000, true},
        {1280, 720, 600, 1600, false}, {1920, 1080, 1200, 2666, true}},
       30, 1},
      {"1080p30 at 2000 kbps", 3, 1920, 1080, 30, 1, 2000, 0, 0,
       {{256, 144, 30, 124, true}, {320, 180, 77, 192, false}, {640, 360, 134, 750, true},
        {1280, 720, 442, 1200, false}, {1920, 1080, 821, 2000, true}},
       30, 1},
      {"frame rate 0", 3, 1280, 720, 0, 0, 0, 0, 0,
       {{256, 144, 30, 30, true}, {320, 180, 30, 46, false}, {640, 360, 38, 182, true},
        {1280, 720, 110, 292, true}},
       1, 1},
      {"single layer count", 1, 320, 240, 30, 5, 0, 0, 0,
       {{256, 192, 30, 166, false}, {320, 240, 98, 256, true}}, 30, 2},
      {"square source", 3, 1000, 1000, 30, 1, 0, 0, 0,
       {{192, 192, 30, 166, true}, {240, 240, 98, 256, false}, {480, 480, 177, 1000, true},
        {1000, 1000, 600, 1600, true}},
       30, 1},
      {"mode 2", 3, 1280, 720, 30, 1, 0, 2, 0,
       {{320, 180, 30, 256, false}, {640, 360, 143, 1000, true}, {1280, 720, 600, 1600, true}},
       30, 1},
      {"tiny source", 3, 160, 90, 30, 1, 0, 0, 0, {{160, 90, 30, 166, true}}, 30, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulcastConfig config;
    config.camera_active_layers.resize(7);  // replaced, not appended to
    ASSERT_TRUE(SimulcastConfigHelper::GenerateLayers(config, c.count, c.width, c.height, c.fps,
                                                      c.temporal, c.bitrate, c.mode, c.low_kbps));
    ASSERT_EQ(config.camera_bitrate_table.size(), c.layers.size());
    std::vector<SimulcastLayer> active;
    for (size_t i = 0; i < c.layers.size(); ++i) {
      const auto& layer = config.camera_bitrate_table[i];
      const auto& e = c.layers[i];
      EXPECT_EQ(layer.width, e.width) << i;
      EXPECT_EQ(layer.height, e.height) << i;
      EXPECT_EQ(layer.min_bitrate_kpbs, e.min_kbps) << i;
      EXPECT_EQ(layer.max_bitrate_kpbs, e.max_kbps) << i;
      EXPECT_EQ(layer.enable, e.enable) << i;
      EXPECT_EQ(layer.max_framerate, c.expected_fps) << i;
      EXPECT_EQ(layer.num_temporal_layers, c.expected_temporal) << i;
      EXPECT_FALSE(layer.start_at_beginning);
      if (layer.enable) active.push_back(layer);
    }
    EXPECT_EQ(config.camera_active_layers, active);
  }
}

TEST(SimulcastConfigHelper, LargeBitrateDoesNotOverflow) {
  SimulcastConfig config;
  SimulcastConfigHelper::GenerateLayers(config, 3, 1920, 1080, 30, 1, 2000000000, 0, 0);
  ASSERT_EQ(config.camera_bitrate_table.size(), 5u);
  EXPECT_EQ(config.camera_bitrate_table.back().max_bitrate_kpbs, 2000000000);
  EXPECT_EQ(config.camera_bitrate_table.front().max_bitrate_kpbs,
            static_cast<int32_t>(int64_t{2000000000} * 166 / 2666));
}

TEST(SimulcastConfigHelper, StreamAndSubscriptionTexts) {
  MvxConfig config;
  auto helper = config.GetSimulcastConfigHelper();
  LogCapture log;
  EXPECT_EQ(helper->SimulcastStream2String(false, "cam"), "");
  EXPECT_TRUE(log.Contains("SimulcastStream2String, simulcast not enabled"));
  EXPECT_EQ(helper->SimulcastSubscription2String(), "");

  config.WithLock([](MvxConfig& c) {
    SimulcastConfigHelper::GenerateLayers(c.simulcast_config_, 3, 1280, 720, 30, 2, 0, 0, 0);
  });
  EXPECT_TRUE(helper->IsSimulcastEnabled());
  EXPECT_EQ(helper->SimulcastStream2String(false, "cam"), "");
  EXPECT_TRUE(log.Contains("SimulcastStream2String, cannot find track by id"));
  helper->SetTrackSsrcs(false, "cam", {});
  EXPECT_EQ(helper->SimulcastStream2String(false, "cam"), "");
  EXPECT_TRUE(log.Contains("SimulcastStream2String, tagged track has no ssrc"));
  helper->SetTrackSsrcs(false, "cam", {11, 22});
  EXPECT_EQ(helper->SimulcastStream2String(false, "cam"), "");
  EXPECT_TRUE(log.Contains("SimulcastStream2String, track size not match config layer"));
  helper->SetTrackSsrcs(false, "cam", {11, 22, 4294967295u});
  EXPECT_TRUE(log.Contains("id: cam, ssrcs: [ 11 22 4294967295 ], screen:0"));
  EXPECT_EQ(helper->SimulcastStream2String(false, "cam"),
            R"([{"framerate":30,"maxBitrate":166,"minBitrate":30,"resolution":{"height":144,"width":256},"ssrc":11,"tlayer":2},)"
            R"({"framerate":30,"maxBitrate":1000,"minBitrate":177,"resolution":{"height":360,"width":640},"ssrc":22,"tlayer":2},)"
            R"({"framerate":30,"maxBitrate":1600,"minBitrate":600,"resolution":{"height":720,"width":1280},"ssrc":4294967295,"tlayer":2}])");
  // The same id under the other kind is a separate entry.
  EXPECT_EQ(helper->SimulcastStream2String(true, "cam"), "");

  EXPECT_EQ(helper->SimulcastSubscription2String(), "");
  config.UpdateConfig(R"({"subscribeConfig":{"enableSimulcast":true}})");
  config.WithLock([](MvxConfig& c) {
    SimulcastConfigHelper::GenerateLayers(c.simulcast_config_, 3, 1280, 720, 30, 2, 0, 0, 0);
  });
  EXPECT_EQ(helper->SimulcastSubscription2String(), R"({"subVideoPolicy":"simulcast"})");
  config.UpdateConfig(R"({"subscribeConfig":{"enableSimulcast":true,"enableBFrame":true}})");
  config.WithLock([](MvxConfig& c) {
    SimulcastConfigHelper::GenerateLayers(c.simulcast_config_, 3, 1280, 720, 30, 2, 0, 0, 0);
  });
  EXPECT_EQ(helper->SimulcastSubscription2String(),
            R"({"subVideoPolicy":"simulcast","supportBFrame":true})");
}

TEST(SimulcastConfigHelper, VideoProfiles) {
  using namespace simulcast_profile;
  const std::pair<int32_t, int32_t> profiles[] = {
      {-5, 1}, {49152, 1}, {49153, 2}, {76800, 2}, {307200, 4}, {1228800, 8}, {1228801, 16}};
  for (const auto& [pixels, profile] : profiles) EXPECT_EQ(GetVideoProfileForPixels(pixels), profile);
  LogCapture log(rtc::LS_ERROR);
  EXPECT_EQ(VideoProfileToIndex(16), 4);
  EXPECT_EQ(VideoProfileToIndex(3), 0);
  EXPECT_TRUE(log.Contains("Unknown video profile: 3"));
  int32_t w = 0, h = 0;
  ScaleResolutionToProfile(720, 1280, 4, &w, &h);  // portrait 16:9
  EXPECT_EQ(w, 360);
  EXPECT_EQ(h, 640);
  ScaleResolutionToProfile(640, 480, 4, &w, &h);  // not above the target: unchanged
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
}

// Each profile's name and default maximum bitrate, and the sizes a picture
// is brought to for a lower profile.
TEST(SimulcastConfigHelper, ProfileNamesBitratesAndScaledSizes) {
  using namespace simulcast_profile;
  const struct {
    int32_t index;
    const char* name;
  } names[] = {{0, "90P"}, {1, "180P"}, {2, "360P"}, {3, "720P"}, {4, "1080P"}, {5, "unknown"}, {-1, "unknown"}};
  for (const auto& n : names) EXPECT_STREQ(VideoProfileToString(n.index), n.name) << n.index;

  const struct {
    int32_t profile;
    int32_t bitrate;
    bool unknown;
  } bitrates[] = {{1, 100000}, {2, 256000},  {4, 1000000}, {8, 2000000},
                  {16, 3200000}, {3, 100000, true}, {0, 100000, true}, {32, 100000, true}};
  for (const auto& b : bitrates) {
    LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(GetMaxBitrateForVideoProfile(b.profile), b.bitrate) << b.profile;
    EXPECT_EQ(log.Contains("Unknown video profile: " + std::to_string(b.profile)), b.unknown) << b.profile;
  }

  const struct {
    int32_t width, height, profile, out_width, out_height;
  } sizes[] = {
      {1280, 720, 4, 640, 360},    // 16:9 table size
      {720, 1280, 4, 360, 640},    // portrait: the table size turned
      {1280, 960, 2, 320, 240},    // 4:3 table size
      {1000, 1000, 4, 480, 480},   // other shapes keep the 16:9 size's pixel count
      {1920, 1200, 8, 1214, 759},  // 16:10: s = sqrt(921600 / 2304000)
      {640, 480, 8, 640, 480},     // not above the profile: unchanged
      {1920, 1080, 16, 1920, 1080},
      {1920, 1080, 31, 1920, 1080},  // a mask compares above every profile
      {1280, 720, 3, 256, 144},      // unknown profile: index 0
  };
  for (const auto& c : sizes) {
    int32_t w = 0, h = 0;
    ScaleResolutionToProfile(c.width, c.height, c.profile, &w, &h);
    EXPECT_EQ(w, c.out_width) << c.width << "x" << c.height << " to " << c.profile;
    EXPECT_EQ(h, c.out_height) << c.width << "x" << c.height << " to " << c.profile;
  }
}

TEST(SimulcastConfigHelper, NoDescriptionNoTrack) { EXPECT_EQ(GetVideoTrackId(nullptr), ""); }

}  // namespace
}  // namespace vela::media
