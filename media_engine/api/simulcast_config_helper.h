// Simulcast layer helper: generates camera layers from one source format,
// keeps the SSRCs of each published track's layers and renders the simulcast
// texts of the conference signalling.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config_sections.h"

namespace cricket {
class SessionDescription;
}  // namespace cricket

namespace vela::media {

class MvxConfig;

// Full-rate maximum bitrate of each video profile index, kbps.
inline constexpr int32_t kLayerMaxBitrateKbps[5] = {166, 256, 1000, 1600, 2666};

// Video profiles by pixel count: 1, 2, 4, 8 or 16.
namespace simulcast_profile {
int32_t GetVideoProfileForPixels(int32_t pixels);
int32_t VideoProfileToIndex(int32_t profile);
// "90P", "180P", "360P", "720P", "1080P" for the indices 0 to 4, else "unknown".
const char* VideoProfileToString(int32_t index);
// Default maximum bitrate of a profile, bit/s (100 000 for an unknown one,
// after VideoProfileToIndex's error line).
int32_t GetMaxBitrateForVideoProfile(int32_t profile);
void ScaleResolutionToProfile(int32_t width, int32_t height, int32_t profile, int32_t* out_width,
                              int32_t* out_height);
}  // namespace simulcast_profile

class SimulcastConfigHelper {
 public:
  explicit SimulcastConfigHelper(MvxConfig* config);
  ~SimulcastConfigHelper();
  SimulcastConfigHelper(const SimulcastConfigHelper&) = delete;
  SimulcastConfigHelper& operator=(const SimulcastConfigHelper&) = delete;

  // Rewrites camera_bitrate_table and camera_active_layers of |config|.
  static bool GenerateLayers(SimulcastConfig& config, int32_t layer_count, int32_t width,
                             int32_t height, int32_t framerate, int32_t temporal_layers,
                             int32_t bitrate_kbps, int32_t low_layer_mode,
                             int32_t low_layer_bitrate_kbps);

  bool IsSimulcastEnabled() const;
  void SetTrackSsrcs(bool screen, const std::string& track_id, std::vector<uint32_t> ssrcs);
  // "simulcastStreamsInfo" of a publish message, or "" when there is nothing to send.
  std::string SimulcastStream2String(bool screen, const std::string& track_id) const;
  // "simulcastSubscriptionInfo" of a subscribe message, or "".
  std::string SimulcastSubscription2String() const;

 private:
  MvxConfig* config() const;

  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::vector<uint32_t>> camera_track_ssrcs_;
  std::map<std::string, std::vector<uint32_t>> screen_track_ssrcs_;
  MvxConfig* const config_;
};

// Building step of GenerateLayers.
SimulcastLayer MakeSimulcastLayer(bool enable, int32_t width, int32_t height, int32_t framerate,
                                  int32_t temporal_layers, int32_t bitrate_kbps,
                                  int32_t layer_profile, int32_t source_profile_index);

// Id of the first stream of the first video content of |description|, or "".
std::string GetVideoTrackId(const cricket::SessionDescription* description);

}  // namespace vela::media
