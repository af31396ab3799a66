// The Vandermonde Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D,
// generator 2): systematic, k data blocks and n - k parity blocks, any k of
// the n give the data back. The encoding matrix E (n x k) is the identity on
// top of V_b * V_t^-1, V[i][j] = x_i^j with x_0 = 0 and x_i = 2^(i-1).
//
// Models are built once per (k, n) and kept in a process-wide cache while
// some user holds it (AcquireRsModels/ReleaseRsModels): a least-recently-used
// cache of at most kRsModelCacheCount models and kRsModelCacheBytes matrix
// bytes, so that a peer varying (k, n) cannot grow it. A model stays valid
// for whoever holds its pointer after the cache let it go.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

namespace vela::fec {

struct RsModel {
  int k = 0;
  int n = 0;
  std::vector<uint8_t> matrix;  // n x k, row-major
  const uint8_t* Row(int r) const { return matrix.data() + static_cast<size_t>(r) * k; }
};

inline constexpr size_t kRsModelCacheCount = 64;
inline constexpr size_t kRsModelCacheBytes = 1 << 20;
// The longest block the code takes.
inline constexpr size_t kRsMaxBlockBytes = 1600;

void AcquireRsModels();
void ReleaseRsModels();
// The model of (k, n); null unless 1 <= k <= n <= 256.
std::shared_ptr<const RsModel> GetRsModel(int k, int n);
// Models held by the cache now, and their matrix bytes (tests).
size_t RsModelCacheSize();
size_t RsModelCacheBytes();

// Parity rows k..n-1 into outputs[0..n-k-1], each as long as the longest data
// block (shorter blocks count as zero-extended). 0, or 1 when a block is
// longer than kRsMaxBlockBytes.
int EncodeProtectionPackets(const RsModel& model, const uint8_t* const* data, const size_t* lengths,
                            uint8_t* const* outputs);
// The same with one block size for all.
int EncodeProtectionLengths(const RsModel& model, const uint8_t* const* data, size_t block_size,
                            uint8_t* const* outputs);

// inputs: k blocks with their lengths and rows (data rows below k, parity
// rows below n). outputs: output_count blocks, each filled with its data row
// output_rows[i] (below k), as long as the longest input. 0, or 1 when an
// input is longer than kRsMaxBlockBytes, a row is out of range or the inputs
// do not determine the data (two inputs on one row).
int DecodeProtectionPackets(const RsModel& model, const uint8_t* const* inputs, const size_t* lengths,
                            const int* rows, uint8_t* const* outputs, const int* output_rows, int output_count);
int DecodeProtectionLengths(const RsModel& model, const uint8_t* const* inputs, size_t block_size, const int* rows,
                            uint8_t* const* outputs, const int* output_rows, int output_count);

}  // namespace vela::fec
