// The layers of a recurrent language model: LmRecurrentInput and
// LmAffineExpOutput load, hold and write their records, but the runtime
// cannot evaluate them (forwardProp is an Error) and the 16-bit pass
// refuses them.
#pragma once

#include <istream>

#include "speech/layer_base.h"

namespace vela::speech {

class LmRecurrentInput : public LayerBase {
 public:
  // Both held transposed: rows = Kaldi rows, column c = Kaldi column c.
  Matrix input_weights_;
  Matrix recurrent_weights_;
  Matrix recurrent_bias_;  // one column

  // Options ("<MaxNorm>", "<ClipGradient>", "<LearnRateCoef>" with a float,
  // "<Activation>" with an integer, any other token skipped), the two
  // matrices, the bias.
  void ReadKaldiLayerNnet1(std::istream& is);

  // One entry: a ring of no capacity (the state the model would keep),
  // which also serves as the runner's carry ring.
  void createBuffers(BufferList& list) const override;
  // Entry 0 takes the bias's shape, the bias in every column.
  void resetState(BufferList& list) const override;
  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t inputDim() const override { return input_weights_.rows; }
  uint64_t outputDim() const override { return recurrent_weights_.cols; }
  int32_t typeId() const override { return 21; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "LmRecurrentInput"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<LmRecurrentInput>(*this); }
  void validate(size_t index) const override;
};

class LmAffineExpOutput : public LayerBase {
 public:
  Matrix affine_weights_;  // column i: Kaldi row i
  Matrix affine_bias_;

  // Options ("<MaxNorm>", "<VrNorm>", "<ClipGradient>", "<LearnRateCoef>",
  // "<BiasLearnRateCoef>" with a float, "<Activation>" with an integer, any
  // other token skipped), the matrix, the bias.
  void ReadKaldiLayerNnet1(std::istream& is);

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t inputDim() const override { return affine_weights_.rows; }
  uint64_t outputDim() const override { return 1; }
  int32_t typeId() const override { return 22; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "LmAffineExpOutput"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<LmAffineExpOutput>(*this); }
  void validate(size_t index) const override;
};

}  // namespace vela::speech
