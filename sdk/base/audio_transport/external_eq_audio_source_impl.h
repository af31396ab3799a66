// ExternalEqAudioSourceImpl: pushed audio in a buffer that is kept near its
// target fill by time-stretching with the engine's jitter-buffer algorithms.
// Above the accelerate level (300 ms by default) every push is compressed;
// once the fill has been above the preemptive-expand level (100 ms), pushes
// that find less are expanded. Playout starts above the preemptive-expand
// level and stops at or below the read low level (30 ms). A gain table
// (SetScale) scales the output. The buffer is a TimeStretchBuffer.
//
// Threads: PushAudio on the pushing thread, GetAudioFrameWithInfo on the
// mixing thread; one lock guards the buffers, the time-stretchers and the
// output frame. Statistics counters belong to their own side.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common_audio/resampler/include/push_resampler.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "sdk/base/audio_transport/time_stretch_buffer.h"

namespace zuv::base {

class ExternalEqAudioSourceImpl : public ExternalAudioSource, public ExternalAudioMixerSource {
 public:
  // Length of the buffer, samples per channel.
  static constexpr size_t kSyncBufferLength = TimeStretchBuffer::kLength;
  // SetScale's highest index.
  static constexpr unsigned int kMaxScaleIndex = 100;

  ExternalEqAudioSourceImpl(int sample_rate,
                            int channels,
                            std::shared_ptr<vela::media::MvxConfig> config);
  ~ExternalEqAudioSourceImpl() override;

  // The internal rate for a creation rate.
  static int InternalRate(int sample_rate);
  // gain(i) of the scale table, i in 1..100.
  static float ScaleGain(unsigned int index);

  // ExternalAudioSource. A push of another channel count than the source's
  // is refused (kError, one line).
  int PushAudio(const int16_t* samples,
                unsigned int samples_per_channel,
                unsigned int bytes_per_sample,
                unsigned int channels,
                int sample_rate,
                uint16_t timestamp) override;
  bool IsBufferFull(int) override { return false; }
  int SetParams(int, int, int) override { return kError; }
  int SetVolume(unsigned int) override { return kError; }
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate, webrtc::AudioFrame* frame) override;
  int GetSourceId() override { return static_cast<int>(source_id_); }
  int GetSampleRate() override { return internal_rate_; }
  ExternalAudioMixerSource* mixer_source() override { return this; }

  // ExternalAudioMixerSource.
  int Ssrc() const override { return static_cast<int>(source_id_); }
  int PreferredSampleRate() const override { return internal_rate_; }
  int SetScale(unsigned int index) override;

  // Buffered audio not yet read, samples per channel.
  size_t buffered_samples();
  // Samples removed / added by the time-stretchers since the last report.
  int64_t samples_removed();
  int64_t samples_added();
  float output_gain();
  size_t accelerate_level() const { return buffer_.levels().accelerate; }
  size_t expand_level() const { return buffer_.levels().expand; }
  size_t read_low_level() const { return buffer_.levels().read_low; }

 private:
  std::mutex mutex_;
  const int sample_rate_;
  const int internal_rate_;
  const int channels_;
  const uint32_t source_id_;
  webrtc::PushResampler<int16_t> input_resampler_;
  webrtc::PushResampler<int16_t> output_resampler_;
  TimeStretchBuffer buffer_;         // guarded by mutex_
  webrtc::AudioFrame output_frame_;  // mixing thread (written under mutex_)
  const size_t block_length_;
  int64_t push_count_ = 0;  // pushing thread
  int64_t pull_count_ = 0;  // mixing thread
  float summed_fill_ = 0;
  float last_average_ = 0;
  int64_t owed_count_ = 0;
  const std::shared_ptr<vela::media::MvxConfig> config_;
  float output_gain_ = 1.0f;  // guarded by mutex_
};

}  // namespace zuv::base
