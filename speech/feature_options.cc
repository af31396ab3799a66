/*
 * Binds the front end's option records to configuration keys. FrontEndOptions::Register gives each
 * record its component's prefix, the record's own Register lists its fields, and Add builds the
 * key and passes the field's address to the registry. Ranges are not checked here but where a
 * record is used, as when FilterbankComputer refuses a pre-emphasis of 1.5. Records registered
 * under one prefix share one set of keys, so their option names must differ.
 */
#include "speech/feature_options.h"

namespace vela::speech {
namespace {

// Registers `value` as "<prefix>::<name>".
template <typename T>
void Add(OptionRegistry* registry, const std::string& prefix, const char* name, T* value, const char* help) {
  // The registry gets the address of the field itself, so a copy made of the record is not bound
  // to the key. `help` is passed as a bare pointer; the callers give string literals, which live
  // as long as the program.
  registry->RegisterOption(prefix + "::" + name, value, help);
}

}  // namespace

void FrameOptions::Register(OptionRegistry* r, const std::string& p) {
  Add(r, p, "sample-frequency", &samp_freq,
      "Waveform data sample frequency (must match the waveform file, if specified there)");
  // With the rate this sets the FFT length: 8000 x 0.001 x 25 = 200 samples, rounded up to 256
  // while round-to-power-of-two is true. Without rounding, a length of 200 builds no FFT and every
  // frame fails.
  Add(r, p, "frame-length", &frame_length_ms, "Frame length in milliseconds");
  Add(r, p, "frame-shift", &frame_shift_ms, "Frame shift in milliseconds");
  Add(r, p, "preemphasis-coefficient", &preemph_coeff, "Coefficient for use in signal preemphasis");
  Add(r, p, "remove-dc-offset", &remove_dc_offset, "Subtract mean from waveform on each frame");
  // The deviation of the Gaussian noise in 16-bit sample units; FilterbankComputer refuses values
  // outside -32768 to 32768.
  Add(r, p, "dither", &dither, "Dithering constant (0.0 means no dither)");
  Add(r, p, "deterministic-dither", &deterministic_dither, "Dithering should be deterministic_dither");
  Add(r, p, "window-type", &window_type, "Type of window (\"hamming\"|\"hanning\"|\"povey\"|\"rectangular\")");
  Add(r, p, "round-to-power-of-two", &round_to_power_of_two, "If true, round window size to power of two.");
  Add(r, p, "snip-edges", &snip_edges,
      "If true, end effects will be handled by outputting only frames that completely fit in the file, and the "
      "number of frames depends on the frame-length.  If false, the number of frames depends only on the "
      "frame-shift, and we reflect the data at the ends.");
}

void MelBankOptions::Register(OptionRegistry* r, const std::string& p) {
  Add(r, p, "num-mel-bins", &num_bins, "Number of triangular mel-frequency bins");
  Add(r, p, "low-freq", &low_freq, "Low cutoff frequency for mel bins");
  // 0 counts as an offset too, so the default means the Nyquist frequency itself; at 8 kHz, -400
  // gives 3600 Hz.
  Add(r, p, "high-freq", &high_freq, "High cutoff frequency for mel bins (if < 0, offset from Nyquist)");
  // Both VTLN points matter only for a warp factor other than 1. At 8 kHz the default upper point
  // of -500 becomes 3500 Hz.
  Add(r, p, "vtln-low", &vtln_low, "Low inflection point in piecewise linear VTLN warping function");
  Add(r, p, "vtln-high", &vtln_high,
      "High inflection point in piecewise linear VTLN warping function (if negative, offset from high-mel-freq");
  Add(r, p, "debug-mel", &debug_mel, "Print out debugging information for mel bin computation");
}

void FilterbankOptions::Register(OptionRegistry* r, const std::string& p) {
  // The nested records go under the same prefix as the options below, so a configuration does not
  // see the nesting, and a name added here must not repeat one of theirs.
  frame_opts.Register(r, p);
  mel_opts.Register(r, p);
  // Limits the frame energy, not the bands: with a floor of 1 a silent frame has log energy 0
  // while its bands stay near -87.34.
  Add(r, p, "energy-floor", &energy_floor, "Floor on energy (absolute, not relative) in MFCC computation");
  Add(r, p, "raw-energy", &raw_energy, "If true, compute energy before preemphasis and windowing");
  Add(r, p, "htk-compat", &htk_compat,
      "If true, put energy or C0 last and use a factor of sqrt(2) on C0.  Warning: not sufficient to get HTK "
      "compatible features (need to change other parameters).");
}

// FilterbankOptions has fields of the same names that are not registered, so these two keys change
// this record only.
void MfccOptions::Register(OptionRegistry* r, const std::string& p) {
  Add(r, p, "num-ceps", &num_ceps, "Number of cepstra in MFCC computation (including C0)");
  Add(r, p, "cepstral-lifter", &cepstral_lifter, "Constant that controls scaling of MFCCs");
}

void PitchOptions::Register(OptionRegistry* r, const std::string& p) {
  Add(r, p, "sample-frequency", &samp_freq,
      "Waveform data sample frequency (must match the waveform file, if specified there)");
  // Same option names as the filterbank's but separate fields: changing the frame length or shift
  // under one prefix leaves the other as it was, so frames meant to line up need both set.
  Add(r, p, "frame-length", &frame_length_ms, "Frame length in milliseconds");
  Add(r, p, "frame-shift", &frame_shift_ms, "Frame shift in milliseconds");
  Add(r, p, "preemphasis-coefficient", &preemph_coeff, "Coefficient for use in signal preemphasis (deprecated)");
  Add(r, p, "min-f0", &min_f0, "min. F0 to search for (Hz)");
  Add(r, p, "max-f0", &max_f0, "max. F0 to search for (Hz)");
  Add(r, p, "soft-min-f0", &soft_min_f0, "Minimum f0, applied in soft way, must not exceed min-f0");
  Add(r, p, "penalty-factor", &penalty_factor, "cost factor for FO change.");
  Add(r, p, "lowpass-cutoff", &lowpass_cutoff, "cutoff frequency for LowPass filter (Hz) ");
  // Registration does not enforce the relations named in the help texts. The defaults meet them:
  // 4000 is more than 2 x 1000 Hz, and the soft minimum of 10 Hz is below min-f0 at 50 Hz.
  Add(r, p, "resample-frequency", &resample_freq,
      "Frequency that we down-sample the signal to.  Must be more than twice lowpass-cutoff");
  Add(r, p, "delta-pitch", &delta_pitch, "Smallest relative change in pitch that our algorithm measures");
  Add(r, p, "nccf-ballast", &nccf_ballast, "Increasing this factor reduces NCCF for quiet frames");
  Add(r, p, "nccf-ballast-online", &nccf_ballast_online,
      "This is useful mainly for debug; it affects how the NCCF ballast is computed.");
  Add(r, p, "lowpass-filter-width", &lowpass_filter_width,
      "Integer that determines filter width of lowpass filter, more gives sharper filter");
  Add(r, p, "upsample-filter-width", &upsample_filter_width,
      "Integer that determines filter width when upsampling NCCF");
  Add(r, p, "frames-per-chunk", &frames_per_chunk,
      "Only relevant for offline pitch extraction (e.g. compute-kaldi-pitch-feats), you can set it to a small "
      "nonzero value, such as 10, for better feature compatibility with online decoding (affects energy "
      "normalization in the algorithm)");
  Add(r, p, "simulate-first-pass-online", &simulate_first_pass_online,
      "If true, compute-kaldi-pitch-feats will output features that correspond to what an online decoder would "
      "see in the first pass of decoding-- not the final version of the features, which is the default.  "
      "Relevant if --frames-per-chunk > 0");
  Add(r, p, "recompute-frame", &recompute_frame,
      "Only relevant for online pitch extraction, or for compatibility with online pitch extraction.  A "
      "non-critical parameter; the frame at which we recompute some of the forward pointers, after revising our "
      "estimate of the signal energy.  Relevant if--frames-per-chunk > 0");
  Add(r, p, "max-frames-latency", &max_frames_latency,
      "Maximum number of frames of latency that we allow pitch tracking to introduce into the feature processing "
      "(affects output only if --frames-per-chunk > 0 and --simulate-first-pass-online=true");
  Add(r, p, "snip-edges", &snip_edges,
      "If this is set to false, the incomplete frames near the ending edge won't be snipped, so that the number "
      "of frames is the file size divided by the frame-shift. This makes different types of features give the "
      "same number of frames.");
}

void PitchPostOptions::Register(OptionRegistry* r, const std::string& p) {
  Add(r, p, "pitch-scale", &pitch_scale, "Scaling factor for the final normalized log-pitch value");
  Add(r, p, "pov-scale", &pov_scale, "Scaling factor for final POV (probability of voicing) feature");
  Add(r, p, "pov-offset", &pov_offset,
      "This can be used to add an offset to the POV feature. Intended for use in online decoding as a substitute "
      "for  CMN.");
  Add(r, p, "delta-pitch-scale", &delta_pitch_scale, "Term to scale the final delta log-pitch feature");
  Add(r, p, "delta-pitch-noise-stddev", &delta_pitch_noise_stddev,
      "Standard deviation for noise we add to the delta log-pitch (before scaling); should be about the same as "
      "delta-pitch option to pitch creation.  The purpose is to get rid of peaks in the delta-pitch caused by "
      "discretization of pitch values.");
  // The defaults span 75 + 1 + 75 = 151 frames, about 1.5 seconds at a 10 ms shift. The 1.5
  // seconds in the help of add-normalized-log-pitch is fixed text and does not follow these two
  // options.
  Add(r, p, "normalization-left-context", &normalization_left_context,
      "Left-context (in frames) for moving window normalization");
  Add(r, p, "normalization-right-context", &normalization_right_context,
      "Right-context (in frames) for moving window normalization");
  Add(r, p, "delta-window", &delta_window,
      "Number of frames on each side of central frame, to use for delta window.");
  Add(r, p, "delay", &delay, "Number of frames by which the pitch information is delayed.");
  Add(r, p, "add-pov-feature", &add_pov_feature, "If true, the warped NCCF is added to output features");
  Add(r, p, "add-normalized-log-pitch", &add_normalized_log_pitch,
      "If true, the log-pitch with POV-weighted mean subtraction over 1.5 second window is added to output "
      "features");
  Add(r, p, "add-delta-pitch", &add_delta_pitch, "If true, time derivative of log-pitch is added to output features");
  Add(r, p, "add-raw-log-pitch", &add_raw_log_pitch, "If true, log(pitch) is added to output features");
}

void DeltaOptions::Register(OptionRegistry* r, const std::string& p) {
  // The default of 2 gives 1 + 2 x 2 = 5 frames. The pitch option of the same name is a separate
  // key, kept apart by its prefix.
  Add(r, p, "delta-window", &delta_window,
      "Parameter controlling window for delta computation (actual window size for each delta order is 1 + "
      "2*delta-window-size)");
}

void ContextOptions::Register(OptionRegistry* r, const std::string& p) {
  Add(r, p, "minus", &minus, "window size of left context");
  Add(r, p, "plus", &plus, "window size of right context");
}

void DecimateOptions::Register(OptionRegistry* r, const std::string& p) {
  Add(r, p, "begin-frame", &begin_frame, "the first frame of decimate");
}

void FrontEndOptions::Register(OptionRegistry* r) {
  fbank.Register(r, "Waveform2Filterbank");
  mfcc.Register(r, "Filterbank2Mfcc");
  pitch.Register(r, "Waveform2Pitch");
  // Shares its prefix with the line above, which works because the two records have no option name
  // in common: delta-pitch and delta-pitch-scale, for example, are different keys.
  pitch_post.Register(r, "Waveform2Pitch");
  delta.Register(r, "Delta");
  context.Register(r, "ContextExpansion");
  decimate.Register(r, "Decimate");
}

}  // namespace vela::speech
