/*
 * Cancels acoustic echo block by block. Far-end blocks are queued in a ring buffer, near-end
 * frames are recut into blocks of kAec4PartLen samples, and each near block is paired with the
 * previous and current far block. A linear stage, either the partitioned filter here or the
 * separate Aec4Mdf canceller, subtracts the predicted echo, and Aec4_SuppressResidual then turns
 * the remainder into output. All state that survives between blocks lives in Aec4Core and is
 * changed without locking, so calls on one core must not overlap. A core is created, initialised
 * for its rate, then configured, because Aec4_InitCore puts several settings back to defaults.
 * Far-end audio should be queued before the near-end frames that contain its echo.
 */
#include "media_engine/audio_processing/aec4/aec4_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common_audio/ring_buffer.h"

namespace vela::media {

namespace {

// Ceiling for the tracked near-end noise floor in each bin. The floor creeps upward while the
// signal stays above it, so long loud input would otherwise keep raising it.
constexpr float kMinPowCap = 20000.0f;

bool AllFinite(const float* x, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) return false;
  }
  return true;
}

// Limits the value before the cast, because converting an out-of-range float to an integer is
// undefined in C++. The cast drops the fraction: 3.9 gives 3, and 40000 gives 32767.
int16_t ToInt16(float v) {
  if (!(v > -32768.0f)) return v != v ? 0 : -32768;  // NaN counts as silence
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

// Derives both values from the sample rate and the two filter switches, so it has to run again
// whenever one of them changes. The refined filter decides the step even when the extended filter
// is also on: both together give 0.05 and 1e-6, while neither at 8000 Hz gives 0.6 and 2e-6.
void SetStepAndThreshold(Aec4Core* core) {
  const bool low_rate = core->sampFreq == 8000;
  if (core->refined_adaptive_filter_enabled) {
    core->filter_step_size = 0.05f;
    core->error_threshold = core->extended_filter_enabled ? 1e-6f : (low_rate ? 2e-6f : 1.5e-6f);
  } else if (core->extended_filter_enabled) {
    core->filter_step_size = 0.4f;
    core->error_threshold = 1e-6f;
  } else {
    core->filter_step_size = low_rate ? 0.6f : 0.5f;
    core->error_threshold = low_rate ? 2e-6f : 1.5e-6f;
  }
}

void ResetStats(Aec4Stats* s) {
  *s = Aec4Stats();
  // The extremes start at opposite ends so that an ordinary first value, say 12 dB, replaces both
  // max and min.
  s->instant = s->average = s->max = s->himean = -100.0f;
  s->min = 100.0f;
}

void ResetLevel(Aec4PowerLevel* level) {
  level->framelevel.Reset();
  level->averagelevel.Reset();
  // Starts far above real signal power, so the first positive frame mean becomes the minimum.
  level->minlevel = 1e17f;
}

void ResetMetrics(Aec4Core* core) {
  ResetLevel(&core->farlevel);
  ResetLevel(&core->nearlevel);
  ResetLevel(&core->linoutlevel);
  ResetLevel(&core->nlpoutlevel);
  ResetStats(&core->erl);
  ResetStats(&core->erle);
  ResetStats(&core->aNlp);
  core->stateCounter = 0;
  core->divergent_filter_fraction = Aec4DivergentFraction();
}

float MeanSquare(const float* x) {
  float sum = 0.0f;
  for (int i = 0; i < kAec4PartLen; ++i) sum += x[i] * x[i];
  return sum / kAec4PartLen;
}

void UpdateLevel(Aec4PowerLevel* level, float power) {
  level->framelevel.AddValue(power);
  if (!level->framelevel.EstimateAvailable()) return;
  const float m = level->framelevel.GetLatestMean();
  // A zero mean must not become the minimum: the floor recovers by multiplication and would stay
  // at zero for good. It drops at once to a lower mean but otherwise rises by 0.1 percent per
  // update, for example from 1000 to 1001. Zero means still count towards averagelevel.
  if (m > 0.0f) {
    if (m < level->minlevel) {
      level->minlevel = m;
    } else {
      level->minlevel *= 1.001f;
    }
  }
  level->averagelevel.AddValue(m);
}

// Means of squares are never negative; a non-finite or negative value from
// bad audio skips the update instead of stopping the process.
void UpdateStats(Aec4Stats* s, float numerator, float denominator) {
  if (!(numerator >= 0.0f) || !(denominator >= 0.0f) || !std::isfinite(numerator) || !std::isfinite(denominator)) {
    return;
  }
  // The ratio in decibels; the small offset keeps the logarithm finite for zero power. A numerator
  // of 1000 over a denominator of 10 gives 20 dB.
  s->instant = 10.0f * (std::log10(numerator + 1e-10f) - std::log10(denominator + 1e-10f));
  if (s->instant > s->max) s->max = s->instant;
  if (s->instant < s->min) s->min = s->instant;
  s->counter++;
  s->sum += s->instant;
  s->average = s->sum / s->counter;
  // The average already includes this value, so the first value equals it and is not counted as
  // high. With 10 and then 20 the average is 15, and himean becomes 20.
  if (s->instant > s->average) {
    s->hicounter++;
    s->hisum += s->instant;
    s->himean = s->hisum / s->hicounter;
  }
}

void UpdateMetrics(Aec4Core* core) {
  if (core->echoState != 0) core->stateCounter++;

  if (core->linoutlevel.framelevel.EstimateAvailable()) {
    Aec4DivergentFraction& d = core->divergent_filter_fraction;
    const float n = core->nearlevel.framelevel.GetLatestMean();
    const float l = core->linoutlevel.framelevel.GetLatestMean();
    const float s = core->nlpoutlevel.framelevel.GetLatestMean();
    // Counts a block as divergent when the linear stage made the signal louder than the near end
    // while the final output is well above its own floor. The excess must pass 1 percent of the
    // near level and also 1.0: near 1000 and linear 1020 counts, near 50 and linear 50.8 does not.
    if (s > 40.0f * core->nlpoutlevel.minlevel && l - n > std::max(0.01f * n, 1.0f)) d.occurrence++;
    // The fraction is published once per 50 updates and keeps its value in between; 5 occurrences
    // give 0.1.
    if (++d.count == 50) {
      d.fraction = static_cast<float>(d.occurrence) / 50.0f;
      d.count = 0;
      d.occurrence = 0;
    }
  }

  if (core->farlevel.averagelevel.EstimateAvailable()) {
    const float a_far = core->farlevel.averagelevel.GetLatestMean();
    // A quiet far-end floor demands a larger margin. A floor of 1000 needs an average above 40000,
    // while a floor of 400000 needs one above 3200000.
    const float threshold = core->farlevel.minlevel >= 300000.0f ? 8.0f : 40.0f;
    // Ratios are taken only after more than 100 blocks with echoState set since the last update,
    // and only while the far end is clearly active. Otherwise they would mostly describe
    // background noise.
    if (core->stateCounter > 100 && core->farlevel.framelevel.EstimateAvailable() &&
        a_far > threshold * core->farlevel.minlevel) {
      const float near_avg = core->nearlevel.averagelevel.GetLatestMean();
      UpdateStats(&core->erl, a_far, near_avg);
      UpdateStats(&core->aNlp, near_avg, core->linoutlevel.averagelevel.GetLatestMean());
      UpdateStats(&core->erle, near_avg, core->nlpoutlevel.averagelevel.GetLatestMean());
      core->stateCounter = 0;
    }
  }
}

void DumpBlock(FILE* file, const int16_t* samples) {
  if (file != nullptr) fwrite(samples, sizeof(int16_t), kAec4PartLen, file);
}

// The previous and the current far-end block; zeros while nothing was ever
// buffered since the last reset.
void ExtractFarendBlock(Aec4Core* core, float block[kAec4PartLen2]) {
  // On an underrun the read position steps back one block, so the latest far-end block is used
  // again. The next step back brings in the block before it, and the two reads then move forward
  // by two. The net effect is one block consumed normally and none on an underrun.
  if (WebRtc_available_read(core->far_buf) == 0) WebRtc_MoveReadPtr(core->far_buf, -1);
  WebRtc_MoveReadPtr(core->far_buf, -1);
  WebRtc_ReadBuffer(core->far_buf, nullptr, block, 1);
  WebRtc_ReadBuffer(core->far_buf, nullptr, block + kAec4PartLen, 1);
}

// Runs one step of a partitioned frequency-domain adaptive filter and leaves the echo-reduced
// block in e. core->xPow must already be computed for this block, since it normalises the error.
// The weights are adapted after e is formed, so the output always comes from the weights of
// earlier blocks.
void LinearStageOwnFilter(Aec4Core* core, const float xf[2][kAec4PartLen1], const float* near, float e[kAec4PartLen]) {
  const int P = core->num_partitions;
  // The spectra form a circular history whose newest entry moves downwards. With 12 partitions,
  // position 0 wraps to 11; a position of 30 left over from 42 partitions becomes 29 and is then
  // limited to 11.
  core->xfBufBlockPos = core->xfBufBlockPos == 0 ? P - 1 : core->xfBufBlockPos - 1;
  if (core->xfBufBlockPos >= P) core->xfBufBlockPos = P - 1;  // after a shrink from 42 to 12
  const int pos = core->xfBufBlockPos * kAec4PartLen1;
  std::copy_n(xf[0], kAec4PartLen1, core->xfBuf[0] + pos);
  std::copy_n(xf[1], kAec4PartLen1, core->xfBuf[1] + pos);
  // The flag is a one-time request: the weights are cleared, the flag is dropped, and the filter
  // learns again from zero. With zero weights the echo estimate is zero and the near end passes
  // through this stage unchanged. The extended filter does not act on the flag.
  if (!core->extended_filter_enabled && core->extreme_filter_divergence) {
    std::memset(core->wfBuf, 0, sizeof(core->wfBuf));
    core->extreme_filter_divergence = 0;
  }
  float y_spec[2][kAec4PartLen1] = {};
  core->kernels->FilterFar(P, core->xfBufBlockPos, core->xfBuf, core->wfBuf, y_spec);
  float y[kAec4PartLen2];
  Aec4CoreFft_Inverse(&core->fft, y_spec, y);
  // Overlap-save: the first half of the inverse transform contains circular wrap-around, so the
  // second half alone is a valid echo estimate.
  for (int i = 0; i < kAec4PartLen; ++i) e[i] = near[i] - y[kAec4PartLen + i];
  // The error sits in the second half behind zeros, matching the half of the transform from which
  // the estimate was taken.
  float padded[kAec4PartLen2] = {};
  std::copy_n(e, kAec4PartLen, padded + kAec4PartLen);
  float err[2][kAec4PartLen1];
  Aec4CoreFft_Forward(&core->fft, padded, err);
  core->kernels->ScaleErrorSignal(core->filter_step_size, core->error_threshold, core->xPow, err);
  core->kernels->FilterAdaptation(&core->fft, P, core->xfBufBlockPos, core->xfBuf, err, core->wfBuf);
}

}  // namespace

