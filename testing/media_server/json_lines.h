// JSON lines as the media server speaks them: type-checked member reads
// (jsoncpp throws on a mismatched type), a parser with a depth limit and a
// compact one-line writer. Pure functions, any thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace vela::media_server {

inline constexpr int kJsonDepthLimit = 64;

inline bool ParseJsonLine(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kJsonDepthLimit;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const std::exception&) {
    // jsoncpp reports a document deeper than the stack limit by throwing.
    return false;
  }
}

inline std::string JsonLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

inline std::string JsonText(const Json::Value& v, const char* key, const std::string& fallback = {}) {
  return v.isObject() && v[key].isString() ? v[key].asString() : fallback;
}

inline bool JsonBool(const Json::Value& v, const char* key, bool fallback = false) {
  return v.isObject() && v[key].isBool() ? v[key].asBool() : fallback;
}

inline int64_t JsonInt(const Json::Value& v, const char* key, int64_t fallback = 0) {
  return v.isObject() && v[key].isInt64() ? v[key].asInt64() : fallback;
}

}  // namespace vela::media_server
