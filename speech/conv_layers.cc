/*
 * Three layers that read Kaldi records, check their own shapes, run forward and store themselves
 * in binary: patch convolution with float or 16-bit filters, max pooling inside a frame, and a
 * bank of filters along time. A patch convolution first derives its geometry, then gathers all
 * patches of all frames into one matrix, multiplies that by the filters on top of the bias, and
 * copies the results back into frames. The shape rules sit in helpers used by both validate and
 * forwardProp, so the two refuse the same layers with the same text. Readers store the fields
 * without checking how they fit together, so a freshly read layer needs its dimensions set and
 * validate called.
 */
#include "speech/conv_layers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "speech/affine_layers.h"
#include "speech/kaldi_io.h"
#include "speech/kernels.h"
#include "speech/lstm_layers.h"
#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

// The overload pair lets forwardProp be written once for both filter types. The product is added
// to what Y already holds, so Y has to be filled before the call.
void ConvProduct(Matrix& Y, const Matrix& W, const Matrix& X) { AccumulateProduct(Y, W, X); }

void ConvProduct(Matrix& Y, const Int16Matrix& W, const Matrix& X) {
  Int16Matrix q;
  // The last argument is a power of two of headroom: 3 here gives the patches a headroom of 8,
  // where the filters are quantised with 0, a headroom of 1.
  Quantize(q, X, 3);
  AccumulateProductInt16(Y, W, q);
}

// One NaN or infinity among the float filters is enough to answer false; a matrix without values
// passes.
bool FiniteFilters(const Matrix& m) {
  for (uint64_t c = 0; c < m.cols; ++c)
    for (uint64_t r = 0; r < m.rows; ++r)
      if (!std::isfinite(m.at(r, c))) return false;
  return true;
}

// 16-bit integers cannot be NaN or infinite, so the two float factors stored beside them are what
// remains to be tested.
bool FiniteFilters(const Int16Matrix& m) { return std::isfinite(m.scale) && std::isfinite(m.range); }

// The forward pass's checks in order; the text of the first one broken
// ("" when none), the geometry in `g`.
template <typename W>
std::string ConvBreach(const ConvolutionalBase<W>& l, uint64_t in_rows, uint64_t& num_patches, uint64_t& num_splice,
                   uint64_t& filter_dim, uint64_t& num_filters) {
  // The chain stops at the first broken rule, and later branches rely on the earlier ones: nonzero
  // divisors first, then a difference that cannot go below zero. The four outputs are written only
  // once the last branch is reached, so after an earlier breach they keep the caller's values.
  std::ostringstream text;
  // Zero steps and strides divide below; a patch wider than its block
  // would start before it.
  if (l.patch_step_ == 0 || l.patch_stride_ == 0) {
    text << ": patch step " << l.patch_step_ << " and patch stride " << l.patch_stride_ << " must not be 0";
  } else if (l.patch_dim_ > l.patch_stride_) {
    text << ": patch dimension " << l.patch_dim_ << " is above the patch stride " << l.patch_stride_;
  } else if ((l.patch_stride_ - l.patch_dim_) % l.patch_step_ != 0) {
    // The last patch has to end exactly at the block's end. With stride 3, dimension 2 and step 2
    // the remainder is 1, and the layer is refused.
    text << ": (patch_stride_ - patch_dim_) % patch_step_ != 0 " << ": patch_stride_ " << l.patch_stride_
         << "patch_dim_ " << l.patch_dim_ << "patch_step_ " << l.patch_step_;
  } else if (in_rows % l.patch_stride_ != 0) {
    // An input of 0 rows passes this rule as zero whole blocks.
    text << ": input_dim_ % patch_stride_ !=0    " << "input_dim_ " << in_rows << "patch_stride_ " << l.patch_stride_;
  } else if ((l.patch_stride_ - l.patch_dim_) / l.patch_step_ == UINT64_MAX) {
    // The patch count would wrap to 0, a divisor below.
    text << ": " << (l.patch_stride_ - l.patch_dim_) / l.patch_step_ << " patches a block is beyond the patch stride "
         << l.patch_stride_;
  } else {
    // For dimension 2, step 1, stride 3, 6 input rows and 2 outputs: (3 - 2) / 1 + 1 = 2 patches,
    // 6 / 3 = 2 splice blocks, filters of 2 * 2 = 4 values, and 2 / 2 = 1 filter.
    num_patches = (l.patch_stride_ - l.patch_dim_) / l.patch_step_ + 1;
    num_splice = in_rows / l.patch_stride_;
    filter_dim = l.patch_dim_ * num_splice;
    num_filters = l.output_dim_ / num_patches;
    // This remainder is tested before the filter count is compared, because the division above
    // rounds down: 3 outputs over 2 patches would otherwise pass as 1 filter.
    if (l.output_dim_ % num_patches != 0)
      text << ": output_dim_ % num_patches !=0    " << "output_dim_ " << l.output_dim_ << "num_patches "
           << num_patches;
    else if (num_filters != l.weights_.cols)
      text << ": num_filters != weights_.NumCols()    " << "num_filters " << num_filters << "weights_.NumCols() "
           << l.weights_.cols;
    else if (num_filters != l.bias_.rows)
      text << ": num_filters != bias_.Dim()    " << "num_filters " << num_filters << "bias_.Dim() " << l.bias_.rows;
    else if (filter_dim != l.weights_.rows)
      text << ": num_filters != weights_.NumRows()    " << "filter_dim " << filter_dim << "weights_.NumRows() "
           << l.weights_.rows;
  }
  return text.str();
}

}  // namespace

