// Helpers shared by the QUIC library's tests.
#ifndef VELA_QUIC_ZQC_TEST_UTIL_H_
#define VELA_QUIC_ZQC_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

// Pairs up hex digits of either case and skips all other characters, even between the two digits
// of a byte, so "0a 1B" gives 0x0a and 0x1b; a last digit without a partner is dropped.
inline std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : s) {
    int v = nib(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// High nibble first, so 0x1b becomes "1b", which Hex turns back into the same byte.
inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

#endif  // VELA_QUIC_ZQC_TEST_UTIL_H_
