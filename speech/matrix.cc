/*
 * Holds the storage handling for float, int16 and uint8 matrices, the ring of frames built on one,
 * and the blocked product. Owned shape changes end in Grow, which alone allocates, while views
 * borrow a data pointer and are told apart from owners by view_of_. Copies go through Resize and
 * then column by column, so stride padding is not copied; moves go through TakeStorage, which
 * hands over the block or the borrowed pointer as it is. Serial reading checks the announced shape
 * against the bytes left before it resizes. A view is usable only while its source's block exists,
 * so the source must not grow or be destroyed before it.
 */
#include "speech/matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

uint64_t RoundUp(uint64_t v, uint64_t multiple) {
  // Tested before the addition, which would otherwise wrap to a small size. RoundUp(5, 4) is 8 / 4
  // * 4 = 8.
  if (v > UINT64_MAX - (multiple - 1)) throw std::bad_alloc();
  return (v + multiple - 1) / multiple * multiple;
}

// Grows the 16-byte aligned block at *data (capacity bytes) to `needed`
// bytes: the old bytes move to the start of the new block, the rest is zero.
void Grow(void** data, uint64_t* capacity, uint64_t needed) {
  if (*capacity >= needed) return;
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding.
  void* block = std::aligned_alloc(16, RoundUp(needed, 16));
  // Thrown before *data is touched, so the caller's old block stays valid.
  if (!block) throw std::bad_alloc();
  // A first allocation has capacity 0 and a null *data, which must not reach memcpy.
  if (*capacity) std::memcpy(block, *data, *capacity);
  std::memset(static_cast<char*>(block) + *capacity, 0, needed - *capacity);
  std::free(*data);
  *data = block;
  *capacity = needed;
}

// Bytes of cols columns of stride elements of `element` bytes.
uint64_t Needed(uint64_t cols, uint64_t stride, uint64_t element) {
  // The product is taken in 128 bits because 64 could wrap: 2^32 columns of stride 2^32 would come
  // out as 0 bytes.
  const unsigned __int128 n = static_cast<unsigned __int128>(cols) * stride * element;
  if (n > (static_cast<unsigned __int128>(1) << 62)) throw std::bad_alloc();
  return static_cast<uint64_t>(n);
}

// Shared by the float and int16 matrices. Bytes stay put but elements do not: going from 5 rows to
// 2 with a multiple of 4 changes the stride from 8 to 4, so (0, 1) moves from index 8 to index 4.
// Callers that need their values afterwards must keep the row count.
template <typename M>
void ResizePadded(M& m, uint64_t r, uint64_t c, uint64_t stride_multiple, const char* what) {
  if (m.is_view()) {
    // Accepting the shape it already has lets a copy or a read write through a view into the
    // shared storage.
    if (r == m.rows && c == m.cols) return;
    SPEECH_FAIL("Resize", "a view of " << m.rows << " x " << m.cols << " cannot become " << r << " x " << c
                                       << " (" << what << ")");
  }
  m.rows = r;
  m.cols = c;
  if (r == 0 || c == 0) {
    // data and capacity are left alone, so a later Resize can reuse the block.
    m.rows = m.cols = m.stride = 0;
    return;
  }
  m.stride = RoundUp(r, stride_multiple);
  void* data = m.data;
  Grow(&data, &m.capacity, Needed(c, m.stride, sizeof(*m.data)));
  m.data = static_cast<decltype(m.data)>(data);
}

// int32 rows, int32 cols, then each column's rows values.
template <typename M>
void WriteColumns(const M& m, BinaryWriter& writer) {
  writer.WriteInt32(static_cast<int32_t>(m.rows));
  writer.WriteInt32(static_cast<int32_t>(m.cols));
  // Writes rows values per column, not stride, so the padding stays out of the stream.
  for (uint64_t c = 0; c < m.cols; ++c) writer.Write(m.col(c), m.rows * sizeof(*m.data));
}

template <typename M>
void ReadColumns(M& m, BinaryReader& reader, const char* function) {
  // Going through uint32 keeps a negative count from sign-extending to 64 bits: -1 becomes
  // 4294967295, which the size check then sees as a large count.
  const uint32_t r = static_cast<uint32_t>(reader.ReadInt32());
  const uint32_t c = static_cast<uint32_t>(reader.ReadInt32());
  CheckCountFits(function, "matrix", r, c, sizeof(*m.data), reader.remaining());
  m.Resize(r, c);
  // Loops over m.cols rather than c, since a 0 x 7 header leaves the matrix with 0 columns.
  for (uint64_t j = 0; j < m.cols; ++j) reader.Read(m.col(j), m.rows * sizeof(*m.data));
}

}  // namespace

// ---------------------------------------------------------------------------
// Matrix

