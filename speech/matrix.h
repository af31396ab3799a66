// The toolkit's matrices: column-major, a column (one frame, one weight
// vector) contiguous and starting 16-byte aligned. Storage only grows and a
// resize keeps every byte where it was. A view shares another matrix's
// storage and frees nothing.
#pragma once

#include <stdint.h>

#include <vector>

#include "speech/byte_stream.h"

namespace vela::speech {

// The matrices' move: `to` frees its storage and takes `from`'s.
template <typename M>
void TakeStorage(M& to, M& from) noexcept;

class Matrix {
 public:
  uint64_t rows = 0;
  uint64_t cols = 0;
  float* data = nullptr;
  uint64_t capacity = 0;  // bytes at data; 0 for a view
  uint64_t stride = 0;    // rows rounded up to a multiple of 4

  Matrix() = default;
  Matrix(uint64_t r, uint64_t c) { Resize(r, c); }
  Matrix(const Matrix& other);
  Matrix& operator=(const Matrix& other);
  Matrix(Matrix&& other) noexcept;
  Matrix& operator=(Matrix&& other) noexcept;
  virtual ~Matrix();

  // Sets the shape and grows the storage to it (zero-filled where new). A
  // shape with no element makes rows, cols and stride 0 and keeps storage.
  void Resize(uint64_t r, uint64_t c);

  float& at(uint64_t r, uint64_t c) { return data[c * stride + r]; }
  float at(uint64_t r, uint64_t c) const { return data[c * stride + r]; }
  float* col(uint64_t c) { return data + c * stride; }
  const float* col(uint64_t c) const { return data + c * stride; }

  // Serial form: int32 rows, int32 cols, each column's rows floats.
  void Write(BinaryWriter& writer) const;
  // Refuses (before allocating) a shape whose values the reader cannot hold.
  void Read(BinaryReader& reader);

  bool is_view() const { return view_of_ != nullptr; }
  const Matrix* view_of() const { return view_of_; }

 protected:
  friend Matrix MakeView(const Matrix& of, float* data, uint64_t rows, uint64_t cols, uint64_t stride);
  friend void TakeStorage<Matrix>(Matrix& to, Matrix& from) noexcept;
  const Matrix* view_of_ = nullptr;
};

// A ring of columns over a Matrix: frame i (0 = oldest) is column
// (head + i) mod cols. head and tail are -1 when new or reset.
class FrameQueue : public Matrix {
 public:
  int64_t head = -1;
  int64_t tail = -1;
  uint64_t count = 0;

  // Room for `c` frames of `r` values, keeping the frames held; a ring that
  // holds frames refuses another row count ("#rows are mismatch, ").
  void Reserve(uint64_t r, uint64_t c);
  // Appends a frame of `n` values; false (nothing changed) when the ring is
  // full or `n` is not rows.
  bool Push(const float* values, uint64_t n);
  // Drops the oldest frame, if any.
  void Pop();
  // Frame i (0 = oldest), or null when i >= count.
  float* Frame(uint64_t i);
  const float* Frame(uint64_t i) const;
  const float* Newest() const { return count ? Frame(count - 1) : nullptr; }
  bool Full() const { return count == cols; }
  void Clear() {
    head = tail = -1;
    count = 0;
  }
};

// 16-bit fixed point: element value = stored value × scale.
class Int16Matrix {
 public:
  uint64_t rows = 0;
  uint64_t cols = 0;
  int16_t* data = nullptr;
  uint64_t capacity = 0;
  uint64_t stride = 0;  // rows rounded up to a multiple of 8
  float range = 0.0f;
  float scale = 1.0f;
  int16_t level = 32767;

  Int16Matrix() = default;
  Int16Matrix(const Int16Matrix& other);
  Int16Matrix& operator=(const Int16Matrix& other);
  Int16Matrix(Int16Matrix&& other) noexcept;
  Int16Matrix& operator=(Int16Matrix&& other) noexcept;
  ~Int16Matrix();

  void Resize(uint64_t r, uint64_t c);
  int16_t& at(uint64_t r, uint64_t c) { return data[c * stride + r]; }
  int16_t at(uint64_t r, uint64_t c) const { return data[c * stride + r]; }
  int16_t* col(uint64_t c) { return data + c * stride; }
  const int16_t* col(uint64_t c) const { return data + c * stride; }

  // int32 rows, int32 cols, the columns' values (no range or scale).
  void WriteValues(BinaryWriter& writer) const;
  void ReadValues(BinaryReader& reader);
  // The class record: the values, then float range and float scale.
  void Write(BinaryWriter& writer) const;
  void Read(BinaryReader& reader);

  bool is_view() const { return view_of_ != nullptr; }

 private:
  friend Int16Matrix ColView(const Int16Matrix& m, uint64_t start, uint64_t count);
  friend void TakeStorage<Int16Matrix>(Int16Matrix& to, Int16Matrix& from) noexcept;
  const Int16Matrix* view_of_ = nullptr;
};

// 8-bit codes with a per-matrix range, for layers that take 8-bit input.
class Uint8Matrix {
 public:
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
  uint64_t stride = 0;  // rows rounded up to a multiple of 16
  float max = 0.0f;
  float min = 0.0f;
  float scale = 1.0f;
  uint8_t level = 255;
  std::vector<int32_t> column_sums;

  Uint8Matrix() = default;
  Uint8Matrix(const Uint8Matrix&) = delete;
  Uint8Matrix& operator=(const Uint8Matrix&) = delete;
  ~Uint8Matrix();

  void Resize(uint64_t r, uint64_t c);
  uint8_t at(uint64_t r, uint64_t c) const { return data[c * stride + r]; }
  // Codes of `source` over [min, max]: the extremes when |ratio| < 1e-5,
  // else the ratio and 1 - ratio order statistics (0 < ratio < 1).
  void quantize(const Matrix& source, int shift, float ratio);
};

// Views: the block shares the matrix's storage. Range errors are Errors of
// the view's name ("requested row out of range", "requested column out of
// range").
Matrix RowView(const Matrix& m, uint64_t start, uint64_t count);
Matrix ColView(const Matrix& m, uint64_t start, uint64_t count);
Matrix ColRowView(const Matrix& m, uint64_t col_start, uint64_t col_count, uint64_t row_start, uint64_t row_count);
Int16Matrix ColView(const Int16Matrix& m, uint64_t start, uint64_t count);

// dst takes src's shape and values.
void CopyFrom(Matrix& dst, const Matrix& src);

// out(u, j) = sum over k < b.rows of a(k, u) × b(k, j), overwriting out,
// which the caller sized a.cols × b.cols. Blocked: 16 columns of b, 128 of a,
// 512 inner values; per cell the 512-value partial sums are added in order.
// `scale` has no effect (both callers pass 0).
void MultiplyTransposed(Matrix& out, const Matrix& a, const Matrix& b, float scale);

}  // namespace vela::speech
