/*
 * Does arithmetic in the 256-element Galois field over whole buffers: XOR for addition,
 * multiplication by a constant, multiply-and-add, and matrix inversion built on them. A GfField
 * holds the tables of one field polynomial, and a Gf256Kernels table holds the loops that run over
 * memory, either portable or AVX2. The public functions go through ActiveKernels, which honours an
 * override first and otherwise keeps one choice made from the CPU flags. The Gf256 functions that
 * multiply are tied to CauchyField, while the Gf ones take the field as an argument. Gf256Init
 * checks tables and kernels once and remembers the outcome.
 */
#include "media_engine/fec/gf256.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media_engine/rtc_base/hardware_info.h"
#include "media_engine/rtc_base/log.h"

namespace vela::fec {

// Builds each table from the powers of 2 in the field. Both polynomials used here make 2 run
// through all 255 nonzero values before it repeats, so every nonzero value gets its own logarithm;
// a polynomial without that property would leave wrong products.
GfField::GfField(unsigned polynomial) : polynomial_(polynomial) {
  int logs[256] = {};
  unsigned x = 1;
  for (int i = 0; i < 255; ++i) {
    exp_[i] = static_cast<uint8_t>(x);
    logs[x] = i;
    x <<= 1;
    // Brings the value back to eight bits by subtracting the polynomial, which is XOR here. With
    // 0x14D, 0x80 doubles to 0x100 and becomes 0x4D; x is wider than a byte so that bit 8 survives
    // until this test.
    if (x & 0x100) x ^= polynomial;
  }
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // Zero has no logarithm, and its entry in logs is 0, the same as that of 1, so it has to be
      // handled apart. Division by zero therefore yields 0 instead of failing.
      if (a == 0 || b == 0) {
        mul_[a][b] = 0;
        div_[a][b] = 0;
        continue;
      }
      // Multiplying adds exponents, which wrap at 255 because 2 to the power 255 is 1. Exponents
      // 200 and 100 give 300, so the product is exp_[45].
      mul_[a][b] = exp_[(logs[a] + logs[b]) % 255];
      // div_[y][x] = x / y.
      div_[a][b] = exp_[(logs[b] + 255 - logs[a]) % 255];
    }
  }
  for (int c = 0; c < 256; ++c) {
    for (int i = 0; i < 16; ++i) {
      // A product splits over the two nibbles of a byte: c * 0xB7 is c * 0x07 XOR c * 0xB0. Each
      // row repeats its 16 products because the 32-byte AVX2 shuffle looks up each 16-byte half
      // separately and needs the full table in both.
      nibble_lo_[c][i] = nibble_lo_[c][i + 16] = mul_[c][i];
      nibble_hi_[c][i] = nibble_hi_[c][i + 16] = mul_[c][i << 4];
    }
  }
}

