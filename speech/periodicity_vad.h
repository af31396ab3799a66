// An integer voice activity detector for 16-bit mono audio: each frame goes
// down to 8 kHz, and every 128 samples (16 ms) the last 256 filtered samples
// are analysed (band levels against a tracked noise floor, a low-frequency
// burst test, a pitch estimate from the autocorrelation of the spectrum's
// harmonic peaks). Three hangover counters turn the tests into decisions of
// three modes whose thresholds rise from mode 0 to mode 2; ProcessFrame
// tells how many 10 ms blocks of the frame were voice in one mode.
//
// One instance per stream, used by one thread at a time. Every buffer is a
// member: processing allocates nothing.
#pragma once

#include <stdint.h>

#include "speech/fir_decimator.h"

namespace vela::speech {

// What one analysis measured, as the decisions read it: the lag codes, the
// stability statistics (read only when all three lags are nonzero), the
// mean peak strength F, the band level u, the combined levels and the flags.
struct PeriodicityMeasures {
  int32_t lag[3] = {0, 0, 0};    // L0 (current), L1, L2
  int32_t variance = 0;          // of the lag codes
  int32_t c = 0;                 // spread of the period energies, Q13
  int32_t x = 0;                 // their rise over the segment
  int32_t b = 0;                 // their mean neighbour ratio, Q13
  int32_t strength = 0;          // F, Q13
  int32_t band_level = 0;        // u
  int32_t level[3] = {0, 0, 0};  // lvl0, lvl1, lvl2
  bool energy = false;           // smoothed band level above twice the floor
  bool burst = false;            // a low-frequency burst in this analysis
};

class PeriodicityVad {
 public:
  static constexpr int32_t kHangover = 29;  // analyses, about 0.46 s
  static constexpr int32_t kMode0Run = 60;  // analyses, about 0.96 s

  // Sets the detector up for 8000, 16000, 32000 or 48000 Hz and 10 or 20 ms
  // frames; any other value is an Error (the detector then stays as it
  // was).
  void Init(int32_t sample_rate, int32_t frame_ms);
  // Clears the signal buffers and the pitch and level histories; keeps the
  // noise floor, the smoothed level, the hangovers and the flags.
  void Reset();
  // Runs one frame of sample_rate x frame_ms / 1000 samples; returns how
  // many of its 10 ms blocks (0 to 2) were voice in `mode`, 0 for a mode
  // other than 0, 1 and 2. Before Init, or with null samples, an Error.
  int32_t ProcessFrame(const int16_t* samples, int32_t mode);
  // The last frame's count of `mode` (0 for another mode).
  int32_t VoiceCount(int32_t mode) const;

  struct Hangovers {
    int32_t a, b, c, mode0_run;
  };
  Hangovers hangovers() const { return {hangover_a_, hangover_b_, hangover_c_, mode0_run_}; }
  int32_t analyses() const { return analysis_count_; }
  int32_t samples_per_frame() const { return frame_samples_; }

  // The decisions of one analysis from given measures, as Analyse runs them:
  // for tests of the rules. Returns the flags of modes 0, 1 and 2 that a
  // block ending now would take (bits 0, 1, 2).
  int32_t DecideForTest(const PeriodicityMeasures& m) {
    Decide(m);
    return BlockFlags();
  }
  // What the last analysis measured (zeros before the first).
  const PeriodicityMeasures& last_measures() const { return last_; }

 private:
  void ProcessBlock(const int16_t* block, int32_t index);
  void Analyse();
  void Decide(const PeriodicityMeasures& m);
  int32_t BlockFlags() const;

  // Pre-filter state and the current sub-block.
  int32_t fill_ = 0;
  bool silence_ = false;
  int32_t filtered_[16] = {};
  int32_t w1_ = 0, w2_ = 0, w3_ = 0;
  // Per-sample energies, newest at the lowest index; 128 more each analysis.
  int32_t energy_[512] = {};
  int32_t energy_index_ = 127;
  // Two halves of filtered samples, newest first.
  int32_t halves_[2][128] = {};
  int32_t half_index_ = 127;
  int32_t half_ = 0;
  int32_t taper_[64] = {};
  int32_t lag_[3] = {}, peak_[3] = {};
  int32_t level_[3] = {};
  int32_t analysis_count_ = 0;
  bool energy_flag_ = false;
  int32_t smoothed_ = 0;
  int32_t band_history_[4] = {};
  int32_t floor_ = 10000000, floor_counter_ = 0, floor_candidate_ = 10000000;
  int32_t burst_ = 0;
  int32_t hangover_a_ = 0, hangover_b_ = 0, hangover_c_ = 0;
  int32_t mode0_run_ = 0;
  bool mode2_candidate_ = false;
  int32_t block_flags_[2] = {};
  int32_t sample_rate_ = 0, frame_ms_ = 0, frame_samples_ = 0;
  FirDecimatorState decimator_{};
  int32_t counts_[3] = {};
  int16_t decimated_[160] = {};
  PeriodicityMeasures last_;
};

}  // namespace vela::speech
