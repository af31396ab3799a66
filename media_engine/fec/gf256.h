// GF(2^8) arithmetic for the two Reed-Solomon codes of the video FEC: field
// tables for a primitive polynomial, and the bulk memory operations (XOR,
// multiply, multiply-add) in two kernel sets, portable and AVX2, chosen once
// from the processor. Both kernel sets give identical bytes.
//
// The Cauchy code's field (polynomial 0x14D) is set up by Gf256Init, which
// also checks itself; the Vandermonde code's (0x11D) by VandermondeField().
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vela::fec {

// Multiplication by one constant c, in the two shapes the kernels read:
// product[x] = c * x, and the nibble rows lo[i] = c * i, hi[i] = c * (i << 4)
// for i < 16, each held twice (32 bytes, one AVX2 register).
struct GfMulRow {
  const uint8_t* product;
  const uint8_t* lo;
  const uint8_t* hi;
};

// The tables of one field, built once and then read-only.
class GfField {
 public:
  explicit GfField(unsigned polynomial);

  unsigned polynomial() const { return polynomial_; }
  uint8_t Mul(uint8_t x, uint8_t y) const { return mul_[x][y]; }
  // x / y; 0 when x or y is 0.
  uint8_t Div(uint8_t x, uint8_t y) const { return div_[y][x]; }
  uint8_t Inv(uint8_t x) const { return div_[x][1]; }
  uint8_t Sqr(uint8_t x) const { return mul_[x][x]; }
  // 2^i for i in 0..254.
  uint8_t Exp(int i) const { return exp_[i % 255]; }
  GfMulRow Row(uint8_t c) const { return {mul_[c], nibble_lo_[c], nibble_hi_[c]}; }

 private:
  unsigned polynomial_;
  uint8_t exp_[255];
  alignas(64) uint8_t mul_[256][256];
  alignas(64) uint8_t div_[256][256];
  alignas(32) uint8_t nibble_lo_[256][32];
  alignas(32) uint8_t nibble_hi_[256][32];
};

// One kernel set. n may be any length (tails are handled byte by byte);
// buffers may be unaligned. mul: z = c * x (z may be x); mul_add: z ^= c * x.
struct Gf256Kernels {
  const char* name;
  void (*add)(uint8_t* z, const uint8_t* x, size_t n);
  void (*add2)(uint8_t* z, const uint8_t* x, const uint8_t* y, size_t n);
  void (*add_set)(uint8_t* z, const uint8_t* x, const uint8_t* y, size_t n);
  void (*mul)(uint8_t* z, const uint8_t* x, const GfMulRow& c, size_t n);
  void (*mul_add)(uint8_t* z, const GfMulRow& c, const uint8_t* x, size_t n);
};

const Gf256Kernels& PortableKernels();
// Null when this build has no AVX2 kernels (the CPU is not asked here).
const Gf256Kernels* Avx2Kernels();

// The kernels every operation below uses: AVX2 when the hardware information
// reports it (bit 9), else portable; decided on the first call.
const Gf256Kernels& ActiveKernels();
// Tests: run with the given set (null: the processor's choice again).
void SetKernelsForTesting(const Gf256Kernels* kernels);

// The Cauchy code's field (0x14D); valid after Gf256Init(2) returned 0.
const GfField& CauchyField();
// The Vandermonde code's field (0x11D), built on first use.
const GfField& VandermondeField();

// Builds the Cauchy field's tables once, records the CPU flags (logged once)
// and checks the tables and the active kernels. -1 for a version other than
// 2, -3 when the check fails, 0 otherwise (also when already done).
int Gf256Init(int version);
bool CpuHasSSSE3();
bool CpuHasAVX2();

// The memory operations over the Cauchy field, through the active kernels.
void Gf256AddMem(void* z, const void* x, size_t n);                    // z ^= x
void Gf256Add2Mem(void* z, const void* x, const void* y, size_t n);    // z ^= x ^ y
void Gf256AddSetMem(void* z, const void* x, const void* y, size_t n);  // z = x ^ y
void Gf256MulMem(void* z, const void* x, uint8_t c, size_t n);         // z = c * x
void Gf256MulAddMem(void* z, uint8_t c, const void* x, size_t n);      // z ^= c * x

// The same over any field (the Vandermonde code's).
void GfMulMem(const GfField& field, uint8_t* z, const uint8_t* x, uint8_t c, size_t n);
void GfMulAddMem(const GfField& field, uint8_t* z, uint8_t c, const uint8_t* x, size_t n);

// Inverts the k x k matrix m (row-major) in place by Gauss-Jordan
// elimination; false (m then undefined) when it is singular.
bool GfInvertMatrix(const GfField& field, uint8_t* m, int k);

}  // namespace vela::fec