// Frees what `to` owns, moves `from`'s storage and view link into it and
// leaves `from` empty.
template <typename M>
void TakeStorage(M& to, M& from) noexcept {
  // A view's data belongs to another matrix, so only an owner frees it.
  if (!to.view_of_) std::free(to.data);
  to.rows = from.rows;
  to.cols = from.cols;
  to.data = from.data;
  to.capacity = from.capacity;
  to.stride = from.stride;
  to.view_of_ = from.view_of_;
  // Cleared so that the destructor of `from` has nothing to free and its old block has a single
  // owner.
  from.rows = from.cols = from.capacity = from.stride = 0;
  from.data = nullptr;
  from.view_of_ = nullptr;
}

Matrix::Matrix(const Matrix& other) { *this = other; }

// Assigning to a view writes into the matrix it views and fails if the shapes differ. Assigning to
// an owner makes a deep copy, even from a view.
Matrix& Matrix::operator=(const Matrix& other) {
  if (this != &other) CopyFrom(*this, other);
  return *this;
}

Matrix::Matrix(Matrix&& other) noexcept { TakeStorage(*this, other); }

// Unlike copy assignment, this rebinds a view instead of writing through it, and moving from a
// view gives a view. The self test matters because TakeStorage would free the block and then clear
// it.
Matrix& Matrix::operator=(Matrix&& other) noexcept {
  if (this != &other) TakeStorage(*this, other);
  return *this;
}

Matrix::~Matrix() {
  if (!view_of_) std::free(data);
}

void Matrix::Resize(uint64_t r, uint64_t c) { ResizePadded(*this, r, c, 4, "float"); }

void Matrix::Write(BinaryWriter& writer) const { WriteColumns(*this, writer); }

void Matrix::Read(BinaryReader& reader) { ReadColumns(*this, reader, "Matrix::Read"); }

Matrix MakeView(const Matrix& of, float* data, uint64_t rows, uint64_t cols, uint64_t stride) {
  Matrix v;
  v.rows = rows;
  v.cols = cols;
  v.data = data;
  v.stride = stride;
  // Capacity 0 marks that no bytes are owned here; the non-null link below is what keeps Resize
  // and the destructor off the borrowed block.
  v.capacity = 0;
  v.view_of_ = &of;
  return v;
}

// ---------------------------------------------------------------------------
// FrameQueue

void FrameQueue::Reserve(uint64_t r, uint64_t c) {
  // With frames held the row count is fixed, so the stride stays the same and Resize leaves each
  // column in place.
  if (count > 0) {
    if (r != rows) SPEECH_FAIL("Reserve", "#rows are mismatch, " << r << " vs. " << rows);
    if (cols >= c) return;
    // Either the frames wrap past the last column or the ring is full with head == tail. The t
    // columns at the front must move behind the old end to stay in order. With 4 columns, head 2,
    // tail 1 and c = 6, column 0 is copied to column 4 and tail becomes 5.
    if (head >= tail) {
      const uint64_t old_cols = cols;
      const uint64_t t = static_cast<uint64_t>(tail);
      // At least t new columns are needed to hold the moved part, so the ring may end up larger
      // than asked: 4 full columns with head and tail 3 and c = 5 grow to 7, and tail wraps to 0.
      const uint64_t extra = std::max(c - old_cols, t);
      Resize(rows, old_cols + extra);
      for (uint64_t j = 0; j < t; ++j) std::memcpy(col(old_cols + j), col(j), rows * sizeof(float));
      tail = static_cast<int64_t>((old_cols + t) % cols);
      return;
    }
  } else if (r == rows && c == cols) {
    return;
  }
  // Reached by an empty ring, which may also shrink, or by unwrapped frames, whose head and tail
  // remain right as they are.
  Resize(r, c);
}

bool FrameQueue::Push(const float* values, uint64_t n) {
  // A ring with no columns counts as full (0 == 0), so the modulo below never divides by zero.
  if (Full() || n != rows) return false;
  // An empty ring restarts at column 0, because head and tail may be -1 or left over from a larger
  // shape.
  if (count == 0) head = tail = 0;
  std::memcpy(col(static_cast<uint64_t>(tail)), values, n * sizeof(float));
  tail = static_cast<int64_t>((static_cast<uint64_t>(tail) + 1) % cols);
  ++count;
  return true;
}

void FrameQueue::Pop() {
  if (count == 0) return;
  head = static_cast<int64_t>((static_cast<uint64_t>(head) + 1) % cols);
  --count;
}

float* FrameQueue::Frame(uint64_t i) {
  // Passing this test implies count > 0, hence cols > 0 and a head that Push has set.
  if (i >= count) return nullptr;
  return col((static_cast<uint64_t>(head) + i) % cols);
}

