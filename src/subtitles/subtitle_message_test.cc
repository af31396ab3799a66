#include "src/subtitles/subtitle_message.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "media_engine/rtc_base/json_reader.h"

namespace vela::rtc {
namespace {

using Level = SubtitleParseLine::Level;

struct Line {
  Level level;
  std::string text;
  bool operator==(const Line& o) const { return level == o.level && text == o.text; }
};

void PrintTo(const Line& l, std::ostream* os) { *os << (l.level == Level::kError ? "E:" : "W:") << l.text; }

Line Err(std::string text) { return {Level::kError, std::move(text)}; }
Line Warn(std::string text) { return {Level::kWarning, std::move(text)}; }

struct Sentence {
  std::string user_id, text, language;
  uint64_t index = 0, begin = 0, end = 0;
  bool sentence_end = true, translation = false;
  bool operator==(const Sentence& o) const {
    return user_id == o.user_id && text == o.text && language == o.language && index == o.index &&
           begin == o.begin && end == o.end && sentence_end == o.sentence_end && translation == o.translation;
  }
};

void PrintTo(const Sentence& s, std::ostream* os) {
  *os << "{" << s.user_id << "," << s.text << "," << s.language << ", index " << s.index << ", " << s.begin
      << "-" << s.end << ", end " << s.sentence_end << ", translation " << s.translation << "}";
}

// A source message whose "sourceResult" members are `result` and whose
// header is `header` (JSON object bodies without braces).
std::string Source(const std::string& result, const std::string& header = R"("sourceLang":"en")") {
  return R"({"event":"subtitleResult","header":{)" + header + R"(},"payload":{"sourceResult":{)" + result + "}}}";
}

// The golden source sentence's members, with `replace` laid over one of them
// (key and value, or empty to drop `drop`).
std::string SourceResult(const std::string& drop = "", const std::string& replace = "") {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"userId", R"("u2")"},     {"result", R"("hello")"}, {"sentenceIndex", "3"},
      {"beginTime", "100"},      {"endTime", "900"},       {"sentenceEnd", "false"}};
  std::string out;
  for (const auto& [key, value] : members) {
    if (key == drop) {
      if (replace.empty())
        continue;
      out += (out.empty() ? "" : ",") + ("\"" + key + "\":" + replace);
      continue;
    }
    out += (out.empty() ? "" : ",") + ("\"" + key + "\":" + value);
  }
  return out;
}

Sentence Golden() { return {"u2", "hello", "en", 3, 100, 900, false, false}; }

Sentence With(Sentence s, void (*change)(Sentence&)) {
  change(s);
  return s;
}

std::string Translation(const std::string& elements, const std::string& header = R"("targetLang":"en")",
                        const std::string& user = R"("userId":"u3",)") {
  return R"({"event":"subtitleResult","header":{)" + header + R"(},"payload":{"translateResult":{)" + user +
         R"("result":[)" + elements + "]}}}";
}

const char* kElem0 = R"({"sentenceIndex":1,"text":"one","beginTime":10,"endTime":20,"sentenceEnd":true})";
const char* kElemEmpty = R"({"sentenceIndex":2,"text":"","beginTime":20,"endTime":30,"sentenceEnd":true})";
const char* kElem2 = R"({"sentenceIndex":3,"text":"three","beginTime":30,"endTime":40,"sentenceEnd":false})";