// Turns the first broken rule into an error that names forwardProp and the class; otherwise the
// geometry comes back complete, and the copying steps use it without further tests.
template <typename W>
typename ConvolutionalBase<W>::Geometry ConvolutionalBase<W>::Check(uint64_t in_rows) const {
  Geometry g{};
  const std::string breach = ConvBreach(*this, in_rows, g.num_patches, g.num_splice, g.filter_dim, g.num_filters);
  if (!breach.empty()) SPEECH_FAIL("forwardProp", className() << breach);
  return g;
}

// Applies the forward pass's rules to the declared input_dim_ instead of a real input, then adds
// what those rules leave out: the bias's column count and finite values. The geometry itself is
// dropped.
template <typename W>
void ConvolutionalBase<W>::validate(size_t index) const {
  Geometry g{};
  const std::string breach = ConvBreach(*this, input_dim_, g.num_patches, g.num_splice, g.filter_dim, g.num_filters);
  if (!breach.empty()) SPEECH_FAIL("validate", "layer " << index << " (" << className() << ")" << breach);
  // The shared rules compare just the bias's rows, so a second column would go unnoticed without
  // this. An empty bias, possible when there are 0 filters, is let through.
  if (bias_.rows && bias_.cols != 1) ShapeError(index, *this, "bias columns", 1, bias_.cols);
  if (!FiniteFilters(weights_)) SPEECH_FAIL("validate", "layer " << index << " (" << className() << "): filters not finite");
  CheckFinite(index, *this, "bias", bias_);
}

// Frame (1, 2, 3, 4, 5, 6) with blocks of 3, patch dimension 2 and step 1 gives patch 0 = (1, 2,
// 4, 5) and patch 1 = (2, 3, 5, 6).
template <typename W>
void ConvolutionalBase<W>::Patches(const Matrix& in, const Geometry& g, Matrix& X) const {
  const uint64_t T = in.cols;
  // The copies below fill the whole matrix: num_splice pieces of patch_dim_ values make up the
  // filter_dim rows of a column.
  X.Resize(g.filter_dim, g.num_patches * T);
  for (uint64_t p = 0; p < g.num_patches; ++p)
    for (uint64_t s = 0; s < g.num_splice; ++s)
      for (uint64_t t = 0; t < T; ++t)
        std::memcpy(X.col(p * T + t) + s * patch_dim_, in.col(t) + p * patch_step_ + s * patch_stride_,
                    patch_dim_ * sizeof(float));
}

// Undoes the column order set by Patches: with 10 filters, patch 2 of frame t comes from column 2
// * T + t and lands in rows 20 to 29 of output column t.
template <typename W>
void ConvolutionalBase<W>::Scatter(const Matrix& Y, const Geometry& g, uint64_t T, Matrix& out) const {
  for (uint64_t t = 0; t < T; ++t)
    for (uint64_t p = 0; p < g.num_patches; ++p)
      std::memcpy(out.col(t) + p * g.num_filters, Y.col(p * T + t), g.num_filters * sizeof(float));
}

