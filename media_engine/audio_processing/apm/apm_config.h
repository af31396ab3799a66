// ApmConfig: the processing record our module applies (ApplyApmConfig) and
// reports, 24 fields in their fixed order with their defaults.
#pragma once

#include <cstdint>

namespace vela::media::apm {

struct ApmConfig {
  struct Flag {
    bool enabled = false;
    bool operator==(const Flag&) const = default;
  };
  struct EchoCanceller {
    bool enabled = false;
    bool mobile_mode = false;
    bool legacy_moderate_suppression_level = false;
    bool operator==(const EchoCanceller&) const = default;
  };
  struct PreAmplifier {
    bool enabled = false;
    float fixed_gain_factor = 1.0f;
    bool operator==(const PreAmplifier&) const = default;
  };
  struct GainController2 {
    bool enabled = false;
    bool adaptive = true;  // the release's adaptive digital stage
    float fixed_gain_db = 0.0f;
    bool operator==(const GainController2&) const = default;
  };
  struct Property {
    int32_t scenario = 0;  // 2: the shared statistics module name
    bool operator==(const Property&) const = default;
  };
  struct NoiseSuppression {
    bool enabled = false;
    int32_t type = 0;   // 1: enhanced
    int32_t level = 2;  // 0..3, others give 2
    bool operator==(const NoiseSuppression&) const = default;
  };

  Flag render_multi_channel{true};
  EchoCanceller echo_canceller;
  Flag residual_echo_detector;
  Flag apm_statistic_get;
  Flag snr_level;
  Flag high_pass_filter;
  PreAmplifier pre_amplifier;
  GainController2 gain_controller2;
  Property apm_property;
  Flag echo_control;
  NoiseSuppression noise_suppression;
  Flag gain_control;
  Flag render_gain;
  Flag voice_detection;
  Flag music_detection;
  Flag voice_report;
  Flag capture_levels;
  Flag timing_check;
  Flag statistics;

  bool operator==(const ApmConfig&) const = default;
};

}  // namespace vela::media::apm
