// The subtitle service's messages as pure functions: the sentences of a
// "subtitleResult" message of one language group, with the lines the
// manager logs about it, and the speak update text the manager sends.
// Nothing here logs, touches a thread or keeps state. Any thread.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace vela::rtc {

// The group that carries the recognised text in the speaker's language.
inline constexpr std::string_view kSourceGroup = "source";

struct SubtitleSentence {
  std::string user_id;
  std::string text;
  std::string language;
  uint64_t sentence_index = 0;
  uint64_t begin_time = 0;
  uint64_t end_time = 0;
  bool sentence_end = true;
  bool is_translation = false;
};

// One line for the log. Texts of the message and whole messages appear by
// their length only.
struct SubtitleParseLine {
  enum class Level { kWarning, kError };
  Level level = Level::kError;
  std::string text;
};

struct SubtitleParseResult {
  // In message order; also those before an element that stopped the parse.
  std::vector<SubtitleSentence> sentences;
  std::vector<SubtitleParseLine> lines;
};

// Reads one group message. False on an error that dropped the message or
// the rest of its elements (an error line says which); missing times and
// sentence-end flags are warnings and take 0, 0 and true. `out` is filled
// in either case (it is cleared first).
//
// Reading rules (a lookup needs an object that has the key):
// - text: a string as it is; a boolean, integer or real number written out
//   as text; null, arrays and objects count as missing.
// - number: an integer or real (truncated) from 0 to 4294967295, null (0),
//   or a string of decimal digits only that fits 64 bits. A string that
//   fails keeps the value of its leading digits (all ones on overflow);
//   anything else counts as missing.
// - flag: a boolean, a number (true unless zero), null (false), or the
//   strings "true" and "false".
bool ParseSubtitleMessage(std::string_view data, std::string_view group_id, SubtitleParseResult* out);

struct SpeakUpdate {
  std::string room_id;
  std::string user_id;
  std::string participant_id;
  std::string platform;
  std::string speak_language;
};

// The "subtitleInfoUpdate" text: compact JSON, members in ascending byte
// order of their names, no final line feed.
std::string BuildSpeakUpdateText(const SpeakUpdate& update);

}  // namespace vela::rtc