template <typename W>
void ConvolutionalBase<W>::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  const uint64_t T = in.cols;
  // The output takes its new shape before the input is checked or read, so in and out have to be
  // separate matrices, and a refused input still leaves out resized.
  out.Resize(outputDim(), T);
  // The rows are not compared with input_dim_ here. With a nonzero patch dimension the filter
  // length settles them: one splice block more or less changes filter_dim, which then no longer
  // equals weights_.rows.
  const Geometry g = Check(in.rows);
  Matrix X, Y(g.num_filters, g.num_patches * T);
  Patches(in, g, X);
  // The bias goes in first because the product accumulates on top of it; filling Y afterwards
  // would wipe out the responses.
  SetColumns(Y, bias_);
  ConvProduct(Y, weights_, X);
  Scatter(Y, g, T, out);
}

// The 16-bit filters write their values, then their range and scale.
template <typename W>
void ConvolutionalBase<W>::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  weights_.Write(writer);
  bias_.Write(writer);
  // The five sizes carry no tags, so their order here is the format and has to stay equal to the
  // list in readBinary.
  for (uint64_t v : {input_dim_, output_dim_, patch_dim_, patch_step_, patch_stride_})
    writer.WriteInt64(static_cast<int64_t>(v));
}

// Takes the fields in the order writeBinary puts them. Shapes are not compared here; that is left
// to validate.
template <typename W>
void ConvolutionalBase<W>::readBinary(BinaryReader& reader) {
  LayerBase::readBinary(reader);
  weights_.Read(reader);
  bias_.Read(reader);
  for (uint64_t* v : {&input_dim_, &output_dim_, &patch_dim_, &patch_step_, &patch_stride_})
    *v = static_cast<uint64_t>(reader.ReadInt64());
}

// The member templates are defined in this source file, so other translation units can link
// against these two instantiations alone; a new filter type needs its own line here.
template class ConvolutionalBase<Matrix>;
template class ConvolutionalBase<Int16Matrix>;

// ---------------------------------------------------------------------------
// ConvolutionalComponent

void ConvolutionalComponent::readKaldiLayerNnet1(std::istream& is) {
  constexpr const char* kFunction = "readKaldiLayerNnet1";
  struct Size {
    const char* tag;
    uint64_t* target;
  } sizes[] = {{"<PatchDim>", &patch_dim_}, {"<PatchStep>", &patch_step_}, {"<PatchStride>", &patch_stride_}};
  // Each tag may be left out, but not moved: a "<" must open the next one.
  for (const Size& s : sizes) {
    // A binary matrix starts with a letter, so "<" tells a tag from the filters. If a tag is there
    // it has to be this one: "<PatchStep>" in first place fails while "<PatchDim>" is expected. An
    // omitted tag leaves its field unchanged.
    if (is.peek() != '<') continue;
    ExpectToken(is, true, s.tag);
    int32_t v = 0;
    ReadBasicType(is, true, v);
    // Tested before the cast, which would turn -12 into a huge unsigned size.
    if (v < 0) SPEECH_FAIL(kFunction, s.tag << " " << v << " is negative");
    *s.target = static_cast<uint64_t>(v);
  }
  // These values play no part in the forward pass, but they have to be read to bring the stream to
  // the filters.
  for (const char* tag : {"<LearnRateCoef>", "<BiasLearnRateCoef>", "<MaxNorm>"}) {
    if (is.peek() != '<') continue;
    ExpectToken(is, true, tag);
    float dropped;
    ReadBasicType(is, true, dropped);
  }
  if (is.peek() == '<') ExpectToken(is, true, "<Filters>");
  // A record row becomes a column here: 10 rows of 24 values give weights_ with 24 rows and 10
  // columns, one filter a column.
  internal::ReadKaldiMatrix(is, kFunction, weights_, "read filters weights");
  if (is.peek() == '<') ExpectToken(is, true, "<Bias>");
  internal::ReadKaldiVector(is, kFunction, "read bias error", bias_);
}




// ---------------------------------------------------------------------------
// ConvolutionalComponentFloat16




// ---------------------------------------------------------------------------
// MaxPoolingComponent

void MaxPoolingComponent::readKaldiLayerNnet1(std::istream& is) {
  struct Size {
    const char* tag;
    uint64_t* target;
  } sizes[] = {{"<PoolSize>", &pool_size_}, {"<PoolStep>", &pool_step_}, {"<PoolStride>", &pool_stride_}};
  for (const Size& s : sizes) {
    // Same rule as for the convolution's tags: they can be dropped from the end on, but not
    // reordered or skipped in the middle.
    if (is.peek() != '<') continue;
    ExpectToken(is, true, s.tag);
    int32_t v = 0;
    ReadBasicType(is, true, v);
    if (v < 0) SPEECH_FAIL("readKaldiLayerNnet1", s.tag << " " << v << " is negative");
    *s.target = static_cast<uint64_t>(v);
  }
}

