// The mask chain's frame stages and its mode-text splitter. OnlineCmvn
// normalises each frame by the mean and variance of the last N frames (N
// zero frames to begin with); OnlineSplice concatenates every frame with L
// frames before and R after it (L zero frames to begin with). Both append
// their output to a ring the caller drains; both are used by one thread at a
// time.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "speech/matrix.h"

namespace vela::speech {

class OnlineCmvn {
 public:
  // Window N >= 1 (else an Error), output ring of `capacity` frames of D.
  OnlineCmvn(int32_t window, int32_t capacity, int32_t dim);

  // Replaces the D values of `frame` by (x - mean) / sqrt(var) over the
  // window that now ends with it and appends them to the output ring (when
  // it has room). A variance below 1e-20 makes the sums be recomputed from
  // the window; one still below is taken as 1e-20, so a constant input gives
  // 0, not NaN.
  void process(float* frame);
  // The sums anew from the frames of the window.
  void recompute();

  FrameQueue& output() { return output_; }
  int32_t dim() const { return dim_; }

 private:
  FrameQueue output_;
  FrameQueue history_;
  std::vector<float> sum_, sum_squares_, scratch_;
  int32_t window_, dim_;
};

class OnlineSplice {
 public:
  // L, R >= 0 (else an Error); output ring of `capacity` frames of
  // D × (L + R + 1).
  OnlineSplice(int32_t left, int32_t right, int32_t capacity, int32_t dim);

  // Takes the frame (D values) into the context; once L + R + 1 frames are
  // held, appends their concatenation, oldest first, to the output ring
  // (when it has room) and drops the oldest. Output j is frames j - L ..
  // j + R, zeros before the first.
  void process(const float* frame);

  FrameQueue& output() { return output_; }
  int32_t context() const { return context_frames_; }

 private:
  FrameQueue output_;
  FrameQueue context_;
  std::vector<float> concatenation_;
  int32_t left_, right_, context_frames_, dim_;
};

// The pieces of `text` between occurrences of the whole `delimiter`, empty
// pieces skipped; the scan starts at the first character that is none of the
// delimiter's characters.
std::vector<std::string> SplitText(const std::string& text, const std::string& delimiter);

}  // namespace vela::speech
