// The compact FSMN memory layer: every frame plus a learned per-dimension
// weighted sum of earlier frames (left taps, left_stride_ apart) and later
// ones (right taps), streamed window by window with a history ring of past
// input frames and the runner's carry ring of past outputs. In float and
// with 16-bit filters and input.
#pragma once

#include <istream>

#include "speech/layer_base.h"

namespace vela::speech {

// The members and rules both forms share.
class FsmnBase : public LayerBase {
 public:
  int64_t left_order_ = 0;
  int64_t right_order_ = 0;
  int64_t left_stride_ = 0;
  int64_t right_stride_ = 0;
  int64_t dim_ = 0;
  int64_t batch_size_ = 20;
  int64_t hop_ = 20;

  FsmnBase() { per_chunk_ = false; }

  // History ring (dim_ rows, left_order_ × left_stride_ columns), then an
  // empty carry ring.
  void createBuffers(BufferList& list) const override;
  void resetState(BufferList& list) const override;
  int32_t contextFrames() const override { return static_cast<int32_t>(right_order_ * right_stride_); }
  uint64_t inputDim() const override { return static_cast<uint64_t>(dim_); }
  uint64_t outputDim() const override { return static_cast<uint64_t>(dim_); }
  int32_t typeId() const override { return 19; }
  void setRunnerValues(int32_t batch, int32_t hop) override {
    batch_size_ = batch;
    hop_ = hop;
  }

 protected:
  // The record: the base's, the left and right filters, then orders,
  // strides and dim_ as int64; negative values are refused, and so are taps
  // (order × stride) beyond the bytes of their filter.
  template <typename M>
  void WriteRecord(BinaryWriter& writer, const M& left, const M& right) const;
  template <typename M>
  void ReadRecord(BinaryReader& reader, M& left, M& right);
  // The orders and strides against the filters: enough columns and rows,
  // and no more taps than the filters' bytes (`element` bytes a value)
  // justify, the bound the binary record is read back with.
  void ValidateOrders(size_t index, uint64_t left_rows, uint64_t left_cols, uint64_t right_rows,
                      uint64_t right_cols, uint64_t element) const;
  // Step 5 of the forward pass: the first min(hop_, T) input frames enter
  // the history ring, the oldest leave it.
  void UpdateHistory(const Matrix& frames, uint64_t T, FrameQueue& history) const;
  // Output width and the carried columns: returns e, the first computed column.
  uint64_t Carry(uint64_t rows, uint64_t T, Matrix& out, BufferList& list, uint64_t left_rows,
                 uint64_t right_rows) const;
};

namespace internal {
// Refuses negative taps, and taps (order × stride) beyond the `justified`
// bytes of their filter or stream.
void CheckTaps(const char* function, const char* what, int64_t order, int64_t stride, uint64_t justified);
}  // namespace internal

class Fsmn : public FsmnBase {
 public:
  Matrix left_filter_;   // column i: the weights of left tap i
  Matrix right_filter_;  // column j - 1: the weights of right tap j

  // The Kaldi record after the token and its two dimensions (the loader
  // then sets dim_ to the output dimension).
  void ReadKaldiLayerNnet1(std::istream& is);

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "Fsmn"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<Fsmn>(*this); }
  void validate(size_t index) const override;
};

class FsmnFloat16 : public FsmnBase {
 public:
  Int16Matrix left_filter_;
  Int16Matrix right_filter_;

  void forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const override;
  int32_t inputKind() const override { return 1; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "FsmnFloat16"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<FsmnFloat16>(*this); }
  void validate(size_t index) const override;
};

}  // namespace vela::speech
