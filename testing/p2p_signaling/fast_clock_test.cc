/*
 * Pins FastClock from two sides: a table fixes the exact real wait for chosen SDK delays, and a
 * live run compares the clock's progress over a 40 ms sleep with the real clock's.
 */
#include "testing/p2p_signaling/fast_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rtc_base/time_utils.h"

namespace zuv::p2p::testing {
namespace {

TEST(FastClockTest, MapsSdkDelaysToShorterRealWaits) {
  struct Case {
    int factor;
    int delay_ms;
    int real_ms;
  };
  // At factor 100 a delay of 101 gives (101 + 99) / 100 = 2, plus one is 3, and 96000 gives 960 +
  // 1 = 961.
  const Case cases[] = {
      {100, 0, 0}, {100, -5, 0}, {100, 1, 2}, {100, 100, 2}, {100, 101, 3}, {100, 96000, 961},
      {1, 2000, 2001}, {0, 2000, 2001},  // a factor below 1 is 1
  };
  for (const Case& c : cases) {
    FastClock clock(c.factor);
    EXPECT_EQ(clock.ThreadDelayMs(c.delay_ms), c.real_ms) << "factor " << c.factor << ", delay " << c.delay_ms;
  }
}

TEST(FastClockTest, RunsFactorTimesFasterThanRealTime) {
  FastClock clock(50);
  const int64_t real_start = rtc::TimeMillis();
  const int64_t sdk_start = clock.NowMs();
  EXPECT_NEAR(static_cast<double>(sdk_start), static_cast<double>(real_start), 2.0) << "it starts at real time";
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  const int64_t sdk_passed = clock.NowMs() - sdk_start;
  const int64_t real_passed = rtc::TimeMillis() - real_start;
  // real_passed is a difference of whole milliseconds, so it can be off by one; that allows 50 SDK
  // ms either way.
  EXPECT_GE(sdk_passed, 50 * (real_passed - 1));
  EXPECT_LE(sdk_passed, 50 * (real_passed + 1));
  // Finer steps than the factor: two reads a few microseconds apart never
  // differ by a whole factor's milliseconds.
  const int64_t a = clock.NowMs();
  const int64_t b = clock.NowMs();
  EXPECT_LT(b - a, 50);
}

}  // namespace
}  // namespace zuv::p2p::testing
