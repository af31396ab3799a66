/*
 * Runs echo cancellation for one capture channel, frame by frame. AnalyzeFarend takes the played
 * audio and ProcessWithAlignment the captured audio, and both feed a control layer that does the
 * cancelling. In delay-agnostic operation last_delay_ms decides the far end's route: while it is
 * negative, frames go to the control layer as they arrive; afterwards only the aligner's output
 * does. Create and then a successful Init must come first, otherwise captured audio is copied
 * through. Settings are stored in the channel as well as passed on, so that Reinit can restore
 * them.
 */
#include "media_engine/audio_processing/aec4/aec4_channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vela::media {

namespace {

constexpr int kSoundCardRate = 48000;
// Smallest first delay, in ms, at which a filter that could not be moved gets a full Reinit rather
// than just a far-end reset.
constexpr int kReinitDelayMs = 100;
constexpr int kFilterBlocksAfterAlignment = 10;
constexpr int kAlignerMarginMs = 35;

// Expects samples on the 16-bit scale, not -1 to 1, and drops the fraction: 12.7 becomes 12 and
// -12.7 becomes -12. Limits are applied before the cast because converting an out-of-range float
// to int16_t is undefined.
int16_t Saturate16(float v) {
  // NaN differs from itself. It would fail both range tests below and reach the cast, so it
  // becomes silence here.
  if (!(v == v)) return 0;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(v);
}

// Both tests are needed. band_frame_length is 0 until the first successful Init, but a later Init
// that fails leaves the old length in place, and then only the control layer's flag can tell.
bool Ready(const Aec4Channel* channel) {
  return channel->band_frame_length > 0 && channel->control->init_flag == kAec4ControlInitFlag;
}

int ApplyConfig(Aec4Channel* channel) {
  const Aec4ChannelConfig& c = channel->config;
  return Aec4Control_SetConfig(channel->control, Aec4ControlConfig{c.nlp_mode, c.skew_mode, c.metrics_mode},
                               c.delay_logging);
}

}  // namespace

// The control layer is a raw pointer owned by the channel; release the channel with
// Aec4Channel_Free, since a plain delete would leave the control layer behind.
Aec4Channel* Aec4Channel_Create(bool optimise) {
  Aec4Channel* channel = new Aec4Channel();
  channel->control = Aec4Control_Create(optimise);
  if (channel->control == nullptr) {
    delete channel;
    return nullptr;
  }
  channel->estimator = std::make_unique<Aec4DelayEstimator>();
  channel->aligner = std::make_unique<Aec4Aligner>();
  return channel;
}

void Aec4Channel_Free(Aec4Channel* channel) {
  if (channel == nullptr) return;
  Aec4Control_Free(channel->control);
  delete channel;
}

int Aec4Channel_Init(Aec4Channel* channel, int32_t sample_rate, int16_t nlp_mode, int32_t speex_using) {
  if (channel == nullptr || channel->control == nullptr) return -1;
  const int result = Aec4Control_Init(channel->control, sample_rate, kSoundCardRate);
  // Returns before any channel field changes, so after a failed first Init the lengths are still 0
  // and Process copies its input.
  if (result != 0) return result;
  // Replaces whatever SetConfig stored earlier, and delay_agnostic is cleared below, so callers
  // apply their own settings after Init, not before.
  channel->config = Aec4ChannelConfig{nlp_mode, 0, 0, 1};
  channel->speex_using = speex_using;
  channel->extended_filter = 1;
  channel->delay_agnostic = 0;
  ApplyConfig(channel);

  channel->sample_rate = sample_rate;
  channel->frame_length = sample_rate / 100;
  // Above 8 kHz the signal is handled in 16 kHz bands of 160 samples per 10 ms. 48000 gives
  // frame_length 480 and 3 bands, 32000 gives 320 and 2, 16000 gives 160 and 1; 8000 is a single
  // band of 80.
  channel->band_frame_length = sample_rate == 8000 ? 80 : 160;
  channel->num_bands = sample_rate == 8000 ? 1 : sample_rate / 16000;
  const int band_rate = sample_rate == 8000 ? 8000 : 16000;

  // The estimator and aligner run at the rate of one band, so a 48 kHz channel still estimates its
  // delay at 16 kHz.
  Aec4DelayEstimator_Reset(channel->estimator.get());
  Aec4DelayEstimator_Init(channel->estimator.get(), Aec4DelayEstimator_ChannelParams(), band_rate);
  Aec4Aligner_Set(channel->aligner.get(), band_rate, channel->band_frame_length, kAlignerMarginMs);
  Aec4Aligner_Init(channel->aligner.get());
  Aec4Aligner_Reset(channel->aligner.get());
  // Negative means that no delay has been decided; 0 is a valid delay.
  channel->last_delay_ms = -1.0f;
  return 0;
}