void Aec4BlockMean::Reset() {
  count_ = 0;
  sum_ = 0.0f;
  latest_mean_ = 0.0f;
  mean_ready_ = false;
}

// Produces means over separate, not sliding, runs of block_length_ values. With a length of 4, the
// values 1, 2, 3 and 6 give 3, and that mean stays in place until the next run is complete.
void Aec4BlockMean::AddValue(float value) {
  sum_ += value;
  if (++count_ == block_length_) {
    latest_mean_ = sum_ / block_length_;
    sum_ = 0.0f;
    count_ = 0;
    mean_ready_ = true;
  }
}

// Sine window over two blocks: 0 at n = 0 and 1 at n = kAec4PartLen. The squares at n and n +
// kAec4PartLen add up to one, so applying it before and after a transform with half-overlapped
// blocks restores the original level.
float Aec4_Window(int n) { return std::sin(static_cast<float>(M_PI) * n / kAec4PartLen2); }

void Aec4_ForwardWithMagnitudes(Aec4Core* core, const float* samples, float spectrum[2][kAec4PartLen1],
                                float magnitude[kAec4PartLen1]) {
  Aec4CoreFft_Forward(&core->fft, samples, spectrum);
  // The first and last bins of a real signal's spectrum are purely real, so the real part is
  // enough. Adding 1 keeps every magnitude at least 1, which spares later divisions a zero; a bin
  // of 3 and 4 gives 6.
  magnitude[0] = std::fabs(spectrum[0][0]) + 1.0f;
  magnitude[kAec4PartLen] = std::fabs(spectrum[0][kAec4PartLen]) + 1.0f;
  for (int k = 1; k < kAec4PartLen; ++k) {
    magnitude[k] = std::sqrt(spectrum[0][k] * spectrum[0][k] + spectrum[1][k] * spectrum[1][k]) + 1.0f;
  }
}

