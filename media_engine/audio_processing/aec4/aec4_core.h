// The AEC4 core: the echo canceller of one channel's lowest band (the whole
// signal at 8 and 16 kHz, the 0-8 kHz band at 32 and 48 kHz). Frames of 160
// samples are re-cut into blocks of 128 (five blocks per four frames, 96
// samples of fixed latency); each block runs on a 256-sample window in the
// frequency domain through a linear stage (the MDF filter or the core's own
// partitioned-block filter), the residual suppression of one of seven NLP
// modes with comfort noise, and overlap-add. The upper bands are delayed by
// one block and scaled by a gain taken from the low band.
//
// A core belongs to one thread; everything is allocated at creation.
#pragma once

#include <cstdint>
#include <cstdio>

#include "media_engine/audio_processing/aec4/aec4_core_kernels.h"
#include "media_engine/audio_processing/aec4/aec4_mdf.h"
#include "media_engine/audio_processing/aec4/aec4_preprocessor.h"

struct RingBuffer;

namespace vela::media {

constexpr int kAec4FrameLen = 160;
constexpr int kAec4MaxBands = 3;
constexpr int kAec4NormalPartitions = 12;
constexpr int kAec4FarendBufferBlocks = 100;
constexpr int kAec4OnsetHold = 150;
constexpr int kAec4OutputLatency = 96;
constexpr int kAec4EchoCalBands = 8;
constexpr float kAec4EchoCalMin = 0.05f;

// Means over blocks of a fixed number of values; the latest mean stays
// available until Reset.
class Aec4BlockMean {
 public:
  explicit Aec4BlockMean(int block_length) : block_length_(block_length) {}
  void Reset();
  void AddValue(float value);
  bool EstimateAvailable() const { return mean_ready_; }
  float GetLatestMean() const { return latest_mean_; }

 private:
  const int block_length_;
  int count_ = 0;
  float sum_ = 0.0f;
  float latest_mean_ = 0.0f;
  bool mean_ready_ = false;
};

struct Aec4PowerLevel {
  Aec4BlockMean framelevel{5};
  Aec4BlockMean averagelevel{51};
  float minlevel = 1e17f;
};

struct Aec4Stats {
  float instant = 0.0f, average = 0.0f, min = 0.0f, max = 0.0f, sum = 0.0f, hisum = 0.0f, himean = 0.0f;
  uint64_t counter = 0, hicounter = 0;
};

struct Aec4DivergentFraction {
  uint64_t count = 0;
  uint64_t occurrence = 0;
  float fraction = -1.0f;
};

struct Aec4Core {
  Aec4CoreFft fft;
  Aec4CoherenceState coherence;

  int knownDelay = 0;
  int delayEstCtr = 0;
  int delayIdx = -1;

  float nearend_buffer[kAec4MaxBands][kAec4FrameLen - 64];  // at most 96 samples carried over
  int nearend_buffer_size = 0;
  float output_buffer[kAec4MaxBands][kAec4PartLen2];
  int output_buffer_size = 0;

  float eBuf[kAec4PartLen2];
  float previous_nearend_block[kAec4MaxBands][kAec4PartLen];
  float outBuf[kAec4PartLen];

  float xPow[kAec4PartLen1];
  float dPow[kAec4PartLen1];
  float dMinPow[kAec4PartLen1];
  float dInitMinPow[kAec4PartLen1];
  const float* noisePow = nullptr;
  int noiseEstCtr = 0;

  float xfBuf[2][kAec4PartitionStore];
  float wfBuf[2][kAec4PartitionStore];
  float xfwBuf[kAec4MaxPartitions][2][kAec4PartLen1];  // windowed far-end spectra, newest first
  int xfBufBlockPos = 0;
  int num_partitions = kAec4NormalPartitions;
  float filter_step_size = 0.0f;
  float error_threshold = 0.0f;
  int extreme_filter_divergence = 0;

