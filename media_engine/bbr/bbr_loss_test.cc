#include "media_engine/bbr/bbr_loss.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/common/log_lines.h"

namespace vela::media {
namespace bbr_loss_test {
namespace {

using webrtc::Timestamp;

TEST(BbrLossTest, FeedbackCountsSentAndLost) {
  struct Case {
    std::vector<int64_t> acked, lost;
    BbrLossCounts want;
  };
  const Case cases[] = {
      {{10, 14}, {12}, {5, 3}},  // 11 and 13 missing from the feedback count as lost
      {{10, 14}, {}, {2, 0}},   {{}, {3, 4}, {2, 2}},
      {{}, {}, {0, 0}},         {{12, 13}, {10}, {4, 2}},  // the span starts at the first lost
      {{10}, {20}, {1, 0}},                                // a lost packet past the last acked one
      {{30, 10}, {20}, {2, 0}},                            // the last acked below the first lost: never negative
      {{5, 6, 7}, {1}, {7, 4}},
  };
  for (const Case& c : cases) {
    const BbrLossCounts got = CountSentAndLost(c.acked, c.lost);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.acked) << " lost " << ::testing::PrintToString(c.lost) << ": "
                           << got.sent << "/" << got.lost;
  }
}

// A fake-clock run: each row a feedback and the filter's outputs after it.
TEST(BbrLossTest, LossRateFilterOverFeedbacks) {
  struct Step {
    int64_t now_ms, sent, lost;
    double loss_1s, instant, smooth;
    bool burst;
  };
  const Step steps[] = {
      // Fewer than 20 packets: no one-second ratio; lossless: smoothing idle.
      {100, 10, 0, 0, 0, 0, false},
      // 20 packets: ratio 5/20; the first loss after one low-loss feedback
      // is a burst; the smoothing starts from the sample.
      {200, 10, 5, 0.25, 0.5, 0.5, true},
      // Within the second: the ratio stays; 100 ms of smoothing toward 0.
      {300, 10, 0, 0.25, 0, 0.4523967, false},
      // No packets: nothing but the counts moves.
      {400, 0, 0, 0.25, 0, 0.4523967, false},
      // A second later: ratio 2/30; 0.1 is not above 0.1f; 1000 ms of
      // smoothing toward 0.1.
      {1300, 20, 2, 2.0 / 30, 0.1, 0.2295763, false},
      // Loss after two low-loss feedbacks is no burst.
      {1400, 10, 3, 2.0 / 30, 0.3, -1, false},
      {1500, 10, 3, 2.0 / 30, 0.3, -1, true},
  };
  BbrLossRateFilter f;
  EXPECT_EQ(f.instant_loss(), -1);
  EXPECT_EQ(f.smooth_loss(), -1);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now_ms);
    f.Update(s.now_ms, s.sent, s.lost);
    EXPECT_DOUBLE_EQ(f.loss_1s(), s.loss_1s);
    EXPECT_DOUBLE_EQ(f.instant_loss(), s.instant);
    if (s.smooth >= 0) {
      EXPECT_NEAR(f.smooth_loss(), s.smooth, 1e-6);
    }
    EXPECT_GE(f.smooth_loss(), 0);
    EXPECT_EQ(f.burst(), s.burst);
  }
}

// While the value stays at about 0 and no packet is lost the smoothing
// time is dropped: the next loss is taken in with exponent 0 (no step) and
// only the one after it moves the value.
TEST(BbrLossTest, LossRateFilterRestartsItsSmoothingAfterQuiet) {
  BbrLossRateFilter f;
  f.Update(100, 10, 1);  // starts at 0.1
  int64_t t = 100;
  while (f.smooth_loss() > 0.00001f) {
    t += 1000;
    f.Update(t, 10, 0);
    ASSERT_LT(t, 100000);
  }
  f.Update(t + 1000, 10, 0);  // quiet: the smoothing time is dropped
  const double quiet = f.smooth_loss();
  f.Update(t + 2000, 10, 5);
  EXPECT_DOUBLE_EQ(f.smooth_loss(), quiet);
  f.Update(t + 2100, 10, 5);
  EXPECT_GT(f.smooth_loss(), 0.04);
}

// Feedbacks every 200 ms of 25 packets of `size` bytes with `lost` lost.
void Feed(BbrInherentLossEstimator* e, int64_t* now_ms, int size, int lost) {
  std::vector<BbrInherentLossEstimator::Packet> packets;
  for (int i = 0; i < 25; ++i) packets.push_back({(*now_ms - 192 + 8 * i) * 1000, size, i < lost});
  e->Update(packets);
  *now_ms += 200;
}