// Returns null if any part cannot be created. The half-built core goes through Aec4_FreeCore, so
// that function has to cope with members that are still null.
Aec4Core* Aec4_CreateCore(int /*instance_index*/, bool optimise) {
  Aec4Core* core = new Aec4Core();
  core->far_buf = WebRtc_CreateBuffer(kAec4FarendBufferBlocks, sizeof(float) * kAec4PartLen);
  core->mdf = Aec4Mdf_Create(kAec4PartLen, 5376, 1, 1, optimise);
  core->preprocessor = Aec4Preprocessor_Create(kAec4PartLen, 16000);
  if (core->far_buf == nullptr || core->mdf == nullptr || core->preprocessor == nullptr) {
    Aec4_FreeCore(core);
    return nullptr;
  }
  Aec4Preprocessor_Control(core->preprocessor, kAec4PreprocessSetEchoState, core->mdf);
  // Set once here and left alone by Aec4_InitCore, so it stays valid across later initialisations.
  core->kernels = &Aec4CoreChooseKernels(optimise);
  // Usable before the caller's Init; the rate stays 16000 until then.
  Aec4_InitCore(core, 16000);
  return core;
}

// The core owns its dump files, the canceller, the preprocessor and the far-end buffer, and all of
// them end here. A null core is accepted.
void Aec4_FreeCore(Aec4Core* core) {
  if (core == nullptr) return;
  for (FILE* f : {core->farFile, core->nearFile, core->outFile}) {
    if (f != nullptr) fclose(f);
  }
  Aec4Mdf_Destroy(core->mdf);
  Aec4Preprocessor_Destroy(core->preprocessor);
  WebRtc_FreeBuffer(core->far_buf);
  delete core;
}