  float hNlFbMin = 1.0f, hNlFbLocalMin = 1.0f, hNlXdAvgMin = 1.0f;
  int hNlNewMin = 0, hNlMinCtr = 0;
  float overDrive = 2.0f, overDriveLow = 2.0f, overDriveMid = 2.0f;
  float overdrive_scaling = 2.0f, overdrive_scaling_low = 2.0f, overdrive_scaling_mid = 2.0f;
  int nlp_mode = 1;
  int16_t stNearState = 0, echoState = 0, divergeState = 0;
  float farLevel = 0.0f;
  int onsetHold = kAec4OnsetHold;
  int onsetCount = 0;
  int16_t outLevelA = 0, outLevelB = 0;
  float echoLevelSmooth = 0.0f;
  // Smoothing arrays of modes 0-4: echo-estimate and linear-output
  // magnitudes, near-end magnitude, the ratio and the three gain states.
  float S1[kAec4PartLen1], S2[kAec4PartLen1], A[kAec4PartLen1], ratioSmooth[kAec4PartLen1];
  float G1[kAec4PartLen1], G2[kAec4PartLen1], G3[kAec4PartLen1];
  float ratioMean = 0.0f;
  float nlpGainHband = 0.0f;
  float lastGains[kAec4PartLen1];  // the gains modes 0-4 applied to the last block
  // Mode 4 through an echo path jump: the gains of the block before it,
  // which no gain may exceed while the MDF filter holds the jump.
  bool jumpHeld = false;
  float jumpGains[kAec4PartLen1];
  // Mode 4's calibration of its echo estimate: per band of 16 bins, the
  // output's power over the estimate's in far-end single talk (smoothed,
  // in [kAec4EchoCalMin, 1]) and the estimate's magnitudes it is measured
  // against; for the moved-path reset, the near end's smoothed product with
  // the estimate, its energy and the near end's (the last also for the
  // near-talker rule); the resets made, and the blocks calibrated since the
  // last one.
  float echoCal[kAec4EchoCalBands];
  float calS1[kAec4PartLen1];
  double calNearEcho = 0.0, calEcho = 0.0, calNear = 0.0;
  // The near end de-emphasised again (its last sample) and the least of a
  // block's energy there over the current and the previous 125 blocks.
  float calNearPlain = 0.0f;
  double calPlainMin = 0.0, calPlainPrevious = 0.0;
  int32_t calPlainCount = 0;
  int32_t calResets = 0;
  int32_t calUpdates = 0;
  // The output's power under 4 kHz, smoothed, and the least of it over the
  // current and the previous 125 blocks: the near-talker rule's floor.
  double outLowSmooth = 0.0, outLowMin = 0.0, outLowPrevious = 0.0;
  int32_t outLowCount = 0;
  // Mode 4 until the microphone shows an echo: the blocks while the far
  // end plays (and 40 after, its echo's delay and tail), the near end's
  // and the linear output's power over them (smoothed), and whether the
  // linear stage has removed half of the near end's.
  double coupleNear = 0.0, coupleOut = 0.0;
  int32_t coupleBlocks = 0, coupleHang = 0;
  bool echoSeen = false;

  Aec4PowerLevel farlevel, nearlevel, linoutlevel, nlpoutlevel;
  int metricsMode = 0;
  int stateCounter = 0;
  Aec4Stats erl, erle, aNlp;
  Aec4DivergentFraction divergent_filter_fraction;

  int sampFreq = 16000;
  int mult = 1;
  size_t num_bands = 1;
  uint32_t seed = 777;
  int system_delay = 0;
  int farend_space = 0;
  int delay_agnostic_enabled = 0;
  int extended_filter_enabled = 1;
  bool refined_adaptive_filter_enabled = false;
  int use_mdf = 0;
  int delay_logging_enabled = 0;
  int dump = 0;
  FILE* farFile = nullptr;
  FILE* nearFile = nullptr;
  FILE* outFile = nullptr;

