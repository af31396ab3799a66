// Test support: AMVX APP data written by hand, block by block, as a media
// server would send it (lengths under the test's control).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <vector>

namespace vela::media {
namespace amvx_test {

using Bytes = std::vector<uint8_t>;

// APP data written by hand, block by block.
class Data {
 public:
  Data& Block(uint16_t type, const Bytes& value) { return Block(type, value.size(), value); }
  // A header whose L need not match the value that follows.
  Data& Block(uint16_t type, size_t length, const Bytes& value) {
    U16(type).U16(static_cast<uint16_t>(length));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  Data& U16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
    bytes_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline uint32_t Word(uint32_t mantissa, uint32_t exponent) { return (exponent << 26) | (mantissa << 9); }
// A type-2/3 value.
inline Bytes Tmmb(uint32_t ssrc, uint32_t word) { return Cat({Be32(ssrc), Be32(word)}); }
// A list entry: SSRC, two 16-bit values, bitrate word.
inline Bytes Entry(uint32_t ssrc, uint16_t first, uint16_t second, uint32_t word) {
  return Cat({Be32(ssrc), Be32((uint32_t{first} << 16) | second), Be32(word)});
}
// A SEMB value: n, the 24-bit bitrate (6-bit exponent, 18-bit mantissa),
// the SSRCs.
inline Bytes Semb(uint8_t n, uint32_t mantissa, uint32_t exponent, const std::vector<uint32_t>& ssrcs) {
  const uint32_t packed = (exponent << 18) | mantissa;
  Bytes out = {n, static_cast<uint8_t>(packed >> 16), static_cast<uint8_t>(packed >> 8), static_cast<uint8_t>(packed)};
  for (uint32_t s : ssrcs) out = Cat({out, Be32(s)});
  return out;
}
}  // namespace amvx_test
}  // namespace vela::media
