// Fuzz target: the subtitle message reader over any text, in the source
// group or a language group. A reading yields only sentences with a user,
// a text and a language, marked as translations exactly outside the source
// group, at most one in the source group; its lines are the reader's known
// ones, and a failed reading ends on an error. The speak update built from
// pieces of the input reads back as JSON with those pieces.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "media_engine/rtc_base/json_reader.h"
#include "src/subtitles/subtitle_message.h"

namespace {

using vela::rtc::SubtitleParseLine;

const char* const kKnownLines[] = {
    "Invalid subtitle message, data:",
    "Cannot get event",
    "Invid event ",
    "Cannot get json header",
    "Cannot get json payload",
    "Cannot get any json result",
    "Cannot get source user id",
    "Cannot get source result",
    "Cannot get source sentence index",
    "Cannot get source language",
    "Cannot get source begin time",
    "Cannot get source end time",
    "Cannot get source sentence end",
    "Cannot get translate user id",
    "Cannot get translate java result list",
    "The java result list is not a array",
    "Cannot get translate target language",
    "Cannot get translate sentence index, array index: ",
    "Cannot get translate text, array index: ",
    "Cannot get translate begin time",
    "Cannot get translate end time",
    "Cannot get translate sentence end",
};

bool Known(const std::string& line) {
  for (const char* known : kKnownLines)
    if (line.compare(0, std::string_view(known).size(), known) == 0)
      return true;
  return false;
}

void Check(bool condition) {
  if (!condition)
    std::abort();
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size())
      return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2)
        return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

void CheckReading(std::string_view text, std::string_view group) {
  vela::rtc::SubtitleParseResult out;
  const bool ok = vela::rtc::ParseSubtitleMessage(text, group, &out);
  const bool source = group == vela::rtc::kSourceGroup;
  for (const auto& s : out.sentences) {
    Check(!s.user_id.empty() && !s.text.empty() && (!s.language.empty() || group.empty()));
    Check(s.is_translation == !source);
  }
  Check(!source || out.sentences.size() <= 1);
  bool errors = false;
  for (const SubtitleParseLine& line : out.lines) {
    Check(Known(line.text));
    errors |= line.level == SubtitleParseLine::Level::kError;
  }
  // An error always fails the reading, and a failed one says why last.
  Check(ok != errors);
  Check(ok || out.lines.back().level == SubtitleParseLine::Level::kError);
  if (!ok && out.lines.size() == 1 && out.lines[0].text.rfind("Invalid subtitle message, data:", 0) == 0)
    Check(out.lines[0].text == "Invalid subtitle message, data:" + std::to_string(text.size()) + " bytes");
}

void CheckSpeakUpdate(std::string_view text) {
  std::vector<std::string> pieces(5);
  size_t piece = 0;
  for (char c : text) {
    if (c == '\x1f' && piece < 4)
      ++piece;
    else
      pieces[piece] += c;
  }
  const std::string built = vela::rtc::BuildSpeakUpdateText({pieces[0], pieces[1], pieces[2], pieces[3], pieces[4]});
  Check(!built.empty() && built.back() != '\n');
  Json::Value root;
  Check(vela::base::ReadJsonText(built, &root) && root.isObject());
  Check(root["event"].asString() == "subtitleInfoUpdate");
  const Json::Value& user = root["userInfoList"][0];
  Check(user.isObject() && user["ver"].asInt() == 1);
  const std::string read[] = {user["id"].asString(), user["userId"].asString(), user["participantId"].asString(),
                              user["properties"]["platform"].asString(),
                              user["properties"]["speakLang"].asString()};
  for (size_t i = 0; i < 5; ++i)
    if (ValidUtf8(pieces[i]))
      Check(read[i] == pieces[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  static const char* const kGroups[] = {"source", "en", "cn", ""};
  const std::string_view group = kGroups[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckReading(text, group);
  CheckSpeakUpdate(text);
  return 0;
}
