// Layers without a weight matrix: the standalone rectifier, per-dimension
// scale and offset, the feature normalisation in front of every net, and the
// frame stacking of time pooling. The 16-bit pass copies them as they are.
#pragma once

#include <istream>
#include <vector>

#include "speech/layer_base.h"

namespace vela::speech {

// Replaces negative values by zero and keeps the input's shape. The dimensions describe the layer
// to its neighbours and to validate; the computation does not read them.
class RectifiedLinear : public LayerBase {
 public:
  uint64_t input_dim_ = 0;
  uint64_t output_dim_ = 0;

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t inputDim() const override { return input_dim_; }
  uint64_t outputDim() const override { return output_dim_; }
  int32_t typeId() const override { return 17; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "RectifiedLinear"; }
  // Copies through the concrete type, so a clone made through a LayerBase pointer keeps the
  // derived fields.
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<RectifiedLinear>(*this); }
  void validate(size_t index) const override;
};

// Rescale (scale_data_) and AddShift (shift_data_) share their reader and
// record; they differ in the operation.
class VectorLayer : public LayerBase {
 public:
  // "<LearnRateCoef>" (optional, dropped), then an "FV" vector.
  void readKaldiLayerNnet1(std::istream& is);
  // The operation works row by row, so input and output dimensions are both the vector's length.
  uint64_t inputDim() const override { return vector().rows; }
  uint64_t outputDim() const override { return vector().rows; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  void validate(size_t index) const override;
  // Matches forwardProp in both derived classes, which accept fewer rows than values but refuse
  // more.
  InputRows inputRows() const override { return InputRows::kAtMost; }

 protected:
  // Gives the shared code access to the derived class's matrix: this overload for the readers, the
  // const one for writing, checking and the dimensions.
  virtual Matrix& vector() = 0;
  virtual const Matrix& vector() const = 0;
};

// Multiplies row r of every frame by value r.
class Rescale : public VectorLayer {
 public:
  // One column, one factor per row; filled by the readers of VectorLayer.
  Matrix scale_data_;
  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  int32_t typeId() const override { return 15; }
  const char* className() const override { return "Rescale"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<Rescale>(*this); }

 protected:
  Matrix& vector() override { return scale_data_; }
  const Matrix& vector() const override { return scale_data_; }
};

// Adds value r to row r of every frame.
class AddShift : public VectorLayer {
 public:
  // One column, one offset per row, added with its sign as stored.
  Matrix shift_data_;
  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  int32_t typeId() const override { return 16; }
  const char* className() const override { return "AddShift"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<AddShift>(*this); }

 protected:
  Matrix& vector() override { return shift_data_; }
  const Matrix& vector() const override { return shift_data_; }
};

// Subtracts a mean and divides by a deviation per row. The text form holds shifts and scales,
// which are converted once on loading; the binary record stores the converted values.
class Normalization : public LayerBase {
 public:
  Matrix mean_;    // the negated shifts
  Matrix stddev_;  // the reciprocal scales
  // Frame offsets from the Splice section, kept and written to the record but not applied by
  // forwardProp.
  std::vector<int32_t> splice_;

  // The feature-transform text after "<Nnet>": the Splice, AddShift and
  // Rescale sections and "</Nnet>".
  void readKaldiLayerNnet1(std::istream& is);

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t inputDim() const override { return mean_.rows; }
  uint64_t outputDim() const override { return mean_.rows; }
  int32_t typeId() const override { return 0; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "Normalization"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<Normalization>(*this); }
  void validate(size_t index) const override;
  // Rows beyond the mean's length are passed on unchanged; fewer rows are refused.
  InputRows inputRows() const override { return InputRows::kAtLeast; }
};

// Stacks each run of pool_size_ frames into one taller frame, padding the last run with zeros, so
// the frame count shrinks by that factor, rounded up.
class TimePoolingSplice : public LayerBase {
 public:
  // Must not be zero for validate, though forwardProp goes by the rows it is actually fed.
  uint64_t input_dim_ = 0;
  // Sets the rows of each output column; input rows times pool_size_ covers a whole run.
  uint64_t output_dim_ = 0;
  // Must be set before use: both forwardProp and validate refuse the default of zero.
  uint64_t pool_size_ = 0;

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t inputDim() const override { return input_dim_; }
  uint64_t outputDim() const override { return output_dim_; }
  int32_t typeId() const override { return 24; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "TimePoolingSplice"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<TimePoolingSplice>(*this); }
  void validate(size_t index) const override;
};

}  // namespace vela::speech
