/*
 * Walks a Json::Value recursively and appends its compact text to one string owned by the caller,
 * so nested values share a single buffer. String values and member names go through the same
 * quoting step, which copies plain text as it is and leaves escaping to jsoncpp.
 */
#include "media_engine/stats/stats_json_text.h"

#include <json/writer.h>

namespace vela::media {

std::string CompactJson(const Json::Value& value) {
  std::string text;
  AppendCompactJson(value, &text);
  return text;
}

void AppendQuotedJson(std::string_view text, std::string* out) {
  bool plain = true;
  // Tracked apart from other escapes because c_str() ends at the first zero byte: "a", zero, "b"
  // would come out as just "a".
  bool nul = false;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes above 0x7f, and so all non-ASCII UTF-8, also leave the fast path, because the library
    // decides how they are written.
    if (c < 0x20 || c > 0x7f || c == '"' || c == '\\') {
      plain = false;
      nul = nul || c == 0;
    }
  }
  if (plain) {
    out->reserve(out->size() + text.size() + 2);
    *out += '"';
    out->append(text);
    *out += '"';
  } else if (!nul) {
    *out += Json::valueToQuotedString(std::string(text).c_str());
  } else {
    // Only the writer itself quotes text with embedded zeros whole.
    Json::FastWriter writer;
    std::string quoted = writer.write(Json::Value(text.data(), text.data() + text.size()));
    // FastWriter ends its output with a line feed, which would otherwise land in the middle of the
    // surrounding text.
    if (!quoted.empty() && quoted.back() == '\n') quoted.pop_back();
    *out += quoted;
  }
}

// The compact writer's rendering, member by member, without its copies of
// the member names.
void AppendCompactJson(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
      *out += "null";
      break;
    case Json::intValue:
      *out += Json::valueToString(value.asLargestInt());
      break;
    case Json::uintValue:
      *out += Json::valueToString(value.asLargestUInt());
      break;
    case Json::realValue:
      *out += Json::valueToString(value.asDouble());
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // The begin and end pointers carry the length, so a string with embedded zeros arrives
      // whole; member names below are read the same way.
      if (value.getString(&begin, &end)) {
        AppendQuotedJson(std::string_view(begin, static_cast<size_t>(end - begin)), out);
      }
      break;
    }
    case Json::booleanValue:
      *out += value.asBool() ? "true" : "false";
      break;
    case Json::arrayValue: {
      *out += '[';
      const Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) *out += ',';
        AppendCompactJson(value[i], out);
      }
      *out += ']';
      break;
    }
    case Json::objectValue: {
      *out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) *out += ',';
        first = false;
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        AppendQuotedJson(std::string_view(name, static_cast<size_t>(end - name)), out);
        *out += ':';
        AppendCompactJson(*it, out);
      }
      *out += '}';
      break;
    }
  }
}

}  // namespace vela::media
