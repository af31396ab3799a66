#include "object_storage/crc64.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// a times b modulo the polynomial, both reflected (bit 63 is x^0).
uint64_t MultiplyMod(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  for (uint64_t bit = uint64_t{1} << 63; a != 0; bit >>= 1) {
    if (a & bit) {
      product ^= b;
      a ^= bit;
    }
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial, reflected, for every k a 64-bit count of
// bytes reaches (bit j of the count is 2^(j + 3) bits).
struct PowerTable {
  uint64_t x2n[67];
  PowerTable() {
    x2n[0] = uint64_t{1} << 62;  // x^1
    for (int k = 1; k < 67; ++k) x2n[k] = MultiplyMod(x2n[k - 1], x2n[k - 1]);
  }
};

const PowerTable& Powers() {
  static const PowerTable table;
  return table;
}

LaneJoin::LaneJoin() {
  for (int i = 0; i < 64; ++i) rows[i] = CRC64::Combine(uint64_t{1} << i, 0, kLane);
}

const LaneJoin& Join() {
  static const LaneJoin join;
  return join;
}
[[maybe_unused]] const bool kJoinReady = (Join(), true);

#if defined(__x86_64__)
// Carry-less folding. Sixteen bytes read little-endian hold bit k as the
// coefficient of x^(127-k) (the CRC is reflected: the first byte's low bit is
// the highest power), and a 64-bit constant holds bit j as x^(63-j). A block
// A = A1 x^64 + A0 (A1 the low half) that has D bits of data after it is
// congruent to A1 (x^(D+64) mod P) + A0 (x^D mod P), two products of 127
// bits that are added into the block D bits ahead. A carry-less product of
// two such halves lands one power short in that layout, so each constant
// carries one power of x less than its distance.

// x^n mod P, reflected.
constexpr uint64_t XPowMod(unsigned n) {
  uint64_t v = uint64_t{1} << 63;
  while (n--) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
  return v;
}

constexpr uint64_t ReflectBits(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

// Bits x^0..x^63 of floor(x^128 / P) by long division (plain order; the x^64
// bit is always set).
constexpr uint64_t BarrettQuotientLow() {
  const uint64_t p = ReflectBits(kPoly);
  uint64_t r = 0;
  uint64_t q = 0;
  for (int d = 128; d >= 0; --d) {
    const bool top = r >> 63;
    r = (r << 1) | (d == 128 ? 1 : 0);
    if (top) r ^= p;
    if (top && d < 64) q |= uint64_t{1} << d;
  }
  return q;
}

struct FoldKey {
  uint64_t low;   // multiplies the block's low half (its higher powers)
  uint64_t high;  // multiplies its high half
};
constexpr FoldKey KeyFor(unsigned bits) { return {XPowMod(bits + 63), XPowMod(bits - 1)}; }

constexpr size_t kFoldLanes = 8;
constexpr FoldKey kStrideKey = KeyFor(128 * kFoldLanes);
constexpr FoldKey kBlockKey = KeyFor(128);
// Lane i of the eight lies 7 - i blocks before the last one.
constexpr FoldKey kLaneKeys[kFoldLanes - 1] = {KeyFor(128 * 7), KeyFor(128 * 6), KeyFor(128 * 5), KeyFor(128 * 4),
                                               KeyFor(128 * 3), KeyFor(128 * 2), KeyFor(128 * 1)};
// 128 bits times x^64 down to 128 again: the low half times x^128.
constexpr uint64_t kWidenKey = XPowMod(127);
// Barrett reduction: floor(x^128 / P) without its x^0 term, shifted down by
// one (that term never reaches the quotient's powers), and (P - 1) / x.
constexpr uint64_t kBarrettMu = ReflectBits((uint64_t{1} << 63) | (BarrettQuotientLow() >> 1));
constexpr uint64_t kBarrettPoly = ReflectBits((uint64_t{1} << 63) | (ReflectBits(kPoly) >> 1));

__attribute__((target("pclmul"))) inline __m128i KeyVector(const FoldKey& k) {
  return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

__attribute__((target("pclmul"))) inline __m128i FoldBlock(__m128i block, __m128i key) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, key, 0x00), _mm_clmulepi64_si128(block, key, 0x11));
}

__attribute__((target("pclmul"))) inline __m128i LoadBlock(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline uint64_t HighHalf(__m128i v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v))); }

