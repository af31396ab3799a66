#include "media_engine/api/simulcast_config_helper.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <json/value.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_internal.h"
#include "media_engine/api/mvx_config_json.h"
#include "pc/session_description.h"
#include "rtc_base/logging.h"

namespace vela::media {

namespace simulcast_profile {

int32_t GetVideoProfileForPixels(int32_t pixels) {
  if (pixels <= 49152) return 1;
  if (pixels <= 76800) return 2;
  if (pixels <= 307200) return 4;
  if (pixels <= 1228800) return 8;
  return 16;
}

int32_t VideoProfileToIndex(int32_t profile) {
  switch (profile) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    case 16:
      return 4;
    default:
      RTC_LOG(LS_ERROR) << "Unknown video profile: " << profile;
      return 0;
  }
}

const char* VideoProfileToString(int32_t index) {
  static constexpr const char* kNames[5] = {"90P", "180P", "360P", "720P", "1080P"};
  return index >= 0 && index < 5 ? kNames[index] : "unknown";
}

int32_t GetMaxBitrateForVideoProfile(int32_t profile) {
  static constexpr int32_t kMaxBitrateBps[5] = {100000, 256000, 1000000, 2000000, 3200000};
  return kMaxBitrateBps[VideoProfileToIndex(profile)];
}

void ScaleResolutionToProfile(int32_t width, int32_t height, int32_t profile, int32_t* out_width,
                              int32_t* out_height) {
  static constexpr int32_t k16x9[5][2] = {
      {256, 144}, {320, 180}, {640, 360}, {1280, 720}, {1920, 1080}};
  static constexpr int32_t k4x3[5][2] = {
      {256, 192}, {320, 240}, {640, 480}, {1280, 960}, {1920, 1440}};
  const int64_t pixels = int64_t{width} * height;
  const int32_t source_profile = GetVideoProfileForPixels(
      static_cast<int32_t>(std::clamp<int64_t>(pixels, INT32_MIN, INT32_MAX)));
  if (source_profile <= profile) {
    *out_width = width;
    *out_height = height;
    return;
  }
  const bool portrait = width < height;
  const int64_t long_side = portrait ? height : width;
  const int64_t short_side = portrait ? width : height;
  const int index = VideoProfileToIndex(profile);
  int32_t scaled_long = 0;
  int32_t scaled_short = 0;
  if (short_side * 16 == long_side * 9) {
    scaled_long = k16x9[index][0];
    scaled_short = k16x9[index][1];
  } else if (short_side * 4 == long_side * 3) {
    scaled_long = k4x3[index][0];
    scaled_short = k4x3[index][1];
  } else {
    const float scale = std::sqrt(static_cast<float>(k16x9[index][0] * k16x9[index][1]) /
                                  static_cast<float>(long_side) / static_cast<float>(short_side));
    scaled_long = static_cast<int32_t>(static_cast<float>(long_side) * scale + 0.5f);
    scaled_short = static_cast<int32_t>(static_cast<float>(short_side) * scale + 0.5f);
  }
  *out_width = portrait ? scaled_short : scaled_long;
  *out_height = portrait ? scaled_long : scaled_short;
}

}  // namespace simulcast_profile

using simulcast_profile::GetVideoProfileForPixels;
using simulcast_profile::ScaleResolutionToProfile;
using simulcast_profile::VideoProfileToIndex;