const float* FrameQueue::Frame(uint64_t i) const { return const_cast<FrameQueue*>(this)->Frame(i); }

// ---------------------------------------------------------------------------
// Int16Matrix

Int16Matrix::Int16Matrix(const Int16Matrix& other) { *this = other; }

// Copies the scalars along with the values, since the stored integers mean nothing without scale.
// A new scalar member must also be added to the move constructor, the move assignment and the
// int16 ColView.
Int16Matrix& Int16Matrix::operator=(const Int16Matrix& other) {
  if (this == &other) return *this;
  Resize(other.rows, other.cols);
  for (uint64_t c = 0; c < cols; ++c) std::memcpy(col(c), other.col(c), rows * sizeof(int16_t));
  range = other.range;
  scale = other.scale;
  level = other.level;
  return *this;
}

Int16Matrix::Int16Matrix(Int16Matrix&& other) noexcept
    : range(other.range), scale(other.scale), level(other.level) {
  // TakeStorage moves only shape, storage and view link; the initializers above carry the rest.
  TakeStorage(*this, other);
}

Int16Matrix& Int16Matrix::operator=(Int16Matrix&& other) noexcept {
  if (this != &other) {
    TakeStorage(*this, other);
    range = other.range;
    scale = other.scale;
    level = other.level;
  }
  return *this;
}

Int16Matrix::~Int16Matrix() {
  if (!view_of_) std::free(data);
}

void Int16Matrix::Resize(uint64_t r, uint64_t c) { ResizePadded(*this, r, c, 8, "int16"); }

void Int16Matrix::WriteValues(BinaryWriter& writer) const { WriteColumns(*this, writer); }

void Int16Matrix::ReadValues(BinaryReader& reader) { ReadColumns(*this, reader, "Int16Matrix::ReadValues"); }

void Int16Matrix::Write(BinaryWriter& writer) const {
  WriteValues(writer);
  writer.WriteInt32(range);
  writer.WriteInt32(scale);
}

// level is not part of the record and keeps its present value.
void Int16Matrix::Read(BinaryReader& reader) {
  ReadValues(reader);
  float pair[2];
  ReadInt32Pair(pair, reader);
  range = pair[0];
  scale = pair[1];
}

// ---------------------------------------------------------------------------
// Uint8Matrix

Uint8Matrix::~Uint8Matrix() { std::free(data); }

// Has no view case because this class has no views, which is also why its destructor frees
// unconditionally.
void Uint8Matrix::Resize(uint64_t r, uint64_t c) {
  rows = r;
  cols = c;
  if (r == 0 || c == 0) {
    rows = cols = stride = 0;
    return;
  }
  stride = RoundUp(r, 16);
  void* block = data;
  Grow(&block, &capacity, Needed(c, stride, 1));
  data = static_cast<uint8_t*>(block);
}

void Uint8Matrix::quantize(const Matrix& source, int shift, float ratio) {
  max = -3.4028235e38f;
  min = 3.4028235e38f;
  const uint64_t n = source.rows * source.cols;
  // nth_element reorders its input, so it works on a dense copy that also leaves out the padding.
  std::vector<float> values;
  values.reserve(n);
  for (uint64_t c = 0; c < source.cols; ++c)
    values.insert(values.end(), source.col(c), source.col(c) + source.rows);
  // A ratio near 0 takes the full range; otherwise the tails are cut off. For {4, 1, 3, 2} and
  // ratio 0.25, k1 = 1 and k2 = 3, so min = 2 and max = 4.
  if (std::fabs(static_cast<double>(ratio)) < 1e-5) {
    for (float x : values) {
      max = std::max(max, x);
      min = std::min(min, x);
    }
  } else if (n > 0) {
    const uint64_t k1 = std::min<uint64_t>(static_cast<uint64_t>(ratio * n), n - 1);
    std::nth_element(values.begin(), values.begin() + k1, values.end());
    min = values[k1];
    const uint64_t k2 = std::min<uint64_t>(static_cast<uint64_t>((1 - ratio) * n), n - 1);
    std::nth_element(values.begin(), values.begin() + k2, values.end());
    max = values[k2];
  }
  // Each step of shift doubles the scale and so roughly halves the codes: over [-1, 1], shift 0
  // gives 2 / 255 and shift 1 gives 4 / 255.
  scale = (max - min) * std::ldexp(1.0f, shift) / static_cast<float>(level);
  column_sums.assign(source.cols, 0);
  Resize(source.rows, source.cols);
  const float inv = 1.0f / scale;
  for (uint64_t c = 0; c < cols; ++c) {
    int32_t sum = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      const float v = std::round((source.at(r, c) - min) * inv);
      // Clamps before the cast, since values outside [min, max] occur when the tails were cut. If
      // all values are equal, scale is 0, inv is infinite and 0 * inf is NaN, which fails both
      // comparisons and becomes code 0.
      const uint8_t code = v < 0 ? 0 : (v > level ? level : (std::isnan(v) ? 0 : static_cast<uint8_t>(v)));
      sum += code;
      data[c * stride + r] = code;
    }
    column_sums[c] = sum;
  }
}

