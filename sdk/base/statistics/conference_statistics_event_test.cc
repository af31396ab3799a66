// The statistics event record, event lists and the text helpers.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/statistics/conference_statistics_util.h"

namespace zuv::conference {
namespace {

using vela::media::StatsEvent;
using vela::media::StatsEventList;

// Each case sets one attribute on a fresh event and checks its two copies: the JSON object, which
// keeps the value's kind, and the text, which gets one ready-made line. Both put attr_ before the
// key. Booleans are the exception to keeping the kind, since true is stored as the string "true".
TEST(StatsEventTest, EachAttributeKindKeepsItsJsonKindAndDumpLine) {
  struct Case {
    const char* name;
    std::function<void(StatsEvent&)> set;
    const char* member;  // compact JSON of the attributes object
    // A dump line is a complete one-member object with a six-space indent, a trailing comma and a
    // newline, so lines can simply be appended to one another.
    const char* text;
  };
  const Case cases[] = {
      {"text", [](StatsEvent& e) { e.SetAttribute("k", std::string("a\"b\n")); },
       R"({"attr_k":"a\"b\n"})", "      {\"attr_k\":\"a\\\"b\\n\"},\n"},
      {"c text", [](StatsEvent& e) { e.SetAttribute("k", "v"); }, R"({"attr_k":"v"})",
       "      {\"attr_k\":\"v\"},\n"},
      {"int32", [](StatsEvent& e) { e.SetAttribute("k", int32_t{-5}); }, R"({"attr_k":-5})",
       "      {\"attr_k\":-5},\n"},
      {"uint32", [](StatsEvent& e) { e.SetAttribute("k", uint32_t{4000000000u}); },
       R"({"attr_k":4000000000})", "      {\"attr_k\":4000000000},\n"},
      {"int64", [](StatsEvent& e) { e.SetAttribute("k", int64_t{1} << 40); },
       R"({"attr_k":1099511627776})", "      {\"attr_k\":1099511627776},\n"},
      {"uint64", [](StatsEvent& e) { e.SetAttribute("k", ~uint64_t{0}); },
       R"({"attr_k":18446744073709551615})", "      {\"attr_k\":18446744073709551615},\n"},
      {"real", [](StatsEvent& e) { e.SetAttribute("k", 0.5); }, R"({"attr_k":0.5})",
       "      {\"attr_k\":0.5},\n"},
      {"bool", [](StatsEvent& e) { e.SetAttribute("k", true); }, R"({"attr_k":"true"})",
       "      {\"attr_k\":\"true\"},\n"},
      {"false", [](StatsEvent& e) { e.SetAttribute("k", false); }, R"({"attr_k":"false"})",
       "      {\"attr_k\":\"false\"},\n"},
      {"value and dump",
       [](StatsEvent& e) {
         // The three-argument form splits the copies: the first text goes into the JSON object,
         // the second into the dump line only.
         e.SetAttribute("msg", std::string_view("the whole message"), std::string_view("short"));
       },
       R"({"attr_msg":"the whole message"})", "      {\"attr_msg\":\"short\"},\n"},
      {"escaped key", [](StatsEvent& e) { e.SetAttribute("a\"b", int32_t{1}); },
       R"({"attr_a\"b":1})", "      {\"attr_a\\\"b\":1},\n"},
      {"key with a backslash and a control character", [](StatsEvent& e) { e.SetAttribute("a\\b\x01", int32_t{2}); },
       R"({"attr_a\\b\u0001":2})", "      {\"attr_a\\\\b\\u0001\":2},\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatsEvent e(7, "m", "e", 2);
    EXPECT_FALSE(e.has_attributes);
    c.set(e);
    EXPECT_TRUE(e.has_attributes);
    EXPECT_EQ(CompactJson(e.attributes), c.member);
    EXPECT_EQ(e.text, c.text);
  }
  // The lookups use the raw key, because the object must hold it unescaped. Escaping belongs to
  // the writing step; a key stored already escaped would be escaped again by CompactJson.
  StatsEvent escaped(7, "m", "e", 2);
  escaped.SetAttribute("a\"b", int32_t{1});
  EXPECT_TRUE(escaped.attributes.isMember("attr_a\"b"));
  StatsEvent control(7, "m", "e", 2);
  control.SetAttribute("a\\b\x01", int32_t{2});
  EXPECT_TRUE(control.attributes.isMember("attr_a\\b\x01"));
  EXPECT_EQ(control.attributes["attr_a\\b\x01"].asInt(), 2);
}

// The object acts as a map and the text as an append-only record. Setting rec_callbacks to 100 and
// then 7 leaves one member with 7 but two text lines. The JSON members come out sorted by key, the
// lines in call order.
TEST(StatsEventTest, SameKeyTwiceReplacesTheMemberAndAddsALine) {
  StatsEvent e(1, "m", "e", 0);
  e.SetAttribute("rec_callbacks", int32_t{100});
  e.SetAttribute("duration_ms", int32_t{2000});
  e.SetAttribute("rec_callbacks", int32_t{7});
  EXPECT_EQ(CompactJson(e.attributes), R"({"attr_duration_ms":2000,"attr_rec_callbacks":7})");
  EXPECT_EQ(e.text,
            "      {\"attr_rec_callbacks\":100},\n"
            "      {\"attr_duration_ms\":2000},\n"
            "      {\"attr_rec_callbacks\":7},\n");
}

TEST(StatsEventTest, NewEventHasNoAttributesAndASystemClockTime) {
  // The creation time has to lie between two readings of the same clock, which is separate from
  // the 42 passed as the event's own time.
  int64_t before = vela::media::StatsWallTimeNs();
  StatsEvent e(42, "module", "event", 1);
  EXPECT_TRUE(e.attributes.isNull());
  EXPECT_TRUE(e.text.empty());
  EXPECT_GE(e.create_time, before);
  EXPECT_LE(e.create_time, vela::media::StatsWallTimeNs());
}

// Duplicates must survive: 7, 7, 3, 9, 3, 1 pops as 1, 3, 3, 7, 7, 9. Only times are compared, so
// the order among events with equal times is left open.
TEST(StatsEventListTest, PopsInTimeOrderWhateverThePushOrder) {
  const std::vector<std::vector<int64_t>> orders = {
      {30, 10, 20}, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}, {7, 7, 3, 9, 3, 1}};
  for (const auto& order : orders) {
    StatsEventList list;
    for (int64_t t : order) list.Push(StatsEvent(t, "m", std::to_string(t), 0));
    std::vector<int64_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int64_t> popped;
    while (!list.empty()) {
      // Front is read before PopFront removes the event, which shows that both pick the same one.
      int64_t front = list.Front().time_ms;
      popped.push_back(list.PopFront().time_ms);
      EXPECT_EQ(popped.back(), front);
    }
    EXPECT_EQ(popped, sorted);
  }
}

