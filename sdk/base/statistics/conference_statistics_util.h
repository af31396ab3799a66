// Helpers of the conference statistics: compact JSON text, safe reads of JSON
// members, log-safe rendering of outside text, the SDK-thread check and a
// scoped trace of the statistics' own operations.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>
#include <string_view>

#include <json/value.h>

#include "media_engine/stats/stats_json_text.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::conference {

// The statistics events' compact JSON text (media_engine/stats/stats_json_text.h).
using vela::media::AppendCompactJson;
using vela::media::AppendQuotedJson;
using vela::media::CompactJson;

// Parses `text` as one JSON document; false when it does not parse.
bool ParseJson(std::string_view text, Json::Value* out);

// `text` with backslashes and control characters escaped (\\, \n, \r, \t,
// \xNN), so that text from servers or peers cannot start a line of its own in
// a log or a text dump. Text without such characters comes back unchanged.
std::string EscapeLogText(std::string_view text);

// The member `key` of `object` when `object` is an object that has it, else null.
const Json::Value* FindMember(const Json::Value& object, const char* key);
// True with the value when the member exists and fits a signed 32-bit integer
// (an integer in range, or a real with no fraction in range).
bool Int32Member(const Json::Value& object, const char* key, int32_t* out);
// The member as an integer: numbers are truncated and clamped to 32 bits,
// booleans give 0 or 1, anything else (or no member) gives `fallback`.
int32_t IntOrDefault(const Json::Value& object, const char* key, int32_t fallback);

// "[trace enter][<name>]" when made and "[trace leave][<name>], elapse:<ms>"
// when it goes, at information level.
class ScopedStatsTrace {
 public:
  explicit ScopedStatsTrace(const char* name);
  ~ScopedStatsTrace();
  ScopedStatsTrace(const ScopedStatsTrace&) = delete;
  ScopedStatsTrace& operator=(const ScopedStatsTrace&) = delete;

 private:
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zuv::conference
