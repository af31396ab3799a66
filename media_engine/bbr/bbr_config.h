// The BBR controller's settings: the field trial "WebRTC-BweBbrConfig" (24
// keys, matched exactly, parsed by the release's field-trial parser) with
// the media-service section "bbrConfig" laid over it, and the copies of that
// section the controller reads once at construction.
//
// Threads: plain values.
#pragma once

#include <stdint.h>

#include <string>

#include "absl/strings/string_view.h"
#include "api/units/data_size.h"
#include "api/units/time_delta.h"

namespace vela::media {

struct BbrConfig;

inline constexpr char kBbrTrialName[] = "WebRTC-BweBbrConfig";

enum class BbrRecoveryState { kNotInRecovery, kConservation, kMediumGrowth, kGrowth };

// Bits of the section's `strategy` (the default 127 enables all).
enum BbrStrategyBit : int32_t {
  kBbrDelayDetector = 2,     // the delay-based estimator and the inherent-loss estimate
  kBbrProbeStates = 4,       // probing, checking and stable
  kBbrAlrDetector = 8,       // the application-limited-region detector
  kBbrStablePadding = 16,    // padding toward the maximum padding rate while stable
  kBbrJitterVariant = 32,    // the jitter variant of the ack-span correction
  kBbrAckRatioRaising = 64,  // the acknowledgement-ratio test of the raising check
};

// The field trial's parameters, with their defaults.
struct BbrTrialConfig {
  double min_probe_bw_pacing_gain_offset = 0.1;
  double max_probe_bw_pacing_gain_offset = 0.25;
  double encoder_rate_gain = 1.0;
  double encoder_rate_gain_in_probe_rtt = 1.0;
  double encoder_rate_gain_in_loss = 1.0;
  double encoder_rate_gain_in_congestion = 1.0;
  webrtc::TimeDelta exit_startup_rtt_threshold = webrtc::TimeDelta::PlusInfinity();
  webrtc::DataSize initial_congestion_window = webrtc::DataSize::Bytes(32 * 1460);
  webrtc::DataSize min_congestion_window = webrtc::DataSize::Bytes(4 * 1460);
  webrtc::DataSize max_congestion_window = webrtc::DataSize::Bytes(2000 * 1460);
  double probe_rtt_congestion_window_gain = 0.75;
  bool pacing_rate_as_target = false;
  bool exit_startup_on_loss = true;
  int num_startup_rtts = 3;
  bool rate_based_recovery = false;
  double max_aggregation_bytes_multiplier = 0;
  bool slower_startup = false;
  bool rate_based_startup = false;
  BbrRecoveryState initial_conservation_in_startup = BbrRecoveryState::kConservation;
  bool fully_drain_queue = true;
  double max_ack_height_window_multiplier = 1.0;
  bool probe_rtt_based_on_bdp = true;
  bool probe_rtt_skipped_if_similar_rtt = false;
  bool probe_rtt_disabled_if_app_limited = false;

  // The defaults with the trial text's keys laid over them; unknown keys
  // and unparsable values leave the defaults.
  static BbrTrialConfig Parse(absl::string_view trial);
  bool operator==(const BbrTrialConfig&) const = default;
};

// What the controller runs on.
struct BbrSettings {
  BbrTrialConfig trial;
  bool debug_logs = false;
  int32_t strategy = 127;
  int32_t inherent_loss_detect_ms = 3000;
  int32_t congestion_detect_level = 2;
  bool target_rate_as_bandwidth = true;
  webrtc::TimeDelta downlink_delay_window = webrtc::TimeDelta::Millis(3000);

  bool Has(BbrStrategyBit bit) const { return (strategy & bit) != 0; }
};

// The trial's values overridden by the section: a positive encoder gain
// (and 0.05 less in PROBE_RTT), positive loss and congestion gains, the two
// offsets when the minimum is positive and the maximum not below it, an
// exit-startup RTT of 1 ms or more; the downlink window is the section's
// when it is used as bandwidth target and 1000 ms or more, else 10 s.
BbrSettings MakeBbrSettings(const BbrTrialConfig& trial, const BbrConfig& section);

const char* BbrRecoveryStateName(BbrRecoveryState state);

}  // namespace vela::media
