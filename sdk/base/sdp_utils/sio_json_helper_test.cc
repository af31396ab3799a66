#include "sdk/base/sdp_utils/sio_json_helper.h"

#include <pthread.h>

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zuv::base {
namespace {

// Compact text of a tree, kinds visible: i:3 d:3.5 s:"x" b:1 n [..] {k=..}.
std::string Describe(const sio::message::ptr& m) {
  if (!m) return "<empty>";
  switch (m->get_flag()) {
    case sio::message::flag_integer:
      return "i:" + std::to_string(m->get_int());
    case sio::message::flag_double: {
      std::string text = std::to_string(m->get_double());
      return "d:" + text.substr(0, text.find_last_not_of('0') + 1);
    }
    case sio::message::flag_string:
      return "s:\"" + m->get_string() + "\"";
    case sio::message::flag_boolean:
      return std::string("b:") + (m->get_bool() ? "1" : "0");
    case sio::message::flag_null:
      return "n";
    case sio::message::flag_binary:
      return "bin";
    case sio::message::flag_array: {
      std::string text = "[";
      for (const auto& e : m->get_vector()) text += (text.size() > 1 ? "," : "") + Describe(e);
      return text + "]";
    }
    case sio::message::flag_object: {
      std::string text = "{";
      for (const auto& [k, v] : m->get_map()) text += (text.size() > 1 ? "," : "") + k + "=" + Describe(v);
      return text + "}";
    }
  }
  return "?";
}

struct ParseCase {
  const char* name;
  std::string text;
  std::string tree;  // "<empty>" when the text does not parse
};

class ParseJsonStringTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseJsonStringTest, Table) {
  EXPECT_EQ(Describe(SioJsonHelper::ParseJsonString(GetParam().text)), GetParam().tree);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseJsonStringTest,
    ::testing::Values(
        ParseCase{"EmptyArray", "[]", "[]"},
        ParseCase{"EmptyObject", "{}", "{}"},
        ParseCase{"Integer", "3", "i:3"},
        ParseCase{"NegativeInteger", "-9223372036854775808", "i:-9223372036854775808"},
        ParseCase{"IntegralRealStaysDouble", "3.0", "d:3."},
        ParseCase{"Real", "3.5", "d:3.5"},
        ParseCase{"UnsignedAboveInt64Wraps", "18446744073709551615", "i:-1"},
        ParseCase{"String", R"("a\"b")", "s:\"a\"b\""},
        ParseCase{"BooleanAndNull", "[true,false,null]", "[b:1,b:0,n]"},
        // Keys come ordered by name, array order is kept.
        ParseCase{"NestedObject", R"({"b":1,"a":[true,null,"s"]})", R"({a=[b:1,n,s:"s"],b=i:1})"},
        ParseCase{"Comments", "// head\n{\"a\": /* in */ 1}", "{a=i:1}"},
        ParseCase{"EmptyText", "", "<empty>"},
        ParseCase{"Malformed", R"({"a":})", "<empty>"},
        ParseCase{"Unterminated", "[1,2", "<empty>"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string Nested(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

int TreeDepth(sio::message::ptr m) {
  int depth = 0;
  while (m) {
    ++depth;
    if (m->get_flag() == sio::message::flag_array && !m->get_vector().empty()) {
      m = m->get_vector().front();
    } else if (m->get_flag() == sio::message::flag_object && !m->get_map().empty()) {
      m = m->get_map().begin()->second;
    } else {
      break;
    }
  }
  return depth;
}

TEST(SioJsonHelperDepthTest, ValuesDeeperThanOneThousandDoNotParse) {
  // The outermost value counts 1: 1000 arrays parse, a value inside them does not.
  sio::message::ptr limit = SioJsonHelper::ParseJsonString(Nested(SioJsonHelper::kMaxParseDepth));
  ASSERT_TRUE(limit);
  EXPECT_EQ(TreeDepth(limit), 1000);
  EXPECT_FALSE(SioJsonHelper::ParseJsonString(Nested(1000, "1")));
  EXPECT_TRUE(SioJsonHelper::ParseJsonString(Nested(999, "1")));
  EXPECT_FALSE(SioJsonHelper::ParseJsonString(Nested(1001)));
  EXPECT_FALSE(SioJsonHelper::ParseJsonString(Nested(10000)));
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += "{\"k\":";
  objects += "0" + std::string(10000, '}');
  EXPECT_FALSE(SioJsonHelper::ParseJsonString(objects));
  // Unbalanced depth far beyond the limit, as sent by a hostile peer.
  EXPECT_FALSE(SioJsonHelper::ParseJsonString(std::string(1 << 20, '[')));
}

TEST(SioJsonHelperConvertTest, KindsFollowTheJsonTypes) {
  Json::Value value(Json::objectValue);
  value["max"] = Json::Value(std::numeric_limits<Json::UInt64>::max());
  value["min"] = Json::Value(std::numeric_limits<Json::Int64>::min());
  value["two"] = Json::Value(2.0);
  value["text"] = Json::Value(std::string("a\0b", 3));
  value["list"] = Json::Value(Json::arrayValue);
  value["list"].append(Json::Value(Json::objectValue));
  value["list"].append(Json::Value(Json::arrayValue));
  value["none"] = Json::Value();
  const sio::message::ptr tree = SioJsonHelper::Convert(value);
  ASSERT_EQ(tree->get_flag(), sio::message::flag_object);
  auto& m = tree->get_map();
  EXPECT_EQ(m.at("max")->get_flag(), sio::message::flag_integer);
  EXPECT_EQ(m.at("max")->get_int(), -1);
  EXPECT_EQ(m.at("min")->get_int(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m.at("two")->get_flag(), sio::message::flag_double);
  EXPECT_EQ(m.at("text")->get_string(), std::string("a\0b", 3));
  EXPECT_EQ(Describe(m.at("list")), "[{},[]]");
  EXPECT_EQ(m.at("none")->get_flag(), sio::message::flag_null);
  EXPECT_EQ(Describe(SioJsonHelper::Convert(Json::Value())), "n");
}

struct ConvertJob {
  const Json::Value* value;
  sio::message::ptr tree;
};

void* RunConvert(void* arg) {
  auto* job = static_cast<ConvertJob*>(arg);
  job->tree = SioJsonHelper::Convert(*job->value);
  return nullptr;
}

TEST(SioJsonHelperConvertTest, DeepValuesConvertWithoutRecursion) {
  // Built in code, a value may be deeper than any parsed text. The conversion
  // runs on a thread with a 256 KB stack, which a conversion recursing per
  // level would overflow; the trees are destroyed here.
  Json::Value root(Json::arrayValue);
  Json::Value* at = &root;
  for (int i = 0; i < 4999; ++i) {
    Json::Value child(i % 2 ? Json::objectValue : Json::arrayValue);
    at = at->isArray() ? &at->append(child) : &((*at)["k"] = child);
  }
  ConvertJob job{&root, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &RunConvert, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(TreeDepth(job.tree), 5000);
}

}  // namespace
}  // namespace zuv::base
