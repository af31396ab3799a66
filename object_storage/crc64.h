// CRC-64/XZ (ECMA-182, reflected) with slicing by eight, its combination, and
// zlib's CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace NimbusCloud::YORB {

class CRC64 {
 public:
  static uint64_t CalcCRC(uint64_t crc, const void* data, size_t length);
  static uint64_t Combine(uint64_t crc1, uint64_t crc2, uint64_t length2);
};

class CRC32 {
 public:
  static uint32_t CalcCRC(uint32_t crc, const void* data, size_t length);
};

}  // namespace NimbusCloud::YORB
