// TimeStretchBuffer: the jitter buffer of the buffered pushed-audio sources
// (ExternalEqAudioSourceImpl, CustomizedAudioSource). 10-ms blocks go in at
// one rate and channel count; the fill is held between two levels with the
// engine's jitter-buffer time-stretchers: a block that finds more than the
// accelerate level buffered is shortened, one that finds less than the
// expand level is lengthened once the fill has been above that level.
// Pulls deliver nothing until more than the resume level is buffered, then
// as long as more than the read-low level is.
//
// The stretchers want 30 ms; what a block lacks is borrowed from the end of
// the buffer and written back after stretching.
//
// Threads: none of its own; the owner serialises every call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "api/audio/audio_frame.h"
#include "modules/audio_coding/neteq/accelerate.h"
#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/background_noise.h"
#include "modules/audio_coding/neteq/preemptive_expand.h"
#include "modules/audio_coding/neteq/sync_buffer.h"

namespace zuv::base {

// Output gain of scale index 1..100 (-24..+10 dB in steps of 34/99 dB, six
// decimal places); 0 for index 0; 1 above 100.
float PushedAudioScaleGain(unsigned int index);

class TimeStretchBuffer {
 public:
  // Buffer length, samples per channel.
  static constexpr size_t kLength = 48000;
  // The work buffer: a block at the buffer's rate, widened to 30 ms.
  static constexpr size_t kWorkSamples = 15360;

  // Levels in samples per channel.
  struct Levels {
    size_t accelerate = 0;
    size_t expand = 0;
    size_t resume = 0;
    size_t read_low = 0;
  };
  // Levels in 10-ms blocks of |rate|.
  static Levels LevelsInBlocks(int rate, int accelerate, int expand, int resume, int read_low);

  // |rate| 8000, 16000, 32000 or 48000; |channels| 1..2.
  TimeStretchBuffer(int rate, size_t channels, Levels levels);
  ~TimeStretchBuffer();
  TimeStretchBuffer(const TimeStretchBuffer&) = delete;
  TimeStretchBuffer& operator=(const TimeStretchBuffer&) = delete;

  // Where the owner may resample a block to before Push(work()).
  int16_t* work() { return work_.data(); }
  // Appends one block (block_length() x channels interleaved samples).
  void Push(const int16_t* block);
  // One block into |frame| (samples per channel, rate and channels set; a
  // read short of a block is padded with zeros). False when the fill does
  // not allow a read: the buffer waits for the resume level from then on.
  // |fill| gets the unread length the pull found, samples per channel.
  bool Pull(webrtc::AudioFrame* frame, size_t* fill);
  // Zeroes the buffer and moves the read position to its end.
  void Flush();

  size_t future_length() const { return sync_buffer_.FutureLength(); }
  size_t block_length() const { return block_length_; }
  int rate() const { return rate_; }
  size_t channels() const { return channels_; }
  const Levels& levels() const { return levels_; }
  bool waiting() const { return waiting_; }
  // Samples per channel removed / added by the stretchers since the last
  // ClearCounts.
  int64_t samples_removed() const { return samples_removed_; }
  int64_t samples_added() const { return samples_added_; }
  void ClearCounts() { samples_removed_ = samples_added_ = 0; }

 private:
  // Moves the block to the end of a 30-ms window in work_ and fills its head
  // with the last samples of the buffer; the number borrowed.
  size_t Borrow(size_t* length);
  void AccelerateStep();
  void ExpandStep();

  const int rate_;
  const size_t channels_;
  const size_t block_length_;
  const size_t window_length_;  // 30 ms per channel
  const Levels levels_;
  webrtc::BackgroundNoise background_noise_;
  std::unique_ptr<webrtc::Accelerate> accelerate_;
  std::unique_ptr<webrtc::PreemptiveExpand> expand_;
  webrtc::SyncBuffer sync_buffer_;
  webrtc::AudioMultiVector algorithm_buffer_;
  std::vector<int16_t> work_;
  bool expansion_armed_ = false;
  bool waiting_ = true;
  int64_t samples_removed_ = 0;
  int64_t samples_added_ = 0;
};

}  // namespace zuv::base
