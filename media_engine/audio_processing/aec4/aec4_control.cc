/*
 * Buffers far-end frames into the core and processes near-end frames against them, with one
 * Aec4Control per stream holding the core, the FIFOs and the delay state. Init has to succeed
 * first, since buffering, processing, configuration and metrics are refused until init_flag is
 * set. Each far-end frame marks the far end as started and raises the core's system delay; the
 * matching near-end frame then turns the reported delay and that system delay into known_delay for
 * the core. Until a far-end frame has arrived, the near end is passed through. After each
 * processed frame a watchdog compares far and near frame counts and can drop the far end, which
 * brings the pass-through back.
 */
#include "media_engine/audio_processing/aec4/aec4_control.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "common_audio/ring_buffer.h"

namespace vela::media {

namespace {

constexpr int kFarPreBufferSize = 896;
constexpr int kFifoSize = 480;
// Counted in Process calls, so 500 is 5 s when each call carries 10 ms.
constexpr int kLevelPeriodFrames = 500;

// Shared by every instance; relaxed, since it only feeds the watchdog's figure.
std::atomic<int16_t> global_level_max{0};

// A failed exchange reloads seen, so the loop ends either when this level is stored or when
// another thread has already stored one at least as high.
void RaiseGlobalLevel(int16_t level) {
  int16_t seen = global_level_max.load(std::memory_order_relaxed);
  while (level > seen && !global_level_max.compare_exchange_weak(seen, level, std::memory_order_relaxed)) {
  }
}

// Truncation toward zero, then the 16-bit wrap of a plain conversion.
int16_t WrapToInt16(float v) {
  // The cast needs a finite value in range. 2147483520 is the largest float below 2^31, so the
  // clamp cannot round up past it. For example 40000.7 becomes 40000 and wraps to -25536.
  if (!std::isfinite(v)) return 0;
  const int64_t t = static_cast<int64_t>(std::clamp(v, -2147483648.0f, 2147483520.0f));
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(t) & 0xffffu));
}

// The casts truncate toward zero. With himean 25 and average 20 the blend is 23.5 and is reported
// as 23; if either is still at -100 the blend is skipped, so a missing value cannot leak into it.
// A min of 100 or more means nothing was measured and becomes -100.
Aec4ControlMetric ToMetric(const Aec4Stats& s) {
  Aec4ControlMetric m;
  m.instant = static_cast<int>(s.instant);
  m.average = s.himean > -100.0f && s.average > -100.0f ? static_cast<int>(0.7f * s.himean + 0.3f * s.average) : -100;
  m.max = static_cast<int>(s.max);
  m.min = s.min < 100.0f ? static_cast<int>(s.min) : -100;
  return m;
}

