/*
 * Computes the memory layer's output one window at a time, in float or from 16-bit values. Both
 * forward passes follow one sequence: Carry sizes the output and copies in columns computed
 * earlier, the tap loops fill the rest, and UpdateHistory then stores the frames that the next
 * window sees as its past. State between windows sits in the BufferList, history ring in slot 0
 * and carry ring in slot 1, so a pass leaves the layer object unchanged. The tap loops rely on
 * orders, strides and filter shapes agreeing, which the loading and validating code checks.
 */
#include "speech/fsmn_layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "speech/affine_layers.h"
#include "speech/kaldi_io.h"
#include "speech/kernels.h"
#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

// One 16-bit column quantised on its own: the history taps of FsmnFloat16.
float QuantizeColumn(const float* x, uint64_t n, int16_t* q) {
  // The peak magnitude sets the scale. With a peak of 1 the scale is 1 / 32767.5, so 0.5 becomes
  // 16383.75 and rounds to 16384. std::max keeps m when compared with NaN, so a NaN does not
  // disturb the peak.
  float m = 0.0f;
  for (uint64_t d = 0; d < n; ++d) {
    m = std::max(m, x[d]);
    m = std::max(m, -x[d]);
  }
  const float scale = m / 32767.5f;
  // A peak of 0 gives scale 0, whose inverse would be infinite; zeros with scale 0 still multiply
  // out to 0.
  if (m == 0.0f) {
    std::fill(q, q + n, int16_t{0});
    return scale;
  }
  const float inv = 1.0f / scale;
  for (uint64_t d = 0; d < n; ++d) {
    const float v = std::roundf(x[d] * inv);
    // The positive peak can round up to 32768, one more than int16_t holds, hence the clamp. NaN
    // would pass through the clamp, and converting it to an integer is undefined, so it becomes 0
    // first.
    q[d] = std::isnan(v) ? 0 : static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
  return scale;
}

}  // namespace

namespace internal {

void CheckTaps(const char* function, const char* what, int64_t order, int64_t stride, uint64_t justified) {
  // The sign test has to come first: the stride is cast to unsigned below, where -1 would turn
  // into a huge count.
  if (order < 0 || stride < 0) SPEECH_FAIL(function, what << " order " << order << " or stride " << stride << " is negative");
  // The history and the context grow with order × stride: no more than the
  // model's bytes justify.
  CheckCountFits(function, what, order, static_cast<uint64_t>(stride), 1, justified);
}

}  // namespace internal

using internal::CheckTaps;

// ---------------------------------------------------------------------------
// FsmnBase

void FsmnBase::createBuffers(BufferList& list) const {
  // Slot order matters: the forward passes cast slot 0 to the history ring without testing its
  // type. The unique_ptr frees the ring should Reserve throw.
  auto history = std::make_unique<FrameQueue>();
  history->Reserve(static_cast<uint64_t>(dim_), static_cast<uint64_t>(left_order_ * left_stride_));
  list.push_back(history.release());
  list.push_back(new FrameQueue);
}

void FsmnBase::resetState(BufferList& list) const {
  // Empties the history and leaves slot 1 as it is. An empty list, or a first slot of another
  // buffer type, is accepted and left alone.
  if (auto* history = list.empty() ? nullptr : dynamic_cast<FrameQueue*>(list[0])) history->Clear();
}

template <typename M>
void FsmnBase::WriteRecord(BinaryWriter& writer, const M& left, const M& right) const {
  LayerBase::writeBinary(writer);
  left.Write(writer);
  right.Write(writer);
  // ReadRecord takes these five values back in the same sequence, so both must change together.
  // hop_ and batch_size_ are not among them; they come from setRunnerValues.
  for (int64_t v : {left_order_, right_order_, left_stride_, right_stride_, dim_}) writer.WriteInt64(v);
}

template <typename M>
void FsmnBase::ReadRecord(BinaryReader& reader, M& left, M& right) {
  LayerBase::readBinary(reader);
  left.Read(reader);
  right.Read(reader);
  // The element type decides the size: a 256 x 20 filter counts 20480 bytes in float and 10240 in
  // 16-bit form.
  const uint64_t left_bytes = left.rows * left.cols * sizeof(*left.data);
  const uint64_t right_bytes = right.rows * right.cols * sizeof(*right.data);
  left_order_ = reader.ReadInt64();
  right_order_ = reader.ReadInt64();
  left_stride_ = reader.ReadInt64();
  right_stride_ = reader.ReadInt64();
  dim_ = reader.ReadInt64();
  // The record's orders come after its filters: each filter's bytes are what
  // justify its taps.
  CheckTaps("readBinary", "left", left_order_, left_stride_, left_bytes);
  CheckTaps("readBinary", "right", right_order_, right_stride_, right_bytes);
  if (dim_ < 0) SPEECH_FAIL("readBinary", "dimension " << dim_ << " is negative");
}