// ---------------------------------------------------------------------------
// Views and copies

Matrix RowView(const Matrix& m, uint64_t start, uint64_t count) {
  // Written as a subtraction because start + count could wrap: 2 + (2^64 - 1) is 1. An empty view
  // at the very end is allowed.
  if (start > m.rows || count > m.rows - start) SPEECH_FAIL("RowView", "requested row out of range");
  // Keeps the source's stride, as the columns lie that far apart. Unless start is a multiple of 4,
  // they no longer begin on a 16-byte boundary.
  return MakeView(m, m.data + start, count, m.cols, m.stride);
}

Matrix ColView(const Matrix& m, uint64_t start, uint64_t count) {
  if (start > m.cols || count > m.cols - start) SPEECH_FAIL("ColView", "requested column out of range");
  return MakeView(m, m.data ? m.data + start * m.stride : nullptr, m.rows, count, m.stride);
}

Matrix ColRowView(const Matrix& m, uint64_t col_start, uint64_t col_count, uint64_t row_start,
                  uint64_t row_count) {
  if (col_start > m.cols || col_count > m.cols - col_start)
    SPEECH_FAIL("ColRowView", "requested column out of range");
  if (row_start > m.rows || row_count > m.rows - row_start) SPEECH_FAIL("ColRowView", "requested row out of range");
  // With stride 8, column 1 and row 3 start at index 3 + 8 = 11.
  return MakeView(m, m.data ? m.data + row_start + col_start * m.stride : nullptr, row_count, col_count, m.stride);
}

Int16Matrix ColView(const Int16Matrix& m, uint64_t start, uint64_t count) {
  if (start > m.cols || count > m.cols - start) SPEECH_FAIL("ColView", "requested column out of range");
  Int16Matrix v;
  v.rows = m.rows;
  v.cols = count;
  v.data = m.data ? m.data + start * m.stride : nullptr;
  v.stride = m.stride;
  v.range = m.range;
  v.scale = m.scale;
  v.level = m.level;
  v.view_of_ = &m;
  return v;
}

void CopyFrom(Matrix& dst, const Matrix& src) {
  dst.Resize(src.rows, src.cols);
  // memmove allows a column to overlap its own source, as when rows 0 to 2 are copied onto rows 1
  // to 3 of the same matrix.
  for (uint64_t c = 0; c < dst.cols; ++c) std::memmove(dst.col(c), src.col(c), dst.rows * sizeof(float));
}

// Needs a.rows >= b.rows, and out must not share storage with a or b, because finished tiles are
// written while later ones still read the inputs.
void MultiplyTransposed(Matrix& out, const Matrix& a, const Matrix& b, float /*scale*/) {
  constexpr uint64_t kFrames = 16, kUnits = 128, kInner = 512;
  const uint64_t K = b.rows;
  float acc[kFrames][kUnits];
  for (uint64_t j0 = 0; j0 < b.cols; j0 += kFrames) {
    const uint64_t nj = std::min(kFrames, b.cols - j0);
    for (uint64_t u0 = 0; u0 < a.cols; u0 += kUnits) {
      const uint64_t nu = std::min(kUnits, a.cols - u0);
      for (uint64_t j = 0; j < nj; ++j) std::fill(acc[j], acc[j] + nu, 0.0f);
      // For K = 600 the partial sums cover 0 to 511 and 512 to 599. Changing kInner changes the
      // order of float additions and with it the last bits of the results, which the test compares
      // exactly.
      for (uint64_t k0 = 0; k0 < K; k0 += kInner) {
        const uint64_t k1 = std::min(K, k0 + kInner);
        for (uint64_t u = 0; u < nu; ++u) {
          const float* au = a.col(u0 + u);
          for (uint64_t j = 0; j < nj; ++j) {
            const float* bj = b.col(j0 + j);
            float p = 0.0f;
            for (uint64_t k = k0; k < k1; ++k) p += au[k] * bj[k];
            acc[j][u] += p;
          }
        }
      }
      // Stored once all inner blocks are summed, so old contents of out never enter the result;
      // with K = 0 the cells become 0.
      for (uint64_t j = 0; j < nj; ++j)
        for (uint64_t u = 0; u < nu; ++u) out.at(u0 + u, j0 + j) = acc[j][u];
    }
  }
}

}  // namespace vela::speech
