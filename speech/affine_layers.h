// Affine layers: every output unit a weighted sum of the input frame plus a
// bias, optionally followed by a sigmoid or a rectifier (fused by the
// loader), in float and in 16-bit weights.
#pragma once

#include <istream>

#include "speech/layer_base.h"

namespace vela::speech {

class AffineTransform : public LayerBase {
 public:
  Matrix weights_;  // rows = input dimension; column j: the weights of unit j
  Matrix bias_;     // rows = output dimension, 1 column

  // The Kaldi records of "AffineTransform" and of "LinearTransform" (no
  // bias: a zero bias of the output dimension), read after the token and
  // its two dimensions.
  void ReadKaldiLayerNnet1(std::istream& is);
  void ReadKaldiNoBiasLayerNnet1(std::istream& is);

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t inputDim() const override { return weights_.rows; }
  uint64_t outputDim() const override { return weights_.cols; }
  int32_t typeId() const override { return 1; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "AffineTransform"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<AffineTransform>(*this); }
  void validate(size_t index) const override;

 protected:
  // Bias into every column of `out`, then the product with `in`.
  void Affine(const Matrix& in, Matrix& out) const;
};

class AffineSigmoid : public AffineTransform {
 public:
  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  int32_t typeId() const override { return 2; }
  const char* className() const override { return "AffineSigmoid"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<AffineSigmoid>(*this); }
};

class AffineRectifiedLinear : public AffineTransform {
 public:
  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  int32_t typeId() const override { return 3; }
  const char* className() const override { return "AffineRectifiedLinear"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<AffineRectifiedLinear>(*this); }
};

class AffineTransformFloat16 : public LayerBase {
 public:
  Int16Matrix weights_;
  Matrix bias_;

  void forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t inputDim() const override { return weights_.rows; }
  uint64_t outputDim() const override { return weights_.cols; }
  int32_t typeId() const override { return 1; }
  int32_t inputKind() const override { return 1; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "AffineTransformFloat16"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<AffineTransformFloat16>(*this); }
  void validate(size_t index) const override;

 protected:
  void Affine(const Int16Matrix& in, Matrix& out) const;
};

class AffineSigmoidFloat16 : public AffineTransformFloat16 {
 public:
  void forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const override;
  int32_t typeId() const override { return 2; }
  const char* className() const override { return "AffineSigmoidFloat16"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<AffineSigmoidFloat16>(*this); }
};

class AffineRectifiedLinearFloat16 : public AffineTransformFloat16 {
 public:
  void forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const override;
  int32_t typeId() const override { return 3; }
  const char* className() const override { return "AffineRectifiedLinearFloat16"; }
  std::unique_ptr<LayerBase> clone() const override {
    return std::make_unique<AffineRectifiedLinearFloat16>(*this);
  }
};

// The sigmoid of the affine layers: 1 / (1 + expf(-x)), with the exponent
// held at expf(88.722008) below -88.722008.
float Sigmoid(float x);

// Refuses an input with columns whose rows are not the layer's input
// dimension (the product would read past its weight columns).
void CheckInputRows(const LayerBase& layer, uint64_t rows, uint64_t cols);

// Every column of `out` set to the single column `v` (its first out.rows
// values).
void SetColumns(Matrix& out, const Matrix& v);

namespace internal {
// The Kaldi "FM" matrix (after its token check) into `m`: R rows of C
// values become R columns of C. `function` and the three lines name the
// reporting reader.
void ReadKaldiMatrix(std::istream& is, const char* function, Matrix& m, const char* read_error = "read matrix error");
// The Kaldi "FV" vector into a one-column matrix.
void ReadKaldiVector(std::istream& is, const char* function, const char* read_error, Matrix& v);
}  // namespace internal

}  // namespace vela::speech
