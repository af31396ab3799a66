// The AEC4 canceller of one capture channel: its control layer (which holds
// the core) and, in delay-agnostic operation, its own delay estimation: a
// delay estimator fed with every far-end frame and an aligner whose delay
// line hands the control layer a far end already aligned to the near end
// once the first estimate exists.
//
// Every function returns 0 on success and -1 for a null channel. One thread
// at a time; the per-frame paths allocate nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "media_engine/audio_processing/aec4/aec4_control.h"
#include "media_engine/audio_processing/aec4/aec4_delay_estimator.h"

namespace vela::media {

struct Aec4ChannelConfig {
  int16_t nlp_mode = 2;
  int16_t skew_mode = 0;
  int16_t metrics_mode = 0;
  int32_t delay_logging = 1;
};

struct Aec4ChannelMetrics {
  Aec4ControlMetrics echo;
  int delay_ms = -1;  // always -1
};

struct Aec4Channel {
  int32_t sample_rate = 0;
  int32_t frame_length = 0;
  int32_t band_frame_length = 0;
  int32_t num_bands = 0;
  int32_t speex_using = 0;
  int32_t extended_filter = 0;
  int32_t refined_filter = 0;
  int32_t delay_agnostic = 0;
  Aec4ChannelConfig config;
  Aec4Control* control = nullptr;
  std::unique_ptr<Aec4DelayEstimator> estimator;
  std::unique_ptr<Aec4Aligner> aligner;
  float last_delay_ms = -1.0f;
};

// `optimise` goes to the core (its kernel set and the MDF's).
Aec4Channel* Aec4Channel_Create(bool optimise = true);
void Aec4Channel_Free(Aec4Channel* channel);
// 0, -1, or the control layer's code (12004 for an unsupported rate: the
// channel then passes audio through unchanged).
int Aec4Channel_Init(Aec4Channel* channel, int32_t sample_rate, int16_t nlp_mode, int32_t speex_using);
int Aec4Channel_SetConfig(Aec4Channel* channel, int16_t nlp_mode, int16_t skew_mode, int16_t metrics_mode,
                          int32_t delay_logging);
int Aec4Channel_SetSpx(Aec4Channel* channel, int32_t value);
int Aec4Channel_SetExtended(Aec4Channel* channel, int32_t value);
int Aec4Channel_SetDelayAgnostic(Aec4Channel* channel, int32_t value);
int Aec4Channel_SetDump(Aec4Channel* channel, int32_t value);
int Aec4Channel_SetMode(Aec4Channel* channel, int32_t value);
// One far-end frame of band_frame_length samples.
int Aec4Channel_AnalyzeFarend(Aec4Channel* channel, const float* farend, size_t length);
// -2 unless `length` is a multiple of band_frame_length.
int Aec4Channel_BufferFarend(Aec4Channel* channel, const float* farend, size_t length);
// `frames` is the channel's samples over all bands (frame_length); -2
// unless it is a multiple of band_frame_length.
int Aec4Channel_ProcessWithAlignment(Aec4Channel* channel, const float* const* nearend, size_t num_bands,
                                     float* const* out, size_t frames, int16_t reported_delay_ms, int32_t skew);
int Aec4Channel_Process(Aec4Channel* channel, const float* const* nearend, size_t num_bands, float* const* out,
                        size_t frames, int16_t reported_delay_ms, int32_t skew);
int Aec4Channel_GetMetrics(Aec4Channel* channel, Aec4ChannelMetrics* metrics);
int Aec4Channel_Reinit(Aec4Channel* channel);

}  // namespace vela::media
