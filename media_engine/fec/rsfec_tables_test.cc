// The protection tables: loss index and level edges, the reference rows of
// the three classes, class 2 against its binomial rule (computed here another
// way, in log space), and the shape of the interpolated classes.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>

#include "media_engine/fec/rsfec_tables.h"

namespace vela::fec {
namespace {

TEST(RsFecTablesTest, LossIndexLevelAndCap) {
  struct LossCase {
    double loss;
    int index;
  };
  // 0.01f lies below 0.01 and 0.10f above 0.1 (single-precision thresholds).
  const LossCase loss_cases[] = {{0.0, 0},  {0.0099, 0}, {0.01, 1}, {0.0999, 4}, {0.1, 4},
                                 {0.1001, 5}, {0.12, 5},  {0.89, 20}, {0.95, 20}, {1.0, 20}};
  for (const LossCase& c : loss_cases) EXPECT_EQ(RsFecLossIndex(c.loss), c.index) << c.loss;

  struct LevelCase {
    int64_t rtt;
    double loss;
    int level, max_source;
  };
  const LevelCase level_cases[] = {
      {149, 0.12, 5, 64},  {150, 0.12, 26, 64}, {299, 0.12, 26, 64}, {300, 0.12, 47, 64},
      {-5, 0.0, 0, 64},    {0, 0.95, 20, 16},   {200, 0.95, 41, 14}, {5000, 0.95, 62, 12},
      {100, 0.84, 19, 35}, {200, 0.76, 39, 44}, {400, 0.65, 58, 55},
  };
  for (const LevelCase& c : level_cases) {
    const RsFecLevel level = GetRsFecLevel(c.rtt, c.loss);
    EXPECT_EQ(level.level, c.level) << c.rtt << " ms, " << c.loss;
    EXPECT_EQ(level.max_source_packets, c.max_source) << c.rtt << " ms, " << c.loss;
  }
  EXPECT_EQ(kRsFecKeyFrameRttOffset, 150);

  struct CapCase {
    int kbps, cap;
  };
  const CapCase cap_cases[] = {{50, 100}, {100, 100}, {101, 100}, {104, 101}, {500, 200}, {2500, 700}, {9000, 700}};
  for (const CapCase& c : cap_cases) EXPECT_EQ(RsFecOverheadCap(c.kbps), c.cap) << c.kbps;
}

TEST(RsFecTablesTest, ReferenceRowsAndEdges) {
  const int ks[7] = {1, 2, 4, 8, 16, 32, 64};
  struct Row {
    int cls, index;
    int values[7];
  };
  const Row rows[] = {
      {0, 5, {0, 0, 0, 0, 1, 1, 1}},         {0, 10, {3, 4, 5, 6, 7, 8, 10}},
      {0, 15, {12, 14, 17, 22, 29, 40, 60}}, {0, 20, {61, 79, 107, 153, 233, 224, 192}},
      {1, 5, {1, 2, 2, 2, 3, 3, 4}},         {1, 10, {5, 6, 7, 9, 12, 16, 23}},
      {1, 15, {14, 17, 22, 30, 42, 64, 102}}, {1, 20, {63, 83, 114, 167, 240, 224, 192}},
      {2, 0, {1, 1, 1, 2, 2, 3, 4}},         {2, 10, {7, 9, 12, 18, 27, 43, 72}},
      {2, 20, {65, 87, 122, 182, 240, 224, 192}},
  };
  for (const Row& r : rows)
    for (int c = 0; c < 7; ++c)
      EXPECT_EQ(GetRsFecNumber(r.index + 21 * r.cls, ks[c]), r.values[c])
          << "class " << r.cls << " index " << r.index << " k " << ks[c];
  for (int k = 1; k <= 64; ++k) {
    for (int index = 0; index <= 4; ++index) EXPECT_EQ(GetRsFecNumber(index, k), 0) << index << "," << k;
    EXPECT_EQ(GetRsFecNumber(21, k), 0) << k;
  }
  struct NumberCase {
    int level, k, m;
  };
  // (42 + 4, k = 1): three losses of three at 0.1 happen with probability
  // exactly 1/1000, which the rule accepts.
  const NumberCase number_cases[] = {{47, 4, 5}, {-1, 10, 0}, {46, 1, 2}, {62, 64, 192}, {62, 200, 192}, {62, 0, 0}};
  for (const NumberCase& c : number_cases) EXPECT_EQ(GetRsFecNumber(c.level, c.k), c.m) << c.level << "," << c.k;
}

// P(more than m losses among n), each lost with probability p, summed in
// log space from lgamma: an independent route to the rule.
double Tail(int n, int m, double p) {
  double sum = 0;
  for (int i = m + 1; i <= n; ++i)
    sum += exp(lgamma(n + 1.0) - lgamma(i + 1.0) - lgamma(n - i + 1.0) + i * log(p) + (n - i) * log1p(-p));
  return sum;
}

TEST(RsFecTablesTest, ClassTwoFollowsTheBinomialRule) {
  const double thresholds[21] = {0.01, 0.03, 0.05, 0.07, 0.10, 0.15, 0.20, 0.25, 0.30, 0.35, 0.40,
                                 0.45, 0.50, 0.55, 0.60, 0.65, 0.70, 0.75, 0.80, 0.85, 0.90};
  for (int index = 0; index < 21; ++index) {
    for (int k = 1; k <= 64; ++k) {
      const int m = GetRsFecNumber(42 + index, k);
      ASSERT_GE(m, 0);
      ASSERT_LE(m, 256 - k);
      const double p = thresholds[index];
      // Cases within a relative 1e-6 of the bound are the exact arithmetic's
      // (one is pinned above); the others are decided here.
      auto near = [](double t) { return fabs(t - 1e-3) < 1e-9; };
      if (m < 256 - k) {
        const double t = Tail(k + m, m, p);
        if (!near(t)) {
          EXPECT_LE(t, 1e-3) << "index " << index << " k " << k << " m " << m;
        }
      }
      if (m > 0) {
        const double t = Tail(k + m - 1, m - 1, p);
        if (!near(t)) {
          EXPECT_GT(t, 1e-3) << "index " << index << " k " << k << " m-1 " << m - 1;
        }
      }
    }
  }
}

// Classes 0 and 1: under class 2 and 256 - k, rising with the loss index,
// and with k until the 256 - k bound takes over.
TEST(RsFecTablesTest, InterpolatedClassesKeepTheirShape) {
  for (int cls = 0; cls < 3; ++cls) {
    for (int index = 0; index < 21; ++index) {
      for (int k = 1; k <= 64; ++k) {
        const int m = GetRsFecNumber(index + 21 * cls, k);
        SCOPED_TRACE(::testing::Message() << "class " << cls << " index " << index << " k " << k);
        EXPECT_LE(m, GetRsFecNumber(index + 42, k));
        EXPECT_LE(m, 256 - k);
        if (index > 0) {
          EXPECT_GE(m, GetRsFecNumber(index - 1 + 21 * cls, k));
        }
        if (k > 1) {
          EXPECT_GE(m, std::min(GetRsFecNumber(index + 21 * cls, k - 1), 256 - k));
        }
        if (cls == 1) {
          EXPECT_GE(m, GetRsFecNumber(index, k));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vela::fec
