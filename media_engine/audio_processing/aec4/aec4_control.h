// The AEC4 control layer: owns one core, validates rates, frame sizes and
// settings, pre-buffers the far end into overlapping 256-sample blocks,
// derives the core's known delay from the reported sound-card delay, runs
// 8 kHz audio through FIFOs into the core's 20 ms frames, watches the
// far-end/near-end frame balance and condenses the core's statistics into
// integer metrics.
//
// One thread per instance; the level watchdog's process-wide figure is an
// atomic that every instance raises.
#pragma once

#include <cstdint>

#include "media_engine/audio_processing/aec4/aec4_core.h"

struct RingBuffer;

namespace vela::media {

enum Aec4ControlResult {
  kAec4ControlOk = 0,
  kAec4ControlUnspecifiedError = 12000,
  kAec4ControlUninitialized = 12002,
  kAec4ControlNullPointer = 12003,
  kAec4ControlBadParameter = 12004,
  kAec4ControlBadParameterWarning = 12050,
};

constexpr int16_t kAec4ControlInitFlag = 42;

// The far-end skew resampler: initialised with the sound-card rate; the
// skew mode is always 0, so it never resamples.
struct Aec4SkewResampler {
  int rate = 0;
  float skew = 0.0f;
};
Aec4SkewResampler* Aec4SkewResampler_Create();
int Aec4SkewResampler_Init(Aec4SkewResampler* resampler, int sound_card_rate);
void Aec4SkewResampler_Free(Aec4SkewResampler* resampler);

struct Aec4ControlConfig {
  int16_t nlp_mode = 2;
  int16_t skew_mode = 0;
  int16_t metrics_mode = 0;
};

// Integer levels in dB; -100 stands for no value.
struct Aec4ControlMetric {
  int instant = -100;
  int average = -100;
  int max = -100;
  int min = -100;
};

struct Aec4ControlMetrics {
  Aec4ControlMetric rerl;
  Aec4ControlMetric erl;
  Aec4ControlMetric erle;
  Aec4ControlMetric a_nlp;
  float divergent_filter_fraction = -1.0f;
};

struct Aec4Control {
  int32_t delay_counter = 0;
  int32_t sample_rate = 0;
  int32_t split_sample_rate = 0;
  int32_t sound_card_rate = 0;
  float sample_factor = 0.0f;
  int16_t skew_mode = 0;
  int32_t buffer_size_start = 0;
  int32_t known_delay = 0;
  int32_t rate_factor = 0;
  int16_t init_flag = 0;
  int16_t counter = 0;
  int32_t sum = 0;
  int16_t first_value = 0;
  int16_t check_buffer_size_counter = 0;
  int16_t sound_card_delay_ms = 0;
  int16_t filtered_delay = -1;
  int32_t time_for_delay_change = 0;
  int32_t startup_phase = 0;
  int32_t check_buffer_size = 0;
  int16_t last_delay_diff = 0;
  Aec4SkewResampler* resampler = nullptr;
  int32_t skew_frame_counter = 0;
  int32_t resample = 0;
  int32_t high_skew_counter = 0;
  float skew = 0.0f;
  RingBuffer* far_pre_buffer = nullptr;  // 896 floats
  int32_t farend_started = 0;
  Aec4Core* core = nullptr;
  int16_t level_max = 0;
  int32_t frame_counter = 0;
  int32_t far_frames = 0;
  int32_t near_frames = 0;
  int32_t last_balance = 0;
  RingBuffer* near_fifo = nullptr;  // 480 floats each, used at 8000 Hz
  RingBuffer* out_fifo = nullptr;
  float near_band[kAec4MaxBands][kAec4FrameLen] = {};
  float out_band[kAec4MaxBands][kAec4FrameLen] = {};
};

// `optimise` goes to the core (its kernel set and the MDF's).
Aec4Control* Aec4Control_Create(bool optimise = true);
void Aec4Control_Free(Aec4Control* control);
int Aec4Control_Init(Aec4Control* control, int32_t sample_rate, int32_t sound_card_rate);
int Aec4Control_SetConfig(Aec4Control* control, Aec4ControlConfig config, int32_t delay_logging);
// `count` 80 or 160.
int Aec4Control_BufferFarend(Aec4Control* control, const float* farend, size_t count);
// `samples` per band 80 or 160; the bands may be processed in place.
int Aec4Control_Process(Aec4Control* control, const float* const* nearend, size_t num_bands, float* const* out,
                        size_t samples, int16_t reported_delay_ms, int32_t skew);
int Aec4Control_GetMetrics(Aec4Control* control, Aec4ControlMetrics* metrics);
int Aec4Control_SetSpx(Aec4Control* control, int value);
int Aec4Control_SetRefined(Aec4Control* control, int value);
int Aec4Control_SetExtended(Aec4Control* control, int value);
int Aec4Control_SetDelayAgnostic(Aec4Control* control, int value);
int Aec4Control_SetDump(Aec4Control* control, int value);
// 0, or -1 for a null instance or a count the MDF filter refuses (1..42).
int Aec4Control_SetFilterBlocks(Aec4Control* control, int blocks);
int Aec4Control_ResetFarend(Aec4Control* control);
// 1 when the core's converged MDF filter is kept across a change of the far
// end's alignment, moved onto `blocks` blocks once the new far end is
// found in the old (Aec4_RealignMdf); 0 otherwise, -1 for a null instance.
int Aec4Control_RealignFilter(Aec4Control* control, int blocks);
int Aec4Control_RestartSuppressionStartup(Aec4Control* control);

// The largest absolute output sample of the current 500-frame period, over
// all instances.
int16_t Aec4Control_GlobalLevelMax();

}  // namespace vela::media
