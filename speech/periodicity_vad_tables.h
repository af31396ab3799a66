// The periodicity voice detector's decimation filters to 8 kHz: constant
// tables, read from any thread.
#pragma once

#include <stdint.h>

namespace vela::speech {

// A decimation filter: `taps` float coefficients (static storage) and the
// factor to 8 kHz.
struct DecimationTable {
  const float* coefficients;
  int32_t taps;
  int32_t factor;
};

// The table of `sample_rate`: 160 taps and factor 2 at 16000 Hz (gain 1 to
// 3.8 kHz, -6 dB at 4 kHz, 40 dB down from 4.2 kHz), 64 taps and factor 4 at
// 32000 Hz, 96 taps and factor 6 at 48000 Hz (both flat to 3.4 kHz, -9.4 dB
// at 4 kHz, 40 dB down from 4.5 kHz). Any other rate, 8000 Hz included,
// has none: {nullptr, 0, 1}.
DecimationTable PeriodicityVadDecimation(int32_t sample_rate);

}  // namespace vela::speech
