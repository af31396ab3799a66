/*
 * Turns a timestamp and option fields into a signed request, and the service's answer into server
 * lists. BuildTurnRequestBody and SignTurnTimestamp cover the outgoing side, each taking the
 * timestamp as an argument. On the way back, ClassifyTurnAnswer adds a time offset, of the kind
 * TurnAnswerTimeOffset computes, to the service's clock, and an answer it classifies as kUse is
 * the kind ParseTurnResponse reads into a TurnInfo. The functions keep no results between calls.
 */
#include "media_engine/turn/turn_request.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

#include <json/json.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/turn/ice_server_builder.h"
#include "rtc_base/message_digest.h"
#include "rtc_base/third_party/base64/base64.h"

namespace vela::media {
namespace {

std::string CompactJson(const Json::Value& value) {
  Json::FastWriter writer;
  std::string text = writer.write(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The whole text must be a number: "2x0" stops at the x and fails, as do a leading space or plus
// sign. *out may hold the partial value then, so only a true result makes it usable.
bool ParseDecimal(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// A number within the signed 64-bit range, truncated toward zero.
bool NumberToInt64(const Json::Value& v, int64_t* out) {
  if (v.isInt64()) {
    *out = v.asInt64();
    return true;
  }
  if (v.isUInt64()) return false;  // above INT64_MAX
  if (v.isDouble()) {
    // 1000.9 becomes 1000 and -1.5 becomes -1; the range check must come before the cast, which is
    // undefined for a value that does not fit.
    const double d = std::trunc(v.asDouble());
    // 2^63 is exactly representable; anything at or above it is out of range.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

void MaskValue(Json::Value* v) {
  if (v->isObject()) {
    for (const auto& name : v->getMemberNames()) {
      Json::Value& member = (*v)[name];
      // The value is replaced whatever its type, so a nested object under this name is hidden
      // whole, not searched.
      if (name == "password") {
        member = "******";
      } else {
        MaskValue(&member);
      }
    }
  } else if (v->isArray()) {
    for (Json::ArrayIndex i = 0; i < v->size(); ++i) MaskValue(&(*v)[i]);
  }
}

}  // namespace

std::string TurnBase64(std::string_view bytes) {
  std::string out;
  rtc::Base64::EncodeFromArray(bytes.data(), bytes.size(), &out);
  return out;
}

std::string BuildTurnRequestBody(int64_t ts, const std::map<std::string, std::string>& fields) {
  Json::Value body(Json::objectValue);
  body["timestamp"] = Json::Value(static_cast<Json::Int64>(ts));
  for (const auto& [key, value] : fields) body[key] = value;
  return CompactJson(body);
}

std::string SignTurnTimestamp(const std::string& private_key, int64_t ts) {
  // ComputeHmac returns hex text, and Base64 runs over those 64 characters, not the 32 raw bytes:
  // 22 groups of 4 give 88 characters.
  const std::string hex = rtc::ComputeHmac(rtc::DIGEST_SHA_256, private_key, std::to_string(ts));
  return TurnBase64(hex);
}

double TurnAnswerTimeOffset(double pretransfer, double starttransfer, double total) {
  // With 0.1, 0.3 and 0.4 s this is 0.1 s of receiving plus half of the 0.2 s wait, 0.2 s in all.
  return (total - starttransfer) + 0.5 * (starttransfer - pretransfer);
}

std::string MaskTurnSecrets(const std::string& text) {
  Json::Value root;
  if (!text.empty() && base::ReadJsonText(text, &root) && (root.isObject() || root.isArray())) {
    MaskValue(&root);
    return CompactJson(root);
  }
  // Not JSON (or cut short): mask what looks like a password member.
  static const std::regex kMember(R"re(("password"\s*:\s*)("(?:[^"\\]|\\.)*"?|[-+.\w]*))re");
  // The closing quote is optional in the pattern, so a value cut off mid-string is masked to its
  // end; $1 keeps the name, colon and spacing.
  return std::regex_replace(text, kMember, "$1\"******\"");
}

TurnAnswerAction ClassifyTurnAnswer(const TurnResponse& response) {
  TurnAnswerAction action;
  if (response.code != 200) return action;
  Json::Value root;
  if (!base::ReadJsonText(response.data, &root) || !root.isObject()) {
    action.reason = "Cannot parse response data";
    return action;
  }
  // A missing member reads as null here, which neither branch below accepts.
  const Json::Value& status = root["statusCode"];
  int64_t status_code = 0;
  if (!(status.isString() ? ParseDecimal(status.asString(), &status_code) : NumberToInt64(status, &status_code))) {
    action.reason = "Cannot get status code";
    return action;
  }
  if (status_code == 200) {
    action.kind = TurnAnswerAction::kUse;
    return action;
  }
  if (status_code != 403) return action;
  action.warning = true;
  const Json::Value& code = root["code"];
  if (!code.isString()) {
    action.reason = "Cannot get error code";
    return action;
  }
  if (code.asString() != "ICE_SELECT_REQUEST_TIMEOUT") {
    action.reason = "The error code is not timeout";
    return action;
  }
  int64_t server_ms = 0;
  const Json::Value* ts = root.find("timestamp", "timestamp" + 9);
  // An absent timestamp differs from a null one: absent fails, null counts as 0. Text such as "5"
  // is refused, unlike in statusCode.
  bool ok = ts != nullptr;
  if (ok) {
    if (ts->isNull()) {
      server_ms = 0;
    } else if (ts->isBool()) {
      server_ms = ts->asBool() ? 1 : 0;
    } else {
      ok = NumberToInt64(*ts, &server_ms);
    }
  }
  if (!ok) {
    action.reason = "Cannot get server timestamp";
    return action;
  }
  action.kind = TurnAnswerAction::kResync;
  // The offset goes from seconds to milliseconds, rounded: 0.25 s on 1000000 gives 1000250, while
  // 0.0004 s becomes 0.9 before the cast and adds 0.
  action.server_time_ms = static_cast<int64_t>(response.time_offset * 1000 + 0.5) + server_ms;
  return action;
}

bool ParseTurnResponse(const std::string& data, TurnInfo* info, MvxConfig* config,
                       const std::string& log_prefix) {
  Json::Value root;
  if (!base::ReadJsonText(data, &root) || !root.isObject()) {
    VELA_LOG(ERROR) << log_prefix << "Cannot parse turn response data";
    return false;
  }
  const Json::Value* ice = root.find("iceConfig", "iceConfig" + 9);
  if (ice == nullptr || !ice->isObject()) {
    VELA_LOG(ERROR) << log_prefix << "Cannot get json ice config";
    return false;
  }
  const Json::Value* list = ice->find("uisList", "uisList" + 7);
  if (list == nullptr) {
    VELA_LOG(ERROR) << log_prefix << "Cannot get json uis list";
    return false;
  }
  if (!list->isArray()) {
    VELA_LOG(ERROR) << log_prefix << "The uis list is not array";
    return false;
  }
  for (const Json::Value& group : *list) {
    const Json::Value* ips_value = group.isObject() ? group.find("iceServerList", "iceServerList" + 13) : nullptr;
    if (ips_value == nullptr) {
      VELA_LOG(ERROR) << log_prefix << "Cannot get json ips";
      return false;
    }
    std::vector<std::string> ips;
    bool ips_ok = ips_value->isArray();
    if (ips_ok) {
      for (const Json::Value& ip : *ips_value) {
        // Numbers and booleans have a text form and pass; null would become an empty address, so
        // it is refused with the containers.
        if (ip.isArray() || ip.isObject() || ip.isNull()) {
          ips_ok = false;
          break;
        }
        ips.push_back(ip.asString());
      }
    }
    if (!ips_ok) {
      VELA_LOG(ERROR) << log_prefix << "Covert turn ips failed";
      return false;
    }
    std::string username;
    std::string password;
    if (const Json::Value* u = group.find("username", "username" + 8); u != nullptr && u->isString()) {
      username = u->asString();
    } else {
      VELA_LOG(WARNING) << log_prefix << "Cannot get turn username";
    }
    if (const Json::Value* p = group.find("password", "password" + 8); p != nullptr && p->isString()) {
      password = p->asString();
    } else {
      VELA_LOG(WARNING) << log_prefix << "Cannot get turn password";
    }
    // An empty server list would stand for the defaults: such a group adds nothing.
    if (ips.empty()) continue;
    const int err = ParseUserIceServers(ips, username, password, &info->stun_servers, &info->turn_servers, config);
    if (err != 0) {
      VELA_LOG(ERROR) << log_prefix << "Parse turn servers failed, err: " << err;
      return false;
    }
  }
  if (GetMvxConfig(config)->GetTurnRequestConfig().combineDefault) {
    // A failure here only warns: the answer's own servers stay and the result is still true.
    const int err = ParseDefaultIceServers(&info->stun_servers, &info->turn_servers, config);
    if (err != 0) VELA_LOG(WARNING) << log_prefix << "Parse default ips failed, err: " << err;
  }
  // Runs after the defaults are merged, so their UDP relays become STUN addresses too;
  // stun_servers is a set, so repeats collapse.
  for (const auto& server : info->turn_servers) {
    if (server.ports.empty()) continue;
    if (server.ports.front().proto == cricket::PROTO_UDP) info->stun_servers.insert(server.ports.front().address);
  }
  return true;
}

}  // namespace vela::media
