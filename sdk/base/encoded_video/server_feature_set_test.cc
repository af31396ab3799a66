/*
 * Table-driven checks of the three lookups. The version cases compare both the filled set and the
 * logged line, the codec cases send each name through the audio and the video lookup, and the last
 * test pins the resolution table's size and values.
 */
#include "sdk/base/encoded_video/server_feature_set.h"

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_test_util.h"

namespace zuv::base {
namespace {

using vela::media::testing::LogCapture;

TEST(ServerFeatureSetTest, FeaturesByVersion) {
  struct Case {
    int32_t version;
    std::set<std::string> features;
    std::string line;
  };
  // The first two rows sit on either side of the minimum version; the others try a far higher and
  // a negative one.
  const std::vector<Case> cases = {
      {4020922, {}, "Features supported by server(v:4020922): "},
      {4020923, {"multi_transport"}, "Features supported by server(v:4020923): multi_transport,"},
      {9999999, {"multi_transport"}, "Features supported by server(v:9999999): multi_transport,"},
      {-1, {}, "Features supported by server(v:-1): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // A second call starts from an empty set.
    std::set<std::string> features = {"left over"};
    LogCapture log;
    GetServerFeatures(c.version, &features);
    EXPECT_EQ(features, c.features);
    // ASSERT stops the test here if nothing was logged, before the first line is indexed below.
    ASSERT_EQ(log.Count("Features supported by server"), 1u);
    const std::string line = log.Lines()[0];
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
    // The search above matches a substring, so the expected text for an empty set would also be
    // found in a line that goes on to list features. This check rules that out.
    if (c.features.empty()) {
      EXPECT_EQ(line.find("multi_transport"), std::string::npos);
    }
  }
}

TEST(ServerFeatureSetTest, CodecNames) {
  struct Case {
    std::string name;
    int32_t audio, video;
  };
  // Each row gives the audio and the video answer, so a name from one table expects the other's
  // fallback: "opus" is 3 and 6, "h264" is 10 and 3. Changed case, the empty name, cut names such
  // as "opu" and the longer "h2650" must all miss, though the sorted search lands on a
  // neighbouring key.
  const std::vector<Case> cases = {
      {"opus", 3, 6},   {"Opus", 10, 6}, {"", 10, 6},      {"isac", 5, 6},    {"g722", 4, 6},
      {"pcmu", 1, 6},   {"pcma", 2, 6},  {"ilbc", 6, 6},   {"aac", 7, 6},     {"ac3", 8, 6},
      {"asao", 9, 6},   {"minutes", 10, 6}, {"unknown", 10, 6}, {"vp8", 10, 1}, {"vp9", 10, 2},
      {"h264", 10, 3},  {"h265", 10, 4}, {"H265", 10, 6},  {"av1", 10, 5},    {"h26", 10, 6},
      {"h2650", 10, 6}, {"opu", 10, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AudioCodecFromName(c.name), c.audio);
    EXPECT_EQ(VideoCodecFromName(c.name), c.video);
  }
}

TEST(ServerFeatureSetTest, Resolutions) {
  const auto& table = ResolutionTable();
  // The size check catches an added entry; at() throws for a missing one, which fails the test.
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at("cif"), std::make_pair(352, 288));
  EXPECT_EQ(table.at("vga"), std::make_pair(640, 480));
  EXPECT_EQ(table.at("hd720p"), std::make_pair(1280, 720));
  EXPECT_EQ(table.at("hd1080p"), std::make_pair(1920, 1080));
}

}  // namespace
}  // namespace zuv::base
