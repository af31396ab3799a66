// The option records of the feature front end, with their defaults, and the
// routines that register their fields under a component's name: each key is
// "<prefix>::<option>" (say "Waveform2Filterbank::num-mel-bins"). A record
// must outlive the registry it was registered with.
#pragma once

#include <stdint.h>

#include <string>

#include "speech/config.h"

namespace vela::speech {

// Frame extraction of the filterbank.
struct FrameOptions {
  float samp_freq = 8000.0f;  // the pipeline overwrites it with its input rate
  float frame_shift_ms = 10.0f;
  float frame_length_ms = 25.0f;
  float dither = 1.0f;
  bool deterministic_dither = true;
  float preemph_coeff = 0.97f;
  bool remove_dc_offset = true;
  std::string window_type = "povey";
  bool round_to_power_of_two = true;
  bool snip_edges = true;

  // sample-frequency, frame-length, frame-shift, preemphasis-coefficient,
  // remove-dc-offset, dither, deterministic-dither, window-type,
  // round-to-power-of-two, snip-edges.
  void Register(OptionRegistry* registry, const std::string& prefix);
};

struct MelBankOptions {
  int32_t num_bins = 23;
  float low_freq = 20.0f;
  float high_freq = 0.0f;    // <= 0: an offset from the Nyquist frequency
  float vtln_low = 100.0f;
  float vtln_high = -500.0f;  // < 0: an offset from the Nyquist frequency
  bool debug_mel = false;     // no effect on the computation
  bool htk_mode = false;      // never registered

  // num-mel-bins, low-freq, high-freq, vtln-low, vtln-high, debug-mel.
  void Register(OptionRegistry* registry, const std::string& prefix);
};

// The record of "Waveform2Filterbank".
struct FilterbankOptions {
  FrameOptions frame_opts;
  MelBankOptions mel_opts;
  int32_t num_ceps = 13;        // not registered
  bool use_energy = true;       // not registered; the component sets its energy flag
  float energy_floor = 0.0f;
  bool raw_energy = true;
  float cepstral_lifter = 22.0f;  // not registered
  bool htk_compat = false;        // no effect on the computation

  // The frame and mel keys, then energy-floor, raw-energy, htk-compat.
  void Register(OptionRegistry* registry, const std::string& prefix);
};

// "Filterbank2Mfcc".
struct MfccOptions {
  int32_t num_ceps = 13;  // C0 counted
  float cepstral_lifter = 22.0f;  // 0: no lifter

  // num-ceps, cepstral-lifter.
  void Register(OptionRegistry* registry, const std::string& prefix);
};

// Pitch extraction of "Waveform2Pitch".
struct PitchOptions {
  float samp_freq = 16000.0f;  // not tied to the pipeline's input rate
  float frame_shift_ms = 10.0f;
  float frame_length_ms = 25.0f;
  float preemph_coeff = 0.0f;
  float min_f0 = 50.0f;
  float max_f0 = 400.0f;
  float soft_min_f0 = 10.0f;
  float penalty_factor = 0.1f;
  float lowpass_cutoff = 1000.0f;
  float resample_freq = 4000.0f;
  float delta_pitch = 0.005f;
  float nccf_ballast = 7000.0f;
  int32_t lowpass_filter_width = 1;
  int32_t upsample_filter_width = 5;
  int32_t max_frames_latency = 0;
  int32_t frames_per_chunk = 0;
  bool simulate_first_pass_online = false;
  int32_t recompute_frame = 500;
  bool nccf_ballast_online = false;
  bool snip_edges = true;

  // sample-frequency, frame-length, frame-shift, preemphasis-coefficient,
  // min-f0, max-f0, soft-min-f0, penalty-factor, lowpass-cutoff,
  // resample-frequency, delta-pitch, nccf-ballast, nccf-ballast-online,
  // lowpass-filter-width, upsample-filter-width, frames-per-chunk,
  // simulate-first-pass-online, recompute-frame, max-frames-latency,
  // snip-edges.
  void Register(OptionRegistry* registry, const std::string& prefix);
};

// Pitch post-processing of "Waveform2Pitch" (registered after PitchOptions).
struct PitchPostOptions {
  float pitch_scale = 2.0f;
  float pov_scale = 2.0f;
  float pov_offset = 0.0f;
  float delta_pitch_scale = 10.0f;
  float delta_pitch_noise_stddev = 0.005f;
  int32_t normalization_left_context = 75;
  int32_t normalization_right_context = 75;
  int32_t delta_window = 2;
  int32_t delay = 0;
  bool add_pov_feature = true;
  bool add_normalized_log_pitch = true;
  bool add_delta_pitch = true;
  bool add_raw_log_pitch = false;

  // pitch-scale, pov-scale, pov-offset, delta-pitch-scale,
  // delta-pitch-noise-stddev, normalization-left-context,
  // normalization-right-context, delta-window, delay, add-pov-feature,
  // add-normalized-log-pitch, add-delta-pitch, add-raw-log-pitch.
  void Register(OptionRegistry* registry, const std::string& prefix);
};

// "Delta", "DeltaDelta", ...: one per delta order.
struct DeltaOptions {
  int32_t delta_window = 2;
  void Register(OptionRegistry* registry, const std::string& prefix);
};

// "ContextExpansion".
struct ContextOptions {
  int32_t minus = 5;
  int32_t plus = 5;
  void Register(OptionRegistry* registry, const std::string& prefix);
};

// "Decimate" (the factor comes from the output type).
struct DecimateOptions {
  int32_t begin_frame = 0;
  void Register(OptionRegistry* registry, const std::string& prefix);
};

// Every record of the front end, each under its component's name (one delta
// order): all that a configuration can set.
struct FrontEndOptions {
  FilterbankOptions fbank;
  MfccOptions mfcc;
  PitchOptions pitch;
  PitchPostOptions pitch_post;
  DeltaOptions delta;
  ContextOptions context;
  DecimateOptions decimate;

  // "Waveform2Filterbank", "Filterbank2Mfcc", "Waveform2Pitch" (both pitch
  // records), "Delta", "ContextExpansion", "Decimate".
  void Register(OptionRegistry* registry);
};

}  // namespace vela::speech
