#include "src/publish/engine_video_layers.h"

#include <stdint.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vela::rtc {
namespace {

using Layer = VideoLayerList::Layer;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::string Describe(const std::vector<Layer>& layers) {
  std::string text;
  for (const Layer& layer : layers)
    text += std::to_string(layer.width) + "x" + std::to_string(layer.height) + " ";
  return text;
}

TEST(VideoLayerListTest, PixelRangesAndTheirGaps) {
  struct Case {
    uint64_t pixels;
    int type;  // 0: no level
  };
  const Case cases[] = {
      {0, 0},        {1, 4},       {76800, 4},    {76801, 0},   {76802, 3},      {307200, 3},
      {307201, 0},   {307202, 2},  {1228800, 2},  {1228801, 0}, {1228802, 1},    {2764800, 1},
      {2764801, 0},  {3686400, 0}, {kMax, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VideoLayerList::TypeForPixels(c.pixels), c.type) << c.pixels;
  // Types outside 1..4 own no range and no level.
  for (int type : {-1, 0, 5, 100}) {
    EXPECT_FALSE(VideoLayerList::InRange(type, 1000)) << type;
    EXPECT_EQ(VideoLayerList::ResolutionLevelForType(type), 0) << type;
  }
  EXPECT_EQ(VideoLayerList::ResolutionLevelForType(1), 4);
  EXPECT_EQ(VideoLayerList::ResolutionLevelForType(2), 3);
  EXPECT_EQ(VideoLayerList::ResolutionLevelForType(3), 2);
  EXPECT_EQ(VideoLayerList::ResolutionLevelForType(4), 1);
}

TEST(VideoLayerListTest, PixelProductSaturatesInsteadOfWrapping) {
  EXPECT_EQ(VideoLayerList::Pixels({1280, 720}), 921600u);
  EXPECT_EQ(VideoLayerList::Pixels({kMax, 2}), kMax);
  EXPECT_EQ(VideoLayerList::Pixels({uint64_t{1} << 32, uint64_t{1} << 32}), kMax);  // 2^64 would wrap to 0
  EXPECT_EQ(VideoLayerList::Pixels({kMax, 0}), 0u);

  // A wrapping product would sort this layer first and pick it for type 4.
  VideoLayerList layers({{uint64_t{1} << 32, uint64_t{1} << 32}, {320, 180}});
  layers.Sort();
  EXPECT_EQ(layers[0].width, 320u);
  EXPECT_EQ(layers.IndexForQuality(4), 0u);
  EXPECT_EQ(layers.QualityForLayer(4), 1);
}

TEST(VideoLayerListTest, SortIsAscendingStableAndKeepsDuplicates) {
  VideoLayerList layers({{1920, 1080}, {640, 360}, {360, 640}, {320, 180}, {640, 360}, {kMax, kMax}});
  layers.Sort();
  ASSERT_EQ(layers.size(), 6u);
  EXPECT_EQ(Describe(layers.layers()), "320x180 640x360 360x640 640x360 1920x1080 " + std::to_string(kMax) + "x" +
                                           std::to_string(kMax) + " ");
}

// Index, level and the capped camera level for one list and every type.
TEST(VideoLayerListTest, LayerAndLevelChoiceTable) {
  struct Case {
    const char* name;
    std::vector<Layer> layers;  // as offered, sorted by the test
    int type;
    int highest;  // the stream's highest resolution level, <= 0 none
    size_t index;
    int quality;  // QualityForLayer
    int level;    // ResolutionLevel
  };
  const std::vector<Layer> four = {{1920, 1080}, {320, 180}, {1280, 720}, {640, 360}};
  const std::vector<Layer> two = {{640, 360}, {320, 180}};
  const Case cases[] = {
      {"four type1", four, 1, -1, 3, 4, 4},
      {"four type2", four, 2, -1, 2, 3, 3},
      {"four type3", four, 3, -1, 1, 2, 2},
      {"four type4", four, 4, -1, 0, 1, 1},
      // Nothing in type 1's range: the largest layer below it, whose level is
      // that of type 3; a highest level caps with the preferred type's level.
      {"two type1", two, 1, 0, 1, 2, 2},
      {"two type1 cap3", two, 1, 3, 1, 2, 3},
      {"two type1 cap1", two, 1, 1, 1, 2, 1},
      {"two type2 cap4", two, 2, 4, 1, 2, 3},
      {"two type4", two, 4, 0, 0, 1, 1},
      // A smallest layer above every level: index 0 for every type.
      {"2560x1440 type1", {{2560, 1440}, {3840, 2160}}, 1, 0, 0, 4, 4},
      {"2560x1440 type2", {{2560, 1440}, {3840, 2160}}, 2, 0, 0, 3, 3},
      {"2560x1440 type3", {{2560, 1440}, {3840, 2160}}, 3, 0, 0, 2, 2},
      {"2560x1440 type4", {{2560, 1440}, {3840, 2160}}, 4, 0, 0, 1, 1},
      // Exact gap counts belong to no level: 1280x960 = 1228800 is type 2's top,
      // 1228801 (1x1228801) none and not below type 1's bound either.
      {"gap", {{1, 1228801}, {1280, 960}}, 1, 0, 0, 4, 4},
      // Every layer above the type's range: nothing below it either.
      {"all above type4", {{640, 360}, {1280, 720}}, 4, 0, 0, 1, 1},
      {"duplicates", {{640, 360}, {640, 360}, {320, 180}}, 2, 0, 2, 2, 2},
      {"single", {{1280, 720}}, 3, 0, 0, 2, 2},
      {"near 2^64", {{kMax, kMax}, {kMax - 1, 3}}, 1, 0, 0, 4, 4},
      {"type out of range", four, 0, 0, 0, 0, 0},
      {"type out of range cap", four, 5, 3, 0, 0, 0},
      {"empty", {}, 2, 0, 0, 3, 3},
      {"empty cap", {}, 1, 2, 0, 4, 2},
  };
  for (const Case& c : cases) {
    VideoLayerList layers(c.layers);
    layers.Sort();
    EXPECT_EQ(layers.IndexForQuality(c.type), c.index) << c.name;
    EXPECT_EQ(layers.QualityForLayer(c.type), c.quality) << c.name;
    EXPECT_EQ(layers.ResolutionLevel(c.type, c.highest), c.level) << c.name;
  }
}

TEST(VideoLayerListTest, ChosenLayersOfTheFourLayerList) {
  VideoLayerList layers({{1920, 1080}, {320, 180}, {1280, 720}, {640, 360}});
  layers.Sort();
  const uint64_t expected_pixels[] = {2073600, 921600, 230400, 57600};
  for (int type = 1; type <= 4; ++type)
    EXPECT_EQ(VideoLayerList::Pixels(layers[layers.IndexForQuality(type)]), expected_pixels[type - 1]) << type;
}

}  // namespace
}  // namespace vela::rtc
