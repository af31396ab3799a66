// The Cauchy code against Debian's libcm256cc, an independent implementation
// of the same code: parity byte for byte over the table of shapes and block
// sizes with both kernel sets, and each side decoding the other's parity.
// Compiled alone with USE_SSSE3, as the library was built.
#include <gtest/gtest.h>

#include <cm256cc/cm256.h>

#include <algorithm>
#include <random>
#include <vector>

#include "media_engine/fec/cauchy_code.h"
#include "media_engine/fec/gf256.h"

namespace vela::fec {
namespace {

using OracleBytes = std::vector<uint8_t>;

// The fixed seed makes mt19937 give the same bytes on every run, so the k, m and B of a failure's
// trace are enough to repeat it.
OracleBytes OracleRandom(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  OracleBytes v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(FecCm256OracleTest, CauchyParityEqualsLibcm256ccOnBothKernels) {
  ASSERT_EQ(CauchyCodeInit(2), 0);
  CM256 oracle;
  ASSERT_TRUE(oracle.isInitialized());
  std::vector<const Gf256Kernels*> sets{&PortableKernels()};
  if (Avx2Kernels() && CpuHasAVX2()) sets.push_back(Avx2Kernels());
  for (int k : {1, 2, 3, 16, 64, 200}) {
    // 256 - k takes every row the code has, the largest m that is not refused: 255 for k = 1, 56
    // for k = 200.
    for (int m : {1, 3, 256 - k}) {
      for (int bytes : {1, 63, 1200, 1500}) {
        SCOPED_TRACE(::testing::Message() << "k=" << k << " m=" << m << " B=" << bytes);
        const OracleBytes data = OracleRandom(static_cast<size_t>(k) * bytes, k * 7919 + m * 31 + bytes);
        std::vector<CM256::cm256_block> theirs(k);
        std::vector<CauchyBlock> ours(k);
        for (int i = 0; i < k; ++i) {
          theirs[i].Block = const_cast<uint8_t*>(data.data()) + static_cast<size_t>(i) * bytes;
          theirs[i].Index = static_cast<unsigned char>(i);
          ours[i] = {const_cast<uint8_t*>(data.data()) + static_cast<size_t>(i) * bytes, static_cast<uint8_t>(i)};
        }
        OracleBytes expected(static_cast<size_t>(m) * bytes);
        // The library writes its m parity blocks back to back into one buffer, while CauchyEncode
        // takes a pointer per block; out below lays ours out the same way, so the two buffers
        // compare whole.
        ASSERT_EQ(oracle.cm256_encode(CM256::cm256_encoder_params{k, m, bytes}, theirs.data(), expected.data()), 0);
        OracleBytes our_parity;
        for (const Gf256Kernels* kernels : sets) {
          SetKernelsForTesting(kernels);
          // The 0xEE fill makes a byte the encoder leaves unwritten show up as a difference.
          OracleBytes parity(expected.size(), 0xEE);
          std::vector<uint8_t*> out(m);
          for (int j = 0; j < m; ++j) out[j] = parity.data() + static_cast<size_t>(j) * bytes;
          ASSERT_EQ(CauchyEncode({k, m, bytes}, ours.data(), out.data()), 0);
          EXPECT_TRUE(parity == expected) << kernels->name;
          SetKernelsForTesting(nullptr);
          // The last set's parity goes on to the decode below, which runs after the override has
          // been taken back.
          our_parity = parity;
        }
        // Each decodes the other's parity: the first min(k, m) data rows lost,
        // replaced by the last recovery rows in reverse order.
        const int lost = std::min(k, m);
        for (int side = 0; side < 2; ++side) {
          const OracleBytes& parity = side == 0 ? expected : our_parity;
          // A copy, because decoding rebuilds the data inside the recovery blocks and both
          // parities must stay whole. It starts m - lost blocks in: for k = 3, m = 253 it holds
          // only rows 253 to 255.
          OracleBytes recovery(parity.begin() + static_cast<size_t>(m - lost) * bytes, parity.end());
          std::vector<CM256::cm256_block> tb(k);
          std::vector<CauchyBlock> ob(k);
          for (int i = 0; i < k; ++i) {
            uint8_t* block;
            unsigned char row;
            if (i < lost) {
              // For k = 16, m = 3, slot 0 gets row 18 from the copy's block 2, slot 1 row 17 and
              // slot 2 row 16.
              block = recovery.data() + static_cast<size_t>(lost - 1 - i) * bytes;
              row = static_cast<unsigned char>(k + m - 1 - i);
            } else {
              block = const_cast<uint8_t*>(data.data()) + static_cast<size_t>(i) * bytes;
              row = static_cast<unsigned char>(i);
            }
            tb[i].Block = block;
            tb[i].Index = row;
            ob[i] = {block, row};
          }
          if (side == 0) {
            ASSERT_EQ(CauchyDecode({k, m, bytes}, ob.data()), 0);
          } else {
            ASSERT_EQ(oracle.cm256_decode(CM256::cm256_encoder_params{k, m, bytes}, tb.data()), 0);
          }
          for (int i = 0; i < lost; ++i) {
            // Each decoder says in the block's index which row it put there, so the check does not
            // depend on how it hands out the rows. A row of k or more would point past the end of
            // data, hence the ASSERT before the comparison.
            const int row = side == 0 ? ob[i].index : tb[i].Index;
            ASSERT_LT(row, k);
            const uint8_t* block = side == 0 ? ob[i].block : static_cast<uint8_t*>(tb[i].Block);
            EXPECT_TRUE(std::equal(block, block + bytes, data.begin() + static_cast<size_t>(row) * bytes))
                << (side == 0 ? "ours" : "libcm256cc") << " decoding the other's parity, slot " << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vela::fec
