#include "media_engine/audio_processing/aec4/aec4_input_conditioning.h"

#include <cmath>
#include <numeric>

namespace vela::media {

void Aec4SignalConditioner_Reset(Aec4SignalConditioner* c) { c->seed = 13579; }

void Aec4SignalConditioner_SetLevel(Aec4SignalConditioner* c, float level_db) {
  c->level_db = level_db;
  c->amplitude = std::pow(10.0f, level_db / 20.0f) * 32768.0f;
}

void Aec4SignalConditioner_Process(Aec4SignalConditioner* c, const int16_t* in, int n, int16_t* out) {
  constexpr int32_t kModulus = 1 << 20;
  for (int i = 0; i < n; ++i) {
    c->seed = static_cast<int32_t>((static_cast<int64_t>(c->seed) * 2045 + 1) % kModulus);
    const float noise = (2.0f * static_cast<float>(c->seed) / static_cast<float>(kModulus) - 1.0f) * c->amplitude;
    const float y = static_cast<float>(in[i]) + noise;
    out[i] = y >= 32767.0f ? int16_t{32767} : y <= -32768.0f ? int16_t{-32768} : static_cast<int16_t>(y);
  }
}

int Aec4Resampler_Init(Aec4Resampler* r, int in_rate, int out_rate) {
  if (in_rate <= 0 || out_rate <= 0) return -1;
  const int g = std::gcd(in_rate, out_rate);
  const int p = in_rate / g;
  const int q = out_rate / g;
  if (p > kAec4ResamplerMaxP || q > kAec4ResamplerMaxQ) return -1;
  r->in_rate = in_rate;
  r->out_rate = out_rate;
  r->p = p;
  r->q = q;
  const float c = static_cast<float>(p) / static_cast<float>(q);
  for (int k = 0; k + 1 < q; ++k) {
    const float next = static_cast<float>(k + 1) * c;
    r->step[k] = static_cast<int32_t>(std::floor(next)) - static_cast<int32_t>(std::floor(static_cast<float>(k) * c));
    r->frac[k] = next - std::floor(next);
  }
  r->step[q - 1] = p - static_cast<int32_t>(std::floor(static_cast<float>(q - 1) * c));
  r->frac[q - 1] = 0.0f;
  for (int k = 0; k < q; ++k) r->one_minus_frac[k] = 1.0f - r->frac[k];
  r->phase = q - 1;
  r->carry = 0;
  r->last_sample = 0;
  return 0;
}

int Aec4Resampler_Process(Aec4Resampler* r, const int16_t* in, int n, int16_t* out) {
  if (n <= 0 || r->q <= 0) return 0;
  int written = 0;
  int i = r->carry;
  while (i < n) {
    const float previous = i == 0 ? r->last_sample : in[i - 1];
    const float y = previous * r->one_minus_frac[r->phase] + static_cast<float>(in[i]) * r->frac[r->phase];
    out[written++] = static_cast<int16_t>(static_cast<int32_t>(y));
    r->phase = (r->phase + 1) % r->q;
    i += r->step[r->phase];
  }
  r->carry = i - n;
  r->last_sample = in[n - 1];
  return written;
}

}  // namespace vela::media
