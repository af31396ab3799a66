/*
 * Turns signalling messages and routes into the texts used around them: names, transaction keys,
 * route JSON, log lines and byte counts. Routes are written by a JSON writer kept per thread and
 * read back leniently, falling back to default values where the text does not fit. The log forms
 * build on one another: the message form calls the user form, and both quote text unescaped and
 * shorten long values through TruncateForLog. The last function copies the configured timers into
 * the record used at run time.
 */
#include "sdk/p2p/signaling/signaling_message.h"

#include <json/json.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include "media_engine/api/mvx_config_sections.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/media_constants.h"

namespace zuv::p2p {
namespace {

// Making a writer from a builder costs more than writing a short route;
// each thread keeps one. Device ids are written byte for byte (no \u
// escapes, which would turn a byte that is not UTF-8 into another id).
Json::StreamWriter& RouteJsonWriter() {
  thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    // An empty indentation puts the whole object on one line without spaces, as in {"ttl":8000}.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  return *writer;
}

// The route's "ttl" as an unsigned 32-bit integer: a non-negative integral
// number in range, or a text of decimal digits in range (a relay may write
// numbers as strings).
bool RouteTtlFromJson(const Json::Value& value, uint32_t* out) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (value.isString()) {
    const std::string text = value.asString();
    // An empty text would pass through the loop untouched and count as 0.
    if (text.empty()) return false;
    uint64_t number = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      // Checking after every digit keeps the sum far from overflow: it is at most 4294967295
      // before a step, so at most 42949672959 after it. "4294967296" is refused at its last digit.
      number = number * 10 + static_cast<uint64_t>(c - '0');
      if (number > kMax) return false;
    }
    *out = static_cast<uint32_t>(number);
    return true;
  }
  // isUInt: an integer, or an integral real, within range (the library
  // would also convert null, booleans and fractions, none a duration).
  if (!value.isUInt()) return false;
  *out = value.asUInt();
  return true;
}

// Nothing is escaped, so a quote inside the text appears as it is; the result is for reading, not
// for parsing.
void AppendQuotedForLog(std::string* out, std::string_view text) {
  out->push_back('"');
  out->append(text);
  out->push_back('"');
}

bool IsResponseForText(const SignalingMessage& message) {
  return message.type == SIGNALING_TYPE_RESPONSE;
}

}  // namespace

std::string SignalingMessageName(const SignalingMessage& message) {
  std::string name = message.method + "_" + message.type;
  // Decided by the type alone, so a response with status 0 still gets its suffix: "message_rsp_0".
  if (IsResponseForText(message)) name += "_" + std::to_string(message.status_code);
  return name;
}

std::string MakeTransactionKey(const SignalingMessage& message) {
  // The method is not part of the key, so two separate requests of one call from one device need
  // different cseq values. A response matches only if it keeps the `from` and cseq of its request.
  return message.call_id + "@" + message.from.did + "#" + std::to_string(message.cseq);
}

std::string SignalingRouteToJson(const SignalingRoute& route) {
  Json::Value root(Json::objectValue);
  if (!route.exclude_device_ids.empty()) {
    Json::Value& ids = root["exclude_device_ids"];
    ids = Json::Value(Json::arrayValue);
    for (const std::string& id : route.exclude_device_ids) ids.append(id);
  }
  // Json::Value keeps its members sorted by name, so the list is written ahead of "ttl" whatever
  // the order of assignment.
  root["ttl"] = route.ttl;
  std::ostringstream out;
  RouteJsonWriter().write(root, &out);
  return out.str();
}

SignalingRoute SignalingRouteFromJson(std::string_view text) {
  SignalingRoute route;
  Json::Value root;
  // Returns the default route, so a caller cannot tell unreadable text from a route that says ttl
  // 8000.
  if (!vela::base::ReadJsonText(text, &root) || !root.isObject()) return route;
  // On a non-const value a missing member is created as null, which then fails the array test.
  const Json::Value& ids = root["exclude_device_ids"];
  if (ids.isArray()) {
    for (const Json::Value& id : ids) {
      // The list ends at the first element of these kinds and keeps the ids before it:
      // ["a",1,{},"b"] gives "a" and "1". asString would throw on an array or an object.
      if (id.isNull() || id.isArray() || id.isObject()) break;
      route.exclude_device_ids.push_back(id.asString());
    }
  }
  uint32_t ttl = 0;
  // A refused ttl, such as -1 or 1.5, leaves the default in place without affecting the ids
  // already read.
  if (root.isMember("ttl") && RouteTtlFromJson(root["ttl"], &ttl)) {
    // Beyond the signed range it is held at the longest ttl the record can
    // carry (a wrapped value would read as already expired).
    route.ttl = static_cast<int32_t>(std::min<uint32_t>(ttl, INT32_MAX));
  }
  return route;
}

std::string GetSignalingHeader(const std::map<std::string, std::string>& headers,
                               const std::string& key,
                               const std::string& default_value) {
  auto it = headers.find(key);
  // A header that is present but empty gives the empty text, not the default.
  return it == headers.end() ? default_value : it->second;
}

