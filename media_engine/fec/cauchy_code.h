// The Cauchy Reed-Solomon erasure code over GF(256) (polynomial 0x14D): k
// data blocks of B bytes, up to 256 - k recovery blocks, any k of them give
// the data back. Recovery row x (k <= x < 256) has, for data column y, the
// element (y ^ k) / (x ^ y), so row k is the XOR of the data. Stateless after
// CauchyCodeInit; any number of threads may encode and decode at once.
#pragma once

#include <stdint.h>

namespace vela::fec {

struct CauchyParams {
  int original_count = 0;  // k
  int recovery_count = 0;  // m
  int block_bytes = 0;     // B
};

struct CauchyBlock {
  uint8_t* block = nullptr;
  uint8_t index = 0;  // row: data 0..k-1, recovery k + its number
};

// -10 for a version other than 2, else Gf256Init(2)'s result. Runs once.
int CauchyCodeInit(int version);

// The element of recovery row x, data column y.
uint8_t CauchyElement(int k, int x, int y);

// Writes recovery rows k..k+m-1 into recovery[0..m-1] (B bytes each).
// -1 when k, m or B is 0 or less, -2 when k + m > 256, -3 when an array or a
// block pointer is missing; 0 otherwise.
int CauchyEncode(const CauchyParams& params, const CauchyBlock* originals, uint8_t* const* recovery);
// One recovery block of row x (k <= x < 256) into out.
void CauchyEncodeBlock(const CauchyParams& params, const CauchyBlock* originals, int x, uint8_t* out);

// blocks: exactly k blocks, each received data block with its row and, in
// place of each missing one, a received recovery block with its row. On
// success the recovery blocks hold the missing data rows (the i-th recovery
// block in array order the i-th missing row in increasing order) and carry
// that row. -1, -2, -3 as for encoding; -5 when a row occurs twice (data or
// recovery: two equal recovery rows leave the system singular); 0 on success.
int CauchyDecode(const CauchyParams& params, CauchyBlock* blocks);

}  // namespace vela::fec
