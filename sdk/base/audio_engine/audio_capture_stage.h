// CapturePostProcessingStage: the one capture post-processor of a dependency
// factory's audio processing module. The release's local audio source never
// hands captured audio to track sinks, so this stage does: after all other
// processing of a 10 ms capture block it converts the block to interleaved
// 16-bit samples once and hands it to every registered consumer (level sinks
// of local streams, the capture dump, processed-capture taps). Consumers see
// the signal that is encoded and sent; nothing is written back.
//
// The processing module takes one post-processor and owns it, so it gets an
// adapter (MakeProcessor) that holds this stage by shared reference; the
// dependency factory and the streams share the stage itself.
//
// Threads: Initialize/Process run on the capture thread of the audio device
// (the processing module's capture side); AddConsumer/RemoveConsumer on any
// thread. A consumer is called under the stage's lock, so once
// RemoveConsumer returns it is never called again and may go.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/media_stream_interface.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "sdk/base/factory/audio_level_sink.h"

namespace zuv::base {

class CapturePostProcessingStage : public AudioCaptureStage,
                                   public std::enable_shared_from_this<CapturePostProcessingStage> {
 public:
  CapturePostProcessingStage() = default;
  ~CapturePostProcessingStage() override = default;
  CapturePostProcessingStage(const CapturePostProcessingStage&) = delete;
  CapturePostProcessingStage& operator=(const CapturePostProcessingStage&) = delete;

  // The adapter to hand to AudioProcessingBuilder::SetCapturePostProcessing.
  std::unique_ptr<webrtc::CustomProcessing> MakeProcessor();

  // Consumers are not owned; each is registered once (a second Add of the
  // same consumer is ignored). Null is ignored.
  void AddConsumer(webrtc::AudioTrackSinkInterface* consumer);
  void RemoveConsumer(webrtc::AudioTrackSinkInterface* consumer);
  size_t consumer_count() const;

  // AudioCaptureStage: a local stream's level sink is a consumer.
  void AddLevelSink(AudioLevelSink* sink) override { AddConsumer(sink); }
  void RemoveLevelSink(AudioLevelSink* sink) override { RemoveConsumer(sink); }

  // The processing format of the latest Initialize (0 before any).
  int sample_rate_hz() const;
  int channels() const;

  // The processor's steps, reached through the adapter.
  void Initialize(int sample_rate_hz, int num_channels);
  void Process(webrtc::AudioBuffer* audio);

 private:
  mutable std::mutex mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> consumers_;  // guarded by mutex_
  int sample_rate_hz_ = 0;                                   // guarded by mutex_
  int channels_ = 0;                                         // guarded by mutex_
  // Interleaved copy of the latest block; used on the capture thread only,
  // under mutex_.
  std::vector<int16_t> interleaved_;
};

}  // namespace zuv::base
