// The payload both benchmark peers send and check: byte i is
// uint8((i * 7) ^ (i >> 11)). It repeats every 2^19 bytes, so one table of a
// period (plus a window) serves any offset without making bytes one by one.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vela::testing {

inline uint8_t PatternByte(uint64_t i) { return uint8_t((i * 7) ^ (i >> 11)); }

constexpr uint64_t kPatternPeriod = 1u << 19;
// The longest run PatternAt hands out in one piece.
constexpr size_t kPatternWindow = 65536;

// kPatternWindow pattern bytes from stream offset `offset` on.
inline const uint8_t* PatternAt(uint64_t offset) {
  static const uint8_t* table = [] {
    auto* t = new uint8_t[kPatternPeriod + kPatternWindow];
    for (uint64_t i = 0; i < kPatternPeriod + kPatternWindow; ++i) t[i] = PatternByte(i);
    return t;
  }();
  return table + offset % kPatternPeriod;
}

}  // namespace vela::testing