namespace {

// These helpers go through memcpy because the buffers may have any alignment, where a cast pointer
// would be undefined behaviour.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline void Store64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Portable kernels: XOR in 64-bit words (64 bytes a step for add, 16 for the
// others), then 8, 4 and single bytes; products by table lookup, eight bytes
// to a 64-bit store.
void PortableAdd(uint8_t* z, const uint8_t* x, size_t n) {
  // Each stage leaves less than its own width, so the later ones need only an if. For n = 63 the
  // steps are three of 16, one of 8, one of 4 and three single bytes.
  while (n >= 64) {
    for (int i = 0; i < 64; i += 8) Store64(z + i, Load64(z + i) ^ Load64(x + i));
    z += 64, x += 64, n -= 64;
  }
  while (n >= 16) {
    Store64(z, Load64(z) ^ Load64(x));
    Store64(z + 8, Load64(z + 8) ^ Load64(x + 8));
    z += 16, x += 16, n -= 16;
  }
  if (n >= 8) {
    Store64(z, Load64(z) ^ Load64(x));
    z += 8, x += 8, n -= 8;
  }
  if (n >= 4) {
    Store32(z, Load32(z) ^ Load32(x));
    z += 4, x += 4, n -= 4;
  }
  for (size_t i = 0; i < n; ++i) z[i] ^= x[i];
}

// Adds two sources into z in a single pass, so z is loaded and stored once instead of twice.
void PortableAdd2(uint8_t* z, const uint8_t* x, const uint8_t* y, size_t n) {
  while (n >= 16) {
    Store64(z, Load64(z) ^ Load64(x) ^ Load64(y));
    Store64(z + 8, Load64(z + 8) ^ Load64(x + 8) ^ Load64(y + 8));
    z += 16, x += 16, y += 16, n -= 16;
  }
  if (n >= 8) {
    Store64(z, Load64(z) ^ Load64(x) ^ Load64(y));
    z += 8, x += 8, y += 8, n -= 8;
  }
  if (n >= 4) {
    Store32(z, Load32(z) ^ Load32(x) ^ Load32(y));
    z += 4, x += 4, y += 4, n -= 4;
  }
  for (size_t i = 0; i < n; ++i) z[i] ^= x[i] ^ y[i];
}

// Overwrites z with x XOR y and never reads its former content, so z need not be initialised
// unless it is also a source.
void PortableAddSet(uint8_t* z, const uint8_t* x, const uint8_t* y, size_t n) {
  while (n >= 16) {
    Store64(z, Load64(x) ^ Load64(y));
    Store64(z + 8, Load64(x + 8) ^ Load64(y + 8));
    z += 16, x += 16, y += 16, n -= 16;
  }
  if (n >= 8) {
    Store64(z, Load64(x) ^ Load64(y));
    z += 8, x += 8, y += 8, n -= 8;
  }
  if (n >= 4) {
    Store32(z, Load32(x) ^ Load32(y));
    z += 4, x += 4, y += 4, n -= 4;
  }
  for (size_t i = 0; i < n; ++i) z[i] = x[i] ^ y[i];
}

inline uint64_t Product8(const uint8_t* table, const uint8_t* x) {
  uint64_t v = 0;
  // Runs from x[7] down so that the product of x[0] ends in the lowest byte. Store64 then puts it
  // first in memory on a little-endian machine, which the byte order of PortableMul and
  // PortableMulAdd rests on.
  for (int i = 7; i >= 0; --i) v = (v << 8) | table[x[i]];
  return v;
}

void PortableMul(uint8_t* z, const uint8_t* x, const GfMulRow& c, size_t n) {
  const uint8_t* table = c.product;
  while (n >= 8) {
    Store64(z, Product8(table, x));
    z += 8, x += 8, n -= 8;
  }
  for (size_t i = 0; i < n; ++i) z[i] = table[x[i]];
}

void PortableMulAdd(uint8_t* z, const GfMulRow& c, const uint8_t* x, size_t n) {
  const uint8_t* table = c.product;
  while (n >= 8) {
    Store64(z, Load64(z) ^ Product8(table, x));
    z += 8, x += 8, n -= 8;
  }
  for (size_t i = 0; i < n; ++i) z[i] ^= table[x[i]];
}

// The entries are matched by position. add2 and add_set have the same signature, so swapping them
// would still compile. mul takes x before the row, while mul_add takes the row before x.
const Gf256Kernels kPortable = {"portable", PortableAdd, PortableAdd2, PortableAddSet, PortableMul, PortableMulAdd};

#if defined(__x86_64__)
// Lets single functions use AVX2 while the rest is built for the baseline CPU. Such a function may
// run only after the CPU flag has been checked, or it can stop on an illegal instruction.
#define VELA_FEC_AVX2 __attribute__((target("avx2")))

// AVX2 kernels: XOR in 32-byte registers (128 bytes a step for add), then 16,
// 8, 4 and single bytes; products by splitting each byte into nibbles and
// looking both up with byte shuffles of the 32-byte nibble rows, 32 bytes a
// step (64 for multiply-add), one 16-byte step, the rest by table lookup.
VELA_FEC_AVX2 void Avx2Add(uint8_t* z, const uint8_t* x, size_t n) {
  while (n >= 128) {
    for (int i = 0; i < 128; i += 32) {
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i), _mm256_xor_si256(a, b));
    }
    z += 128, x += 128, n -= 128;
  }
  while (n >= 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z), _mm256_xor_si256(a, b));
    z += 32, x += 32, n -= 32;
  }
  if (n >= 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z), _mm_xor_si128(a, b));
    z += 16, x += 16, n -= 16;
  }
  // Fewer than 16 bytes are left here, which the portable loop finishes with its steps of 8, 4 and
  // 1.
  PortableAdd(z, x, n);
}

VELA_FEC_AVX2 void Avx2Add2(uint8_t* z, const uint8_t* x, const uint8_t* y, size_t n) {
  while (n >= 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z), _mm256_xor_si256(a, _mm256_xor_si256(b, c)));
    z += 32, x += 32, y += 32, n -= 32;
  }
  if (n >= 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z), _mm_xor_si128(a, _mm_xor_si128(b, c)));
    z += 16, x += 16, y += 16, n -= 16;
  }
  PortableAdd2(z, x, y, n);
}

