/*
 * Reads loosely typed JSON members, escapes text for line-based logs and times a scope. The member
 * readers go through FindMember, so a missing key and a parent that is no object look the same to
 * them. On a wrong type they answer false or the fallback.
 */
#include "sdk/base/statistics/conference_statistics_util.h"

#include <limits>

#include <json/reader.h>
#include <json/writer.h>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::conference {

bool ParseJson(std::string_view text, Json::Value* out) {
  return vela::base::ReadJsonText(text, out);
}

std::string EscapeLogText(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so a real line break and a typed backslash and n stay distinct
    // in the output.
    if (c < 0x20 || c == 0x7f || c == '\\') break;
    ++i;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  static constexpr char kHex[] = "0123456789abcdef";
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Byte 0x1b becomes \x1b. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text
        // intact.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

const Json::Value* FindMember(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  // The range form of find returns null for a missing key.
  return object.find(key, key + std::char_traits<char>::length(key));
}

bool Int32Member(const Json::Value& object, const char* key, int32_t* out) {
  const Json::Value* v = FindMember(object, key);
  if (v == nullptr || !v->isInt()) return false;
  *out = v->asInt();
  return true;
}

int32_t IntOrDefault(const Json::Value& object, const char* key, int32_t fallback) {
  const Json::Value* v = FindMember(object, key);
  if (v == nullptr) return fallback;
  if (v->isInt()) return v->asInt();
  if (v->isBool()) return v->asBool() ? 1 : 0;
  if (v->isNumeric()) {
    double d = v->asDouble();
    if (d != d) return fallback;  // NaN
    // The limits come before the cast because converting an out-of-range double is undefined. 5e9
    // gives 2147483647, and 2.9 is cut to 2.
    if (d >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (d <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
  }
  return fallback;
}

ScopedStatsTrace::ScopedStatsTrace(const char* name)
    : name_(name), start_(std::chrono::steady_clock::now()) {
  VELA_LOG(INFO) << "[trace enter][" << name_ << "]";
}

ScopedStatsTrace::~ScopedStatsTrace() {
  auto elapse = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start_)
                    .count();
  VELA_LOG(INFO) << "[trace leave][" << name_ << "], elapse:" << static_cast<int64_t>(elapse);
}

}  // namespace zuv::conference
