/*
 * Runs each 10 ms capture block through one shared path: the block processor may alter it, then
 * the consumers read the result. The audio processing module enters through Process, which
 * converts its float channels to interleaved 16-bit samples and back, while ProcessBlock takes
 * samples that are already interleaved. Both end in RunLocked under the one mutex that also guards
 * registration and the stored format. That mutex is not recursive, so a consumer or block
 * processor must not call back into a method that locks it.
 */
#include "sdk/base/audio_engine/audio_capture_stage.h"

#include <algorithm>
#include <utility>

#include "common_audio/include/audio_util.h"
#include "modules/audio_processing/audio_buffer.h"

namespace zuv::base {
namespace {

// What the processing module owns: forwards to the shared stage.
class StageProcessor : public webrtc::CustomProcessing {
 public:
  explicit StageProcessor(std::shared_ptr<CapturePostProcessingStage> stage)
      : stage_(std::move(stage)) {}
  void Initialize(int sample_rate_hz, int num_channels) override {
    stage_->Initialize(sample_rate_hz, num_channels);
  }
  void Process(webrtc::AudioBuffer* audio) override { stage_->Process(audio); }
  std::string ToString() const override { return "CapturePostProcessingStage"; }
  void SetRuntimeSetting(webrtc::AudioProcessing::RuntimeSetting) override {}

 private:
  const std::shared_ptr<CapturePostProcessingStage> stage_;
};

}  // namespace

// The stage must already be owned by a shared_ptr, otherwise shared_from_this throws. The
// adapter's reference then keeps the stage alive as long as the module holds the adapter.
std::unique_ptr<webrtc::CustomProcessing> CapturePostProcessingStage::MakeProcessor() {
  return std::make_unique<StageProcessor>(shared_from_this());
}

void CapturePostProcessingStage::AddConsumer(webrtc::AudioTrackSinkInterface* consumer) {
  if (!consumer) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Without this check a consumer added twice would get each block twice.
  if (std::find(consumers_.begin(), consumers_.end(), consumer) == consumers_.end())
    consumers_.push_back(consumer);
}

void CapturePostProcessingStage::RemoveConsumer(webrtc::AudioTrackSinkInterface* consumer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(consumers_, consumer);
}

void CapturePostProcessingStage::SetBlockProcessor(CaptureBlockProcessor* processor) {
  std::lock_guard<std::mutex> lock(mutex_);
  processor_ = processor;
}

size_t CapturePostProcessingStage::consumer_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return consumers_.size();
}

int CapturePostProcessingStage::sample_rate_hz() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sample_rate_hz_;
}

int CapturePostProcessingStage::channels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

void CapturePostProcessingStage::Initialize(int sample_rate_hz, int num_channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  sample_rate_hz_ = sample_rate_hz;
  channels_ = num_channels;
}

void CapturePostProcessingStage::Process(webrtc::AudioBuffer* audio) {
  // Counted before the early returns, so the count also rises for a block that nobody listens to.
  // ProcessBlock leaves it alone.
  processed_blocks_.fetch_add(1, std::memory_order_relaxed);
  if (!audio) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (consumers_.empty() && !processor_) return;  // no copy while nobody listens
  const size_t channels = audio->num_channels();
  const size_t frames = audio->num_frames();
  if (channels == 0 || frames == 0) return;
  // Settles at one size while the format stays the same, so later blocks reuse the memory. 480
  // stereo frames need 960 samples, and frame 3 of channel 1 lands at index 3 * 2 + 1 = 7.
  interleaved_.resize(channels * frames);
  const float* const* data = audio->channels_const();
  // The buffer holds floats on the 16-bit scale; the consumers take the
  // interleaved 16-bit form the track sinks of the engine use.
  for (size_t c = 0; c < channels; ++c) {
    const float* channel = data[c];
    for (size_t i = 0; i < frames; ++i)
      interleaved_[i * channels + c] = webrtc::FloatS16ToS16(channel[i]);
  }
  // The buffer's own rate: the module may process below the rate it was
  // initialised with.
  const int rate = static_cast<int>(frames * 100);
  // Written back only on a change: an unchanged block keeps its original floats instead of values
  // rounded to 16 bits.
  if (RunLocked(interleaved_.data(), frames, channels, rate)) {
    float* const* out = audio->channels();
    for (size_t c = 0; c < channels; ++c)
      for (size_t i = 0; i < frames; ++i) out[c][i] = interleaved_[i * channels + c];
  }
}

void CapturePostProcessingStage::ProcessBlock(int16_t* block,
                                              size_t frames,
                                              size_t channels,
                                              int sample_rate) {
  if (!block || frames == 0 || channels == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The result is not needed here, since any change is already in the caller's block.
  RunLocked(block, frames, channels, sample_rate);
}

bool CapturePostProcessingStage::RunLocked(int16_t* block,
                                           size_t frames,
                                           size_t channels,
                                           int sample_rate) {
  // The processor has to come first so that consumers read its changes. With none set, the result
  // is false and Process skips the write-back.
  const bool changed =
      processor_ && processor_->ProcessCaptureBlock(block, frames, channels, sample_rate);
  for (webrtc::AudioTrackSinkInterface* consumer : consumers_)
    consumer->OnData(block, 16, sample_rate, channels, frames);
  return changed;
}

}  // namespace zuv::base
