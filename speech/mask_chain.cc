/*
 * Builds fixed-size output frames from a stream of feature frames and cuts mode texts into pieces.
 * The normaliser keeps running sums over a history ring and rewrites the caller's frame in place;
 * the splicer keeps a context ring and copies it out oldest first. Both pre-load their rings with
 * zero frames, so start-up takes the same path as steady running. A full output ring does not stop
 * the internal state from advancing.
 */
#include "speech/mask_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

// Frames beyond this many values are refused (the rings would not fit).
constexpr int64_t kMaxFrameValues = 1 << 20;

// Takes the frame length from the ring, so the ring must be reserved first.
void Fill(FrameQueue& ring, int32_t frames) {
  const std::vector<float> zeros(ring.rows, 0.0f);
  for (int32_t i = 0; i < frames; ++i) ring.Push(zeros.data(), ring.rows);
}

}  // namespace

OnlineCmvn::OnlineCmvn(int32_t window, int32_t capacity, int32_t dim) : window_(window), dim_(dim) {
  // Dividing the limit by dim instead of multiplying window by dim keeps the test free of
  // overflow; dim is known to be at least 1 by then.
  if (window < 1 || capacity < 1 || dim < 1 || dim > kMaxFrameValues || window > kMaxFrameValues / dim)
    SPEECH_FAIL("OnlineCmvn", "window " << window << ", output of " << capacity << " frames of " << dim
                                        << ": each must be at least 1");
  output_.Reserve(static_cast<uint64_t>(dim), static_cast<uint64_t>(capacity));
  history_.Reserve(static_cast<uint64_t>(dim), static_cast<uint64_t>(window));
  // A full history lets every process call swap one frame for another, and zero frames agree with
  // the zero sums set below.
  Fill(history_, window);
  sum_.assign(static_cast<size_t>(dim), 0.0f);
  sum_squares_.assign(static_cast<size_t>(dim), 0.0f);
  scratch_.assign(static_cast<size_t>(dim), 0.0f);
}

void OnlineCmvn::process(float* x) {
  if (history_.count > 0) {
    std::memcpy(scratch_.data(), history_.Frame(0), scratch_.size() * sizeof(float));
    history_.Pop();
    for (int32_t i = 0; i < dim_; ++i) {
      sum_[i] -= scratch_[i];
      sum_squares_[i] -= scratch_[i] * scratch_[i];
    }
  }
  // The sums grow only when the ring took the frame, so they keep describing what it holds.
  if (history_.Push(x, static_cast<uint64_t>(dim_))) {
    for (int32_t i = 0; i < dim_; ++i) {
      sum_[i] += x[i];
      sum_squares_[i] += x[i] * x[i];
    }
  }
  const float n = static_cast<float>(window_);
  for (int32_t i = 0; i < dim_; ++i) {
    float mean = sum_[i] / n;
    float var = sum_squares_[i] / n - mean * mean;
    // Rounding in the running sums can push the variance to zero or below, which would break the
    // square root.
    if (var < 1e-20f) {
      recompute();
      mean = sum_[i] / n;
      var = sum_squares_[i] / n - mean * mean;
      if (!(var >= 1e-20f)) var = 1e-20f;
    }
    x[i] = (x[i] - mean) / std::sqrt(var);
  }
  output_.Push(x, static_cast<uint64_t>(dim_));
}

void OnlineCmvn::recompute() {
  std::fill(sum_.begin(), sum_.end(), 0.0f);
  std::fill(sum_squares_.begin(), sum_squares_.end(), 0.0f);
  const uint64_t frames = std::min<uint64_t>(history_.count, static_cast<uint64_t>(window_));
  for (uint64_t f = 0; f < frames; ++f) {
    const float* frame = history_.Frame(f);
    for (int32_t i = 0; i < dim_; ++i) {
      sum_[i] += frame[i];
      sum_squares_[i] += frame[i] * frame[i];
    }
  }
}

OnlineSplice::OnlineSplice(int32_t left, int32_t right, int32_t capacity, int32_t dim)
    : left_(left), right_(right), dim_(dim) {
  // Widened before adding, since two large int32 contexts would overflow.
  const int64_t frames = int64_t{left} + right + 1;
  if (left < 0 || right < 0 || capacity < 1 || dim < 1 || frames * dim > kMaxFrameValues)
    SPEECH_FAIL("OnlineSplice", "context " << left << " + " << right << ", output of " << capacity
                                           << " frames of " << dim << ": at most " << kMaxFrameValues
                                           << " values a frame");
  context_frames_ = static_cast<int32_t>(frames);
  output_.Reserve(static_cast<uint64_t>(frames * dim), static_cast<uint64_t>(capacity));
  context_.Reserve(static_cast<uint64_t>(dim), static_cast<uint64_t>(frames));
  Fill(context_, left);
  concatenation_.assign(static_cast<size_t>(frames * dim), 0.0f);
}

void OnlineSplice::process(const float* frame) {
  context_.Push(frame, static_cast<uint64_t>(dim_));
  // With L zeros pre-loaded this first passes on real frame R + 1; for L = R = 1 the second frame
  // gives 0, 1, 2.
  if (context_.count != static_cast<uint64_t>(context_frames_)) return;
  for (int32_t k = 0; k < context_frames_; ++k)
    std::memcpy(concatenation_.data() + static_cast<size_t>(k) * dim_, context_.Frame(static_cast<uint64_t>(k)),
                static_cast<size_t>(dim_) * sizeof(float));
  output_.Push(concatenation_.data(), concatenation_.size());
  // Leaves L + R frames, so the next push completes the context again.
  context_.Pop();
}

std::vector<std::string> SplitText(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  size_t at = text.find_first_not_of(delimiter);
  if (at == std::string::npos) return pieces;
  for (;;) {
    // An empty delimiter would match at the same position for ever, so the rest of the text
    // becomes one piece.
    const size_t next = delimiter.empty() ? std::string::npos : text.find(delimiter, at);
    if (next == std::string::npos) {
      if (at < text.size()) pieces.push_back(text.substr(at));
      return pieces;
    }
    if (next > at) pieces.push_back(text.substr(at, next - at));
    at = next + delimiter.size();
  }
}

}  // namespace vela::speech
