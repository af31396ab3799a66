#include "speech/affine_layers.h"

#include <cmath>
#include <cstring>
#include <string>

#include "speech/kaldi_io.h"
#include "speech/kernels.h"
#include "speech/toolkit_log.h"

namespace vela::speech {

float Sigmoid(float x) {
  constexpr float kLimit = 88.722008f;
  const float e = x < -kLimit ? std::exp(kLimit) : std::exp(-x);
  return 1.0f / (1.0f + e);
}

void SetColumns(Matrix& out, const Matrix& v) {
  if (out.cols && v.rows < out.rows)
    SPEECH_FAIL("SetColumns", "a column of " << v.rows << " values for " << out.rows << " rows");
  for (uint64_t c = 0; c < out.cols; ++c) std::memcpy(out.col(c), v.data, out.rows * sizeof(float));
}

namespace internal {

void ReadKaldiMatrix(std::istream& is, const char* function, Matrix& m, const char* read_error) {
  if (is.peek() != 'F') SPEECH_FAIL(function, "Only unmcompressed matrix supported");
  std::string token;
  ReadToken(is, true, token);
  if (token != "FM") SPEECH_FAIL(function, ": Expected token " << "FM" << ", got " << token);
  int32_t rows = 0, cols = 0;
  ReadBasicType(is, true, rows);
  ReadBasicType(is, true, cols);
  CheckCountFits(function, "Kaldi matrix", rows, cols < 0 ? 0 : static_cast<uint64_t>(cols), 4,
                 StreamBytesLeft(is));
  if (cols < 0) SPEECH_FAIL(function, "Kaldi matrix column count " << cols << " is negative");
  m.Resize(static_cast<uint64_t>(cols), static_cast<uint64_t>(rows));
  // Rows of no value read nothing: a count of them costs no time.
  for (int32_t i = 0; cols > 0 && i < rows; ++i) {
    is.read(reinterpret_cast<char*>(m.col(i)), static_cast<std::streamsize>(cols) * 4);
    if (is.fail()) SPEECH_FAIL(function, read_error);
  }
}

void ReadKaldiVector(std::istream& is, const char* function, const char* read_error, Matrix& v) {
  if (is.peek() != 'F') SPEECH_FAIL(function, "Only unmcompressed vector supported");
  std::string token;
  ReadToken(is, true, token);
  if (token != "FV") SPEECH_FAIL(function, ": Expected token " << "FV" << ", got " << token);
  int32_t n = 0;
  ReadBasicType(is, true, n);
  CheckCountFits(function, "Kaldi vector", n, 1, 4, StreamBytesLeft(is));
  v.Resize(static_cast<uint64_t>(n), 1);
  if (n > 0) is.read(reinterpret_cast<char*>(v.data), static_cast<std::streamsize>(n) * 4);
  if (is.fail()) SPEECH_FAIL(function, read_error);
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Float classes

void AffineTransform::ReadKaldiLayerNnet1(std::istream& is) {
  float dropped;
  if (is.peek() == '<') {
    ExpectToken(is, true, "<LearnRateCoef>");
    ReadBasicType(is, true, dropped);
    ExpectToken(is, true, "<BiasLearnRateCoef>");
    ReadBasicType(is, true, dropped);
  }
  while (is.peek() == '<') {
    std::string token;
    ReadToken(is, true, token);
    if (token == "<MaxNorm>" || token == "<clip_gradient>") ReadBasicType(is, true, dropped);
  }
  internal::ReadKaldiMatrix(is, "ReadKaldiLayerNnet1", weights_);
  internal::ReadKaldiVector(is, "ReadKaldiLayerNnet1", "read bias error", bias_);
}

void AffineTransform::ReadKaldiNoBiasLayerNnet1(std::istream& is) {
  float dropped;
  while (is.peek() == '<') {
    std::string token;
    ReadToken(is, true, token);
    if (token == "<LearnRateCoef>" || token == "<BiasLearnRateCoef>" || token == "<MaxNorm>" ||
        token == "<clip_gradient>")
      ReadBasicType(is, true, dropped);
  }
  internal::ReadKaldiMatrix(is, "ReadKaldiNoBiasLayerNnet1", weights_);
  bias_.Resize(weights_.cols, 1);
  for (uint64_t r = 0; r < bias_.rows; ++r) bias_.at(r, 0) = 0.0f;
}

void CheckInputRows(const LayerBase& layer, uint64_t rows, uint64_t cols) {
  if (cols != 0 && rows != layer.inputDim())
    SPEECH_FAIL("forwardProp", layer.className() << " of input dimension " << layer.inputDim() << " fed " << rows
                                                 << " rows");
}

void AffineTransform::Affine(const Matrix& in, Matrix& out) const {
  CheckInputRows(*this, in.rows, in.cols);
  SetColumns(out, bias_);
  AccumulateProduct(out, weights_, in);
}

namespace {

// The reuse of the carry ring shared by the plain and the rectified affine
// layers: out's first n columns are the ring's newest n, and the views of
// the columns after them are returned for computing.
template <typename In>
uint64_t ReuseCarry(const LayerBase& layer, const In& in, Matrix& out, BufferList& list) {
  const uint64_t T = in.cols;
  out.Resize(layer.outputDim(), T);
  FrameQueue& ring = CarryRing(list);
  const uint64_t n = std::min<uint64_t>(ring.count, T);
  if (n > 0 && ring.rows != out.rows)
    SPEECH_FAIL("forwardProp", "carry ring of " << ring.rows << " rows beside an output of " << out.rows);
  for (uint64_t i = 0; i < n; ++i) std::memcpy(out.col(i), ring.Frame(ring.count - n + i), out.rows * sizeof(float));
  return n;
}

void Rectify(Matrix& m) {
  for (uint64_t c = 0; c < m.cols; ++c)
    for (uint64_t r = 0; r < m.rows; ++r)
      if (m.at(r, c) < 0.0f) m.at(r, c) = 0.0f;
}

void ApplySigmoid(Matrix& m) {
  for (uint64_t c = 0; c < m.cols; ++c)
    for (uint64_t r = 0; r < m.rows; ++r) m.at(r, c) = Sigmoid(m.at(r, c));
}

}  // namespace

void AffineTransform::forwardProp(const Matrix& in, Matrix& out, BufferList& list) const {
  const uint64_t n = ReuseCarry(*this, in, out, list);
  Matrix o = ColView(out, n, in.cols - n);
  Affine(ColView(in, n, in.cols - n), o);
}

void AffineRectifiedLinear::forwardProp(const Matrix& in, Matrix& out, BufferList& list) const {
  const uint64_t n = ReuseCarry(*this, in, out, list);
  Matrix o = ColView(out, n, in.cols - n);
  Affine(ColView(in, n, in.cols - n), o);
  Rectify(o);
}

void AffineSigmoid::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  out.Resize(outputDim(), in.cols);
  Affine(in, out);
  ApplySigmoid(out);
}

void AffineTransform::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  weights_.Write(writer);
  bias_.Write(writer);
}

void AffineTransform::readBinary(BinaryReader& reader) {
  LayerBase::readBinary(reader);
  weights_.Read(reader);
  bias_.Read(reader);
}

void AffineTransform::validate(size_t index) const {
  if (bias_.rows != weights_.cols) ShapeError(index, *this, "bias length", weights_.cols, bias_.rows);
  if (bias_.rows && bias_.cols != 1) ShapeError(index, *this, "bias columns", 1, bias_.cols);
  CheckFinite(index, *this, "weights", weights_);
  CheckFinite(index, *this, "bias", bias_);
}

// ---------------------------------------------------------------------------
// 16-bit classes

void AffineTransformFloat16::Affine(const Int16Matrix& in, Matrix& out) const {
  CheckInputRows(*this, in.rows, in.cols);
  SetColumns(out, bias_);
  AccumulateProductInt16(out, weights_, in);
}

void AffineTransformFloat16::forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const {
  const uint64_t n = ReuseCarry(*this, in, out, list);
  Matrix o = ColView(out, n, in.cols - n);
  Affine(ColView(in, n, in.cols - n), o);
}

void AffineRectifiedLinearFloat16::forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const {
  const uint64_t n = ReuseCarry(*this, in, out, list);
  Matrix o = ColView(out, n, in.cols - n);
  Affine(ColView(in, n, in.cols - n), o);
  Rectify(o);
}

void AffineSigmoidFloat16::forwardProp(const Int16Matrix& in, Matrix& out, BufferList&) const {
  out.Resize(outputDim(), in.cols);
  Affine(in, out);
  ApplySigmoid(out);
}

void AffineTransformFloat16::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  weights_.WriteValues(writer);
  writer.WriteInt32(weights_.range);
  writer.WriteInt32(weights_.scale);
  bias_.Write(writer);
}

void AffineTransformFloat16::readBinary(BinaryReader& reader) {
  LayerBase::readBinary(reader);
  weights_.ReadValues(reader);
  float pair[2];
  ReadInt32Pair(pair, reader);
  weights_.range = pair[0];
  weights_.scale = pair[1];
  bias_.Read(reader);
}

void AffineTransformFloat16::validate(size_t index) const {
  if (bias_.rows != weights_.cols) ShapeError(index, *this, "bias length", weights_.cols, bias_.rows);
  if (bias_.rows && bias_.cols != 1) ShapeError(index, *this, "bias columns", 1, bias_.cols);
  if (!std::isfinite(weights_.scale) || !std::isfinite(weights_.range))
    SPEECH_FAIL("validate", "layer " << index << " (" << className() << "): weight scale " << weights_.scale
                                     << " or range " << weights_.range << " is not finite");
  CheckFinite(index, *this, "bias", bias_);
}

}  // namespace vela::speech