void FsmnBase::ValidateOrders(size_t index, uint64_t left_rows, uint64_t left_cols, uint64_t right_rows,
                              uint64_t right_cols, uint64_t element) const {
  if (left_order_ < 0 || right_order_ < 0 || left_stride_ < 0 || right_stride_ < 0 || dim_ < 0)
    SPEECH_FAIL("validate", "layer " << index << " (" << className() << "): negative order, stride or dimension");
  struct Taps {
    const char* what;
    int64_t order, stride;
    uint64_t bytes;
  } taps[] = {{"left", left_order_, left_stride_, left_rows * left_cols * element},
              {"right", right_order_, right_stride_, right_rows * right_cols * element}};
  // Dividing avoids the overflow that order times stride could reach. For 20480 bytes, stride 1024
  // allows 20 taps and stride 1025 only 19. Stride 0 is left out because it would divide by zero.
  for (const Taps& t : taps)
    if (t.stride != 0 && static_cast<uint64_t>(t.order) > t.bytes / static_cast<uint64_t>(t.stride))
      SPEECH_FAIL("validate", "layer " << index << " (" << className() << "): " << t.what << " taps " << t.order
                                       << " x " << t.stride << " reach beyond the " << t.bytes
                                       << " bytes of their filter");
  // contextFrames narrows this product to int32_t, so a larger one would lose its upper bits.
  if (right_order_ * right_stride_ > INT32_MAX)
    ShapeError(index, *this, "context frames", INT32_MAX, static_cast<uint64_t>(right_order_ * right_stride_));
  // A side without taps may have an empty filter. Spare columns are tolerated since the passes
  // read just the first left_order_ of them, while the rows must match dim_ exactly.
  if (left_order_ > 0) {
    if (left_cols < static_cast<uint64_t>(left_order_))
      ShapeError(index, *this, "left filter columns", static_cast<uint64_t>(left_order_), left_cols);
    if (left_rows != static_cast<uint64_t>(dim_)) ShapeError(index, *this, "left filter rows", dim_, left_rows);
  }
  if (right_order_ > 0) {
    if (right_cols < static_cast<uint64_t>(right_order_))
      ShapeError(index, *this, "right filter columns", static_cast<uint64_t>(right_order_), right_cols);
    if (right_rows != static_cast<uint64_t>(dim_)) ShapeError(index, *this, "right filter rows", dim_, right_rows);
  }
}

uint64_t FsmnBase::Carry(uint64_t rows, uint64_t T, Matrix& out, BufferList& list, uint64_t left_rows,
                         uint64_t right_rows) const {
  // An empty window skips the shape checks and yields an output of zero columns. Otherwise each
  // filter in use needs a row for every input row, because the tap loops run over all output rows.
  if (T && ((left_order_ > 0 && left_rows < rows) || (right_order_ > 0 && right_rows < rows)))
    SPEECH_FAIL("forwardProp", className() << " filters of " << left_rows << " and " << right_rows << " rows fed "
                                           << rows << " rows");
  if (T && rows != static_cast<uint64_t>(dim_))
    SPEECH_FAIL("forwardProp", className() << " of dimension " << dim_ << " fed " << rows << " rows");
  if (list.size() < 2) SPEECH_FAIL("forwardProp", className() << " without its history and carry rings");
  // With T = 30, lookahead_ = 5 and hop_ = 20 the output is 25 columns wide. If the carry ring
  // holds 5 frames, e is 5 and the caller computes columns 5 to 24. The ring is read here but not
  // popped.
  const uint64_t n = std::min<uint64_t>(T, static_cast<uint64_t>(std::max<int64_t>(0, lookahead_ + hop_)));
  out.Resize(rows, n);
  FrameQueue& carry = CarryRing(list);
  const uint64_t e = std::min<uint64_t>(std::min<uint64_t>(carry.count, T), n);
  // Checked only when something is copied, since a new carry ring has had no dimensions reserved.
  // The copy below takes out.rows floats from each ring frame.
  if (e && carry.rows != out.rows)
    SPEECH_FAIL("forwardProp", "carry ring of " << carry.rows << " rows beside an output of " << out.rows);
  for (uint64_t i = 0; i < e; ++i) std::memcpy(out.col(i), carry.Frame(i), out.rows * sizeof(float));
  return e;
}