// Works on band frames of n samples. Delays are handled in samples of the split rate, where ms * 8
// * rate_factor converts: 50 ms is 400 samples at 8000 Hz and 800 at 16000 Hz and above.
void ProcessExtended(Aec4Control* c, const float* const* nearend, size_t num_bands, float* const* out, size_t n,
                     int16_t reported_delay_ms) {
  int delay = reported_delay_ms;
  if (delay >= 500) delay = 10;
  if (delay < 0) delay = 0;
  c->sound_card_delay_ms = static_cast<int16_t>(delay);

  // No far end yet, so there is nothing to cancel. Bands processed in place are skipped because
  // memcpy must not be given overlapping buffers. These frames stay out of near_frames, so they do
  // not count against the far end in the watchdog's balance.
  if (!c->farend_started) {
    for (size_t b = 0; b < num_bands; ++b) {
      if (nearend[b] != out[b]) std::memcpy(out[b], nearend[b], sizeof(float) * n);
    }
    return;
  }
  c->near_frames++;

  // Runs on the first near-end frame after the far end starts. The surplus of buffered far end
  // over the reported delay, taken as at least 10 ms, is handed over in whole blocks: at 16 kHz,
  // 160 samples buffered and 50 ms reported give (160 - 800) / 128 = -5.
  if (c->startup_phase) {
    const int overhead =
        (Aec4_SystemDelay(c->core) - std::max<int>(c->sound_card_delay_ms, 10) * c->rate_factor * 8) / kAec4PartLen;
    Aec4_AdjustFarendBufferSizeAndSystemDelay(c->core, overhead);
    c->startup_phase = 0;
  }

  // What the reported delay asks for beyond the far end already buffered. Under one block the
  // filter and the counter are left as they are.
  int current = c->sound_card_delay_ms * 8 * c->rate_factor - Aec4_SystemDelay(c->core);
  if (current >= kAec4PartLen) {
    current += kAec4FrameLen * c->rate_factor;
    // -1 marks a filter without history, which starts at half the first value; later frames move
    // it by 5 %. With 120 ms reported at 16 kHz and 160 samples buffered, current is 1920 - 160 +
    // 320 = 2080 and the filter starts at 1040.
    const float filtered = c->filtered_delay == -1 ? 0.5f * current : 0.95f * c->filtered_delay + 0.05f * current;
    c->filtered_delay = static_cast<int16_t>(std::clamp(filtered, 0.0f, 32767.0f));
    const int diff = c->filtered_delay - c->known_delay;
    // The counter runs while diff stays above 384, or below 128 with a positive known_delay.
    // Crossing from one side to the other restarts it, and so does the band from 128 to 384, so a
    // brief jump in the reported delay does not move known_delay.
    if (diff > 384 && c->last_delay_diff < 128) {
      c->time_for_delay_change = 0;
    } else if (diff <= 384 && (c->known_delay <= 0 || diff >= 128 || c->last_delay_diff > 384)) {
      c->time_for_delay_change = 0;
    } else {
      c->time_for_delay_change++;
    }
    c->last_delay_diff = static_cast<int16_t>(std::clamp(diff, -32768, 32767));
    // Takes 26 counted frames. Leaving 256 samples of margin puts diff in the middle of the 128 to
    // 384 band, which stops the counting on the next frame unless the delay moves again.
    if (c->time_for_delay_change > 25) c->known_delay = c->filtered_delay > 256 ? c->filtered_delay - 256 : 0;
  }
  Aec4_ProcessFrames(c->core, nearend, num_bands, n, std::max(c->known_delay, 0), out);
}

void LevelWatchdog(Aec4Control* c, const float* out, size_t n) {
  int16_t peak = 0;
  for (size_t i = 0; i < n; ++i) {
    const int16_t s = WrapToInt16(out[i]);
    // The magnitude of -32768 does not fit in int16_t, so it is held at 32767.
    const int16_t a = s == -32768 ? 32767 : static_cast<int16_t>(std::abs(s));
    peak = std::max(peak, a);
  }
  RaiseGlobalLevel(peak);
  if (++c->frame_counter < kLevelPeriodFrames) return;
  // The exchange reads and clears the shared figure in one step, so level_max holds the peak of
  // all instances since any of them last cleared it.
  c->level_max = global_level_max.exchange(0, std::memory_order_relaxed);
  c->frame_counter = 0;
  const int balance = c->far_frames - c->near_frames;
  // True when the far end gained more than 20 frames on the near end since the last check and the
  // core also holds more than 20 blocks. Clearing farend_started makes the near end pass through
  // until the next far-end frame.
  if (c->last_balance - balance < -20 && Aec4_FarendBlocksBuffered(c->core) > 20) {
    c->farend_started = 0;
    Aec4_ResetFarendBuffer(c->core);
    c->far_frames = 0;
    c->near_frames = 0;
  }
  c->last_balance = balance;
}

}  // namespace

Aec4SkewResampler* Aec4SkewResampler_Create() { return new Aec4SkewResampler(); }

int Aec4SkewResampler_Init(Aec4SkewResampler* resampler, int sound_card_rate) {
  *resampler = Aec4SkewResampler();
  resampler->rate = sound_card_rate;
  return 0;
}