  RingBuffer* far_buf = nullptr;  // kAec4FarendBufferBlocks blocks of 128 floats
  Aec4MdfState* mdf = nullptr;
  Aec4Preprocessor* preprocessor = nullptr;
  const Aec4CoreKernels* kernels = nullptr;
};

// A core at 16000 Hz with the extended filter on; `optimise` lets it use the
// SSE2 kernels when the CPU has them (its own choice, not the process's).
// The instance index has no effect.
Aec4Core* Aec4_CreateCore(int instance_index, bool optimise = true);
void Aec4_FreeCore(Aec4Core* core);
// 0, or -1 for a rate other than 8000, 16000, 32000 and 48000.
int Aec4_InitCore(Aec4Core* core, int sample_rate);
void Aec4_SetConfigCore(Aec4Core* core, int nlp_mode, int metrics_mode, int delay_logging);

void Aec4_BufferFarendBlock(Aec4Core* core, const float* farend);
// Moves the far-end read position by `blocks` (negative re-reads) and
// returns the blocks moved; system_delay follows.
int Aec4_AdjustFarendBufferSizeAndSystemDelay(Aec4Core* core, int blocks);
// `num_samples` a multiple of 160; `nearend` and `out` hold `num_bands`
// bands each (they may be the same arrays).
void Aec4_ProcessFrames(Aec4Core* core, const float* const* nearend, size_t num_bands, size_t num_samples,
                        int knownDelay, float* const* out);
// One block (45.208's processor): F the previous and the current far-end
// block, N and O one block per band.
void Aec4_ProcessBlock(Aec4Core* core, const float farend_extended[kAec4PartLen2],
                       const float* const nearend[kAec4MaxBands], float* const output[kAec4MaxBands]);

void Aec4_GetEchoStats(const Aec4Core* core, Aec4Stats* erl, Aec4Stats* erle, Aec4Stats* a_nlp,
                       float* divergent_fraction);
int Aec4_SystemDelay(const Aec4Core* core);
void Aec4_SetSystemDelay(Aec4Core* core, int delay);
int Aec4_FarendBlocksBuffered(const Aec4Core* core);
void Aec4_ResetFarendBuffer(Aec4Core* core);
void Aec4_EnableDelayAgnostic(Aec4Core* core, int enable);
int Aec4_DelayAgnosticEnabled(const Aec4Core* core);
void Aec4_EnableRefinedAdaptiveFilter(Aec4Core* core, bool enable);
void Aec4_EnableExtendedFilter(Aec4Core* core, int enable);
int Aec4_ExtendedFilterEnabled(const Aec4Core* core);
void Aec4_SelectLinearStage(Aec4Core* core, int use_mdf);
// 0, or the MDF's -1 for a count outside 1..42.
int Aec4_SetMdfPartitions(Aec4Core* core, int partitions);
// 1 when the MDF filter is the linear stage and, converged, is kept to move
// onto a far end at another alignment on `partitions` blocks
// (Aec4Mdf_RealignFarEnd); 0 with nothing done otherwise.
int Aec4_RealignMdf(Aec4Core* core, int partitions);
void Aec4_RearmFarendOnsetGuard(Aec4Core* core);
void Aec4_SetDump(Aec4Core* core, int dump);

// The residual suppression of one block (aec4_suppression.cc): the
// linear output e[128] into O, all bands, by the core's NLP mode.
void Aec4_SuppressResidual(Aec4Core* core, const float farend_extended[kAec4PartLen2],
                           const float* const nearend[kAec4MaxBands], const float e[kAec4PartLen],
                           float* const output[kAec4MaxBands]);

// Transform helpers shared by the block processor and the suppressors.
// w[n] = sin(pi n / 256) over 256 samples.
float Aec4_Window(int n);
// Forward transform of 256 samples and their magnitudes plus one.
void Aec4_ForwardWithMagnitudes(Aec4Core* core, const float* samples, float spectrum[2][kAec4PartLen1],
                                float magnitude[kAec4PartLen1]);

}  // namespace vela::media
