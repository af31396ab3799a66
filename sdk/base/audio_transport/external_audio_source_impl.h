// ExternalAudioSourceImpl: pushed audio kept as a queue of 10 ms frames.
// Playout starts once the target level (low level + head room) is queued and
// stops below the low level; a queue above the max level is cut back to the
// target, oldest frames first. 44.1 kHz pushes are stored at 48 kHz.
//
// Played frames go back to a pool that later pushes reuse, so a steady
// stream allocates nothing.
//
// Threads: PushAudio, IsBufferFull, SetParams, SetVolume on the pushing
// thread; GetAudioFrameWithInfo on the mixing thread. The lock guards only the
// write list and the levels; the read list belongs to the mixing thread, so a
// push never waits for the pull side's resampling.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "common_audio/resampler/include/push_resampler.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/audio_transport/external_audio_source.h"

namespace zuv::base {

class ExternalAudioSourceImpl : public ExternalAudioSource, public ExternalAudioMixerSource {
 public:
  ExternalAudioSourceImpl(int sample_rate, std::shared_ptr<vela::media::MvxConfig> config);
  ~ExternalAudioSourceImpl() override;

  // ExternalAudioSource.
  int PushAudio(const int16_t* samples,
                unsigned int samples_per_channel,
                unsigned int bytes_per_sample,
                unsigned int channels,
                int sample_rate,
                uint16_t timestamp) override;
  bool IsBufferFull(int frames) override;
  int SetParams(int low_level, int head_room, int max_level) override;
  int SetVolume(unsigned int volume) override;
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate, webrtc::AudioFrame* frame) override;
  int GetSourceId() override { return static_cast<int>(source_id_); }
  int GetSampleRate() override { return sample_rate_; }
  ExternalAudioMixerSource* mixer_source() override { return this; }

  // ExternalAudioMixerSource.
  int Ssrc() const override { return static_cast<int>(source_id_); }
  int PreferredSampleRate() const override { return sample_rate_; }
  int SetScale(unsigned int index) override;

  // Queued frames (both lists); for tests and the engine's overflow check.
  size_t queued_frames();
  int64_t miss_count() const { return miss_count_; }

 private:
  using FrameList = std::list<std::shared_ptr<webrtc::AudioFrame>>;

  std::mutex mutex_;
  FrameList write_list_;  // guarded by mutex_
  FrameList read_list_;   // mixing thread only
  // Frames played out, reused by later pushes (no allocation per block).
  FrameList pool_;        // guarded by mutex_
  FrameList spent_;       // mixing thread; handed to the pool at its next lock
  std::atomic<size_t> read_count_{0};
  const int sample_rate_;
  const uint32_t source_id_;
  std::vector<int16_t> resample_buffer_;  // pushing thread
  webrtc::PushResampler<int16_t> push_resampler_;
  webrtc::PushResampler<int16_t> pull_resampler_;
  bool buffering_ = true;  // mixing thread
  int64_t head_room_;      // levels guarded by mutex_
  int64_t low_level_;
  int64_t target_level_;
  int64_t max_level_;
  int64_t miss_count_ = 0;     // mixing thread
  int64_t request_count_ = 0;  // mixing thread
  std::atomic<int> volume_{100};
  const std::shared_ptr<vela::media::MvxConfig> config_;
};

}  // namespace zuv::base
