// The JSON reading rules shared by every section reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config_internal.h"
#include "media_engine/api/mvx_config_json.h"

namespace vela::media {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value root;
  EXPECT_TRUE(ParseJsonText(text, &root)) << text;
  return root;
}

// One member "v" holding |json|, converted by every getter.
struct Conversion {
  const char* json;
  bool int_ok;
  int32_t int_value;  // stored value, checked when the destination changes
  bool uint_ok;
  bool int64_ok;
  bool bool_ok;
  bool string_ok;
  const char* string_value;
};

TEST(MvxConfigJson, GetterConversionTable) {
  const Conversion cases[] = {
      // json               int   value  uint   int64  bool   string text
      {R"("42")", true, 42, true, true, false, true, "42"},
      {"42", true, 42, true, true, true, true, "42"},
      {"42.9", true, 42, true, true, true, true, "42.9"},
      {"true", true, 1, true, true, true, true, "true"},
      {"false", true, 0, true, true, true, true, "false"},
      {"null", true, 0, true, true, true, false, ""},
      {R"("42x")", false, 42, false, false, false, true, "42x"},
      {R"("abc")", false, 0, false, false, false, true, "abc"},
      {R"("")", false, 0, false, false, false, true, ""},
      {R"(" 7")", true, 7, true, true, false, true, " 7"},
      {R"("7 ")", false, 7, false, false, false, true, "7 "},
      {"3000000000", false, 0, true, true, true, true, "3000000000"},
      {R"("3000000000")", false, -1294967296, true, true, false, true, "3000000000"},
      {"-1", true, -1, false, true, true, true, "-1"},
      {R"("1")", true, 1, true, true, false, true, "1"},
      {"5000000000", false, 0, false, true, true, true, "5e+09"},
      {"3.0", true, 3, true, true, true, true, "3"},
      {"0.5", true, 0, true, true, true, true, "0.5"},
      {"[1]", false, 0, false, false, false, false, ""},
      {"{}", false, 0, false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json::Value object = Parse(std::string("{\"v\":") + c.json + "}");
    int32_t i = 12345;
    EXPECT_EQ(GetJsonInt(object, "v", &i), c.int_ok);
    // A failed conversion of a number leaves the destination; a failed text
    // conversion stores the partial value.
    const bool stores = c.int_ok || object["v"].isString();
    EXPECT_EQ(i, stores ? c.int_value : 12345);
    uint32_t u = 0;
    EXPECT_EQ(GetJsonUInt(object, "v", &u), c.uint_ok);
    int64_t l = 0;
    EXPECT_EQ(GetJsonInt64(object, "v", &l), c.int64_ok);
    bool b = false;
    EXPECT_EQ(GetJsonBool(object, "v", &b), c.bool_ok);
    std::string s = "untouched";
    EXPECT_EQ(GetJsonString(object, "v", &s), c.string_ok);
    EXPECT_EQ(s, c.string_ok ? c.string_value : "untouched");
  }
}

TEST(MvxConfigJson, WideValuesKeepTheirBits) {
  const Json::Value object = Parse(R"({"big":3000000000,"text":"3000000000","huge":5000000000,
                                      "neg":"-1","u64":"18446744073709551615"})");
  uint32_t u = 0;
  ASSERT_TRUE(GetJsonUInt(object, "big", &u));
  EXPECT_EQ(u, 3000000000u);
  int64_t l = 0;
  ASSERT_TRUE(GetJsonInt64(object, "text", &l));
  EXPECT_EQ(l, 3000000000);
  ASSERT_TRUE(GetJsonInt64(object, "huge", &l));
  EXPECT_EQ(l, 5000000000);
  // strtoul negates "-1" in unsigned arithmetic: beyond 32 bits, fails, stores the low bits.
  EXPECT_FALSE(GetJsonUInt(object, "neg", &u));
  EXPECT_EQ(u, 0xFFFFFFFFu);
  uint64_t u64 = 0;
  ASSERT_TRUE(GetJsonUInt64(object, "u64", &u64));
  EXPECT_EQ(u64, UINT64_MAX);
}

