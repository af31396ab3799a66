#include "testing/common/paired_ratio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vela::testing {
namespace {

// Two sides on a clock of their own: a call costs its side's base, times
// 1 + `warm` when the call before it was of the same side (what it left in
// the caches still there; negative: slower).
struct CacheModel {
  double numerator_base;
  double denominator_base;
  double warm;
  double now = 0;
  int last = -1;
  void Call(int side, double base) {
    now += base * (last == side ? 1 + warm : 1);
    last = side;
  }
};

TEST(PairedRatioTest, OrderBalancedRatioCancelsWhatTheOrderDoesToARound) {
  struct Case {
    const char* name;
    double numerator_base, denominator_base, warm;
  } cases[] = {
      {"first side faster, equal costs", 1.0, 1.0, -0.25},
      {"first side faster, numerator twice", 2.0, 1.0, -0.25},
      {"first side slower, numerator half", 0.5, 1.0, 0.2},
      {"no order effect", 1.5, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double expected = c.numerator_base / c.denominator_base;
    CacheModel model{c.numerator_base, c.denominator_base, c.warm};
    auto numerator = [&] { model.Call(0, model.numerator_base); };
    auto denominator = [&] { model.Call(1, model.denominator_base); };
    auto clock = [&] { return model.now; };
    // One call a side and round: each round's first side follows itself
    // (from the second round on), its second side follows the other.
    const PairedRatio balanced = MeasureOrderBalancedRatio(21, 1, numerator, denominator, clock);
    EXPECT_EQ(balanced.rounds, 10);
    EXPECT_EQ(balanced.calls, 2);
    EXPECT_NEAR(balanced.median, expected, 1e-9);
    EXPECT_NEAR(balanced.low_quartile, expected, 1e-9);
    EXPECT_NEAR(balanced.high_quartile, expected, 1e-9);
    // The same rounds one at a time spread over the two orders' modes.
    const PairedRatio single = MeasurePairedRatio(20, 1, numerator, denominator, clock);
    const double apart = std::abs(c.warm) / 2;
    EXPECT_LE(single.low_quartile, expected * (1 - apart) + 1e-9);
    EXPECT_GE(single.high_quartile, expected * (1 + apart) - 1e-9);
  }
}

TEST(PairedRatioTest, SummarizeOrderBalancedPairsTakesRoundsTwoByTwo) {
  // Rounds 0+1 and 2+3 make the ratios 2 / 1 and 6 / 2; the fifth round,
  // alone, is left out.
  const PairedRatio r = SummarizeOrderBalancedPairs({1, 3, 5, 7, 100}, {1, 1, 2, 2, 1}, 4);
  EXPECT_EQ(r.rounds, 2);
  EXPECT_EQ(r.calls, 8);
  EXPECT_DOUBLE_EQ(r.low_quartile, 2);
  EXPECT_DOUBLE_EQ(r.high_quartile, 3);
  EXPECT_DOUBLE_EQ(r.numerator, 6);
  EXPECT_DOUBLE_EQ(r.denominator, 2);
  EXPECT_EQ(SummarizeOrderBalancedPairs({1}, {1}, 1).rounds, 0);
}

}  // namespace
}  // namespace vela::testing