namespace {

std::string CompactJson(const Json::Value& value) {
  std::string text = JsonToFastString(value);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

SimulcastLayer MakeSimulcastLayer(bool enable, int32_t width, int32_t height, int32_t framerate,
                                  int32_t temporal_layers, int32_t bitrate_kbps,
                                  int32_t layer_profile, int32_t source_profile_index) {
  SimulcastLayer layer;
  ScaleResolutionToProfile(width, height, layer_profile, &layer.width, &layer.height);
  layer.min_bitrate_kpbs = 30;
  // Computed wide: a large configured bitrate must not overflow.
  const int64_t max_kbps = int64_t{bitrate_kbps} *
                           kLayerMaxBitrateKbps[VideoProfileToIndex(layer_profile)] /
                           kLayerMaxBitrateKbps[source_profile_index];
  layer.max_bitrate_kpbs = static_cast<int32_t>(std::clamp<int64_t>(max_kbps, INT32_MIN, INT32_MAX));
  layer.max_framerate = framerate;
  layer.num_temporal_layers = temporal_layers;
  layer.start_at_beginning = false;
  layer.enable = enable;
  return layer;
}

SimulcastConfigHelper::SimulcastConfigHelper(MvxConfig* config) : config_(config) {}

SimulcastConfigHelper::~SimulcastConfigHelper() = default;

bool SimulcastConfigHelper::GenerateLayers(SimulcastConfig& config, int32_t layer_count,
                                           int32_t width, int32_t height, int32_t framerate,
                                           int32_t temporal_layers, int32_t bitrate_kbps,
                                           int32_t low_layer_mode,
                                           int32_t low_layer_bitrate_kbps) {
  config.camera_bitrate_table.clear();
  config.camera_active_layers.clear();
  const int32_t n = std::min(layer_count, 3);
  const int32_t t = temporal_layers > 1 ? 2 : (temporal_layers == 0 ? 1 : temporal_layers);
  const int64_t pixels = int64_t{width} * height;
  const int32_t p = GetVideoProfileForPixels(
      static_cast<int32_t>(std::clamp<int64_t>(pixels, INT32_MIN, INT32_MAX)));
  const int32_t d = VideoProfileToIndex(p);
  int32_t fps = framerate;
  float scale = 1.0f;
  if (framerate < 1) {
    fps = 1;
    scale = 0.18257419f;
  } else if (framerate != 30) {
    scale = std::sqrt(static_cast<float>(framerate) / 30.0f);
  }
  const int32_t b = bitrate_kbps != 0
                        ? bitrate_kbps
                        : static_cast<int32_t>(static_cast<float>(kLayerMaxBitrateKbps[d]) * scale + 0.5f);
  const int32_t base = std::max(b, 30);

  auto& table = config.camera_bitrate_table;
  if (p > 1 && low_layer_mode == 0) {
    table.push_back(MakeSimulcastLayer(n >= 2, width, height, fps, t, base, 1, d));
    if (low_layer_bitrate_kbps > 0) table.back().max_bitrate_kpbs = low_layer_bitrate_kbps;
  }
  if (p > 2) {
    table.push_back(
        MakeSimulcastLayer(n >= 2 && low_layer_mode == 1, width, height, fps, t, base, 2, d));
    if (low_layer_bitrate_kbps > 0 && low_layer_mode == 1) {
      table.back().max_bitrate_kpbs = low_layer_bitrate_kbps;
    }
  }
  if (p > 4) table.push_back(MakeSimulcastLayer(n >= 3, width, height, fps, t, base, 4, d));
  if (p > 8) table.push_back(MakeSimulcastLayer(false, width, height, fps, t, base, 8, d));
  table.push_back(MakeSimulcastLayer(true, width, height, fps, t, base, p, d));

  for (size_t i = 0; i < table.size(); ++i) {
    RTC_LOG(LS_INFO) << "Generating simulcast layer: " << VELA_MVX_RECORD_TEXT(table[i]);
    if (i + 1 < table.size()) {
      const int64_t sum = int64_t{table[i].min_bitrate_kpbs} + table[i].max_bitrate_kpbs;
      table[i + 1].min_bitrate_kpbs = static_cast<int32_t>(
          std::max<int64_t>(sum / 2, int64_t{table[i].max_bitrate_kpbs} - 400));
    }
  }
  for (const auto& layer : table) {
    if (layer.enable) config.camera_active_layers.push_back(layer);
  }
  return true;
}

MvxConfig* SimulcastConfigHelper::config() const { return GetMvxConfig(config_); }

bool SimulcastConfigHelper::IsSimulcastEnabled() const {
  return config()->WithLock([](const MvxConfig& c) {
    return !c.simulcast_config_.camera_active_layers.empty() ||
           !c.simulcast_config_.screen_active_layers.empty();
  });
}

void SimulcastConfigHelper::SetTrackSsrcs(bool screen, const std::string& track_id,
                                          std::vector<uint32_t> ssrcs) {
  if (!rtc::LogMessage::IsNoop(rtc::LS_INFO)) {
    std::string list = "[ ";
    for (uint32_t ssrc : ssrcs) list += std::to_string(ssrc) + " ";
    list += "]";
    RTC_LOG(LS_INFO) << "id: " << track_id << ", ssrcs: " << list << ", screen:" << (screen ? 1 : 0);
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  (screen ? screen_track_ssrcs_ : camera_track_ssrcs_)[track_id] = std::move(ssrcs);
}

std::string SimulcastConfigHelper::SimulcastStream2String(bool screen,
                                                          const std::string& track_id) const {
  RTC_LOG(LS_INFO) << "id: " << track_id;
  if (!IsSimulcastEnabled()) {
    RTC_LOG(LS_WARNING) << "SimulcastStream2String, simulcast not enabled";
    return std::string();
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto& map = screen ? screen_track_ssrcs_ : camera_track_ssrcs_;
  auto it = map.find(track_id);
  if (it == map.end()) {
    RTC_LOG(LS_WARNING) << "SimulcastStream2String, cannot find track by id";
    return std::string();
  }
  if (it->second.empty()) {
    RTC_LOG(LS_WARNING) << "SimulcastStream2String, tagged track has no ssrc";
    return std::string();
  }
  const std::vector<SimulcastLayer> layers = config()->WithLock([screen](const MvxConfig& c) {
    return screen ? c.simulcast_config_.screen_active_layers
                  : c.simulcast_config_.camera_active_layers;
  });
  if (layers.size() != it->second.size()) {
    RTC_LOG(LS_ERROR) << "SimulcastStream2String, track size not match config layer";
    return std::string();
  }
  Json::Value streams(Json::arrayValue);
  for (size_t i = 0; i < layers.size(); ++i) {
    Json::Value stream(Json::objectValue);
    stream["resolution"]["width"] = layers[i].width;
    stream["resolution"]["height"] = layers[i].height;
    stream["framerate"] = layers[i].max_framerate;
    stream["maxBitrate"] = layers[i].max_bitrate_kpbs;
    stream["minBitrate"] = layers[i].min_bitrate_kpbs;
    stream["tlayer"] = layers[i].num_temporal_layers;
    stream["ssrc"] = Json::UInt(it->second[i]);
    streams.append(stream);
  }
  return CompactJson(streams);
}

std::string SimulcastConfigHelper::SimulcastSubscription2String() const {
  if (!IsSimulcastEnabled()) return std::string();
  const SubscribeConfig subscribe = config()->Snapshot(&MvxConfig::kSubscribeConfig);
  if (!subscribe.enable_simulcast) return std::string();
  Json::Value policy(Json::objectValue);
  policy["subVideoPolicy"] = "simulcast";
  if (subscribe.enable_bframe) policy["supportBFrame"] = true;
  return CompactJson(policy);
}

std::string GetVideoTrackId(const cricket::SessionDescription* description) {
  if (!description) return std::string();
  for (const auto& content : description->contents()) {
    const auto* media = content.media_description();
    if (!media || media->type() != cricket::MEDIA_TYPE_VIDEO) continue;
    const auto& streams = media->streams();
    return streams.empty() ? std::string() : streams.front().id;
  }
  return std::string();
}

}  // namespace vela::media
