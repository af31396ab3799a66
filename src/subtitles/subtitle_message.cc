#include "src/subtitles/subtitle_message.h"

#include <json/json.h>

#include <limits>
#include <utility>

#include "media_engine/rtc_base/json_reader.h"

namespace vela::rtc {
namespace {

constexpr uint64_t kMaxJsonNumber = 4294967295ull;

// The member `key` of `object`, or null when `object` is not an object or
// lacks it.
const Json::Value* Member(const Json::Value* object, std::string_view key) {
  if (object == nullptr || !object->isObject())
    return nullptr;
  return object->find(key.data(), key.data() + key.size());
}

bool ReadText(const Json::Value* object, std::string_view key, std::string* out) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr)
    return false;
  switch (v->type()) {
    case Json::stringValue:
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      *out = v->asString();
      return true;
    default:
      return false;
  }
}

// Digits only, at least one, within 64 bits; otherwise `*out` keeps the
// value of the leading digits (all ones once they overflow).
bool ReadDecimal(const std::string& text, uint64_t* out) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  size_t i = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (overflow || value > (kMax - digit) / 10) {
      overflow = true;
      value = kMax;
      continue;
    }
    value = value * 10 + digit;
  }
  *out = value;
  return i > 0 && i == text.size() && !overflow;
}

// False when missing or unreadable; `*out` is then 0, or the leading part
// of a decimal string.
bool ReadNumber(const Json::Value* object, std::string_view key, uint64_t* out) {
  *out = 0;
  const Json::Value* v = Member(object, key);
  if (v == nullptr)
    return false;
  switch (v->type()) {
    case Json::nullValue:
      return true;
    case Json::intValue: {
      const Json::Int64 n = v->asInt64();
      if (n < 0 || static_cast<uint64_t>(n) > kMaxJsonNumber)
        return false;
      *out = static_cast<uint64_t>(n);
      return true;
    }
    case Json::uintValue: {
      const Json::UInt64 n = v->asUInt64();
      if (n > kMaxJsonNumber)
        return false;
      *out = n;
      return true;
    }
    case Json::realValue: {
      const double d = v->asDouble();
      if (!(d >= 0.0 && d <= static_cast<double>(kMaxJsonNumber)))
        return false;
      *out = static_cast<uint64_t>(d);
      return true;
    }
    case Json::stringValue:
      return ReadDecimal(v->asString(), out);
    default:
      return false;
  }
}

