// The FIR decimator that brings the periodicity voice detector's audio down
// to 8 kHz: a float FIR over 16-bit samples, every factor-th output kept.
// One state per stream, used by one thread at a time; no global state.
#pragma once

#include <stdint.h>

namespace vela::speech {

struct FirDecimatorState {
  static constexpr int32_t kHistory = 1792;
  static constexpr int32_t kMaxTaps = 512;
  // The last `taps` input samples, then the samples of the current call.
  int16_t history[kHistory];
  const float* coefficients;  // `taps` values, owned by the caller
  int32_t taps;
  int32_t factor;
};

// Sets `state` up for `coefficients` (kept, not copied) and zeroes its
// history; a null `state` allocates a zero-filled one, which the caller
// deletes. A factor below 1, more than kMaxTaps taps, or null coefficients
// with taps above 0, are Errors. With taps <= 0 every output is 0.
FirDecimatorState* FirDecimatorInit(FirDecimatorState* state, const float* coefficients, int32_t taps, int32_t factor);

// Filters `count` samples of `input` into count / factor samples of `output`
// (a remainder still enters the history), each the sum over the taps,
// rounded and saturated to 16 bits. A count below 0 or above kHistory - taps
// is an Error and changes nothing.
void FirDecimatorProcess(FirDecimatorState* state, const int16_t* input, int32_t count, int16_t* output);

}  // namespace vela::speech
