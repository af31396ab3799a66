// The residual suppression of the AEC4 core: the coherence suppressor
// (NLP modes 0-3), the Wiener suppressor (mode 4) and the residual
// preprocessor (modes 5 and 6); comfort noise and overlap-add synthesis;
// the upper bands' gain.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "media_engine/audio_processing/aec4/aec4_core.h"

namespace vela::media {

namespace {

using Spectrum = float[2][kAec4PartLen1];

constexpr float kMinOverDrive[2][4] = {{1.0f, 2.0f, 5.0f, 0.0f}, {3.0f, 6.0f, 15.0f, 30.0f}};
constexpr float kTargetSuppress[4] = {-6.9f, -11.5f, -18.4f, -30.4f};

float Round4(double v) { return static_cast<float>(std::round(v * 10000.0) / 10000.0); }

struct Tables {
  float weight_curve[kAec4PartLen1];
  float overdrive_curve[kAec4PartLen1];
  float window[kAec4PartLen2];
  Tables() {
    weight_curve[0] = 0.0f;
    for (int k = 1; k < kAec4PartLen1; ++k) weight_curve[k] = Round4(0.3 * std::sqrt((k - 1) / 127.0) + 0.1);
    for (int k = 0; k < kAec4PartLen1; ++k) overdrive_curve[k] = Round4(std::sqrt(k / 128.0) + 1.0);
    for (int n = 0; n < kAec4PartLen2; ++n) window[n] = Aec4_Window(n);
  }
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

float Limit16(float v) { return std::clamp(v, -32768.0f, 32767.0f); }

void WindowedForward(Aec4Core* core, const float* samples, Spectrum spectrum, float* magnitude) {
  const float* w = GetTables().window;
  float x[kAec4PartLen2];
  for (int n = 0; n < kAec4PartLen2; ++n) x[n] = w[n] * samples[n];
  float unused[kAec4PartLen1];
  Aec4_ForwardWithMagnitudes(core, x, spectrum, magnitude != nullptr ? magnitude : unused);
}

void Overdrive(float scaling, float b, float c, float h[kAec4PartLen1]) {
  const Tables& t = GetTables();
  for (int k = 0; k < kAec4PartLen1; ++k) {
    const float limit = k < 64 ? b : c;
    if (h[k] > limit) h[k] = t.weight_curve[k] * b + (1.0f - t.weight_curve[k]) * h[k];
  }
  for (int k = 0; k < kAec4PartLen1; ++k) {
    if (h[k] < 0.0f) h[k] = 0.0f;
    h[k] = std::pow(h[k], scaling * t.overdrive_curve[k]);
  }
}

// Adds noise shaped by the noise floor where the gains took energy away;
// returns the upper bands' share in `hb` (zero with a single band).
void ComfortNoise(Aec4Core* core, const float g[kAec4PartLen1], Spectrum e, Spectrum hb) {
  int16_t r[kAec4PartLen];
  WebRtcSpl_RandUArray(r, kAec4PartLen, &core->seed);
  float noise[2][kAec4PartLen1];
  noise[0][0] = noise[1][0] = 0.0f;
  for (int k = 1; k < kAec4PartLen1; ++k) {
    const float phase = 2.0f * static_cast<float>(M_PI) * r[k - 1] / 32768.0f;
    noise[0][k] = std::cos(phase);
    noise[1][k] = -std::sin(phase);
  }
  noise[1][kAec4PartLen] = 0.0f;
  float u[kAec4PartLen1];
  for (int k = 0; k < kAec4PartLen1; ++k) u[k] = std::sqrt(std::max(1.0f - g[k] * g[k], 0.0f));
  for (int k = 1; k < kAec4PartLen1; ++k) {
    const float amp = u[k] * std::sqrt(core->noisePow[k]);
    e[0][k] += amp * noise[0][k];
    e[1][k] += amp * noise[1][k];
  }
  std::memset(hb, 0, sizeof(Spectrum));
  if (core->num_bands <= 1) return;
  float u_avg = 0.0f, noise_avg = 0.0f;
  for (int k = 64; k < kAec4PartLen1; ++k) {
    u_avg += u[k];
    noise_avg += std::sqrt(core->noisePow[k]);
  }
  const int count = kAec4PartLen1 - 64;
  const float amp = (u_avg / count) * (noise_avg / count);
  for (int k = 1; k < kAec4PartLen1; ++k) {
    hb[0][k] = amp * noise[0][k];
    hb[1][k] = amp * noise[1][k];
  }
  hb[1][kAec4PartLen] = 0.0f;
}

void Synthesise(Aec4Core* core, const Spectrum e, float* out) {
  const float* w = GetTables().window;
  float t[kAec4PartLen2];
  Aec4CoreFft_Inverse(&core->fft, e, t);
  for (int i = 0; i < kAec4PartLen; ++i) {
    out[i] = Limit16(w[i] * t[i] + w[kAec4PartLen + i] * core->outBuf[i]);
  }
  std::copy_n(t + kAec4PartLen, kAec4PartLen, core->outBuf);
}

void HighBands(Aec4Core* core, float gain, const Spectrum hb, float* const output[kAec4MaxBands]) {
  const size_t bands = std::min<size_t>(core->num_bands, kAec4MaxBands);
  if (bands <= 1) return;
  float noise[kAec4PartLen2];
  if (hb != nullptr) Aec4CoreFft_Inverse(&core->fft, hb, noise);
  for (size_t b = 1; b < bands; ++b) {
    for (int i = 0; i < kAec4PartLen; ++i) {
      float v = core->previous_nearend_block[b][i] * gain;
      if (b == 1 && hb != nullptr) v += 0.4f * noise[i];
      output[b][i] = Limit16(v);
    }
  }
}

float Mean(const float* v, int from, int to) {
  float sum = 0.0f;
  for (int k = from; k < to; ++k) sum += v[k];
  return sum / (to - from);
}

void SmoothLevel(float* level, float v) { *level = *level > v ? 0.99f * *level + 0.01f * v : 0.9f * *level + 0.1f * v; }

// Smooths the far-end level with l; an onset above 500 starts the guard
// while holds remain. True while the guard runs.
bool FarendOnset(Aec4Core* core, float l) {
  core->farLevel = l > core->farLevel ? 0.9f * l + 0.1f * core->farLevel : 0.1f * l + 0.9f * core->farLevel;
  if (core->farLevel > 500.0f && core->onsetHold > 0) {
    core->onsetHold--;
    core->onsetCount = 125 / core->mult;
  }
  if (core->onsetCount > 0) {
    core->onsetCount--;
    return true;
  }
  return false;
}

bool OnsetDetector(Aec4Core* core, const float* x, const float* y) {
  float sum = 0.0f;
  for (int n = 0; n < kAec4PartLen; ++n) sum += std::max(std::fabs(x[n]), std::fabs(y[n]));
  return FarendOnset(core, sum / kAec4PartLen);
}

float BandEnergyLevel(const Spectrum s, const float* gain, int count) {
  float sum = 0.0f;
  for (int k = 0; k < count; ++k) {
    const float g = gain != nullptr ? gain[k] : 1.0f;
    const float re = s[0][k] * g, im = s[1][k] * g;
    sum += re * re + im * im;
  }
  return std::sqrt(sum / count) / 10.0f;
}

int16_t Truncate16(float v) { return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)); }

int16_t MdfAdapted(Aec4Core* core) {
  int16_t f = 0;
  Aec4Mdf_Ctl(core->mdf, kAec4MdfGetAdapted, &f);
  return f;
}

void CoherenceSuppress(Aec4Core* core, const float* far, const float* near, const float* e,
                       float* const output[kAec4MaxBands]) {
  const int mult = core->mult;
  float yh[kAec4PartLen2];
  Aec4Mdf_GetEchoHistory(core->mdf, yh, nullptr);
  int16_t f = MdfAdapted(core);

  Spectrum ys;
  float ym[kAec4PartLen1];
  WindowedForward(core, yh, ys, ym);
  for (int k = 0; k < kAec4PartLen1; ++k) {
    if (f == 0) {
      core->S1[k] = core->S1[k] < ym[k] ? 0.9f * ym[k] + 0.1f * core->S1[k] : 0.05f * ym[k] + 0.95f * core->S1[k];
    } else {
      core->S1[k] = 0.4f * ym[k] + 0.6f * core->S1[k];
    }
  }

  std::copy_n(e, kAec4PartLen, core->eBuf + kAec4PartLen);
  float near_ext[kAec4PartLen2];
  std::copy_n(core->previous_nearend_block[0], kAec4PartLen, near_ext);
  std::copy_n(near, kAec4PartLen, near_ext + kAec4PartLen);
  Spectrum dw, ew;
  float em[kAec4PartLen1], ratio[kAec4PartLen1];
  WindowedForward(core, near_ext, dw, nullptr);
  WindowedForward(core, core->eBuf, ew, em);
  for (int k = 0; k < kAec4PartLen1; ++k) {
    core->S2[k] = 0.4f * em[k] + 0.6f * core->S2[k];
    ratio[k] = core->S1[k] / (core->S2[k] + 1.0f);
  }

  WindowedForward(core, far, core->xfwBuf[0], nullptr);
  if (++core->delayEstCtr >= 10 * mult) {
    core->delayEstCtr = 0;
    if (core->use_mdf != 1) core->delayIdx = core->kernels->PartitionDelay(core->num_partitions, core->wfBuf);
  }
  const int delay = std::clamp(core->delayIdx, 0, kAec4MaxPartitions - 1);

  float cohde[kAec4PartLen1], cohxd[kAec4PartLen1];
  core->kernels->UpdateCoherenceSpectra(mult, core->extended_filter_enabled != 0, ew, dw, core->xfwBuf[delay],
                                        &core->coherence, &core->divergeState, &core->extreme_filter_divergence);
  core->kernels->ComputeCoherence(&core->coherence, cohde, cohxd);
  if (core->divergeState) std::memcpy(ew, dw, sizeof(Spectrum));

  // Preferred bands; at 8 kHz the second one keeps only the bins that exist.
  const int P = 112 / mult, m = 16 / mult;
  const int band2_begin = std::min(m + P, kAec4PartLen);
  const int band2_end = std::max(std::min(m + 2 * P, kAec4PartLen1), band2_begin + 1);
  float xd_avg = 0.0f, de_avg = 0.0f;
  for (int k = m; k < m + P; ++k) {
    xd_avg += cohxd[k];
    de_avg += cohde[k];
  }
  xd_avg = 1.0f - xd_avg / P;
  de_avg /= P;
  if (xd_avg < 0.75f && xd_avg < core->hNlXdAvgMin) core->hNlXdAvgMin = xd_avg;

  if (de_avg > 0.98f && xd_avg > 0.9f) {
    core->stNearState = 1;
  } else if (de_avg < 0.95f || xd_avg < 0.8f) {
    core->stNearState = 0;
  }

  const int filter_set = core->extended_filter_enabled ? 1 : 0;
  const int mode = std::min(core->nlp_mode, 3);
  float h[kAec4PartLen1];
  float b, bl, c = 0.0f;
  if (core->hNlXdAvgMin == 1.0f) {
    core->echoState = 0;
    core->overDrive = kMinOverDrive[filter_set][mode];
    core->overDriveLow = kMinOverDrive[filter_set][0];
    core->overDriveMid = kMinOverDrive[filter_set][1];
    if (core->stNearState == 1) {
      std::copy_n(cohde, kAec4PartLen1, h);
      b = bl = de_avg;
    } else {
      for (int k = 0; k < kAec4PartLen1; ++k) h[k] = 1.0f - cohxd[k];
      b = bl = xd_avg;
    }
  } else if (core->stNearState == 1) {
    core->echoState = 0;
    for (int k = 0; k < kAec4PartLen1; ++k) h[k] = cohxd[k] > 0.5f ? std::min(cohde[k], 1.0f - cohxd[k]) : cohde[k];
    b = bl = de_avg;
  } else {
    core->echoState = 1;
    for (int k = 0; k < kAec4PartLen1; ++k) h[k] = std::min(cohde[k], 1.0f - cohxd[k]);
    float sorted[kAec4PartLen1];
    std::copy(h + m, h + m + P, sorted);
    std::sort(sorted, sorted + P);
    b = sorted[static_cast<int>(std::floor(0.75f * (P - 1)))];
    bl = sorted[static_cast<int>(std::floor(0.5f * (P - 1)))];
    const int size2 = band2_end - band2_begin;
    std::copy(h + band2_begin, h + band2_end, sorted);
    std::sort(sorted, sorted + size2);
    c = sorted[static_cast<int>(std::floor(0.75f * (size2 - 1)))];
  }
  float h2[kAec4PartLen1], h3[kAec4PartLen1];
  std::copy_n(h, kAec4PartLen1, h2);
  std::copy_n(h, kAec4PartLen1, h3);

  if (bl < 0.6f && bl < core->hNlFbLocalMin) {
    core->hNlFbMin = core->hNlFbLocalMin = bl;
    core->hNlNewMin = 1;
    core->hNlMinCtr = 0;
  }
  core->hNlFbLocalMin = std::min(core->hNlFbLocalMin + 0.0008f / mult, 1.0f);
  core->hNlXdAvgMin = std::min(core->hNlXdAvgMin + 0.0006f / mult, 1.0f);
  if (core->hNlNewMin == 1 && ++core->hNlMinCtr == 2) {
    core->hNlNewMin = 0;
    core->hNlMinCtr = 0;
    const float L = std::log(core->hNlFbMin + 1e-10f) + 1e-10f;
    core->overDrive = std::max(kTargetSuppress[mode] / L, kMinOverDrive[filter_set][mode]);
    core->overDriveLow = std::max(kTargetSuppress[0] / L, kMinOverDrive[filter_set][0]);
    core->overDriveMid = std::max(kTargetSuppress[1] / L, kMinOverDrive[filter_set][1]);
  }
  SmoothLevel(&core->overdrive_scaling, core->overDrive);
  SmoothLevel(&core->overdrive_scaling_low, core->overDriveLow);
  SmoothLevel(&core->overdrive_scaling_mid, core->overDriveMid);

  Overdrive(core->overdrive_scaling, b, c, h);
  Overdrive(core->overdrive_scaling_low, b, c, h2);
  Overdrive(core->overdrive_scaling_mid, b, c, h3);
  for (int k = kAec4PartLen1 / (2 * mult); k < kAec4PartLen1; ++k) {
    h2[k] = std::max(0.1f * h2[k] + 0.9f * h3[k], 0.0025f);
  }

  f = MdfAdapted(core);
  if (core->delay_agnostic_enabled && f == 0) {
    float sum = 0.0f;
    for (int n = 0; n < kAec4PartLen2; ++n) sum += std::fabs(far[n]);
    if (FarendOnset(core, sum / kAec4PartLen2)) {
      for (int k = 0; k < kAec4PartLen1; ++k) h[k] = h[k] * h[k] * h[k];
      std::copy_n(h, kAec4PartLen1, h2);
    }
  }

  const int K = kAec4PartLen1 / (4 * mult);
  const float v = BandEnergyLevel(ew, h3, K);
  core->outLevelA = Truncate16(0.95f * core->outLevelA + 0.05f * v);
  core->outLevelB = Truncate16(0.95f * core->outLevelB + 0.05f * v);

  const float* g;
  if (core->outLevelA <= 400 || core->outLevelB < 400) {
    g = h;
    core->kernels->Suppress(g, ew);
    core->outLevelB = Truncate16(0.95f * core->outLevelB + 0.05f * BandEnergyLevel(ew, nullptr, K));
  } else {
    for (int k = 0; k < 64; ++k) {
      if (ratio[k] < 0.05f && f != 0) h2[k] = 1.0f;
    }
    g = h2;
    core->kernels->Suppress(g, ew);
  }

  std::copy_n(g, kAec4PartLen1, core->lastGains);
  Spectrum hb;
  ComfortNoise(core, g, ew, hb);
  Synthesise(core, ew, output[0]);
  core->nlpGainHband = Mean(g, 64, kAec4PartLen);
  HighBands(core, core->nlpGainHband, hb, output);
  std::copy_n(core->eBuf + kAec4PartLen, kAec4PartLen, core->eBuf);
  std::memmove(core->xfwBuf[1], core->xfwBuf[0], sizeof(Spectrum) * (kAec4MaxPartitions - 1));
}

float Correlation(const float* a, const float* b) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (int i = 0; i < kAec4PartLen; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return static_cast<float>(ab / std::sqrt(aa * bb + 1e-9));
}

// Whether this block's near end follows the filter's echo estimate (`near`
// and `echo`, both pre-emphasised) as far-end single talk does: correlation
// 0.9 or more there or in the plain domain (the near end de-emphasised
// again beside the filter's de-emphasised estimate), where speech's power
// lies and a white noise's weighs less; or, under noise, the estimate
// explains all but the near end's floor (at most twice the floor left,
// the explained part at least twice it and 0.81 of the near end less its
// floor). The floor is the least plain energy of a block over the current
// and the previous 125 blocks.
bool NearFollowsTheEstimate(Aec4Core* core, const float* near, const float* echo) {
  const Aec4MdfState& mdf = *core->mdf;
  const float* echo_plain = mdf.echo_deemph.data() + mdf.frame_size;
  double pn = 0.0, pe = 0.0, pp = 0.0;
  for (int i = 0; i < kAec4PartLen; ++i) {
    core->calNearPlain = near[i] + mdf.preemph * core->calNearPlain;
    const double v = core->calNearPlain;
    pn += v * echo_plain[i];
    pe += static_cast<double>(echo_plain[i]) * echo_plain[i];
    pp += v * v;
  }
  core->calPlainMin = std::min(core->calPlainMin, pp);
  if (++core->calPlainCount == 125) {
    core->calPlainPrevious = core->calPlainMin;
    core->calPlainMin = std::numeric_limits<double>::max();
    core->calPlainCount = 0;
  }
  const double floor = std::min(core->calPlainMin, core->calPlainPrevious);
  if (Correlation(near, echo) >= 0.9f) return true;
  const double explained = pn * pn / (pe + 1e-9);
  if (explained >= 0.81 * pp) return true;
  return explained >= 0.81 * std::max(pp - floor, 0.25 * pp) && pp - explained <= 2.0 * floor &&
         explained >= 2.0 * floor;
}

// Mode 4's calibration of its echo estimate, per band of 16 bins: how much
// of the estimate (`ym`, the magnitudes of this block's scaled linear echo
// estimate) the output holds in far-end single talk. The estimate is the
// filter's, in its pre-emphasised domain beside an output that is not, and
// in the upper bands it stands several dB over an output that holds only
// noise; a near talker's gains paid for the difference. A block counts as
// far-end single talk when the filter has adapted, the estimate is loud and
// the near end follows it closely (NearFollowsTheEstimate, as only an echo
// the filter explains does); there each band's ratio of output to estimate
// power (at most 1) is smoothed in, in decibels. Every band goes back to 1
// when the path moves: the near end no longer holding the echo the filter
// predicts (its projection on the estimate, over about 80 ms of an
// estimate at a level over 200, under 0.6 of it; a near talker adds to the
// near end without taking the echo away), the filter starting again or a path-jump hold.
void CalibrateEchoEstimate(Aec4Core* core, bool adapted, bool jump, const float ym[kAec4PartLen1]) {
  const Aec4MdfState& mdf = *core->mdf;
  const float* near = mdf.input.data();
  const float* echo = mdf.echo_raw.data() + mdf.frame_size;
  double ne = 0.0, ee = 0.0, nn = 0.0;
  for (int i = 0; i < kAec4PartLen; ++i) {
    ne += static_cast<double>(near[i]) * echo[i];
    ee += static_cast<double>(echo[i]) * echo[i];
    nn += static_cast<double>(near[i]) * near[i];
  }
  const bool follows = NearFollowsTheEstimate(core, near, echo);
  core->calNear = 0.9 * core->calNear + nn;
  core->calNearEcho = 0.9 * core->calNearEcho + ne;
  core->calEcho = 0.9 * core->calEcho + ee;
  for (int k = 0; k < kAec4PartLen1; ++k) core->calS1[k] = 0.4f * ym[k] + 0.6f * core->calS1[k];
  const bool loud = core->echoLevelSmooth > 500.0f;
  const bool moved = core->echoLevelSmooth > 200.0f && core->calNearEcho < 0.6 * core->calEcho;
  if (!adapted || jump || moved) {
    if (std::any_of(core->echoCal, core->echoCal + kAec4EchoCalBands, [](float c) { return c < 1.0f; })) {
      ++core->calResets;
    }
    std::fill_n(core->echoCal, kAec4EchoCalBands, 1.0f);
    core->calUpdates = 0;
    return;
  }
  if (!loud || !follows) return;
  ++core->calUpdates;
  for (int b = 0; b < kAec4EchoCalBands; ++b) {
    const int from = b == 0 ? 1 : b * 16, to = b == kAec4EchoCalBands - 1 ? kAec4PartLen1 : (b + 1) * 16;
    double out = 0.0, estimate = 0.0;
    for (int k = from; k < to; ++k) {
      out += static_cast<double>(core->S2[k]) * core->S2[k];
      estimate += static_cast<double>(core->calS1[k]) * core->calS1[k];
    }
    const float r = static_cast<float>(std::clamp(out / (estimate + 1e-9), double{kAec4EchoCalMin}, 1.0));
    core->echoCal[b] = std::exp(0.95f * std::log(core->echoCal[b]) + 0.05f * std::log(r));
  }
}

// A near talker beside an echo the filter matches, by what mode 4 itself
// measures: the estimate is loud and calibrated (25 blocks or more of far-end
// single talk since the calibration last started again), the near end
// holds all of it (its projection on the estimate, over about 80 ms, 0.95
// or more: the path has not moved) yet does not follow it (correlation
// under 0.9), and the output under 4 kHz is over four times its own floor
// (the least of its smoothed power over the current and the previous 125
// blocks) and the calibrated estimate. Mode 4 then keeps its gentler gains,
// which an output level over 1000 selects otherwise: in a long room the
// strong ones (rho / (rho + 100)) took the talker in most of the talk.
bool NearTalkerOverMatchedEcho(Aec4Core* core, const float s1[kAec4PartLen1], int bins) {
  double out = 0.0, echo = 0.0;
  for (int k = 1; k < bins; ++k) {
    out += static_cast<double>(core->S2[k]) * core->S2[k];
    echo += static_cast<double>(s1[k]) * s1[k];
  }
  core->outLowSmooth = 0.9 * core->outLowSmooth + 0.1 * out;
  core->outLowMin = std::min(core->outLowMin, core->outLowSmooth);
  if (++core->outLowCount == 125) {
    core->outLowPrevious = core->outLowMin;
    core->outLowMin = std::numeric_limits<double>::max();
    core->outLowCount = 0;
  }
  const double floor = std::min(core->outLowMin, core->outLowPrevious);
  if (core->echoLevelSmooth <= 200.0f || core->calUpdates < 25) return false;
  if (core->calNearEcho < 0.95 * core->calEcho) return false;
  if (core->calNearEcho >= 0.9 * std::sqrt(core->calNear * core->calEcho)) return false;
  return out > 4.0 * (floor + echo);
}

// True while the microphone has shown no echo beside a far end that
// plays: the far end has played for 40 blocks or more (each counted with
// the 40 after it: the echo's delay and tail), and over none of them has
// the linear stage found an echo. It has when it removes half the near
// end's power (smoothed over about five blocks; `dm` the near end's
// magnitudes, `em` the output's), or a tenth of it while the near end
// holds its estimate (the near end's projection on it over the
// calibration's 10 blocks 0.75 or more, the estimate 15 dB under the near
// end or louder): a near end's noise or talk keeps an echo the filter
// matches from losing half. Its misfit of a near end the far end never
// reaches (a steady tone it tracks for a while: projections over 1, the
// estimate 18-19 dB under the near end) takes under a tenth away or adds
// to it. Neither the far end itself (the start-up guard's estimate) nor
// that misfit is echo to suppress. Once found, an echo counts until the
// core starts again.
bool NoEchoBesideAPlayingFarEnd(Aec4Core* core, const float* far, const float dm[kAec4PartLen1],
                                const float em[kAec4PartLen1]) {
  float level = 0.0f;
  for (int n = 0; n < kAec4PartLen; ++n) level += std::fabs(far[kAec4PartLen + n]);
  if (level / kAec4PartLen > 100.0f) core->coupleHang = 40;
  if (core->echoSeen) return false;
  if (core->coupleHang > 0) {
    --core->coupleHang;
    ++core->coupleBlocks;
    double near = 0.0, out = 0.0;
    for (int k = 0; k < kAec4PartLen1; ++k) {
      near += static_cast<double>(dm[k]) * dm[k];
      out += static_cast<double>(em[k]) * em[k];
    }
    core->coupleNear = 0.8 * core->coupleNear + near;
    core->coupleOut = 0.8 * core->coupleOut + out;
    const bool held = core->calNearEcho >= 0.75 * core->calEcho && core->calEcho >= 0.03 * core->calNear &&
                      core->calEcho > 0.0;
    if (core->coupleOut < (held ? 0.9 : 0.5) * core->coupleNear) core->echoSeen = true;
  }
  return !core->echoSeen && core->coupleBlocks >= 40;
}

void WienerSuppress(Aec4Core* core, const float* far, const float* near, const float* e,
                    float* const output[kAec4MaxBands]) {
  const int mult = core->mult;
  float near_ext[kAec4PartLen2];
  std::copy_n(core->previous_nearend_block[0], kAec4PartLen, near_ext);
  std::copy_n(near, kAec4PartLen, near_ext + kAec4PartLen);
  Spectrum dw;
  float dm[kAec4PartLen1];
  WindowedForward(core, near_ext, dw, dm);
  for (int k = 0; k < kAec4PartLen1; ++k) core->A[k] = 0.4f * dm[k] + 0.6f * core->A[k];

  float yh[kAec4PartLen2];
  Aec4Mdf_GetEchoHistory(core->mdf, yh, nullptr);
  const int16_t f = MdfAdapted(core);
  float leak = 0.0f;
  Aec4Mdf_Ctl(core->mdf, kAec4MdfGetLeakEstimate, &leak);
  float* z = nullptr;
  Aec4Mdf_Ctl(core->mdf, kAec4MdfGetFarBuffer, &z);

  float level = 0.0f;
  for (int n = 0; n < kAec4PartLen; ++n) level += std::fabs(yh[n]);
  core->echoLevelSmooth = 0.1f * level / kAec4PartLen + 0.9f * core->echoLevelSmooth;
  if (core->outLevelA < 500 && core->echoLevelSmooth > 500.0f) {
    for (int k = 0; k < 64; ++k) {
      const float r = std::clamp(core->S2[k] / (core->A[k] + 0.001f), 0.1f, 1.0f);
      core->ratioSmooth[k] =
          core->ratioSmooth[k] < r ? 0.01f * r + 0.99f * core->ratioSmooth[k] : 0.1f * r + 0.9f * core->ratioSmooth[k];
    }
    core->ratioMean = Mean(core->ratioSmooth, 0, 64);
  }

  float peak = 0.0f;
  for (int n = 0; n < kAec4PartLen; ++n) peak = std::max(peak, std::fabs(yh[n]));
  const float G = std::clamp(10.0f * leak, 0.35f, 1.0f);
  float scaled[kAec4PartLen2];
  const bool onset = OnsetDetector(core, far, yh);

  float beta;
  // The scaled linear estimate, the one calibrated (the start-up guard's
  // below mixes the far end in).
  for (int n = 0; n < kAec4PartLen2; ++n) scaled[n] = peak > 32000.0f ? G * yh[n] + std::fabs(0.5f * yh[n]) : G * yh[n];
  const bool steady = (f != 0 && !onset) || core->onsetHold < 1;
  if (steady) {
    std::copy_n(scaled, kAec4PartLen2, yh);
    beta = 30.0f;
  } else {
    for (int n = 0; n < kAec4PartLen2; ++n) {
      if (f != 0) {
        yh[n] = 0.1f * z[n] + 0.9f * yh[n];
      } else {
        yh[n] = std::fabs(yh[n]) > std::fabs(z[n]) ? yh[n] : z[n];
      }
    }
    beta = 100.0f;
  }

  Spectrum ys;
  float ym[kAec4PartLen1], ys_cal[kAec4PartLen1];
  WindowedForward(core, yh, ys, ym);
  for (int k = 0; k < kAec4PartLen1; ++k) {
    if (f == 0 || onset) {
      core->S1[k] = core->S1[k] < ym[k] ? 0.7f * ym[k] + 0.3f * core->S1[k] : 0.3f * ym[k] + 0.7f * core->S1[k];
    } else {
      core->S1[k] = 0.4f * ym[k] + 0.6f * core->S1[k];
    }
  }

  std::copy_n(e, kAec4PartLen, core->eBuf + kAec4PartLen);
  Spectrum ew;
  float em[kAec4PartLen1];
  WindowedForward(core, core->eBuf, ew, em);
  for (int k = 0; k < kAec4PartLen1; ++k) core->S2[k] = 0.4f * em[k] + 0.6f * core->S2[k];
  // A jumped echo path leaves an output the echo estimate does not explain,
  // as a near talker does: while the filter holds it for a jump, the output
  // level that selects the gentler gains stays where it was.
  const bool jump = Aec4Mdf_PathJumpHeld(core->mdf);
  if (steady) {
    std::copy_n(ym, kAec4PartLen1, ys_cal);
  } else {
    Spectrum unused;
    WindowedForward(core, scaled, unused, ys_cal);
  }
  // Calibrated once the filter has adapted, through the start-up guard too
  // (the channel's first delay decision re-arms it, often just before a
  // talker: its estimate mixes the far end in, the calibration reads the
  // filter's own).
  CalibrateEchoEstimate(core, f != 0 || core->onsetHold < 1, jump, ys_cal);
  const bool no_echo = NoEchoBesideAPlayingFarEnd(core, far, dm, em);
  // Until an echo is found the filter learns in discovery.
  int discovery = core->echoSeen ? 0 : 1;
  Aec4Mdf_Ctl(core->mdf, kAec4MdfSetDiscovery, &discovery);
  float s1[kAec4PartLen1];
  for (int k = 0; k < kAec4PartLen1; ++k) {
    s1[k] = steady ? core->S1[k] * std::sqrt(core->echoCal[std::min(k / 16, kAec4EchoCalBands - 1)]) : core->S1[k];
  }
  float ratio[kAec4PartLen1], g1[kAec4PartLen1], rho2[kAec4PartLen1];
  for (int k = 0; k < kAec4PartLen1; ++k) {
    const float rho = core->S2[k] / (s1[k] + 1e-6f) - 1.0f;
    const float xi = rho / (rho + beta);
    ratio[k] = s1[k] / (core->S2[k] + 1.0f);
    core->G1[k] = core->G1[k] < xi ? 0.8f * xi + 0.2f * core->G1[k] : xi;
    g1[k] = core->G1[k] * core->G1[k];
    rho2[k] = std::max(core->S2[k] / (s1[k] + 0.01f) - 1.0f, 0.0f);
  }

  const int nb = kAec4PartLen1 / (2 * mult);
  const int half = nb / 2;
  if (!jump) {
    const float v = BandEnergyLevel(ew, g1, half);
    core->outLevelA = Truncate16(v <= core->outLevelA ? 0.9f * core->outLevelA + 0.1f * v
                                                      : 0.95f * core->outLevelA + 0.05f * v);
  }

  auto update = [](float* state, float xi) { *state = *state < xi ? 0.8f * xi + 0.2f * *state : xi; };
  float g2[kAec4PartLen1];
  std::fill_n(g2, kAec4PartLen1, 1.0f);
  for (int k = 0; k < nb; ++k) {
    update(&core->G2[k], rho2[k] / (beta + rho2[k]));
    g2[k] = core->G2[k] * core->G2[k];
  }
  const bool talk = NearTalkerOverMatchedEcho(core, s1, nb) && f != 0;
  if ((core->outLevelA <= 1000 && !talk) || core->onsetHold != 0 || jump) {
    for (int k = 0; k < kAec4PartLen1; ++k) {
      update(&core->G3[k], rho2[k] / (rho2[k] + 100.0f));
      g2[k] = core->G3[k] * core->G3[k];
      if (k < half && ratio[k] < 0.01f && core->outLevelA > 400 && f != 0 && !jump) g2[k] = 1.0f;
    }
    core->echoState = 1000;
  } else {
    // Under 4 kHz a bin whose output stands 26 dB or more over its echo
    // estimate passes; over 14-26 dB its gain rises to that continuously
    // while the near end holds the estimate (the path has not moved), where
    // it had stepped from under a half to 1: the talker's bins, crossing
    // the step as the talk and the noise beside it move, were modulated.
    const bool matched = core->calNearEcho >= 0.75 * core->calEcho;
    for (int k = 0; k < kAec4PartLen1; ++k) {
      update(&core->G2[k], rho2[k] / (rho2[k] + (k < nb ? 10.0f : 20.0f)));
      g2[k] = core->G2[k] * core->G2[k];
      if (k < nb && ratio[k] < 0.05f && f != 0) g2[k] = 1.0f;
      if (k < nb && matched && f != 0 && ratio[k] < 0.2f) {
        g2[k] = std::max(g2[k], std::min((0.2f - ratio[k]) / 0.15f, 1.0f));
      }
    }
    core->echoState = core->farLevel > 500.0f ? 500 : 0;
  }
  // Through a jump no gain opens beyond that of the last block before it.
  if (jump && !core->jumpHeld) std::copy_n(core->lastGains, kAec4PartLen1, core->jumpGains);
  core->jumpHeld = jump;
  if (jump) {
    for (int k = 0; k < kAec4PartLen1; ++k) g2[k] = std::min(g2[k], core->jumpGains[k]);
  }
  if (core->farLevel < 2.0f || no_echo) std::fill_n(g2, kAec4PartLen1, 1.0f);
  // Nor is the linear stage's estimate taken from it: the near end passes.
  if (no_echo) std::memcpy(ew, dw, sizeof(Spectrum));

  core->kernels->Suppress(g2, ew);
  std::copy_n(g2, kAec4PartLen1, core->lastGains);
  Spectrum hb;
  ComfortNoise(core, g2, ew, hb);
  Synthesise(core, ew, output[0]);
  core->nlpGainHband = Mean(g2, 64, kAec4PartLen);
  HighBands(core, core->nlpGainHband, hb, output);
  std::copy_n(core->eBuf + kAec4PartLen, kAec4PartLen, core->eBuf);
}

void PreprocessorSuppress(Aec4Core* core, const float* far, const float* e, float* const output[kAec4MaxBands]) {
  float yh[kAec4PartLen2];
  Aec4Mdf_GetEchoHistory(core->mdf, yh, nullptr);
  OnsetDetector(core, far, yh);
  int16_t frame[kAec4PartLen];
  for (int i = 0; i < kAec4PartLen; ++i) frame[i] = Truncate16(e[i] != e[i] ? 0.0f : e[i]);
  Aec4Preprocessor_Run(core->preprocessor, frame);
  float* gains = nullptr;
  Aec4Preprocessor_Control(core->preprocessor, kAec4PreprocessGetGains, &gains);
  for (int i = 0; i < kAec4PartLen; ++i) output[0][i] = frame[i];
  core->nlpGainHband = Mean(gains, 0, 64);
  HighBands(core, Mean(gains, 64, kAec4PartLen), nullptr, output);
}

}  // namespace

void Aec4_SuppressResidual(Aec4Core* core, const float farend_extended[kAec4PartLen2],
                           const float* const nearend[kAec4MaxBands], const float e[kAec4PartLen],
                           float* const output[kAec4MaxBands]) {
  if (core->nlp_mode <= 3) {
    CoherenceSuppress(core, farend_extended, nearend[0], e, output);
  } else if (core->nlp_mode == 4) {
    WienerSuppress(core, farend_extended, nearend[0], e, output);
  } else {
    PreprocessorSuppress(core, farend_extended, e, output);
  }
}

}  // namespace vela::media