bool ReadFlag(const Json::Value* object, std::string_view key, bool* out) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr)
    return false;
  switch (v->type()) {
    case Json::nullValue:
      *out = false;
      return true;
    case Json::booleanValue:
      *out = v->asBool();
      return true;
    case Json::intValue:
      *out = v->asInt64() != 0;
      return true;
    case Json::uintValue:
      *out = v->asUInt64() != 0;
      return true;
    case Json::realValue:
      *out = v->asDouble() != 0.0;
      return true;
    case Json::stringValue: {
      const std::string text = v->asString();
      if (text == "true" || text == "false") {
        *out = text == "true";
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

class Parser {
 public:
  explicit Parser(SubtitleParseResult* out) : out_(out) {}

  bool Fail(std::string text) {
    out_->lines.push_back({SubtitleParseLine::Level::kError, std::move(text)});
    return false;
  }
  void Warn(std::string text) { out_->lines.push_back({SubtitleParseLine::Level::kWarning, std::move(text)}); }

  // Times and the sentence-end flag, with their warnings and defaults.
  void ReadTimes(const Json::Value* object, const char* kind, SubtitleSentence* s) {
    if (!ReadNumber(object, "beginTime", &s->begin_time))
      Warn(std::string("Cannot get ") + kind + " begin time");
    if (!ReadNumber(object, "endTime", &s->end_time))
      Warn(std::string("Cannot get ") + kind + " end time");
    if (!ReadFlag(object, "sentenceEnd", &s->sentence_end)) {
      s->sentence_end = true;
      Warn(std::string("Cannot get ") + kind + " sentence end");
    }
  }

  bool Source(const Json::Value* header, const Json::Value* payload, std::string_view group_id) {
    const Json::Value* result = Member(payload, "sourceResult");
    if (result == nullptr)
      return Fail("Cannot get any json result");
    SubtitleSentence s;
    if (!ReadText(result, "userId", &s.user_id) || s.user_id.empty())
      return Fail("Cannot get source user id");
    if (!ReadText(result, "result", &s.text))
      return Fail("Cannot get source result");
    if (s.text.empty())
      return true;
    if (!ReadNumber(result, "sentenceIndex", &s.sentence_index))
      return Fail("Cannot get source sentence index");
    if (!ReadText(header, "sourceLang", &s.language))
      return Fail("Cannot get source language");
    if (s.language.empty())
      s.language = std::string(group_id);
    ReadTimes(result, "source", &s);
    s.is_translation = false;
    out_->sentences.push_back(std::move(s));
    return true;
  }

  bool Translation(const Json::Value* header, const Json::Value* payload, std::string_view group_id) {
    const Json::Value* result = Member(payload, "translateResult");
    if (result == nullptr)
      return Fail("Cannot get any json result");
    std::string user_id;
    if (!ReadText(result, "userId", &user_id) || user_id.empty())
      return Fail("Cannot get translate user id");
    const Json::Value* list = Member(result, "result");
    if (list == nullptr)
      return Fail("Cannot get translate java result list");
    if (!list->isArray())
      return Fail("The java result list is not a array");
    std::string language;
    if (!ReadText(header, "targetLang", &language))
      return Fail("Cannot get translate target language");
    if (language.empty())
      language = std::string(group_id);
    for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
      const Json::Value* element = &(*list)[i];
      SubtitleSentence s;
      if (!ReadNumber(element, "sentenceIndex", &s.sentence_index))
        return Fail("Cannot get translate sentence index, array index: " + std::to_string(i));
      if (!ReadText(element, "text", &s.text))
        return Fail("Cannot get translate text, array index: " + std::to_string(i));
      if (s.text.empty())
        continue;
      ReadTimes(element, "translate", &s);
      s.user_id = user_id;
      s.language = language;
      s.is_translation = true;
      out_->sentences.push_back(std::move(s));
    }
    return true;
  }

 private:
  SubtitleParseResult* const out_;
};

}  // namespace

bool ParseSubtitleMessage(std::string_view data, std::string_view group_id, SubtitleParseResult* out) {
  *out = SubtitleParseResult();
  Parser parser(out);
  Json::Value root;
  if (!vela::base::ReadJsonText(data, &root) || !root.isObject())
    return parser.Fail("Invalid subtitle message, data:" + std::to_string(data.size()) + " bytes");
  std::string event;
  if (!ReadText(&root, "event", &event))
    return parser.Fail("Cannot get event");
  if (event != "subtitleResult")
    return parser.Fail("Invid event " + event);
  const Json::Value* header = Member(&root, "header");
  if (header == nullptr)
    return parser.Fail("Cannot get json header");
  const Json::Value* payload = Member(&root, "payload");
  if (payload == nullptr)
    return parser.Fail("Cannot get json payload");
  if (group_id == kSourceGroup)
    return parser.Source(header, payload, group_id);
  return parser.Translation(header, payload, group_id);
}

std::string BuildSpeakUpdateText(const SpeakUpdate& update) {
  Json::Value user(Json::objectValue);
  user["id"] = update.room_id;
  user["userId"] = update.user_id;
  user["participantId"] = update.participant_id;
  user["ver"] = 1;
  Json::Value properties(Json::objectValue);
  properties["platform"] = update.platform;
  properties["speakLang"] = update.speak_language;
  user["properties"] = std::move(properties);
  Json::Value root(Json::objectValue);
  root["event"] = "subtitleInfoUpdate";
  root["userInfoList"] = Json::Value(Json::arrayValue);
  root["userInfoList"].append(std::move(user));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The compact writer: no white space, members in byte order of their keys.
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(root);
#pragma GCC diagnostic pop
}

}  // namespace vela::rtc
