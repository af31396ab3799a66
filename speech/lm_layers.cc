/*
 * Loads two layer kinds from Kaldi nnet1 streams, moves them to and from binary records, and fails
 * on any attempt to run them forward. A Kaldi read first passes the options through SkipOptions
 * and then takes the matrices and the bias by position. Only the input layer keeps state:
 * createBuffers has to fill the list before resetState can copy the bias into it.
 */
#include "speech/lm_layers.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "speech/affine_layers.h"
#include "speech/kaldi_io.h"
#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

// The option loop of both readers: `floats` take a float, "<Activation>"
// an integer; other tokens are skipped and the loop goes on.
void SkipOptions(std::istream& is, std::initializer_list<const char*> floats) {
  // Matrix and vector headers such as FM and FV do not start with '<', so the first of them ends
  // the loop and stays unread for the matrix reader.
  while (is.peek() == '<') {
    std::string token;
    ReadToken(is, true, token);
    bool is_float = false;
    for (const char* f : floats) is_float = is_float || token == f;
    if (is_float) {
      float dropped;
      ReadBasicType(is, true, dropped);
    } else if (token == "<Activation>") {
      int32_t dropped;
      ReadBasicType(is, true, dropped);
    }
  }
}

// A Kaldi matrix held transposed: rows = Kaldi rows.
void ReadTransposed(std::istream& is, Matrix& m) {
  // The Kaldi reader puts Kaldi row i into column i, so kaldi.at(j, i) is Kaldi element (i, j). A
  // 2 x 3 Kaldi matrix arrives as 3 x 2 and leaves as 2 x 3.
  Matrix kaldi;
  internal::ReadKaldiMatrix(is, "ReadKaldiLayerNnet1", kaldi, "read matrix error");
  m.Resize(kaldi.cols, kaldi.rows);
  for (uint64_t i = 0; i < m.rows; ++i)
    for (uint64_t j = 0; j < m.cols; ++j) m.at(i, j) = kaldi.at(j, i);
}

}  // namespace

// ---------------------------------------------------------------------------
// LmRecurrentInput

void LmRecurrentInput::ReadKaldiLayerNnet1(std::istream& is) {
  SkipOptions(is, {"<MaxNorm>", "<ClipGradient>", "<LearnRateCoef>"});
  ReadTransposed(is, input_weights_);
  ReadTransposed(is, recurrent_weights_);
  internal::ReadKaldiVector(is, "ReadKaldiLayerNnet1", "read bias error", recurrent_bias_);
}

void LmRecurrentInput::createBuffers(BufferList& list) const { list.push_back(new FrameQueue); }

void LmRecurrentInput::resetState(BufferList& list) const {
  // Entry 0 is dereferenced next, so a list that createBuffers has not filled must stop here.
  if (list.empty()) SPEECH_FAIL("resetState", "LmRecurrentInput without its buffer");
  Matrix& state = *list[0];
  state.Resize(recurrent_bias_.rows, recurrent_bias_.cols);
  for (uint64_t c = 0; c < state.cols; ++c) std::memcpy(state.col(c), recurrent_bias_.col(0), state.rows * sizeof(float));
}

void LmRecurrentInput::forwardProp(const Matrix&, Matrix&, BufferList&) const {
  SPEECH_FAIL("forwardProp", "rnnlm input layer not support normal forward prop");
}

// The base part comes first and the matrices follow in the order in which readBinary takes them;
// the two must change together.
void LmRecurrentInput::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  input_weights_.Write(writer);
  recurrent_weights_.Write(writer);
  recurrent_bias_.Write(writer);
}

void LmRecurrentInput::readBinary(BinaryReader& reader) {
  LayerBase::readBinary(reader);
  input_weights_.Read(reader);
  recurrent_weights_.Read(reader);
  recurrent_bias_.Read(reader);
}

void LmRecurrentInput::validate(size_t index) const {
  CheckFinite(index, *this, "input weights", input_weights_);
  CheckFinite(index, *this, "recurrent weights", recurrent_weights_);
  CheckFinite(index, *this, "recurrent bias", recurrent_bias_);
}

// ---------------------------------------------------------------------------
// LmAffineExpOutput

void LmAffineExpOutput::ReadKaldiLayerNnet1(std::istream& is) {
  // The list decides which options have their float consumed: <VrNorm> takes one here, while the
  // input layer would skip the token and leave its value in the stream.
  SkipOptions(is, {"<MaxNorm>", "<VrNorm>", "<ClipGradient>", "<LearnRateCoef>", "<BiasLearnRateCoef>"});
  // Not transposed, unlike the input layer: the rows are Kaldi columns, which is why inputDim() is
  // the row count.
  internal::ReadKaldiMatrix(is, "ReadKaldiLayerNnet1", affine_weights_, "read matrix error");
  internal::ReadKaldiVector(is, "ReadKaldiLayerNnet1", "read bias error", affine_bias_);
}

void LmAffineExpOutput::forwardProp(const Matrix&, Matrix&, BufferList&) const {
  SPEECH_FAIL("forwardProp", "rnnlm output layer not support normal forward prop");
}

void LmAffineExpOutput::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  affine_weights_.Write(writer);
  affine_bias_.Write(writer);
}

void LmAffineExpOutput::readBinary(BinaryReader& reader) {
  LayerBase::readBinary(reader);
  affine_weights_.Read(reader);
  affine_bias_.Read(reader);
}

void LmAffineExpOutput::validate(size_t index) const {
  CheckFinite(index, *this, "weights", affine_weights_);
  CheckFinite(index, *this, "bias", affine_bias_);
}

}  // namespace vela::speech