// Returns -1 for an unsupported rate before touching any state, so a running core keeps its old
// setup. The refined, extended and delay-agnostic switches and the dump setting survive, but the
// partition count, the linear stage choice, the metrics mode and nlp_mode return to defaults.
// Callers that want other values set them after this call.
int Aec4_InitCore(Aec4Core* core, int sample_rate) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000) return -1;
  core->sampFreq = sample_rate;
  // Gives 1 band at 8000 and 16000 Hz, 2 at 32000 and 3 at 48000.
  core->num_bands = sample_rate == 8000 ? 1 : static_cast<size_t>(sample_rate / 16000);
  // Rates with several bands run the core on a 16 kHz low band, so the factor is 1 at 8000 Hz and
  // 2 at every other accepted rate.
  core->mult = core->num_bands > 1 ? 2 : sample_rate / 8000;
  core->num_partitions = kAec4NormalPartitions;
  SetStepAndThreshold(core);

  std::memset(core->nearend_buffer, 0, sizeof(core->nearend_buffer));
  core->nearend_buffer_size = 0;
  std::memset(core->output_buffer, 0, sizeof(core->output_buffer));
  // The first frame completes fewer output samples than are taken out for it. These leading zeros
  // cover the shortfall and appear as a constant output delay.
  core->output_buffer_size = kAec4OutputLatency;

  WebRtc_InitBuffer(core->far_buf);
  core->farend_space = static_cast<int>(WebRtc_available_write(core->far_buf));
  core->system_delay = 0;
  core->delay_logging_enabled = 1;
  core->nlp_mode = 1;
  core->knownDelay = 0;

  std::memset(core->previous_nearend_block, 0, sizeof(core->previous_nearend_block));
  std::memset(core->eBuf, 0, sizeof(core->eBuf));
  std::memset(core->xPow, 0, sizeof(core->xPow));
  std::memset(core->dPow, 0, sizeof(core->dPow));
  std::memset(core->dInitMinPow, 0, sizeof(core->dInitMinPow));
  std::memset(core->xfBuf, 0, sizeof(core->xfBuf));
  std::memset(core->wfBuf, 0, sizeof(core->wfBuf));
  std::memset(core->xfwBuf, 0, sizeof(core->xfwBuf));
  std::memset(core->outBuf, 0, sizeof(core->outBuf));
  core->coherence = Aec4CoherenceState();
  std::fill_n(core->coherence.sd, kAec4PartLen1, 1.0f);
  std::fill_n(core->coherence.sx, kAec4PartLen1, 1.0f);
  for (float* a : {core->S1, core->S2, core->A, core->G1, core->G2, core->G3}) std::fill_n(a, kAec4PartLen1, 0.0f);
  std::fill_n(core->ratioSmooth, kAec4PartLen1, 1.0f);
  std::fill_n(core->dMinPow, kAec4PartLen1, 2000.0f);
  // noisePow is a pointer, not a copy. It follows the startup estimate, which begins at zero,
  // until Aec4_ProcessBlock switches it to dMinPow.
  core->noisePow = core->dInitMinPow;
  core->noiseEstCtr = 0;
  core->xfBufBlockPos = 0;

  core->hNlFbMin = core->hNlFbLocalMin = core->hNlXdAvgMin = 1.0f;
  core->hNlNewMin = core->hNlMinCtr = 0;
  core->overDrive = core->overDriveLow = core->overDriveMid = 2.0f;
  core->overdrive_scaling = core->overdrive_scaling_low = core->overdrive_scaling_mid = 2.0f;
  core->stNearState = core->echoState = core->divergeState = 0;
  core->ratioMean = 0.0f;
  core->nlpGainHband = 0.0f;
  std::fill_n(core->lastGains, kAec4PartLen1, 1.0f);
  core->jumpHeld = false;
  std::fill_n(core->jumpGains, kAec4PartLen1, 1.0f);
  std::fill_n(core->echoCal, kAec4EchoCalBands, 1.0f);
  std::fill_n(core->calS1, kAec4PartLen1, 0.0f);
  core->calNearEcho = core->calEcho = core->calNear = 0.0;
  core->calNearPlain = 0.0f;
  core->calPlainMin = core->calPlainPrevious = std::numeric_limits<double>::max();
  core->calPlainCount = 0;
  core->calResets = 0;
  core->calUpdates = 0;
  core->outLowSmooth = 0.0;
  core->outLowMin = core->outLowPrevious = std::numeric_limits<double>::max();
  core->outLowCount = 0;
  core->coupleNear = core->coupleOut = 0.0;
  core->coupleBlocks = core->coupleHang = 0;
  core->echoSeen = false;
  core->echoLevelSmooth = 0.0f;
  core->seed = 777;
  core->delayIdx = -1;
  core->delayEstCtr = 0;
  core->extreme_filter_divergence = 0;
  core->metricsMode = 0;
  ResetMetrics(core);
  Aec4CoreFft_Init(&core->fft);
  core->use_mdf = 0;
  Aec4Mdf_Reset(core->mdf);
  core->farLevel = 0.0f;
  core->onsetHold = kAec4OnsetHold;
  core->onsetCount = 0;
  core->outLevelA = core->outLevelB = 0;
  return 0;
}

