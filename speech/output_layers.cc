/*
 * Computes output activations for a net: an affine product followed by a softmax, by a log-softmax
 * with optional prior subtraction, or by a separate softmax for each block of rows. Matrices hold
 * one frame per column and one output per row. forwardProp fills all the rows, while
 * forwardPropRange computes just `count` rows from `start`. The float and 16-bit log-softmax
 * layers share the helpers for priors, stored fields and checks, so both follow the same rules and
 * field order.
 */
#include "speech/output_layers.h"

#include <cmath>
#include <limits>

#include "speech/kaldi_io.h"
#include "speech/kernels.h"
#include "speech/toolkit_log.h"

namespace vela::speech {

// Keeps the larger value in `a` and adds the smaller as log1p(exp(d)) with d <= 0, so exp cannot
// overflow: two inputs of 1000 give about 1000.693. An empty input returns -inf.
float LogSumExp(const float* x, uint64_t n) {
  // ln(2^-23) in single precision: terms below it no longer change the sum.
  constexpr float kMinLogDiff = -15.942385f;
  // The first finite value makes d -inf and simply replaces `a`. A -inf input met while `a` is
  // still -inf makes d NaN, which fails the test below and leaves `a` as it is.
  float a = -std::numeric_limits<float>::infinity();
  for (uint64_t i = 0; i < n; ++i) {
    float d;
    if (x[i] > a) {
      d = a - x[i];
      a = x[i];
    } else {
      d = x[i] - a;
    }
    if (d >= kMinLogDiff) a = a + std::log1p(std::exp(d));
  }
  return a;
}

void SoftmaxColumn(float* x, uint64_t n) {
  // Taken before the loop, because the column is overwritten in place. For {0, 0} it is ln 2,
  // about 0.693, and each value becomes 0.5.
  const float a = LogSumExp(x, n);
  for (uint64_t i = 0; i < n; ++i) x[i] = std::exp(x[i] - a);
}

void LogSoftmaxColumn(float* x, uint64_t n) {
  const float a = LogSumExp(x, n);
  for (uint64_t i = 0; i < n; ++i) x[i] = x[i] - a;
}

namespace {

// Divides by the priors in the log domain. Row 0 of `out` matches row `start` of log_prior, so a
// slice of 50 rows from 100 needs at least 150 priors.
void SubtractPriors(Matrix& out, const Matrix& log_prior, uint64_t start) {
  if (log_prior.rows < start + out.rows)
    SPEECH_FAIL("forwardProp", "log_prior_ of " << log_prior.rows << " values for output rows up to "
                                                << start + out.rows);
  // A prior of 0.25 is stored as about -1.386, so its row rises by 1.386; a prior of -inf turns a
  // finite output into +inf.
  for (uint64_t t = 0; t < out.cols; ++t)
    for (uint64_t r = 0; r < out.rows; ++r) out.at(r, t) -= log_prior.at(start + r, 0);
}

// ReadOutputFields has to read these fields in the same order, as nothing here marks where one
// ends and the next begins.
void WriteOutputFields(BinaryWriter& writer, const Matrix& log_prior, bool use_real_prob, bool use_prior) {
  log_prior.Write(writer);
  writer.WriteByte(use_real_prob ? 1 : 0);
  writer.WriteByte(use_prior ? 1 : 0);
}

void ReadOutputFields(BinaryReader& reader, Matrix& log_prior, bool& use_real_prob, bool& use_prior) {
  log_prior.Read(reader);
  use_real_prob = reader.ReadByte() != 0;
  use_prior = reader.ReadByte() != 0;
}

void ValidateOutput(size_t index, const LayerBase& layer, const Matrix& log_prior) {
  // An empty prior is valid; the forward passes then skip the subtraction even with use_prior_
  // set.
  if (log_prior.rows * log_prior.cols == 0) return;
  if (log_prior.rows != layer.outputDim()) ShapeError(index, layer, "log_prior_ length", layer.outputDim(), log_prior.rows);
  // A single zero count gives -inf, which stays allowed; NaN does not.
  for (uint64_t r = 0; r < log_prior.rows; ++r)
    if (std::isnan(log_prior.at(r, 0)) || log_prior.at(r, 0) == std::numeric_limits<float>::infinity())
      SPEECH_FAIL("validate", "layer " << index << " (" << layer.className() << "): log_prior_ holds "
                                       << log_prior.at(r, 0) << " at row " << r);
}

}  // namespace

// ---------------------------------------------------------------------------

void AffineSoftmax::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  out.Resize(outputDim(), in.cols);
  Affine(in, out);
  // Each frame is normalised on its own, so its outputs sum to 1.
  for (uint64_t t = 0; t < out.cols; ++t) SoftmaxColumn(out.col(t), out.rows);
}

