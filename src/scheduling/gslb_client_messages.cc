#include "src/scheduling/gslb_client_messages.h"

#include <limits>
#include <memory>
#include <vector>

#include <json/json.h>

// log.h first: it lets vela::rtc reach the media engine's ::rtc, which
// hardware_info.h names from inside namespace vela.
#include "media_engine/rtc_base/log.h"
#include "include/vela/rtc_engine.h"
#include "media_engine/rtc_base/hardware_info.h"
#include "rtc_base/third_party/base64/base64.h"
#include "src/scheduling/gslb_client_support.h"

namespace vela::rtc {

namespace {

std::string CompactText(const Json::Value& value) {
  return CompactJsonText(value, false);
}

// A scalar member as text: strings as they are, numbers in decimal, booleans
// as "true"/"false", null as "". Objects and arrays leave `out` unchanged.
void ReadText(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::stringValue:
    case Json::booleanValue:
      *out = value.asString();
      break;
    default:
      break;
  }
}

// An integral number (also a real without fraction) within int64; false
// otherwise.
bool ReadInt64(const Json::Value& value, int64_t* out) {
  if (value.isInt64()) {
    *out = value.asInt64();
    return true;
  }
  if (value.isDouble() && value.isIntegral() && value.asDouble() >= -9.2e18 && value.asDouble() <= 9.2e18) {
    *out = static_cast<int64_t>(value.asDouble());
    return true;
  }
  return false;
}

void FilterIpv6Entries(Json::Value* token, const char* member) {
  if (!token->isMember(member) || !(*token)[member].isArray())
    return;
  Json::Value kept(Json::arrayValue);
  for (const Json::Value& entry : (*token)[member]) {
    if (entry.isString() && entry.asString().find("]:") == std::string::npos)
      kept.append(entry);
  }
  if (!kept.empty())
    (*token)[member] = kept;
}

// The access token with the user name, terminal and SDK type set in its
// properties (and IPv6 hosts dropped when asked); unchanged when it is not
// the Base64 form of a JSON object.
std::string RewriteToken(const std::string& token, const GslbJoinInfo& joinInfo, bool filterIpv6Hosts) {
  std::string decoded;
  if (!::rtc::Base64::Decode(token, ::rtc::Base64::DO_STRICT, &decoded, nullptr))
    return token;
  Json::Value object;
  if (!ParseJsonText(decoded, &object) || !object.isObject())
    return token;
  Json::Value& properties = object["properties"];
  if (!properties.isObject())
    properties = Json::Value(Json::objectValue);
  properties["__nick"] = joinInfo.userName;
  properties["TerminalType"] = GetTerminalType();
  properties["SdkType"] = 1;
  if (filterIpv6Hosts) {
    FilterIpv6Entries(&object, "alternateHosts");
    FilterIpv6Entries(&object, "relayServerHosts");
  }
  return ::rtc::Base64::Encode(CompactText(object));
}

void ParseAccess(const Json::Value& access, const GslbJoinInfo& joinInfo, GslbResult* result,
                 bool filterIpv6Hosts) {
  const Json::Value& rtcToken = access["rtcToken"];
  if (access.isMember("rtcToken") && !rtcToken.isObject() && !rtcToken.isArray()) {
    std::string token;
    ReadText(rtcToken, &token);
    token = RewriteToken(token, joinInfo, filterIpv6Hosts);
    result->channel = joinInfo.channelId.c_str();
    result->user = joinInfo.userId.c_str();
    result->app = joinInfo.appId.c_str();
    result->token = token.c_str();
  }
  if (access.isMember("staticConfig") && access["staticConfig"].isObject()) {
    Json::Value staticConfig = access["staticConfig"];
    if (access.isMember("iceConfig"))
      staticConfig["userIceConfig"] = access["iceConfig"];
    result->staticConfig = CompactText(staticConfig);
  }
}

void ParseLogService(const Json::Value& logService, GslbResult* result) {
  GslbLogServiceInfo& info = result->logService;
  const std::pair<const char*, std::string*> texts[] = {{"endpoint", &info.endpoint},
                                                        {"project", &info.project},
                                                        {"logstore", &info.logstore},
                                                        {"storeBucket", &info.storeBucket},
                                                        {"storeEndpoint", &info.storeEndpoint}};
  for (const auto& [name, field] : texts) {
    if (logService.isMember(name))
      ReadText(logService[name], field);
  }
  const Json::Value& credentials = logService["credentials"];
  if (!credentials.isObject())
    return;
  if (credentials.isMember("securityToken"))
    ReadText(credentials["securityToken"], &info.credentialSecurityToken);
  int64_t duration;
  if (credentials.isMember("durationSeconds") && ReadInt64(credentials["durationSeconds"], &duration)) {
    info.durationSeconds = duration;
    info.credentialExpiration = FormatUtcAfterSeconds(duration);
  }
  if (credentials.isMember("accessKeySecret"))
    ReadText(credentials["accessKeySecret"], &info.accessKeySecret);
  if (credentials.isMember("accessKeyId"))
    ReadText(credentials["accessKeyId"], &info.accessKeyId);
}

void ParseSecurityToken(const Json::Value& value, GslbResult* result) {
  if (!value.isObject())
    return;
  if (value.isMember("securityToken"))
    ReadText(value["securityToken"], &result->securityToken);
  int64_t seconds;
  if (value.isMember("updateTime") && ReadInt64(value["updateTime"], &seconds) &&
      seconds <= std::numeric_limits<int64_t>::max() / 1000 && seconds >= std::numeric_limits<int64_t>::min() / 1000)
    result->serverTimeMs = seconds * 1000;
}

}  // namespace

