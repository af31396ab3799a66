/*
 * Works out the camera's bitrate and simulcast layers and writes them as JSON. A pixel count
 * selects one of five levels and the level a base bitrate, which the frame rate, a configured
 * bitrate and an upper resolution turn into the top bitrate. With simulcast on, lower layers take
 * a share of it in proportion to the base bitrates, at sizes that follow the frame's shape. Inputs
 * are checked before anything is written.
 */
#include "src/session/publish_config_builder.h"

#include <math.h>

#include <algorithm>
#include <limits>

#include "media_engine/rtc_base/log.h"

namespace vela::rtc {
namespace {

// Indexed by level. Level 4 has a bitrate but no entry in the size tables, which end at level 3.
constexpr int32_t kBaseBitrate[] = {100, 256, 800, 1800, 2500};
// Standard landscape sizes of the lower levels: 16:9 and 4:3.
constexpr int32_t kSize169[][2] = {{256, 144}, {320, 180}, {640, 360}, {1280, 720}};
constexpr int32_t kSize43[][2] = {{256, 192}, {320, 240}, {640, 480}, {1280, 960}};
// Pixel target of the lower levels for frames of other shapes.
constexpr float kPixelTarget[] = {36864.f, 57600.f, 230400.f, 921600.f};
constexpr int32_t kMinLayerBitrate = 30;

int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Integer part of a non-negative float, kept inside int32.
int32_t TruncToInt32(float v) {
  // Written as a negation so that NaN gives 0 too.
  if (!(v > 0.f))
    return 0;
  // This is the largest float below 2^31. Converting a float beyond the int32 range is undefined,
  // so the limit is returned instead.
  if (v >= 2147483520.f)
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

Json::Value LayerJson(const SimulcastCameraLayer& layer) {
  Json::Value v(Json::objectValue);
  v["enable"] = layer.enable;
  v["width"] = layer.width;
  v["height"] = layer.height;
  v["tlayerNum"] = layer.temporal_layers;
  v["maxFramerate"] = layer.framerate;
  v["maxBitrateKbps"] = layer.max_bitrate;
  v["minBitrateKbps"] = layer.min_bitrate;
  return v;
}

}  // namespace

// The inclusive limits are the pixel counts of the 4:3 sizes: 640x480 is 307200 and stays at level
// 2, while 1280x720 is 921600 and gives 3.
int PublishResolutionLevel(int64_t pixels) {
  if (pixels <= 49152)
    return 0;
  if (pixels <= 76800)
    return 1;
  if (pixels <= 307200)
    return 2;
  if (pixels <= 1228800)
    return 3;
  return 4;
}

int32_t PublishLevelBaseBitrate(int level) { return kBaseBitrate[std::clamp(level, 0, 4)]; }

void PublishLayerSize(int level, int32_t width, int32_t height, int32_t* layer_width, int32_t* layer_height) {
  level = std::clamp(level, 0, 3);
  const bool landscape = width >= height;
  const int64_t w = width, h = height;
  const int64_t lon = landscape ? w : h;
  const int64_t sho = landscape ? h : w;
  int32_t long_side = 0, short_side = 0;
  // Cross-multiplying in int64 compares the shape exactly. 1366x768 gives 12294 against 12288, so
  // it is not 16:9 and takes the last branch.
  if (9 * lon == 16 * sho) {
    long_side = kSize169[level][0];
    short_side = kSize169[level][1];
  } else if (3 * lon == 4 * sho) {
    long_side = kSize43[level][0];
    short_side = kSize43[level][1];
  } else {
    const float fl = static_cast<float>(lon), fs = static_cast<float>(sho);
    const float s = sqrtf(kPixelTarget[level] / fl / fs);
    // The long side is rounded up to a multiple of 16 and the short side follows from it to keep
    // the shape. For 1000x500 at level 2, 679 becomes 688 and the short side 344.
    int32_t l = TruncToInt32(s * fl + 0.5f);
    l = (l + 15) / 16 * 16;
    long_side = l;
    short_side = TruncToInt32(static_cast<float>(l) / fl * fs + 0.5f);
  }
  *layer_width = landscape ? long_side : short_side;
  *layer_height = landscape ? short_side : long_side;
}

bool FillPublishConfig(Json::Value& value, bool simulcast, int32_t width, int32_t height, int32_t frame_rate,
                       int32_t temporal_layers, int32_t bitrate, int32_t layer_count, int32_t upper_width,
                       int32_t upper_height) {
  if (!value.isNull() && !value.isObject())
    return false;
  if (width <= 0 || height <= 0 || frame_rate <= 0 || bitrate < 0 || layer_count < 0)
    return false;

  // Top bitrate N of the configured resolution.
  const int level = PublishResolutionLevel(int64_t{width} * height);
  const int32_t base = kBaseBitrate[level];
  int32_t n = base;
  // 640x480 at 20 fps: sqrt(20/30) * 800 rounds to 653.
  if (frame_rate != 30)
    n = TruncToInt32(sqrtf(static_cast<float>(frame_rate) / 30.f) * static_cast<float>(base) + 0.5f);
  if (bitrate != 0) {
    // A configured bitrate may range from half to twice the computed one: with 800, a request for
    // 100 becomes 400 and 1000 is kept.
    const int32_t low = n / 2;
    const int32_t high = ClampToInt32(int64_t{n} * 2);
    if (bitrate < low || bitrate > high) {
      VELA_LOG(WARNING) << "Configured bitrate is out of bound:" << bitrate << ", clipped to " << low << " ~ "
                        << high;
    }
    n = std::clamp(bitrate, low, high);
  }
  n = std::max(n, kMinLayerBitrate);

  // An upper resolution of a higher level raises the resolution and N.
  int32_t out_width = width, out_height = height;
  if (upper_width > 0 && upper_height > 0) {
    const int64_t upper_pixels = int64_t{upper_width} * upper_height;
    const int upper_level = PublishResolutionLevel(upper_pixels);
    if (upper_pixels > 49152 && upper_level > level) {
      out_width = upper_width;
      out_height = upper_height;
      // The bitrate grows by the ratio of the base bitrates, which keeps the earlier frame rate
      // and bitrate adjustments: 653 * 2500 / 800 gives 2041.
      const float ratio = static_cast<float>(kBaseBitrate[upper_level]) / static_cast<float>(base);
      n = TruncToInt32(static_cast<float>(n) * ratio + 0.5f);
    }
  }

  Json::Value& camera = value["publishConfig"]["camera"];
  camera["format"]["codec"] = "h264";
  camera["format"]["profile"] = "B";
  camera["maxBitrate"] = n;
  Json::Value& params = camera["parameters"][0];
  params["framerate"] = frame_rate;
  params["resolution"]["width"] = out_width;
  params["resolution"]["height"] = out_height;

  if (!simulcast)
    return true;

  // Taken from the published resolution, so an upper resolution also decides how many layers
  // follow.
  const int top = PublishResolutionLevel(int64_t{out_width} * out_height);
  const int32_t top_base = kBaseBitrate[top];
  const int32_t t = temporal_layers >= 2 ? 2 : 1;
  // Limits how many layers are enabled. The top one always is, level 1 needs at least 2 and level
  // 2 needs 3; the level 0 and level 3 layers are listed but disabled.
  int32_t g = layer_count;
  if (g == 0)
    g = top == 4 ? 3 : 2;
  else if (g > 2)
    g = 3;

  // Lowest first.
  std::vector<SimulcastCameraLayer> layers;
  // A negative level stands for the top layer, which keeps the published size instead of a table
  // size.
  auto add = [&](int lvl, bool enable, int64_t max_bitrate) {
    SimulcastCameraLayer layer;
    layer.enable = enable;
    if (lvl < 0) {
      layer.width = out_width;
      layer.height = out_height;
    } else {
      PublishLayerSize(lvl, out_width, out_height, &layer.width, &layer.height);
    }
    layer.framerate = frame_rate;
    layer.temporal_layers = t;
    layer.max_bitrate = std::max(ClampToInt32(max_bitrate), kMinLayerBitrate);
    layers.push_back(layer);
  };
  if (top >= 1)
    add(0, false, int64_t{n} * 100 / top_base);
  if (top >= 2)
    add(1, g > 1, int64_t{n} * 256 / top_base);
  if (top >= 3)
    add(2, g > 2, int64_t{n} * 800 / top_base);
  if (top == 4)
    add(3, false, int64_t{n} * 1800 / 2500);
  add(-1, true, n);

  for (size_t i = 0; i < layers.size(); ++i) {
    if (i == 0) {
      layers[i].min_bitrate = kMinLayerBitrate;
    } else {
      // Half the sum of the lower layer's two bitrates, hence the lowest-first order. With maxima
      // 100, 256, 800 and 1800 the minima are 30, 65, 160 and 480.
      const int64_t below = int64_t{layers[i - 1].max_bitrate} + layers[i - 1].min_bitrate;
      layers[i].min_bitrate = ClampToInt32(below / 2);
    }
  }

  Json::Value& sim = value["simulcastConfig"];
  sim["lowestVersion"] = 7;
  Json::Value list(Json::arrayValue);
  for (auto it = layers.rbegin(); it != layers.rend(); ++it)
    list.append(LayerJson(*it));
  sim["camera"] = list;
  return true;
}

}  // namespace vela::rtc
