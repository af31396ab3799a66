// SettingsManager: the engine's settings text, merged from its layers (the
// built-in defaults, the application's extras, the scheduling answer's
// configuration, the configuration stored by an earlier run and the camera's
// publish/simulcast description).
//
// Pre-join precedence, strongest first: stored server settings, application
// settings, fixed settings, simulcast settings (which only add). Server
// merge precedence: server settings, application settings, simulcast
// settings, fixed settings. Neither merge takes "arcRTCAlgoConfig" from a
// server text (given or stored): its folders name code to load, so only the
// fixed settings and the application set them (dropped with one line).
//
// The manager has no lock: its owner must not call one manager from two
// threads at once. The fixed settings are process-wide and built once.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include <json/json.h>

#include "src/session/engine_default_settings.h"
#include "src/linux/local_config_store.h"

namespace vela::rtc {

// Parses `text` leniently; true when it parses to an object, which then
// replaces `*root` (left as it was otherwise).
bool ParseJsonObject(const std::string& text, Json::Value* root);

// Key of the stored server settings in the local configuration store.
inline constexpr char kStoredServerSettingsKey[] = "rtc_config";

// The fields of the camera's encoder configuration the merges read.
struct SettingsEncoderConfig {
  int32_t width = 640;
  int32_t height = 480;
  int32_t frame_rate = 20;
  int32_t bitrate = 0;  // kbps, 0 = automatic
};

// Lays `overlay` over `base` (objects recursively). With `keep_base` a base
// member stays and only members missing from the base are added; otherwise
// the overlay's member replaces it. An overlay that is not a non-empty
// object leaves the base text unchanged; a base that is not one gives the
// overlay text; neither gives "{}". Merged results are indented JSON with
// members in name order.
std::string MergeSettingsJson(const std::string& base, const std::string& overlay, bool keep_base);

// "repubConfig"."camera" of a settings text as a boolean; false when absent.
bool ParseRepubConfig(const std::string& settings);

// The two platform paths that go into "arcRTCAlgoConfig" ("aRtcLp",
// "aRtcMp"); both empty on this platform.
class SettingsPlatformPaths {
 public:
  virtual ~SettingsPlatformPaths() = default;
  virtual std::string LibraryPath() const { return std::string(); }
  virtual std::string ModelPath() const { return std::string(); }
};

class SettingsManager {
 public:
  // Store in the user's state directory.
  SettingsManager();
  SettingsManager(std::unique_ptr<LocalConfigStore> store, std::unique_ptr<SettingsPlatformPaths> paths);
  ~SettingsManager();

  // `application` may be null (no extras); `encoder` null means the default
  // 640 x 480 at 20 fps, automatic bitrate.
  std::string MergePreJoinSettings(const char* application, const SettingsEncoderConfig* encoder);
  std::string MergeServerSettings(const std::string& server, const SettingsEncoderConfig* encoder);

  void SetServerSettings(const std::string& text) { server_settings_ = text; }
  std::string GetServerSettings() const { return server_settings_; }
  std::string GetPreJoinSettings() const { return pre_join_settings_; }
  std::string GetApplicationSettings() const { return application_settings_; }
  std::string GetStoredServerSettings() const { return stored_server_settings_; }

  // The built-in defaults with "arcRTCAlgoConfig"."aRtcLp" and "aRtcMp"
  // added; built by the first caller in the process.
  std::string GetFixedSettings() const;
  static std::string BuildSimulcastSettings(const SettingsEncoderConfig* encoder, bool republish);
  static void FillDefaultSwitches(FeatureSwitches& switches) { vela::rtc::FillDefaultSwitches(switches); }

 private:
  std::string application_settings_;
  std::string server_settings_;
  std::string stored_server_settings_;
  std::string pre_join_settings_;
  std::unique_ptr<LocalConfigStore> store_;
  std::unique_ptr<SettingsPlatformPaths> paths_;
};

}  // namespace vela::rtc
