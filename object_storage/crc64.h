// CRC-64/XZ (ECMA-182, reflected), its combination, and zlib's CRC-32. Long
// CRC-64 runs fold 128-bit blocks by carry-less multiplication where the CPU
// has it; short ones, and CPUs without it, use slicing by eight.
#pragma once

#include <cstddef>
#include <cstdint>

namespace NimbusCloud::YORB {

class CRC64 {
 public:
  static uint64_t CalcCRC(uint64_t crc, const void* data, size_t length);
  static uint64_t Combine(uint64_t crc1, uint64_t crc2, uint64_t length2);

  // The two ways CalcCRC chooses between, each for any length: the tables,
  // and folding (valid only when HasFolding(); it hands runs shorter than its
  // eight lanes of 16 bytes to the tables). From kFoldMin bytes CalcCRC folds.
  static constexpr size_t kFoldMin = 256;
  static bool HasFolding();
  static uint64_t TableCRC(uint64_t crc, const void* data, size_t length);
  static uint64_t FoldedCRC(uint64_t crc, const void* data, size_t length);
};

class CRC32 {
 public:
  static uint32_t CalcCRC(uint32_t crc, const void* data, size_t length);
};

}  // namespace NimbusCloud::YORB