VELA_FEC_AVX2 void Avx2AddSet(uint8_t* z, const uint8_t* x, const uint8_t* y, size_t n) {
  while (n >= 32) {
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z), _mm256_xor_si256(b, c));
    z += 32, x += 32, y += 32, n -= 32;
  }
  if (n >= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z), _mm_xor_si128(b, c));
    z += 16, x += 16, y += 16, n -= 16;
  }
  PortableAddSet(z, x, y, n);
}

VELA_FEC_AVX2 inline __m256i Avx2Product(__m256i v, __m256i lo, __m256i hi, __m256i mask) {
  __m256i l = _mm256_and_si256(v, mask);
  // There is no shift of single bytes, so 64-bit lanes are shifted and bits of the neighbouring
  // byte enter each high nibble. The mask clears them, and it also keeps bit 7 of each index
  // clear, since the shuffle returns 0 where that bit is set.
  __m256i h = _mm256_and_si256(_mm256_srli_epi64(v, 4), mask);
  return _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
}

// The 16-byte form of Avx2Product. Callers pass the lower half of the 32-byte rows, which is
// already a complete nibble table.
VELA_FEC_AVX2 inline __m128i Sse128Product(__m128i v, __m128i lo, __m128i hi, __m128i mask) {
  __m128i l = _mm_and_si128(v, mask);
  __m128i h = _mm_and_si128(_mm_srli_epi64(v, 4), mask);
  return _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h));
}

VELA_FEC_AVX2 void Avx2Mul(uint8_t* z, const uint8_t* x, const GfMulRow& c, size_t n) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.lo));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.hi));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  while (n >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z), Avx2Product(v, lo, hi, mask));
    z += 32, x += 32, n -= 32;
  }
  if (n >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z),
                     Sse128Product(v, _mm256_castsi256_si128(lo), _mm256_castsi256_si128(hi), _mm_set1_epi8(0x0f)));
    z += 16, x += 16, n -= 16;
  }
  for (size_t i = 0; i < n; ++i) z[i] = c.product[x[i]];
}

VELA_FEC_AVX2 void Avx2MulAdd(uint8_t* z, const GfMulRow& c, const uint8_t* x, size_t n) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.lo));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.hi));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  // Two registers are handled per step, and both halves of x and z are loaded before either result
  // is stored. At most one 32-byte and one 16-byte step remain afterwards, then up to 15 table
  // lookups.
  while (n >= 64) {
    __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32));
    __m256i z0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z));
    __m256i z1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z), _mm256_xor_si256(z0, Avx2Product(v0, lo, hi, mask)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + 32), _mm256_xor_si256(z1, Avx2Product(v1, lo, hi, mask)));
    z += 64, x += 64, n -= 64;
  }
  if (n >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z), _mm256_xor_si256(a, Avx2Product(v, lo, hi, mask)));
    z += 32, x += 32, n -= 32;
  }
  if (n >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z));
    __m128i p = Sse128Product(v, _mm256_castsi256_si128(lo), _mm256_castsi256_si128(hi), _mm_set1_epi8(0x0f));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z), _mm_xor_si128(a, p));
    z += 16, x += 16, n -= 16;
  }
  for (size_t i = 0; i < n; ++i) z[i] ^= c.product[x[i]];
}

const Gf256Kernels kAvx2 = {"avx2", Avx2Add, Avx2Add2, Avx2AddSet, Avx2Mul, Avx2MulAdd};
#endif

struct CpuFlags {
  bool ssse3 = false;
  bool avx2 = false;
};

// Asks once and keeps the answer for the life of the process. Without a HardWareInfo instance both
// flags stay false, which leads ActiveKernels to the portable kernels.
const CpuFlags& DetectCpu() {
  static const CpuFlags flags = [] {
    CpuFlags f;
    if (base::HardWareInfo* info = base::HardWareInfo::GetInstance()) {
      f.ssse3 = info->IsInstructionSupported(int64_t{1} << 4);
      f.avx2 = info->IsInstructionSupported(int64_t{1} << 9);
    }
    RTC_LOG(LS_INFO) << "Init gf256 cpu flags, CpuHasSSSE3:" << f.ssse3 << " CpuHasAVX2:" << f.avx2;
    return f;
  }();
  return flags;
}

// Null means no override. The release store pairs with the acquire load in ActiveKernels, so a
// thread that sees the pointer also sees the table behind it.
std::atomic<const Gf256Kernels*> g_kernels_override{nullptr};

const GfField* g_cauchy_field = nullptr;
std::once_flag g_cauchy_once;
int g_cauchy_result = 0;

