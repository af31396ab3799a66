// The convolutional layer: every frame is cut into overlapping patches along
// its feature axis (each taken from every splice block of the frame), and a
// shared bank of filters maps each patch to num_filters values, written side
// by side into the output frame. In float and with 16-bit filters (the
// patches quantised per call).
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "speech/layer_base.h"

namespace vela::speech {

// The members and rules both forms share; W is the filters' type.
template <typename W>
class ConvolutionalBase : public LayerBase {
 public:
  W weights_;    // rows = filter dimension; column f: filter f
  Matrix bias_;  // num_filters x 1
  uint64_t input_dim_ = 0;
  uint64_t output_dim_ = 0;
  uint64_t patch_dim_ = 0;     // width of a patch inside one splice block
  uint64_t patch_step_ = 0;    // distance between neighbouring patches
  uint64_t patch_stride_ = 0;  // length of one splice block

  uint64_t inputDim() const override { return input_dim_; }
  uint64_t outputDim() const override { return output_dim_; }
  int32_t typeId() const override { return 13; }
  // Both forms take float input: the 16-bit one quantises the patches
  // (headroom 8) in the call.
  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  // The 16-bit filters write their values, then their range and scale.
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  // A patch step or stride of 0 (an omitted tag leaves 0), a patch wider
  // than its block and shapes the forward pass would refuse are refused.
  void validate(size_t index) const override;

 protected:
  struct Geometry {
    uint64_t num_patches, num_splice, filter_dim, num_filters;
  };
  // The forward pass's checks, in order, for an input of `in_rows` rows.
  Geometry Check(uint64_t in_rows) const;
  // The patch matrix: column p·T + t holds patch p of frame t, its splice
  // blocks one after the other.
  void Patches(const Matrix& in, const Geometry& g, Matrix& X) const;
  // Output frame t: the filter outputs of its patches side by side.
  void Scatter(const Matrix& Y, const Geometry& g, uint64_t T, Matrix& out) const;
};

class ConvolutionalComponent : public ConvolutionalBase<Matrix> {
 public:
  // The Kaldi record after the token and its two dimensions (the loader
  // then sets input_dim_ and output_dim_ from them): optional "<PatchDim>",
  // "<PatchStep>", "<PatchStride>", "<LearnRateCoef>", "<BiasLearnRateCoef>",
  // "<MaxNorm>" and "<Filters>" in this order, the filters, optional
  // "<Bias>", the bias.
  void readKaldiLayerNnet1(std::istream& is);

  const char* className() const override { return "ConvolutionalComponent"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<ConvolutionalComponent>(*this); }
};

class ConvolutionalComponentFloat16 : public ConvolutionalBase<Int16Matrix> {
 public:
  const char* className() const override { return "ConvolutionalComponentFloat16"; }
  std::unique_ptr<LayerBase> clone() const override {
    return std::make_unique<ConvolutionalComponentFloat16>(*this);
  }
};

// Max pooling inside each frame: the frame is a sequence of blocks of
// pool_stride_ values; output block q is the element-wise maximum (floored
// at -1e20) of pool_size_ input blocks from block q · pool_step_ on. The
// 16-bit pass copies it.
class MaxPoolingComponent : public LayerBase {
 public:
  uint64_t input_dim_ = 0;
  uint64_t output_dim_ = 0;
  uint64_t pool_size_ = 0;
  uint64_t pool_step_ = 0;
  uint64_t pool_stride_ = 0;

  // Optional "<PoolSize>", "<PoolStep>", "<PoolStride>" in this order (the
  // loader then sets the two dimensions).
  void readKaldiLayerNnet1(std::istream& is);

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t inputDim() const override { return input_dim_; }
  uint64_t outputDim() const override { return output_dim_; }
  int32_t typeId() const override { return 14; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "MaxPoolingComponent"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<MaxPoolingComponent>(*this); }
  // A pool size, step or stride of 0 (an omitted tag leaves 0), fewer
  // blocks than a pool takes and an output that is not the pools' blocks
  // are refused.
  void validate(size_t index) const override;

 private:
  // The first rule broken ("" when none) and the number of pools.
  std::string Breach(uint64_t& num_pools) const;
};

// Several batches of filters convolved along time over the whole input
// block (zero-padded by the kernel size - 1 on both sides); each filter's
// largest response plus its bias, through tanh, is one output value: the
// output is one column. No 16-bit form.
class MultiConvolution1d : public LayerBase {
 public:
  int32_t batch_count_ = 0;
  // Per batch its filters: rows = the frame dimension, one column per time
  // tap, the record's taps in reverse order.
  std::vector<std::vector<Matrix>> kernels_;
  std::vector<Matrix> biases_;  // per batch, one value per filter

  MultiConvolution1d() { per_chunk_ = false; }
  // "<BatchNum>", then per batch "<KernelSize>", "<ConstSize>", the filters
  // (an "FM" of one Kaldi row per filter) and the bias.
  void readKaldiLayerNnet1(std::istream& is);

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t inputDim() const override;
  uint64_t outputDim() const override;
  int32_t typeId() const override { return 18; }
  // The record holds per_chunk_ and the batch count only: a layer read back
  // has no filters.
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "MultiConvolution1d"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<MultiConvolution1d>(*this); }
  // Every batch holds filters of one shape over the same frame dimension,
  // at least one tap, and one bias value per filter.
  void validate(size_t index) const override;
};

// The 16-bit form of a loaded ConvolutionalComponent: filters quantised
// with headroom 1, the rest copied; lookahead_ stays 0.
std::unique_ptr<LayerBase> QuantizedConvolution(const ConvolutionalComponent& from);

}  // namespace vela::speech
