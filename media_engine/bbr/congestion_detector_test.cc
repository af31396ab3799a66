/*
 * Tables of steps drive a detector through consecutive feedbacks and check the flag after each
 * one. Every step starts from the same quiet input and changes only the fields its case is about,
 * so a row shows which condition tips the decision. Level 2 and level 1 have separate tables
 * because they gather RTT points differently, and a last test follows the rate filter at both
 * levels.
 */
#include "media_engine/bbr/congestion_detector.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "testing/common/log_lines.h"

namespace vela::media {
namespace congestion_detector_test {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// 1 Mbit/s over an RTT floor of 100 ms at gain 2: a threshold of 25000
// bytes. A quiet feedback every 100 ms.
struct Step {
  // Applied on top of the Quiet input for the step's index, so fields it leaves alone keep their
  // quiet values.
  std::function<void(BbrCongestionDetector::Input&)> set;
  bool congestion;
};

// Neither sign of congestion shows here: 10000 bytes are below the threshold of 25000, and an RTT
// of 120 ms is 20 ms above the floor. The 100 ms spacing sets the slopes in the tables: 21 ms more
// RTT per step is 21 / 100 = 0.21.
BbrCongestionDetector::Input Quiet(int i, const std::deque<double>* queue) {
  BbrCongestionDetector::Input in;
  in.now = Timestamp::Millis(10000 + 100 * i);
  in.bandwidth = DataRate::KilobitsPerSec(1000);
  in.data_in_flight = DataSize::Bytes(10000);
  in.min_rtt = TimeDelta::Millis(100);
  in.last_rtt = TimeDelta::Millis(120);
  in.queueing_delays = queue;
  in.feedback_best = DataRate::KilobitsPerSec(900);
  return in;
}

auto Over(bool overusing) {
  return [overusing](BbrCongestionDetector::Input& in) {
    // One byte above the threshold, since the comparison is strict. The RTT stays at 120 ms, which
    // keeps the trend out of the result.
    in.data_in_flight = DataSize::Bytes(25001);
    in.overusing = overusing;
  };
}
// An RTT of `ms` while the estimator overuses.
auto Rtt(int64_t ms, bool overusing = true) {
  return [ms, overusing](BbrCongestionDetector::Input& in) {
    // Data in flight stays at 10000 bytes, so a true result can come from the RTT path only.
    in.last_rtt = TimeDelta::Millis(ms);
    in.overusing = overusing;
  };
}

// One detector lives through all the steps of a row, so an expected flag depends on the steps
// before it; reordering steps changes their meaning.
void RunSteps(int32_t level, const std::deque<double>& queue, const std::vector<Step>& steps) {
  BbrCongestionDetector d(level);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    BbrCongestionDetector::Input in = Quiet(static_cast<int>(i), &queue);
    steps[i].set(in);
    EXPECT_EQ(d.Update(in), steps[i].congestion);
    EXPECT_EQ(d.in_congestion(), steps[i].congestion);
  }
}

TEST(CongestionDetectorTest, LevelTwo) {
  const auto quiet = [](auto&) {};
  // growing has three values in a row above 4 (5, 6, 7), which level 2 asks for; in broken the 1
  // splits the high values into two runs of 2.
  const std::deque<double> growing = {1, 5, 6, 7, 0};
  const std::deque<double> broken = {5, 5, 1, 5, 5};
  struct Run {
    const char* name;
    std::deque<double> queue;
    std::vector<Step> steps;
  };
  // Level 2 needs four stored points, so a trend cannot show before the fourth step. In the 199 ms
  // row the fourth RTT is 299, just short of the 300 that counts as high, and the fit is not tried
  // although the two RTTs before it were high. The last row drops a raised flag through a zero
  // bandwidth.
  const std::vector<Run> runs = {
      {"over the threshold twice while overusing",
       growing,
       {{Over(true), false}, {Over(true), true}, {Over(true), true}, {quiet, false}}},
      {"over the threshold, not overusing", growing, {{Over(false), false}, {Over(false), false}}},
      {"at the threshold",
       growing,
       {{[](auto& in) {
           // Equal to the threshold is not over it, so the count stays 0 through both steps even
           // with the estimator overusing.
           in.data_in_flight = DataSize::Bytes(25000);
           in.overusing = true;
         },
         false},
        {[](auto& in) {
           in.data_in_flight = DataSize::Bytes(25000);
           in.overusing = true;
         },
         false}}},
      {"the downlink's queueing widens the threshold",
       growing,
       {{[](auto& in) {
           // Over runs first and its data in flight is then replaced. The window is 100 ms x 2 +
           // 100 ms = 300 ms, or 37500 bytes at 1 Mbit/s, so 37000 stays below; without the extra
           // 100 ms the second step would be congestion.
           Over(true)(in);
           in.data_in_flight = DataSize::Bytes(37000);
           in.downlink_congestion_delay = TimeDelta::Millis(100);
         },
         false},
        {[](auto& in) {
           Over(true)(in);
           in.data_in_flight = DataSize::Bytes(37000);
           in.downlink_congestion_delay = TimeDelta::Millis(100);
         },
         false}}},
      // The RTT 200 ms and more above the floor over four feedbacks 100 ms
      // apart: a slope of 0.21 is congestion, exactly 0.2 is not.
      {"rising RTT", growing, {{Rtt(300), false}, {Rtt(321), false}, {Rtt(342), false}, {Rtt(363), true}}},
      {"a slope of exactly 0.2", growing, {{Rtt(300), false}, {Rtt(320), false}, {Rtt(340), false}, {Rtt(360), false}}},
      {"rising RTT without a growing queue",
       broken,
       {{Rtt(300), false}, {Rtt(321), false}, {Rtt(342), false}, {Rtt(363), false}}},
      {"rising RTT, not overusing",
       growing,
       {{Rtt(300, false), false}, {Rtt(321, false), false}, {Rtt(342, false), false}, {Rtt(363, false), false}}},
      {"an RTT 199 ms above the floor",
       growing,
       {{Rtt(299), false}, {Rtt(320), false}, {Rtt(341), false}, {Rtt(299), false}}},
      // Loss above 0.1 and above the inherent loss while the RTT is high.
      {"lossy and overusing",
       broken,
       {{Rtt(300), false},
        {Rtt(300), false},
        {Rtt(300), false},
        {[](auto& in) {
           // The RTTs are flat and the queue is broken, so the slope cannot give true; the loss of
           // 0.15, above both 0.1 and 0.05, does. It is set on the fourth step because RisingRtt
           // is not called with fewer points.
           Rtt(300)(in);
           in.smooth_loss = 0.15;
           in.inherent_loss = 0.05;
         },
         true}}},
      {"lossy, but the loss is inherent",
       broken,
       {{Rtt(300), false},
        {Rtt(300), false},
        {Rtt(300), false},
        {[](auto& in) {
           // The loss has to exceed the inherent loss, and 0.15 does not exceed 0.15. The decision
           // falls to the slope, which is 0.
           Rtt(300)(in);
           in.smooth_loss = 0.15;
           in.inherent_loss = 0.15;
         },
         false}}},
      {"no bandwidth clears",
       growing,
       {{Over(true), false}, {Over(true), true}, {[](auto& in) { in.bandwidth = DataRate::Zero(); }, false}}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    RunSteps(2, run.queue, run.steps);
  }
}

TEST(CongestionDetectorTest, OtherLevelsFollowOneTrend) {
  const auto quiet = [](auto&) {};
  // An empty queue would block a slope decision at level 2; other levels do not look at it.
  const std::deque<double> none;
  struct Run {
    const char* name;
    std::vector<Step> steps;
  };
  // In the restart row the first four flat RTTs use up one trend, and the next four (321 to 384)
  // form a second one with a slope of 0.21. In the low RTT row the quiet step empties the points,
  // so 342 and 363 are only the first two of a new trend.
  const std::vector<Run> runs = {
      // Four entries of a trend; no queue growth is needed.
      {"rising", {{Rtt(300), false}, {Rtt(321), false}, {Rtt(342), false}, {Rtt(363), true}}},
      {"rising without the estimator",
       {{Rtt(300, false), false}, {Rtt(321, false), false}, {Rtt(342, false), false}, {Rtt(363, false), true}}},
      {"a trend restarts after its decision",
       {{Rtt(300), false},
        {Rtt(300), false},
        {Rtt(300), false},
        {Rtt(300), false},
        {Rtt(321), false},
        {Rtt(342), false},
        {Rtt(363), false},
        {Rtt(384), true}}},
      {"a low RTT drops the trend",
       {{Rtt(300), false}, {Rtt(321), false}, {quiet, false}, {Rtt(342), false}, {Rtt(363), false}}},
      {"lossy while overusing",
       {{Rtt(300), false},
        {Rtt(300), false},
        {Rtt(300), false},
        {[](auto& in) {
           // inherent_loss keeps its default of 0, so 0.15 passes both loss conditions although
           // the RTT is flat.
           Rtt(300)(in);
           in.smooth_loss = 0.15;
         },
         true}}},
      {"over the threshold twice while overusing", {{Over(true), false}, {Over(true), true}}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    RunSteps(1, none, run.steps);
  }
}

// While congestion builds the feedback records fill a maximum filter of 5;
// a feedback with neither clears it.
TEST(CongestionDetectorTest, RateFilterWhileCongestionBuilds) {
  for (int32_t level : {1, 2}) {
    SCOPED_TRACE(level);
    vela::testing::LineRecorder lines;
    const std::deque<double> none;
    BbrCongestionDetector d(level);
    const int64_t records[] = {900, 800, 700};
    int i = 0;
    for (int64_t kbps : records) {
      BbrCongestionDetector::Input in = Quiet(i++, &none);
      // Over the threshold without overuse: enough to feed the filter at both levels, but never
      // congestion.
      Over(false)(in);
      in.feedback_best = DataRate::KilobitsPerSec(kbps);
      d.Update(in);
    }
    EXPECT_EQ(d.rate_best(), DataRate::KilobitsPerSec(900));
    // The second-best is 700 and not 800, so it is not simply the second largest record; code that
    // falls back to it must not assume that.
    EXPECT_EQ(d.rate_second_best(), DataRate::KilobitsPerSec(700));
    EXPECT_EQ(d.threshold(), DataSize::Bytes(25000));
    EXPECT_EQ(d.over_threshold_count(), 3);
    // Only the branch for other levels logs this line, once per feedback that feeds the filter.
    EXPECT_EQ(lines.Count("[bbr] maybe congestion."), level == 2 ? 0u : 3u);
    // The quiet feedback is neither over the threshold nor overusing and has no trend running, so
    // it empties the filter and resets the count at both levels.
    d.Update(Quiet(i++, &none));
    EXPECT_EQ(d.rate_best(), DataRate::Zero());
    EXPECT_EQ(d.over_threshold_count(), 0);
  }
}

}  // namespace
}  // namespace congestion_detector_test
}  // namespace vela::media