GslbHardwareDescription CurrentHardwareDescription() {
  GslbHardwareDescription d;
  const char* version = RtcEngine::GetSDKVersion();
  d.sdkVersion = version ? version : "";
  if (base::HardWareInfo* info = base::HardWareInfo::GetInstance()) {
    base::CpuInfo cpu = info->GetCpuInfo();
    d.cpuVendor = cpu.vendor;
    d.cpuUarch = cpu.micro_architecture;
    d.cpuBrandSeries = cpu.brand_series;
    d.cpuBrandGen = static_cast<uint32_t>(cpu.generation);
    d.cpuCores = cpu.logical_cores;
    base::DeviceInfo device = info->GetDeviceInfo();
    d.modelNum = device.number;
    d.modelSeries = device.model;
  }
  return d;
}

std::string BuildJoinBody(const GslbJoinInfo& joinInfo, const GslbDeviceInfo& deviceInfo, int64_t timestampMs,
                          const std::string& requestId, const std::string& roleInfo,
                          const GslbHardwareDescription& hardware) {
  std::string platform = deviceInfo.osName;
  std::string osv = deviceInfo.osVersion;
  if (deviceInfo.osName == "windows") {
    platform = "Win";
    if (osv.rfind("Windows ", 0) == 0)
      osv = osv.substr(8);
  } else if (deviceInfo.osName == "macOS") {
    platform = "Mac";
  }
  std::string device = CompactJsonObject()
                           .Add("platform", platform)
                           .Add("osv", osv)
                           .Add("sdkv", hardware.sdkVersion)
                           .Add("manu", deviceInfo.manufacturer)
                           .Add("model", deviceInfo.model)
                           .Add("arch", "x86_64")
                           .Add("cpuVendor", hardware.cpuVendor)
                           .Add("cpuUarch", hardware.cpuUarch)
                           .Add("cpuBrandSeries", hardware.cpuBrandSeries)
                           .AddRaw("cpuBrandGen", std::to_string(hardware.cpuBrandGen))
                           .AddRaw("cpuCores", std::to_string(hardware.cpuCores))
                           .AddRaw("modelNum", std::to_string(hardware.modelNum))
                           .Add("modelSeries", hardware.modelSeries)
                           .Finish();
  CompactJsonObject body;
  body.Add("requestId", requestId)
      .Add("deviceId", deviceInfo.deviceId.empty() ? std::string("0") : deviceInfo.deviceId)
      .AddRaw("deviceSpecs", device)
      .Add("channelId", joinInfo.channelId)
      .Add("timestamp", std::to_string(timestampMs));
  if (!roleInfo.empty())
    body.Add("roleInfo", roleInfo);
  return body.Finish();
}

