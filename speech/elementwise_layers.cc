/*
 * Runs layers that treat every frame column on its own or stack neighbouring ones, and loads,
 * stores and checks their parameters. The rectifier, the vector layers and the normalisation copy
 * the input into the output and then edit that copy, while the time pooling sizes its output
 * itself. None of them uses the buffer list, so a call depends only on its input and the loaded
 * parameters. Each binary reader takes the fields in exactly the order its writer puts them, after
 * the LayerBase part.
 */
#include "speech/elementwise_layers.h"

#include <cmath>
#include <limits>
#include <string>

#include "speech/affine_layers.h"
#include "speech/kaldi_io.h"
#include "speech/toolkit_log.h"

namespace vela::speech {

// ---------------------------------------------------------------------------
// RectifiedLinear

void RectifiedLinear::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  CopyFrom(out, in);
  // The comparison is false for NaN, so NaN passes through: -2, 0.5, NaN becomes 0, 0.5, NaN.
  for (uint64_t t = 0; t < out.cols; ++t)
    for (uint64_t r = 0; r < out.rows; ++r)
      if (out.at(r, t) < 0.0f) out.at(r, t) = 0.0f;
}

void RectifiedLinear::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  writer.WriteInt64(static_cast<int64_t>(input_dim_));
  writer.WriteInt64(static_cast<int64_t>(output_dim_));
}

void RectifiedLinear::readBinary(BinaryReader& reader) {
  LayerBase::readBinary(reader);
  input_dim_ = static_cast<uint64_t>(reader.ReadInt64());
  output_dim_ = static_cast<uint64_t>(reader.ReadInt64());
}

// Only this check compares the two dimensions; forwardProp takes its shape from the input.
void RectifiedLinear::validate(size_t index) const {
  // The output keeps the input's rows: the two dimensions must agree.
  if (output_dim_ != input_dim_) ShapeError(index, *this, "output dimension", input_dim_, output_dim_);
}

// ---------------------------------------------------------------------------
// Rescale, AddShift

void VectorLayer::readKaldiLayerNnet1(std::istream& is) {
  // Peeking leaves the stream untouched, so a record without the coefficient goes straight on to
  // its vector.
  if (is.peek() == '<') {
    ExpectToken(is, true, "<LearnRateCoef>");
    float dropped;
    ReadBasicType(is, true, dropped);
  }
  // vector() resolves to the derived class's matrix, so one reader fills either layer.
  internal::ReadKaldiVector(is, "readKaldiLayerNnet1", "read scale_data_ error", vector());
}

void VectorLayer::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  vector().Write(writer);
}

void VectorLayer::readBinary(BinaryReader& reader) {
  LayerBase::readBinary(reader);
  vector().Read(reader);
}

void VectorLayer::validate(size_t index) const {
  // An empty vector skips the column test, since its column count carries no meaning.
  if (vector().rows && vector().cols != 1) ShapeError(index, *this, "vector columns", 1, vector().cols);
  CheckFinite(index, *this, "vector", vector());
}

namespace {
// The limit is the vector's length. Fewer rows are fine and use the leading values: 3 rows against
// 5 values use values 0 to 2. More rows would index past the vector's end.
void CheckRowsAtMost(const LayerBase& layer, const Matrix& in, uint64_t limit) {
  if (in.rows > limit)
    SPEECH_FAIL("forwardProp", layer.className() << " of " << limit << " values fed " << in.rows << " rows");
}
}  // namespace

void Rescale::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  CheckRowsAtMost(*this, in, scale_data_.rows);
  CopyFrom(out, in);
  for (uint64_t t = 0; t < out.cols; ++t)
    for (uint64_t r = 0; r < out.rows; ++r) out.at(r, t) = out.at(r, t) * scale_data_.at(r, 0);
}

void AddShift::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  CheckRowsAtMost(*this, in, shift_data_.rows);
  CopyFrom(out, in);
  for (uint64_t t = 0; t < out.cols; ++t)
    for (uint64_t r = 0; r < out.rows; ++r) out.at(r, t) = out.at(r, t) + shift_data_.at(r, 0);
}

// ---------------------------------------------------------------------------
// Normalization

namespace {

// The values up to "]", one character consumed after each; a list that ends
// or holds something else than a number stops with an Error.
std::vector<float> ReadValueList(std::istream& is, const char* section) {
  std::vector<float> values;
  // The closing bracket is only peeked at and stays in the stream for ReadSection to consume.
  while (is.peek() != ']') {
    if (is.peek() == std::char_traits<char>::eof())
      SPEECH_FAIL("readKaldiLayerNnet1", "the " << section << " list ends before \"]\" after " << values.size()
                                                << " values");
    float v;
    is >> v;
    if (is.fail()) SPEECH_FAIL("readKaldiLayerNnet1", "value " << values.size() << " of the " << section << " list is not a number");
    values.push_back(v);
    // Drops the one separator after a value. The last value needs exactly one too: in "1 2 ]" the
    // space after 2 goes here and the next peek sees the bracket.
    is.get();
  }
  return values;
}

// One section: its token, two dimensions (and a learning-rate coefficient
// for the shift and scale), "[", values, "]".
bool ReadSection(std::istream& is, const char* token, bool learn_rate, std::vector<float>& values) {
  is >> std::ws;
  // Nothing but whitespace is consumed here, and values stays empty. The caller ignores the result
  // and relies on its closing token check to stop on such input.
  if (is.peek() != '<') return false;
  ExpectToken(is, false, token);
  int32_t dropped;
  // Both dimensions are dropped; the number of listed values alone sets the length.
  ReadBasicType(is, false, dropped);
  ReadBasicType(is, false, dropped);
  if (learn_rate) {
    is >> std::ws;
    ExpectToken(is, false, "<LearnRateCoef>");
    ReadBasicType(is, false, dropped);
  }
  is >> std::ws;
  if (is.get() == '[') values = ReadValueList(is, token);
  // Takes the bracket that ReadValueList left behind.
  is.get();
  is >> std::ws;
  return true;
}

}  // namespace