int Aec4Channel_SetConfig(Aec4Channel* channel, int16_t nlp_mode, int16_t skew_mode, int16_t metrics_mode,
                          int32_t delay_logging) {
  if (channel == nullptr || channel->control == nullptr) return -1;
  // Stored before it is applied, because ApplyConfig reads it from the channel and Reinit does so
  // again later.
  channel->config = Aec4ChannelConfig{nlp_mode, skew_mode, metrics_mode, delay_logging};
  return ApplyConfig(channel);
}

int Aec4Channel_SetSpx(Aec4Channel* channel, int32_t value) {
  if (channel == nullptr || channel->control == nullptr) return -1;
  channel->speex_using = value;
  return Aec4Control_SetSpx(channel->control, value);
}

int Aec4Channel_SetExtended(Aec4Channel* channel, int32_t value) {
  if (channel == nullptr || channel->control == nullptr) return -1;
  channel->extended_filter = value;
  return Aec4Control_SetExtended(channel->control, value);
}

int Aec4Channel_SetDelayAgnostic(Aec4Channel* channel, int32_t value) {
  if (channel == nullptr || channel->control == nullptr) return -1;
  channel->delay_agnostic = value;
  return Aec4Control_SetDelayAgnostic(channel->control, value);
}

// Unlike the other switches this one is not stored, and Reinit turns it off, so it has to be set
// again after one.
int Aec4Channel_SetDump(Aec4Channel* channel, int32_t value) {
  if (channel == nullptr || channel->control == nullptr) return -1;
  return Aec4Control_SetDump(channel->control, value);
}

int Aec4Channel_SetMode(Aec4Channel* channel, int32_t /*value*/) {
  // Only the normal processing mode exists.
  return channel == nullptr || channel->control == nullptr ? -1 : 0;
}

int Aec4Channel_AnalyzeFarend(Aec4Channel* channel, const float* farend, size_t length) {
  if (channel == nullptr || channel->control == nullptr || farend == nullptr) return -1;
  // Reports success although the frame is dropped: a channel that is not ready passes the near end
  // through and has no use for a far end.
  if (!Ready(channel)) return 0;
  const int n = channel->band_frame_length;
  // An exact match is required, which also keeps the copy within far16: n is at most 160.
  if (length != static_cast<size_t>(n)) return -2;
  int16_t far16[160];
  for (int i = 0; i < n; ++i) far16[i] = Saturate16(farend[i]);
  // Fed in every mode, so the estimator already has far-end history if delay-agnostic operation is
  // switched on later. The aligner is handed the same estimator right after, with this frame
  // already in it.
  Aec4DelayEstimator_UpdateFar(channel->estimator.get(), far16, n);
  if (channel->delay_agnostic) {
    Aec4Aligner_PushFar(channel->aligner.get(), far16, n, channel->estimator.get());
    // Once aligned, the far end reaches the control layer only through the line.
    if (channel->last_delay_ms >= 0.0f) return 0;
  }
  Aec4Channel_BufferFarend(channel, farend, length);
  return 0;
}

int Aec4Channel_BufferFarend(Aec4Channel* channel, const float* farend, size_t length) {
  if (channel == nullptr || channel->control == nullptr) return -1;
  if (!Ready(channel)) return -1;
  if (length % static_cast<size_t>(channel->band_frame_length) != 0) return -2;
  return Aec4Control_BufferFarend(channel->control, farend, channel->band_frame_length) == 0 ? 0 : -1;
}

