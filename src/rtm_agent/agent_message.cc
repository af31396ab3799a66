/*
 * Turns one received JSON text into a typed reading, and ids or an action into outgoing JSON text.
 * Reading goes in stages: parse to an object, take the type, require a data member, then fill the
 * fields of that type one after another. The first stage or field that fails ends the reading with
 * its own error line, so the order of the reads decides which error is reported. Calls share no
 * state: the parsed tree is local and the results are copied out of it.
 */
#include "src/rtm_agent/agent_message.h"

#include <json/json.h>

#include <limits>
#include <utility>

#include "media_engine/rtc_base/json_reader.h"

namespace vela::rtc {

namespace {

// Each reader answers false when the member is absent or does not convert;
// `object` may be any value (a non-object has no members). isConvertibleTo
// decides first, so no jsoncpp conversion can throw.
const Json::Value* Member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  // A member that is present with the value null still gives a non-null pointer. That is how
  // "data":null passes the presence check in ReadAgentMessage, while a missing "data" fails it.
  return object.find(key, key + std::char_traits<char>::length(key));
}

bool ReadText(const Json::Value& object, const char* key, std::string* out) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr || !v->isConvertibleTo(Json::stringValue)) return false;
  *out = v->asString();
  return true;
}

bool ReadBool(const Json::Value& object, const char* key, bool* out) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr || !v->isConvertibleTo(Json::booleanValue)) return false;
  *out = v->asBool();
  return true;
}

bool ReadInt(const Json::Value& value, int32_t* out) {
  if (!value.isConvertibleTo(Json::intValue)) return false;
  *out = value.asInt();
  return true;
}

bool ReadInt(const Json::Value& object, const char* key, int32_t* out) {
  const Json::Value* v = Member(object, key);
  return v != nullptr && ReadInt(*v, out);
}

// jsoncpp has no convertibility test for 64-bit values: null and bool as for
// the other numbers, integers that are not negative, reals in [0, 2^64)
// truncated (2^64 itself would overflow the cast jsoncpp's own conversion
// makes).
bool ReadUInt64(const Json::Value& object, const char* key, uint64_t* out) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr) return false;
  switch (v->type()) {
    case Json::nullValue:
      *out = 0;
      return true;
    case Json::booleanValue:
      *out = v->asBool() ? 1 : 0;
      return true;
    case Json::intValue:
    case Json::uintValue:
      // A parsed -1 is held as an intValue and is refused here; 5 passes whether it is held as
      // signed or unsigned.
      if (!v->isUInt64()) return false;
      *out = v->asUInt64();
      return true;
    case Json::realValue: {
      const double d = v->asDouble();
      // Written as a negated range so that NaN, for which both comparisons are false, is refused
      // as well. 100.5 passes and is cut to 100; -0.5 does not pass.
      if (!(d >= 0.0 && d < 18446744073709551616.0)) return false;
      *out = static_cast<uint64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

// Starts from a fresh reading, so fields filled before the failure are not handed out and ok keeps
// its default of false.
AgentMessageReading Failure(const char* line) {
  AgentMessageReading reading;
  reading.error = line;
  return reading;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

AgentMessageReading ReadAgentMessage(std::string_view text) {
  // The pointers that Member returns point into this tree, so it must stay alive and unchanged
  // until the last field has been copied.
  Json::Value root;
  if (!base::ReadJsonText(text, &root) || !root.isObject()) return Failure("Invalid agent message");
  const Json::Value* type_value = Member(root, "type");
  int32_t type = 0;
  if (type_value == nullptr || !ReadInt(*type_value, &type)) return Failure("Cannot get message type");
  const Json::Value* data = Member(root, "data");
  if (data == nullptr) return Failure("Cannot get message data");

  AgentMessageReading reading;
  switch (type) {
    case kAgentInterruptMessage:
      reading.type = kAgentInterruptMessage;
      break;
    case kAgentStateMessage:
      reading.type = kAgentStateMessage;
      if (!ReadText(*data, "agentUserId", &reading.state.agentUserId))
        return Failure("Cannot get agent state data agent user id");
      if (!ReadText(*data, "state", &reading.state.state)) return Failure("Cannot get agent state data state");
      break;
    case kAgentTranscriptionMessage: {
      reading.type = kAgentTranscriptionMessage;
      AgentTranscription& t = reading.transcription;
      if (!ReadText(*data, "text", &t.text)) return Failure("Cannot get transcription data text");
      if (!ReadText(*data, "reasoningText", &t.reasoningText))
        return Failure("Cannot get transcription data reasoning text");
      if (!ReadBool(*data, "end", &t.end)) return Failure("Cannot get transcription data end");
      if (!ReadInt(*data, "speakerType", &t.speakerType))
        return Failure("Cannot get transcription data speaker type");
      if (!ReadText(*data, "speakerId", &t.speakerId)) return Failure("Cannot get transcription data speaker id");
      if (!ReadInt(*data, "roundId", &t.roundId)) return Failure("Cannot get transcription data round id");
      if (!ReadUInt64(*data, "beginTime", &t.beginTime)) return Failure("Cannot get transcription data beginTime");
      if (!ReadBool(*data, "isDelta", &t.isDelta)) return Failure("Cannot get transcription data isDelta");
      if (!ReadText(*data, "customAttribute", &t.customAttribute))
        return Failure("Cannot get transcription data custom attribute");
      break;
    }
    // Types 2 and 4, which this file writes itself, end up here too, as do numbers outside the
    // enum.
    default:
      return Failure("Cannot get valid message data");
  }
  // Reached only when the fields of the chosen type have all been read, so ok implies a complete
  // message.
  reading.ok = true;
  return reading;
}

std::string GreetingReadyMessageText() {
  Json::Value root(Json::objectValue);
  root["type"] = static_cast<int>(kAgentGreetingReadyMessage);
  return Compact(root);
}

std::string InterruptMessageText(const std::string& agentId, const std::string& sendUserId) {
  Json::Value root(Json::objectValue);
  root["type"] = static_cast<int>(kAgentInterruptMessage);
  // Indexing the absent member creates it as null, and assigning the first key turns it into an
  // object.
  root["data"]["agentId"] = agentId;
  root["data"]["sendUserId"] = sendUserId;
  return Compact(root);
}

std::string PushToTalkMessageText(const std::string& agentId, int32_t action) {
  const char* name = "";
  switch (action) {
    case 1:
      name = "start";
      break;
    case 2:
      name = "send";
      break;
    case 3:
      name = "cancel";
      break;
    default:
      break;
  }
  Json::Value root(Json::objectValue);
  root["type"] = static_cast<int>(kAgentPushToTalkMessage);
  root["data"]["action"] = name;
  root["data"]["agentId"] = agentId;
  return Compact(root);
}

}  // namespace vela::rtc
