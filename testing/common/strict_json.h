// Test support: reading the one-line JSON objects the engine writes (events,
// statistics lines) as strictly as a server would. Any thread.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>

namespace vela::testing {

// True when `text` is one JSON object under jsoncpp's strict mode (no
// comments, no trailing text, no duplicate keys); it is then in `out`.
inline bool ParseStrictJsonObject(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors) && out->isObject();
}

}  // namespace vela::testing
