// The two tools that prepare the 16-bit audio the delay estimator's
// fingerprint analysers look at: a very low uniform noise added to the far
// end, so that digital silence still has defined band energies, and a
// linear-interpolation resampler from the band rate (8000 or 16000 Hz) to
// the analysis rate of 5535 Hz. Plain records, one thread at a time.
#pragma once

#include <cstdint>

namespace vela::media {

struct Aec4SignalConditioner {
  int32_t seed = 13579;
  float level_db = -85.0f;
  float amplitude = 0.0f;  // 10^(level_db / 20) x 32768
  int32_t rate = 16000;    // the band rate, kept for reference
};

// seed 13579.
void Aec4SignalConditioner_Reset(Aec4SignalConditioner* conditioner);
// Sets level_db and the amplitude it gives.
void Aec4SignalConditioner_SetLevel(Aec4SignalConditioner* conditioner, float level_db);
// out[i] = in[i] + uniform noise in (-amplitude, amplitude), truncated to 16
// bits with saturation; in and out may be the same buffer.
void Aec4SignalConditioner_Process(Aec4SignalConditioner* conditioner, const int16_t* in, int n, int16_t* out);

constexpr int kAec4ResamplerMaxP = 6400;
constexpr int kAec4ResamplerMaxQ = 4800;

struct Aec4Resampler {
  int32_t in_rate = 0;
  int32_t out_rate = 0;
  int32_t p = 0;  // in_rate / gcd
  int32_t q = 0;  // out_rate / gcd
  int32_t step[kAec4ResamplerMaxQ];
  float frac[kAec4ResamplerMaxQ];
  float one_minus_frac[kAec4ResamplerMaxQ];
  int32_t phase = 0;
  int32_t carry = 0;
  int16_t last_sample = 0;
};

// Builds the tables and resets the phase: 0, or -1 for a non-positive rate
// or a ratio whose reduced terms exceed 6400 (input) or 4800 (output).
int Aec4Resampler_Init(Aec4Resampler* resampler, int in_rate, int out_rate);
// Resamples n samples; `out` holds at least n x q / p + 1 samples. Returns
// the number written (0 for n <= 0, which changes nothing).
int Aec4Resampler_Process(Aec4Resampler* resampler, const int16_t* in, int n, int16_t* out);

}  // namespace vela::media