// Derives the pool count from the declared dimensions, not from a real input. num_pools is written
// in the last branch alone, so callers start it at 0.
std::string MaxPoolingComponent::Breach(uint64_t& num_pools) const {
  std::ostringstream text;
  if (pool_size_ == 0 || pool_step_ == 0 || pool_stride_ == 0) {
    text << ": pool size " << pool_size_ << ", step " << pool_step_ << " and stride " << pool_stride_
         << " must not be 0";
  } else if (input_dim_ / pool_stride_ < pool_size_) {
    // Without this test the unsigned subtraction below would wrap for a pool larger than the
    // frame.
    text << ": " << input_dim_ / pool_stride_ << " input blocks are fewer than the pool size " << pool_size_;
  } else {
    // With 12 inputs, stride 3, size 2 and step 1: 4 blocks, (4 - 2) / 1 + 1 = 3 pools, so 9
    // outputs. Both divisions round down, so an incomplete block or blocks the last step cannot
    // reach are left out of the pools.
    num_pools = (input_dim_ / pool_stride_ - pool_size_) / pool_step_ + 1;
    if (output_dim_ != num_pools * pool_stride_)
      text << ": output dimension " << output_dim_ << " is not " << num_pools << " pools of " << pool_stride_;
  }
  return text.str();
}

void MaxPoolingComponent::validate(size_t index) const {
  uint64_t num_pools = 0;
  const std::string breach = Breach(num_pools);
  if (!breach.empty()) SPEECH_FAIL("validate", "layer " << index << " (" << className() << ")" << breach);
}

void MaxPoolingComponent::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  const uint64_t T = in.cols;
  out.Resize(output_dim_, T);
  uint64_t num_pools = 0;
  const std::string breach = Breach(num_pools);
  if (!breach.empty()) SPEECH_FAIL("forwardProp", className() << breach);
  // The pool count rests on input_dim_, so the real input must have that many rows before the
  // loops index into it.
  CheckInputRows(*this, in.rows, T);
  for (uint64_t t = 0; t < T; ++t) {
    const float* x = in.col(t);
    float* o = out.col(t);
    for (uint64_t q = 0; q < num_pools; ++q) {
      for (uint64_t k = 0; k < pool_stride_; ++k) {
        // The strict comparison below also passes over NaN inputs, so a pool made up of NaN alone
        // yields this floor.
        float m = -1e20f;
        for (uint64_t r = 0; r < pool_size_; ++r) {
          // With stride 3 and step 1, pool 1, block 1, element 2 reads x[(1 + 1) * 3 + 2] = x[8].
          const float v = x[(q * pool_step_ + r) * pool_stride_ + k];
          if (v > m) m = v;
        }
        o[q * pool_stride_ + k] = m;
      }
    }
  }
}

void MaxPoolingComponent::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  // readBinary lists the same five fields in the same order; the two lists have to change
  // together.
  for (uint64_t v : {input_dim_, output_dim_, pool_size_, pool_step_, pool_stride_})
    writer.WriteInt64(static_cast<int64_t>(v));
}

void MaxPoolingComponent::readBinary(BinaryReader& reader) {
  LayerBase::readBinary(reader);
  for (uint64_t* v : {&input_dim_, &output_dim_, &pool_size_, &pool_step_, &pool_stride_})
    *v = static_cast<uint64_t>(reader.ReadInt64());
}

// ---------------------------------------------------------------------------
// MultiConvolution1d

