#include "media_engine/audio_processing/aec4/aec4_preprocessor.h"

#include <algorithm>
#include <cmath>

#include "rtc_base/logging.h"

namespace vela::media {

namespace {

float Bark(float f) { return 13.1f * std::atan(0.00074f * f) + 2.24f * std::atan(1.85e-8f * f * f) + 1e-4f * f; }

void BinsToBands(const Aec4Preprocessor* st, float* v) {
  const int N = st->ps_size, M = st->nbands;
  float* bands = v + N;
  std::fill(bands, bands + M, 0.0f);
  for (int i = 0; i < N; ++i) {
    const int j = st->bank_left[i];
    const float w = st->bank_right_weight[i];
    bands[j] += (1.0f - w) * v[i];
    bands[j + 1] += w * v[i];
  }
}

void BandsToBins(const Aec4Preprocessor* st, float* v) {
  const int N = st->ps_size;
  const float* bands = v + N;
  for (int i = 0; i < N; ++i) {
    const int j = st->bank_left[i];
    const float w = st->bank_right_weight[i];
    v[i] = (1.0f - w) * bands[j] + w * bands[j + 1];
  }
}

// The gain's interpolated table (Ephraim-Malah, in steps of theta = 0.5).
float Hypergeometric(float theta) {
  static const float kTable[21] = {0.82157f, 1.02017f, 1.20461f, 1.37534f, 1.53363f, 1.68092f, 1.81865f,
                                   1.94811f, 2.07038f, 2.18638f, 2.29688f, 2.40255f, 2.50391f, 2.60144f,
                                   2.69551f, 2.78647f, 2.87458f, 2.96015f, 3.04333f, 3.12431f, 3.20326f};
  const float u = 2.0f * theta;
  const int i = static_cast<int>(std::floor(u));
  if (i < 0) return 1.0f;
  if (i > 19) return 1.0f + 0.1296f / theta;
  const float frac = u - static_cast<float>(i);
  return ((1.0f - frac) * kTable[i] + frac * kTable[i + 1]) / std::sqrt(theta + 0.0001f);
}

inline int16_t Saturate(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(v);  // towards zero
}

}  // namespace

Aec4Preprocessor* Aec4Preprocessor_Create(int frame_size, int sampling_rate) {
  const int n2 = 2 * frame_size;
  if (frame_size < 2 || n2 > kAec4MaxFft || (n2 & (n2 - 1)) != 0 || sampling_rate <= 0) return nullptr;
  auto* st = new Aec4Preprocessor();
  const int N = frame_size, M = kAec4PreprocessBands, N3 = 2 * N - frame_size;
  st->frame_size = frame_size;
  st->ps_size = N;
  st->sampling_rate = sampling_rate;
  st->max_gain = std::exp(0.11513f * 30.0f);
  st->max_increase_step = std::exp(0.11513f * 12.0f * frame_size / sampling_rate);
  st->max_decrease_step = std::exp(-0.11513f * 40.0f * frame_size / sampling_rate);

  st->bank_left.assign(N, 0);
  st->bank_right_weight.assign(N, 0.0f);
  const float top = Bark(0.5f * sampling_rate);
  const float d = top / static_cast<float>(M - 1);
  for (int i = 0; i < N; ++i) {
    const float b = Bark(static_cast<float>(i) * 0.5f * sampling_rate / N);
    if (b > top) break;
    int j = static_cast<int>(std::floor(b / d));
    float v;
    if (j > M - 2) {
      j = M - 2;
      v = 1.0f;
    } else {
      v = (b - static_cast<float>(j) * d) / d;
    }
    st->bank_left[i] = j;
    st->bank_right_weight[i] = v;
  }

  st->loudness_weight.resize(N);
  for (int i = 0; i < N; ++i) {
    const float f = static_cast<float>(i) * 0.5f * sampling_rate / N;
    const float w = std::max(0.35f - 0.35f * f / 16000.0f + 0.73f * std::exp(-0.5f * (f - 3800.0f) * (f - 3800.0f) / 900000.0f),
                             0.01f);
    st->loudness_weight[i] = w * w;
  }

  for (auto* v : {&st->ps, &st->echo_noise, &st->residual_echo, &st->gain2}) v->assign(N + M, 0.0f);
  st->noise.assign(N + M, 1.0f);
  st->reverb_estimate.assign(M, 0.0f);
  st->old_ps.assign(M, 1.0f);
  st->prior.assign(M, 1.0f);
  st->post.assign(M, 1.0f);
  st->gain.assign(M, 1.0f);
  st->gain_floor.assign(M, 0.0f);
  st->zeta.assign(M, 0.0f);
  st->S.assign(N, 0.0f);
  st->Smin.assign(N, 0.0f);
  st->Stmp.assign(N, 0.0f);
  st->update_prob.assign(N, 1);
  st->frame.assign(2 * N, 0.0f);
  st->ft.assign(2 * N, 0.0f);
  st->inbuf.assign(N3, 0.0f);
  st->outbuf.assign(N3, 0.0f);

  // The power-complementary window over the 2 N samples.
  st->window.resize(2 * N);
  for (int i = 0; i < 2 * N; ++i) {
    float x = 4.0f * i / (2.0f * N);
    bool invert = false;
    if (x >= 1.0f && x < 2.0f) {
      x = 2.0f - x;
      invert = true;
    } else if (x >= 2.0f && x < 3.0f) {
      x = x - 2.0f;
      invert = true;
    } else if (x >= 3.0f) {
      x = 4.0f - x;
    }
    const float y = 1.271903f * x;
    const float c = 0.5f - 0.5f * std::cos(0.5f * static_cast<float>(M_PI) * y);
    float t = c * c;
    if (invert) t = 1.0f - t;
    st->window[i] = std::sqrt(t);
  }
  Aec4Fft_Init(&st->fft, 2 * N);
  return st;
}

void Aec4Preprocessor_Destroy(Aec4Preprocessor* st) { delete st; }

int Aec4Preprocessor_Run(Aec4Preprocessor* st, int16_t* x) {
  const int N = st->ps_size, M = st->nbands, N3 = 2 * N - st->frame_size, F = st->frame_size;
  st->nb_adapt = std::min(st->nb_adapt + 1, 20000);
  ++st->min_count;
  const float beta = std::max(0.03f, 1.0f / static_cast<float>(st->nb_adapt));
  const float beta1 = 1.0f - beta;
  const bool first = st->nb_adapt == 1;

  // 2. The residual echo from the MDF state; every bin finite and non-negative.
  if (st->echo_state != nullptr) {
    float* residual = st->residual_echo.data();
    if (st->residual_mode == 5) {
      Aec4Mdf_GetSuppressionBound(st->echo_state, residual, x, st->noise.data());
    } else if (st->residual_mode == 6) {
      Aec4Mdf_GetResidualEcho(st->echo_state, residual);
    }
    if (!(residual[0] >= 0.0f && residual[0] < static_cast<float>(N) * 1e9f)) std::fill(residual, residual + N, 0.0f);
    for (int i = 0; i < N; ++i) {
      if (!(residual[i] >= 0.0f) || !std::isfinite(residual[i])) residual[i] = 0.0f;
      st->echo_noise[i] = std::max(0.6f * st->echo_noise[i], residual[i]);
    }
    BinsToBands(st, st->echo_noise.data());
  } else {
    std::fill(st->echo_noise.begin(), st->echo_noise.end(), 0.0f);
  }

  // 3. Analysis.
  for (int i = 0; i < N3; ++i) st->frame[i] = st->inbuf[i];
  for (int i = 0; i < F; ++i) st->frame[N3 + i] = x[i];
  for (int i = 0; i < N3; ++i) st->inbuf[i] = x[F - N3 + i];
  for (int i = 0; i < 2 * N; ++i) st->frame[i] *= st->window[i];
  Aec4Fft_Forward(&st->fft, st->frame.data(), st->ft.data());
  float* ps = st->ps.data();
  ps[0] = st->ft[0] * st->ft[0];
  for (int i = 1; i < N; ++i) ps[i] = st->ft[2 * i - 1] * st->ft[2 * i - 1] + st->ft[2 * i] * st->ft[2 * i];
  BinsToBands(st, ps);

  // 4. Where the noise may be updated: minimum tracking of the smoothed power.
  st->S[0] = 0.8f * st->S[0] + 0.2f * ps[0];
  for (int i = 1; i + 1 < N; ++i) st->S[i] = 0.8f * st->S[i] + 0.05f * ps[i - 1] + 0.1f * ps[i] + 0.05f * ps[i + 1];
  st->S[N - 1] = 0.8f * st->S[N - 1] + 0.2f * ps[N - 1];
  if (first) {
    std::fill(st->Smin.begin(), st->Smin.end(), 0.0f);
    std::fill(st->Stmp.begin(), st->Stmp.end(), 0.0f);
  }
  const int window_len = st->nb_adapt < 100 ? 15 : st->nb_adapt < 1000 ? 50 : st->nb_adapt < 10000 ? 150 : 300;
  if (st->min_count > window_len) {
    st->min_count = 0;
    for (int i = 0; i < N; ++i) {
      st->Smin[i] = std::min(st->Stmp[i], st->S[i]);
      st->Stmp[i] = st->S[i];
    }
  } else {
    for (int i = 0; i < N; ++i) {
      st->Smin[i] = std::min(st->Smin[i], st->S[i]);
      st->Stmp[i] = std::min(st->Stmp[i], st->S[i]);
    }
  }
  for (int i = 0; i < N; ++i) st->update_prob[i] = 0.4f * st->S[i] > st->Smin[i] ? 1 : 0;

  // 5. Noise.
  float* noise = st->noise.data();
  for (int i = 0; i < N; ++i) {
    if (st->update_prob[i] == 0 || ps[i] < noise[i]) noise[i] = std::max(0.0f, beta1 * noise[i] + beta * ps[i]);
  }
  BinsToBands(st, noise);
  if (first) {
    for (int j = 0; j < M; ++j) st->old_ps[j] = ps[N + j];
  }

  // 6-7. SNRs per band.
  const float* echo = st->echo_noise.data();
  float zeta_sum = 0.0f;
  for (int j = 0; j < M; ++j) {
    const float t = 1.0f + noise[N + j] + echo[N + j] + st->reverb_estimate[j];
    st->post[j] = std::min(ps[N + j] / t - 1.0f, 100.0f);
    const float g = st->old_ps[j] / (st->old_ps[j] + t);
    const float gamma = 0.1f + 0.89f * g * g;
    st->prior[j] = std::min(gamma * std::max(0.0f, st->post[j]) + (1.0f - gamma) * st->old_ps[j] / t, 100.0f);
    st->zeta[j] = 0.7f * st->zeta[j] + 0.3f * st->prior[j];
    zeta_sum += st->zeta[j];
  }

  // 8-9. Speech probability, the echo suppression it gives, the floors.
  const float z = zeta_sum / static_cast<float>(M);
  const float p = 0.1f + 0.899f * (1.0f / (1.0f + 0.15f / z));
  const int effective = static_cast<int>((1.0f - p) * st->echo_suppress + p * st->echo_suppress_active);
  const float nf = std::exp(0.2302585f * st->noise_suppress);
  const float ef = std::exp(0.2302585f * effective);
  for (int j = 0; j < M; ++j) {
    st->gain_floor[j] = std::sqrt(nf * noise[N + j] + ef * echo[N + j]) / std::sqrt(1.0f + noise[N + j] + echo[N + j]);
  }

  // 10-12. Gains: squared floored band gains, spread over the bins.
  float* gain2 = st->gain2.data();
  for (int j = 0; j < M; ++j) {
    const float r = st->prior[j] / (st->prior[j] + 1.0f);
    const float theta = r * (1.0f + st->post[j]);
    st->gain[j] = std::min(1.0f, r * Hypergeometric(theta));
    st->old_ps[j] = 0.2f * st->old_ps[j] + 0.8f * st->gain[j] * st->gain[j] * ps[N + j];
    st->gain[j] = std::max(st->gain[j], st->gain_floor[j]);
    gain2[N + j] = st->gain[j] * st->gain[j];
  }
  BandsToBins(st, gain2);
  if (!st->denoise_enabled) std::fill(st->gain2.begin(), st->gain2.end(), 1.0f);

  // 13. Apply.
  float* ft = st->ft.data();
  for (int i = 1; i < N; ++i) {
    ft[2 * i - 1] *= gain2[i];
    ft[2 * i] *= gain2[i];
  }
  ft[0] *= gain2[0];
  ft[2 * N - 1] *= gain2[N - 1];

  // 14. Automatic gain.
  if (st->agc_enabled) {
    float sum = 0.0f;
    for (int i = 2; i < N; ++i) sum += 2.0f * N * ps[i] * st->loudness_weight[i];
    const float l = std::sqrt(1.0f + sum);
    if (p > 0.3f) {
      const float rate = 0.03f * p * p;
      st->loudness = (1.0f - rate) * st->loudness + rate * std::pow(0.001f * l, 5.0f);
      st->loudness_accum = (1.0f - rate) * st->loudness_accum + rate;
      if (st->init_max < st->max_gain && st->nb_adapt > 20) st->init_max *= 1.0f + 0.1f * p * p;
    }
    float target = 0.001f * st->agc_level * std::pow(st->loudness / (1e-4f + st->loudness_accum), -0.2f);
    if ((p > 0.5f && st->nb_adapt > 20) || target < st->agc_gain) {
      target = std::min(target, st->max_increase_step * st->agc_gain);
      if (target < st->max_decrease_step * st->agc_gain && l < 10.0f * st->prev_loudness) {
        target = st->max_decrease_step * st->agc_gain;
      }
      target = std::min({target, st->max_gain, st->init_max});
      st->agc_gain = target;
    }
    for (int i = 0; i < 2 * N; ++i) ft[i] *= st->agc_gain;
    st->prev_loudness = l;
  }

  // 15. Synthesis with overlap-add.
  Aec4Fft_Inverse(&st->fft, ft, st->frame.data());
  float* frame = st->frame.data();
  if (st->agc_enabled) {
    float peak = 0.0f;
    for (int i = 0; i < 2 * N; ++i) peak = std::max(peak, std::fabs(frame[i]));
    if (peak > 28000.0f) {
      const float scale = 28000.0f / peak;
      for (int i = 0; i < 2 * N; ++i) frame[i] *= scale;
    }
  }
  for (int i = 0; i < 2 * N; ++i) frame[i] *= st->window[i];
  for (int i = 0; i < N3; ++i) x[i] = Saturate(st->outbuf[i] + frame[i]);
  for (int i = N3; i < F; ++i) x[i] = Saturate(frame[i]);
  for (int i = 0; i < N3; ++i) st->outbuf[i] = frame[F + i];

  // 16.
  st->speech_prob = p;
  if (!st->vad_enabled) return 1;
  if (p > st->speech_prob_start || (st->was_speech && p > st->speech_prob_continue)) {
    st->was_speech = 1;
    return 1;
  }
  st->was_speech = 0;
  return 0;
}

int Aec4Preprocessor_Control(Aec4Preprocessor* st, int request, void* value) {
  const int N = st->ps_size;
  int* iv = static_cast<int*>(value);
  float* fv = static_cast<float*>(value);
  switch (request) {
    case kAec4PreprocessSetDenoise:
      st->denoise_enabled = *iv != 0;
      return 0;
    case kAec4PreprocessGetDenoise:
      *iv = st->denoise_enabled;
      return 0;
    case kAec4PreprocessSetAgc:
      st->agc_enabled = *iv != 0;
      return 0;
    case kAec4PreprocessGetAgc:
      *iv = st->agc_enabled;
      return 0;
    case kAec4PreprocessSetVad:
      RTC_LOG(LS_WARNING) << "warning: The VAD has been replaced by a hack pending a complete rewrite";
      st->vad_enabled = *iv != 0;
      return 0;
    case kAec4PreprocessGetVad:
      *iv = st->vad_enabled;
      return 0;
    case kAec4PreprocessSetAgcLevel:
    case kAec4PreprocessSetAgcTarget:
      st->agc_level = std::clamp(request == kAec4PreprocessSetAgcLevel ? *fv : static_cast<float>(*iv), 1.0f, 32768.0f);
      return 0;
    case kAec4PreprocessGetAgcLevel:
      *fv = st->agc_level;
      return 0;
    case kAec4PreprocessGetAgcTarget:
      *iv = static_cast<int>(st->agc_level);
      return 0;
    case kAec4PreprocessSetDereverb:
      st->dereverb_enabled = *iv != 0;
      std::fill(st->reverb_estimate.begin(), st->reverb_estimate.end(), 0.0f);
      return 0;
    case kAec4PreprocessGetDereverb:
      *iv = st->dereverb_enabled;
      return 0;
    case 10:
    case 11:
    case 12:
    case 13:
      return 0;
    case kAec4PreprocessSetProbStart:
      *iv = std::clamp(*iv, 0, 100);
      st->speech_prob_start = static_cast<float>(*iv) / 100.0f;
      return 0;
    case kAec4PreprocessGetProbStart:
      *iv = static_cast<int>(std::lround(st->speech_prob_start * 100.0f));
      return 0;
    case kAec4PreprocessSetProbContinue:
      *iv = std::clamp(*iv, 0, 100);
      st->speech_prob_continue = static_cast<float>(*iv) / 100.0f;
      return 0;
    case kAec4PreprocessGetProbContinue:
      *iv = static_cast<int>(std::lround(st->speech_prob_continue * 100.0f));
      return 0;
    case kAec4PreprocessSetNoiseSuppress:
      st->noise_suppress = -std::abs(*iv);
      return 0;
    case kAec4PreprocessGetNoiseSuppress:
      *iv = st->noise_suppress;
      return 0;
    case kAec4PreprocessSetEchoSuppress:
      st->echo_suppress = -std::abs(*iv);
      return 0;
    case kAec4PreprocessGetEchoSuppress:
      *iv = st->echo_suppress;
      return 0;
    case kAec4PreprocessSetEchoSuppressActive:
      st->echo_suppress_active = -std::abs(*iv);
      return 0;
    case kAec4PreprocessGetEchoSuppressActive:
      *iv = st->echo_suppress_active;
      return 0;
    case kAec4PreprocessSetEchoState:
      st->echo_state = static_cast<Aec4MdfState*>(value);
      return 0;
    case kAec4PreprocessGetEchoState:
      *static_cast<Aec4MdfState**>(value) = st->echo_state;
      return 0;
    case kAec4PreprocessSetAgcIncrement:
      st->max_increase_step = std::exp(0.11513f * static_cast<float>(*iv) * st->frame_size / st->sampling_rate);
      return 0;
    case kAec4PreprocessGetAgcIncrement:
      *iv = static_cast<int>(std::floor(0.5f + 8.6858f * std::log(st->max_increase_step) * st->sampling_rate /
                                                   st->frame_size));
      return 0;
    case kAec4PreprocessSetAgcDecrement:
      st->max_decrease_step = std::exp(0.11513f * static_cast<float>(*iv) * st->frame_size / st->sampling_rate);
      return 0;
    case kAec4PreprocessGetAgcDecrement:
      *iv = static_cast<int>(std::floor(0.5f + 8.6858f * std::log(st->max_decrease_step) * st->sampling_rate /
                                                   st->frame_size));
      return 0;
    case kAec4PreprocessSetAgcMaxGain:
      st->max_gain = std::exp(0.11513f * static_cast<float>(*iv));
      return 0;
    case kAec4PreprocessGetAgcMaxGain:
      *iv = static_cast<int>(std::floor(0.5f + 8.6858f * std::log(st->max_gain)));
      return 0;
    case kAec4PreprocessGetAgcLoudness:
      *iv = static_cast<int>(std::pow(st->loudness, 0.2f));
      return 0;
    case kAec4PreprocessGetAgcGain:
      *iv = static_cast<int>(std::floor(0.5f + 8.6858f * std::log(st->agc_gain)));
      return 0;
    case kAec4PreprocessGetPsdSize:
    case kAec4PreprocessGetNoisePsdSize:
      *iv = N;
      return 0;
    case kAec4PreprocessGetPsd:
      for (int i = 0; i < N; ++i) iv[i] = static_cast<int>(st->ps[i]);
      return 0;
    case kAec4PreprocessGetNoisePsd:
      for (int i = 0; i < N; ++i) iv[i] = static_cast<int>(st->noise[i]);
      return 0;
    case kAec4PreprocessGetProb:
      *iv = static_cast<int>(st->speech_prob * 100.0f);
      return 0;
    case kAec4PreprocessGetGains:
      *static_cast<float**>(value) = st->gain2.data();
      return 0;
    case kAec4PreprocessSetResidualMode:
      st->residual_mode = *iv;
      return 0;
    default:
      RTC_LOG(LS_WARNING) << "warning: Unknown speex_preprocess_ctl request:  " << request;
      return -1;
  }
}

}  // namespace vela::media