// The self-test of the tables and of the active kernels.
bool Gf256SelfTest(const GfField& f) {
  // Tries every nonzero pair, 255 * 255 = 65025 of them: dividing a product by either factor must
  // return the other. The field passed in must be CauchyField, because the Gf256 multiply
  // functions called below use that one.
  for (int x = 1; x < 256; ++x) {
    const uint8_t bx = static_cast<uint8_t>(x);
    if (f.Mul(bx, 1) != bx || f.Mul(bx, 0) != 0 || f.Mul(0, bx) != 0) return false;
    for (int y = 1; y < 256; ++y) {
      const uint8_t by = static_cast<uint8_t>(y);
      const uint8_t p = f.Mul(bx, by);
      if (f.Div(p, by) != bx || f.Div(p, bx) != by) return false;
    }
  }
  // An odd length reaches the narrow tail steps as well: with AVX2, an add of 63 bytes takes 32,
  // 16, 8, 4 and 3. The extra byte holds 0x5A, and check fails if a kernel writes past the end.
  constexpr size_t kLen = 63;
  uint8_t a[kLen + 1], b[kLen + 1], c[kLen + 1];
  auto fill = [&](uint8_t* p, uint8_t v) {
    memset(p, v, kLen);
    p[kLen] = 0x5A;
  };
  auto check = [&](const uint8_t* p, uint8_t v) {
    for (size_t i = 0; i < kLen; ++i)
      if (p[i] != v) return false;
    return p[kLen] == 0x5A;
  };
  fill(a, 0x1F), fill(b, 0xF7);
  // 0x1F XOR 0xF7 is 0xE8; with 0x71 added as well, the next case gives 0x99.
  Gf256AddMem(a, b, kLen);
  if (!check(a, 0xE8)) return false;
  fill(a, 0x1F), fill(b, 0xF7), fill(c, 0x71);
  Gf256Add2Mem(a, b, c, kLen);
  if (!check(a, 0x99)) return false;
  fill(a, 0), fill(b, 0xAA), fill(c, 0x6C);
  Gf256AddSetMem(a, b, c, kLen);
  if (!check(a, 0xC6)) return false;
  fill(a, 0xFF), fill(b, 0xAA);
  Gf256MulAddMem(a, 108, b, kLen);
  if (!check(a, static_cast<uint8_t>(0xFF ^ f.Mul(108, 0xAA)))) return false;
  fill(a, 0), fill(b, 0x55);
  Gf256MulMem(a, b, 162, kLen);
  if (!check(a, f.Mul(85, 162))) return false;
  return true;
}

}  // namespace

const Gf256Kernels& PortableKernels() { return kPortable; }

// Returns the table whatever the CPU supports, so a caller must check CpuHasAVX2 before using it.
// It is null on other architectures.
const Gf256Kernels* Avx2Kernels() {
#if defined(__x86_64__)
  return &kAvx2;
#else
  return nullptr;
#endif
}

const Gf256Kernels& ActiveKernels() {
  // The override is read on every call, so setting or clearing it affects the next operation even
  // after the static choice has been made.
  if (const Gf256Kernels* k = g_kernels_override.load(std::memory_order_acquire)) return *k;
  static const Gf256Kernels* chosen = DetectCpu().avx2 && Avx2Kernels() ? Avx2Kernels() : &kPortable;
  return *chosen;
}

// The table is not copied, so it must outlive its use; null brings back the choice made from the
// CPU.
void SetKernelsForTesting(const Gf256Kernels* kernels) { g_kernels_override.store(kernels, std::memory_order_release); }

const GfField& CauchyField() {
  // Built on first use and never destroyed, so references to it stay valid even while other static
  // objects are torn down.
  static const GfField* field = new GfField(0x14D);
  return *field;
}

const GfField& VandermondeField() {
  // A different polynomial gives different products: 2 * 0x80 is 0x1D here but 0x4D in
  // CauchyField. Data coded in one field must be decoded in the same one.
  static const GfField* field = new GfField(0x11D);
  return *field;
}

int Gf256Init(int version) {
  // Tested ahead of call_once, so a call with a wrong version does not use up the single
  // initialisation.
  if (version != 2) return -1;
  std::call_once(g_cauchy_once, [] {
    DetectCpu();
    g_cauchy_field = &CauchyField();
    // The result covers the kernels active at this moment; later calls return it again without
    // testing an override set since then.
    g_cauchy_result = Gf256SelfTest(*g_cauchy_field) ? 0 : -3;
  });
  return g_cauchy_result;
}

bool CpuHasSSSE3() { return DetectCpu().ssse3; }
bool CpuHasAVX2() { return DetectCpu().avx2; }