// Limits nlp_mode to 0 to 6, so 9 becomes 6, and passes the limited value on to the preprocessor.
// Mode 1 for metrics clears what was gathered before. Delay logging stays on whenever
// delay-agnostic operation is enabled, whatever the caller asks for.
void Aec4_SetConfigCore(Aec4Core* core, int nlp_mode, int metrics_mode, int delay_logging) {
  core->nlp_mode = std::clamp(nlp_mode, 0, 6);
  core->metricsMode = metrics_mode;
  if (metrics_mode == 1) ResetMetrics(core);
  core->delay_logging_enabled = delay_logging || core->delay_agnostic_enabled ? 1 : 0;
  int mode = core->nlp_mode;
  Aec4Preprocessor_Control(core->preprocessor, kAec4PreprocessSetResidualMode, &mode);
}

void Aec4_BufferFarendBlock(Aec4Core* core, const float* farend) {
  core->farend_space = static_cast<int>(WebRtc_available_write(core->far_buf));
  // A full buffer is emptied rather than refusing the new block, so fresh audio wins over the
  // backlog. system_delay is not adjusted here; keeping it in line is up to the caller.
  if (core->farend_space == 0) WebRtc_InitBuffer(core->far_buf);
  // A block with a NaN or an infinity is stored as silence: it would stay in
  // the filter, the spectra and the noise floor for good.
  static const float kSilence[kAec4PartLen] = {};
  WebRtc_WriteBuffer(core->far_buf, AllFinite(farend, kAec4PartLen) ? farend : kSilence, 1);
}

// Returns the number of blocks really moved, which the buffer contents may limit, and bases the
// delay correction on that number rather than on the request. Skipping 2 blocks lowers
// system_delay by two block lengths; moving back raises it.
int Aec4_AdjustFarendBufferSizeAndSystemDelay(Aec4Core* core, int blocks) {
  const int moved = WebRtc_MoveReadPtr(core->far_buf, blocks);
  core->system_delay -= moved * kAec4PartLen;
  return moved;
}

