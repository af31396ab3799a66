#include "object_storage/crc64.h"

#include <cstring>

namespace NimbusCloud::YORB {

namespace {

constexpr uint64_t kPoly = 0xC96C5795D7870F42ULL;

struct Crc64Tables {
  uint64_t t[8][256];
  Crc64Tables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint64_t r = n;
      for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ kPoly : r >> 1;
      t[0][n] = r;
    }
    for (int k = 1; k < 8; ++k)
      for (uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
};

// Built at load time, before any client exists; read-only afterwards.
const Crc64Tables kCrc64Tables;

struct Crc32Table {
  uint32_t t[256];
  constexpr Crc32Table() : t() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t r = n;
      for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320U : r >> 1;
      t[n] = r;
    }
  }
};
constexpr Crc32Table kCrc32Table;

uint64_t MatrixTimes(const uint64_t* mat, uint64_t vec);

// One slicing-by-8 step of a register over the next eight bytes.
inline uint64_t Step8(const uint64_t (&t)[8][256], uint64_t r, const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  r ^= word;
  return t[7][r & 0xFF] ^ t[6][(r >> 8) & 0xFF] ^ t[5][(r >> 16) & 0xFF] ^ t[4][(r >> 24) & 0xFF] ^
         t[3][(r >> 32) & 0xFF] ^ t[2][(r >> 40) & 0xFF] ^ t[1][(r >> 48) & 0xFF] ^ t[0][r >> 56];
}

// Long runs go as two lanes of kLane bytes stepped side by side (two
// independent chains of table look-ups keep the core busier than one), the
// second lane's CRC then joined to the first's by the combination rule, with
// its operator for kLane bytes made once.
constexpr size_t kLane = 4096;
struct LaneJoin {
  uint64_t rows[64];
  LaneJoin();
};

uint64_t MatrixTimes(const uint64_t* mat, uint64_t vec) {
  uint64_t sum = 0;
  for (int i = 0; vec; ++i, vec >>= 1)
    if (vec & 1) sum ^= mat[i];
  return sum;
}

void MatrixSquare(uint64_t* square, const uint64_t* mat) {
  for (int n = 0; n < 64; ++n) square[n] = MatrixTimes(mat, mat[n]);
}

LaneJoin::LaneJoin() {
  for (int i = 0; i < 64; ++i) rows[i] = CRC64::Combine(uint64_t{1} << i, 0, kLane);
}

const LaneJoin& Join() {
  static const LaneJoin join;
  return join;
}
[[maybe_unused]] const bool kJoinReady = (Join(), true);

}  // namespace

uint64_t CRC64::CalcCRC(uint64_t crc, const void* data, size_t length) {
  if (length == 0) return crc;
  const auto& t = kCrc64Tables.t;
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t r = ~crc;
  while (length && (reinterpret_cast<uintptr_t>(p) & 7)) {
    r = t[0][(r ^ *p++) & 0xFF] ^ (r >> 8);
    --length;
  }
  if (length >= 2 * kLane) {
    const uint64_t* join = Join().rows;
    while (length >= 2 * kLane) {
      uint64_t a = r;
      uint64_t b = ~uint64_t{0};  // the second lane's CRC starts from 0
      const unsigned char* q = p + kLane;
      for (size_t i = 0; i < kLane; i += 8) {
        a = Step8(t, a, p + i);
        b = Step8(t, b, q + i);
      }
      r = ~(MatrixTimes(join, ~a) ^ ~b);
      p += 2 * kLane;
      length -= 2 * kLane;
    }
  }
  while (length >= 8) {
    r = Step8(t, r, p);
    p += 8;
    length -= 8;
  }
  while (length--) r = t[0][(r ^ *p++) & 0xFF] ^ (r >> 8);
  return ~r;
}

uint64_t CRC64::Combine(uint64_t crc1, uint64_t crc2, uint64_t length2) {
  if (length2 == 0) return crc1;
  uint64_t even[64];
  uint64_t odd[64];
  odd[0] = kPoly;
  uint64_t row = 1;
  for (int n = 1; n < 64; ++n) {
    odd[n] = row;
    row <<= 1;
  }
  MatrixSquare(even, odd);
  MatrixSquare(odd, even);
  do {
    MatrixSquare(even, odd);
    if (length2 & 1) crc1 = MatrixTimes(even, crc1);
    length2 >>= 1;
    if (length2 == 0) break;
    MatrixSquare(odd, even);
    if (length2 & 1) crc1 = MatrixTimes(odd, crc1);
    length2 >>= 1;
  } while (length2 != 0);
  return crc1 ^ crc2;
}

uint32_t CRC32::CalcCRC(uint32_t crc, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t r = ~crc;
  while (length--) r = kCrc32Table.t[(r ^ *p++) & 0xFF] ^ (r >> 8);
  return ~r;
}

}  // namespace NimbusCloud::YORB
