// Publish and simulcast description of the camera stream: the
// "publishConfig" and "simulcastConfig" sections of a settings object, built
// from the camera's encoder resolution, frame rate and optional bitrate.
#pragma once

#include <stdint.h>

#include <vector>

#include <json/json.h>

namespace vela::rtc {

// One simulcast layer of the camera.
struct SimulcastCameraLayer {
  bool enable = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t framerate = 0;       // "maxFramerate"
  int32_t temporal_layers = 1;  // "tlayerNum"
  int32_t max_bitrate = 0;     // kbps, "maxBitrateKbps", never below 30
  int32_t min_bitrate = 0;     // kbps, "minBitrateKbps"
};

// Resolution level (0 to 4) of a pixel count.
int PublishResolutionLevel(int64_t pixels);
// Base bitrate (kbps at 30 fps) of a level.
int32_t PublishLevelBaseBitrate(int level);

// Size of the `level` layer (0 to 3) for a frame of width x height.
void PublishLayerSize(int level, int32_t width, int32_t height, int32_t* layer_width, int32_t* layer_height);

// Adds the camera's "publishConfig" (and, with `simulcast`, its
// "simulcastConfig") to `value`, which must be an object or null.
// `bitrate` in kbps and `layer_count` are 0 for automatic; an upper
// resolution of 0 x 0 means none. False, with nothing written, when `value`
// is neither object nor null, width, height or frame rate is not positive,
// or bitrate or layer count is negative.
bool FillPublishConfig(Json::Value& value, bool simulcast, int32_t width, int32_t height, int32_t frame_rate,
                       int32_t temporal_layers, int32_t bitrate, int32_t layer_count, int32_t upper_width,
                       int32_t upper_height);

}  // namespace vela::rtc