void Gf256AddMem(void* z, const void* x, size_t n) {
  ActiveKernels().add(static_cast<uint8_t*>(z), static_cast<const uint8_t*>(x), n);
}

void Gf256Add2Mem(void* z, const void* x, const void* y, size_t n) {
  ActiveKernels().add2(static_cast<uint8_t*>(z), static_cast<const uint8_t*>(x), static_cast<const uint8_t*>(y), n);
}

void Gf256AddSetMem(void* z, const void* x, const void* y, size_t n) {
  ActiveKernels().add_set(static_cast<uint8_t*>(z), static_cast<const uint8_t*>(x), static_cast<const uint8_t*>(y),
                          n);
}

void Gf256MulMem(void* z, const void* x, uint8_t c, size_t n) {
  GfMulMem(CauchyField(), static_cast<uint8_t*>(z), static_cast<const uint8_t*>(x), c, n);
}

void Gf256MulAddMem(void* z, uint8_t c, const void* x, size_t n) {
  GfMulAddMem(CauchyField(), static_cast<uint8_t*>(z), c, static_cast<const uint8_t*>(x), n);
}

// Sets z to c * x. z may be exactly x, as GfInvertMatrix uses it, since the kernels read each
// block before writing it, but the buffers must not overlap partly.
void GfMulMem(const GfField& field, uint8_t* z, const uint8_t* x, uint8_t c, size_t n) {
  if (c == 0) {
    memset(z, 0, n);
  } else if (c == 1) {
    // memcpy on overlapping buffers is undefined, so the in-place case is skipped; it has nothing
    // to change anyway.
    if (z != x) memcpy(z, x, n);
  } else {
    ActiveKernels().mul(z, x, field.Row(c), n);
  }
}

void GfMulAddMem(const GfField& field, uint8_t* z, uint8_t c, const uint8_t* x, size_t n) {
  // Adding zero times x leaves z as it is, unlike GfMulMem, which clears z for a zero factor.
  if (c == 0) return;
  if (c == 1) {
    ActiveKernels().add(z, x, n);
  } else {
    ActiveKernels().mul_add(z, field.Row(c), x, n);
  }
}

// Replaces the k by k matrix m, stored row by row, with its inverse. If it returns false the
// matrix is singular and m is left partly reduced, so a caller who still needs it must keep a
// copy.
bool GfInvertMatrix(const GfField& field, uint8_t* m, int k) {
  // Gauss-Jordan on [m | I]; the right half becomes the inverse. Each row
  // operation is one pass of the kernels over a whole row: byte by byte, a
  // 250 x 250 inversion read every byte through a table lookup of its own.
  std::vector<uint8_t> inv(static_cast<size_t>(k) * k, 0);
  for (int i = 0; i < k; ++i) inv[static_cast<size_t>(i) * k + i] = 1;
  const size_t n = static_cast<size_t>(k);
  auto row = [n](uint8_t* base, int r) { return base + static_cast<size_t>(r) * n; };
  for (int col = 0; col < k; ++col) {
    // Arithmetic here is exact, so any nonzero pivot will do and the first one is taken. For rows
    // (0 1) and (1 0), column 0 finds its pivot in row 1, and the swap must be made in both halves
    // to keep them in step.
    int pivot = col;
    while (pivot < k && row(m, pivot)[col] == 0) ++pivot;
    if (pivot == k) return false;
    if (pivot != col) {
      std::swap_ranges(row(m, pivot), row(m, pivot) + n, row(m, col));
      std::swap_ranges(row(inv.data(), pivot), row(inv.data(), pivot) + n, row(inv.data(), col));
    }
    // Copied out before the row is scaled, because scaling turns the pivot into 1 and the right
    // half still needs the same factor. In CauchyField a pivot of 2 gives 0xA6, since 2 * 0xA6 is
    // 1.
    const uint8_t scale = field.Inv(row(m, col)[col]);
    GfMulMem(field, row(m, col), row(m, col), scale, n);
    GfMulMem(field, row(inv.data(), col), row(inv.data(), col), scale, n);
    for (int r = 0; r < k; ++r) {
      // Also a copy: the first row operation makes this entry zero, as the pivot is 1 and factor
      // XOR factor is 0, yet the second one needs its old value.
      const uint8_t factor = row(m, r)[col];
      if (r == col || factor == 0) continue;
      GfMulAddMem(field, row(m, r), factor, row(m, col), n);
      GfMulAddMem(field, row(inv.data(), r), factor, row(inv.data(), col), n);
    }
  }
  memcpy(m, inv.data(), inv.size());
  return true;
}

}  // namespace vela::fec
