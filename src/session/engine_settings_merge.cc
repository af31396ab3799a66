/*
 * Builds the engine's settings by laying JSON texts over one another: MergeSettingsJson parses
 * both sides, MergeInto combines them member by member and the result is printed again.
 * MergePreJoinSettings starts from the fixed settings and lets stronger layers replace their
 * members, while MergeServerSettings starts from the strongest text and lets weaker ones only fill
 * gaps. The two share application_settings_, which the pre-join merge records, so it has to run
 * first for the application's extras to reach the server merge.
 */
#include "src/session/engine_settings_merge.h"

#include <json/json.h>

#include <mutex>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "src/session/publish_config_builder.h"

namespace vela::rtc {
namespace {

std::string Indented(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Edits base in place. Only two objects are merged deeper; arrays and scalars are taken or kept
// whole. With base {"a":{"x":1,"y":2}} and overlay {"a":{"x":9,"z":3}}, keep_base gives x 1, y 2,
// z 3, and otherwise x becomes 9. A base member holding null counts as present, so keep_base keeps
// the null.
void MergeInto(Json::Value& base, const Json::Value& overlay, bool keep_base) {
  for (const std::string& name : overlay.getMemberNames()) {
    const Json::Value& over = overlay[name];
    if (!base.isMember(name)) {
      base[name] = over;
      continue;
    }
    Json::Value& mine = base[name];
    if (mine.isObject() && over.isObject())
      MergeInto(mine, over, keep_base);
    else if (!keep_base)
      mine = over;
  }
}

// The settings text for a log line, secrets masked.
std::string Shown(const std::string& text) { return MaskSecretsForLog(text); }

// A server's text without "arcRTCAlgoConfig": its folders say where the
// engine loads code from, so they come only from the application and the
// platform, never from what a server sends (or sent in an earlier run).
std::string WithoutAlgoFolders(const std::string& server, const char* which) {
  Json::Value root;
  if (!ParseJsonObject(server, &root) || !root.isMember("arcRTCAlgoConfig"))
    return server;
  root.removeMember("arcRTCAlgoConfig");
  VELA_LOG(WARNING) << which << " names arcRTCAlgoConfig: dropped, its folders come only from the application";
  return root.empty() ? std::string() : Indented(root);
}

}  // namespace

bool ParseJsonObject(const std::string& text, Json::Value* root) {
  Json::Value value;
  if (!vela::base::ReadJsonText(text, &value) || !value.isObject())
    return false;
  *root = std::move(value);
  return true;
}

std::string MergeSettingsJson(const std::string& base, const std::string& overlay, bool keep_base) {
  Json::Value b, o;
  const bool base_ok = ParseJsonObject(base, &b) && !b.empty();
  const bool overlay_ok = ParseJsonObject(overlay, &o) && !o.empty();
  // An absent side returns the other text as it was written, without printing it again, so layout
  // and member order change only in a real merge.
  if (!overlay_ok)
    return base_ok ? base : std::string("{}");
  if (!base_ok)
    return overlay;
  MergeInto(b, o, keep_base);
  return Indented(b);
}

bool ParseRepubConfig(const std::string& settings) {
  Json::Value root;
  if (!ParseJsonObject(settings, &root) || root.empty())
    return false;
  const Json::Value& repub = root["repubConfig"];
  if (!repub.isObject() || !repub.isMember("camera"))
    return false;
  const Json::Value& camera = repub["camera"];
  if (camera.isBool())
    return camera.asBool();
  // Any nonzero number counts as on: 1 and 0.5 give true, 0 gives false. A string such as "true"
  // falls through to false.
  if (camera.isNumeric())
    return camera.asDouble() != 0;
  return false;
}

SettingsManager::SettingsManager()
    : SettingsManager(std::make_unique<LocalConfigStore>(), std::make_unique<SettingsPlatformPaths>()) {}

SettingsManager::SettingsManager(std::unique_ptr<LocalConfigStore> store,
                                 std::unique_ptr<SettingsPlatformPaths> paths)
    : store_(store ? std::move(store) : std::make_unique<LocalConfigStore>()),
      paths_(paths ? std::move(paths) : std::make_unique<SettingsPlatformPaths>()) {}

SettingsManager::~SettingsManager() = default;

std::string SettingsManager::GetFixedSettings() const {
  // The first manager to get here supplies the paths for the whole process; others receive the
  // same text whatever their own paths_ say. call_once makes concurrent first calls wait for the
  // one build, and the string is never deleted.
  static std::once_flag once;
  static std::string* fixed = nullptr;
  std::call_once(once, [this] {
    Json::Value root;
    if (ParseJsonObject(DefaultSettingsText(), &root)) {
      if (root["arcRTCAlgoConfig"].isObject()) {
        root["arcRTCAlgoConfig"]["aRtcLp"] = paths_->LibraryPath();
        root["arcRTCAlgoConfig"]["aRtcMp"] = paths_->ModelPath();
      }
      fixed = new std::string(Indented(root));
    } else {
      fixed = new std::string(DefaultSettingsText());
    }
    VELA_LOG(INFO) << "after update arcRTCAlgoConfig: " << Shown(*fixed);
  });
  return *fixed;
}

std::string SettingsManager::BuildSimulcastSettings(const SettingsEncoderConfig* encoder, bool republish) {
  SettingsEncoderConfig config = encoder ? *encoder : SettingsEncoderConfig();
  VELA_LOG(INFO) << "assign simulcast config, width:" << config.width << ", height:" << config.height
                 << ", frameRate:" << config.frame_rate;
  Json::Value value;
  FillPublishConfig(value, true, config.width, config.height, config.frame_rate, 1, config.bitrate, 0,
                    republish ? 1920 : 0, republish ? 1080 : 0);
  return Indented(value);
}

std::string SettingsManager::MergePreJoinSettings(const char* application, const SettingsEncoderConfig* encoder) {
  application_settings_ = application ? application : "";
  // Loaded only while the member is empty: once a text has been found, later saves by
  // MergeServerSettings do not change what this manager uses. A text that does not parse is
  // cleared, so the next call reads the store again.
  if (stored_server_settings_.empty()) {
    std::string stored = store_->Load(kStoredServerSettingsKey);
    Json::Value root;
    if (!stored.empty() && !ParseJsonObject(stored, &root)) {
      VELA_LOG(WARNING) << "stored server settings do not parse, ignored (" << stored.size() << " bytes)";
      stored.clear();
    }
    stored_server_settings_ = stored;
  }
  std::string result = GetFixedSettings();
  VELA_LOG(INFO) << "pre join fixed cfg: " << Shown(result);
  VELA_LOG(INFO) << "pre join app cfg: " << Shown(application_settings_);
  result = MergeSettingsJson(result, application_settings_, false);
  VELA_LOG(INFO) << "pre join after merge app cfg: " << Shown(result);
  VELA_LOG(INFO) << "pre join last gslb: " << Shown(stored_server_settings_);
  // Replaces what the application set: an application level of 2 and a stored level of 3 give 3.
  // The member keeps the text as loaded; only this merge sees it without the folders.
  result = MergeSettingsJson(result, WithoutAlgoFolders(stored_server_settings_, "stored server cfg"), false);
  VELA_LOG(INFO) << "pre join after merge last gslb cfg: " << Shown(result);
  // Read from the merged text, so the application or the stored settings can turn it on, and read
  // before the simulcast layer that depends on it is built.
  const bool republish = ParseRepubConfig(result);
  std::string simulcast = BuildSimulcastSettings(encoder, republish);
  VELA_LOG(INFO) << "pre join simulcast cfg: " << simulcast << ", repub: " << republish;
  result = MergeSettingsJson(result, simulcast, true);
  VELA_LOG(INFO) << "pre join after merge simulcast cfg: " << Shown(result);
  pre_join_settings_ = result;
  return result;
}

std::string SettingsManager::MergeServerSettings(const std::string& server, const SettingsEncoderConfig* encoder) {
  // Handed over as received, folders included, so a loaded text must pass through
  // WithoutAlgoFolders again. An empty answer is not saved and leaves the earlier text in the
  // store.
  if (!server.empty())
    store_->Save(kStoredServerSettingsKey, server);
  server_settings_ = server;
  std::string result = WithoutAlgoFolders(server, "server cfg");
  VELA_LOG(INFO) << "app cfg: " << Shown(application_settings_);
  // keep_base is true from here on: each layer only fills what the stronger ones left open, which
  // is why the fixed settings come last.
  result = MergeSettingsJson(result, application_settings_, true);
  VELA_LOG(INFO) << "after merge app cfg: " << Shown(result);
  const bool republish = ParseRepubConfig(result);
  result = MergeSettingsJson(result, BuildSimulcastSettings(encoder, republish), true);
  VELA_LOG(INFO) << "after merge video cfg: " << Shown(result) << ", repub: " << republish;
  result = MergeSettingsJson(result, GetFixedSettings(), true);
  VELA_LOG(INFO) << "after merge fixed cfg: " << Shown(result);
  return result;
}

}  // namespace vela::rtc
