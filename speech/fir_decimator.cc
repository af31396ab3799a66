/*
 * Each call appends its input behind the last `taps` samples, slides the filter along that buffer
 * in steps of `factor`, then moves the newest `taps` samples to the front for the next call.
 */
#include "speech/fir_decimator.h"

#include <cmath>
#include <cstring>

#include "speech/toolkit_log.h"

namespace vela::speech {

FirDecimatorState* FirDecimatorInit(FirDecimatorState* state, const float* coefficients, int32_t taps, int32_t factor) {
  if (factor < 1) SPEECH_FAIL("FirDecimatorInit", "decimation factor " << factor << " is below 1");
  if (taps > FirDecimatorState::kMaxTaps)
    SPEECH_FAIL("FirDecimatorInit", taps << " taps exceed " << FirDecimatorState::kMaxTaps);
  if (taps > 0 && coefficients == nullptr) SPEECH_FAIL("FirDecimatorInit", "no coefficients for " << taps << " taps");
  // Allocating after the checks means that a refused setup leaves nothing to free and an existing
  // state untouched.
  if (state == nullptr) state = new FirDecimatorState();
  std::memset(state->history, 0, sizeof(state->history));
  state->coefficients = coefficients;
  state->taps = taps;
  state->factor = factor;
  return state;
}

void FirDecimatorProcess(FirDecimatorState* state, const int16_t* input, int32_t count, int16_t* output) {
  const int32_t taps = state->taps > 0 ? state->taps : 0;
  if (count < 0 || count > FirDecimatorState::kHistory - taps)
    SPEECH_FAIL("FirDecimatorProcess", "count " << count << " does not fit the history beside " << taps << " taps");
  int16_t* history = state->history;
  std::memcpy(history + taps, input, sizeof(int16_t) * static_cast<size_t>(count));
  const float* c = state->coefficients;
  const int32_t n = count / state->factor;
  for (int32_t j = 0; j < n; ++j) {
    // The window ends just before input sample factor * j. Its grid restarts with each call, so
    // even spacing across calls needs counts divisible by the factor.
    const int16_t* x = history + state->factor * j;
    float sum = 0.0f;
    for (int32_t k = 0; k < taps; ++k) sum += static_cast<float>(x[k]) * c[taps - 1 - k];
    output[j] = sum > 32767.0f    ? int16_t{32767}
                : sum < -32768.0f ? int16_t{-32768}
                                  : static_cast<int16_t>(std::roundf(sum));
  }
  // The ranges overlap when count < taps: with 5 taps and 2 new samples, 3 old ones stay.
  std::memmove(history, history + count, sizeof(int16_t) * static_cast<size_t>(taps));
}

}  // namespace vela::speech
