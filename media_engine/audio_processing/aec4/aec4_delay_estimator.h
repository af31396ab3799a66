// The AEC4 delay estimator and far-end aligner.
//
// Every analysis frame of a signal (256 samples at 5535 Hz, hop 64, Hann
// window) becomes a 32-bit fingerprint: bit b says whether the energy
// difference between bands b and b + 1 grew against the previous frame. The
// delay is the lag at which the recent near-end fingerprints differ from
// the far-end ones in the fewest bits, accepted under the similarity,
// activity and jump rules below; the first decision waits for a lag whose
// similarity, averaged over the searches, leads every other clearly; a move
// of two lags or more also needs the near end to side with the new lag
// clearly, on the bits where the far end differs, over the decided lag and
// its two neighbours, and lands on the nearest of the lags that match alike
// (a steady tone matches itself at many lags).
//
// Aec4DelayEstimator: far updates feed the far ring (and the activity and
// loudness counters), near updates feed the near ring and search.
// Aec4Aligner: a far-end delay line read at the delay its first estimator
// finds, with a second estimator that sees the far end as it arrives.
// All signals are 16-bit samples at the band rate (8000 or 16000 Hz). Plain
// records without locks, used by one thread at a time; nothing allocates
// after initialisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media_engine/audio_processing/aec4/aec4_input_conditioning.h"
#include "media_engine/audio_processing/aec4/aec4_signal_utils.h"