TEST(EscapeLogTextTest, ControlCharactersAndBackslashesAreEscaped) {
  // Line breaks are escaped so that a value cannot begin what looks like a new log line. Bytes of
  // 0x80 and above pass unchanged, which keeps UTF-8 readable, while DEL (0x7f) is escaped. The
  // explicit length 5 keeps the text after the NUL, where a plain literal would end.
  const std::pair<std::string, std::string> cases[] = {
      {"room-1", "room-1"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"a\r\n(fake.cc:1): x", "a\\r\\n(fake.cc:1): x"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"utf8 \xc3\xa9", "utf8 \xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeLogText(in), out) << in;
}

// FastWriter serves as the reference, so the expected text is computed and not spelled out. The
// object gathers inputs on which writers tend to differ: control characters, invalid UTF-8,
// embedded NULs, negative zero and the ends of the 64-bit ranges.
TEST(CompactJsonTest, WritesWhatTheLibrarysCompactWriterWrites) {
  Json::Value object(Json::objectValue);
  object["plain"] = "text";
  object["quote\"key"] = "a \"quoted\" \\ value";
  object["controls"] = "\x01\b\f\n\r\t\x1f\x7f/";
  object["utf8"] = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
  object["bad utf8"] = "\xff\xfe";
  const std::string zero("a\0b", 3);
  object["zero"] = Json::Value(zero.data(), zero.data() + zero.size());
  object[std::string("key\0zero", 8)] = 1;
  object["reals"].append(0.1);
  object["reals"].append(1.0);
  object["reals"].append(-0.0);
  object["reals"].append(1e300);
  object["reals"].append(123456789.125);
  // The smallest int64 is built by a subtraction, because its magnitude does not fit a signed
  // literal.
  object["ints"].append(Json::Value(Json::Int64(-9223372036854775807LL - 1)));
  object["ints"].append(Json::Value(Json::UInt64(18446744073709551615ULL)));
  object["ints"].append(0);
  object["misc"].append(true);
  object["misc"].append(Json::Value());
  object["misc"].append(Json::Value(Json::arrayValue));
  object["misc"].append(Json::Value(Json::objectValue));
  object["nested"]["b"]["c"] = Json::Value(Json::arrayValue);
  object["nested"]["a"] = "first";
  const Json::Value values[] = {object, Json::Value(), Json::Value("x"), Json::Value(3.5),
                                Json::Value(Json::arrayValue), object["nested"]};
  for (const Json::Value& v : values) {
    Json::FastWriter writer;
    std::string expected = writer.write(v);
    // FastWriter ends its output with a newline, which CompactJson does not write.
    expected.pop_back();
    EXPECT_EQ(CompactJson(v), expected);
  }
}

TEST(JsonMemberTest, Int32MemberAcceptsOnlyValuesThatFit) {
  Json::Value v;
  ASSERT_TRUE(ParseJson(
      R"({"i":5,"neg":-7,"real":3.0,"frac":3.5,"big":2147483648,"small":-2147483649,"text":"5","null":null})",
      &v));
  const std::pair<const char*, bool> cases[] = {
      {"i", true},     {"neg", true},    {"real", true}, {"frac", false}, {"big", false},
      {"small", false}, {"text", false}, {"null", false}, {"absent", false},
  };
  for (const auto& [key, fits] : cases) {
    int32_t out = 0;
    EXPECT_EQ(Int32Member(v, key, &out), fits) << key;
  }
  int32_t out = 0;
  EXPECT_FALSE(Int32Member(Json::Value("not an object"), "i", &out));
  // IntOrDefault is more lenient with numbers: it clamps 2147483648 to 2147483647 and cuts 3.5 to
  // 3. The text member yields the default.
  EXPECT_EQ(IntOrDefault(v, "big", 0), 2147483647);
  EXPECT_EQ(IntOrDefault(v, "frac", 0), 3);
  EXPECT_EQ(IntOrDefault(v, "text", -1), -1);
}

}  // namespace
}  // namespace zuv::conference
