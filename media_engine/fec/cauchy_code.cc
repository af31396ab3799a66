/*
 * Erasure code over GF(256): k originals yield recovery blocks, and k blocks with distinct rows
 * give the originals back. Rows below k are the originals themselves and rows from k on are
 * recovery blocks, a numbering that CauchyEncode and CauchyDecode must share. Both take their
 * coefficients from CauchyElement, and decoding solves for the missing originals inside the
 * buffers it was given.
 */
#include "media_engine/fec/cauchy_code.h"

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "media_engine/fec/gf256.h"

namespace vela::fec {

namespace {

// Rows are stored in a uint8_t, hence at most 256 originals and recovery blocks together.
int CheckCauchyParams(const CauchyParams& p) {
  if (p.original_count <= 0 || p.recovery_count <= 0 || p.block_bytes <= 0) return -1;
  if (p.original_count + p.recovery_count > 256) return -2;
  return 0;
}

}  // namespace

int CauchyCodeInit(int version) {
  if (version != 2) return -10;
  return Gf256Init(2);
}

// With y < k <= x neither operand is zero, so the quotient exists and is not zero. For x == k both
// are equal and the element is 1.
uint8_t CauchyElement(int k, int x, int y) {
  return CauchyField().Div(static_cast<uint8_t>(y ^ k), static_cast<uint8_t>(x ^ y));
}

void CauchyEncodeBlock(const CauchyParams& params, const CauchyBlock* originals, int x, uint8_t* out) {
  const int k = params.original_count;
  const size_t bytes = static_cast<size_t>(params.block_bytes);
  if (k == 1) {
    memcpy(out, originals[0].block, bytes);
    return;
  }
  // The first recovery row has ones throughout, so it is a plain XOR. With k = 5 it sets 0 + 1,
  // adds 2 + 3 in one pass and then 4 alone.
  if (x == k) {
    Gf256AddSetMem(out, originals[0].block, originals[1].block, bytes);
    int j = 2;
    for (; j + 1 < k; j += 2) Gf256Add2Mem(out, originals[j].block, originals[j + 1].block, bytes);
    if (j < k) Gf256AddMem(out, originals[j].block, bytes);
    return;
  }
  // The first product overwrites `out`, so the buffer needs no clearing.
  Gf256MulMem(out, originals[0].block, CauchyElement(k, x, 0), bytes);
  for (int j = 1; j < k; ++j) Gf256MulAddMem(out, CauchyElement(k, x, j), originals[j].block, bytes);
}

int CauchyEncode(const CauchyParams& params, const CauchyBlock* originals, uint8_t* const* recovery) {
  if (int r = CheckCauchyParams(params)) return r;
  if (!originals || !recovery) return -3;
  // Every pointer is checked before anything is written, so a failed call leaves the recovery
  // buffers untouched.
  for (int j = 0; j < params.original_count; ++j)
    if (!originals[j].block) return -3;
  for (int i = 0; i < params.recovery_count; ++i)
    if (!recovery[i]) return -3;
  for (int i = 0; i < params.recovery_count; ++i)
    CauchyEncodeBlock(params, originals, params.original_count + i, recovery[i]);
  return 0;
}

// Works in place: a recovery block is overwritten with a missing original and its index changed to
// match. Blocks keep their position in the array, so the caller finds each original by index.
int CauchyDecode(const CauchyParams& params, CauchyBlock* blocks) {
  if (int r = CheckCauchyParams(params)) return r;
  if (!blocks) return -3;
  const int k = params.original_count;
  const size_t bytes = static_cast<size_t>(params.block_bytes);
  for (int i = 0; i < k; ++i)
    if (!blocks[i].block) return -3;
  // With one original every recovery block is a copy of it, so the index is all that changes.
  if (k == 1) {
    blocks[0].index = 0;
    return 0;
  }

  bool seen[256] = {};
  CauchyBlock* data[256];
  int data_count = 0;
  CauchyBlock* recovery[256];
  int n = 0;
  for (int i = 0; i < k; ++i) {
    const uint8_t row = blocks[i].index;
    // A repeated row would leave too few equations; this returns before any block is altered.
    if (seen[row]) return -5;
    seen[row] = true;
    if (row < k)
      data[data_count++] = &blocks[i];
    else
      recovery[n++] = &blocks[i];
  }
  if (n == 0) return 0;
  uint8_t missing[256];
  // k distinct rows with n of them recovery leave exactly n originals missing: for k = 4 and rows
  // 0, 2, 4, 5 these are 1 and 3.
  for (int y = 0, found = 0; y < k && found < n; ++y)
    if (!seen[y]) missing[found++] = static_cast<uint8_t>(y);

  // Take the received data out of every recovery block: what is left is
  // C z = r with C[i][j] = a(x_i, missing_j).
  for (int i = 0; i < n; ++i) {
    const int x = recovery[i]->index;
    for (int d = 0; d < data_count; ++d)
      Gf256MulAddMem(recovery[i]->block, CauchyElement(k, x, data[d]->index), data[d]->block, bytes);
  }
  // One unknown is left, so dividing by its coefficient is enough.
  if (n == 1) {
    Gf256MulMem(recovery[0]->block, recovery[0]->block,
                CauchyField().Inv(CauchyElement(k, recovery[0]->index, missing[0])), bytes);
    recovery[0]->index = missing[0];
    return 0;
  }
  // Gauss-Jordan on C with every row operation done on the blocks too, in
  // place: row j ends as z_j.
  uint8_t c[32 * 32];
  std::vector<uint8_t> big;
  uint8_t* m = c;
  // The stack array holds up to 32 missing blocks; 33 need 1089 bytes and go to the heap.
  if (static_cast<size_t>(n) * n > sizeof(c)) {
    big.resize(static_cast<size_t>(n) * n);
    m = big.data();
  }
  const GfField& f = CauchyField();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m[i * n + j] = CauchyElement(k, recovery[i]->index, missing[j]);
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    while (pivot < n && m[pivot * n + col] == 0) ++pivot;
    if (pivot == n) return -5;  // not reached: distinct rows
    if (pivot != col) {
      std::swap_ranges(m + pivot * n, m + pivot * n + n, m + col * n);
      // Swapping the pointers keeps each block with its matrix row without moving its bytes.
      std::swap(recovery[pivot], recovery[col]);
    }
    // Read before the loop, which turns this very element into 1.
    const uint8_t scale = f.Inv(m[col * n + col]);
    for (int j = 0; j < n; ++j) m[col * n + j] = f.Mul(m[col * n + j], scale);
    Gf256MulMem(recovery[col]->block, recovery[col]->block, scale, bytes);
    for (int r = 0; r < n; ++r) {
      // Copied first because the row update clears this element, while the block still needs the
      // factor.
      const uint8_t factor = m[r * n + col];
      if (r == col || factor == 0) continue;
      for (int j = 0; j < n; ++j) m[r * n + j] ^= f.Mul(factor, m[col * n + j]);
      Gf256MulAddMem(recovery[r]->block, factor, recovery[col]->block, bytes);
    }
  }
  // The indices change only now, as the matrix was built from the old ones.
  for (int j = 0; j < n; ++j) recovery[j]->index = missing[j];
  return 0;
}

}  // namespace vela::fec