int Aec4Channel_ProcessWithAlignment(Aec4Channel* channel, const float* const* nearend, size_t num_bands,
                                     float* const* out, size_t frames, int16_t reported_delay_ms, int32_t skew) {
  if (channel == nullptr || channel->control == nullptr) return -1;
  if (channel->delay_agnostic && Ready(channel) && num_bands > 0 && nearend != nullptr && nearend[0] != nullptr) {
    // frames counts all bands together: 480 over 3 bands gives 160 each. If the result is not one
    // band frame, alignment is skipped and the audio is still processed.
    const size_t n = frames / num_bands;
    if (n == static_cast<size_t>(channel->band_frame_length)) {
      int16_t near16[160] = {}, aligned16[160] = {};
      // Only the first band is used for alignment.
      for (size_t i = 0; i < n; ++i) near16[i] = Saturate16(nearend[0][i]);
      float d = -1.0f;
      Aec4Aligner_ProcessNear(channel->aligner.get(), near16, static_cast<int>(n), aligned16, &d);
      float aligned[160];
      for (size_t i = 0; i < n; ++i) aligned[i] = aligned16[i];
      // Tests the delay of the previous frame, as AnalyzeFarend did, so once aligned each frame
      // queues one far-end block: AnalyzeFarend holds back the raw one and the aligned one goes in
      // here.
      if (channel->last_delay_ms >= 0.0f) Aec4Channel_BufferFarend(channel, aligned, n);
      // True only on the frame where a delay first appears. For delays of -1, -1, 120 that is the
      // third frame: if the filter cannot be moved, 120 is at least 100 and Reinit follows,
      // whereas 60 would only shorten the filter and reset the far end. From the fourth frame on,
      // the line above takes over.
      if (d >= 0.0f && channel->last_delay_ms < 0.0f) {
        // A converged MDF filter keeps what it learnt at the far end as it
        // arrived: the far end queued for it runs on, and the filter moves
        // onto the aligned far end after it by the lag between the two,
        // found in its own far-end history, and onto the aligned blocks
        // (Aec4Mdf_RealignFarEnd). The first decision comes at 2 s at the
        // earliest, often just before double talk; re-initialised there,
        // the filter converged again in it (the disabled double-talk
        // table: 15 of 36 rows under AEC3's less 1 dB, 8 with the move).
        // Kept at its own alignment instead (the far end as it arrives on
        // 42 blocks, no decision taken), 10 rows missed, at four times the
        // blocks' cost. Only a filter that has not converged, or whose echo
        // the aligned blocks would not hold, starts again as before.
        const bool kept = Aec4Control_RealignFilter(channel->control, kFilterBlocksAfterAlignment) == 1;
        if (!kept) {
          Aec4Control_SetFilterBlocks(channel->control, kFilterBlocksAfterAlignment);
          Aec4Control_ResetFarend(channel->control);
          if (d >= kReinitDelayMs) Aec4Channel_Reinit(channel);
        }
        // Comes after the reset and any Reinit, so that a restarted filter begins with an aligned
        // block.
        Aec4Channel_BufferFarend(channel, aligned, n);
      }
      if (channel->aligner->event != kAec4AlignNone) Aec4Control_RestartSuppressionStartup(channel->control);
      // Updated last, because the tests above need the previous value to recognise the first
      // decision.
      channel->last_delay_ms = d;
    }
  }
  return Aec4Channel_Process(channel, nearend, num_bands, out, frames, reported_delay_ms, skew);
}

int Aec4Channel_Process(Aec4Channel* channel, const float* const* nearend, size_t num_bands, float* const* out,
                        size_t frames, int16_t reported_delay_ms, int32_t skew) {
  if (channel == nullptr || channel->control == nullptr) return -1;
  if (!Ready(channel)) {
    // A channel whose initialisation failed passes the audio through.
    if (nearend != nullptr && out != nullptr && num_bands > 0) {
      const size_t n = frames / num_bands;
      for (size_t b = 0; b < num_bands; ++b) {
        // Buffers processed in place need no copy, and memcpy must not be given overlapping
        // memory.
        if (nearend[b] != nullptr && out[b] != nullptr && nearend[b] != out[b]) {
          std::memcpy(out[b], nearend[b], sizeof(float) * n);
        }
      }
    }
    return kAec4ControlUninitialized;
  }
  if (frames % static_cast<size_t>(channel->band_frame_length) != 0) return -2;
  // Extra bands are ignored: a 16 kHz channel offered 3 bands processes 1.
  return Aec4Control_Process(channel->control, nearend, std::min(num_bands, static_cast<size_t>(channel->num_bands)),
                             out, channel->band_frame_length, reported_delay_ms, skew);
}

int Aec4Channel_GetMetrics(Aec4Channel* channel, Aec4ChannelMetrics* metrics) {
  if (channel == nullptr || channel->control == nullptr || metrics == nullptr) return -1;
  if (Aec4Control_GetMetrics(channel->control, &metrics->echo) != 0) return -1;
  metrics->delay_ms = -1;
  return 0;
}

// Restarts the control layer alone and then reapplies the stored settings. The estimator, the
// aligner and last_delay_ms are left untouched, unlike in Init, so ProcessWithAlignment can call
// this in the middle of a frame without losing the delay it has just found.
int Aec4Channel_Reinit(Aec4Channel* channel) {
  if (channel == nullptr || channel->control == nullptr) return -1;
  const int result = Aec4Control_Init(channel->control, channel->sample_rate, kSoundCardRate);
  if (result != 0) return result;
  ApplyConfig(channel);
  Aec4Control_SetSpx(channel->control, channel->speex_using);
  Aec4Control_SetRefined(channel->control, channel->refined_filter);
  Aec4Control_SetExtended(channel->control, channel->extended_filter);
  Aec4Control_SetDelayAgnostic(channel->control, channel->delay_agnostic);
  Aec4Control_SetDump(channel->control, 0);
  return 0;
}

}  // namespace vela::media
