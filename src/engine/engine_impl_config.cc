// Creation extras, configuration documents and the engine's static tables.
#include <memory>
#include <sstream>

#include "media_engine/rtc_base/hardware_info.h"
#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_internal.h"
#include "src/scheduling/engine_utilities.h"

namespace vela::rtc {

namespace {

std::string WriteCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void MergeObjects(Json::Value& base, const Json::Value& overlay, JsonMergeMode mode) {
  for (const std::string& name : overlay.getMemberNames()) {
    const Json::Value& value = overlay[name];
    if (!base.isMember(name)) {
      base[name] = value;
    } else if (base[name].isObject() && value.isObject()) {
      MergeObjects(base[name], value, mode);
    } else if (mode == JsonMergeMode::kReplace) {
      base[name] = value;
    }
  }
}

// A switch value read as a boolean: booleans as they are, numbers true when
// non-zero, the text "true" true; anything else false.
bool SwitchValue(const Json::Value& value) {
  if (value.isBool())
    return value.asBool();
  if (value.isNumeric())
    return value.asDouble() != 0;
  if (value.isString())
    return value.asString() == "true";
  return false;
}

}  // namespace


bool ReadBool(const Json::Value& value, bool* out) {
  if (value.isBool()) {
    *out = value.asBool();
    return true;
  }
  if (value.isIntegral()) {
    *out = value.asLargestInt() != 0;
    return true;
  }
  return false;
}

bool ReadInt(const Json::Value& value, int* out) {
  if (value.isBool()) {
    *out = value.asBool() ? 1 : 0;
    return true;
  }
  if (value.isIntegral()) {
    Json::LargestInt v = value.asLargestInt();
    if (v < INT32_MIN || v > INT32_MAX)
      return false;
    *out = static_cast<int>(v);
    return true;
  }
  if (value.isDouble()) {
    double d = value.asDouble();
    if (!(d >= INT32_MIN && d <= INT32_MAX))
      return false;
    *out = static_cast<int>(d);
    return true;
  }
  return false;
}

std::string MergeJsonConfig(const std::string& base, const std::string& overlay, JsonMergeMode mode) {
  Json::Value base_root, overlay_root;
  bool base_ok = ParseJsonObject(base, &base_root);
  bool overlay_ok = ParseJsonObject(overlay, &overlay_root);
  if (!overlay_ok)
    return base_ok ? base : std::string("{}");
  if (!base_ok)
    return overlay;
  MergeObjects(base_root, overlay_root, mode);
  return WriteCompact(base_root);
}

std::vector<std::string> SplitNetDetHosts(const std::string& text) { return SplitString(text, "|"); }

EngineExtrasConfig ReadCreationExtras(const char* extras, std::map<std::string, bool>* switches) {
  EngineExtrasConfig config;
  Json::Value root;
  if (!extras || !ParseJsonObject(extras, &root))
    return config;
  config.parsed = true;
  const Json::Value& sw = root["switches"];
  if (sw.isObject() && switches) {
    for (const std::string& name : sw.getMemberNames())
      (*switches)[name] = SwitchValue(sw[name]);
  }
  config.roi_config_object = root["roiConfig"].isObject();
  const Json::Value& adm = root["audioDeviceManagerConfig"];
  if (adm.isObject())
    ReadBool(adm["enableAsyncExecute"], &config.audio_async_execute);
  const Json::Value& arc = root["arcrtcConfig"];
  if (arc.isObject()) {
    if (arc["ai_agent_disable_ipv6"].isBool())
      config.ai_agent_disable_ipv6 = arc["ai_agent_disable_ipv6"].asBool();
    config.has_net_det_enable = ReadBool(arc["netDetEnable"], &config.net_det_enable);
  }
  if (root["disableLogToConsole"].isBool())
    config.disable_log_to_console = root["disableLogToConsole"].asBool();
  return config;
}

bool ReadRtmLimits(const std::string& text, RtmLimits* limits) {
  Json::Value root;
  if (!ParseJsonObject(text, &root) || !root["rtmConfig"].isObject())
    return false;
  const Json::Value& rtm = root["rtmConfig"];
  RtmLimits result;
  int v = 0;
  if (ReadInt(rtm["maxMsgLen"], &v) && v >= 1)
    result.max_msg_len = v;
  if (ReadInt(rtm["qps"], &v) && v >= 1)
    result.qps = v;
  if (ReadInt(rtm["eventTimeout"], &v) && v >= 1000)
    result.event_timeout_ms = v;
  *limits = result;
  return true;
}

std::string MergePreJoinFallback(const char* extras) {
  std::string settings = EngineDefaultSettingsText();
  if (extras)
    settings = MergeJsonConfig(settings, extras, JsonMergeMode::kReplace);
  return settings;
}

void HardwareInfoOnce() { vela::base::HardWareInfo::GetInstance(); }

void RtcEngineImpl::ApplyConsoleLogSwitch(const char* extras) {
  Json::Value root;
  if (!extras || !ParseJsonObject(extras, &root))
    return;
  const Json::Value& value = root["disableLogToConsole"];
  if (value.isBool() && value.asBool() && log_manager_)
    log_manager_->SetConsoleLogOff();
}

void RtcEngineImpl::ParseConfig(const std::string& config) {
  Json::Value root;
  if (!ParseJsonObject(config, &root))
    return;
  if (root.isMember("arcrtcLog") && log_manager_) {
    Json::Value section(Json::objectValue);
    section["arcrtcLog"] = root["arcrtcLog"];
    log_manager_->ApplyServerSettings(WriteCompact(section));
  }
  const Json::Value& ut = root["ut"];
  bool file_op = false;
  if (ut.isObject() && ReadBool(ut["fileOp"], &file_op) && file_op && log_manager_)
    log_manager_->RunFileOperationSelfTest();
  const Json::Value& arc = root["arcrtcConfig"];
  if (arc.isObject()) {
    int interval = 0;
    if (ReadInt(arc["statusSyncInterval"], &interval) && interval > 0)
      status_sync_interval_ms_.store(interval);
    bool flag = false;
    if (ReadBool(arc["netDetEnable"], &flag))
      net_det_enable_.store(flag);
    if (ReadBool(arc["netDetFullrange"], &flag))
      net_det_fullrange_.store(flag);
    if (arc["netDetHosts"].isString()) {
      std::vector<std::string> hosts = SplitNetDetHosts(arc["netDetHosts"].asString());
      std::lock_guard<std::mutex> lock(ping_probe_mutex_);
      net_det_hosts_ = std::move(hosts);
    }
  }
  std::vector<std::string> speak, translate;
  const Json::Value& subtitle = root["subtitleConfig"];
  if (subtitle.isObject()) {
    auto collect = [](const Json::Value& list, std::vector<std::string>* out) {
      if (!list.isArray())
        return;
      for (const Json::Value& item : list)
        if (item.isString())
          out->push_back(item.asString());
    };
    collect(subtitle["speakLangs"], &speak);
    collect(subtitle["translateLangs"], &translate);
  }
  auto subtitles = Load(subtitle_manager_);
  if (subtitles)
    subtitles->UpdateLanguages(speak, translate);
}

void RtcEngineImpl::ApplyRtmConfig(const std::string& config) {
  RtmLimits limits;
  if (!ReadRtmLimits(config, &limits))
    return;
  auto rtm = Load(rtm_client_);
  if (rtm)
    rtm->SetLimits(limits.max_msg_len, limits.qps, limits.event_timeout_ms);
}

void RtcEngineImpl::ApplySchedulingConcurrency(const std::string& config) {
  Json::Value root;
  if (!ParseJsonObject(config, &root) || !root["arcrtcConfig"].isObject())
    return;
  int count = 0;
  if (ReadInt(root["arcrtcConfig"]["gslbConcurrencyRequestCount"], &count) && count > 0)
    scheduling_concurrency_.store(count);
}

// ---- Static tables ------------------------------------------------------------

const char* NetworkTypeName(int code) {
  static const char* const kNames[] = {"unknown", "no_network", "ethernet", "wifi", "2G", "3G", "4G", "5G"};
  if (code < 0 || code >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0])))
    return "unknown";
  return kNames[code];
}

bool IsMixedStreamOwner(const std::string& owner) {
  return owner == "mcu" || owner == "mcu_live" || owner == "admin";
}

int VideoSizeLevel(int64_t pixels) {
  if (pixels < 0)
    return 0;
  if (pixels <= 76800)
    return 4;
  if (pixels <= 307200)
    return 3;
  if (pixels <= 1228800)
    return 2;
  if (pixels <= 2764800)
    return 1;
  return 0;
}

}  // namespace vela::rtc