// Handles whole frames of kAec4FrameLen samples; a shorter tail is neither read nor written. Each
// frame's input is read before its output is stored.
void Aec4_ProcessFrames(Aec4Core* core, const float* const* nearend, size_t num_bands, size_t num_samples,
                        int knownDelay, float* const* out) {
  // Bands beyond the rate's are not the core's to write.
  num_bands = std::min<size_t>({num_bands, core->num_bands, static_cast<size_t>(kAec4MaxBands)});
  float farend[kAec4PartLen2];
  float block[kAec4MaxBands][kAec4PartLen];
  float out_block[kAec4MaxBands][kAec4PartLen];
  const float* block_ptr[kAec4MaxBands] = {block[0], block[1], block[2]};
  float* out_ptr[kAec4MaxBands] = {out_block[0], out_block[1], out_block[2]};
  const int bands = static_cast<int>(num_bands);

  auto run_block = [&]() {
    ExtractFarendBlock(core, farend);
    // Aec4_ProcessBlock always receives kAec4MaxBands pointers, so unused bands hold zeros instead
    // of uninitialised stack data.
    for (int b = bands; b < kAec4MaxBands; ++b) std::fill_n(block[b], kAec4PartLen, 0.0f);
    Aec4_ProcessBlock(core, farend, block_ptr, out_ptr);
    for (int b = 0; b < bands; ++b) {
      std::copy_n(out_block[b], kAec4PartLen, core->output_buffer[b] + core->output_buffer_size);
    }
    core->output_buffer_size += kAec4PartLen;
  };

  for (size_t j = 0; j + kAec4FrameLen <= num_samples; j += kAec4FrameLen) {
    // Less than one frame of recorded delay means the far end is about to run dry, so older blocks
    // are replayed: 2 at 8000 Hz, 3 at the other rates. A move back returns a negative count,
    // which makes system_delay grow.
    if (core->system_delay < kAec4FrameLen) {
      const int moved = WebRtc_MoveReadPtr(core->far_buf, -(core->mult + 1));
      core->system_delay -= moved * kAec4PartLen;
    }
    if (!core->delay_agnostic_enabled) {
      // Follows the reported delay in whole blocks, with a dead zone against jitter. With
      // 64-sample blocks, a change from 0 to 100 gives -132 / 64 = -2, so knownDelay becomes 128;
      // the next pass gives -4 / 64 = 0 and stays put. Division truncates towards zero, so going
      // forward again needs a difference of at least 96.
      const int move_elements = (core->knownDelay - knownDelay - 32) / kAec4PartLen;
      const int moved = WebRtc_MoveReadPtr(core->far_buf, move_elements);
      core->knownDelay -= moved * kAec4PartLen;
    }

    // A frame with a NaN or an infinity in any band is muted as a whole.
    static const float kSilence[kAec4FrameLen] = {};
    const float* frame[kAec4MaxBands];
    bool finite = true;
    for (int b = 0; b < bands; ++b) finite = finite && AllFinite(nearend[b] + j, kAec4FrameLen);
    for (int b = 0; b < bands; ++b) frame[b] = finite ? nearend[b] + j : kSilence;

    // Samples left over from the previous frame come first, and the start of this frame fills up
    // the block.
    const int carried = core->nearend_buffer_size;
    for (int b = 0; b < bands; ++b) {
      std::copy_n(core->nearend_buffer[b], carried, block[b]);
      std::copy_n(frame[b], kAec4PartLen - carried, block[b] + carried);
    }
    run_block();

    // The literal 32 and 64 tie this branch to 64-sample blocks and 96-sample frames. A frame that
    // starts without a carry leaves 32 samples; the next spends 32 on completing that block, and
    // its remaining 64 form a second one. Changing either length means reworking these offsets.
    if (carried == kAec4FrameLen - 64) {
      for (int b = 0; b < bands; ++b) std::copy_n(frame[b] + 32, kAec4PartLen, block[b]);
      run_block();
      core->nearend_buffer_size = 0;
    } else {
      core->nearend_buffer_size += 32;
      const int keep = core->nearend_buffer_size;
      for (int b = 0; b < bands; ++b) std::copy_n(frame[b] + kAec4FrameLen - keep, keep, core->nearend_buffer[b]);
    }

    core->system_delay -= kAec4FrameLen;

    for (int b = 0; b < bands; ++b) {
      std::copy_n(core->output_buffer[b], kAec4FrameLen, out[b] + j);
      // Source and destination can overlap, which memmove allows and a plain forward copy function
      // such as memcpy does not.
      std::memmove(core->output_buffer[b], core->output_buffer[b] + kAec4FrameLen,
                   sizeof(float) * (core->output_buffer_size - kAec4FrameLen));
    }
    core->output_buffer_size -= kAec4FrameLen;
  }
}