void MultiConvolution1d::readKaldiLayerNnet1(std::istream& is) {
  constexpr const char* kFunction = "readKaldiLayerNnet1";
  ExpectToken(is, true, "<BatchNum>");
  ReadBasicType(is, true, batch_count_);
  kernels_.clear();
  biases_.clear();
  // A count of zero or below leaves a layer without filters, which validate accepts as zero
  // batches.
  if (batch_count_ <= 0) return;
  // A batch takes more than a byte of the stream.
  CheckCountFits(kFunction, "batches", batch_count_, 1, 1, StreamBytesLeft(is));
  for (int32_t b = 0; b < batch_count_; ++b) {
    int32_t k = 0, c = 0;
    ExpectToken(is, true, "<KernelSize>");
    ReadBasicType(is, true, k);
    ExpectToken(is, true, "<ConstSize>");
    ReadBasicType(is, true, c);
    if (k < 0 || c < 0) SPEECH_FAIL(kFunction, "kernel size " << k << " or constant size " << c << " is negative");
    // The first letter is looked at before the token is read, so a compressed matrix gets its own
    // message instead of a token mismatch.
    if (is.peek() != 'F') SPEECH_FAIL(kFunction, "Only unmcompressed matrix supported");
    std::string token;
    ReadToken(is, true, token);
    if (token != "FM") SPEECH_FAIL(kFunction, ": Expected token " << "FM" << ", got " << token);
    int32_t filters = 0, cols = 0;
    ReadBasicType(is, true, filters);
    ReadBasicType(is, true, cols);
    // The product is formed in 64 bits, since two large 32-bit sizes could overflow.
    if (static_cast<int64_t>(cols) != static_cast<int64_t>(k) * c)
      SPEECH_FAIL(kFunction, "filters of " << cols << " values for a kernel size " << k << " and constant size " << c);
    // Filters of no value still take a matrix each: their count is bounded
    // as if they held one value.
    CheckCountFits(kFunction, "filters", filters, std::max<uint64_t>(1, static_cast<uint64_t>(k) * static_cast<uint64_t>(c)),
                   4, StreamBytesLeft(is));
    std::vector<Matrix> batch;
    for (int32_t f = 0; f < filters; ++f) {
      Matrix m(static_cast<uint64_t>(c), static_cast<uint64_t>(k));
      for (int32_t j = 0; j < k && c > 0; ++j) {
        // Record block j goes to column k - 1 - j: for 3 taps, block 0 lands in column 2. With the
        // taps turned round, the plain correlation in forwardProp amounts to a convolution.
        is.read(reinterpret_cast<char*>(m.col(static_cast<uint64_t>(k - 1 - j))), static_cast<std::streamsize>(c) * 4);
        if (is.fail()) SPEECH_FAIL(kFunction, "read matrix error");
      }
      batch.push_back(std::move(m));
    }
    Matrix bias;
    internal::ReadKaldiVector(is, kFunction, "read bias error", bias);
    kernels_.push_back(std::move(batch));
    biases_.push_back(std::move(bias));
  }
}

// The first filter speaks for the whole layer; validate makes sure the others have as many rows.
uint64_t MultiConvolution1d::inputDim() const {
  return kernels_.empty() || kernels_[0].empty() ? 0 : kernels_[0][0].rows;
}

uint64_t MultiConvolution1d::outputDim() const {
  uint64_t n = 0;
  for (const auto& batch : kernels_) n += batch.size();
  return n;
}

void MultiConvolution1d::forwardProp(const Matrix& in, Matrix& out, BufferList&) const {
  // The output is one column however many frames come in, since each filter keeps just its largest
  // response over time.
  out.Resize(outputDim(), 1);
  const uint64_t T = in.cols;
  // Runs on across batches, so batch 1's first output follows batch 0's last.
  uint64_t g = 0;
  for (size_t b = 0; b < kernels_.size(); ++b) {
    const std::vector<Matrix>& filters = kernels_[b];
    // A bias longer than the filter list passes here, while validate asks for equal lengths.
    if (filters.empty() || biases_.size() <= b || biases_[b].rows < filters.size())
      SPEECH_FAIL("forwardProp", "batch " << b << " of " << filters.size() << " filters and "
                                          << (biases_.size() > b ? biases_[b].rows : 0) << " bias values");
    const int32_t pad = static_cast<int32_t>(filters[0].cols) - 1;
    // Padding: the input between pad zero columns on each side.
    if (pad < 0) SPEECH_FAIL("Padding", "Padding, left_col & right_col must be positive");
    const uint64_t p = static_cast<uint64_t>(pad);
    Matrix padded(in.rows, T + 2 * p);
    for (uint64_t t = 0; t < T; ++t) std::memcpy(padded.col(p + t), in.col(t), in.rows * sizeof(float));
    // The number of positions is T + 2p + 1 - K = T + K - 1: 5 frames and 3 taps give 7. It is
    // taken from the first filter, so a filter with another tap count is refused below.
    Matrix v(padded.cols + 1 - filters[0].cols, 1);
    for (size_t f = 0; f < filters.size(); ++f) {
      const Matrix& w = filters[f];
      // Convolution1d: the valid correlation of the padded block with the filter.
      if (w.rows != padded.rows)
        SPEECH_FAIL("Convolution1d", "dimension mismatch " << padded.rows << " vs " << w.rows);
      if (padded.cols + 1 < w.cols || padded.cols - w.cols + 1 != v.rows || (v.rows && v.cols != 1))
        SPEECH_FAIL("Convolution1d", "dimension wrong " << v.rows << " : " << v.cols);
      // Any finite first response replaces this. It remains when there is no position at all, as
      // with 0 frames and a single tap.
      float m = -INFINITY;
      for (uint64_t i = 0; i < v.rows; ++i) {
        float total = 0.0f;
        for (uint64_t j = 0; j < w.cols; ++j) {
          const float* a = w.col(j);
          const float* x = padded.col(i + j);
          float s = 0.0f;
          for (uint64_t r = 0; r < w.rows; ++r) s += a[r] * x[r];
          total += s;
        }
        v.at(i, 0) = total;
        if (total > m) m = total;
      }
      out.at(g++, 0) = biases_[b].at(f, 0) + m;
    }
  }
  // tanh comes after the bias has been added, in one pass over the finished column.
  for (uint64_t r = 0; r < out.rows; ++r) out.at(r, 0) = LstmTanh(out.at(r, 0));
}

