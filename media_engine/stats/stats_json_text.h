// The compact JSON text of statistics events and items: jsoncpp's compact
// writer's output, written straight into a string the caller keeps.
//
// Threads: any; the functions keep no state.
#pragma once

#include <string>
#include <string_view>

#include <json/value.h>

namespace vela::media {

// The JSON library's compact writer without its trailing line feed: members in
// byte order of their names, no blanks.
std::string CompactJson(const Json::Value& value);
// Appends the same text to `out`, without building it apart first.
void AppendCompactJson(const Json::Value& value, std::string* out);
// Appends `text` as a JSON string, escaped as the compact writer escapes it.
void AppendQuotedJson(std::string_view text, std::string* out);

}  // namespace vela::media