namespace vela::media {

constexpr int kAec4AnalysisRate = 5535;
constexpr int kAec4AnalysisFrame = 256;
constexpr int kAec4AnalysisHop = 64;
constexpr int kAec4FingerprintBands = 33;
// Analysis frames one update may yield, and the longest input one update
// takes (at 8000 Hz, 1024 samples give at most 12 frames).
constexpr int kAec4MaxFramesPerCall = 15;
constexpr int kAec4MaxUpdateSamples = 1024;
constexpr int kAec4FingerprintRing = 500;
constexpr int kAec4ActivityWindow = 64;
// The value of a marker that says a call's results were supplied from outside.
constexpr int32_t kAec4SuppliedMarker = 123456789;
// The delay reported while there is no estimate.
constexpr float kAec4NoDelay = -2345.6f;

// The bits in which a[0..n) and b[0..n) differ. Two kernels give the same
// count: the POPCNT instruction, taken when the CPU has it (the baseline
// x86-64 build would otherwise make a libgcc call per word), and a portable
// one; `use_popcnt` picks one, for the tests.
int Aec4DifferingBits(const uint32_t* a, const uint32_t* b, int n);
int Aec4DifferingBits(const uint32_t* a, const uint32_t* b, int n, bool use_popcnt);

struct Aec4FingerprintAnalyser {
  int in_rate = 16000;
  Aec4Resampler resampler;
  int16_t queue[kAec4AnalysisHop + kAec4MaxUpdateSamples];  // resampled, not yet framed
  int queue_fill = 0;
  float overlap[kAec4AnalysisFrame - kAec4AnalysisHop] = {};  // the last 192 samples
  int warmup = 0;
  float window[kAec4AnalysisFrame];
  size_t fft_ip[2 + 16];  // Ooura's work area and table, sizes up to 512
  float fft_w[256];
  int edges[kAec4FingerprintBands + 1];
  float previous[kAec4FingerprintBands] = {};
  Aec4LevelMeter meter;
};

// Builds the tables for the band rate and resets; 0 or -1 for an
// unsupported rate.
int Aec4FingerprintAnalyser_Init(Aec4FingerprintAnalyser* analyser, int in_rate);
void Aec4FingerprintAnalyser_Reset(Aec4FingerprintAnalyser* analyser);
// Analyses n samples (at most kAec4MaxUpdateSamples): writes one
// fingerprint and level (dB) per transformed analysis frame and returns how
// many, or -1 for a refused length.
int Aec4FingerprintAnalyser_Process(Aec4FingerprintAnalyser* analyser, const int16_t* samples, int n,
                                    uint32_t* fingerprints, float* levels);

struct Aec4DelayEstimatorParams {
  int search_undecided;       // P_A, frames
  int search_after_quiet;     // P_B
  int search_decided;         // P_C
  float similarity_decided;   // the threshold at P_C
  float activity_threshold_db;
  float min_far_level_db;
  float min_activity;
  int max_lag_ms;
  int jump_confirm_ms;        // an increase this large needs five confirmations
};
// The channel's own estimator and the aligner's two.
Aec4DelayEstimatorParams Aec4DelayEstimator_ChannelParams();
Aec4DelayEstimatorParams Aec4DelayEstimator_AlignerParams();

struct Aec4DelayEstimator {
  // Activity of the far end over the search length.
  int16_t activity_flags[kAec4ActivityWindow] = {};
  int activity_index = 0;
  int activity_sum = 0;
  int activity_len = 1;
  float activity_inverse = 1.0f;
  Aec4FingerprintAnalyser far_analyser;
  Aec4FingerprintAnalyser near_analyser;
  // Oldest first; the near ring keeps its newest entry at index P_C - 1.
  uint32_t far_ring[kAec4FingerprintRing] = {};
  int far_fill = 0;
  uint32_t near_ring[kAec4FingerprintRing] = {};
  int near_fill = 0;
  // This call's results.
  uint32_t far_fingerprints[kAec4MaxFramesPerCall] = {};
  float far_levels[kAec4MaxFramesPerCall] = {};
  int far_count = 0;
  uint32_t near_fingerprints[kAec4MaxFramesPerCall] = {};
  float near_levels[kAec4MaxFramesPerCall] = {};
  int near_count = 0;
  float delay_ms = -123.0f;
  int32_t decision_lag = -123;
  int32_t has_decision = 0;
  int32_t decision_updated = 0;
  float activity = -1.0f;
  float far_max_level = -90.0f;
  int32_t loud_count = 0;
  int32_t quiet_count = 0;
  int32_t search_len = 0;  // L
  Aec4DelayEstimatorParams params{};
  int32_t max_lag_frames = 0;
  float similarity_threshold = 0.665f;
  float max_similarity_a = 0.0f;
  float max_similarity_b = 0.0f;
  float max_similarity_c = 0.0f;
  int32_t jump_confirmations = 0;
  // While undecided: each lag's similarity averaged over the searches.
  float undecided_similarity[kAec4FingerprintRing + 1] = {};
  // And the far end's to itself at each shift, frames.
  float undecided_far_self[kAec4FingerprintRing + 1] = {};
  int32_t undecided_searches = 0;
  int32_t far_supplied = 0;
  int32_t near_supplied = 0;
  Aec4SignalConditioner noise;
};

// Takes the parameters and the band rate and resets: 0, or -1 for an
// unsupported rate or parameters the fixed rings cannot hold (search
// lengths 1..kAec4ActivityWindow, max_lag_frames + P_C within the far ring).
int Aec4DelayEstimator_Init(Aec4DelayEstimator* estimator, const Aec4DelayEstimatorParams& params, int band_rate);
// Rings, counters and decisions cleared; delay -123; far-end noise -85 dBFS.
void Aec4DelayEstimator_Reset(Aec4DelayEstimator* estimator);
// One far-end call: 0, or -1 for a refused length.
int Aec4DelayEstimator_UpdateFar(Aec4DelayEstimator* estimator, const int16_t* far, int n);
// One near-end call with its search: 1 with the delay in ms, 0 without an
// estimate (delay kAec4NoDelay), -1 for a refused length.
int Aec4DelayEstimator_UpdateNear(Aec4DelayEstimator* estimator, const int16_t* near, int n, float* delay_ms);
// The next far (near) update uses these results instead of analysing its
// input; at most kAec4MaxFramesPerCall, more are cut.
void Aec4DelayEstimator_SupplyFar(Aec4DelayEstimator* estimator, const uint32_t* fingerprints, const float* levels,
                                  int count);
void Aec4DelayEstimator_SupplyNear(Aec4DelayEstimator* estimator, const uint32_t* fingerprints, const float* levels,
                                   int count);

struct Aec4Aligner {
  Aec4SampleFifo line;     // the far-end delay line
  Aec4SampleFifo pending;  // far frames not yet in the line
  Aec4DelayEstimator est1;  // the line's far end against the near end
  Aec4DelayEstimator est2;  // the far end as it arrives against the near end
  int32_t line_max = 0;
  int32_t realign_pending = 0;
  int32_t line_active = 0;
  int32_t read_offset = 0;
  float used_delay_ms = 0.0f;
  int32_t event = 0;  // 0 none, 1 re-aligned, 2 pending flushed at processing, 3 on overflow
  int32_t read_count = 0;
  int32_t started = 0;
  int32_t rate = 16000;
  int32_t preset = 0;
  int32_t frame_length = 160;
  int32_t margin_ms = 35;
};

enum Aec4AlignerEvent {
  kAec4AlignNone = 0,
  kAec4AlignRealigned = 1,
  kAec4AlignFlushedAtProcessing = 2,
  kAec4AlignFlushedOnOverflow = 3,
};

// Sets the band rate, the frame length and the margin (limited to 0..50 ms).
void Aec4Aligner_Set(Aec4Aligner* aligner, int band_rate, int frame_length, int margin_ms);
// Initialises both estimators with the aligner parameters and the line
// length for the set rate: 0 or -1.
int Aec4Aligner_Init(Aec4Aligner* aligner);
// Empties the line and the queue, resets both estimators; inactive, not started.
void Aec4Aligner_Reset(Aec4Aligner* aligner);
// One far-end frame (frame_length samples). `analysed` is the estimator
// that has just analysed this frame (its far results go to est2, which then
// analyses nothing itself); null lets est2 analyse the frame. 0 or -1 for a
// wrong length.
int Aec4Aligner_PushFar(Aec4Aligner* aligner, const int16_t* far, int n, const Aec4DelayEstimator* analysed);
// One near-end frame (frame_length samples): writes the aligned far-end
// frame to `aligned_far` and the first estimator's delay (ms) to `delay_ms`
// (-123 while the line is inactive, kAec4NoDelay without an estimate).
// 0 or -1 for a wrong length.
int Aec4Aligner_ProcessNear(Aec4Aligner* aligner, const int16_t* near, int n, int16_t* aligned_far, float* delay_ms);

}  // namespace vela::media
