// The MDF state's residual-echo estimate and suppression bound, read by the
// preprocessor after each cancelled frame (first microphone and speaker).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "media_engine/audio_processing/aec4/aec4_mdf.h"

namespace vela::media {

namespace {

// Power (F + 1 bins) of the packed spectrum of `samples` (N values).
void PowerSpectrum(Aec4MdfState* st, const float* samples, float* power) {
  // The bin layout relies on N = 2F. With F = 128 the loop's last pair sits at 253 and 254, which
  // leaves 255 for the last bin; bins 0 and F are real, so each is a single square.
  const int N = st->window_size, F = st->frame_size;
  float spectrum[kAec4MaxFft];
  Aec4Fft_Forward(&st->fft, samples, spectrum);
  power[0] = spectrum[0] * spectrum[0];
  for (int k = 1; k < F; ++k) power[k] = spectrum[2 * k - 1] * spectrum[2 * k - 1] + spectrum[2 * k] * spectrum[2 * k];
  power[F] = spectrum[N - 1] * spectrum[N - 1];
}

// |sum a b| / sqrt(sum a^2 sum b^2); a zero energy on one side counts as 1,
// on both sides the correlation is 0.
float Correlation(const float* a, const float* b, int n) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (int i = 0; i < n; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  // If one side is silent, ab is 0 as well, so putting 1 in place of its energy makes the result 0
  // instead of 0/0.
  if (aa == 0.0 && bb == 0.0) return 0.0f;
  if (aa == 0.0) aa = 1.0;
  if (bb == 0.0) bb = 1.0;
  return static_cast<float>(std::fabs(ab) / std::sqrt(aa * bb));
}

}  // namespace

// Fills F + 1 bins with the echo estimate's power times one gain v, picked from the two
// correlations and the leak. It also writes state: both correlations, dt_state and, before
// adaptation, the second half of echo_raw.
void Aec4Mdf_GetResidualEcho(Aec4MdfState* st, float* residual) {
  const int N = st->window_size, F = st->frame_size;
  float* raw = st->echo_raw.data();
  if (!st->adapted) {
    for (int i = 0; i < F; ++i) raw[F + i] = 5.0f * st->x[i];
  }
  float scaled[kAec4MaxFft];
  // A factor of 1.5 in amplitude is 2.25 in power, on top of the gain v below.
  for (int i = 0; i < N; ++i) scaled[i] = 1.5f * raw[i];
  PowerSpectrum(st, scaled, residual);

  std::vector<float>& out_hist = st->out_hist;
  st->corr_near_echo = Correlation(st->input.data(), raw + F, F);
  st->corr_out_echo = Correlation(out_hist.data() + F, raw + F, F);

  const float L = st->leak_estimate;
  const float h = st->corr_near_echo;
  const float m = st->corr_out_echo;
  // floor1 shrinks with the leak but floor2 does not, so with a leak of 0 only state 2 can keep a
  // gain above 0.
  const float floor1 = std::ldexp(1.0f, -14) * st->Pey * L;
  const float floor2 = std::ldexp(1.0f, -14) * st->Pey;
  bool state2 = false;
  float v = 0.0f;
  // The order of the tests matters. With h = 0.4 and m = 0.2 the state 0 test fails on m, and the
  // next branch gives state 1 with 10 L.
  if (h > 0.98f) {
    state2 = true;
  } else if (h > 0.9f) {
    if (m < 0.1f) {
      st->dt_state = 1;
      v = std::max(5.0f * L, floor1);
    } else {
      state2 = true;
    }
  } else if (h < 0.5f && m < 0.15f) {
    st->dt_state = 0;
    v = 2.0f * L;
  } else if (m < 0.25f) {
    st->dt_state = 1;
    const bool close = h > 0.8f;
    float w;
    if (m < 0.1f) {
      w = close ? 5.0f * L : 2.5f * L;
    } else if (m < 0.15f) {
      w = close ? 10.0f * L : 5.0f * L;
    } else {
      w = close ? 15.0f * L : 10.0f * L;
    }
    v = std::max(w, floor1);
  } else {
    state2 = true;
  }
  if (state2) {
    st->dt_state = 2;
    const float b = m < 0.4f ? 20.0f * L : m < 0.5f ? 25.0f * L : 30.0f * L;
    v = std::max(floor2, b);
  }
  if (!st->adapted) {
    // Counting down makes the first hit the largest j. A leak of 0.62 stops at j = 6 and raises v
    // to at least 60 * 0.62 = 37.2; v is never lowered here.
    for (int j = 9; j >= 1; --j) {
      if (L > static_cast<float>(j) / 10.0f) {
        v = std::max(v, 10.0f * static_cast<float>(j) * L);
        break;
      }
    }
  }
  for (int k = 0; k <= F; ++k) residual[k] *= v;
}

// Meant to run once per frame: each call advances the smoothers, the echo_level history and the
// start-up counters, so a second call on the same frame would count it twice. Returns the cap used
// for `bound`.
float Aec4Mdf_GetSuppressionBound(Aec4MdfState* st, float* bound, const int16_t* frame, const float* noise) {
  const int N = st->window_size, F = st->frame_size;
  // The band sums run over bins lo to hi. For N = 256 at 16 kHz, hi = 24 and lo = round(1.6) + 1 =
  // 3.
  const int hi = static_cast<int>(std::floor(1500.0f * N / st->sampling_rate + 0.5f));
  const int lo = static_cast<int>(std::floor(100.0f * N / st->sampling_rate + 0.5f)) + 1;
  const float* x = st->x.data();
  const float* deemph = st->echo_deemph.data();

  // The reference's level over the previous halves.
  float level = 0.0f;
  for (int i = 0; i < F; ++i) level += std::max(std::fabs(deemph[i]), std::fabs(x[i]));
  level /= static_cast<float>(F);
  // Rises fast and falls slowly: from 0, a level of 1000 gives 900 in one call, while silence
  // afterwards still leaves 810.
  st->level_smooth = level > st->level_smooth ? 0.9f * level + 0.1f * st->level_smooth
                                              : 0.1f * level + 0.9f * st->level_smooth;

  // The start-up period counts down only while the reference is loud; until
  // it ends (and for 61 calls after the last loud one) the reference mixes
  // the far end in.
  bool mixed;
  if (st->level_smooth > 500.0f && st->startup_frames > 0) {
    --st->startup_frames;
    st->hold_frames = 61;
    mixed = st->startup_frames > 0;
  } else if (st->hold_frames > 0) {
    --st->hold_frames;
    mixed = st->startup_frames > 0;
  } else {
    mixed = st->startup_frames > 0 && !st->adapted;
  }
  float r[kAec4MaxFft];
  for (int j = 0; j < N; ++j) {
    if (!mixed) {
      r[j] = deemph[j];
    } else if (st->adapted) {
      r[j] = 0.1f * x[j] + 0.9f * deemph[j];
    } else {
      r[j] = std::fabs(x[j]) >= std::fabs(deemph[j]) ? x[j] : deemph[j];
    }
  }
  float* echo_level = st->echo_level.data();
  // The older half must move down before the new one overwrites it.
  std::memmove(echo_level, echo_level + F, F * sizeof(float));
  for (int i = 0; i < F; ++i) echo_level[F + i] = std::fabs(r[i]);

  float windowed[kAec4MaxFft];
  float p_ref[kAec4MaxFft / 2 + 1], p_lev[kAec4MaxFft / 2 + 1], p_out[kAec4MaxFft / 2 + 1];
  for (int i = 0; i < N; ++i) windowed[i] = st->window[i] * r[i];
  PowerSpectrum(st, windowed, p_ref);
  for (int i = 0; i < N; ++i) windowed[i] = st->window[i] * echo_level[i];
  PowerSpectrum(st, windowed, p_lev);
  for (int i = 0; i < N; ++i) windowed[i] = st->window[i] * st->out_hist[i];
  PowerSpectrum(st, windowed, p_out);

  double in_energy = 0.0, out_energy = 0.0;
  for (int i = 0; i < F; ++i) {
    in_energy += static_cast<double>(st->in_copy[i]) * st->in_copy[i];
    out_energy += static_cast<double>(frame[i]) * frame[i];
  }
  const float u = static_cast<float>(10.0 * std::log10(in_energy + 1e-10) - 10.0 * std::log10(out_energy + 1e-10));
  // A rise is smoothed, with u limited to 30 dB (0.1 * 30 = 3), but a negative u replaces the
  // average at once.
  if (u > 30.0f) {
    st->in_out_ratio_db = 0.9f * st->in_out_ratio_db + 3.0f;
  } else if (u >= 0.0f) {
    st->in_out_ratio_db = 0.9f * st->in_out_ratio_db + 0.1f * u;
  } else {
    st->in_out_ratio_db = u;
  }

  if (F > 15) {
    // Has to precede the ratios and the bound, which both read the raised p_ref.
    for (int k = 16; k <= F; ++k) p_ref[k] = std::max(p_ref[k], 0.2f * p_lev[k]);
  }
  float ratio_per_bin[kAec4MaxFft / 2 + 1];
  for (int k = 0; k <= F; ++k) ratio_per_bin[k] = std::min(p_out[k] / (p_ref[k] + 1e-10f), 64.0f);

  float t = 0.0f, s = 0.0f, noise_sum = 0.0f;
  for (int k = lo; k <= hi && k <= F; ++k) {
    // Below the limit of 64 the product gives back p_out and the difference is about 0. Only
    // output above 64 times the reference counts: p_out = 100 over p_ref = 1 adds 36 before
    // smoothing.
    st->cross_smooth[k] = 0.85f * st->cross_smooth[k] + 0.15f * (p_out[k] - ratio_per_bin[k] * p_ref[k]);
    st->out_smooth[k] = 0.85f * st->out_smooth[k] + 0.15f * p_out[k];
    t += p_out[k] * st->cross_smooth[k] / (st->out_smooth[k] + 1e-10f);
    s += p_out[k];
    noise_sum += noise[k];
  }
  st->band_out = 0.1f * s + 0.9f * st->band_out;
  st->band_cross = 0.1f * t + 0.9f * st->band_cross;
  const float ratio = st->band_cross / (st->band_out + 1e-10f);

  float cap;
  // Catches zero and negative ratios before the logarithm. Otherwise the cap falls as the ratio
  // grows: 0.01 gives 10^2.1, about 126, clamped to 120, and 1 gives about 0.13.
  if (ratio <= 1e-10f) {
    cap = 120.0f;
  } else {
    cap = std::clamp(std::pow(10.0f, 0.1f * (-15.0f * std::log10(ratio) - 9.0f)), 0.1f, 120.0f);
  }
  if (ratio > 0.1f && st->band_cross / noise_sum > 43.0f && cap > 4.0f) cap = 4.0f;
  // The counter was already lowered above, so the call that brings it to 0 uses the computed cap.
  if (st->startup_frames > 0) cap = 150.0f;

  // In effect the smaller of p_out and cap * p_ref: with p_out = 500, p_ref = 2 and a cap of 120
  // the bound is 240. A bin without reference power gets 0.
  for (int k = 0; k <= F; ++k) bound[k] = std::min(p_out[k] / (p_ref[k] + 1e-10f), cap) * p_ref[k];
  return cap;
}

}  // namespace vela::media