// Processes one block in a fixed order: spectra and power estimates first, then the linear stage
// that uses them, then suppression, metrics and saved history. The 16-bit copies serve the dumps
// and the Aec4Mdf canceller, while the filter in this file works on the floats.
void Aec4_ProcessBlock(Aec4Core* core, const float farend_extended[kAec4PartLen2],
                       const float* const nearend[kAec4MaxBands], float* const output[kAec4MaxBands]) {
  const float* far = farend_extended + kAec4PartLen;
  const float* near = nearend[0];
  int16_t far16[kAec4PartLen], near16[kAec4PartLen];
  for (int i = 0; i < kAec4PartLen; ++i) {
    far16[i] = ToInt16(far[i]);
    near16[i] = ToInt16(near[i]);
  }
  if (core->dump) {
    DumpBlock(core->farFile, far16);
    DumpBlock(core->nearFile, near16);
  }
  if (core->metricsMode == 1) {
    UpdateLevel(&core->farlevel, MeanSquare(far));
    UpdateLevel(&core->nearlevel, MeanSquare(near));
  }

  float xf[2][kAec4PartLen1], dn[2][kAec4PartLen1];
  Aec4CoreFft_Forward(&core->fft, farend_extended, xf);
  float near_ext[kAec4PartLen2];
  std::copy_n(core->previous_nearend_block[0], kAec4PartLen, near_ext);
  std::copy_n(near, kAec4PartLen, near_ext + kAec4PartLen);
  Aec4CoreFft_Forward(&core->fft, near_ext, dn);

  if (core->refined_adaptive_filter_enabled) {
    for (int k = 0; k < kAec4PartLen1; ++k) {
      float sum = 0.0f;
      for (int p = 0; p < core->num_partitions; ++p) {
        const int i = p * kAec4PartLen1 + k;
        sum += core->xfBuf[0][i] * core->xfBuf[0][i] + core->xfBuf[1][i] * core->xfBuf[1][i];
      }
      core->xPow[k] = sum;
    }
  } else {
    for (int k = 0; k < kAec4PartLen1; ++k) {
      const float x2 = xf[0][k] * xf[0][k] + xf[1][k] * xf[1][k];
      // Scaling by the partition count turns one block's power into an estimate for the whole
      // filter length. A steady power of 100 with 12 partitions settles at 1200.
      core->xPow[k] = 0.9f * core->xPow[k] + 0.1f * core->num_partitions * x2;
    }
  }
  for (int k = 0; k < kAec4PartLen1; ++k) {
    core->dPow[k] = 0.9f * core->dPow[k] + 0.1f * (dn[0][k] * dn[0][k] + dn[1][k] * dn[1][k]);
  }

  // dPow starts at zero, so the floor waits for it to build up; comparing earlier would pull the
  // floor down to a false minimum.
  if (core->noiseEstCtr > 50) {
    for (int k = 0; k < kAec4PartLen1; ++k) {
      if (core->dPow[k] < core->dMinPow[k]) {
        // Covers nine tenths of the gap at once: a floor of 1100 with power 100 becomes about 200.
        // Upward it grows by 0.02 percent per block, so short bursts of speech hardly lift it.
        core->dMinPow[k] = (core->dPow[k] + 0.1f * (core->dMinPow[k] - core->dPow[k])) * 1.0002f;
      } else {
        core->dMinPow[k] *= 1.0002f;
      }
      core->dMinPow[k] = std::min(core->dMinPow[k], kMinPowCap);
    }
  }
  // The startup estimate lasts 500 blocks at 8000 Hz and 1000 at other rates. It climbs slowly
  // from zero, 0 becoming 2 against a floor of 2000, and drops straight to any lower floor.
  if (core->noiseEstCtr < 500 * core->mult) {
    core->noiseEstCtr++;
    for (int k = 0; k < kAec4PartLen1; ++k) {
      if (core->dMinPow[k] > core->dInitMinPow[k]) {
        core->dInitMinPow[k] = 0.999f * core->dInitMinPow[k] + 0.001f * core->dMinPow[k];
      } else {
        core->dInitMinPow[k] = core->dMinPow[k];
      }
    }
    core->noisePow = core->dInitMinPow;
  } else {
    core->noisePow = core->dMinPow;
  }

  float e[kAec4PartLen];
  if (core->use_mdf) {
    int16_t out16[kAec4PartLen];
    // delayIdx is -1 until an estimate exists, so it is limited to a valid partition before
    // serving as the starting peak. The returned peak is limited again before it is stored.
    int32_t peak = std::clamp(core->delayIdx, 0, kAec4MaxPartitions - 1);
    Aec4Mdf_Cancel(core->mdf, near16, far16, out16, &peak);
    core->delayIdx = std::clamp<int32_t>(peak, 0, kAec4MaxPartitions - 1);
    int16_t reset_flag = 0;
    Aec4Mdf_Ctl(core->mdf, kAec4MdfGetResetFlag, &reset_flag);
    // A reset canceller has to learn the echo path afresh, so the onset hold is armed again as
    // after initialisation.
    if (reset_flag != 0) core->onsetHold = kAec4OnsetHold;
    for (int i = 0; i < kAec4PartLen; ++i) e[i] = out16[i];
  } else {
    LinearStageOwnFilter(core, xf, near, e);
  }

  if (core->metricsMode == 1) UpdateLevel(&core->linoutlevel, MeanSquare(e));

  Aec4_SuppressResidual(core, farend_extended, nearend, e, output);

  if (core->metricsMode == 1) {
    UpdateLevel(&core->nlpoutlevel, MeanSquare(output[0]));
    // Runs last because it compares the far, near, linear and final levels, which must all include
    // the current block.
    UpdateMetrics(core);
  }

  // Saved at the end because the near-end spectrum above still needs the earlier block in front of
  // the current one.
  for (size_t b = 0; b < core->num_bands && b < kAec4MaxBands; ++b) {
    std::copy_n(nearend[b], kAec4PartLen, core->previous_nearend_block[b]);
  }

  if (core->dump && core->outFile != nullptr) {
    int16_t out16[kAec4PartLen];
    for (int i = 0; i < kAec4PartLen; ++i) out16[i] = ToInt16(output[0][i]);
    DumpBlock(core->outFile, out16);
  }
}