TEST(MvxConfigJson, DoubleConversion) {
  const Json::Value object =
      Parse(R"({"a":"0.75","b":"1e999","c":"x","d":true,"e":null,"f":[],"g":2})");
  double d = -1;
  EXPECT_TRUE(GetJsonDouble(object, "a", &d));
  EXPECT_DOUBLE_EQ(d, 0.75);
  EXPECT_FALSE(GetJsonDouble(object, "b", &d));  // range error
  EXPECT_FALSE(GetJsonDouble(object, "c", &d));
  EXPECT_TRUE(GetJsonDouble(object, "d", &d));
  EXPECT_EQ(d, 1.0);
  EXPECT_TRUE(GetJsonDouble(object, "e", &d));
  EXPECT_EQ(d, 0.0);
  d = 9;
  EXPECT_FALSE(GetJsonDouble(object, "f", &d));
  EXPECT_EQ(d, 9);
  EXPECT_TRUE(GetJsonDouble(object, "g", &d));
  EXPECT_EQ(d, 2.0);
}

TEST(MvxConfigJson, LookupNeedsAnObjectWithTheMember) {
  int32_t v = 7;
  EXPECT_FALSE(GetJsonInt(Parse("[1,2]"), "0", &v));
  EXPECT_FALSE(GetJsonInt(Parse("5"), "v", &v));
  EXPECT_FALSE(GetJsonInt(Parse(R"({"V":1})"), "v", &v));  // case-sensitive
  EXPECT_EQ(v, 7);
  Json::Value member;
  EXPECT_TRUE(GetJsonMember(Parse(R"({"v":null})"), "v", &member));
  EXPECT_TRUE(member.isNull());
}

TEST(MvxConfigJson, ArrayHelpers) {
  const Json::Value list = Parse(R"(["a", 2, true, {}, "after"])");
  std::vector<std::string> strings = {"old"};
  EXPECT_FALSE(JsonArrayToStrings(list, &strings));
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "2", "true"}));
  EXPECT_FALSE(JsonArrayToStrings(Parse("5"), &strings));
  EXPECT_TRUE(strings.empty());
  std::vector<Json::Value> values;
  EXPECT_TRUE(JsonArrayToValues(list, &values));
  EXPECT_EQ(values.size(), 5u);
  int32_t v = 0;
  EXPECT_TRUE(GetJsonArrayInt(Parse(R"([1,"2"])"), 1, &v));
  EXPECT_EQ(v, 2);
  EXPECT_FALSE(GetJsonArrayInt(Parse("[1]"), 1, &v));
}

TEST(MvxConfigJson, ParserIsPermissive) {
  Json::Value root;
  EXPECT_TRUE(ParseJsonText("// comment\n{\"a\":1, \"a\":2}", &root));
  EXPECT_EQ(root["a"].asInt(), 2);
  EXPECT_TRUE(ParseJsonText("[1,2]", &root));
  EXPECT_FALSE(ParseJsonText("{", &root));
}

TEST(MvxConfigJson, ReadJsonKeepsTheFieldOnFailure) {
  const Json::Value object = Parse(R"({"a":"40x","b":"0.25","c":1.5})");
  int32_t a = 46;
  EXPECT_FALSE(ReadJson(object, "a", a));
  EXPECT_EQ(a, 46);
  float b = 0;
  EXPECT_TRUE(ReadJson(object, "b", b));
  EXPECT_EQ(b, 0.25f);
  int32_t c = 0;
  EXPECT_FALSE(ReadJsonIf(object, "c", c, InRange<int32_t>(2, 5)));
  EXPECT_EQ(c, 0);
}

TEST(MvxConfigJson, MaskSecrets) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"password":"s3cr\"et","x":1})", R"({"password":"******","x":1})"},
      {R"({"uis": {"username" : "bob", "password": 12}})",
       R"({"uis": {"username" : "******", "password": "******"}})"},
      {R"({"privateKey":"k","credential":"c","url":"u"})",
       R"({"privateKey":"******","credential":"******","url":"u"})"},
      {R"({"note":"password"})", R"({"note":"password"})"},
      {R"({"password":"x")", R"({"password":"******")"},  // not JSON: still masked
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out);
}

}  // namespace
}  // namespace vela::media
