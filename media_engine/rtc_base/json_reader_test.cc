#include "media_engine/rtc_base/json_reader.h"

#include <string>
#include <thread>
#include <vector>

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

// Each thread reuses its reader: results stay right across refusals (one
// that threw included), changed options and other threads' reads.
TEST(ReadJsonTextTest, ReadsAfterRefusalsAndOnManyThreads) {
  auto run = [](int seed, int* failures) {
    for (int i = 0; i < 300; ++i) {
      const int n = (seed + i) % 4;
      Json::Value root;
      bool ok = false;
      switch (n) {
        case 0:
          ok = ReadJsonText("{\"n\":" + std::to_string(i) + "}", &root) && root["n"].asInt() == i;
          break;
        case 1:
          ok = !ReadJsonText(Nested(1001), &root);
          break;
        case 2:
          ok = !ReadJsonText("[1] x", &root, {true, 1000}) && ReadJsonText("[1] x", &root) && root[0].asInt() == 1;
          break;
        default:
          ok = !ReadJsonText(Nested(9), &root, {false, 8}) && ReadJsonText(Nested(8), &root, {false, 8});
          break;
      }
      if (!ok) ++*failures;
    }
  };
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(run, t, &failures[t]);
  for (std::thread& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(ReadJsonTextTest, NullRootIsRefused) { EXPECT_FALSE(ReadJsonText("{}", nullptr)); }

}  // namespace
}  // namespace vela::base
