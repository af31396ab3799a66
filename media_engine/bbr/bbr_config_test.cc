/*
 * Checks how the controller's settings are built, in two stages. Trial text is parsed alone and
 * compared with an edited default struct, and the defaults themselves are held to plain numbers. A
 * JSON section then goes through MvxConfig and MakeBbrSettings over a parsed trial. The two
 * table-driven tests share a pattern: a case pairs an input with a function that edits a starting
 * value into the wanted result, and the loop puts the input into the failure trace.
 */
#include "media_engine/bbr/bbr_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"

namespace vela::media {
namespace bbr_config_test {
namespace {

using webrtc::DataSize;
using webrtc::TimeDelta;

// Each key alone changes its own parameter and no other.
TEST(BbrConfigTest, EachTrialKeySetsItsParameter) {
  // `expect` receives a default-constructed config, so a case states just its difference from the
  // defaults.
  struct Case {
    const char* text;
    std::function<void(BbrTrialConfig&)> expect;
  };
  // Where a case names a real key, its value differs from that parameter's default; with the
  // default value, a key that was ignored would still pass.
  const std::vector<Case> cases = {
      {"min_probe_bw_pacing_gain_offset:0.05", [](auto& c) { c.min_probe_bw_pacing_gain_offset = 0.05; }},
      {"max_probe_bw_pacing_gain_offset:0.4", [](auto& c) { c.max_probe_bw_pacing_gain_offset = 0.4; }},
      {"encoder_rate_gain:0.9", [](auto& c) { c.encoder_rate_gain = 0.9; }},
      {"encoder_rate_gain_in_probe_rtt:0.7", [](auto& c) { c.encoder_rate_gain_in_probe_rtt = 0.7; }},
      {"encoder_rate_gain_in_loss:0.6", [](auto& c) { c.encoder_rate_gain_in_loss = 0.6; }},
      {"encoder_rate_gain_in_congestion:0.5", [](auto& c) { c.encoder_rate_gain_in_congestion = 0.5; }},
      {"exit_startup_rtt_threshold:250ms", [](auto& c) { c.exit_startup_rtt_threshold = TimeDelta::Millis(250); }},
      {"initial_cwin:10000", [](auto& c) { c.initial_congestion_window = DataSize::Bytes(10000); }},
      {"min_cwin:3000", [](auto& c) { c.min_congestion_window = DataSize::Bytes(3000); }},
      {"max_cwin:900000", [](auto& c) { c.max_congestion_window = DataSize::Bytes(900000); }},
      {"probe_rtt_cwin_gain:0.5", [](auto& c) { c.probe_rtt_congestion_window_gain = 0.5; }},
      {"pacing_rate_as_target:true", [](auto& c) { c.pacing_rate_as_target = true; }},
      {"exit_startup_on_loss:false", [](auto& c) { c.exit_startup_on_loss = false; }},
      {"num_startup_rtts:0", [](auto& c) { c.num_startup_rtts = 0; }},
      {"rate_based_recovery:true", [](auto& c) { c.rate_based_recovery = true; }},
      {"max_aggregation_bytes_multiplier:1.5", [](auto& c) { c.max_aggregation_bytes_multiplier = 1.5; }},
      {"slower_startup:true", [](auto& c) { c.slower_startup = true; }},
      {"rate_based_startup:true", [](auto& c) { c.rate_based_startup = true; }},
      {"initial_conservation:GROWTH", [](auto& c) { c.initial_conservation_in_startup = BbrRecoveryState::kGrowth; }},
      {"initial_conservation:NOT_IN_RECOVERY",
       [](auto& c) { c.initial_conservation_in_startup = BbrRecoveryState::kNotInRecovery; }},
      {"fully_drain_queue:false", [](auto& c) { c.fully_drain_queue = false; }},
      {"max_ack_height_window_multiplier:2", [](auto& c) { c.max_ack_height_window_multiplier = 2; }},
      {"probe_rtt_based_on_bdp:false", [](auto& c) { c.probe_rtt_based_on_bdp = false; }},
      {"probe_rtt_skipped_if_similar_rtt:true", [](auto& c) { c.probe_rtt_skipped_if_similar_rtt = true; }},
      {"probe_rtt_disabled_if_app_limited:true", [](auto& c) { c.probe_rtt_disabled_if_app_limited = true; }},
      // Keys are matched exactly; a value that does not parse keeps the default.
      {"encoder_rate_gain_x:0.5,Encoder_rate_gain:0.5,min_cwin:abc", [](auto&) {}},
      {"", [](auto&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BbrTrialConfig want;
    c.expect(want);
    // Comparing the whole struct also catches a key that writes a second parameter. Doubles are
    // compared exactly, so the parsed "0.05" has to be the same double as the literal 0.05.
    EXPECT_EQ(BbrTrialConfig::Parse(c.text), want);
  }
}

// The test above takes its expectations from BbrTrialConfig itself, so a changed default would go
// unnoticed there. The literals here make such a change fail.
TEST(BbrConfigTest, TrialDefaults) {
  const BbrTrialConfig c = BbrTrialConfig::Parse("");
  EXPECT_EQ(c.min_probe_bw_pacing_gain_offset, 0.1);
  EXPECT_EQ(c.max_probe_bw_pacing_gain_offset, 0.25);
  EXPECT_TRUE(c.exit_startup_rtt_threshold.IsPlusInfinity());
  // The windows are multiples of 1460 bytes: 32 * 1460 = 46720, 4 * 1460 = 5840 and 2000 * 1460 =
  // 2920000.
  EXPECT_EQ(c.initial_congestion_window.bytes(), 46720);
  EXPECT_EQ(c.min_congestion_window.bytes(), 5840);
  EXPECT_EQ(c.max_congestion_window.bytes(), 2920000);
  EXPECT_EQ(c.num_startup_rtts, 3);
  EXPECT_EQ(c.initial_conservation_in_startup, BbrRecoveryState::kConservation);
  EXPECT_TRUE(c.fully_drain_queue);
  EXPECT_TRUE(c.probe_rtt_based_on_bdp);
  EXPECT_TRUE(c.exit_startup_on_loss);
}

// The section as the server sends it, through the configuration's reader,
// laid over a trial that sets every overridable value.
TEST(BbrConfigTest, SectionOverridesTheTrial) {
  // These values differ from both the struct's defaults and the section's, so a result shows which
  // layer supplied it: an encoder gain of 0.5 is the trial's, 0.95 the section's and 1.0 the
  // struct's.
  const BbrTrialConfig trial = BbrTrialConfig::Parse(
      "encoder_rate_gain:0.5,encoder_rate_gain_in_probe_rtt:0.4,encoder_rate_gain_in_loss:0.3,"
      "encoder_rate_gain_in_congestion:0.2,min_probe_bw_pacing_gain_offset:0.01,"
      "max_probe_bw_pacing_gain_offset:0.02,exit_startup_rtt_threshold:50ms");
  struct Case {
    const char* section;
    std::function<void(BbrSettings&)> expect;
  };
  // What the section's defaults make of the trial.
  const auto defaults = [](BbrSettings& s) {
    // Even an empty section overrides the trial, because the reader fills in usable defaults. The
    // PROBE_RTT gain follows from the section's gain, 0.95 - 0.05, and not from the trial's 0.4.
    s.trial.encoder_rate_gain = 0.95;
    s.trial.encoder_rate_gain_in_probe_rtt = 0.95 - 0.05;
    s.trial.encoder_rate_gain_in_loss = 1.0;
    s.trial.encoder_rate_gain_in_congestion = 1.0;
    s.trial.min_probe_bw_pacing_gain_offset = 0.1;
    s.trial.max_probe_bw_pacing_gain_offset = 0.25;
    s.trial.exit_startup_rtt_threshold = TimeDelta::Millis(1000);
    // The section's default window is used as it stands: it is above the 1000 ms minimum and the
    // bandwidth target is on by default, so the 10 s fallback does not apply.
    s.downlink_delay_window = TimeDelta::Millis(3000);
  };
  const std::vector<Case> cases = {
      {"{}", defaults},
      {R"({"encRateGain":80})",
       [&](BbrSettings& s) {
         // `defaults` has to run before the case's own values, or it would overwrite them. Gains
         // arrive as percentages: 80 becomes 0.8, and PROBE_RTT gets 0.8 - 0.05 = 0.75.
         defaults(s);
         s.trial.encoder_rate_gain = 0.8;
         s.trial.encoder_rate_gain_in_probe_rtt = 0.75;
       }},
      // Out of range keeps the section's default (the reader's rule); 0
      // leaves the trial's value.
      {R"({"encRateGain":20,"lossEncRateGain":101,"congestionEncRateGain":0})",
       [&](BbrSettings& s) {
         // 20 and 101 are refused by the reader, so 0.95 and 1.0 stand. 0 passes the reader but is
         // not positive, so the trial's 0.2 shows through.
         defaults(s);
         s.trial.encoder_rate_gain_in_congestion = 0.2;
       }},
      {R"({"lossEncRateGain":60,"congestionEncRateGain":40})",
       [&](BbrSettings& s) {
         defaults(s);
         s.trial.encoder_rate_gain_in_loss = 0.6;
         s.trial.encoder_rate_gain_in_congestion = 0.4;
       }},
      {R"({"minPacingGainOffset":5,"maxPacingGainOffset":30})",
       [&](BbrSettings& s) {
         defaults(s);
         s.trial.min_probe_bw_pacing_gain_offset = 0.05;
         s.trial.max_probe_bw_pacing_gain_offset = 0.3;
       }},
      // A maximum below the minimum, or no minimum, keeps both of the trial.
      {R"({"minPacingGainOffset":30,"maxPacingGainOffset":5})",
       [&](BbrSettings& s) {
         // The offsets are taken or left as a pair. A minimum of 30 would do by itself, but the
         // maximum of 5 is below it, so the result is the trial's 0.01 and 0.02, not a mix and not
         // the section's 0.1 and 0.25.
         defaults(s);
         s.trial.min_probe_bw_pacing_gain_offset = 0.01;
         s.trial.max_probe_bw_pacing_gain_offset = 0.02;
       }},
      {R"({"minPacingGainOffset":0,"maxPacingGainOffset":20})",
       [&](BbrSettings& s) {
         defaults(s);
         s.trial.min_probe_bw_pacing_gain_offset = 0.01;
         s.trial.max_probe_bw_pacing_gain_offset = 0.02;
       }},
      {R"({"exitStartupRttMs":0})",
       [&](BbrSettings& s) {
         // 0 and 1 lie on the two sides of the 1 ms minimum: 0 leaves the trial's 50 ms, while 1
         // replaces it.
         defaults(s);
         s.trial.exit_startup_rtt_threshold = TimeDelta::Millis(50);
       }},
      {R"({"exitStartupRttMs":1})",
       [&](BbrSettings& s) {
         defaults(s);
         s.trial.exit_startup_rtt_threshold = TimeDelta::Millis(1);
       }},
      {R"({"downlinkWindow":999})",
       [&](BbrSettings& s) {
         // One below the minimum gives the fixed 10 s, neither 999 ms nor the section's default of
         // 3000 ms; the next case shows that 1000 itself is accepted.
         defaults(s);
         s.downlink_delay_window = TimeDelta::Millis(10000);
       }},
      {R"({"downlinkWindow":1000})",
       [&](BbrSettings& s) {
         defaults(s);
         s.downlink_delay_window = TimeDelta::Millis(1000);
       }},
      {R"({"downlinkWindow":5000,"targetRateAsBw":false})",
       [&](BbrSettings& s) {
         // 5000 ms is long enough, but the window counts only together with the bandwidth target,
         // so switching that off gives 10 s again.
         defaults(s);
         s.target_rate_as_bandwidth = false;
         s.downlink_delay_window = TimeDelta::Millis(10000);
       }},
      {R"({"debugLogs":true,"strategy":5,"inherentLossDetectMs":1500,"congestionDetectLevel":1})",
       [&](BbrSettings& s) {
         defaults(s);
         s.debug_logs = true;
         // The mask is carried over as a number. 5 is 4 + 1, so of the named bits just
         // kBbrProbeStates is set.
         s.strategy = 5;
         s.inherent_loss_detect_ms = 1500;
         s.congestion_detect_level = 1;
       }},
      {R"({"inherentLossDetectMs":0})", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // A new MvxConfig for each case keeps one section's values from carrying over into the next.
    MvxConfig config;
    config.UpdateConfig(std::string(R"({"bbrConfig":)") + c.section + "}");
    const BbrSettings got = MakeBbrSettings(trial, config.GetBbrConfig());
    // The expectation starts from the trial, so a value the section leaves alone must come through
    // as the trial's.
    BbrSettings want;
    want.trial = trial;
    c.expect(want);
    // The offsets are compared exactly, while the gains below allow a few units in the last place,
    // because a subtraction such as 0.8 - 0.05 need not round to the literal 0.75.
    EXPECT_EQ(got.trial.min_probe_bw_pacing_gain_offset, want.trial.min_probe_bw_pacing_gain_offset);
    EXPECT_EQ(got.trial.max_probe_bw_pacing_gain_offset, want.trial.max_probe_bw_pacing_gain_offset);
    EXPECT_DOUBLE_EQ(got.trial.encoder_rate_gain, want.trial.encoder_rate_gain);
    EXPECT_DOUBLE_EQ(got.trial.encoder_rate_gain_in_probe_rtt, want.trial.encoder_rate_gain_in_probe_rtt);
    EXPECT_DOUBLE_EQ(got.trial.encoder_rate_gain_in_loss, want.trial.encoder_rate_gain_in_loss);
    EXPECT_DOUBLE_EQ(got.trial.encoder_rate_gain_in_congestion, want.trial.encoder_rate_gain_in_congestion);
    EXPECT_EQ(got.trial.exit_startup_rtt_threshold, want.trial.exit_startup_rtt_threshold);
    EXPECT_EQ(got.debug_logs, want.debug_logs);
    EXPECT_EQ(got.strategy, want.strategy);
    EXPECT_EQ(got.inherent_loss_detect_ms, want.inherent_loss_detect_ms);
    EXPECT_EQ(got.congestion_detect_level, want.congestion_detect_level);
    EXPECT_EQ(got.target_rate_as_bandwidth, want.target_rate_as_bandwidth);
    EXPECT_EQ(got.downlink_delay_window, want.downlink_delay_window);
  }
}

}  // namespace
}  // namespace bbr_config_test
}  // namespace vela::media
