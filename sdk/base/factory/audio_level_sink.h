// AudioLevelSink: the peak level (0..100) of the captured audio of a local
// stream, read and reset by the stream's level query. The release's local
// audio source ignores track sinks, so a stream registers its sink with an
// audio capture stage (AudioCaptureStage) instead: the stage hands it every
// captured block. Each dependency factory has one (CapturePostProcessingStage,
// the post-processor of its audio processing module); a stage installed
// process-wide with SetAudioCaptureStage (a capture layer's, or a test's)
// stands in for it.
//
// Threads: OnData on the capture stage's audio thread, TakeLevel on any
// thread (one atomic value); the process-wide stage is installed and read
// under a process-wide lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "api/media_stream_interface.h"

namespace zuv::base {

class AudioLevelSink : public webrtc::AudioTrackSinkInterface {
 public:
  // Interleaved signed 16-bit samples, channels x frames of them. A block
  // without data, with 0 or more than kMaxChannels channels, or with more
  // than kMaxSamples samples is refused (level unchanged); one with no frames
  // reads as silence.
  static constexpr size_t kMaxChannels = 8;
  static constexpr size_t kMaxSamples = 7680;  // 8 channels of 10 ms at 96 kHz
  void OnData(const void* audio_data,
              int bits_per_sample,
              int sample_rate,
              size_t number_of_channels,
              size_t number_of_frames) override;
  // The level of the latest block, reset to 0 in the same exchange.
  uint16_t TakeLevel() { return level_.exchange(0); }

 private:
  std::atomic<uint16_t> level_{0};
};

class AudioCaptureStage {
 public:
  virtual ~AudioCaptureStage() = default;
  // The sink is not owned; it gets every captured block until removed.
  virtual void AddLevelSink(AudioLevelSink* sink) = 0;
  virtual void RemoveLevelSink(AudioLevelSink* sink) = 0;
};

void SetAudioCaptureStage(std::shared_ptr<AudioCaptureStage> stage);
std::shared_ptr<AudioCaptureStage> GetAudioCaptureStage();

}  // namespace zuv::base
