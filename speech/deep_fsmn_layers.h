// The deep FSMN block: every input frame goes through a rectified hidden
// layer and a projection back to the layer's dimension; the projection gets
// the FSMN memory over the projections of neighbouring frames and the input
// frame is added back (skip connection). Streams window by window like the
// compact FSMN layer, with a history ring of past projections. In float and
// with 16-bit weights and input (intermediate results requantised per call).
#pragma once

#include <istream>

#include "speech/fsmn_layers.h"

namespace vela::speech {

// The members and rules both forms share; M is the weights' type.
template <typename M>
class DeepFsmnBase : public FsmnBase {
 public:
  M left_filter_;      // column i: the weights of left tap i
  M right_filter_;     // column j - 1: the weights of right tap j
  M output_weights_;   // rows = hid_size_; column o: the weights of output value o
  Matrix hidden_bias_;  // hid_size_ x 1
  M hidden_weights_;   // rows = input dimension; column u: the weights of hidden unit u
  int64_t hid_size_ = 0;

  int32_t typeId() const override { return 20; }
  // The record: the base's, the left filter, the right one only when
  // right_order_ is not 0, the output weights, the hidden bias, the hidden
  // weights, then orders, strides, hid_size_ and dim_ as int64. Whether the
  // right filter is there is told by this layer's right_order_ before the
  // read, so a record of another right order is refused.
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  void validate(size_t index) const override;

 protected:
  // Out's shape and carried columns, the checks of a run; returns e, the
  // first column to compute.
  uint64_t Start(uint64_t rows, uint64_t T, Matrix& out, BufferList& list) const;
  // Step 8: projections of this call into the history ring, from column a
  // (0, or n - hop_ on a stream's first window).
  void UpdateHistory(const Matrix& p, uint64_t n, FrameQueue& history) const;
};

class DeepFsmn : public DeepFsmnBase<Matrix> {
 public:
  // The Kaldi record after the token and its two dimensions (the loader
  // then sets dim_ to the output dimension).
  void ReadKaldiLayerNnet1(std::istream& is);

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  const char* className() const override { return "DeepFsmn"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<DeepFsmn>(*this); }
};

class DeepFsmnFloat16 : public DeepFsmnBase<Int16Matrix> {
 public:
  void forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const override;
  int32_t inputKind() const override { return 1; }
  const char* className() const override { return "DeepFsmnFloat16"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<DeepFsmnFloat16>(*this); }
};

// The 16-bit form of a loaded DeepFsmn: the four weight matrices quantised
// with headroom 1, the rest copied (lookahead_ included).
std::unique_ptr<LayerBase> QuantizedDeepFsmn(const DeepFsmn& from);

}  // namespace vela::speech