struct Row {
  const char* name;
  std::string group;
  std::string data;
  bool ok;
  std::vector<Sentence> sentences;
  std::vector<Line> lines;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ParseTable : public ::testing::TestWithParam<Row> {};

TEST_P(ParseTable, SentencesAndLines) {
  const Row& row = GetParam();
  SubtitleParseResult out;
  EXPECT_EQ(row.ok, ParseSubtitleMessage(row.data, row.group, &out)) << row.data;
  std::vector<Sentence> sentences;
  for (const SubtitleSentence& s : out.sentences)
    sentences.push_back({s.user_id, s.text, s.language, s.sentence_index, s.begin_time, s.end_time, s.sentence_end,
                         s.is_translation});
  std::vector<Line> lines;
  for (const SubtitleParseLine& l : out.lines)
    lines.push_back({l.level, l.text});
  EXPECT_EQ(row.sentences, sentences) << row.data;
  EXPECT_EQ(row.lines, lines) << row.data;
}

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Source, ParseTable,
    ::testing::Values(
        Row{"golden", "source", Source(SourceResult()), true, {Golden()}, {}},
        Row{"index_as_text", "source", Source(SourceResult("sentenceIndex", R"("3")")), true, {Golden()}, {}},
        Row{"index_text_with_trailing", "source", Source(SourceResult("sentenceIndex", R"("3a")")), false, {},
            {Err("Cannot get source sentence index")}},
        Row{"index_above_32_bits", "source", Source(SourceResult("sentenceIndex", "5000000000")), false, {},
            {Err("Cannot get source sentence index")}},
        Row{"index_above_32_bits_as_text", "source", Source(SourceResult("sentenceIndex", R"("5000000000")")), true,
            {With(Golden(), [](Sentence& s) { s.index = 5000000000ull; })}, {}},
        Row{"index_negative", "source", Source(SourceResult("sentenceIndex", "-1")), false, {},
            {Err("Cannot get source sentence index")}},
        Row{"index_array", "source", Source(SourceResult("sentenceIndex", "[3]")), false, {},
            {Err("Cannot get source sentence index")}},
        Row{"index_null_reads_zero", "source", Source(SourceResult("sentenceIndex", "null")), true,
            {With(Golden(), [](Sentence& s) { s.index = 0; })}, {}},
        Row{"index_missing", "source", Source(SourceResult("sentenceIndex")), false, {},
            {Err("Cannot get source sentence index")}},
        Row{"begin_above_32_bits", "source", Source(SourceResult("beginTime", "5000000000")), true,
            {With(Golden(), [](Sentence& s) { s.begin = 0; })}, {Warn("Cannot get source begin time")}},
        Row{"begin_text_keeps_leading_part", "source", Source(SourceResult("beginTime", R"("120ms")")), true,
            {With(Golden(), [](Sentence& s) { s.begin = 120; })}, {Warn("Cannot get source begin time")}},
        Row{"begin_text_overflow", "source", Source(SourceResult("beginTime", R"("99999999999999999999")")), true,
            {With(Golden(), [](Sentence& s) { s.begin = kAllOnes; })}, {Warn("Cannot get source begin time")}},
        Row{"begin_empty_text", "source", Source(SourceResult("beginTime", R"("")")), true,
            {With(Golden(), [](Sentence& s) { s.begin = 0; })}, {Warn("Cannot get source begin time")}},
        Row{"begin_real_truncated", "source", Source(SourceResult("beginTime", "12.9")), true,
            {With(Golden(), [](Sentence& s) { s.begin = 12; })}, {}},
        Row{"end_missing", "source", Source(SourceResult("endTime")), true,
            {With(Golden(), [](Sentence& s) { s.end = 0; })}, {Warn("Cannot get source end time")}},
        Row{"end_text_64_bits", "source", Source(SourceResult("endTime", R"("18446744073709551615")")), true,
            {With(Golden(), [](Sentence& s) { s.end = kAllOnes; })}, {}},
        Row{"sentence_end_missing", "source", Source(SourceResult("sentenceEnd")), true,
            {With(Golden(), [](Sentence& s) { s.sentence_end = true; })}, {Warn("Cannot get source sentence end")}},
        Row{"sentence_end_text", "source", Source(SourceResult("sentenceEnd", R"("true")")), true,
            {With(Golden(), [](Sentence& s) { s.sentence_end = true; })}, {}},
        Row{"sentence_end_number", "source", Source(SourceResult("sentenceEnd", "2")), true,
            {With(Golden(), [](Sentence& s) { s.sentence_end = true; })}, {}},
        Row{"sentence_end_null", "source", Source(SourceResult("sentenceEnd", "null")), true, {Golden()}, {}},
        Row{"sentence_end_other_text", "source", Source(SourceResult("sentenceEnd", R"("yes")")), true,
            {With(Golden(), [](Sentence& s) { s.sentence_end = true; })}, {Warn("Cannot get source sentence end")}},
        Row{"empty_source_lang_is_group", "source", Source(SourceResult(), R"("sourceLang":"")"), true,
            {With(Golden(), [](Sentence& s) { s.language = "source"; })}, {}},
        Row{"source_lang_missing", "source", Source(SourceResult(), R"("other":"en")"), false, {},
            {Err("Cannot get source language")}},
        Row{"empty_result_silent", "source", Source(SourceResult("result", R"("")")), true, {}, {}},
        Row{"result_missing", "source", Source(SourceResult("result")), false, {},
            {Err("Cannot get source result")}},
        Row{"result_number_as_text", "source", Source(SourceResult("result", "1.5")), true,
            {With(Golden(), [](Sentence& s) { s.text = "1.5"; })}, {}},
        Row{"result_object", "source", Source(SourceResult("result", "{}")), false, {},
            {Err("Cannot get source result")}},
        Row{"user_number_as_text", "source", Source(SourceResult("userId", "42")), true,
            {With(Golden(), [](Sentence& s) { s.user_id = "42"; })}, {}},
        Row{"user_bool_as_text", "source", Source(SourceResult("userId", "true")), true,
            {With(Golden(), [](Sentence& s) { s.user_id = "true"; })}, {}},
        Row{"user_empty", "source", Source(SourceResult("userId", R"("")")), false, {},
            {Err("Cannot get source user id")}},
        Row{"user_null", "source", Source(SourceResult("userId", "null")), false, {},
            {Err("Cannot get source user id")}},
        Row{"no_source_result", "source",
            R"({"event":"subtitleResult","header":{},"payload":{"translateResult":{}}})", false, {},
            {Err("Cannot get any json result")}},
        Row{"payload_not_object", "source", R"({"event":"subtitleResult","header":{},"payload":7})", false, {},
            {Err("Cannot get any json result")}},
        Row{"comments_accepted", "source", "/* service */ " + Source(SourceResult()), true, {Golden()}, {}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Envelope, ParseTable,
    ::testing::Values(
        Row{"not_json", "source", "{oops", false, {}, {Err("Invalid subtitle message, data:5 bytes")}},
        Row{"array_root", "en", "[1,2]", false, {}, {Err("Invalid subtitle message, data:5 bytes")}},
        Row{"empty", "en", "", false, {}, {Err("Invalid subtitle message, data:0 bytes")}},
        Row{"too_deep", "en", std::string(2000, '['), false, {}, {Err("Invalid subtitle message, data:2000 bytes")}},
        Row{"no_event", "source", R"({"header":{},"payload":{}})", false, {}, {Err("Cannot get event")}},
        Row{"event_null", "source", R"({"event":null,"header":{},"payload":{}})", false, {},
            {Err("Cannot get event")}},
        Row{"speak_update_event", "en", R"({"event":"subtitleInfoUpdate","header":{},"payload":{}})", false, {},
            {Err("Invid event subtitleInfoUpdate")}},
        Row{"no_header", "source", R"({"event":"subtitleResult","payload":{}})", false, {},
            {Err("Cannot get json header")}},
        Row{"no_payload", "source", R"({"event":"subtitleResult","header":{}})", false, {},
            {Err("Cannot get json payload")}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

Sentence Tr(uint64_t index, std::string text, uint64_t begin, uint64_t end, bool sentence_end,
            std::string language = "en") {
  return {"u3", std::move(text), std::move(language), index, begin, end, sentence_end, true};
}

INSTANTIATE_TEST_SUITE_P(
    Translation, ParseTable,
    ::testing::Values(
        Row{"empty_text_skipped_and_target_is_group", "en",
            Translation(std::string(kElem0) + "," + kElemEmpty + "," + kElem2, R"("targetLang":"")"), true,
            {Tr(1, "one", 10, 20, true), Tr(3, "three", 30, 40, false)}, {}},
        Row{"target_lang_from_header", "cn", Translation(kElem0, R"("targetLang":"zh")"), true,
            {Tr(1, "one", 10, 20, true, "zh")}, {}},
        Row{"second_without_index_stops", "en",
            Translation(std::string(kElem0) + R"(,{"text":"two"},)" + kElem2), false, {Tr(1, "one", 10, 20, true)},
            {Err("Cannot get translate sentence index, array index: 1")}},
        Row{"without_text_stops", "en", Translation(R"({"sentenceIndex":1},)" + std::string(kElem2)), false, {},
            {Err("Cannot get translate text, array index: 0")}},
        Row{"element_not_object", "en", Translation("7"), false, {},
            {Err("Cannot get translate sentence index, array index: 0")}},
        Row{"defaults_with_warnings", "en", Translation(R"({"sentenceIndex":"9","text":"t"})"), true,
            {Tr(9, "t", 0, 0, true)},
            {Warn("Cannot get translate begin time"), Warn("Cannot get translate end time"),
             Warn("Cannot get translate sentence end")}},
        Row{"empty_array", "en", Translation(""), true, {}, {}},
        Row{"target_lang_missing", "en", Translation(kElem0, R"("sourceLang":"en")"), false, {},
            {Err("Cannot get translate target language")}},
        Row{"user_missing", "en", Translation(kElem0, R"("targetLang":"en")", ""), false, {},
            {Err("Cannot get translate user id")}},
        Row{"list_missing", "en",
            R"({"event":"subtitleResult","header":{"targetLang":"en"},"payload":{"translateResult":{"userId":"u"}}})",
            false, {}, {Err("Cannot get translate java result list")}},
        Row{"list_not_array", "en",
            R"({"event":"subtitleResult","header":{"targetLang":"en"},)"
            R"("payload":{"translateResult":{"userId":"u","result":{}}}})",
            false, {}, {Err("The java result list is not a array")}},
        Row{"source_shape_in_language_group", "en", Source(SourceResult()), false, {},
            {Err("Cannot get any json result")}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(SpeakUpdate, GoldenCompactText) {
  EXPECT_EQ(
      R"({"event":"subtitleInfoUpdate","userInfoList":[{"id":"r1","participantId":"p1",)"
      R"("properties":{"platform":"L","speakLang":"en"},"userId":"u1","ver":1}]})",
      BuildSpeakUpdateText({"r1", "u1", "p1", "L", "en"}));
}

TEST(SpeakUpdate, ReadsBackWithAwkwardTexts) {
  const SpeakUpdate update{"room \"1\"\\", "u\n1", "", "Linux \xC3\xA9t\xC3\xA9", "pt-br"};
  const std::string text = BuildSpeakUpdateText(update);
  EXPECT_NE('\n', text.back());
  Json::Value root;
  ASSERT_TRUE(vela::base::ReadJsonText(text, &root));
  const Json::Value& user = root["userInfoList"][0];
  EXPECT_EQ(1u, root["userInfoList"].size());
  EXPECT_EQ(update.room_id, user["id"].asString());
  EXPECT_EQ(update.user_id, user["userId"].asString());
  EXPECT_EQ(update.participant_id, user["participantId"].asString());
  EXPECT_EQ(update.platform, user["properties"]["platform"].asString());
  EXPECT_EQ(update.speak_language, user["properties"]["speakLang"].asString());
  EXPECT_TRUE(user["ver"].isInt());
}

}  // namespace
}  // namespace vela::rtc
