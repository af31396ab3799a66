/*
 * Keeps a JSON text under a lock and lays it over the engine's settings, and hands the role text
 * and conference client values to the engine. SetPrivateConfig stores the text, MergeSettings
 * combines it with the settings it is given, and ResetJoinState drops it and sends the engine an
 * empty role and a reset record. With a null engine_ the forwarding calls do nothing, while the
 * text is stored and cleared all the same.
 */
#include "src/private/private_config.h"

#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/linux/local_config_store.h"
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {

void PrivateConfig::Set(const char* json) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = json ? json : "";
}

std::string PrivateConfig::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

void PrivateConfig::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // last_merged_ stays, so last_merged() still answers with the previous result after a reset.
  text_.clear();
}

std::string PrivateConfig::Merge(const std::string& settings) {
  // Get() takes the lock itself and std::mutex is not recursive, so this copy must be made before
  // the lock below. A Set() that arrives during the merge counts from the next one.
  const std::string text = Get();
  std::string merged = MergeJsonConfig(settings, kBeautyBaseOff, JsonMergeMode::kReplace);
  // Merged last so that its keys win: {"lumibeautybaseConfig":{"enable":true}} turns the fixed
  // text's false into true.
  if (!text.empty()) merged = MergeJsonConfig(merged, text, JsonMergeMode::kReplace);
  VELA_LOG(INFO) << "after merge priv cfg: " << MaskSecretsForLog(merged);
  std::lock_guard<std::mutex> lock(mutex_);
  last_merged_ = merged;
  return merged;
}

std::string PrivateConfig::last_merged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_merged_;
}

}  // namespace vela::rtc::priv

namespace vela::rtc::priv {

// ---- The object's join shaping ------------------------------------------------

void RtcPrivateInterfaceImpl::SetPrivateConfig(const char* config_json) { private_config_.Set(config_json); }

std::string RtcPrivateInterfaceImpl::MergeSettings(const std::string& settings) {
  // Only while a listener is registered: otherwise the private text has no
  // effect and the fixed text is not laid over either.
  if (!enabled()) return settings;
  return private_config_.Merge(settings);
}

void RtcPrivateInterfaceImpl::SetRoleInfo(const char* role_info) {
  if (engine_) engine_->SetRoleInfo(role_info ? role_info : "");
}

void RtcPrivateInterfaceImpl::SetConferenceClientParams(const ConferenceClientParams* params) {
  if (!engine_ || !params) return;
  // The record is handed on as it is; the engine keeps the values for its
  // next conference client.
  static_assert(sizeof(IceServerEntry) == sizeof(ConferenceClientConfigInput::IceServerEntry));
  std::vector<ConferenceClientConfigInput::IceServerEntry> servers;
  // A null array or a count of zero or less leaves the list empty, which goes on as a null pointer
  // with count 0.
  if (params->servers && params->server_count > 0) {
    servers.reserve(static_cast<size_t>(params->server_count));
    for (int32_t i = 0; i < params->server_count; ++i) {
      const IceServerEntry& s = params->servers[i];
      servers.push_back({s.urls, s.url_count, s.username, s.password});
    }
  }
  ConferenceClientConfigInput record;
  // The record only points into `servers`, so the vector must live until the engine call below has
  // returned.
  record.ice_servers = servers.empty() ? nullptr : servers.data();
  record.ice_server_count = static_cast<int32_t>(servers.size());
  record.first_setting = params->first_mode;
  record.second_setting = params->second_mode;
  record.flag = params->flag;
  record.proxy_scheme = params->first_text;
  record.proxy_host = params->second_text;
  record.proxy_port = params->number;
  record.proxy_username = params->third_text;
  record.proxy_password = params->fourth_text;
  engine_->SetConferenceClientConfiguration(record);
}

void RtcPrivateInterfaceImpl::ResetJoinState() {
  registry_.Clear();
  private_config_.Clear();
  ResetTrackState();
  ResetMixedStreams();
  if (!engine_) return;
  engine_->SetRoleInfo("");
  // Modes 1, flag false, no servers; the texts and the number stay.
  const ConferenceClientParams reset{nullptr, 0, 1, 1, false, nullptr, nullptr, 0, nullptr, nullptr};
  SetConferenceClientParams(&reset);
}

}  // namespace vela::rtc::priv