TEST(BbrLossTest, InherentLossFollowsTheCorrelationOfLossAndRate) {
  // Loss that rises and falls with the rate: correlated, the estimate only
  // falls from then on.
  BbrInherentLossEstimator correlated(true);
  correlated.SetSmoothedLoss(0.3);
  EXPECT_FLOAT_EQ(correlated.Estimate(0), 0.3f);
  int64_t now = 10000;
  for (int i = 0; i < 14 && correlated.correlation() == BbrInherentLossEstimator::kNone; ++i) {
    Feed(&correlated, &now, i % 2 ? 1200 : 400, i % 2 ? 6 : 1);
  }
  ASSERT_EQ(correlated.correlation(), BbrInherentLossEstimator::kCorrelated);
  EXPECT_EQ(correlated.sample_count(), 0u);
  EXPECT_FLOAT_EQ(correlated.Estimate(0), 0.15f);
  EXPECT_EQ(correlated.correlation(), BbrInherentLossEstimator::kCapped);
  correlated.SetSmoothedLoss(0.5);
  EXPECT_FLOAT_EQ(correlated.Estimate(0), 0.15f);
  EXPECT_FLOAT_EQ(correlated.Estimate(2), 0.075f);  // overusing halves it
  correlated.Reset();
  EXPECT_EQ(correlated.correlation(), BbrInherentLossEstimator::kNone);
  EXPECT_FLOAT_EQ(correlated.Estimate(0), 0.0f);  // the smoothed loss went with the reset
  correlated.SetSmoothedLoss(0.95);
  EXPECT_FLOAT_EQ(correlated.Estimate(0), 0.8f);

  // Loss that changes while the rate alternates independently:
  // uncorrelated, the estimate is the smoothed loss.
  BbrInherentLossEstimator uncorrelated(true);
  now = 10000;
  for (int i = 0; i < 20; ++i) Feed(&uncorrelated, &now, i % 2 ? 1200 : 400, (i / 2) % 2 ? 6 : 1);
  EXPECT_EQ(uncorrelated.correlation(), BbrInherentLossEstimator::kUncorrelated);
  EXPECT_GE(uncorrelated.sample_count(), 10u);
  uncorrelated.SetSmoothedLoss(0.25);
  EXPECT_FLOAT_EQ(uncorrelated.Estimate(0), 0.25f);
  EXPECT_FLOAT_EQ(uncorrelated.Estimate(2), 0.125f);

  // Without the strategy bit nothing is sampled.
  BbrInherentLossEstimator disabled(false);
  now = 10000;
  for (int i = 0; i < 20; ++i) Feed(&disabled, &now, i % 2 ? 1200 : 400, i % 2 ? 6 : 1);
  EXPECT_EQ(disabled.sample_count(), 0u);
  EXPECT_EQ(disabled.correlation(), BbrInherentLossEstimator::kNone);
}

// Samples older than 6 s go; a lossless window adds none.
TEST(BbrLossTest, InherentLossSamplesNeedLossAndAge) {
  BbrInherentLossEstimator e(true);
  int64_t now = 10000;
  for (int i = 0; i < 5; ++i) Feed(&e, &now, 1000, 0);
  EXPECT_EQ(e.sample_count(), 0u);
  for (int i = 0; i < 3; ++i) Feed(&e, &now, 1000, 2);
  EXPECT_EQ(e.sample_count(), 3u);
  now += 7000;
  Feed(&e, &now, 1000, 2);  // the window restarts after 3 s: no sample yet
  Feed(&e, &now, 1000, 2);
  EXPECT_EQ(e.sample_count(), 1u);
}

// Sequences of feedbacks on one compensation each, the detection time
// 3000 ms.
TEST(BbrLossTest, LossCompensationGain) {
  struct Step {
    int64_t now_ms;
    double previous_smooth, smooth, instant, loss_1s, inherent;
    double gain;  // 1 / (1 - min(instant, inherent) + 0.01f), 1..5
  };
  struct Sequence {
    const char* what;
    std::vector<Step> steps;
    size_t restarts_logged;
  };
  const Sequence sequences[] = {
      {"from the first feedback",
       {
           {0, -1, 0, 0, 0, 0, 1.0},              // the loss episode starts
           {1000, 0, 0.1, 0.3, 0.1, 0.2, 1.0},    // above 5 %: restarts, logged
           {3999, 0.1, 0.1, 0.3, 0.1, 0.2, 1.0},  // 2999 ms in
           {4000, 0.1, 0.1, 0.3, 0.1, 0.2, 1.2345679},
           {4100, 0.1, 0.1, 0.1, 0.1, 0.2, 1.0989011},  // the smaller of instant and inherent
           {4200, 0.1, 0.1, 0.3, 0.004, 0.2, 1.0},      // one-second loss at most 0.5 %
           {4300, 0.1, 0.1, 0.3, 0.1, 0.04, 1.0},       // inherent below 5 %
           {4400, 0.1, 0.1, 0.3, 0.1, -1, 1.0989011},   // no inherent: the smoothed loss
           {4500, 0.1, 0.9, 0.95, 0.5, 0.9, 5.0},       // at most 5
           {4600, 0.01, 0.2, 0.3, 0.1, 0.2, 1.0},       // rose above 5 % again: restarts
           {7600, 0.2, 0.2, 0.3, 0.1, 0.2, 1.2345679},
       },
       2},
      // The controller updates the gain in PROBE_BW and PROBE_RTT only: loss
      // that rose above 5 % in STARTUP is first seen here, already above, on
      // a clock far from 0. Its episode starts at that first update.
      {"loss above 5 % before the first update",
       {
           {42000000, 0.06, 0.06, 0.1, 0.05, 0.06, 1.0},
           {42002999, 0.06, 0.06, 0.1, 0.05, 0.06, 1.0},
           {42003000, 0.06, 0.06, 0.1, 0.05, 0.06, 1.0 / (1 - 0.06 + 0.01f)},
       },
       0},
  };
  for (const Sequence& q : sequences) {
    SCOPED_TRACE(q.what);
    vela::testing::LineRecorder lines;
    BbrLossCompensation c;
    for (const Step& s : q.steps) {
      const double got = c.Update({Timestamp::Millis(s.now_ms), s.previous_smooth, s.smooth, s.instant, s.loss_1s,
                                   s.inherent, 3000, "PROBE_BW"});
      EXPECT_NEAR(got, s.gain, 1e-7) << s.now_ms;
      EXPECT_EQ(c.gain(), got) << s.now_ms;
    }
    EXPECT_EQ(lines.Count("[bbr] mode:PROBE_BW, reset min loss rate filter, smoothed_loss_rate="), q.restarts_logged);
  }
}

}  // namespace
}  // namespace bbr_loss_test
}  // namespace vela::media
