// Small text and time helpers shared by the engine core, the statistics
// reporter and the log folders. None keeps state or owns a thread.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace vela::rtc {

// Every occurrence of `from`, left to right, replaced by `to`; the search
// goes on after each inserted replacement. An empty `from` changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// An empty prefix or suffix always matches.
bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);

// The parts between occurrences of `delimiter`: a part in front of a
// delimiter is kept even when empty, the rest after the last one only when
// not empty. No parts for an empty text; an empty delimiter gives the text.
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter);

const char* BoolToString(bool value);

// 1 to 64 characters, each an ASCII letter, digit, '-' or '_' ('#' too when
// allowed). User, channel and audio-group ids, and the ids of log folders.
bool IsValidIdString(const std::string& text, bool allow_hash = false);

// Blocks the calling thread `ms` milliseconds (resuming after signals); zero
// or less returns at once.
void SleepMs(int64_t ms);

// Local time as "%Y-%m-%dT%H%M%S" followed by the milliseconds in three
// digits, e.g. 2024-03-05T070809042 (20 characters).
std::string LocalTimeStamp();

// MD5 of `text` as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view text);

}  // namespace vela::rtc