// The register after a run of zeros follows the block: V x^64 mod P.
__attribute__((target("pclmul"))) uint64_t ReduceBlock(__m128i v) {
  const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(v, _mm_cvtsi64_si128(static_cast<long long>(kWidenKey)), 0x00),
                                  _mm_srli_si128(v, 8));
  const __m128i barrett =
      _mm_set_epi64x(static_cast<long long>(kBarrettPoly), static_cast<long long>(kBarrettMu));
  const __m128i q = _mm_clmulepi64_si128(t, barrett, 0x00);      // low half: floor(T1 x^64 / P)
  const __m128i qp = _mm_clmulepi64_si128(q, barrett, 0x10);     // q (P - 1)
  return HighHalf(t) ^ HighHalf(qp) ^ static_cast<uint64_t>(_mm_cvtsi128_si64(q));
}

// At least kFoldLanes blocks.
__attribute__((target("pclmul"))) uint64_t FoldRun(uint64_t crc, const unsigned char* p, size_t length) {
  __m128i lane[kFoldLanes];
  for (size_t i = 0; i < kFoldLanes; ++i) lane[i] = LoadBlock(p + 16 * i);
  // The register enters as the first eight bytes' addend.
  lane[0] = _mm_xor_si128(lane[0], _mm_cvtsi64_si128(static_cast<long long>(~crc)));
  p += 16 * kFoldLanes;
  length -= 16 * kFoldLanes;
  const __m128i stride = KeyVector(kStrideKey);
  while (length >= 16 * kFoldLanes) {
    for (size_t i = 0; i < kFoldLanes; ++i) lane[i] = _mm_xor_si128(FoldBlock(lane[i], stride), LoadBlock(p + 16 * i));
    p += 16 * kFoldLanes;
    length -= 16 * kFoldLanes;
  }
  __m128i v = lane[kFoldLanes - 1];
  for (size_t i = 0; i + 1 < kFoldLanes; ++i) v = _mm_xor_si128(v, FoldBlock(lane[i], KeyVector(kLaneKeys[i])));
  const __m128i block = KeyVector(kBlockKey);
  while (length >= 16) {
    v = _mm_xor_si128(FoldBlock(v, block), LoadBlock(p));
    p += 16;
    length -= 16;
  }
  return CRC64::TableCRC(~ReduceBlock(v), p, length);
}

// The same folding two blocks at a time in 256-bit registers (VPCLMULQDQ):
// eight lanes of 32 bytes, each half folded as above.
constexpr size_t kWideLanes = 8;
constexpr FoldKey kWideStrideKey = KeyFor(256 * kWideLanes);
// Lane i of the eight lies 7 - i lane widths before the last one.
constexpr FoldKey kWideLaneKeys[kWideLanes - 1] = {KeyFor(256 * 7), KeyFor(256 * 6), KeyFor(256 * 5), KeyFor(256 * 4),
                                                   KeyFor(256 * 3), KeyFor(256 * 2), KeyFor(256 * 1)};

#define VELA_WIDE_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul")))

VELA_WIDE_TARGET inline __m256i WideKeyVector(const FoldKey& k) {
  return _mm256_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low),
                           static_cast<long long>(k.high), static_cast<long long>(k.low));
}

VELA_WIDE_TARGET inline __m256i WideFoldBlocks(__m256i blocks, __m256i key) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(blocks, key, 0x00), _mm256_clmulepi64_epi128(blocks, key, 0x11));
}

