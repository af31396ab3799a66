// The residual-echo suppressor of AEC4's NLP modes 5 and 6: a spectral-gain
// preprocessor on 16-bit frames (noise by minimum tracking, a-priori and
// a-posteriori SNRs, Ephraim-Malah-style gains on 24 Bark bands, gain floors
// that tell background noise from residual echo), whose residual-echo
// spectrum comes from the attached MDF state: its suppression bound (mode 5)
// or its residual estimate (mode 6). Tuned for echo only: no noise
// suppression (0 dB), echo floor -90 dB, no VAD, no AGC by default.
//
// One thread at a time; everything is allocated at creation.
#pragma once

#include <cstdint>
#include <vector>

#include "media_engine/audio_processing/aec4/aec4_fft.h"
#include "media_engine/audio_processing/aec4/aec4_mdf.h"

namespace vela::media {

constexpr int kAec4PreprocessBands = 24;

enum Aec4PreprocessRequest {
  kAec4PreprocessSetDenoise = 0,
  kAec4PreprocessGetDenoise = 1,
  kAec4PreprocessSetAgc = 2,
  kAec4PreprocessGetAgc = 3,
  kAec4PreprocessSetVad = 4,
  kAec4PreprocessGetVad = 5,
  kAec4PreprocessSetAgcLevel = 6,
  kAec4PreprocessGetAgcLevel = 7,
  kAec4PreprocessSetDereverb = 8,
  kAec4PreprocessGetDereverb = 9,
  kAec4PreprocessSetProbStart = 14,
  kAec4PreprocessGetProbStart = 15,
  kAec4PreprocessSetProbContinue = 16,
  kAec4PreprocessGetProbContinue = 17,
  kAec4PreprocessSetNoiseSuppress = 18,
  kAec4PreprocessGetNoiseSuppress = 19,
  kAec4PreprocessSetEchoSuppress = 20,
  kAec4PreprocessGetEchoSuppress = 21,
  kAec4PreprocessSetEchoSuppressActive = 22,
  kAec4PreprocessGetEchoSuppressActive = 23,
  kAec4PreprocessSetEchoState = 24,
  kAec4PreprocessGetEchoState = 25,
  kAec4PreprocessSetAgcIncrement = 26,
  kAec4PreprocessGetAgcIncrement = 27,
  kAec4PreprocessSetAgcDecrement = 28,
  kAec4PreprocessGetAgcDecrement = 29,
  kAec4PreprocessSetAgcMaxGain = 30,
  kAec4PreprocessGetAgcMaxGain = 31,
  kAec4PreprocessGetAgcLoudness = 33,
  kAec4PreprocessGetAgcGain = 35,
  kAec4PreprocessGetPsdSize = 37,
  kAec4PreprocessGetPsd = 39,
  kAec4PreprocessGetNoisePsdSize = 41,
  kAec4PreprocessGetNoisePsd = 43,
  kAec4PreprocessGetProb = 45,
  kAec4PreprocessSetAgcTarget = 46,
  kAec4PreprocessGetAgcTarget = 47,
  kAec4PreprocessGetGains = 48,
  kAec4PreprocessSetResidualMode = 49,
};

struct Aec4Preprocessor {
  int frame_size = 0;
  int ps_size = 0;  // N
  int sampling_rate = 0;
  int nbands = kAec4PreprocessBands;
  // Bark filterbank: per bin its lower band and the upper band's weight.
  std::vector<int> bank_left;
  std::vector<float> bank_right_weight;

  int denoise_enabled = 1, vad_enabled = 0, dereverb_enabled = 0, agc_enabled = 0;
  float reverb_decay = 0.0f, reverb_level = 0.0f;
  float speech_prob_start = 0.35f, speech_prob_continue = 0.2f;
  int noise_suppress = 0, echo_suppress = -90, echo_suppress_active = -90;
  float agc_level = 8000.0f, max_gain = 0.0f, max_increase_step = 0.0f, max_decrease_step = 0.0f;
  float loudness = 1e-15f, agc_gain = 1.0f, prev_loudness = 1.0f, init_max = 1.0f, loudness_accum = 0.0f;
  std::vector<float> loudness_weight;  // N

  Aec4MdfState* echo_state = nullptr;
  int residual_mode = 0;

  // N bins, then the 24 bands.
  std::vector<float> ps, noise, echo_noise, residual_echo, gain2;
  // Per band.
  std::vector<float> reverb_estimate, old_ps, prior, post, gain, gain_floor, zeta;
  // Per bin.
  std::vector<float> S, Smin, Stmp;
  std::vector<int> update_prob;
  std::vector<float> frame, window, ft;  // 2N
  std::vector<float> inbuf, outbuf;      // N3
  int nb_adapt = 0, min_count = 0, was_speech = 0;
  float speech_prob = 0.0f;
  Aec4Fft fft;
};

// Null unless 2 x frame size is a power of two up to 512 and the rate is positive.
Aec4Preprocessor* Aec4Preprocessor_Create(int frame_size, int sampling_rate);
void Aec4Preprocessor_Destroy(Aec4Preprocessor* st);
// One frame, in place: 1 for speech (always with the VAD off), 0 otherwise.
int Aec4Preprocessor_Run(Aec4Preprocessor* st, int16_t* x);
// 0, or -1 for an unknown request (a warning in the engine's log).
int Aec4Preprocessor_Control(Aec4Preprocessor* st, int request, void* value);

}  // namespace vela::media
