// Helpers of the scheduling clients: the process-wide clock offset against
// the scheduling server, texts for operational events, answer codes, compact
// JSON texts built member by member, and the masking of secrets in texts
// that reach log lines or events.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <json/json.h>

namespace vela::rtc {

// Terminal type of this platform in the access token.
int GetTerminalType();

// Process-wide offset of the server clock against ours. A measurement is
// kept when none is kept yet or its round trip is strictly shorter than the
// kept one. Readable from any thread.
void UpdateClockOffset(int64_t offset_ms, int64_t round_trip_ms);
int64_t GetClockOffset();
// The kept round trip, -1 before the first measurement.
int64_t GetClockOffsetRoundTrip();
// Forgets the kept measurement (tests).
void ResetClockOffsetForTesting();

// Every '"' becomes "%22", then every '\'' becomes "%27".
std::string ReplaceQuotes(std::string_view text);
// UTC now plus `seconds`, as "YYYY-MM-DDTHH:MM:SSZ".
std::string FormatUtcAfterSeconds(int64_t seconds);
// Member "code" of a JSON object text when it is a string, else "".
std::string GetJsonCode(const std::string& text);
// GetJsonCode(text) == "CLIENT_ERROR_BLOCK_BY_SERVICE".
bool IsBlockedByService(const std::string& text);

// Wall clock in ms since the Unix epoch.
int64_t NowUtcMs();

// Runs `fn` on a new detached thread, counted in `live` while it runs; in
// place when no thread can be made (`who` names the caller in that warning).
void DetachCounted(std::atomic<int>& live, const char* who, std::function<void()> fn);

// Parses a whole text as JSON (nothing may follow the value).
bool ParseJsonText(const std::string& text, Json::Value* root);
// jsoncpp's compact form (FastWriter: members in byte-wise key order, no
// white space), with or without its final line feed.
std::string CompactJsonText(const Json::Value& value, bool final_line_feed);

// `text` as a JSON string literal with standard escaping (quotes included).
std::string JsonQuote(std::string_view text);

// Appends members to a compact JSON object in call order.
class CompactJsonObject {
 public:
  // A string member.
  CompactJsonObject& Add(std::string_view key, std::string_view value);
  // A member whose value is already JSON text (a number, an object).
  CompactJsonObject& AddRaw(std::string_view key, std::string_view json);
  std::string Finish() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

// The text with the values of secret members ("securityToken",
// "accessKeySecret", "rtcToken", and the TURN "password" and "credential")
// replaced by "******". Works on any text,
// JSON or not: a member is found by its quoted name, a colon and a quoted
// value; other text is kept as it is.
std::string MaskSecrets(std::string_view text);

}  // namespace vela::rtc
