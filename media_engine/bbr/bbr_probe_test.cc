/*
 * Checks the probe decisions with tables of cases, each run through one of the pure functions. The
 * state table starts every row from one input that meets all the conditions and changes only what
 * the row names, so a failure points to a single condition. The offset table also counts log
 * lines, and the raising table builds its histories in Mbit/s, oldest first.
 */
#include "media_engine/bbr/bbr_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "testing/common/log_lines.h"

namespace vela::media {
namespace bbr_probe_test {
namespace {

using webrtc::DataRate;

DataRate Kbps(int64_t kbps) { return DataRate::KilobitsPerSec(kbps); }

TEST(BbrProbeTest, LossIsInherent) {
  struct Case {
    double smooth, inherent;
    bool heavy, want;
  };
  // The rows cover both parts of the test. A gap of 0.005 passes and 0.015 fails; a loss of 0.21
  // passes only with the heavy flag. The last row shows that the flag waives just the 0.2 limit:
  // 0.5 against 0.2 is still too far apart.
  const Case cases[] = {
      {0.1, 0.105, false, true},  {0.1, 0.115, false, false}, {0.2, 0.2, false, true},
      {0.21, 0.21, false, false}, {0.21, 0.21, true, true},   {0.5, 0.2, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BbrLossIsInherent(c.smooth, c.inherent, c.heavy), c.want) << c.smooth << " " << c.inherent;
  }
}

// From each state, the conditions that keep it and those that leave it.
TEST(BbrProbeTest, ProbeStateTransitions) {
  using S = BbrProbeState;
  struct Case {
    const char* name;
    S from;
    // Edits the input after the shared values are filled in, so an empty function means the row
    // runs on those values unchanged.
    std::function<void(BbrProbeInput&)> set;
    S want;
  };
  const std::vector<Case> cases = {
      {"probing reaches the maximum", S::kProbing, [](auto&) {}, S::kStable},
      {"probing, four rounds without gain", S::kProbing,
       [](auto& in) {
         // 1500 lies between the working rate of 1000 and the maximum of 2000, so the count of
         // rounds alone decides this row and the next.
         in.bandwidth = Kbps(1500);
         in.rounds_without_gain = 4;
       },
       S::kStable},
      {"probing, three rounds without gain", S::kProbing,
       [](auto& in) {
         in.bandwidth = Kbps(1500);
         in.rounds_without_gain = 3;
       },
       S::kProbing},
      {"probing below the working rate", S::kProbing, [](auto& in) { in.bandwidth = Kbps(900); }, S::kProbing},
      {"probing in congestion", S::kProbing, [](auto& in) { in.in_congestion = true; }, S::kProbing},
      {"probing with loss not inherent", S::kProbing, [](auto& in) { in.loss_inherent = false; }, S::kProbing},
      {"probing in PROBE_RTT", S::kProbing, [](auto& in) { in.mode = BbrMode::kProbeRtt; }, S::kProbing},
      {"probing without a maximum", S::kProbing,
       [](auto& in) {
         // With no maximum the comparison against zero holds, and a bandwidth equal to the working
         // rate is enough to become stable without any rounds lost.
         in.max_rate = DataRate::Zero();
         in.bandwidth = Kbps(1000);
       },
       S::kStable},
      {"checking reaches the working rate and the maximum", S::kChecking, [](auto&) {}, S::kStable},
      {"checking in PROBE_RTT stays", S::kChecking, [](auto& in) { in.mode = BbrMode::kProbeRtt; }, S::kChecking},
      {"checking below the maximum, gaining", S::kChecking, [](auto& in) { in.best_estimate = Kbps(1500); },
       S::kChecking},
      {"checking below the maximum, four rounds", S::kChecking,
       [](auto& in) {
         // Checking compares `best_estimate` where probing compares `bandwidth`, so these rows
         // lower the estimate and leave the bandwidth at 2000.
         in.best_estimate = Kbps(1500);
         in.rounds_without_gain = 4;
       },
       S::kStable},
      {"checking below the working rate, gaining", S::kChecking, [](auto& in) { in.best_estimate = Kbps(900); },
       S::kChecking},
      {"checking below the working rate, four rounds", S::kChecking,
       [](auto& in) {
         // Below the working rate the fourth round without gain ends checking in probing, while at
         // 1500 in the row further up it ends in stable.
         in.best_estimate = Kbps(900);
         in.rounds_without_gain = 4;
       },
       S::kProbing},
      {"checking in congestion", S::kChecking, [](auto& in) { in.in_congestion = true; }, S::kProbing},
      {"checking with loss not inherent", S::kChecking, [](auto& in) { in.loss_inherent = false; }, S::kProbing},
      {"stable stays", S::kStable, [](auto& in) { in.bandwidth = in.best_estimate = Kbps(10); }, S::kStable},
      {"stable with a check pending", S::kStable, [](auto& in) { in.pending_check = true; }, S::kChecking},
      {"stable with a check pending in PROBE_RTT", S::kStable,
       [](auto& in) {
         // A pending check starts only in PROBE_BW; in PROBE_RTT the state stays stable and the
         // flag, being part of a const input, is left as it was.
         in.pending_check = true;
         in.mode = BbrMode::kProbeRtt;
       },
       S::kStable},
      {"stable in congestion", S::kStable, [](auto& in) { in.in_congestion = true; }, S::kProbing},
      {"stable with loss not inherent", S::kStable, [](auto& in) { in.loss_inherent = false; }, S::kProbing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BbrProbeInput in;
    in.state = c.from;
    // These rates, with the struct's defaults of PROBE_BW, no congestion and inherent loss, lead
    // from probing or checking straight to stable. They must be set before `set` runs, or they
    // would overwrite the row's changes.
    in.bandwidth = Kbps(2000);
    in.best_estimate = Kbps(2000);
    in.working_rate = Kbps(1000);
    in.max_rate = Kbps(2000);
    c.set(in);
    EXPECT_EQ(NextBbrProbeState(in), c.want);
  }
}

TEST(BbrProbeTest, PacingGainOffsetAdapts) {
  struct Case {
    double current, min, max;
    // In bit/s rather than kbit/s, so that rows can sit on either side of the limit: 300000 gives
    // the maximum offset, 300001 depends on the two flags.
    int64_t bps;
    bool raising, alr;
    double want;
  };
  const Case cases[] = {
      {0.1, 0.1, 0.25, 300000, false, false, 0.25},  // at most 300 kbit/s: the maximum
      {0.1, 0.1, 0.25, 300001, false, false, 0.1},
      {0.1, 0.1, 0.25, 300001, true, false, 0.25},
      {0.1, 0.1, 0.25, 300001, false, true, 0.25},
      {0.25, 0.1, 0.25, 1000000, false, false, 0.1},
      {0.25, 0.1, 0.25, 1000000, true, true, 0.25},
      {0.2, 0.2, 0.2, 100000, true, false, 0.2},  // equal offsets never change
      {0.2, 0.2, 0.2, 1000000, false, false, 0.2},
  };
  for (const Case& c : cases) {
    // One recorder per row, as the count below is about a single call.
    vela::testing::LineRecorder lines;
    // Exact comparison of doubles works here because the function returns one of its arguments
    // without arithmetic.
    EXPECT_EQ(NextBbrPacingGainOffset(c.current, c.min, c.max, DataRate::BitsPerSec(c.bps), c.raising, c.alr), c.want)
        << c.current << " " << c.bps << " " << c.raising << c.alr;
    // A line is logged only on a change: the first row goes from 0.1 to 0.25 and expects one, the
    // second stays at 0.1 and expects none.
    EXPECT_EQ(lines.Count("[bbr] pacing_gain_offset changes to "), c.want != c.current ? 1u : 0u);
  }
}

// The default rates give a delivery ratio of 1, so rows without the ratio test need to name only
// the bandwidth.
BbrRoundResult Result(double mbps, double sending_mbps = 1, double delivery_mbps = 1) {
  // Rounding keeps a product such as 0.81 * 1e6 from being cut to one bit per second less, which
  // could move a ratio across its threshold.
  return {DataRate::BitsPerSec(std::llround(mbps * 1e6)), DataRate::BitsPerSec(std::llround(sending_mbps * 1e6)),
          DataRate::BitsPerSec(std::llround(delivery_mbps * 1e6))};
}

TEST(BbrProbeTest, RaisingNeedsFourNonFallingResults) {
  struct Case {
    const char* name;
    std::deque<BbrRoundResult> history;
    bool ratio_test;
    bool raising, bandwidth_raising;
  };
  // The fifth result from the end is ignored, so the fall from 2.0 to 1.0 does no harm. In the
  // ratio rows, 0.8, 0.8 and 0.78 average about 0.793 and fail. In the capped row 0.4, 0.95 and
  // 3.0 count as 0.4, 0.95 and 1, about 0.783; uncapped they would average 1.45 and pass.
  const std::vector<Case> cases = {
      {"1.0 1.2 1.2 1.5", {Result(1.0), Result(1.2), Result(1.2), Result(1.5)}, false, true, true},
      {"1.0 1.3 1.2 1.5", {Result(1.0), Result(1.3), Result(1.2), Result(1.5)}, false, false, false},
      {"three", {Result(1.0), Result(1.2), Result(1.5)}, false, false, false},
      {"the last four of five", {Result(2.0), Result(1.0), Result(1.2), Result(1.2), Result(1.5)}, false, true, true},
      // Ratios of delivery to sending rate: the newest at least 0.88, the
      // others at least 0.8 on average, each at most 1.
      {"delivered as sent",
       {Result(1.0, 1, 0.81), Result(1.2, 1, 0.81), Result(1.2, 1, 0.81), Result(1.5, 1, 0.88)},
       true,
       true,
       true},
      {"the newest short",
       {Result(1.0, 1, 1), Result(1.2, 1, 1), Result(1.2, 1, 1), Result(1.5, 1, 0.87)},
       true,
       true,
       false},
      {"the others short on average",
       {Result(1.0, 1, 0.8), Result(1.2, 1, 0.8), Result(1.2, 1, 0.78), Result(1.5, 1, 1)},
       true,
       true,
       false},
      {"a ratio above 1 capped",
       {Result(1.0, 1, 0.4), Result(1.2, 1, 0.95), Result(1.2, 1, 3.0), Result(1.5, 1, 1)},
       true,
       true,
       false},
      {"falling, ratios good", {Result(1.5), Result(1.2), Result(1.2), Result(1.0)}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BbrRaising got = CheckBbrRaising(c.history, c.ratio_test);
    // Checked apart from the second flag, since a failed ratio test clears only
    // `bandwidth_raising` and leaves `raising` set.
    EXPECT_EQ(got.raising, c.raising);
    EXPECT_EQ(got.bandwidth_raising, c.bandwidth_raising);
  }
}

}  // namespace
}  // namespace bbr_probe_test
}  // namespace vela::media
