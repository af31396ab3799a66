// Small signal tools of the AEC4 delay estimation: a decibel peak meter over
// a shared decibel table, a level-based activity detector with an adaptive
// noise floor, sample and value queues, a window generator and windowed
// framer, and a Chebyshev type II low-pass designer with its bilinear
// transform.
//
// Plain value records owned by the caller; nothing allocates after
// construction except the bilinear transform's scratch matrix. The decibel
// table is built once per process (the first meter configuration, under
// std::call_once) and only read afterwards; everything else belongs to one
// thread at a time.
#pragma once

#include <cstdint>

namespace vela::media {

// Entry i is 20 log10(i / 32768), i = 0..32768 (entry 0 is minus infinity).
constexpr int kAec4DbTableSize = 32769;
// The table, built on first use.
const float* Aec4DbTable();

// Longest frame (samples per channel) the meter's mean and the activity
// detector take in one call; longer calls are refused.
constexpr int kAec4MaxMeterFrames = 1056;

struct Aec4LevelMeter {
  float level = -150.0f;  // dB, the envelope carried between calls
  float decay = 0.0f;     // dB per sample
  int channels = 1;       // 1 or 2 (interleaved)
  int rate = 16000;       // Hz
};
constexpr float kAec4MeterRelease = 300.0f;

// decay = 80000 / (rate x 300); builds the decibel table if not yet built.
void Aec4LevelMeter_Configure(Aec4LevelMeter* meter);
// Per frame (one sample, or the louder of two interleaved ones):
// e = max(table[|x|], previous e - decay), starting from `level`; writes e per
// frame to `out` (count / channels values) and keeps the last as `level`.
// Does nothing for other channel counts.
void Aec4LevelMeter_Envelope(Aec4LevelMeter* meter, const int16_t* samples, int count, float* out);
// The mean of the envelope over the samples (count / channels frames, at
// most kAec4MaxMeterFrames); NaN for no frames, another channel count or a
// refused length (the meter is then left as it was).
float Aec4LevelMeter_MeanEnvelope(Aec4LevelMeter* meter, const int16_t* samples, int count);

constexpr int kAec4ActivityHistory = 200;

struct Aec4ActivityDetector {
  Aec4LevelMeter meter;
  float noise = 0.0f;  // dB, the noise floor
  float history[kAec4ActivityHistory] = {};
  int history_fill = 0;
  int history_len = 100;
  int active = 1;
  float peak = -95.0f;  // dB
  float mean = -95.0f;  // dB
  int hang = 11;
  int channels = 1;
  int rate = 16000;
};

// noise 0, history emptied, meter level -150, active 1, peak and mean -95, hang 11.
void Aec4ActivityDetector_Reset(Aec4ActivityDetector* detector);
// history_len 100; configures the meter with the detector's channels and rate.
void Aec4ActivityDetector_Configure(Aec4ActivityDetector* detector);
// One frame of `count` samples (count / channels frames, at most
// kAec4MaxMeterFrames): returns 1 (active) or 0 and the threshold used in dB;
// -1 for a refused length (nothing changes, the threshold is not written).
int Aec4ActivityDetector_Process(Aec4ActivityDetector* detector, const int16_t* samples, int count,
                                 float* threshold);

constexpr int kAec4SampleFifoSize = 52810;

struct Aec4SampleFifo {
  int16_t samples[kAec4SampleFifoSize];
  int count = 0;
};

void Aec4SampleFifo_Clear(Aec4SampleFifo* fifo);
// Appends up to the free space; returns how many were taken (the rest is dropped).
int Aec4SampleFifo_Push(Aec4SampleFifo* fifo, const int16_t* samples, int n);
// Copies the first n samples and removes them when at least n are stored
// (returns 1); otherwise returns 0 and changes nothing.
int Aec4SampleFifo_Pop(Aec4SampleFifo* fifo, int16_t* out, int n);
// Copies n samples, zero-filling beyond the stored count, and removes what
// was taken (the count becomes 0 when fewer than n were stored); returns how
// many were zero-filled.
int Aec4SampleQueue_Take(Aec4SampleFifo* queue, int16_t* out, int n);

constexpr int kAec4ValueFifoSize = 500;

struct Aec4ValueFifo {
  int values[kAec4ValueFifoSize] = {};
  int count = 0;
};

void Aec4ValueFifo_Clear(Aec4ValueFifo* fifo);
// Appends up to the free space; returns how many were taken.
int Aec4ValueFifo_Push(Aec4ValueFifo* fifo, const int* values, int n);
// Removes n values from the front (all when fewer are stored).
void Aec4ValueFifo_Drop(Aec4ValueFifo* fifo, int n);

// A history of samples and of values, cleared together.
constexpr int kAec4HistoryPairSize = 2047;
struct Aec4HistoryPair {
  int16_t samples[kAec4HistoryPairSize] = {};
  int values[kAec4HistoryPairSize] = {};
};
void Aec4HistoryPair_Clear(Aec4HistoryPair* pair);

constexpr int kAec4MaxWindow = 2048;
enum Aec4WindowType { kAec4Hann = 0, kAec4Hamming = 1, kAec4Triangle = 2 };

struct Aec4WindowedFramer {
  float window[kAec4MaxWindow] = {};
  int16_t history[kAec4MaxWindow] = {};  // the last L - H samples
  int length = 0;                        // L
  int hop = 0;                           // H <= L
  int type = kAec4Hann;
};

// Sets L, H and the window type, fills the window and clears the history:
// 0, or -1 unless 2 <= L <= kAec4MaxWindow, 1 <= H <= L and the type is known.
int Aec4WindowedFramer_Init(Aec4WindowedFramer* framer, int length, int hop, int type);
// Fills the framer's L window values: Hann 0.5 - 0.5 cos(2 pi i / (L - 1)),
// Hamming 0.54 - 0.46 cos(2 pi i / (L - 1)), triangle 2 i / (L - 1) for
// i < L / 2 and 2 - 2 i / (L - 1) for the rest (double precision, stored as float).
void Aec4_MakeWindow(Aec4WindowedFramer* framer);
// out (L values) = window x (the last L - H history samples, then the H new
// ones); the history keeps the last L - H samples.
void Aec4WindowedFramer_Next(Aec4WindowedFramer* framer, const int16_t* hop_samples, float* out);

// Substitutes s = (1 - z^-1) / (1 + z^-1) into num(s) / den(s) (n + 1
// coefficients each, ascending powers of s) and writes the digital b and a
// (n + 1 each, ascending powers of z^-1) with a[0] = 1. Returns 0, or -1 for
// an order outside 0..kAec4MaxBilinearOrder or a zero a[0].
constexpr int kAec4MaxBilinearOrder = 16;
int Aec4_BilinearTransform(const double* num, const double* den, int n, double* b, double* a);

// A Chebyshev type II low-pass of order n as cascaded second-order sections
// (a first-order one last for an odd order, its third coefficients 0): b and
// a take 3 values per section, (n + 1) / 2 sections. fp is the pass-band
// reference and fs the stop-band edge, in cycles per sample (0 < fp, fs <
// 0.5), attenuation_db the stop-band attenuation. Returns the number of
// sections, or -1 for arguments outside those ranges or n outside 1..32.
int Aec4_DesignChebyshev2Lowpass(int n, double* b, double* a, double fp, double fs, double attenuation_db);

}  // namespace vela::media
