// The NN-mask engine's numeric containers: Array, a run of elements with an
// ownership mark, and ArrayMatrix, the same storage seen as rows × columns
// (row r starts at element r × cols). Used by one thread at a time.
#pragma once

#include <stdint.h>

#include <complex>
#include <cstdlib>
#include <string>
#include <utility>

namespace vela::speech {

// Raises std::runtime_error carrying `message` (a broken index: the caller
// cannot go on). The host turns it into pass-through.
[[noreturn]] void FatalError(const std::string& message);

// The bound check's report: "Array<d> index [<m> ]is out of bounds (<i + b>
// ...)", ending " index given to empty array)" when n is 0, " < b)" for a
// negative index, else " > n + b - 1)".
std::string IndexErrorText(int64_t i, int64_t n, int d, int64_t m, int64_t b);

template <typename T>
class Array {
 public:
  // Flag bits: the array owns its storage; the storage came from malloc
  // (else from new[]).
  static constexpr int32_t kOwned = 1;
  static constexpr int32_t kMalloced = 4;

  Array() = default;
  // Adopts `data` of `size` elements under `flags`.
  Array(T* data, int32_t size, int32_t flags) : data_(data), size_(size), flags_(flags) {}
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  Array(Array&& other) noexcept : data_(other.data_), size_(other.size_), flags_(other.flags_) {
    other.data_ = nullptr;
    other.size_ = other.flags_ = 0;
  }
  virtual ~Array() { FreeStorage(); }

  virtual int32_t size() const { return size_; }
  // Records a new element count; the storage is neither moved nor resized.
  virtual void set_size(int32_t size) { size_ = size; }
  // Returns when 0 <= i < n, else raises IndexErrorText(i, n, d, m, b).
  virtual void CheckIndex(int64_t i, int64_t n, int d, int64_t m, int64_t b) const {
    if (i >= 0 && i < n) return;
    FatalError(IndexErrorText(i, n, d, m, b));
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  int32_t flags() const { return flags_; }
  T& operator[](int32_t i) {
    CheckIndex(i, size_, 1, 0, 0);
    return data_[i];
  }
  const T& operator[](int32_t i) const {
    CheckIndex(i, size_, 1, 0, 0);
    return data_[i];
  }

  // Frees owned storage and clears the flags; the array keeps its counts
  // until the owner resets them.
  void Release() {
    FreeStorage();
    flags_ = 0;
  }

 protected:
  void FreeStorage() {
    if (!(flags_ & kOwned) || !data_) return;
    if (flags_ & kMalloced)
      std::free(data_);
    else
      delete[] data_;
    data_ = nullptr;
  }

  T* data_ = nullptr;
  int32_t size_ = 0;
  int32_t flags_ = 0;
};

template <typename T>
class ArrayMatrix : public Array<T> {
 public:
  ArrayMatrix() = default;
  ArrayMatrix(int32_t rows, int32_t cols) { Allocate(rows, cols); }
  ArrayMatrix(ArrayMatrix&& other) noexcept : Array<T>(std::move(other)), rows_(other.rows_), cols_(other.cols_) {
    other.rows_ = other.cols_ = 0;
  }

  // Owned, zero-filled storage of rows × cols elements in place of what the
  // matrix held. A negative count is an Error.
  void Allocate(int32_t rows, int32_t cols) {
    if (rows < 0 || cols < 0 || (cols && rows > INT32_MAX / cols))
      FatalError("ArrayMatrix of " + std::to_string(rows) + " x " + std::to_string(cols) + " elements");
    this->Release();
    rows_ = rows;
    cols_ = cols;
    this->size_ = rows * cols;
    this->data_ = this->size_ ? new T[static_cast<size_t>(this->size_)]() : nullptr;
    this->flags_ = this->data_ ? Array<T>::kOwned : 0;
  }
  // Frees owned storage and becomes empty.
  void Clear() {
    this->Release();
    this->data_ = nullptr;
    this->size_ = rows_ = cols_ = 0;
  }

  int32_t rows() const { return rows_; }
  int32_t cols() const { return cols_; }
  // Row r (checked), cols() elements.
  T* row(int32_t r) {
    this->CheckIndex(r, rows_, 1, 0, 0);
    return this->data_ + static_cast<size_t>(r) * cols_;
  }
  const T* row(int32_t r) const {
    this->CheckIndex(r, rows_, 1, 0, 0);
    return this->data_ + static_cast<size_t>(r) * cols_;
  }
  T& at(int32_t r, int32_t c) {
    this->CheckIndex(c, cols_, 2, 0, 0);
    return row(r)[c];
  }

 private:
  int32_t rows_ = 0;
  int32_t cols_ = 0;
};

using ComplexF = std::complex<float>;

}  // namespace vela::speech
