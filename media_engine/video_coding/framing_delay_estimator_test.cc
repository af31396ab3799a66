#include "media_engine/video_coding/framing_delay_estimator.h"

#include <stdint.h>

#include <limits>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "system_wrappers/include/clock.h"

namespace vela::media {
// Named, not anonymous: the module's test sources may share a unity unit.
namespace framing_delay_estimator_test {

struct WindowCase {
  const char* name;
  // Runs of (count, value) added in order, 1 ms apart.
  std::vector<std::pair<int, int64_t>> runs;
  int64_t average;
  size_t size;
};

TEST(FramingDelayEstimatorTest, AverageIsTheTruncatedMeanOfTheLast201Samples) {
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
  const WindowCase cases[] = {
      {"none", {}, 0, 0},
      {"one", {{1, 7}}, 7, 1},
      {"truncated", {{1, 1}, {1, 2}}, 1, 2},
      {"negative truncated toward zero", {{1, -1}, {1, -2}}, -1, 2},
      // 200 x 10 + 211 over 201; the first 50 tens left the window.
      {"250 tens then 211", {{250, 10}, {1, 211}}, 11, 201},
      // The oldest leaves only once 201 are held.
      {"exactly 201", {{1, 1000}, {200, 0}}, 4, 201},
      {"202nd drops the first", {{1, 1000}, {201, 0}}, 0, 201},
      // A 32-bit sum wraps after two of these.
      {"201 near 2^31", {{201, kMax32}}, kMax32, 201},
      {"near -2^31", {{201, kMin32}}, kMin32, 201},
      {"large ones leave the sum", {{300, kMax32}, {201, 3}}, 3, 201},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::SimulatedClock clock(1000000);
    FramingDelayEstimator estimator(&clock);
    for (const auto& [count, value] : c.runs) {
      for (int i = 0; i < count; ++i) {
        clock.AdvanceTimeMilliseconds(1);
        estimator.AddSample(value);
      }
    }
    EXPECT_EQ(estimator.GetAverage(), c.average);
    EXPECT_EQ(estimator.size(), c.size);
  }
}

TEST(FramingDelayEstimatorTest, ASampleMoreThan180SecondsAfterTheLastStartsAFreshWindow) {
  struct Case {
    int64_t gap_ms;
    bool purged;
  };
  for (const Case c : {Case{180000, false}, Case{180001, true}, Case{10 * 60 * 1000, true}}) {
    SCOPED_TRACE(c.gap_ms);
    webrtc::SimulatedClock clock(5000);
    FramingDelayEstimator estimator(&clock);
    for (int i = 0; i < 30; ++i) {
      clock.AdvanceTimeMilliseconds(33);
      estimator.AddSample(20);
    }
    base::CapturingLogSink sink;
    {
      base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
      clock.AdvanceTimeMilliseconds(c.gap_ms);
      estimator.AddSample(80);
    }
    const auto lines = sink.LinesContaining("purge old samples due to updated timeout, buffer size ");
    if (c.purged) {
      EXPECT_EQ(estimator.GetAverage(), 80);
      EXPECT_EQ(estimator.size(), 1u);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("buffer size 30"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(estimator.GetAverage(), (30 * 20 + 80) / 31);
      EXPECT_EQ(estimator.size(), 31u);
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(FramingDelayEstimatorTest, TheTimeoutCountsFromTheLastSampleNotTheFirst) {
  webrtc::SimulatedClock clock(0);
  FramingDelayEstimator estimator(&clock);
  // Construction starts the timeout: the first sample after a long wait
  // purges nothing but an empty window.
  clock.AdvanceTimeMilliseconds(200000);
  estimator.AddSample(40);
  // Samples every 100 s keep the window although the first is far older.
  for (int i = 0; i < 5; ++i) {
    clock.AdvanceTimeMilliseconds(100000);
    estimator.AddSample(10);
  }
  EXPECT_EQ(estimator.size(), 6u);
  EXPECT_EQ(estimator.GetAverage(), (40 + 5 * 10) / 6);
  // Reading the average does not refresh the timeout.
  clock.AdvanceTimeMilliseconds(179000);
  EXPECT_EQ(estimator.GetAverage(), 15);
  clock.AdvanceTimeMilliseconds(1001);
  estimator.AddSample(9);
  EXPECT_EQ(estimator.size(), 1u);
  EXPECT_EQ(estimator.GetAverage(), 9);
  // The purged window then fills again from that sample.
  clock.AdvanceTimeMilliseconds(1);
  estimator.AddSample(11);
  EXPECT_EQ(estimator.GetAverage(), 10);
}

}  // namespace framing_delay_estimator_test
}  // namespace vela::media
