// VoiceDetectionImpl2 ("oryx vad"): the module's voice detector when the
// switch "audio_oryx_vad" is on. It runs the speech toolkit's integer
// PeriodicityVad on band 0 (0-8 kHz) of the capture at the split rate and
// writes its mode-2 decision into the buffer's activity and its mode-1
// decision into the second activity. The MOS estimators make their own
// instance and feed it raw frames (ProcessRawFrame), whose decisions go to
// stream_has_voice and voice_flags.
//
// Threads: every operation takes the owner's recursive lock given at
// construction (Initialize calls set_likelihood, set_frame_size_ms calls
// Initialize). Results: Initialize 0, or -1 when the engine refused (its
// own code is logged); every other int result is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "media_engine/audio_processing/apm/submodule_contracts.h"

namespace vela::speech {
class PeriodicityVad;
}

namespace vela::media::apm {

// One PeriodicityVad record over mono or interleaved stereo frames of 10 or
// 20 ms at 16 or 48 kHz. One thread at a time (VoiceDetectionImpl2 holds
// its lock around it).
class OryxVadEngine {
 public:
  enum Result : int {
    kOk = 0,
    kNoRecord = -1,  // no record (or no samples), or it could not be allocated
    kBadRate = -2,
    kBadFrameLength = -3,
    kBadChannels = -4,
  };
  static constexpr int kMaxFrameSamples = 960;

  OryxVadEngine();
  ~OryxVadEngine();
  OryxVadEngine(const OryxVadEngine&) = delete;
  OryxVadEngine& operator=(const OryxVadEngine&) = delete;

  // Keeps the record when rate, frame length and channels are the ones it
  // has; resets it in any case.
  int Init(int sample_rate_hz, int frame_length, int channels);
  // One frame of frame length x channels samples (interleaved for two).
  int Process(const int16_t* samples);
  // Whether the last frame was voice for mode `kind` (above 2: mode 2).
  int GetDecision(bool* voice, int kind) const;
  void SetMode(int mode) { mode_ = mode; }
  int mode() const { return mode_; }

 private:
  int sample_rate_hz_ = 0;
  int frame_length_ = 0;
  int channels_ = 0;
  int mode_ = 2;
  std::unique_ptr<speech::PeriodicityVad> vad_;
  int16_t downmix_[kMaxFrameSamples] = {};
};

class VoiceDetectionImpl2 : public VoiceDetection {
 public:
  explicit VoiceDetectionImpl2(std::recursive_mutex* lock);
  ~VoiceDetectionImpl2() override;
  VoiceDetectionImpl2(const VoiceDetectionImpl2&) = delete;
  VoiceDetectionImpl2& operator=(const VoiceDetectionImpl2&) = delete;

  int Initialize(int sample_rate_hz) override;
  // Band 0 of one 10 ms frame at 16 kHz, one or two channels; any other
  // buffer is left untouched. Never changes d0 or d1.
  void ProcessCaptureAudio(AudioBufferExt* audio) override;
  float ProcessFrame(const int16_t* samples, size_t count) override;
  int Enable(bool enable) override;
  bool is_enabled() const override;
  bool stream_has_voice() const override;
  VoiceFlags voice_flags() const override;
  int set_stream_has_voice(bool has_voice) override;
  int set_likelihood(Likelihood likelihood) override;
  Likelihood likelihood() const override;
  int set_frame_size_ms(int size) override;
  int frame_size_ms() const override;

  // One frame of the initialised frame length (`count` samples; a shorter
  // frame is ignored): d0, d1 and d2 from the engine's modes 0, 1 and 2.
  void ProcessRawFrame(const int16_t* samples, size_t count);
  // The engine's mode (tests).
  int engine_mode() const;

 private:
  std::recursive_mutex* const lock_;
  bool enabled_ = false;
  bool decisions_[3] = {true, true, true};
  Likelihood likelihood_ = kHighLikelihood;
  int frame_size_ms_ = 10;
  int frame_length_ = 0;
  int sample_rate_hz_ = 0;
  bool initialized_ = false;
  OryxVadEngine engine_;
};

}  // namespace vela::media::apm
