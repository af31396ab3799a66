#include "speech/byte_stream.h"

#include <cstring>

#include "speech/toolkit_log.h"

namespace vela::speech {

void BinaryWriter::Write(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
}

void BinaryWriter::WriteByte(uint8_t value) { bytes_.push_back(value); }
void BinaryWriter::WriteInt32(int32_t value) { Write(&value, 4); }
void BinaryWriter::WriteInt32(float value) { Write(&value, 4); }
void BinaryWriter::WriteInt64(int64_t value) { Write(&value, 8); }
void BinaryWriter::WriteInt64(double value) { Write(&value, 8); }

void BinaryReader::Read(void* destination, uint64_t n) {
  if (n > remaining())
    SPEECH_FAIL("BinaryReader::Read", "read of " << n << " bytes at position " << position_
                                                 << " passes the end of the " << size_ << "-byte buffer");
  if (n) std::memcpy(destination, data_ + position_, n);
  position_ += n;
}

template <typename T>
T BinaryReader::ReadValue() {
  T v;
  Read(&v, sizeof v);
  return v;
}

uint8_t BinaryReader::ReadByte() { return ReadValue<uint8_t>(); }
int32_t BinaryReader::ReadInt32() { return ReadValue<int32_t>(); }
float BinaryReader::ReadFloat() { return ReadValue<float>(); }
int64_t BinaryReader::ReadInt64() { return ReadValue<int64_t>(); }

void ReadInt32Pair(void* destination, BinaryReader& reader) { reader.Read(destination, 8); }

void CheckCountFits(const char* function, const char* what, int64_t count, uint64_t a, uint64_t element_bytes,
                    uint64_t left) {
  if (count < 0) SPEECH_FAIL(function, what << " count " << count << " is negative");
  // count × element bytes stays below 2^67; the product with `a` is
  // compared by division so that nothing wraps.
  const unsigned __int128 per_a = static_cast<unsigned __int128>(count) * element_bytes;
  if (a != 0 && per_a > left / a)
    SPEECH_FAIL(function, what << " of " << count << " x " << a << " values needs more than the " << left
                               << " bytes left");
}

}  // namespace vela::speech