void Aec4SkewResampler_Free(Aec4SkewResampler* resampler) { delete resampler; }

Aec4Control* Aec4Control_Create(bool optimise) {
  Aec4Control* c = new Aec4Control();
  c->core = Aec4_CreateCore(0, optimise);
  c->resampler = Aec4SkewResampler_Create();
  c->far_pre_buffer = WebRtc_CreateBuffer(kFarPreBufferSize, sizeof(float));
  c->near_fifo = WebRtc_CreateBuffer(kFifoSize, sizeof(float));
  c->out_fifo = WebRtc_CreateBuffer(kFifoSize, sizeof(float));
  // The resampler is not tested because plain new throws instead of returning null.
  if (c->core == nullptr || c->far_pre_buffer == nullptr || c->near_fifo == nullptr || c->out_fifo == nullptr) {
    Aec4Control_Free(c);
    return nullptr;
  }
  c->init_flag = 0;
  return c;
}

void Aec4Control_Free(Aec4Control* c) {
  if (c == nullptr) return;
  WebRtc_FreeBuffer(c->far_pre_buffer);
  WebRtc_FreeBuffer(c->near_fifo);
  WebRtc_FreeBuffer(c->out_fifo);
  Aec4_FreeCore(c->core);
  Aec4SkewResampler_Free(c->resampler);
  delete c;
}

int Aec4Control_Init(Aec4Control* c, int32_t sample_rate, int32_t sound_card_rate) {
  if (c == nullptr) return kAec4ControlNullPointer;
  // Checked before anything is stored, so a refused rate leaves an initialised instance usable
  // with its earlier settings.
  if ((sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000) ||
      sound_card_rate < 1 || sound_card_rate > 96000) {
    return kAec4ControlBadParameter;
  }
  c->sample_rate = sample_rate;
  c->sound_card_rate = sound_card_rate;
  if (Aec4_InitCore(c->core, sample_rate) != 0 || Aec4SkewResampler_Init(c->resampler, sound_card_rate) != 0) {
    return kAec4ControlUnspecifiedError;
  }
  WebRtc_InitBuffer(c->far_pre_buffer);
  // Stepping back over the cleared buffer gives the first block a history of zeros, so it is
  // complete after kAec4PartLen new samples instead of twice as many.
  WebRtc_MoveReadPtr(c->far_pre_buffer, -kAec4PartLen);

  // Has to be set before the SetConfig call below, which refuses an instance without it.
  c->init_flag = kAec4ControlInitFlag;
  c->split_sample_rate = sample_rate > 16000 ? 16000 : sample_rate;
  c->rate_factor = c->split_sample_rate / 8000;
  c->sample_factor = static_cast<float>(sound_card_rate) / c->split_sample_rate;
  c->delay_counter = 0;
  c->counter = 0;
  c->sum = 0;
  c->first_value = 0;
  c->check_buffer_size_counter = 0;
  c->buffer_size_start = 0;
  c->known_delay = 0;
  c->sound_card_delay_ms = 0;
  c->filtered_delay = -1;
  c->time_for_delay_change = 0;
  c->last_delay_diff = 0;
  // Read from the core once here; switching either setting later neither arms nor cancels the
  // start-up alignment.
  c->startup_phase = Aec4_ExtendedFilterEnabled(c->core) || !Aec4_DelayAgnosticEnabled(c->core) ? 1 : 0;
  c->check_buffer_size = 1;
  c->skew_mode = 0;
  c->skew_frame_counter = 0;
  c->resample = 0;
  c->high_skew_counter = 0;
  c->skew = 0.0f;
  c->farend_started = 0;

  // Applies the default configuration, so a caller's own SetConfig has to come after Init.
  if (Aec4Control_SetConfig(c, Aec4ControlConfig(), 1) != 0) return kAec4ControlUnspecifiedError;

  c->far_frames = 0;
  c->near_frames = 0;
  c->last_balance = 0;
  WebRtc_InitBuffer(c->near_fifo);
  WebRtc_InitBuffer(c->out_fifo);
  c->frame_counter = 0;
  c->level_max = 0;
  // The figure is shared, so initialising one instance also clears what the others have raised.
  global_level_max.store(0, std::memory_order_relaxed);
  return kAec4ControlOk;
}

