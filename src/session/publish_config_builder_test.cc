/*
 * Checks FillPublishConfig by its JSON output against worked numbers, then its refusals, its
 * treatment of existing members and its behaviour on extreme input. The main test is a table: each
 * row gives the inputs, the expected top bitrate and resolution, and the layers in output order.
 * The level, size and bitrate helpers are exercised through that output and not called directly.
 */
#include "src/session/publish_config_builder.h"

#include <gtest/gtest.h>

#include <vector>

#include "media_engine/rtc_base/log.h"

namespace vela::rtc {
namespace {

// Rows fill this by position, so a changed field order would silently swap expected numbers. The
// two bitrates are in kbps, maximum before minimum.
struct Layer {
  bool enable;
  int width, height, max, min;
};

// Inputs come first, up to the upper resolution, and expectations follow. A bitrate or layer count
// of 0 asks for the automatic value, and an upper size of 0 x 0 means none.
struct Case {
  const char* name;
  int width, height, fps, bitrate, layer_count, upper_w, upper_h;
  int n;             // "publishConfig"."camera"."maxBitrate"
  int out_w, out_h;  // published resolution
  std::vector<Layer> layers;  // highest first
  bool clipped_log;
};

TEST(PublishConfigBuilderTest, WorkedExamples) {
  // How a row is derived, for vga20_default: the top is 653, so the lower maxima are 653 * 256 /
  // 800 = 208 and 653 * 100 / 800 = 81, both cut to integers. From the bottom, the minima are 30,
  // (81 + 30) / 2 = 55 and (208 + 55) / 2 = 131. The square and 1366x768 rows cover frames that
  // are neither 16:9 nor 4:3, and the portrait row has its sides swapped.
  const Case cases[] = {
      {"720p30", 1280, 720, 30, 0, 0, 0, 0, 1800, 1280, 720,
       {{true, 1280, 720, 1800, 480}, {false, 640, 360, 800, 160}, {true, 320, 180, 256, 65},
        {false, 256, 144, 100, 30}},
       false},
      {"vga20_default", 640, 480, 20, 0, 0, 0, 0, 653, 640, 480,
       {{true, 640, 480, 653, 131}, {true, 320, 240, 208, 55}, {false, 256, 192, 81, 30}},
       false},
      {"vga20_upper1080", 640, 480, 20, 0, 0, 1920, 1080, 2041, 1920, 1080,
       {{true, 1920, 1080, 2041, 930}, {false, 1280, 720, 1469, 392}, {true, 640, 360, 653, 131},
        {true, 320, 180, 208, 55}, {false, 256, 144, 81, 30}},
       false},
      {"1080p30", 1920, 1080, 30, 0, 0, 0, 0, 2500, 1920, 1080,
       {{true, 1920, 1080, 2500, 1140}, {false, 1280, 720, 1800, 480}, {true, 640, 360, 800, 160},
        {true, 320, 180, 256, 65}, {false, 256, 144, 100, 30}},
       false},
      {"portrait_9x16", 720, 1280, 30, 0, 0, 0, 0, 1800, 720, 1280,
       {{true, 720, 1280, 1800, 480}, {false, 360, 640, 800, 160}, {true, 180, 320, 256, 65},
        {false, 144, 256, 100, 30}},
       false},
      {"qvga30", 320, 240, 30, 0, 0, 0, 0, 256, 320, 240,
       {{true, 320, 240, 256, 65}, {false, 256, 192, 100, 30}}, false},
      {"level0_top_only", 256, 144, 30, 0, 0, 0, 0, 100, 256, 144, {{true, 256, 144, 100, 30}}, false},
      {"bitrate_clipped", 640, 480, 30, 100, 0, 0, 0, 400, 640, 480,
       {{true, 640, 480, 400, 84}, {true, 320, 240, 128, 40}, {false, 256, 192, 50, 30}},
       true},
      {"bitrate_taken", 640, 480, 30, 1000, 0, 0, 0, 1000, 640, 480,
       {{true, 640, 480, 1000, 198}, {true, 320, 240, 320, 77}, {false, 256, 192, 125, 30}},
       false},
      {"square_1000", 1000, 1000, 30, 0, 0, 0, 0, 1800, 1000, 1000,
       {{true, 1000, 1000, 1800, 480}, {false, 480, 480, 800, 160}, {true, 240, 240, 256, 65},
        {false, 192, 192, 100, 30}},
       false},
      {"wxga_1366", 1366, 768, 30, 0, 0, 0, 0, 1800, 1366, 768,
       {{true, 1366, 768, 1800, 480}, {false, 640, 360, 800, 160}, {true, 320, 180, 256, 65},
        {false, 256, 144, 100, 30}},
       false},
      {"one_layer_requested", 1280, 720, 30, 0, 1, 0, 0, 1800, 1280, 720,
       {{true, 1280, 720, 1800, 480}, {false, 640, 360, 800, 160}, {false, 320, 180, 256, 65},
        {false, 256, 144, 100, 30}},
       false},
      {"upper_not_higher", 1280, 720, 30, 0, 0, 1280, 720, 1800, 1280, 720,
       {{true, 1280, 720, 1800, 480}, {false, 640, 360, 800, 160}, {true, 320, 180, 256, 65},
        {false, 256, 144, 100, 30}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each row, so a warning logged by one row cannot satisfy or spoil the check of
    // another.
    vela::base::CapturingLogSink sink;
    vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
    Json::Value v;
    ASSERT_TRUE(FillPublishConfig(v, true, c.width, c.height, c.fps, 1, c.bitrate, c.layer_count, c.upper_w,
                                  c.upper_h));
    const Json::Value& cam = v["publishConfig"]["camera"];
    EXPECT_EQ(cam["format"]["codec"].asString(), "h264");
    EXPECT_EQ(cam["format"]["profile"].asString(), "B");
    EXPECT_EQ(cam["maxBitrate"].asInt(), c.n);
    EXPECT_EQ(cam["parameters"][0]["framerate"].asInt(), c.fps);
    EXPECT_EQ(cam["parameters"][0]["resolution"]["width"].asInt(), c.out_w);
    EXPECT_EQ(cam["parameters"][0]["resolution"]["height"].asInt(), c.out_h);
    EXPECT_EQ(v["simulcastConfig"]["lowestVersion"].asInt(), 7);
    const Json::Value& got = v["simulcastConfig"]["camera"];
    // Asserted, not just expected, because the loop indexes the expected layers by the output's
    // size and would read past their end.
    ASSERT_EQ(got.size(), c.layers.size());
    for (Json::ArrayIndex i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const Layer& want = c.layers[i];
      EXPECT_EQ(got[i]["enable"].asBool(), want.enable);
      EXPECT_EQ(got[i]["width"].asInt(), want.width);
      EXPECT_EQ(got[i]["height"].asInt(), want.height);
      EXPECT_EQ(got[i]["maxBitrateKbps"].asInt(), want.max);
      EXPECT_EQ(got[i]["minBitrateKbps"].asInt(), want.min);
      EXPECT_EQ(got[i]["maxFramerate"].asInt(), c.fps);
      // The call above passes 1 temporal layer, so 1 is expected in each layer.
      EXPECT_EQ(got[i]["tlayerNum"].asInt(), 1);
      // Catches an extra member that the checks by name would not notice.
      EXPECT_EQ(got[i].size(), 7u);
    }
    // Compares in both directions: the clipped row must log exactly these bounds, half and twice
    // 800, and the other rows must not.
    EXPECT_EQ(sink.Contains("Configured bitrate is out of bound:100, clipped to 400 ~ 1600"), c.clipped_log);
  }
}

TEST(PublishConfigBuilderTest, RefusedInputsWriteNothing) {
  struct Bad {
    int w, h, fps, bitrate, layers;
  } bad[] = {{0, 480, 30, 0, 0}, {640, -1, 30, 0, 0}, {640, 480, 0, 0, 0}, {640, 480, 30, -1, 0},
             {640, 480, 30, 0, -2}};
  // Each row breaks one rule and keeps the other values valid, so a dropped check shows up as its
  // own failure. The member set beforehand must remain the sole one.
  for (const Bad& b : bad) {
    Json::Value v(Json::objectValue);
    v["keep"] = 1;
    EXPECT_FALSE(FillPublishConfig(v, true, b.w, b.h, b.fps, 1, b.bitrate, b.layers, 0, 0));
    EXPECT_EQ(v.size(), 1u);
  }
  // The numbers here are valid, so the refusal comes from the value's type alone.
  Json::Value array(Json::arrayValue);
  EXPECT_FALSE(FillPublishConfig(array, true, 640, 480, 30, 1, 0, 0, 0, 0));
  EXPECT_TRUE(array.empty());
}

TEST(PublishConfigBuilderTest, SimulcastOffAndExistingMembers) {
  Json::Value v(Json::objectValue);
  v["other"] = "kept";
  ASSERT_TRUE(FillPublishConfig(v, false, 640, 480, 30, 3, 0, 0, 0, 0));
  // Uses isMember because indexing a non-const Json::Value by name would itself create the member.
  EXPECT_FALSE(v.isMember("simulcastConfig"));
  // At 30 fps the base bitrate of 640x480 is used unscaled.
  EXPECT_EQ(v["publishConfig"]["camera"]["maxBitrate"].asInt(), 800);
  EXPECT_EQ(v["other"].asString(), "kept");
}

TEST(PublishConfigBuilderTest, TemporalLayersAndExtremeInputsStayInRange) {
  Json::Value v;
  // Starts from a null value, which becomes an object. The 5 temporal layers are reduced to 2 and
  // the layer count 9 to 3.
  ASSERT_TRUE(FillPublishConfig(v, true, 1280, 720, 30, 5, 0, 9, 0, 0));
  for (const Json::Value& layer : v["simulcastConfig"]["camera"])
    EXPECT_EQ(layer["tlayerNum"].asInt(), 2);
  // Layer count above 2 becomes 3: the level-2 layer is enabled.
  EXPECT_TRUE(v["simulcastConfig"]["camera"][1]["enable"].asBool());

  // Huge sizes, frame rate and bitrate: no overflow, every bitrate positive
  // and the bitrates decrease towards the lower layers.
  Json::Value big;
  // The pixel count is 4 * 10^18, which fits int64 but not int32, and selects level 4, hence five
  // layers. The frame rate lifts the computed bitrate to about 20.4 million kbps, so the requested
  // 2000000000 is clipped to about twice that.
  ASSERT_TRUE(FillPublishConfig(big, true, 2000000000, 2000000000, 2000000000, 1, 2000000000, 0, 0, 0));
  const Json::Value& layers = big["simulcastConfig"]["camera"];
  ASSERT_EQ(layers.size(), 5u);
  for (Json::ArrayIndex i = 0; i < layers.size(); ++i) {
    EXPECT_GE(layers[i]["maxBitrateKbps"].asInt(), 30);
    EXPECT_GE(layers[i]["minBitrateKbps"].asInt(), 30);
    // The first entry is the top layer and has none above it to compare with.
    if (i > 0) {
      EXPECT_LE(layers[i]["maxBitrateKbps"].asInt(), layers[i - 1]["maxBitrateKbps"].asInt());
    }
  }
  EXPECT_GT(big["publishConfig"]["camera"]["maxBitrate"].asInt(), 0);
}

}  // namespace
}  // namespace vela::rtc
