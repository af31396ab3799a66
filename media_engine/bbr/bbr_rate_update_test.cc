/*
 * Runs the rate update on one shared model state, changed a little by each row, and compares the
 * target, the estimates and the pacer's windows with numbers worked out by hand. Settings come
 * from an empty trial string and a default config, and a row may change them too. The relations
 * that hold for all rows, such as the window being a quarter of the RTT, are checked in the common
 * loop. A second test covers the loss-adjusted maximum alone.
 */
#include "media_engine/bbr/bbr_rate_update.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "media_engine/api/mvx_config_sections.h"

namespace vela::media {
namespace bbr_rate_update_test {
namespace {

using webrtc::DataRate;
using webrtc::TimeDelta;
using webrtc::Timestamp;

DataRate Bps(int64_t bps) { return DataRate::BitsPerSec(bps); }

webrtc::TargetRateConstraints Limits(std::optional<int64_t> min_bps, std::optional<int64_t> max_bps) {
  // An absent argument leaves its limit unset, which is different from a limit of zero.
  webrtc::TargetRateConstraints c;
  if (min_bps) c.min_data_rate = Bps(*min_bps);
  if (max_bps) c.max_data_rate = Bps(*max_bps);
  return c;
}

// 1 Mbit/s over 100 ms, pacing at 1.25 Mbit/s, the section's default
// encoder gain 0.95 (0.9 in PROBE_RTT).
BbrRateState Base() {
  // Pacing above the bandwidth leaves room for the gain, so the plain target is 0.95 * 1000000 =
  // 950000 and is not cut by the pacing rate.
  BbrRateState s;
  s.at = Timestamp::Seconds(10);
  s.bandwidth = Bps(1000000);
  s.best_estimate = Bps(1000000);
  s.min_rtt = TimeDelta::Millis(100);
  s.pacing_rate = Bps(1250000);
  s.mode = BbrMode::kProbeBw;
  s.inherent_loss = 0.125f;
  s.loss_compensate_gain = 1.0;
  s.bw_usage_state = 1;
  s.working_rate = Bps(2000000);
  return s;
}

TEST(BbrRateUpdateTest, TargetPacerAndPaddingFromTheModel) {
  struct Case {
    const char* name;
    std::function<void(BbrRateState&, BbrSettings&)> set;
    // The first three are in bit/s, the two windows in bytes. `estimate` and `info_target` differ
    // only in the PROBE_RTT and DRAIN rows where the target takes the estimate's place.
    int64_t target, estimate, info_target, data_window, pad_window;
  };
  // At 1.25 Mbit/s a 25 ms window holds 3906 bytes.
  const std::vector<Case> cases = {
      {"plain", [](auto&, auto&) {}, 950000, 1000000, 1000000, 3906, 0},
      {"no bandwidth: the default", [](auto& s, auto&) { s.bandwidth = DataRate::Zero(); }, 285000, 300000, 300000,
       3906, 0},
      // round(2.885f * 46720) = 134787 bytes per initial RTT of 100 ms.
      {"no RTT, no pacing rate",
       [](auto& s, auto&) {
         // Spread over 100 ms, the 134787 bytes make 10782960 bit/s, and a quarter of the RTT
         // holds 33697 bytes. The target stays at 950000 because this pacing rate is far above it.
         s.min_rtt = TimeDelta::Zero();
         s.pacing_rate = DataRate::Zero();
       },
       950000, 1000000, 1000000, 33697, 0},
      {"pacing caps the target", [](auto& s, auto&) { s.bandwidth = Bps(2000000); }, 1250000, 2000000, 2000000, 3906,
       0},
      {"pacing as target", [](auto&, auto& c) { c.trial.pacing_rate_as_target = true; }, 1187500, 1000000, 1000000,
       3906, 0},
      // The maximum with 10 % loss is 880 kbit/s: bandwidth, target and pacing.
      {"a maximum, adjusted for loss",
       [](auto& s, auto&) {
         // The cap applies before the gain as well as after: the bandwidth falls to 880000, times
         // 0.95 is 836000. Pacing at 880000 fills 2750 bytes in 25 ms.
         s.constraints = Limits(std::nullopt, 800000);
         s.loss_1s = 0.1;
       },
       836000, 880000, 880000, 2750, 0},
      {"a minimum above the target", [](auto& s, auto&) { s.constraints = Limits(1200000, std::nullopt); }, 1200000,
       1200000, 1200000, 3906, 0},
      {"an infinite maximum clamps nothing",
       [](auto& s, auto&) {
         s.constraints = Limits(std::nullopt, std::nullopt);
         s.constraints->max_data_rate = DataRate::PlusInfinity();
       },
       950000, 1000000, 1000000, 3906, 0},
      // PROBE_RTT: its own gain, outside the stable state at most the latest
      // round sample, and the estimate is the target.
      {"PROBE_RTT",
       [](auto& s, auto&) {
         // The sample is below the bandwidth and becomes the base: 600000 * 0.9 = 540000. The
         // transport info still shows the full bandwidth.
         s.mode = BbrMode::kProbeRtt;
         s.round_sample_bandwidth = Bps(600000);
       },
       540000, 540000, 1000000, 3906, 0},
      {"PROBE_RTT, stable",
       [](auto& s, auto&) {
         // In the stable state the same sample is ignored, so the base stays at 1000000 and the
         // target is 900000.
         s.mode = BbrMode::kProbeRtt;
         s.probe_state = BbrProbeState::kStable;
         s.round_sample_bandwidth = Bps(600000);
       },
       900000, 900000, 1000000, 3906, 0},
      {"PROBE_RTT, target not as bandwidth",
       [](auto& s, auto& c) {
         // No sample is set, so the base is the bandwidth; with the setting off, the estimate
         // keeps 1000000 beside a target of 900000.
         s.mode = BbrMode::kProbeRtt;
         c.target_rate_as_bandwidth = false;
       },
       900000, 1000000, 1000000, 3906, 0},
      {"DRAIN", [](auto& s, auto&) { s.mode = BbrMode::kDrain; }, 950000, 950000, 1000000, 3906, 0},
      {"congestion",
       [](auto& s, auto& c) {
         // Both conditions are set to show which one wins: 0.95 * 0.5 gives 475000. Applying the
         // loss gain as well would give 380000.
         s.in_congestion = true;
         s.loss_compensate_gain = 1.5;
         c.trial.encoder_rate_gain_in_congestion = 0.5;
         c.trial.encoder_rate_gain_in_loss = 0.8;
       },
       475000, 1000000, 1000000, 3906, 0},
      {"loss",
       [](auto& s, auto& c) {
         // Without congestion a compensation gain above 1 brings in the loss gain: 0.95 * 0.8
         // gives 760000.
         s.loss_compensate_gain = 1.5;
         c.trial.encoder_rate_gain_in_loss = 0.8;
       },
       760000, 1000000, 1000000, 3906, 0},
      {"STARTUP pads the data window", [](auto& s, auto&) { s.mode = BbrMode::kStartup; }, 950000, 1000000, 1000000,
       3906, 3906},
      {"probing up pads the data window", [](auto& s, auto&) { s.pacing_gain = 1.25; }, 950000, 1000000, 1000000, 3906,
       3906},
      // Checking pads at gain x best estimate (1 Mbit/s), within the maximum.
      {"checking up",
       [](auto& s, auto&) {
         // 1.25 * 800000 is 1 Mbit/s, or 3125 bytes in 25 ms, less than the 3906 bytes of the data
         // window.
         s.pacing_gain = 1.25;
         s.probe_state = BbrProbeState::kChecking;
         s.best_estimate = Bps(800000);
       },
       950000, 1000000, 1000000, 3906, 3125},
      {"checking up within the maximum",
       [](auto& s, auto&) {
         // The padding rate of 1 Mbit/s is cut to 900000, as is the pacing rate, so both windows
         // hold 2812.5 bytes, rounded to 2813.
         s.pacing_gain = 1.25;
         s.probe_state = BbrProbeState::kChecking;
         s.best_estimate = Bps(800000);
         s.constraints = Limits(std::nullopt, 900000);
       },
       855000, 900000, 900000, 2813, 2813},
      {"probing down pads nothing", [](auto& s, auto&) { s.pacing_gain = 0.75; }, 950000, 1000000, 1000000, 3906, 0},
      {"stable pads toward the maximum padding rate",
       [](auto& s, auto&) {
         // The gain above 1 would pad the full window outside the stable state. Here the padding
         // rate decides instead: 500000 bit/s for 25 ms is 1562.5 bytes, rounded to 1563.
         s.pacing_gain = 1.25;
         s.probe_state = BbrProbeState::kStable;
         s.max_padding_rate = Bps(500000);
       },
       950000, 1000000, 1000000, 3906, 1563},
      {"stable padding at most the target",
       [](auto& s, auto&) {
         // The target of 950000 is the smaller rate and gives 2968.75 bytes, rounded to 2969.
         s.probe_state = BbrProbeState::kStable;
         s.max_padding_rate = Bps(5000000);
       },
       950000, 1000000, 1000000, 3906, 2969},
      {"stable padding needs its strategy bit",
       [](auto& s, auto& c) {
         // State and padding rate would pad 1563 bytes; clearing this one bit is what brings the
         // padding to zero.
         s.probe_state = BbrProbeState::kStable;
         s.max_padding_rate = Bps(500000);
         c.strategy &= ~kBbrStablePadding;
       },
       950000, 1000000, 1000000, 3906, 0},
      // The pacing factor multiplies the pacer's rate at gain 1 or less, and
      // replaces the gain above it when it is the larger; the target stays.
      {"pacing factor at gain 1",
       [](auto& s, auto&) {
         // The gain stays at its default of 1, so the factor multiplies in full: 3.125 Mbit/s, or
         // 9766 bytes.
         s.fix_pacing_factor = true;
         s.pacing_factor = 2.5;
       },
       950000, 1000000, 1000000, 9766, 0},
      {"pacing factor above the gain",
       [](auto& s, auto&) {
         // The rate becomes 1250000 * 2.5 / 1.25 = 2500000, or 7813 bytes. Padding follows it, as
         // no allocated maximum is set.
         s.fix_pacing_factor = true;
         s.pacing_factor = 2.5;
         s.pacing_gain = 1.25;
       },
       950000, 1000000, 1000000, 7813, 7813},
      {"pacing factor below the gain",
       [](auto& s, auto&) {
         // The factor is below the gain, so the rate is left alone and the window stays at 3906
         // bytes.
         s.fix_pacing_factor = true;
         s.pacing_factor = 2.5;
         s.pacing_gain = 2.885;
         s.mode = BbrMode::kStartup;
       },
       950000, 1000000, 1000000, 3906, 3906},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // State and settings are built anew for each row, so one row's changes cannot reach the next.
    BbrRateState s = Base();
    BbrSettings settings = MakeBbrSettings(BbrTrialConfig::Parse(""), BbrConfig());
    c.set(s, settings);
    const BbrRateUpdate u = ComputeBbrRateUpdate(s, settings);
    EXPECT_EQ(u.target.target_rate.bps(), c.target);
    EXPECT_EQ(u.target.at_time, s.at);
    EXPECT_EQ(u.target.network_estimate.bandwidth.bps(), c.estimate);
    EXPECT_EQ(u.info.target_rate, c.info_target);
    EXPECT_EQ(u.pacer.data_window.bytes(), c.data_window);
    EXPECT_EQ(u.pacer.pad_window.bytes(), c.pad_window);
    // Mirrors the fallback to the initial RTT, whose default is 100 ms, for the row that clears
    // `min_rtt`.
    const TimeDelta rtt = s.min_rtt.IsZero() ? TimeDelta::Millis(100) : s.min_rtt;
    EXPECT_EQ(u.pacer.time_window, rtt / 4);
    EXPECT_EQ(u.target.network_estimate.round_trip_time, rtt);
    EXPECT_EQ(u.target.network_estimate.bwe_period, rtt * 8);
    EXPECT_FLOAT_EQ(u.target.network_estimate.loss_rate_ratio, static_cast<float>(s.loss_1s));
    EXPECT_TRUE(u.congestion_window.IsPlusInfinity());
    EXPECT_EQ(u.pacer_value, s.pacing_gain);
    // 0.125 is exact in binary, so the float in the state compares equal after conversion.
    EXPECT_EQ(u.info, (NetworkTransportInfo{0.125, s.loss_compensate_gain, 1, c.info_target, 2000000}));
  }
}

TEST(BbrRateUpdateTest, LossAdjustedMaximum) {
  // No constraints, or constraints with just a minimum, both give zero, which stands for no limit
  // whatever the loss.
  EXPECT_EQ(LossAdjustedMaxRate(std::nullopt, 0.5), DataRate::Zero());
  EXPECT_EQ(LossAdjustedMaxRate(Limits(100000, std::nullopt), 0.5), DataRate::Zero());
  EXPECT_EQ(LossAdjustedMaxRate(Limits(std::nullopt, 1000000), 0), Bps(1000000));
  EXPECT_EQ(LossAdjustedMaxRate(Limits(std::nullopt, 1000001), 0.5), Bps(1500002));  // 1500001.5 rounded
  webrtc::TargetRateConstraints infinite;
  infinite.max_data_rate = DataRate::PlusInfinity();
  EXPECT_TRUE(LossAdjustedMaxRate(infinite, 0.2).IsPlusInfinity());
}

}  // namespace
}  // namespace bbr_rate_update_test
}  // namespace vela::media
