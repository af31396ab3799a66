/*
 * New samples collect at the end of one vector while an offset marks where unread audio starts, so
 * cutting a frame moves the offset and not the data. Each frame consumes just one shift, which
 * leaves its overlap with the next frame buffered. Configure has to come before the first cut, and
 * a cut stopped by a full consumer resumes from the same offset.
 */
#include "speech/frame_cutter.h"

#include <algorithm>

#include "speech/frame_components.h"
#include "speech/toolkit_log.h"

namespace vela::speech {

void FrameCutter::Configure(int32_t length, int32_t shift) {
  ToolkitAssert(length > 0 && shift > 0);
  length_ = length;
  shift_ = shift;
}

void FrameCutter::Append(const int16_t* samples, size_t count) {
  // Erasing waits until the consumed part is at least half of the vector, so no more samples move
  // down than are dropped.
  if (begin_ > 0 && begin_ >= samples_.size() / 2) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(begin_));
    begin_ = 0;
  }
  samples_.reserve(samples_.size() + count);
  for (size_t i = 0; i < count; ++i) samples_.push_back(static_cast<float>(samples[i]));
}

void FrameCutter::Clear() {
  samples_.clear();
  begin_ = 0;
  finished_ = false;
}

void FrameCutter::Consume(size_t count) {
  begin_ += std::min(count, buffered());
  if (begin_ == samples_.size()) {
    samples_.clear();
    begin_ = 0;
  }
}

int64_t FrameCutter::CompleteFrames() const {
  const int64_t p = static_cast<int64_t>(buffered());
  // Short input needs its own case: with length 400 and shift 160, 399 samples would give (399 -
  // 400) / 160 + 1 = 1, because division truncates toward zero. 720 samples give 3.
  return p < length_ ? 0 : (p - length_) / shift_ + 1;
}

bool FrameCutter::CutRound(FrontendComponent* frames, FrontendComponent* hops, int64_t n) {
  for (int64_t i = 0; i < std::min(n, kRoundFrames); ++i) {
    // Both queues are asked for room before either push, so a full one leaves this frame's samples
    // unconsumed.
    if (frames->FreeSpace(nullptr) == 0 || (hops && hops->FreeSpace(nullptr) == 0)) return false;
    const float* start = samples_.data() + begin_;
    if (!frames->Push(nullptr, start, length_)) return false;
    if (hops && !hops->Push(nullptr, start, shift_)) return false;
    Consume(static_cast<size_t>(shift_));
  }
  return true;
}

bool FrameCutter::Cut(int64_t keep, FrontendComponent* frames, FrontendComponent* hops,
                      const std::function<void()>& process) {
  ToolkitAssert(length_ > 0 && shift_ > 0);
  if (buffered() == 0) return true;
  if (!finished_) {
    for (int64_t n = CompleteFrames(); n > 0 && n > keep; n = CompleteFrames()) {
      if (!CutRound(frames, hops, n)) return false;
      process();
    }
    return true;
  }
  for (int64_t n = CompleteFrames(); n > 0 && n > keep; n = CompleteFrames())
    if (!CutRound(frames, hops, n)) return false;
  if (hops) {
    // With shift 160 and 240 samples left, this pushes 160 samples, then 80 followed by 80 zeros.
    std::vector<float> hop(static_cast<size_t>(shift_));
    while (buffered() > 0) {
      if (hops->FreeSpace(nullptr) == 0) return false;
      const size_t take = std::min(buffered(), hop.size());
      std::fill(std::copy_n(samples_.data() + begin_, take, hop.begin()), hop.end(), 0.0f);
      if (!hops->Push(nullptr, hop.data(), shift_)) return false;
      Consume(take);
    }
  }
  process();
  return true;
}

}  // namespace vela::speech
