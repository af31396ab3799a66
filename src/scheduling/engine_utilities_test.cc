#include "src/scheduling/engine_utilities.h"

#include <signal.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "include/vela/rtc_engine_types.h"

namespace vela::rtc {
namespace {

TEST(EngineUtilitiesTest, ReplaceAll) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* want;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"aaa", "a", "aa", "aaaaaa"},  // the search goes on after the replacement
      {"aaaa", "aa", "b", "bb"},     // left to right, no overlap
      {"abc", "", "x", "abc"},       // empty search text
      {"", "a", "b", ""},
      {"key=secret;key=x", "key=", "", "secret;x"},
      {"abab", "ab", "ba", "baba"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.want) << c.text << " " << c.from << " " << c.to;
}

TEST(EngineUtilitiesTest, StartsAndEndsWith) {
  EXPECT_TRUE(StartsWith("velartc_x", "velartc_"));
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_TRUE(StartsWith("", ""));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT_FALSE(StartsWith("xabc", "abc"));
  EXPECT_TRUE(EndsWith("u1#camera", "#camera"));
  EXPECT_TRUE(EndsWith("abc", ""));
  EXPECT_FALSE(EndsWith("bc", "abc"));
  EXPECT_FALSE(EndsWith("abcx", "abc"));
  // Bytes, not characters: a NUL inside counts.
  EXPECT_TRUE(EndsWith(std::string_view("a\0b", 3), std::string_view("\0b", 2)));
}

TEST(EngineUtilitiesTest, SplitString) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    std::string delimiter;
    V want;
  } cases[] = {
      {"a||b|", "|", {"a", "", "b"}},
      {"abc", "|", {"abc"}},
      {"", "|", {}},
      {"", "", {}},
      {"a|b", "", {"a|b"}},
      {"|", "|", {""}},
      {"|a", "|", {"", "a"}},
      {"a::b::::c", "::", {"a", "b", "", "c"}},
      {"a:b", "::", {"a:b"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitString(c.text, c.delimiter), c.want) << "'" << c.text << "' at '" << c.delimiter << "'";
}

TEST(EngineUtilitiesTest, BoolToString) {
  EXPECT_STREQ(BoolToString(true), "true");
  EXPECT_STREQ(BoolToString(false), "false");
}

// RFC 1321, appendix A.5.
TEST(EngineUtilitiesTest, GenerateMD5OnTheReferenceSuite) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(GenerateMD5(String(c.text)).c_str(), c.digest) << c.text;
    EXPECT_EQ(Md5Hex(c.text), c.digest) << c.text;
  }
}

TEST(EngineUtilitiesTest, GenerateMD5StopsAtTheFirstNul) {
  String text("abc");
  text[1] = '\0';  // "a" then the rest
  EXPECT_STREQ(GenerateMD5(text).c_str(), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(EngineUtilitiesTest, LocalTimeStampShape) {
  const time_t before = time(nullptr);
  const std::string stamp = LocalTimeStamp();
  const time_t after = time(nullptr);
  ASSERT_EQ(stamp.size(), 20u) << stamp;
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[7], '-');
  EXPECT_EQ(stamp[10], 'T');
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19})
    EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp << " at " << i;
  // The seconds part is local time of now.
  tm parsed{};
  ASSERT_NE(strptime(stamp.substr(0, 17).c_str(), "%Y-%m-%dT%H%M%S", &parsed), nullptr) << stamp;
  parsed.tm_isdst = -1;
  const time_t when = mktime(&parsed);
  EXPECT_GE(when, before - 1);
  EXPECT_LE(when, after + 1);
}

TEST(EngineUtilitiesTest, SleepMsWaitsAndResumesAfterASignal) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  SleepMs(0);
  SleepMs(-5);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(20));

  // A signal in the middle does not cut the sleep short.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  const pthread_t sleeper = pthread_self();
  std::thread poke([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    pthread_kill(sleeper, SIGUSR2);
  });
  start = Clock::now();
  SleepMs(200);
  const auto slept = Clock::now() - start;
  poke.join();
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(200));
  EXPECT_LT(slept, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace vela::rtc