int Aec4Control_SetConfig(Aec4Control* c, Aec4ControlConfig config, int32_t delay_logging) {
  if (c == nullptr) return kAec4ControlNullPointer;
  if (c->init_flag != kAec4ControlInitFlag) return kAec4ControlUninitialized;
  if (config.skew_mode != 0 && config.skew_mode != 1) return kAec4ControlBadParameter;
  c->skew_mode = config.skew_mode;
  if (config.nlp_mode < 0 || config.nlp_mode > 6 || (config.metrics_mode != 0 && config.metrics_mode != 1) ||
      (delay_logging != 0 && delay_logging != 1)) {
    return kAec4ControlBadParameter;
  }
  // Reached once all values have passed, so the core never gets part of a refused configuration.
  Aec4_SetConfigCore(c->core, config.nlp_mode, config.metrics_mode, delay_logging);
  return kAec4ControlOk;
}

int Aec4Control_BufferFarend(Aec4Control* c, const float* farend, size_t count) {
  if (c == nullptr || farend == nullptr) return kAec4ControlNullPointer;
  if (c->init_flag != kAec4ControlInitFlag) return kAec4ControlUninitialized;
  if (count != 80 && count != 160) return kAec4ControlBadParameter;
  c->farend_started = 1;
  // Counts the samples on arrival, including those still waiting in the pre-buffer for a full
  // block.
  Aec4_SetSystemDelay(c->core, Aec4_SystemDelay(c->core) + static_cast<int>(count));
  WebRtc_WriteBuffer(c->far_pre_buffer, farend, count);
  float block[kAec4PartLen2];
  // Each pass reads two block lengths, hands on the newer half and steps back one, so the older
  // half is kept as overlap. Frames of 160 yield 1, 1, 1 and then 2 blocks of 128: 640 samples in,
  // 5 blocks out.
  while (WebRtc_available_read(c->far_pre_buffer) >= static_cast<size_t>(kAec4PartLen2)) {
    WebRtc_ReadBuffer(c->far_pre_buffer, nullptr, block, kAec4PartLen2);
    Aec4_BufferFarendBlock(c->core, block + kAec4PartLen);
    WebRtc_MoveReadPtr(c->far_pre_buffer, -kAec4PartLen);
  }
  c->far_frames++;
  return kAec4ControlOk;
}

int Aec4Control_Process(Aec4Control* c, const float* const* nearend, size_t num_bands, float* const* out,
                        size_t samples, int16_t reported_delay_ms, int32_t /*skew*/) {
  if (c == nullptr || out == nullptr || nearend == nullptr) return kAec4ControlNullPointer;
  if (c->init_flag != kAec4ControlInitFlag) return kAec4ControlUninitialized;
  if (samples != 80 && samples != 160) return kAec4ControlBadParameter;
  num_bands = std::min<size_t>(num_bands, kAec4MaxBands);
  int result = kAec4ControlOk;
  // A delay out of range is a warning only: the frame is still processed, with negative values
  // taken as 0.
  if (reported_delay_ms < 0 || reported_delay_ms > 500) result = kAec4ControlBadParameterWarning;
  const int16_t delay = std::max<int16_t>(reported_delay_ms, 0);

  if (c->sample_rate == 8000) {
    if (WebRtc_available_write(c->near_fifo) >= samples) WebRtc_WriteBuffer(c->near_fifo, nearend[0], samples);
    // The core takes kAec4FrameLen samples at a time. With calls of 80, the first finds too little
    // and returns zeros, the second processes 160 and returns the first 80, the third returns the
    // rest, so the output stays 80 samples late.
    if (WebRtc_available_read(c->near_fifo) >= static_cast<size_t>(kAec4FrameLen)) {
      WebRtc_ReadBuffer(c->near_fifo, nullptr, c->near_band[0], kAec4FrameLen);
      const float* in[1] = {c->near_band[0]};
      float* o[1] = {c->out_band[0]};
      ProcessExtended(c, in, 1, o, kAec4FrameLen, delay);
      WebRtc_WriteBuffer(c->out_fifo, c->out_band[0], kAec4FrameLen);
    }
    if (WebRtc_available_read(c->out_fifo) < samples) {
      std::fill_n(out[0], samples, 0.0f);
    } else {
      WebRtc_ReadBuffer(c->out_fifo, nullptr, out[0], samples);
    }
  } else {
    ProcessExtended(c, nearend, num_bands, out, samples, delay);
  }
  LevelWatchdog(c, out[0], samples);
  return result;
}

