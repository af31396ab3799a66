// The pipeline's frame cutter: buffers 16-bit audio as floats and cuts
// overlapping frames of `length` samples every `shift` samples into the
// first audio consumer, and the same audio as hops of `shift` samples into a
// second one (the pitch tracker) when there is one. Frames go in rounds of
// at most 8, each round followed by one processing pass, so the consumers'
// queues (128 frames) never fill from one call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

namespace vela::speech {

class FrontendComponent;

class FrameCutter {
 public:
  static constexpr int64_t kRoundFrames = 8;

  // Both sizes in samples, above 0.
  void Configure(int32_t length, int32_t shift);
  void Append(const int16_t* samples, size_t count);
  // End of the input: later cuts also hand the last partial hop, padded
  // with zeros, to the hop consumer.
  void Finish() { finished_ = true; }
  bool finished() const { return finished_; }
  // Drops every buffered sample and the finished mark.
  void Clear();
  size_t buffered() const { return samples_.size() - begin_; }

  // Cuts every complete frame but the last `keep`. Pushes go to `frames`
  // (frames of `length` values) and to `hops` (may be null); `process` runs
  // after each round and at the end. A consumer without room stops the cut
  // with false and keeps the samples for the next call; nothing is pushed to
  // one consumer and not to the other.
  bool Cut(int64_t keep, FrontendComponent* frames, FrontendComponent* hops,
           const std::function<void()>& process);

 private:
  int64_t CompleteFrames() const;
  bool CutRound(FrontendComponent* frames, FrontendComponent* hops, int64_t n);
  void Consume(size_t count);

  std::vector<float> samples_;
  size_t begin_ = 0;  // samples_[begin_..] are buffered
  int32_t length_ = 0;
  int32_t shift_ = 0;
  bool finished_ = false;
};

}  // namespace vela::speech