std::string TruncateForLog(std::string_view text, size_t max_bytes) {
  std::string out(text);
  // One byte replaces one byte, so doing this first does not change the length tested below.
  for (char& c : out) {
    if (c == '\n') c = '^';
  }
  // The dots come on top, so the result can be max_bytes + 3 long. The cut counts bytes and may
  // split a multi-byte character.
  if (out.size() > max_bytes) {
    out.resize(max_bytes);
    out += "...";
  }
  return out;
}

std::string SignalingUserToString(const SignalingUser& user) {
  // The uid is shown even when empty, as "{uid:}"; the other fields are left out then.
  std::string out = "{uid:" + user.uid;
  if (!user.domain.empty()) {
    out += ", domain:";
    AppendQuotedForLog(&out, user.domain);
  }
  if (!user.nick.empty()) {
    out += ", nick:";
    AppendQuotedForLog(&out, user.nick);
  }
  if (!user.did.empty()) {
    out += ", did:";
    AppendQuotedForLog(&out, user.did);
  }
  if (!user.ua.empty()) {
    out += ", ua:";
    AppendQuotedForLog(&out, TruncateForLog(user.ua, 50));
  }
  out += "}";
  return out;
}

std::string SignalingMessageToString(const SignalingMessage& message) {
  std::string out = "{type:" + message.type;
  out += ", call_id:";
  AppendQuotedForLog(&out, message.call_id);
  out += ", method:" + message.method;
  out += ", cseq:" + std::to_string(message.cseq);
  out += ", from:" + SignalingUserToString(message.from);
  out += ", to:" + SignalingUserToString(message.to);
  out += ", route:" + message.route;
  if (IsResponseForText(message)) {
    out += ", status_code:" + std::to_string(message.status_code);
    out += ", status_msg:";
    AppendQuotedForLog(&out, message.status_msg);
  }
  if (!message.call_type.empty()) out += ", call_type:" + message.call_type;
  if (!message.biz_type.empty()) out += ", biz_type:" + message.biz_type;
  // Only 0 means no reason, so a negative code is printed.
  if (message.reason_code != 0) out += ", reason_code:" + std::to_string(message.reason_code);
  // The map iterates in key order, so equal headers give equal lines however they were added.
  for (const auto& [key, value] : message.headers) {
    out += ", " + key + ":";
    AppendQuotedForLog(&out, TruncateForLog(value, 50));
  }
  out += "}";
  return out;
}

std::string PartyJsonMembers(const SignalingUser& user) {
  // Pointers avoid copying the strings, and the order of this table is the order of the output.
  const std::pair<const char*, const std::string*> members[] = {
      {"uid", &user.uid}, {"domain", &user.domain}, {"nick", &user.nick},
      {"did", &user.did}, {"ua", &user.ua},
  };
  std::string out;
  for (const auto& [key, value] : members) {
    AppendQuotedForLog(&out, key);
    out += ':';
    AppendQuotedForLog(&out, *value);
    out += ',';
  }
  return out;
}

std::function<void()> MakeSuccessLogCallback(std::string label) {
  return [label = std::move(label)] {
    // The level is tested when the callback runs, not when it is made, so a later change of level
    // takes effect.
    if (rtc::LogCheckLevel(rtc::LS_INFO)) VELA_LOG(INFO) << label << " success";
  };
}

std::function<void(int32_t, const std::string&)> MakeFailureLogCallback(std::string label) {
  return [label = std::move(label)](int32_t code, const std::string& message) {
    VELA_LOG(WARNING) << label << " failure, error_code:" << code << ", error_msg:" << message;
  };
}

// Must follow the fields of SignalingMessage: a new string left out here would escape the
// kMaxSignalingMessageBytes limit.
size_t SignalingMessageTextBytes(const SignalingMessage& message) {
  auto party = [](const SignalingUser& user) {
    return user.uid.size() + user.domain.size() + user.nick.size() + user.did.size() +
           user.ua.size();
  };
  size_t bytes = message.type.size() + message.method.size() + message.status_msg.size() +
                 message.call_id.size() + party(message.from) + party(message.to) +
                 message.route.size() + message.call_type.size() + message.biz_type.size();
  for (const auto& [key, value] : message.headers) bytes += key.size() + value.size();
  return bytes;
}

// Copies values without raising small ones; the lower bound comes from SignalingTimerMs. Timers A,
// E and G take the section's initial waits.
base::P2pSignalingConfig P2pSignalingConfigFromSection(const vela::media::P2pSignalingConfig& section) {
  base::P2pSignalingConfig config;
  config.timer_1 = section.timer_1_ms;
  config.timer_2 = section.timer_2_ms;
  config.timer_a = section.timer_a_initial_ms;
  config.timer_b = section.timer_b_ms;
  config.timer_d = section.timer_d_ms;
  config.timer_e = section.timer_e_initial_ms;
  config.timer_f = section.timer_f_ms;
  config.timer_g = section.timer_g_initial_ms;
  config.timer_h = section.timer_h_ms;
  config.timer_i = section.timer_i_ms;
  config.timer_j = section.timer_j_ms;
  config.timer_k = section.timer_k_ms;
  config.timer_m = section.timer_m_ms;
  config.timer_n = section.timer_n_ms;
  config.hangup_msg_ttl = section.hangup_msg_ttl;
  config.disabled_retransmit_methods = section.disabled_retransmit_methods;
  return config;
}

}  // namespace zuv::p2p