// Reads counts up to "]", which stays in the stream for the caller. An opening bracket must
// already have been consumed, as it would fail as an integer.
void AffineLogSoftmax::readPriors(std::istream& is) {
  std::vector<int32_t> counts;
  int64_t sum = 0;
  while (is.peek() != ']') {
    if (is.peek() == std::char_traits<char>::eof())
      SPEECH_FAIL("readPriors", "the prior counts end before \"]\" after " << counts.size() << " counts");
    int32_t c;
    is >> c;
    if (is.fail()) SPEECH_FAIL("readPriors", "prior count " << counts.size() << " is not an integer");
    if (c < 0) SPEECH_FAIL("readPriors", "prior count " << counts.size() << " is negative: " << c);
    counts.push_back(c);
    // Takes the one separator after a count so that the loop can see "]". In "3 1 ]" the space
    // after 1 goes here; in "3 1]" the bracket itself would go and the reading would run on.
    is.get();
    sum += c;
  }
  // Also catches an empty list, and keeps the division below from having a zero divisor.
  if (sum == 0) SPEECH_FAIL("readPriors", "the " << counts.size() << " prior counts sum to 0");
  log_prior_.Resize(counts.size(), 1);
  for (size_t i = 0; i < counts.size(); ++i) {
    // Counts 3 and 1 give 0.75 and 0.25, stored as about -0.288 and -1.386. A count of 0 is stored
    // as -inf.
    const float p = static_cast<float>(counts[i]) / static_cast<float>(sum);
    log_prior_.at(i, 0) = static_cast<float>(std::log(static_cast<double>(p)));
  }
}

void AffineLogSoftmax::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  out.Resize(outputDim(), in.cols);
  Affine(in, out);
  // Without use_real_prob_ the raw affine values stay, which differ from the log-probabilities by
  // one constant per frame. The priors come off last, so they do not enter the normalising sum.
  if (use_real_prob_)
    for (uint64_t t = 0; t < out.cols; ++t) LogSoftmaxColumn(out.col(t), out.rows);
  if (use_prior_ && log_prior_.rows * log_prior_.cols != 0) SubtractPriors(out, log_prior_, 0);
}

// Resizes `out` to `count` rows, so output `start` lands in row 0.
void AffineLogSoftmax::forwardPropRange(const Matrix& in, Matrix& out, uint64_t start, uint64_t count,
                                        BufferList*) const {
  CheckInputRows(*this, in.rows, in.cols);
  out.Resize(count, in.cols);
  // Each output's weights form one column, so a range of outputs is a range of weight columns and
  // of bias rows.
  const Matrix W = ColView(weights_, start, count);
  const Matrix b = RowView(bias_, start, count);
  SetColumns(out, b);
  AccumulateProduct(out, W, in);
  // Normalising needs the sum over all outputs, and only `count` of them are computed here.
  if (use_real_prob_) SPEECH_FAIL("forwardPropRange", "use_real_prob_ can only be used in full forwardProp");
  if (use_prior_ && log_prior_.rows * log_prior_.cols != 0) {
    RowView(log_prior_, start, count);
    SubtractPriors(out, log_prior_, start);
  }
}

void AffineLogSoftmax::writeBinary(BinaryWriter& writer) const {
  // The affine part goes first, and readBinary relies on that order.
  AffineTransform::writeBinary(writer);
  WriteOutputFields(writer, log_prior_, use_real_prob_, use_prior_);
}

void AffineLogSoftmax::readBinary(BinaryReader& reader) {
  AffineTransform::readBinary(reader);
  ReadOutputFields(reader, log_prior_, use_real_prob_, use_prior_);
}

void AffineLogSoftmax::validate(size_t index) const {
  AffineTransform::validate(index);
  ValidateOutput(index, *this, log_prior_);
}

// ---------------------------------------------------------------------------

