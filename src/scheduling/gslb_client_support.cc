/*
 * Keeps one clock offset for the whole process and builds, reads and masks the small JSON texts
 * around scheduling requests. Code lookups go through ParseJsonText, so a text with anything after
 * its value yields no code. CompactJsonObject quotes its keys and string values with JsonQuote,
 * while MaskSecrets scans plain characters without parsing and so also takes broken JSON. The
 * offset and its round trip are written together under a mutex and read without it.
 */
#include "src/scheduling/gslb_client_support.h"

#include <stdio.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <memory>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"

namespace vela::rtc {

namespace {

// Taken by writers only, so that comparing the kept round trip and storing both values is one
// step.
std::mutex g_offset_mutex;
std::atomic<int64_t> g_offset_ms{0};
std::atomic<int64_t> g_round_trip_ms{-1};

bool IsSecretName(std::string_view name) {
  // "password" and "credential": the TURN credentials of "iceConfig".
  return name == "securityToken" || name == "accessKeySecret" || name == "rtcToken" || name == "password" ||
         name == "credential";
}

// End (one past the closing quote) of the JSON string starting at `begin`
// (an opening quote); npos when it is not terminated.
size_t StringEnd(std::string_view text, size_t begin) {
  // A backslash skips the character after it, so an escaped quote does not end the string: "a\"b"
  // is six characters long, and from 0 the result is 6.
  for (size_t i = begin + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

int GetTerminalType() {
  return 5;
}

void UpdateClockOffset(int64_t offset_ms, int64_t round_trip_ms) {
  std::lock_guard<std::mutex> lock(g_offset_mutex);
  int64_t kept = g_round_trip_ms.load();
  // An equal round trip does not replace the kept one: with 80 kept, 80 is dropped and 79 is
  // stored.
  if (kept != -1 && round_trip_ms >= kept)
    return;
  g_offset_ms.store(offset_ms);
  g_round_trip_ms.store(round_trip_ms);
}

int64_t GetClockOffset() {
  return g_offset_ms.load();
}

int64_t GetClockOffsetRoundTrip() {
  return g_round_trip_ms.load();
}

void ResetClockOffsetForTesting() {
  std::lock_guard<std::mutex> lock(g_offset_mutex);
  g_offset_ms.store(0);
  g_round_trip_ms.store(-1);
}

std::string ReplaceQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\'')
      out += "%27";
    else
      out += c;
  }
  return out;
}

std::string FormatUtcAfterSeconds(int64_t seconds) {
  time_t t = time(nullptr) + static_cast<time_t>(seconds);
  struct tm tm_utc;
  if (!gmtime_r(&t, &tm_utc))
    return std::string();
  char buffer[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm_utc.tm_year + 1900, tm_utc.tm_mon + 1,
           tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec);
  return buffer;
}

void DetachCounted(std::atomic<int>& live, const char* who, std::function<void()> fn) {
  // Counted before the thread starts, so that a caller watching `live` cannot read zero while `fn`
  // has yet to run. The thread keeps a reference to `live`, which must outlive it.
  live.fetch_add(1);
  try {
    std::thread([&live, fn = std::move(fn)] {
      fn();
      live.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    VELA_LOG(WARNING) << who << ": no thread, running in place";
    fn();
    live.fetch_sub(1);
  }
}

bool ParseJsonText(const std::string& text, Json::Value* root) {
  vela::base::JsonReadOptions options;
  options.fail_if_extra = true;
  return vela::base::ReadJsonText(text, root, options);
}

std::string CompactJsonText(const Json::Value& value, bool final_line_feed) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  if (!final_line_feed)
    writer.omitEndingLineFeed();
  return writer.write(value);
#pragma GCC diagnostic pop
}

std::string GetJsonCode(const std::string& text) {
  Json::Value root;
  // The object check comes before the lookup because jsoncpp does not allow a lookup by name on a
  // string, number or array. A numeric code such as {"code":0} gives "", the same as a missing
  // one.
  if (!ParseJsonText(text, &root) || !root.isObject())
    return std::string();
  const Json::Value& code = root["code"];
  return code.isString() ? code.asString() : std::string();
}

bool IsBlockedByService(const std::string& text) {
  return GetJsonCode(text) == "CLIENT_ERROR_BLOCK_BY_SERVICE";
}

int64_t NowUtcMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // UTF-8 bytes from 0x80 up would be negative as signed chars and fall under the 0x20 test
    // below; unsigned, they are copied unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          snprintf(buffer, sizeof(buffer), "\\u%04x", c);
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

CompactJsonObject& CompactJsonObject::Add(std::string_view key, std::string_view value) {
  return AddRaw(key, JsonQuote(value));
}

CompactJsonObject& CompactJsonObject::AddRaw(std::string_view key, std::string_view json) {
  // text_ starts as a lone brace, so a size above 1 means a member is there and a comma is due.
  // `json` is appended unchecked, and a repeated key is written twice.
  if (text_.size() > 1)
    text_ += ',';
  text_ += JsonQuote(key);
  text_ += ':';
  text_ += json;
  return *this;
}

std::string MaskSecrets(std::string_view text) {
  static constexpr std::string_view kMask = "\"******\"";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    size_t name_end = StringEnd(text, i);
    if (name_end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // name_end is one past the closing quote, so both quotes take 2 off the length.
    std::string_view name = text.substr(i + 1, name_end - i - 2);
    out.append(text.substr(i, name_end - i));
    i = name_end;
    if (!IsSecretName(name))
      continue;
    size_t j = i;
    while (j < text.size() && IsSpace(text[j]))
      ++j;
    if (j >= text.size() || text[j] != ':')
      continue;
    ++j;
    while (j < text.size() && IsSpace(text[j]))
      ++j;
    if (j >= text.size() || text[j] == '{' || text[j] == '[')
      continue;  // an object's own members are looked at one by one
    out.append(text.substr(i, j - i));
    if (text[j] == '"') {
      size_t value_end = StringEnd(text, j);
      out += kMask;
      if (value_end == std::string_view::npos)
        return out;  // an unterminated value is masked to the end
      i = value_end;
    } else {
      // A bare value ends at a comma, a closing bracket or white space: "rtcToken":123} becomes
      // "rtcToken":"******"}.
      size_t k = j;
      while (k < text.size() && text[k] != ',' && text[k] != '}' && text[k] != ']' && !IsSpace(text[k]))
        ++k;
      out += kMask;
      i = k;
    }
  }
  return out;
}

}  // namespace vela::rtc
