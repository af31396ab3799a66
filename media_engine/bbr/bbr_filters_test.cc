/*
 * Hand-worked tables drive a windowed maximum filter and a line fit, and the results are compared
 * with the expected figures. Rows of one filter run go in order into the same instance, so an
 * expected estimate depends on the samples before it, while each line fit stands alone. A separate
 * test counts the lines the filter logs.
 */
#include "media_engine/bbr/bbr_filters.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/common/log_lines.h"

namespace vela::media {
namespace bbr_filters_test {
namespace {

using webrtc::DataRate;

DataRate Kbps(int64_t kbps) { return DataRate::KilobitsPerSec(kbps); }

// Each row: a sample at {round, phase}, then the three estimates.
TEST(BbrFiltersTest, MaxFilterAgesOnTheSmallerOfItsTwoTimeBases) {
  struct Step {
    int64_t kbps, round, phase;
    int64_t best, second, third;
  };
  struct Run {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Run> runs = {
      {"windowed maximum",
       {{1000, 0, 0, 1000, 1000, 1000},
        {800, 3, 3, 1000, 800, 800},  // the second older than a quarter window
        {600, 6, 6, 1000, 800, 800},
        {600, 9, 9, 1000, 800, 600},     // the third older than half a window
        {500, 11, 11, 800, 600, 500}}},  // the best older than the window
      {"the round count alone does not expire",
       {{1000, 0, 0, 1000, 1000, 1000},
        {500, 20, 0, 1000, 1000, 1000},
        {500, 40, 0, 1000, 1000, 1000},
        {400, 41, 11, 400, 400, 400}}},
      {"the phase count alone does not expire",
       {{1000, 0, 0, 1000, 1000, 1000}, {500, 0, 30, 1000, 1000, 1000}, {500, 11, 31, 500, 500, 500}}},
      {"a larger sample resets", {{500, 0, 0, 500, 500, 500}, {700, 1, 1, 700, 700, 700}}},
      {"the best lasts a whole window", {{1000, 0, 0, 1000, 1000, 1000}, {500, 10, 10, 1000, 500, 500}}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    // A fresh filter keeps one run's samples out of the next. An age must exceed its limit (2.5, 5
    // or 10 here): in the first run the sample at 11 drops the 1000 taken at 0, and 800 and 600
    // each move up a place.
    BbrMaxFilter f(10);
    for (const Step& s : run.steps) {
      SCOPED_TRACE(s.kbps);
      f.Update(Kbps(s.kbps), {s.round, s.phase});
      EXPECT_EQ(f.GetBest(), Kbps(s.best));
      EXPECT_EQ(f.GetSecondBest(), Kbps(s.second));
      EXPECT_EQ(f.GetThirdBest(), Kbps(s.third));
    }
  }
}

TEST(BbrFiltersTest, MaxFilterLogsADisagreementOncePerTime) {
  vela::testing::LineRecorder lines;
  BbrMaxFilter f(10);
  f.Update(Kbps(1000), {0, 0});
  // The round age of 20 is past the window but the phase age is 0, so the two disagree.
  f.Update(Kbps(900), {20, 0});
  f.Update(Kbps(900), {20, 0});
  EXPECT_EQ(lines.Count("[bbr] timeout mismatch, diff1=20, diff2=0, time1=20, time2=0, to=10"), 1u);
  // At a new time the ages, 21 and 1, still disagree; the count below includes the earlier line.
  f.Update(Kbps(900), {21, 1});
  EXPECT_EQ(lines.Count("[bbr] timeout mismatch"), 2u);
  f.Reset(Kbps(300), {21, 1});
  EXPECT_EQ(f.GetBest(), Kbps(300));
  EXPECT_EQ(f.GetThirdBest(), Kbps(300));
  // Both ages count from the reset, 4 and 4, so they agree and nothing is logged.
  f.Update(Kbps(200), {25, 5});
  EXPECT_EQ(lines.Count("[bbr] timeout mismatch"), 2u);
  EXPECT_EQ(f.GetBest(), Kbps(300));
}

TEST(BbrFiltersTest, LeastSquaresAboutWholeNumberMeans) {
  struct Case {
    std::vector<std::pair<double, double>> points;
    // Empty when no slope exists: points that share one x have zero spread to divide by.
    std::optional<BbrLineFit> want;
  };
  const Case cases[] = {
      {{{0, 0}, {1, 1}, {2, 2}}, BbrLineFit{1, 0}},
      // Means 0 and 1 (1/2 and 3/2 truncated): slope 2, intercept 1, where
      // exact means would give 3 and 0.
      {{{0, 0}, {1, 3}}, BbrLineFit{2, 1}},
      {{{0, 10}, {2, 6}, {4, 2}}, BbrLineFit{-2, 10}},
      {{{0, 5}, {10, 5}, {20, 5}}, BbrLineFit{0, 5}},
      {{{0, 100}, {10, 102}, {20, 104}, {30, 106}}, BbrLineFit{0.2, 100}},
      {{{3, 1}}, std::nullopt},
      {{}, std::nullopt},
      {{{3, 1}, {3, 2}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.points));
    const std::optional<BbrLineFit> got = FitBbrLine(c.points);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both are empty here, so neither may be dereferenced.
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->slope, c.want->slope);
    EXPECT_DOUBLE_EQ(got->intercept, c.want->intercept);
  }
}

}  // namespace
}  // namespace bbr_filters_test
}  // namespace vela::media
