// The line store the test servers' output lands in: which lines a wait
// matches and consumes, and that a wait over many unread lines does not
// parse them again on every wake-up.
#include "sio_client/sio_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace sio::test {
namespace {

using Doc = rapidjson::Document;

LineStore::Pred Ev(const std::string& ev) {
  return [ev](const Doc& d) { return Is(d, ev.c_str()); };
}

TEST(SioLineStore, WaitsMatchInOrderAndConsumeOnce) {
  LineStore store;
  const std::vector<std::string> added = {
      R"({"ev":"a","n":1})", "not json", R"(["a"])", R"({"ev":"b"})", R"({"ev":"a","n":2})", R"({"ev":"a")",
  };
  for (const auto& l : added) store.Add(l);
  struct Step {
    const char* ev;
    bool found;
    const char* out;
  };
  const Step steps[] = {
      {"a", true, R"({"ev":"a","n":1})"},
      {"a", true, R"({"ev":"a","n":2})"},
      {"a", false, ""},  // the truncated line and the array are never offered
      {"b", true, R"({"ev":"b"})"},
      {"b", false, ""},
  };
  for (const auto& s : steps) {
    std::string out;
    EXPECT_EQ(store.WaitFor(Ev(s.ev), 0, &out), s.found) << s.ev << " " << s.out;
    EXPECT_EQ(out, s.out) << s.ev;
  }
  // Counting sees consumed lines too, in the order they came.
  std::vector<int> seen;
  EXPECT_EQ(store.Count([&](const Doc& d) {
    if (d.HasMember("n")) seen.push_back(d["n"].GetInt());
    return Is(d, "a");
  }),
            2);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  std::string all;
  for (const auto& l : added) all += l + "\n";
  EXPECT_EQ(store.All(), all);

  // A line added while a wait runs is matched by it; the lines before it stay
  // unconsumed for a later wait.
  store.Add(R"({"ev":"c","n":1})");
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    store.Add(R"({"ev":"d"})");
  });
  std::string out;
  EXPECT_TRUE(store.WaitFor(Ev("d"), 5000, &out));
  late.join();
  EXPECT_EQ(out, R"({"ev":"d"})");
  EXPECT_TRUE(store.WaitFor(Ev("c"), 0, &out));
  EXPECT_EQ(out, R"({"ev":"c","n":1})");
}

TEST(SioLineStore, WaitOverManyUnreadLinesParsesThemOnce) {
  constexpr int kLines = 2000;
  constexpr int kTicks = 30;
  std::string pad;
  for (int i = 0; i < 120; ++i) pad += std::to_string(i * 7919) + ",";
  pad.pop_back();
  std::vector<std::string> texts;
  for (int i = 0; i < kLines; ++i) {
    texts.push_back(R"({"ev":"noise","i":)" + std::to_string(i) + R"(,"pad":[)" + pad + R"(],"s":"some text"})");
  }
  LineStore store;
  for (const auto& t : texts) store.Add(t);

  // Each line has one document, the same one on every scan.
  auto documents = [&] {
    std::vector<const Doc*> docs;
    EXPECT_FALSE(store.WaitFor(
        [&](const Doc& d) {
          docs.push_back(&d);
          return false;
        },
        0));
    return docs;
  };
  const std::vector<const Doc*> first = documents();
  ASSERT_EQ(first.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(std::set<const Doc*>(first.begin(), first.end()).size(), first.size());
  EXPECT_EQ(documents(), first);

  // What parsing every unread line once costs here.
  const auto parse_start = std::chrono::steady_clock::now();
  for (const auto& t : texts) {
    Doc d;
    d.Parse(t.c_str());
    ASSERT_FALSE(d.HasParseError());
  }
  const double parse_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - parse_start).count();

  // A wait woken kTicks times, each time after it looked at the line before:
  // parsing the unread lines on each wake-up costs kTicks times the above.
  std::atomic<int> seen_tick{-1};
  std::thread feeder([&] {
    for (int k = 0; k < kTicks; ++k) {
      store.Add(R"({"ev":"tick","k":)" + std::to_string(k) + "}");
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (seen_tick.load() < k && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }
    store.Add(R"({"ev":"done"})");
  });
  const auto wait_start = std::chrono::steady_clock::now();
  const bool done = store.WaitFor(
      [&](const Doc& d) {
        if (Is(d, "tick")) seen_tick.store(std::max(seen_tick.load(), d["k"].GetInt()));
        return Is(d, "done");
      },
      60000);
  const double wait_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wait_start).count();
  feeder.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(seen_tick.load(), kTicks - 1);
  EXPECT_LT(wait_ms, 8 * parse_ms) << "parsing " << kLines << " lines once: " << parse_ms << " ms";
  std::printf("%d lines: parsed once in %.1f ms; a wait woken %d times %.1f ms\n", kLines, parse_ms, kTicks + 1,
              wait_ms);
}

}  // namespace
}  // namespace sio::test