std::string BuildJoinBody(const GslbJoinInfo& joinInfo, const GslbDeviceInfo& deviceInfo, int64_t timestampMs,
                          const std::string& requestId, const std::string& roleInfo) {
  return BuildJoinBody(joinInfo, deviceInfo, timestampMs, requestId, roleInfo, CurrentHardwareDescription());
}

std::string BuildRejoinBody(const std::string& appId, const std::string& channelId,
                            const std::string& securityToken, const std::string& participantId) {
  return CompactJsonObject()
      .Add("appId", appId)
      .Add("channelId", channelId)
      .Add("securityToken", securityToken)
      .Add("participantId", participantId)
      .Finish();
}

bool ParseJoinResponse(const std::string& joinId, const std::string& text, const GslbJoinInfo& joinInfo,
                       GslbResult* result, bool filterIpv6Hosts) {
  Json::Value root;
  if (!ParseJsonText(text, &root) || !root.isObject()) {
    result->code = "-1";
    result->cause = "invalid json body";
    VELA_LOG(WARNING) << "invalid json body, joinId:" << joinId;
    return false;
  }
  for (const std::string& name : root.getMemberNames()) {
    const Json::Value& value = root[name];
    if (name == "channelId") {
      ReadText(value, &result->channelId);
    } else if (name == "code") {
      ReadText(value, &result->code);
    } else if (name == "cause") {
      ReadText(value, &result->cause);
    } else if (name == "access") {
      if (value.isObject())
        ParseAccess(value, joinInfo, result, filterIpv6Hosts);
    } else if (name == "logService") {
      if (value.isObject())
        ParseLogService(value, result);
    } else if (name == "securityToken") {
      ParseSecurityToken(value, result);
    }
  }
  if (result->channelId.empty() || result->token.isEmpty()) {
    // An answer that refuses the join names its own code (an unknown
    // application, a bad token): that verdict is kept for the engine.
    if (result->code.empty()) {
      result->code = "-1";
      result->cause = "invalid json body";
    }
    return false;
  }
  return true;
}

std::string ParseRejoinResponse(const std::string& rejoinId, const std::string& text) {
  Json::Value root;
  if (!ParseJsonText(text, &root) || !root.isObject()) {
    VELA_LOG(WARNING) << "invalid json body, rejoinId:" << rejoinId;
    return std::string();
  }
  const Json::Value& access = root["access"];
  if (!access.isObject() || !access.isMember("rtcToken"))
    return std::string();
  std::string token;
  ReadText(access["rtcToken"], &token);
  return token;
}

void AdjustTimeOffset(const GslbResult& result) {
  int64_t midpoint = (result.startTimeMs + result.endTimeMs) / 2;
  int64_t offset = result.serverTimeMs != 0 ? result.serverTimeMs - midpoint : 0;
  int64_t roundTrip = result.endTimeMs - result.startTimeMs;
  int64_t half = roundTrip / 2;
  if (half >= 4000) {
    VELA_LOG(WARNING) << "gslb duration is too long " << 2 * half << " ms, do not use it to adjust local time";
    return;
  }
  UpdateClockOffset(offset, roundTrip);
  VELA_LOG(INFO) << "time offset (ms) " << offset << ", max err (ms) " << half;
}

}  // namespace vela::rtc
