#include "sdk/base/audio_transport/time_stretch_buffer.h"

#include <string.h>

#include <algorithm>
#include <cmath>

#include "api/array_view.h"

namespace zuv::base {
namespace {

constexpr unsigned int kScaleTableSize = 100;

struct ScaleTable {
  float gain[kScaleTableSize];
  ScaleTable() {
    for (unsigned i = 1; i <= kScaleTableSize; ++i) {
      const double db = -24.0 + (i - 1) * 34.0 / 99.0;
      gain[i - 1] = static_cast<float>(std::round(std::pow(10.0, db / 20.0) * 1e6) / 1e6);
    }
  }
};

size_t Blocks(int rate, int count) {
  return static_cast<size_t>(rate / 100) * static_cast<size_t>(std::max(0, count));
}

}  // namespace

float PushedAudioScaleGain(unsigned int index) {
  static const ScaleTable table;
  if (index == 0) return 0.0f;
  if (index > kScaleTableSize) return 1.0f;
  return table.gain[index - 1];
}

TimeStretchBuffer::Levels TimeStretchBuffer::LevelsInBlocks(int rate,
                                                            int accelerate,
                                                            int expand,
                                                            int resume,
                                                            int read_low) {
  Levels levels;
  levels.accelerate = Blocks(rate, accelerate);
  levels.expand = Blocks(rate, expand);
  levels.resume = Blocks(rate, resume);
  levels.read_low = Blocks(rate, read_low);
  return levels;
}

TimeStretchBuffer::TimeStretchBuffer(int rate, size_t channels, Levels levels)
    : rate_(rate),
      channels_(channels),
      block_length_(static_cast<size_t>(rate / 100)),
      window_length_(240 * static_cast<size_t>(rate / 8000)),
      levels_(levels),
      background_noise_(channels),
      sync_buffer_(channels, kLength),
      algorithm_buffer_(channels),
      work_(kWorkSamples) {
  webrtc::AccelerateFactory accelerate_factory;
  webrtc::PreemptiveExpandFactory expand_factory;
  accelerate_.reset(accelerate_factory.Create(rate_, channels_, background_noise_));
  expand_.reset(expand_factory.Create(rate_, channels_, background_noise_,
                                      static_cast<size_t>(rate_ / 1600)));
}

TimeStretchBuffer::~TimeStretchBuffer() = default;

void TimeStretchBuffer::Push(const int16_t* block) {
  if (block != work_.data()) memcpy(work_.data(), block, block_length_ * channels_ * sizeof(int16_t));
  algorithm_buffer_.Clear();
  const size_t future = sync_buffer_.FutureLength();
  if (future > levels_.expand) expansion_armed_ = true;
  if (future > levels_.accelerate) {
    AccelerateStep();
  } else if (future < levels_.expand && expansion_armed_) {
    ExpandStep();
  } else {
    algorithm_buffer_.PushBackInterleaved(
        rtc::ArrayView<const int16_t>(work_.data(), block_length_ * channels_));
  }
  sync_buffer_.PushBack(algorithm_buffer_);
}

size_t TimeStretchBuffer::Borrow(size_t* length) {
  *length = block_length_ * channels_;
  if (block_length_ >= window_length_) return 0;
  const size_t borrowed = window_length_ - block_length_;
  int16_t* window = work_.data();
  memmove(window + borrowed * channels_, window, *length * sizeof(int16_t));
  sync_buffer_.ReadInterleavedFromEnd(borrowed, window);
  *length = window_length_ * channels_;
  return borrowed;
}

void TimeStretchBuffer::AccelerateStep() {
  size_t length = 0;
  const size_t borrowed = Borrow(&length);
  size_t removed = 0;
  const auto rc = accelerate_->Process(work_.data(), length, false, &algorithm_buffer_, &removed);
  // On an error the stretcher hands its input back unchanged: the borrowed
  // samples are written back all the same, else they would be appended a
  // second time.
  if (rc != webrtc::TimeStretch::kError) samples_removed_ += static_cast<int64_t>(removed);
  if (borrowed == 0) return;
  const size_t out = algorithm_buffer_.Size();
  if (out < borrowed) {
    sync_buffer_.ReplaceAtIndex(algorithm_buffer_, sync_buffer_.Size() - borrowed);
    sync_buffer_.PushFrontZeros(borrowed - out);
    algorithm_buffer_.PopFront(out);
  } else {
    sync_buffer_.ReplaceAtIndex(algorithm_buffer_, borrowed, sync_buffer_.Size() - borrowed);
    algorithm_buffer_.PopFront(borrowed);
  }
}

void TimeStretchBuffer::ExpandStep() {
  const size_t future = sync_buffer_.FutureLength();
  size_t length = 0;
  const size_t borrowed = Borrow(&length);
  // What was borrowed beyond the unread audio has been played already.
  const size_t old_borrowed = borrowed > future ? borrowed - future : 0;
  size_t added = 0;
  const auto rc = expand_->Process(work_.data(), length, old_borrowed, &algorithm_buffer_, &added);
  // As in AccelerateStep: the borrowed samples always go back.
  if (rc != webrtc::TimeStretch::kError) samples_added_ += static_cast<int64_t>(added);
  if (borrowed == 0) return;
  sync_buffer_.ReplaceAtIndex(algorithm_buffer_, borrowed, sync_buffer_.Size() - borrowed);
  algorithm_buffer_.PopFront(borrowed);
}

bool TimeStretchBuffer::Pull(webrtc::AudioFrame* frame, size_t* fill) {
  const size_t future = sync_buffer_.FutureLength();
  if (fill) *fill = future;
  // The buffer has held more than the expand level: from now on a push
  // that finds less is lengthened. Pushes see the fill only after a pull
  // took a block, so when pushes come slower than pulls they never find
  // more than the level that pulls resume at.
  if (future > levels_.expand) expansion_armed_ = true;
  if (future == 0 || future <= levels_.read_low || (waiting_ && future <= levels_.resume)) {
    waiting_ = true;
    return false;
  }
  waiting_ = false;
  sync_buffer_.GetNextAudioInterleaved(block_length_, frame);
  if (frame->samples_per_channel_ < block_length_) {
    // Less than a block left (a read-low level under one block): pad.
    int16_t* data = frame->mutable_data();
    memset(data + frame->samples_per_channel_ * channels_, 0,
           (block_length_ - frame->samples_per_channel_) * channels_ * sizeof(int16_t));
    frame->samples_per_channel_ = block_length_;
  }
  frame->sample_rate_hz_ = rate_;
  return true;
}

void TimeStretchBuffer::Flush() { sync_buffer_.Flush(); }

}  // namespace zuv::base