VELA_WIDE_TARGET inline __m256i WideLoadBlocks(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// At least kWideLanes pairs of blocks.
VELA_WIDE_TARGET uint64_t WideFoldRun(uint64_t crc, const unsigned char* p, size_t length) {
  __m256i lane[kWideLanes];
  for (size_t i = 0; i < kWideLanes; ++i) lane[i] = WideLoadBlocks(p + 32 * i);
  lane[0] = _mm256_xor_si256(lane[0], _mm256_set_epi64x(0, 0, 0, static_cast<long long>(~crc)));
  p += 32 * kWideLanes;
  length -= 32 * kWideLanes;
  const __m256i stride = WideKeyVector(kWideStrideKey);
  while (length >= 32 * kWideLanes) {
    for (size_t i = 0; i < kWideLanes; ++i)
      lane[i] = _mm256_xor_si256(WideFoldBlocks(lane[i], stride), WideLoadBlocks(p + 32 * i));
    p += 32 * kWideLanes;
    length -= 32 * kWideLanes;
  }
  __m256i w = lane[kWideLanes - 1];
  for (size_t i = 0; i + 1 < kWideLanes; ++i)
    w = _mm256_xor_si256(w, WideFoldBlocks(lane[i], WideKeyVector(kWideLaneKeys[i])));
  // The last pair's first block onto its second, then single blocks.
  const __m128i block = KeyVector(kBlockKey);
  __m128i v = _mm_xor_si128(FoldBlock(_mm256_castsi256_si128(w), block), _mm256_extracti128_si256(w, 1));
  while (length >= 16) {
    v = _mm_xor_si128(FoldBlock(v, block), LoadBlock(p));
    p += 16;
    length -= 16;
  }
  return CRC64::TableCRC(~ReduceBlock(v), p, length);
}
#undef VELA_WIDE_TARGET

// Four blocks at a time in 512-bit registers (AVX-512 VPCLMULQDQ): eight
// lanes of 64 bytes. Twice the wide way's speed on a buffer in the first
// cache levels, where a transfer's chunk lies when its CRC is taken.
constexpr size_t kWidestLanes = 8;
constexpr FoldKey kWidestStrideKey = KeyFor(512 * kWidestLanes);
// Lane i of the eight lies 7 - i lane widths before the last one.
constexpr FoldKey kWidestLaneKeys[kWidestLanes - 1] = {KeyFor(512 * 7), KeyFor(512 * 6), KeyFor(512 * 5),
                                                       KeyFor(512 * 4), KeyFor(512 * 3), KeyFor(512 * 2),
                                                       KeyFor(512 * 1)};
// Block i of a register's four lies 3 - i blocks before its last one.
constexpr FoldKey kQuarterKeys[3] = {KeyFor(128 * 3), KeyFor(128 * 2), KeyFor(128 * 1)};

#define VELA_WIDEST_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul")))

VELA_WIDEST_TARGET inline __m512i WidestKeyVector(const FoldKey& k) {
  const auto low = static_cast<long long>(k.low);
  const auto high = static_cast<long long>(k.high);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

VELA_WIDEST_TARGET inline __m512i WidestFoldBlocks(__m512i blocks, __m512i key) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(blocks, key, 0x00), _mm512_clmulepi64_epi128(blocks, key, 0x11));
}

VELA_WIDEST_TARGET inline __m512i WidestLoadBlocks(const unsigned char* p) { return _mm512_loadu_si512(p); }

// At least kWidestLanes quadruples of blocks.
VELA_WIDEST_TARGET uint64_t WidestFoldRun(uint64_t crc, const unsigned char* p, size_t length) {
  __m512i lane[kWidestLanes];
  for (size_t i = 0; i < kWidestLanes; ++i) lane[i] = WidestLoadBlocks(p + 64 * i);
  lane[0] = _mm512_xor_si512(lane[0], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(~crc)));
  p += 64 * kWidestLanes;
  length -= 64 * kWidestLanes;
  const __m512i stride = WidestKeyVector(kWidestStrideKey);
  while (length >= 64 * kWidestLanes) {
    for (size_t i = 0; i < kWidestLanes; ++i)
      lane[i] = _mm512_xor_si512(WidestFoldBlocks(lane[i], stride), WidestLoadBlocks(p + 64 * i));
    p += 64 * kWidestLanes;
    length -= 64 * kWidestLanes;
  }
  __m512i w = lane[kWidestLanes - 1];
  for (size_t i = 0; i + 1 < kWidestLanes; ++i)
    w = _mm512_xor_si512(w, WidestFoldBlocks(lane[i], WidestKeyVector(kWidestLaneKeys[i])));
  // The last register's first three blocks onto its fourth, then single blocks.
  // The zero-masking extract, all four words kept: GCC 12 warns of the
  // plain one's (and the cast's) undefined filler.
  __m128i v = _mm512_maskz_extracti32x4_epi32(0xF, w, 3);
  v = _mm_xor_si128(v, FoldBlock(_mm512_maskz_extracti32x4_epi32(0xF, w, 0), KeyVector(kQuarterKeys[0])));
  v = _mm_xor_si128(v, FoldBlock(_mm512_maskz_extracti32x4_epi32(0xF, w, 1), KeyVector(kQuarterKeys[1])));
  v = _mm_xor_si128(v, FoldBlock(_mm512_maskz_extracti32x4_epi32(0xF, w, 2), KeyVector(kQuarterKeys[2])));
  const __m128i block = KeyVector(kBlockKey);
  while (length >= 16) {
    v = _mm_xor_si128(FoldBlock(v, block), LoadBlock(p));
    p += 16;
    length -= 16;
  }
  return CRC64::TableCRC(~ReduceBlock(v), p, length);
}
#undef VELA_WIDEST_TARGET

