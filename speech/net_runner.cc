#include "speech/net_runner.h"

#include <algorithm>

#include "speech/kernels.h"
#include "speech/toolkit_log.h"

namespace vela::speech {

NetRunner::NetRunner(XnnModel& net, int32_t hop, int32_t batch)
    : net_(net), batch_(batch), hop_(hop), chunk_(hop == 0 ? 8 : hop) {
  if (batch < 0 || hop < 0) SPEECH_FAIL("NetRunner", "batch " << batch << " and hop " << hop << " must not be negative");
  const size_t n = net.layers.size();
  outputs_.resize(n);
  buffers_.resize(n);
  second_buffers_.resize(n);
  uint64_t widest = 0;
  for (size_t i = 0; i < n; ++i) {
    const LayerBase& layer = *net.layers[i];
    outputs_[i].Resize(layer.outputDim(), static_cast<uint64_t>(layer.per_chunk_ ? chunk_ : batch_));
    layer.createBuffers(buffers_[i]);
    layer.createBuffers(second_buffers_[i]);
    widest = std::max(widest, layer.outputDim());
  }
  for (size_t j = 0; j + 1 < n; ++j) {
    int64_t sum = 0;
    for (size_t i = j + 1; i < n; ++i) sum += net.layers[i]->contextFrames();
    net.layers[j]->lookahead_ = sum;
    if (sum != 0) CarryRing(buffers_[j]).Reserve(net.layers[j]->outputDim(), static_cast<uint64_t>(sum));
  }
  input16_.Resize(widest, static_cast<uint64_t>(chunk_));
  // The recurrent and FSMN layers keep the batch and the configured hop.
  for (auto& layer : net.layers) layer->setRunnerValues(batch, hop);
}

NetRunner::~NetRunner() {
  for (size_t i = 0; i < buffers_.size(); ++i) {
    net_.layers[i]->releaseBuffers(buffers_[i]);
    net_.layers[i]->releaseBuffers(second_buffers_[i]);
  }
}

const float* NetRunner::logLikelihood(int32_t t) {
  auto& layers = net_.layers;
  if (layers.empty()) SPEECH_FAIL("logLikelihood", "the net has no layer");
  if (last_frame == -1 || static_cast<int64_t>(t) >= static_cast<int64_t>(last_frame) + chunk_) {
    for (size_t i = 0; i < layers.size(); ++i) {
      const LayerBase& layer = *layers[i];
      if (!layer.per_chunk_ && last_frame != -1) continue;
      const Matrix& source = i == 0 ? input : outputs_[i - 1];
      if (i == 0) {
        if (!FitsInputRows(layer, source.rows))
          SPEECH_FAIL("logLikelihood", "input of " << source.rows << " rows for a net of input dimension "
                                                   << layer.inputDim());
      }
      Matrix view;
      if (layer.per_chunk_ && (i == 0 || !layers[i - 1]->per_chunk_)) {
        const int64_t s = static_cast<int64_t>(t) - first_frame;
        if (s < 0 || static_cast<uint64_t>(s) > source.cols)
          SPEECH_FAIL("ColView", "requested column out of range");
        const uint64_t take = std::min<uint64_t>(source.cols - static_cast<uint64_t>(s), static_cast<uint64_t>(chunk_));
        view = ColView(source, static_cast<uint64_t>(s), take);
      } else {
        view = ColView(source, 0, source.cols);
      }
      Matrix& out = outputs_[i];
      switch (layer.inputKind()) {
        case 0:
          layer.forwardProp(view, out, buffers_[i]);
          break;
        case 1:
          Quantize(input16_, view, 3);
          layer.forwardProp(input16_, out, buffers_[i]);
          break;
        default:
          SPEECH_FAIL("logLikelihood", "unsupported matrix type");
      }
      ++layer_runs_;
      // Carry update: keep the newest output columns the next batch reuses.
      FrameQueue& ring = CarryRing(buffers_[i]);
      const int32_t c = static_cast<int32_t>(out.cols);
      const int32_t h = hop_;
      const int32_t count = static_cast<int32_t>(ring.count);
      const int32_t m = count == 0 ? std::min(c - h, static_cast<int32_t>(ring.cols))
                                   : std::min({c - h, count, c - count});
      for (int32_t d = 0; d < h && ring.count > 0; ++d) ring.Pop();
      for (int32_t j = 0; j < m; ++j) {
        const int32_t k = c - m + j;
        if (k < 0 || ring.Full() || out.rows != ring.rows) continue;
        ring.Push(out.col(static_cast<uint64_t>(k)), out.rows);
      }
    }
    last_frame = t;
  }
  const LayerBase& last = *layers.back();
  const Matrix& out = outputs_.back();
  const int64_t column = last.per_chunk_ ? static_cast<int64_t>(t) - last_frame : static_cast<int64_t>(t) - first_frame;
  if (column < 0 || static_cast<uint64_t>(column) >= out.cols) SPEECH_FAIL("ColView", "requested column out of range");
  return out.col(static_cast<uint64_t>(column));
}

}  // namespace vela::speech
