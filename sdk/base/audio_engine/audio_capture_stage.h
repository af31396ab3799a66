// CapturePostProcessingStage: the one capture post-processor of a dependency
// factory's audio processing module. The release's local audio source never
// hands captured audio to track sinks, so this stage does: after all other
// processing of a 10 ms capture block it converts the block to interleaved
// 16-bit samples once, lets its block processor (the audio transport's
// capture steps after processing: in-ear copy, recorded-data mute, tap 1,
// recording volume, capture sources, tap 2) change it, writes a changed block
// back, and hands it to every registered consumer (level sinks of local
// streams, the capture dump). Consumers see the signal that is encoded and
// sent.
//
// The processing module takes one post-processor and owns it, so it gets an
// adapter (MakeProcessor) that holds this stage by shared reference; the
// dependency factory and the streams share the stage itself.
//
// Threads: Initialize/Process run on the capture thread of the audio device
// (the processing module's capture side); AddConsumer/RemoveConsumer on any
// thread. A consumer and the block processor are called under the stage's
// lock, so once RemoveConsumer (SetBlockProcessor) returns it is never called
// again and may go.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/media_stream_interface.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "sdk/base/factory/audio_level_sink.h"

namespace zuv::base {

// Changes each processed capture block in place: interleaved 16-bit samples
// at the rate and channel count the module processes. True when it changed
// the block (the stage then writes it back into the module's buffer).
class CaptureBlockProcessor {
 public:
  virtual ~CaptureBlockProcessor() = default;
  virtual bool ProcessCaptureBlock(int16_t* samples,
                                   size_t samples_per_channel,
                                   size_t channels,
                                   int sample_rate) = 0;
};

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

  // The one block processor, run before the consumers; not owned, null
  // clears.
  void SetBlockProcessor(CaptureBlockProcessor* processor);

  // AudioCaptureStage: a local stream's level sink is a consumer.
  void AddLevelSink(AudioLevelSink* sink) override { AddConsumer(sink); }
  void RemoveLevelSink(AudioLevelSink* sink) override { RemoveConsumer(sink); }

  // The processing format of the latest Initialize (0 before any).
  int sample_rate_hz() const;
  int channels() const;

  // The processor's steps, reached through the adapter.
  void Initialize(int sample_rate_hz, int num_channels);
  void Process(webrtc::AudioBuffer* audio);

  // Blocks handed to Process so far (capture thread).
  uint64_t processed_blocks() const { return processed_blocks_.load(std::memory_order_relaxed); }
  // The same steps over a block the module did not hand to Process
  // (interleaved, changed in place): it skips its post-processor while told
  // its output is unused.
  void ProcessBlock(int16_t* block, size_t frames, size_t channels, int sample_rate);

 private:
  // Block processor, then consumers; mutex_ held.
  bool RunLocked(int16_t* block, size_t frames, size_t channels, int sample_rate);

  mutable std::mutex mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> consumers_;  // guarded by mutex_
  CaptureBlockProcessor* processor_ = nullptr;               // guarded by mutex_
  int sample_rate_hz_ = 0;                                   // guarded by mutex_
  int channels_ = 0;                                         // guarded by mutex_
  // Interleaved copy of the latest block; used on the capture thread only,
  // under mutex_.
  std::vector<int16_t> interleaved_;
  std::atomic<uint64_t> processed_blocks_{0};
};

}  // namespace zuv::base
