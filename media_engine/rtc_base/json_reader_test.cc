#include "media_engine/rtc_base/json_reader.h"

#include <string>

#include "gtest/gtest.h"

namespace vela::base {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadJsonTextTest, DocumentsAndRefusals) {
  struct Case {
    const char* name;
    std::string text;
    JsonReadOptions options;
    bool ok;
  } cases[] = {
      {"object", R"({"a":[1,2,{"b":true}]})", {}, true},
      {"comment dropped", "{\"a\":1 /* c */}", {}, true},
      {"extra text allowed", "{\"a\":1} x", {}, true},
      {"extra text refused", "{\"a\":1} x", {true, 1000}, false},
      {"not json", "{\"a\":", {}, false},
      {"empty", "", {}, false},
      {"depth at the limit", Nested(1000), {}, true},
      // Deeper than the reader's limit: refused, not an exception that ends
      // the process.
      {"depth past the limit", Nested(1001), {}, false},
      {"unclosed brackets far past the limit", std::string(100000, '['), {}, false},
      {"own limit", Nested(65), {false, 64}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value root("untouched");
    std::string errors;
    EXPECT_EQ(ReadJsonText(c.text, &root, c.options, &errors), c.ok);
    if (c.ok) {
      EXPECT_TRUE(root.isObject() || root.isArray());
    } else {
      EXPECT_EQ(root.asString(), "untouched");
      EXPECT_FALSE(errors.empty());
    }
  }
}

TEST(ReadJsonTextTest, NullRootIsRefused) { EXPECT_FALSE(ReadJsonText("{}", nullptr)); }

}  // namespace
}  // namespace vela::base
