// Output layers folded into the affine layer before them: softmax, the
// log-likelihood output (minus the log priors) and the block softmax. They
// alone compute a range of output units on request.
#pragma once

#include <istream>
#include <vector>

#include "speech/affine_layers.h"

namespace vela::speech {

class AffineSoftmax : public AffineTransform {
 public:
  AffineSoftmax() = default;
  explicit AffineSoftmax(const AffineTransform& from) : AffineTransform(from) {}
  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  int32_t typeId() const override { return 11; }
  const char* className() const override { return "AffineSoftmax"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<AffineSoftmax>(*this); }
};

class AffineLogSoftmax : public AffineTransform {
 public:
  Matrix log_prior_;  // one per output unit, filled by the prior loader
  bool use_real_prob_ = false;
  bool use_prior_ = true;

  AffineLogSoftmax() = default;
  explicit AffineLogSoftmax(const AffineTransform& from) : AffineTransform(from) {}

  // The counts list after "[" up to "]": log_prior_(i) = ln(count i / sum).
  void readPriors(std::istream& is);

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  void forwardPropRange(const Matrix& in, Matrix& out, uint64_t start, uint64_t count,
                        BufferList* list) const override;
  int32_t typeId() const override { return 4; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "AffineLogSoftmax"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<AffineLogSoftmax>(*this); }
  void validate(size_t index) const override;
};

class AffineLogSoftmaxFloat16 : public AffineTransformFloat16 {
 public:
  Matrix log_prior_;
  bool use_real_prob_ = false;
  bool use_prior_ = true;

  void forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const override;
  void forwardPropRange(const Int16Matrix& in, Matrix& out, uint64_t start, uint64_t count,
                        BufferList* list) const override;
  int32_t typeId() const override { return 4; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "AffineLogSoftmaxFloat16"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<AffineLogSoftmaxFloat16>(*this); }
  void validate(size_t index) const override;
};

class BlockSoftmax : public AffineTransform {
 public:
  std::vector<int32_t> block_dims_;
  std::vector<int32_t> block_offsets_;

  BlockSoftmax() = default;
  explicit BlockSoftmax(const AffineTransform& from) : AffineTransform(from) {}

  // The block sizes (an integer vector); their sum must be the output
  // dimension.
  virtual void ReadData(std::istream& is, bool binary);

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  void forwardPropRange(const Matrix& in, Matrix& out, uint64_t start, uint64_t count,
                        BufferList* list) const override;
  int32_t typeId() const override { return 12; }
  const char* className() const override { return "BlockSoftmax"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<BlockSoftmax>(*this); }
};

// ln(sum of exp) of a column in the toolkit's single-precision log-add order.
float LogSumExp(const float* x, uint64_t n);
void SoftmaxColumn(float* x, uint64_t n);
void LogSoftmaxColumn(float* x, uint64_t n);

}  // namespace vela::speech
