#include "speech/deep_fsmn_layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "speech/affine_layers.h"
#include "speech/kaldi_io.h"
#include "speech/kernels.h"
#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

using internal::CheckTaps;

void RectifyHidden(Matrix& m) {
  for (uint64_t c = 0; c < m.cols; ++c)
    for (uint64_t r = 0; r < m.rows; ++r)
      if (m.at(r, c) < 0.0f) m.at(r, c) = 0.0f;
}

uint64_t FilterBytes(const Matrix& m) { return m.rows * m.cols * sizeof(float); }
uint64_t FilterBytes(const Int16Matrix& m) { return m.rows * m.cols * sizeof(int16_t); }

void CheckDeepWeights(size_t index, const LayerBase& layer, const char* what, const Matrix& m) {
  CheckFinite(index, layer, what, m);
}

void CheckDeepWeights(size_t index, const LayerBase& layer, const char* what, const Int16Matrix& m) {
  if (!std::isfinite(m.scale) || !std::isfinite(m.range))
    SPEECH_FAIL("validate", "layer " << index << " (" << layer.className() << "): " << what << " scale " << m.scale
                                     << " or range " << m.range << " is not finite");
}

// The shape rules beyond the filters': the first one broken, or null.
template <typename M>
const char* DeepShapeBreach(const DeepFsmnBase<M>& l, uint64_t& expected, uint64_t& found) {
  const uint64_t H = static_cast<uint64_t>(l.hid_size_), D = static_cast<uint64_t>(l.dim_);
  struct Rule {
    const char* what;
    uint64_t expected, found;
  } rules[] = {
      {"hidden weight columns", H, l.hidden_weights_.cols},
      // The skip connection adds the input frame: the input is dim_ wide.
      {"hidden weight rows", D, l.hidden_weights_.rows},
      {"output weight rows", H, l.output_weights_.rows},
      {"output weight columns", D, l.output_weights_.cols},
      {"hidden bias length", H, l.hidden_bias_.rows},
      {"hidden bias columns", l.hidden_bias_.rows ? 1u : 0u, l.hidden_bias_.cols},
  };
  for (const Rule& r : rules) {
    if (r.expected != r.found) {
      expected = r.expected;
      found = r.found;
      return r.what;
    }
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// DeepFsmnBase

template <typename M>
void DeepFsmnBase<M>::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  left_filter_.Write(writer);
  if (right_order_ != 0) right_filter_.Write(writer);
  output_weights_.Write(writer);
  hidden_bias_.Write(writer);
  hidden_weights_.Write(writer);
  for (int64_t v : {left_order_, right_order_, left_stride_, right_stride_, hid_size_, dim_}) writer.WriteInt64(v);
}

template <typename M>
void DeepFsmnBase<M>::readBinary(BinaryReader& reader) {
  const int64_t right_order = right_order_;
  LayerBase::readBinary(reader);
  left_filter_.Read(reader);
  if (right_order != 0) right_filter_.Read(reader);
  output_weights_.Read(reader);
  hidden_bias_.Read(reader);
  hidden_weights_.Read(reader);
  left_order_ = reader.ReadInt64();
  right_order_ = reader.ReadInt64();
  left_stride_ = reader.ReadInt64();
  right_stride_ = reader.ReadInt64();
  hid_size_ = reader.ReadInt64();
  dim_ = reader.ReadInt64();
  // The right filter was read or not by this layer's order: a record of
  // another order was read out of step.
  if (right_order_ != right_order)
    SPEECH_FAIL("readBinary", className() << " record of right order " << right_order_
                                          << " read into a layer of right order " << right_order);
  CheckTaps("readBinary", "left", left_order_, left_stride_, FilterBytes(left_filter_));
  CheckTaps("readBinary", "right", right_order_, right_stride_, right_order_ ? FilterBytes(right_filter_) : 0);
  if (hid_size_ < 0 || dim_ < 0)
    SPEECH_FAIL("readBinary", "hidden size " << hid_size_ << " or dimension " << dim_ << " is negative");
}

template <typename M>
void DeepFsmnBase<M>::validate(size_t index) const {
  ValidateOrders(index, left_filter_.rows, left_filter_.cols, right_filter_.rows, right_filter_.cols,
                 sizeof(*left_filter_.data));
  if (hid_size_ < 0) SPEECH_FAIL("validate", "layer " << index << " (" << className() << "): hidden size is negative");
  uint64_t expected = 0, found = 0;
  if (const char* what = DeepShapeBreach(*this, expected, found)) ShapeError(index, *this, what, expected, found);
  CheckDeepWeights(index, *this, "left filter", left_filter_);
  CheckDeepWeights(index, *this, "right filter", right_filter_);
  CheckDeepWeights(index, *this, "output weights", output_weights_);
  CheckDeepWeights(index, *this, "hidden weights", hidden_weights_);
  CheckFinite(index, *this, "hidden bias", hidden_bias_);
}

template <typename M>
uint64_t DeepFsmnBase<M>::Start(uint64_t rows, uint64_t T, Matrix& out, BufferList& list) const {
  uint64_t expected = 0, found = 0;
  if (const char* what = DeepShapeBreach(*this, expected, found))
    SPEECH_FAIL("forwardProp", className() << ": " << what << " is " << found << ", expected " << expected);
  return Carry(rows, T, out, list, left_filter_.rows, right_filter_.rows);
}

template <typename M>
void DeepFsmnBase<M>::UpdateHistory(const Matrix& p, uint64_t n, FrameQueue& history) const {
  const uint64_t capacity = static_cast<uint64_t>(left_order_ * left_stride_);
  // A stream's first window keeps only the projections of its last hop_
  // output frames.
  const int64_t a = history.count > 0 ? 0 : std::max<int64_t>(0, static_cast<int64_t>(n) - hop_);
  for (int64_t i = 0; i < hop_; ++i) {
    if (history.count >= capacity && history.count > 0) history.Pop();
    const uint64_t k = static_cast<uint64_t>(a + i);
    if (k < p.cols && !history.Full() && p.rows == history.rows) history.Push(p.col(k), p.rows);
  }
}

template class DeepFsmnBase<Matrix>;
template class DeepFsmnBase<Int16Matrix>;

// ---------------------------------------------------------------------------
// DeepFsmn

void DeepFsmn::ReadKaldiLayerNnet1(std::istream& is) {
  constexpr const char* kFunction = "ReadKaldiLayerNnet1";
  while (is.peek() == '<') {
    std::string token;
    ReadToken(is, true, token);
    if (token == "<LearnRateCoef>" || token == "<BiasLearnRateCoef>" || token == "<MaxNorm>" ||
        token == "<clip_gradient>") {
      float dropped;
      ReadBasicType(is, true, dropped);
    } else if (token == "<HidSize>" || token == "<LOrder>" || token == "<ROrder>" || token == "<LStride>" ||
               token == "<RStride>") {
      int32_t v;
      ReadBasicType(is, true, v);
      (token == "<HidSize>"  ? hid_size_
       : token == "<LOrder>" ? left_order_
       : token == "<ROrder>" ? right_order_
       : token == "<LStride>" ? left_stride_
                              : right_stride_) = v;
    } else {
      break;
    }
  }
  if (hid_size_ < 0) SPEECH_FAIL(kFunction, "hidden size " << hid_size_ << " is negative");
  const uint64_t left = StreamBytesLeft(is);
  CheckTaps(kFunction, "left", left_order_, left_stride_, left);
  CheckTaps(kFunction, "right", right_order_, right_stride_, left);
  internal::ReadKaldiMatrix(is, kFunction, left_filter_, "read left filter matrix error");
  if (right_order_ != 0) internal::ReadKaldiMatrix(is, kFunction, right_filter_, "read right filter matrix error");
  internal::ReadKaldiMatrix(is, kFunction, output_weights_, "read linearity matrix error");
  internal::ReadKaldiMatrix(is, kFunction, hidden_weights_, "read project matrix error");
  internal::ReadKaldiVector(is, kFunction, "read forward bias error", hidden_bias_);
}

void DeepFsmn::forwardProp(const Matrix& in, Matrix& out, BufferList& list) const {
  const uint64_t T = in.cols;
  const uint64_t e = Start(in.rows, T, out, list);
  const uint64_t n = out.cols;
  if (static_cast<int32_t>(n - e) < 1) return;
  const uint64_t W = T - e, D = out.rows;
  Matrix hidden(hidden_weights_.cols, W);
  SetColumns(hidden, hidden_bias_);
  AccumulateProduct(hidden, hidden_weights_, ColView(in, e, W));
  RectifyHidden(hidden);
  Matrix p(output_weights_.cols, W);
  AccumulateProduct(p, output_weights_, hidden);
  for (uint64_t v = e; v < n; ++v) std::memcpy(out.col(v), p.col(v - e), D * sizeof(float));
  auto& history = static_cast<FrameQueue&>(*list[0]);
  const int64_t h = static_cast<int64_t>(std::min<uint64_t>(history.count, left_order_ * left_stride_));
  for (uint64_t v = e; v < n; ++v) {
    const int64_t t = static_cast<int64_t>(v - e);
    float* o = out.col(v);
    for (int64_t i = 0; i < left_order_; ++i) {
      const float* f = ColView(left_filter_, i, 1).data;
      const int64_t k = t - i * left_stride_;
      const float* src = k >= 0 ? p.col(k) : (h + k >= 0 ? history.Frame(static_cast<uint64_t>(h + k)) : nullptr);
      if (!src) continue;
      for (uint64_t d = 0; d < D; ++d) o[d] = src[d] * f[d] + o[d];
    }
    for (int64_t j = 1; j <= right_order_; ++j) {
      const float* f = ColView(right_filter_, j - 1, 1).data;
      const uint64_t k = static_cast<uint64_t>(t + j * right_stride_);
      if (k >= W) continue;
      const float* src = p.col(k);
      for (uint64_t d = 0; d < D; ++d) o[d] = src[d] * f[d] + o[d];
    }
    const float* x = in.col(v);
    for (uint64_t d = 0; d < D; ++d) o[d] = o[d] + x[d];
  }
  UpdateHistory(p, n, history);
}

// ---------------------------------------------------------------------------
// DeepFsmnFloat16

void DeepFsmnFloat16::forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const {
  const uint64_t T = in.cols;
  const uint64_t e = Start(in.rows, T, out, list);
  const uint64_t n = out.cols;
  if (static_cast<int32_t>(n - e) < 1) return;
  const uint64_t W = T - e, D = out.rows;
  Matrix hidden(hidden_weights_.cols, W);
  SetColumns(hidden, hidden_bias_);
  AccumulateProductInt16(hidden, hidden_weights_, ColView(in, e, W));
  RectifyHidden(hidden);
  Int16Matrix hq, pq, history_q;
  Quantize(hq, hidden, 3);
  Matrix p(output_weights_.cols, W);
  AccumulateProductInt16(p, output_weights_, hq);
  Quantize(pq, p, 3);
  for (uint64_t v = e; v < n; ++v) std::memcpy(out.col(v), p.col(v - e), D * sizeof(float));
  // The history's frames, oldest first, quantised together.
  auto& history = static_cast<FrameQueue&>(*list[0]);
  const uint64_t h = std::min<uint64_t>(history.count, left_order_ * left_stride_);
  Matrix past(D, h);
  for (uint64_t i = 0; i < past.cols; ++i) std::memcpy(past.col(i), history.Frame(i), D * sizeof(float));
  Quantize(history_q, past, 3);
  const float f_left = pq.scale * left_filter_.scale, f_past = history_q.scale * left_filter_.scale;
  const float f_right = pq.scale * right_filter_.scale;
  const int64_t hs = static_cast<int64_t>(h);
  for (uint64_t v = e; v < n; ++v) {
    const int64_t t = static_cast<int64_t>(v - e);
    float* o = out.col(v);
    for (int64_t i = 0; i < left_order_; ++i) {
      const int16_t* w = ColView(left_filter_, i, 1).data;
      const int64_t k = t - i * left_stride_;
      const int16_t* src = k >= 0 ? pq.col(k) : (hs + k >= 0 ? history_q.col(static_cast<uint64_t>(hs + k)) : nullptr);
      if (!src) continue;
      const float f = k >= 0 ? f_left : f_past;
      for (uint64_t d = 0; d < D; ++d)
        o[d] = static_cast<float>(static_cast<int32_t>(src[d]) * static_cast<int32_t>(w[d])) * f + o[d];
    }
    for (int64_t j = 1; j <= right_order_; ++j) {
      const int16_t* w = ColView(right_filter_, j - 1, 1).data;
      const uint64_t k = static_cast<uint64_t>(t + j * right_stride_);
      if (k >= W) continue;
      const int16_t* src = pq.col(k);
      for (uint64_t d = 0; d < D; ++d)
        o[d] = static_cast<float>(static_cast<int32_t>(src[d]) * static_cast<int32_t>(w[d])) * f_right + o[d];
    }
    const int16_t* x = in.col(v);
    for (uint64_t d = 0; d < D; ++d) o[d] = o[d] + static_cast<float>(x[d]) * in.scale;
  }
  UpdateHistory(p, n, history);
}

// ---------------------------------------------------------------------------
// The 16-bit pass

std::unique_ptr<LayerBase> QuantizedDeepFsmn(const DeepFsmn& from) {
  auto to = std::make_unique<DeepFsmnFloat16>();
  Quantize(to->left_filter_, from.left_filter_, 0);
  Quantize(to->right_filter_, from.right_filter_, 0);
  Quantize(to->output_weights_, from.output_weights_, 0);
  Quantize(to->hidden_weights_, from.hidden_weights_, 0);
  to->hidden_bias_ = from.hidden_bias_;
  to->left_order_ = from.left_order_;
  to->right_order_ = from.right_order_;
  to->left_stride_ = from.left_stride_;
  to->right_stride_ = from.right_stride_;
  to->hid_size_ = from.hid_size_;
  to->dim_ = from.dim_;
  to->batch_size_ = from.batch_size_;
  to->hop_ = from.hop_;
  to->per_chunk_ = from.per_chunk_;
  to->lookahead_ = from.lookahead_;
  return to;
}

}  // namespace vela::speech