bool DetectFolding() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul");
}

bool DetectWideFolding() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

bool DetectWidestFolding() {
  __builtin_cpu_init();
  return DetectWideFolding() && __builtin_cpu_supports("avx512f");
}
#else
constexpr size_t kFoldLanes = 8;
constexpr size_t kWideLanes = 8;
constexpr size_t kWidestLanes = 8;
bool DetectFolding() { return false; }
bool DetectWideFolding() { return false; }
bool DetectWidestFolding() { return false; }
uint64_t FoldRun(uint64_t crc, const unsigned char* p, size_t length) { return CRC64::TableCRC(crc, p, length); }
uint64_t WideFoldRun(uint64_t crc, const unsigned char* p, size_t length) { return CRC64::TableCRC(crc, p, length); }
uint64_t WidestFoldRun(uint64_t crc, const unsigned char* p, size_t length) { return CRC64::TableCRC(crc, p, length); }
#endif

// Read once at load; until then (another unit's static set-up) the tables serve.
const bool kHasFolding = DetectFolding();
const bool kHasWideFolding = DetectWideFolding();
const bool kHasWidestFolding = DetectWidestFolding();

}  // namespace

bool CRC64::Supports(Method method) {
  switch (method) {
    case Method::kTables:
      return true;
    case Method::kFolding:
      return kHasFolding;
    case Method::kWideFolding:
      return kHasWideFolding;
    case Method::kWidestFolding:
      return kHasWidestFolding;
  }
  return false;
}

uint64_t CRC64::CalcCRC(uint64_t crc, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (length >= kFoldMin) {
    if (kHasWidestFolding && length >= 64 * kWidestLanes) return WidestFoldRun(crc, p, length);
    if (kHasWideFolding) return WideFoldRun(crc, p, length);
    if (kHasFolding) return FoldRun(crc, p, length);
  }
  return TableCRC(crc, data, length);
}

uint64_t CRC64::CalcCRCWith(Method method, uint64_t crc, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (method == Method::kWidestFolding && length >= 64 * kWidestLanes) return WidestFoldRun(crc, p, length);
  if ((method == Method::kWidestFolding || method == Method::kWideFolding) && length >= 32 * kWideLanes)
    return WideFoldRun(crc, p, length);
  if (method != Method::kTables && length >= 16 * kFoldLanes) return FoldRun(crc, p, length);
  return TableCRC(crc, data, length);
}

uint64_t CRC64::TableCRC(uint64_t crc, const void* data, size_t length) {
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
  // crc1 moved past length2 bytes is crc1 times x^(8 length2) modulo the
  // polynomial: one product per set bit of the length, from the table of
  // x^(2^k). Cheap enough for a transfer that joins one CRC per part, up to
  // thousands of them, on its finishing path.
  const uint64_t* powers = Powers().x2n;
  uint64_t shift = uint64_t{1} << 63;  // x^0
  for (unsigned k = 3; length2 != 0; length2 >>= 1, ++k)
    if (length2 & 1) shift = MultiplyMod(powers[k], shift);
  return MultiplyMod(shift, crc1) ^ crc2;
}

uint32_t CRC32::CalcCRC(uint32_t crc, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t r = ~crc;
  while (length--) r = kCrc32Table.t[(r ^ *p++) & 0xFF] ^ (r >> 8);
  return ~r;
}

}  // namespace NimbusCloud::YORB