void FsmnBase::UpdateHistory(const Matrix& frames, uint64_t T, FrameQueue& history) const {
  const uint64_t capacity = static_cast<uint64_t>(left_order_ * left_stride_);
  const uint64_t q = static_cast<uint64_t>(std::max<int64_t>(0, hop_));
  // Storing just the first hop_ frames means the next window has to begin at this window's column
  // hop_; the newest entry is then its column -1. With capacity 3, hop_ 2 and a ring of a, b, c,
  // the frames x and y leave c, x, y.
  for (uint64_t i = 0; i < q; ++i) {
    if (history.count >= capacity && history.count > 0) history.Pop();
    if (i < std::min(q, T) && !history.Full() && frames.rows == history.rows) history.Push(frames.col(i), frames.rows);
  }
}

// ---------------------------------------------------------------------------
// Fsmn

void Fsmn::ReadKaldiLayerNnet1(std::istream& is) {
  // Fields may come in any order, since each is announced by its token. The learning-rate, norm
  // and clipping values are read just to move the stream forward.
  while (is.peek() == '<') {
    std::string token;
    ReadToken(is, true, token);
    float dropped;
    int32_t v;
    if (token == "<LearnRateCoef>" || token == "<BiasLearnRateCoef>" || token == "<MaxNorm>" ||
        token == "<clip_gradient>") {
      ReadBasicType(is, true, dropped);
    } else if (token == "<LOrder>" || token == "<ROrder>" || token == "<LStride>" || token == "<RStride>") {
      // The stream's orders and strides are read as 32-bit integers, so they pass through v before
      // widening to the int64_t members.
      ReadBasicType(is, true, v);
      (token == "<LOrder>" ? left_order_ : token == "<ROrder>" ? right_order_ : token == "<LStride>" ? left_stride_
                                                                                                    : right_stride_) = v;
    } else {
      break;
    }
  }
  // No filter has been read yet, so the bytes left in the stream bound the taps here, in place of
  // the filter sizes that ReadRecord uses.
  const uint64_t left = StreamBytesLeft(is);
  CheckTaps("ReadKaldiLayerNnet1", "left", left_order_, left_stride_, left);
  CheckTaps("ReadKaldiLayerNnet1", "right", right_order_, right_stride_, left);
  internal::ReadKaldiMatrix(is, "ReadKaldiLayerNnet1", left_filter_, "read left filter matrix error");
  if (right_order_ != 0)
    internal::ReadKaldiMatrix(is, "ReadKaldiLayerNnet1", right_filter_, "read right filter matrix error");
}

void Fsmn::forwardProp(const Matrix& in, Matrix& out, BufferList& list) const {
  const uint64_t T = in.cols;
  const uint64_t e = Carry(in.rows, T, out, list, left_filter_.rows, right_filter_.rows);
  const uint64_t n = out.cols;
  auto& history = static_cast<FrameQueue&>(*list[0]);
  // Each computed column starts as its input frame, and left tap 0 then adds that frame again,
  // weighted by filter column 0. Columns before e already hold finished sums and are not touched.
  for (uint64_t t = e; t < n; ++t) std::memcpy(out.col(t), in.col(t), in.rows * sizeof(float));
  const int64_t h = static_cast<int64_t>(std::min<uint64_t>(history.count, left_order_ * left_stride_));
  const uint64_t D = out.rows;
  for (uint64_t t = e; t < n; ++t) {
    float* o = out.col(t);
    for (int64_t i = 0; i < left_order_; ++i) {
      const float* f = ColView(left_filter_, i, 1).data;
      // With left_stride_ 2, taps 0, 1 and 2 of t = 3 read columns 3, 1 and -1. Negative columns
      // count back from the end of the ring: for h = 6, column -1 is history frame 5. Where the
      // ring does not reach back far enough, as at the start of a stream, the tap adds nothing.
      const int64_t k = static_cast<int64_t>(t) - i * left_stride_;
      const float* src = k >= 0 ? in.col(k) : (h + k >= 0 ? history.Frame(static_cast<uint64_t>(h + k)) : nullptr);
      if (!src) continue;
      for (uint64_t d = 0; d < D; ++d) o[d] = src[d] * f[d] + o[d];
    }
    for (int64_t j = 1; j <= right_order_; ++j) {
      const float* f = ColView(right_filter_, j - 1, 1).data;
      // j starts at 1 because the current frame belongs to left tap 0, which is why tap j uses
      // filter column j - 1. Frames at or beyond T add nothing.
      const uint64_t k = t + static_cast<uint64_t>(j * right_stride_);
      if (k >= T) continue;
      const float* src = in.col(k);
      for (uint64_t d = 0; d < D; ++d) o[d] = src[d] * f[d] + o[d];
    }
  }
  // Must follow the loops, which still need the ring as the past of this window.
  UpdateHistory(in, T, history);
}

void Fsmn::writeBinary(BinaryWriter& writer) const { WriteRecord(writer, left_filter_, right_filter_); }