// The sections must come in this order, because ReadSection expects one given token whenever it
// sees a "<".
void Normalization::readKaldiLayerNnet1(std::istream& is) {
  std::vector<float> offsets, shifts, scales;
  ReadSection(is, "<Splice>", false, offsets);
  ReadSection(is, "<AddShift>", true, shifts);
  ReadSection(is, "<Rescale>", true, scales);
  std::string token;
  ReadToken(is, false, token);
  if (token != "</Nnet>") SPEECH_FAIL("readKaldiLayerNnet1", ": Expected token " << "/Nnet" << ", got " << token);
  splice_.clear();
  // The negated range test also refuses NaN, and an accepted -2.7 becomes -2.
  for (float v : offsets) {
    // Truncated toward zero; a value outside int32 has no truncation.
    if (!(v > -2147483649.0f && v < 2147483648.0f))
      SPEECH_FAIL("readKaldiLayerNnet1", "splice offset " << v << " is out of range");
    splice_.push_back(static_cast<int32_t>(v));
  }
  // The lists are paired by index below, so their lengths must match.
  if (shifts.size() != scales.size())
    SPEECH_FAIL("readKaldiLayerNnet1", "shift list of " << shifts.size() << " values beside a scale list of "
                                                        << scales.size());
  mean_.Resize(shifts.size(), 1);
  stddev_.Resize(scales.size(), 1);
  // Turns (x + shift) * scale into the (x - mean) / stddev of forwardProp. Shift -3 and scale 0.5
  // give mean 3 and stddev 2, so an input of 7 yields 2 either way. A zero scale gives an infinite
  // stddev_, which is left to the finite check in validate.
  for (size_t i = 0; i < shifts.size(); ++i) {
    mean_.at(i, 0) = 0.0f - shifts[i];
    stddev_.at(i, 0) = 1.0f / scales[i];
  }
}

void Normalization::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  // Extra rows are allowed and leave unchanged, because the loop below stops at mean_.rows;
  // splice_ plays no part.
  if (in.rows < mean_.rows)
    SPEECH_FAIL("forwardProp", "Normalization of " << mean_.rows << " values fed " << in.rows << " rows");
  CopyFrom(out, in);
  for (uint64_t t = 0; t < out.cols; ++t)
    for (uint64_t r = 0; r < mean_.rows; ++r) out.at(r, t) = (out.at(r, t) - mean_.at(r, 0)) / stddev_.at(r, 0);
}

void Normalization::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  mean_.Write(writer);
  stddev_.Write(writer);
  writer.WriteInt32(static_cast<int32_t>(splice_.size()));
  for (int32_t v : splice_) writer.WriteInt32(v);
}

void Normalization::readBinary(BinaryReader& reader) {
  LayerBase::readBinary(reader);
  mean_.Read(reader);
  stddev_.Read(reader);
  const int32_t n = reader.ReadInt32();
  // The count is checked against the bytes left before the resize, so a corrupt count does not
  // size the vector.
  CheckCountFits("readBinary", "splice offsets", n, 1, 4, reader.remaining());
  splice_.resize(static_cast<size_t>(n));
  if (n > 0) reader.Read(splice_.data(), static_cast<uint64_t>(n) * 4);
}

void Normalization::validate(size_t index) const {
  // forwardProp loops over mean_.rows and indexes stddev_ with the same row.
  if (stddev_.rows != mean_.rows) ShapeError(index, *this, "stddev_ length", mean_.rows, stddev_.rows);
  CheckFinite(index, *this, "mean_", mean_);
  CheckFinite(index, *this, "stddev_", stddev_);
}

// ---------------------------------------------------------------------------
// TimePoolingSplice

void TimePoolingSplice::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  const uint64_t T = in.cols, R = in.rows, P = pool_size_;
  // Both values are divisors below.
  if (P == 0 || R == 0)
    SPEECH_FAIL("forwardProp", "TimePoolingSplice with pool size " << P << " fed " << R << " rows");
  // Rounds up, so a partial last group still gets a column: 5 frames with pool size 2 give 3
  // columns.
  out.Resize(output_dim_, (T + P - 1) / P);
  for (uint64_t c = 0; c < out.cols; ++c) {
    for (uint64_t r = 0; r < out.rows; ++r) {
      // r / R picks the frame within the group and r % R the row in that frame. With R = 3, P = 2,
      // c = 1 and r = 4, this is frame 3, row 1. Frames past the end read as zero.
      const uint64_t s = c * P + r / R;
      out.at(r, c) = s < T ? in.at(r % R, s) : 0.0f;
    }
  }
}

void TimePoolingSplice::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  writer.WriteInt64(static_cast<int64_t>(input_dim_));
  writer.WriteInt64(static_cast<int64_t>(output_dim_));
  writer.WriteInt64(static_cast<int64_t>(pool_size_));
}

void TimePoolingSplice::readBinary(BinaryReader& reader) {
  LayerBase::readBinary(reader);
  input_dim_ = static_cast<uint64_t>(reader.ReadInt64());
  output_dim_ = static_cast<uint64_t>(reader.ReadInt64());
  pool_size_ = static_cast<uint64_t>(reader.ReadInt64());
}

void TimePoolingSplice::validate(size_t index) const {
  if (pool_size_ == 0) ShapeError(index, *this, "pool size", 1, 0);
  if (input_dim_ == 0) ShapeError(index, *this, "input rows", 1, 0);
}

}  // namespace vela::speech