int Aec4Control_GetMetrics(Aec4Control* c, Aec4ControlMetrics* metrics) {
  if (c == nullptr) return -1;
  if (c->init_flag != kAec4ControlInitFlag) return kAec4ControlUninitialized;
  if (metrics == nullptr) return kAec4ControlNullPointer;
  Aec4Stats erl, erle, a_nlp;
  float fraction = -1.0f;
  Aec4_GetEchoStats(c->core, &erl, &erle, &a_nlp, &fraction);
  metrics->erl = ToMetric(erl);
  metrics->erle = ToMetric(erle);
  metrics->a_nlp = ToMetric(a_nlp);
  // Adds the averages already cut to integers, and gives no value if either is missing. The sum
  // fills all four fields.
  const int rerl = metrics->erl.average > -100 && metrics->erle.average > -100
                       ? metrics->erl.average + metrics->erle.average
                       : -100;
  metrics->rerl = {rerl, rerl, rerl, rerl};
  metrics->divergent_filter_fraction = fraction;
  return kAec4ControlOk;
}

// Like the setters after it, this goes straight to the core without asking for init_flag, so it
// can be called before Init.
int Aec4Control_SetSpx(Aec4Control* c, int value) {
  if (c == nullptr) return -1;
  Aec4_SelectLinearStage(c->core, value);
  return 0;
}

int Aec4Control_SetRefined(Aec4Control* c, int value) {
  if (c == nullptr) return -1;
  Aec4_EnableRefinedAdaptiveFilter(c->core, value != 0);
  return 0;
}

int Aec4Control_SetExtended(Aec4Control* c, int value) {
  if (c == nullptr) return -1;
  Aec4_EnableExtendedFilter(c->core, value);
  return 0;
}

int Aec4Control_SetDelayAgnostic(Aec4Control* c, int value) {
  if (c == nullptr) return -1;
  Aec4_EnableDelayAgnostic(c->core, value);
  return 0;
}

int Aec4Control_SetDump(Aec4Control* c, int value) {
  if (c == nullptr) return -1;
  Aec4_SetDump(c->core, value);
  return 0;
}

int Aec4Control_SetFilterBlocks(Aec4Control* c, int blocks) {
  if (c == nullptr) return -1;
  return Aec4_SetMdfPartitions(c->core, blocks) == 0 ? 0 : -1;
}

// The near end passes through until the next BufferFarend call. The frame counts are kept, unlike
// in the watchdog's reset.
int Aec4Control_ResetFarend(Aec4Control* c) {
  if (c == nullptr) return -1;
  c->farend_started = 0;
  Aec4_ResetFarendBuffer(c->core);
  return 0;
}

int Aec4Control_RealignFilter(Aec4Control* c, int blocks) {
  if (c == nullptr) return -1;
  return Aec4_RealignMdf(c->core, blocks);
}

int Aec4Control_RestartSuppressionStartup(Aec4Control* c) {
  if (c == nullptr) return -1;
  Aec4_RearmFarendOnsetGuard(c->core);
  return 0;
}

int16_t Aec4Control_GlobalLevelMax() { return global_level_max.load(std::memory_order_relaxed); }

}  // namespace vela::media