void MultiConvolution1d::writeBinary(BinaryWriter& writer) const {
  LayerBase::writeBinary(writer);
  writer.WriteInt32(batch_count_);
}

void MultiConvolution1d::readBinary(BinaryReader& reader) {
  LayerBase::readBinary(reader);
  batch_count_ = reader.ReadInt32();
  // Filters from before the read are dropped, as the record brings none to match the new count.
  kernels_.clear();
  biases_.clear();
}

void MultiConvolution1d::validate(size_t index) const {
  // A negative count stands for no batches, as in the Kaldi reader.
  const uint64_t batches = batch_count_ > 0 ? static_cast<uint64_t>(batch_count_) : 0;
  if (kernels_.size() != batches) ShapeError(index, *this, "filter batches", batches, kernels_.size());
  if (biases_.size() != kernels_.size()) ShapeError(index, *this, "bias vectors", kernels_.size(), biases_.size());
  for (size_t b = 0; b < kernels_.size(); ++b) {
    const std::vector<Matrix>& filters = kernels_[b];
    // This and the next test come before the loop, which compares against filters[0]. Tap counts
    // may differ from batch to batch, but not inside one.
    if (filters.empty()) ShapeError(index, *this, "filters of a batch", 1, 0);
    if (filters[0].cols == 0) ShapeError(index, *this, "kernel size", 1, 0);
    for (const Matrix& w : filters) {
      if (w.rows != inputDim()) ShapeError(index, *this, "filter rows", inputDim(), w.rows);
      if (w.cols != filters[0].cols) ShapeError(index, *this, "filter taps", filters[0].cols, w.cols);
      CheckFinite(index, *this, "filter", w);
    }
    if (biases_[b].rows != filters.size()) ShapeError(index, *this, "bias length", filters.size(), biases_[b].rows);
    CheckFinite(index, *this, "bias", biases_[b]);
  }
}

// ---------------------------------------------------------------------------
// The 16-bit pass

std::unique_ptr<LayerBase> QuantizedConvolution(const ConvolutionalComponent& from) {
  auto to = std::make_unique<ConvolutionalComponentFloat16>();
  // A headroom of 1 uses the full 16-bit range: with a largest magnitude of 1, -1.0 becomes -32768
  // and 1.0 is limited to 32767.
  Quantize(to->weights_, from.weights_, 0);
  // The bias stays in float because the 16-bit product is added to a float matrix that already
  // holds it.
  to->bias_ = from.bias_;
  to->input_dim_ = from.input_dim_;
  to->output_dim_ = from.output_dim_;
  to->patch_dim_ = from.patch_dim_;
  to->patch_step_ = from.patch_step_;
  to->patch_stride_ = from.patch_stride_;
  // The fields are copied one by one between two unrelated classes, so a field added to the base
  // has to be added here too.
  to->per_chunk_ = from.per_chunk_;
  return to;
}

}  // namespace vela::speech
