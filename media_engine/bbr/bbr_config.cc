/*
 * Builds the BBR controller's settings from two sources, a field trial string and a section of the
 * engine's configuration, and gives the recovery states printable names. The trial is parsed
 * first, over the struct's own defaults, into a complete set of tunables. MakeBbrSettings then
 * lays the section over that set, so a section value that counts as set beats the trial, which in
 * turn beats the default. The functions keep no state between calls and hand back plain values.
 */
#include "media_engine/bbr/bbr_config.h"

#include <map>

#include "media_engine/api/mvx_config_sections.h"
#include "rtc_base/experiments/field_trial_parser.h"
#include "rtc_base/experiments/field_trial_units.h"

namespace vela::media {

// Each key is bound to a parser object that starts at the default, ParseFieldTrial overwrites
// those the string names, and the results are copied out. An empty string therefore yields the
// defaults, and encoder_rate_gain:0.9 changes that one field alone. A new tunable needs all three
// steps: its parser, its entry in the list passed to ParseFieldTrial, and its copy into the
// result.
BbrTrialConfig BbrTrialConfig::Parse(absl::string_view trial) {
  // The struct's member initializers are the single source of defaults, so a default changed there
  // needs no edit here.
  const BbrTrialConfig d;
  webrtc::FieldTrialParameter<double> min_offset("min_probe_bw_pacing_gain_offset", d.min_probe_bw_pacing_gain_offset);
  webrtc::FieldTrialParameter<double> max_offset("max_probe_bw_pacing_gain_offset", d.max_probe_bw_pacing_gain_offset);
  webrtc::FieldTrialParameter<double> gain("encoder_rate_gain", d.encoder_rate_gain);
  webrtc::FieldTrialParameter<double> gain_probe_rtt("encoder_rate_gain_in_probe_rtt",
                                                     d.encoder_rate_gain_in_probe_rtt);
  webrtc::FieldTrialParameter<double> gain_loss("encoder_rate_gain_in_loss", d.encoder_rate_gain_in_loss);
  webrtc::FieldTrialParameter<double> gain_congestion("encoder_rate_gain_in_congestion",
                                                      d.encoder_rate_gain_in_congestion);
  // TimeDelta and DataSize values are parsed with their unit, as in 200ms.
  webrtc::FieldTrialParameter<webrtc::TimeDelta> exit_rtt("exit_startup_rtt_threshold", d.exit_startup_rtt_threshold);
  webrtc::FieldTrialParameter<webrtc::DataSize> initial_cwin("initial_cwin", d.initial_congestion_window);
  webrtc::FieldTrialParameter<webrtc::DataSize> min_cwin("min_cwin", d.min_congestion_window);
  webrtc::FieldTrialParameter<webrtc::DataSize> max_cwin("max_cwin", d.max_congestion_window);
  webrtc::FieldTrialParameter<double> probe_rtt_gain("probe_rtt_cwin_gain", d.probe_rtt_congestion_window_gain);
  webrtc::FieldTrialParameter<bool> pacing_as_target("pacing_rate_as_target", d.pacing_rate_as_target);
  webrtc::FieldTrialParameter<bool> exit_on_loss("exit_startup_on_loss", d.exit_startup_on_loss);
  webrtc::FieldTrialParameter<int> startup_rtts("num_startup_rtts", d.num_startup_rtts);
  webrtc::FieldTrialParameter<bool> rate_recovery("rate_based_recovery", d.rate_based_recovery);
  webrtc::FieldTrialParameter<double> aggregation("max_aggregation_bytes_multiplier",
                                                  d.max_aggregation_bytes_multiplier);
  webrtc::FieldTrialParameter<bool> slower("slower_startup", d.slower_startup);
  webrtc::FieldTrialParameter<bool> rate_startup("rate_based_startup", d.rate_based_startup);
  // The map's keys are the spellings the trial string accepts; a name outside it leaves the
  // default in place.
  webrtc::FieldTrialEnum<BbrRecoveryState> conservation(
      "initial_conservation", d.initial_conservation_in_startup,
      std::map<std::string, BbrRecoveryState>{{"NOT_IN_RECOVERY", BbrRecoveryState::kNotInRecovery},
                                              {"CONSERVATION", BbrRecoveryState::kConservation},
                                              {"MEDIUM_GROWTH", BbrRecoveryState::kMediumGrowth},
                                              {"GROWTH", BbrRecoveryState::kGrowth}});
  webrtc::FieldTrialParameter<bool> drain("fully_drain_queue", d.fully_drain_queue);
  webrtc::FieldTrialParameter<double> ack_height("max_ack_height_window_multiplier",
                                                 d.max_ack_height_window_multiplier);
  webrtc::FieldTrialParameter<bool> on_bdp("probe_rtt_based_on_bdp", d.probe_rtt_based_on_bdp);
  webrtc::FieldTrialParameter<bool> similar("probe_rtt_skipped_if_similar_rtt", d.probe_rtt_skipped_if_similar_rtt);
  webrtc::FieldTrialParameter<bool> app_limited("probe_rtt_disabled_if_app_limited",
                                                d.probe_rtt_disabled_if_app_limited);
  // The parsers are passed by address and filled in place, so they have to be read after this
  // call. One left out of the list would keep its default whatever the string says.
  webrtc::ParseFieldTrial(
      {&min_offset,   &max_offset,   &gain,          &gain_probe_rtt, &gain_loss,      &gain_congestion,
       &exit_rtt,     &initial_cwin, &min_cwin,      &max_cwin,       &probe_rtt_gain, &pacing_as_target,
       &exit_on_loss, &startup_rtts, &rate_recovery, &aggregation,    &slower,         &rate_startup,
       &conservation, &drain,        &ack_height,    &on_bdp,         &similar,        &app_limited},
      trial);
  BbrTrialConfig c;
  c.min_probe_bw_pacing_gain_offset = min_offset;
  c.max_probe_bw_pacing_gain_offset = max_offset;
  c.encoder_rate_gain = gain;
  c.encoder_rate_gain_in_probe_rtt = gain_probe_rtt;
  c.encoder_rate_gain_in_loss = gain_loss;
  c.encoder_rate_gain_in_congestion = gain_congestion;
  c.exit_startup_rtt_threshold = exit_rtt;
  c.initial_congestion_window = initial_cwin;
  c.min_congestion_window = min_cwin;
  c.max_congestion_window = max_cwin;
  c.probe_rtt_congestion_window_gain = probe_rtt_gain;
  c.pacing_rate_as_target = pacing_as_target;
  c.exit_startup_on_loss = exit_on_loss;
  c.num_startup_rtts = startup_rtts;
  c.rate_based_recovery = rate_recovery;
  c.max_aggregation_bytes_multiplier = aggregation;
  c.slower_startup = slower;
  c.rate_based_startup = rate_startup;
  c.initial_conservation_in_startup = conservation.Get();
  c.fully_drain_queue = drain;
  c.max_ack_height_window_multiplier = ack_height;
  c.probe_rtt_based_on_bdp = on_bdp;
  c.probe_rtt_skipped_if_similar_rtt = similar;
  c.probe_rtt_disabled_if_app_limited = app_limited;
  return c;
}

// For the gains, offsets and startup threshold, zero or a negative number in the section means
// unset and leaves the trial's value standing.
BbrSettings MakeBbrSettings(const BbrTrialConfig& trial, const BbrConfig& section) {
  BbrSettings s;
  s.trial = trial;
  // One section value drives two gains: 0.9 gives 0.9 normally and 0.85 in probe RTT, replacing
  // even a probe RTT gain the trial set explicitly.
  if (section.encoder_rate_gain > 0) {
    s.trial.encoder_rate_gain = section.encoder_rate_gain;
    s.trial.encoder_rate_gain_in_probe_rtt = section.encoder_rate_gain - 0.05;
  }
  if (section.loss_encoder_rate_gain > 0) s.trial.encoder_rate_gain_in_loss = section.loss_encoder_rate_gain;
  if (section.congestion_encoder_rate_gain > 0) {
    s.trial.encoder_rate_gain_in_congestion = section.congestion_encoder_rate_gain;
  }
  // The offsets are taken as a pair or not at all, which keeps the section from mixing its minimum
  // with the trial's maximum. With 0.1 and 0.3 both are replaced; with 0.3 and 0.1, or a minimum
  // of 0, both trial values stay.
  if (section.min_pacing_gain_offset > 0 && section.max_pacing_gain_offset >= section.min_pacing_gain_offset) {
    s.trial.min_probe_bw_pacing_gain_offset = section.min_pacing_gain_offset;
    s.trial.max_probe_bw_pacing_gain_offset = section.max_pacing_gain_offset;
  }
  if (section.exit_startup_rtt_ms >= 1) {
    s.trial.exit_startup_rtt_threshold = webrtc::TimeDelta::Millis(section.exit_startup_rtt_ms);
  }
  // From here on the trial has no say: these fields are copied from the section as they are, zero
  // included.
  s.debug_logs = section.debug_logs;
  s.strategy = section.strategy;
  s.inherent_loss_detect_ms = section.inherent_loss_dectect_ms;
  s.congestion_detect_level = section.congestion_detect_level;
  s.target_rate_as_bandwidth = section.target_rate_as_bandwidth;
  // The section's window counts only while the target rate serves as bandwidth and it is at least
  // one second; otherwise it is 10 s. With the flag on, 3000 gives 3 s and 500 gives 10 s; with it
  // off, 3000 gives 10 s too.
  s.downlink_delay_window = webrtc::TimeDelta::Millis(
      section.target_rate_as_bandwidth && section.downlink_delay_window_ms >= 1000 ? section.downlink_delay_window_ms
                                                                                   : 10000);
  return s;
}

// The strings match the names Parse accepts for initial_conservation, so a printed state can be
// pasted into a trial; keep the two in step. They are literals, so the caller frees nothing.
const char* BbrRecoveryStateName(BbrRecoveryState state) {
  switch (state) {
    case BbrRecoveryState::kNotInRecovery:
      return "NOT_IN_RECOVERY";
    case BbrRecoveryState::kConservation:
      return "CONSERVATION";
    case BbrRecoveryState::kMediumGrowth:
      return "MEDIUM_GROWTH";
    case BbrRecoveryState::kGrowth:
      return "GROWTH";
  }
  // Reached only by a value outside the enumerators above, such as one cast from an integer. With
  // no default label in the switch, compilers that check enum coverage can point out a newly added
  // state.
  return "?";
}

}  // namespace vela::media
