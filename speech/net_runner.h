// NetRunner: evaluates a loaded net over a sliding batch of frames, one
// output frame per call. Whole-batch layers run once per batch, per-chunk
// layers once per chunk of the frames asked for; each layer's carry ring
// keeps its newest output columns from one batch to the next.
#pragma once

#include <stdint.h>

#include <vector>

#include "speech/matrix.h"
#include "speech/xnn_model.h"

namespace vela::speech {

class NetRunner {
 public:
  // chunk = hop, or 8 when hop is 0. Sets the layers' lookahead_ (so a net
  // serves one runner at a time).
  NetRunner(XnnModel& net, int32_t hop, int32_t batch);
  ~NetRunner();
  NetRunner(const NetRunner&) = delete;
  NetRunner& operator=(const NetRunner&) = delete;

  // The caller's batch protocol: fill `input` (rows = the net's input
  // dimension, cols = batch), set first_frame, set last_frame to -1, then
  // ask for t = first_frame .. first_frame + hop - 1.
  Matrix input;
  int32_t first_frame = 0;
  int32_t last_frame = -1;

  // The last layer's output column for frame t; valid until the next
  // computation.
  const float* logLikelihood(int32_t t);

  int32_t batch() const { return batch_; }
  int32_t hop() const { return hop_; }
  int32_t chunk() const { return chunk_; }
  const Matrix& output(size_t layer) const { return outputs_[layer]; }
  BufferList& buffers(size_t layer) { return buffers_[layer]; }
  // Layers run since construction (each forwardProp call counts one).
  uint64_t layer_runs() const { return layer_runs_; }

 private:
  XnnModel& net_;
  int32_t batch_;
  int32_t hop_;
  int32_t chunk_;
  std::vector<Matrix> outputs_;
  std::vector<BufferList> buffers_;
  std::vector<BufferList> second_buffers_;
  Int16Matrix input16_;
  uint64_t layer_runs_ = 0;
};

}  // namespace vela::speech