void AffineLogSoftmaxFloat16::forwardProp(const Int16Matrix& in, Matrix& out, BufferList&) const {
  // Input and weights are 16-bit, but the products land in a float matrix, so the steps after
  // Affine are those of the float layer.
  out.Resize(outputDim(), in.cols);
  Affine(in, out);
  if (use_real_prob_)
    for (uint64_t t = 0; t < out.cols; ++t) LogSoftmaxColumn(out.col(t), out.rows);
  if (use_prior_ && log_prior_.rows * log_prior_.cols != 0) SubtractPriors(out, log_prior_, 0);
}

void AffineLogSoftmaxFloat16::forwardPropRange(const Int16Matrix& in, Matrix& out, uint64_t start,
                                               uint64_t count, BufferList*) const {
  CheckInputRows(*this, in.rows, in.cols);
  out.Resize(count, in.cols);
  const Int16Matrix W = ColView(weights_, start, count);
  const Matrix b = RowView(bias_, start, count);
  SetColumns(out, b);
  AccumulateProductInt16Plain(out, W, in);
  if (use_real_prob_) SPEECH_FAIL("forwardPropRange", "use_real_prob_ can only be used in full forwardProp");
  if (use_prior_ && log_prior_.rows * log_prior_.cols != 0) {
    RowView(log_prior_, start, count);
    // The whole prior column is passed with `start` as its offset, because `out` holds only the
    // slice.
    SubtractPriors(out, log_prior_, start);
  }
}

void AffineLogSoftmaxFloat16::writeBinary(BinaryWriter& writer) const {
  AffineTransformFloat16::writeBinary(writer);
  WriteOutputFields(writer, log_prior_, use_real_prob_, use_prior_);
}

void AffineLogSoftmaxFloat16::readBinary(BinaryReader& reader) {
  AffineTransformFloat16::readBinary(reader);
  ReadOutputFields(reader, log_prior_, use_real_prob_, use_prior_);
}

void AffineLogSoftmaxFloat16::validate(size_t index) const {
  AffineTransformFloat16::validate(index);
  ValidateOutput(index, *this, log_prior_);
}

// ---------------------------------------------------------------------------

void BlockSoftmax::ReadData(std::istream& is, bool binary) {
  ReadIntegerVector(is, binary, block_dims_);
  block_offsets_.resize(block_dims_.size() + 1, 0);
  int64_t total = block_offsets_[0];
  for (size_t i = 0; i < block_dims_.size(); ++i) {
    if (block_dims_[i] < 0) SPEECH_FAIL("ReadData", "block " << i << " has the negative size " << block_dims_[i]);
    total += block_dims_[i];
    // Tested in 64 bits before the narrowing below, so a stored offset cannot wrap.
    if (total > std::numeric_limits<int32_t>::max())
      SPEECH_FAIL("ReadData", "sum of each block dim is not equal to output dim");
    block_offsets_[i + 1] = static_cast<int32_t>(total);
  }
  if (static_cast<int64_t>(outputDim()) != block_offsets_.back())
    SPEECH_FAIL("ReadData", "sum of each block dim is not equal to output dim");
}

void BlockSoftmax::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  // Sized once for all blocks, since forwardPropRange writes into `out` without resizing it.
  out.Resize(outputDim(), in.cols);
  for (size_t i = 0; i < block_dims_.size(); ++i)
    forwardPropRange(in, out, static_cast<uint64_t>(block_offsets_[i]), static_cast<uint64_t>(block_dims_[i]),
                     nullptr);
}

// Unlike the log-softmax layers, this writes to rows `start` onward of a full-size `out`, which
// the caller must have sized. The softmax covers just the given rows, so the range should be one
// whole block for its outputs to sum to 1 as a block.
void BlockSoftmax::forwardPropRange(const Matrix& in, Matrix& out, uint64_t start, uint64_t count,
                                    BufferList*) const {
  CheckInputRows(*this, in.rows, in.cols);
  // A view onto the rows of `out`: results written to `o` are not copied back afterwards.
  Matrix o = RowView(out, start, count);
  const Matrix W = ColView(weights_, start, count);
  const Matrix b = RowView(bias_, start, count);
  SetColumns(o, b);
  AccumulateProduct(o, W, in);
  for (uint64_t t = 0; t < o.cols; ++t) SoftmaxColumn(o.col(t), o.rows);
}

}  // namespace vela::speech