void Aec4_GetEchoStats(const Aec4Core* core, Aec4Stats* erl, Aec4Stats* erle, Aec4Stats* a_nlp,
                       float* divergent_fraction) {
  *erl = core->erl;
  *erle = core->erle;
  *a_nlp = core->aNlp;
  *divergent_fraction = core->divergent_filter_fraction.fraction;
}

int Aec4_SystemDelay(const Aec4Core* core) { return core->system_delay; }
void Aec4_SetSystemDelay(Aec4Core* core, int delay) { core->system_delay = delay; }
int Aec4_FarendBlocksBuffered(const Aec4Core* core) {
  return static_cast<int>(WebRtc_available_read(core->far_buf));
}
// Drops the queued blocks but leaves system_delay as it is; the caller sets that separately.
void Aec4_ResetFarendBuffer(Aec4Core* core) { WebRtc_InitBuffer(core->far_buf); }
// While enabled, Aec4_ProcessFrames ignores the reported delay. The logging flag does not follow
// until the next Aec4_SetConfigCore.
void Aec4_EnableDelayAgnostic(Aec4Core* core, int enable) { core->delay_agnostic_enabled = enable; }
int Aec4_DelayAgnosticEnabled(const Aec4Core* core) { return core->delay_agnostic_enabled; }

void Aec4_EnableRefinedAdaptiveFilter(Aec4Core* core, bool enable) {
  core->refined_adaptive_filter_enabled = enable;
  SetStepAndThreshold(core);
}

// Changes the partition count without clearing the stored spectra or weights. After a switch to
// fewer partitions, the linear stage pulls its position back into range on the next block.
void Aec4_EnableExtendedFilter(Aec4Core* core, int enable) {
  core->extended_filter_enabled = enable;
  SetStepAndThreshold(core);
  core->num_partitions = enable ? kAec4MaxPartitions : kAec4NormalPartitions;
}

int Aec4_ExtendedFilterEnabled(const Aec4Core* core) { return core->extended_filter_enabled; }
void Aec4_SelectLinearStage(Aec4Core* core, int use_mdf) { core->use_mdf = use_mdf; }

int Aec4_SetMdfPartitions(Aec4Core* core, int partitions) {
  return Aec4Mdf_Ctl(core->mdf, kAec4MdfSetActiveBlocks, &partitions);
}

// Passes the current system_delay along, so that value should be up to date before the call.
// Returns 0 without doing anything when the Aec4Mdf stage is not selected.
int Aec4_RealignMdf(Aec4Core* core, int partitions) {
  return core->use_mdf ? Aec4Mdf_RealignFarEnd(core->mdf, partitions, core->system_delay) : 0;
}

// Gives the core and the Aec4Mdf canceller the same hold length, so both guards start over
// together.
void Aec4_RearmFarendOnsetGuard(Aec4Core* core) {
  core->onsetHold = kAec4OnsetHold;
  int frames = kAec4OnsetHold;
  Aec4Mdf_Ctl(core->mdf, kAec4MdfSetStartupFrames, &frames);
}

void Aec4_SetDump(Aec4Core* core, int dump) { core->dump = dump; }

}  // namespace vela::media
