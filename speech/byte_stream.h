// The in-memory byte streams that carry the layers' own binary records:
// values in host byte order (little-endian here), no padding, no framing.
#pragma once

#include <stdint.h>

#include <cstddef>
#include <vector>

namespace vela::speech {

class BinaryWriter {
 public:
  void Write(const void* data, size_t n);
  void WriteByte(uint8_t value);
  void WriteInt32(int32_t value);
  void WriteInt32(float value);
  void WriteInt64(int64_t value);
  void WriteInt64(double value);

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads a buffer it does not own. Unlike the byte streams it replaces, it
// knows the buffer's length: a read past the end is an Error (function
// "BinaryReader::Read") and moves nothing.
class BinaryReader {
 public:
  BinaryReader(const void* data, uint64_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  void Read(void* destination, uint64_t n);
  uint8_t ReadByte();
  int32_t ReadInt32();
  float ReadFloat();
  int64_t ReadInt64();

  uint64_t position() const { return position_; }
  uint64_t size() const { return size_; }
  uint64_t remaining() const { return size_ - position_; }

 private:
  template <typename T>
  T ReadValue();

  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// Two consecutive 4-byte values (an Int16Matrix's range and scale) into two
// consecutive 4-byte destinations.
void ReadInt32Pair(void* destination, BinaryReader& reader);

// Refuses a count read from a model before memory is taken for it: the
// count must not be negative and count × a × element bytes (a 64-bit product
// that must not wrap) must fit in the `left` bytes of the stream or block.
// The Error names `function` and `what`.
void CheckCountFits(const char* function, const char* what, int64_t count, uint64_t a, uint64_t element_bytes,
                    uint64_t left);

}  // namespace vela::speech