void Fsmn::readBinary(BinaryReader& reader) { ReadRecord(reader, left_filter_, right_filter_); }

void Fsmn::validate(size_t index) const {
  // The element size makes the tap bound equal to the one ReadRecord applies, so a layer that
  // passes can be read back.
  ValidateOrders(index, left_filter_.rows, left_filter_.cols, right_filter_.rows, right_filter_.cols, sizeof(float));
  CheckFinite(index, *this, "left filter", left_filter_);
  CheckFinite(index, *this, "right filter", right_filter_);
}

// ---------------------------------------------------------------------------
// FsmnFloat16

void FsmnFloat16::forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const {
  const uint64_t T = in.cols;
  const uint64_t e = Carry(in.rows, T, out, list, left_filter_.rows, right_filter_.rows);
  const uint64_t n = out.cols;
  auto& history = static_cast<FrameQueue&>(*list[0]);
  for (uint64_t t = e; t < n; ++t)
    for (uint64_t d = 0; d < in.rows; ++d) out.at(d, t) = static_cast<float>(in.at(d, t)) * in.scale;
  const int64_t h = static_cast<int64_t>(std::min<uint64_t>(history.count, left_order_ * left_stride_));
  const uint64_t D = out.rows;
  std::vector<int16_t> qh(D);
  // One factor turns an integer product into a real value: with scales 0.001 and 0.0001, x = 200
  // and w = 3000 give 600000 x 0.0000001 = 0.06, the same as 0.2 x 0.3.
  const float f_left = in.scale * left_filter_.scale, f_right = in.scale * right_filter_.scale;
  for (uint64_t t = e; t < n; ++t) {
    float* o = out.col(t);
    for (int64_t i = 0; i < left_order_; ++i) {
      const int16_t* w = ColView(left_filter_, i, 1).data;
      const int64_t k = static_cast<int64_t>(t) - i * left_stride_;
      if (k >= 0) {
        const int16_t* x = in.col(k);
        for (uint64_t d = 0; d < D; ++d)
          o[d] += static_cast<float>(static_cast<int32_t>(x[d]) * static_cast<int32_t>(w[d])) * f_left;
      } else if (h + k >= 0) {
        // The ring holds floats because each window brings its own input scale. A past frame is
        // therefore quantised again at each use, and its own scale replaces in.scale in the
        // factor.
        const float s_h = QuantizeColumn(history.Frame(static_cast<uint64_t>(h + k)), D, qh.data());
        const float f = s_h * left_filter_.scale;
        for (uint64_t d = 0; d < D; ++d)
          o[d] += static_cast<float>(static_cast<int32_t>(qh[d]) * static_cast<int32_t>(w[d])) * f;
      }
    }
    for (int64_t j = 1; j <= right_order_; ++j) {
      const int16_t* w = ColView(right_filter_, j - 1, 1).data;
      const uint64_t k = t + static_cast<uint64_t>(j * right_stride_);
      if (k >= T) continue;
      const int16_t* x = in.col(k);
      // The largest product, -32768 squared, is 2^30 and fits int32_t. Summing happens in float,
      // so adding taps cannot overflow an integer.
      for (uint64_t d = 0; d < D; ++d)
        o[d] += static_cast<float>(static_cast<int32_t>(x[d]) * static_cast<int32_t>(w[d])) * f_right;
    }
  }
  // Converts back to float just the columns that UpdateHistory stores; its width, min(T, hop_),
  // matches the range of columns read there.
  Matrix frames(in.rows, std::min<uint64_t>(T, static_cast<uint64_t>(std::max<int64_t>(0, hop_))));
  for (uint64_t c = 0; c < frames.cols; ++c)
    for (uint64_t d = 0; d < frames.rows; ++d) frames.at(d, c) = static_cast<float>(in.at(d, c)) * in.scale;
  UpdateHistory(frames, T, history);
}

void FsmnFloat16::writeBinary(BinaryWriter& writer) const { WriteRecord(writer, left_filter_, right_filter_); }

void FsmnFloat16::readBinary(BinaryReader& reader) { ReadRecord(reader, left_filter_, right_filter_); }

void FsmnFloat16::validate(size_t index) const {
  ValidateOrders(index, left_filter_.rows, left_filter_.cols, right_filter_.rows, right_filter_.cols,
                 sizeof(int16_t));
  // The 16-bit weights cannot be NaN or infinite, so scale and range are the values to test.
  for (const Int16Matrix* f : {&left_filter_, &right_filter_})
    if (!std::isfinite(f->scale) || !std::isfinite(f->range))
      SPEECH_FAIL("validate", "layer " << index << " (" << className() << "): filter scale " << f->scale
                                       << " is not finite");
}

}  // namespace vela::speech
