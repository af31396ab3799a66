/*
 * Turns a SignalingMessage into a JSON object and back. The writer emits a member for each field,
 * empty or not, while the reader accepts absent members but fails on the first one of a wrong
 * type. The text form only parses and then uses the value form, so both accept the same shapes.
 */
#include "testing/p2p_signaling/message_json.h"

#include <utility>

#include "media_engine/rtc_base/json_reader.h"

namespace zuv::p2p::testing {
namespace {

Json::Value PartyToJson(const SignalingUser& user) {
  Json::Value value(Json::objectValue);
  value["uid"] = user.uid;
  value["domain"] = user.domain;
  value["nick"] = user.nick;
  value["did"] = user.did;
  value["ua"] = user.ua;
  return value;
}

// A member that is absent keeps the field's default; one of another type
// fails the whole record.
bool ReadText(const Json::Value& object, const char* key, std::string* out) {
  // Checked first because reading a missing key gives a null value, which would look like a member
  // of the wrong type.
  if (!object.isMember(key)) return true;
  const Json::Value& value = object[key];
  if (!value.isString()) return false;
  *out = value.asString();
  return true;
}

// isInt: an integer, or an integral real, within the signed 32-bit range.
bool ReadInt(const Json::Value& object, const char* key, int32_t* out) {
  if (!object.isMember(key)) return true;
  const Json::Value& value = object[key];
  // So 180.0 reads as 180, while 1.5, "1" and 2147483648 fail.
  if (!value.isInt()) return false;
  *out = value.asInt();
  return true;
}

// May leave some of the party filled when a later member fails; the caller then discards the whole
// message.
bool ReadParty(const Json::Value& object, const char* key, SignalingUser* out) {
  if (!object.isMember(key)) return true;
  const Json::Value& value = object[key];
  if (!value.isObject()) return false;
  return ReadText(value, "uid", &out->uid) && ReadText(value, "domain", &out->domain) &&
         ReadText(value, "nick", &out->nick) && ReadText(value, "did", &out->did) &&
         ReadText(value, "ua", &out->ua);
}

bool ReadHeaders(const Json::Value& object, std::map<std::string, std::string>* out) {
  if (!object.isMember("headers")) return true;
  const Json::Value& value = object["headers"];
  if (!value.isObject()) return false;
  // One value that is not a string fails the whole map; it is not skipped.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->isString()) return false;
    (*out)[it.name()] = it->asString();
  }
  return true;
}

}  // namespace

Json::Value SignalingMessageToJson(const SignalingMessage& message) {
  Json::Value value(Json::objectValue);
  value["type"] = message.type;
  value["method"] = message.method;
  value["status_code"] = message.status_code;
  value["status_msg"] = message.status_msg;
  value["call_id"] = message.call_id;
  value["cseq"] = message.cseq;
  value["from"] = PartyToJson(message.from);
  value["to"] = PartyToJson(message.to);
  // Written as a string holding JSON text, not as a nested object, so the route comes back
  // character for character, even when it is not valid JSON.
  value["route"] = message.route;
  value["call_type"] = message.call_type;
  value["biz_type"] = message.biz_type;
  value["reason_code"] = message.reason_code;
  Json::Value& headers = value["headers"];
  // Set to an object before the loop, so a message without headers gives {} and not null.
  headers = Json::Value(Json::objectValue);
  for (const auto& [key, text] : message.headers) headers[key] = text;
  return value;
}

std::optional<SignalingMessage> SignalingMessageFromJson(const Json::Value& value) {
  if (!value.isObject()) return std::nullopt;
  SignalingMessage message;
  // The chain stops at the first bad member, and the partly filled local message is never
  // returned. A new field needs a line both here and in SignalingMessageToJson, or it is lost on
  // the way through JSON.
  const bool ok = ReadText(value, "type", &message.type) &&
                  ReadText(value, "method", &message.method) &&
                  ReadInt(value, "status_code", &message.status_code) &&
                  ReadText(value, "status_msg", &message.status_msg) &&
                  ReadText(value, "call_id", &message.call_id) &&
                  ReadInt(value, "cseq", &message.cseq) &&
                  ReadParty(value, "from", &message.from) && ReadParty(value, "to", &message.to) &&
                  ReadText(value, "route", &message.route) &&
                  ReadText(value, "call_type", &message.call_type) &&
                  ReadText(value, "biz_type", &message.biz_type) &&
                  ReadInt(value, "reason_code", &message.reason_code) &&
                  ReadHeaders(value, &message.headers);
  if (!ok) return std::nullopt;
  return message;
}

std::optional<SignalingMessage> SignalingMessageFromJsonText(std::string_view text) {
  vela::base::JsonReadOptions options;
  // One event carries one object and nothing after it.
  options.fail_if_extra = true;
  Json::Value value;
  if (!vela::base::ReadJsonText(text, &value, options)) return std::nullopt;
  return SignalingMessageFromJson(value);
}

}  // namespace zuv::p2p::testing
