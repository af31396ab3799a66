// CustomizedAudioSource: a playout or capture mixer source fed with 10-ms
// blocks pushed from another thread (the transport's loopback and in-ear
// sources). The pushed audio waits in a TimeStretchBuffer at the internal
// rate (the first of 8, 16, 32, 48 kHz not below the pushed rate) that keeps
// it between the accelerate level (300 ms) and the expand level (100 ms);
// pulls resume above 100 ms and stop at 30 ms. The preload section's
// "speak_share_eq_parameters_set" replaces the levels (read at each
// re-initialisation).
//
// The first push, and every push of another rate or channel count,
// re-initialises: what was buffered is dropped and pulls wait again. Until
// the first push, and after Reset, pulls deliver nothing.
//
// SetScale (0 silence, 1..100 -24..+10 dB) changes the output only while
// "enable_notify_loopback_vol" was on at construction.
//
// Threads: DeliverFrame on the pushing thread, GetAudioFrameWithInfo on the
// mixing thread, the rest on any; one lock guards everything, including
// the pull's copy and resampling (a re-initialising push replaces the
// buffers).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>

#include "api/audio/audio_frame.h"
#include "common_audio/resampler/include/push_resampler.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "sdk/base/audio_transport/time_stretch_buffer.h"

namespace zuv::base {

class CustomizedAudioSource : public ExternalAudioMixerSource {
 public:
  static constexpr int kOk = 0;
  static constexpr int kError = -1;
  static constexpr unsigned int kMaxScale = 100;
  // Built-in levels, 10-ms blocks.
  static constexpr int kAccelerateBlocks = 30;
  static constexpr int kExpandBlocks = 10;
  static constexpr int kResumeBlocks = 10;
  static constexpr int kReadLowBlocks = 3;
  // Pushes and pulls between two statistics lines.
  static constexpr uint64_t kLogEvery = 1000;

  // An empty |config| reads the process-wide object.
  explicit CustomizedAudioSource(std::shared_ptr<vela::media::MvxConfig> config);
  ~CustomizedAudioSource() override;
  CustomizedAudioSource(const CustomizedAudioSource&) = delete;
  CustomizedAudioSource& operator=(const CustomizedAudioSource&) = delete;

  // One 10-ms block of interleaved samples: |samples_per_channel| =
  // |sample_rate| / 100, rate 8, 16, 32, 44.1, 48 or 96 kHz, 1 or 2
  // channels; anything else is refused (kError, one error line).
  // |bytes_per_sample| and |extra| are not used.
  int DeliverFrame(const int16_t* data,
                   size_t samples_per_channel,
                   size_t bytes_per_sample,
                   size_t channels,
                   int sample_rate,
                   int64_t extra);

  // webrtc::AudioMixer::Source: 10 ms at |sample_rate|, or kError when not
  // initialised or under the levels.
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate, webrtc::AudioFrame* frame) override;
  int Ssrc() const override { return static_cast<int>(source_id_); }
  // The internal rate (48 kHz until the first push).
  int PreferredSampleRate() const override;
  // 0..100; above: kError with one line, the gain kept.
  int SetScale(unsigned int scale) override;

  // Back to the constructed state: pulls fail until the next push, which
  // re-initialises. The buffered audio and the gain stay until then.
  void Reset();
  // Drops what is buffered (no-op before the first push).
  void Flush();

  // Views for tests and the owner's logs.
  bool initialised() const;
  size_t buffered_samples() const;
  float output_gain() const;
  TimeStretchBuffer::Levels levels() const;
  bool scaling_on() const { return scaling_on_; }

 private:
  void Init(int rate, size_t channels);  // mutex_ held
  void CountPull();                      // mutex_ held

  mutable std::mutex mutex_;
  int pushed_rate_ = -1;                    // guarded by mutex_
  int internal_rate_ = 48000;               // guarded by mutex_
  size_t channels_ = 1;                     // guarded by mutex_
  const uint32_t source_id_;
  webrtc::PushResampler<int16_t> input_resampler_;   // guarded by mutex_
  webrtc::PushResampler<int16_t> output_resampler_;  // guarded by mutex_
  std::unique_ptr<TimeStretchBuffer> buffer_;        // guarded by mutex_; from the first push
  webrtc::AudioFrame output_frame_;                  // guarded by mutex_
  uint64_t pushes_ = 0;                              // guarded by mutex_
  uint64_t pulls_ = 0;                               // guarded by mutex_
  double level_sum_ = 0;                             // guarded by mutex_
  float last_average_ = 0;                           // guarded by mutex_
  uint64_t owed_frames_ = 0;                         // guarded by mutex_
  bool initialised_ = false;                         // guarded by mutex_
  const std::shared_ptr<vela::media::MvxConfig> config_;
  float gain_ = 1.0f;  // guarded by mutex_
  const bool scaling_on_;
};

}  // namespace zuv::base
