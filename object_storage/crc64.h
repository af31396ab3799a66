// CRC-64/XZ (ECMA-182, reflected), its combination, and zlib's CRC-32. Long
// CRC-64 runs fold 128-bit blocks by carry-less multiplication where the CPU
// has it (two at a time with 256-bit registers, four with 512-bit ones);
// short ones, and CPUs without it, use slicing by eight.
#pragma once

#include <cstddef>
#include <cstdint>

namespace NimbusCloud::YORB {

class CRC64 {
 public:
  static uint64_t CalcCRC(uint64_t crc, const void* data, size_t length);
  static uint64_t Combine(uint64_t crc1, uint64_t crc2, uint64_t length2);

  // The ways CalcCRC chooses between, each usable for any length: the tables,
  // folding 128-bit blocks, folding them in pairs in 256-bit registers, and
  // in fours in 512-bit ones. A folding way needs Supports() and hands runs
  // shorter than its eight lanes to the next narrower way. From kFoldMin
  // bytes CalcCRC takes the widest way the CPU supports.
  enum class Method { kTables, kFolding, kWideFolding, kWidestFolding };
  static constexpr size_t kFoldMin = 256;
  static bool Supports(Method method);
  static uint64_t CalcCRCWith(Method method, uint64_t crc, const void* data, size_t length);
  static uint64_t TableCRC(uint64_t crc, const void* data, size_t length);
};

class CRC32 {
 public:
  static uint32_t CalcCRC(uint32_t crc, const void* data, size_t length);
};

}  // namespace NimbusCloud::YORB
