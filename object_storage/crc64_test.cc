#include "object_storage/crc64.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <random>
#include <string>
#include <vector>

#include "object_storage/sdk.h"

namespace NimbusCloud::YORB {
namespace {

std::vector<unsigned char> RandomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

TEST(Crc64Test, CheckValuesOfBothSums) {
  const std::string check = "123456789";
  EXPECT_EQ(CRC64::CalcCRC(0, check.data(), check.size()), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(CRC32::CalcCRC(0, check.data(), check.size()), 0xCBF43926U);
  EXPECT_EQ(CRC64::CalcCRC(0, check.data(), 0), 0u);
  EXPECT_EQ(CRC64::CalcCRC(0x1234, nullptr, 0), 0x1234u);
}

// liblzma's own CRC-64 is the oracle: the client's tables and slicing are
// independent of it. Buffers start at every offset 0-16 of an aligned block,
// so the unaligned head, the 8-byte body and the tail all get exercised.
TEST(Crc64Test, MatchesLzmaAtEveryAlignmentAndSplit) {
  std::mt19937_64 rng(75);
  const std::vector<unsigned char> block = RandomBytes(rng, 70000);
  for (size_t offset = 0; offset <= 16; ++offset) {
    for (int round = 0; round < 12; ++round) {
      // Short runs, runs around the sizes where long runs change their
      // stride, and random ones.
      static const size_t kFixed[] = {0, 7, 14, 21, 8191, 8192, 8193, 16391};
      const size_t length = round < 8 ? kFixed[round] : rng() % (block.size() - 17);
      const unsigned char* data = block.data() + offset;
      const uint64_t expected = lzma_crc64(data, length, 0);
      ASSERT_EQ(CRC64::CalcCRC(0, data, length), expected) << offset << " " << length;
      const size_t split = length ? rng() % (length + 1) : 0;
      const uint64_t first = CRC64::CalcCRC(0, data, split);
      ASSERT_EQ(first, lzma_crc64(data, split, 0));
      EXPECT_EQ(CRC64::CalcCRC(first, data + split, length - split), expected) << offset << " " << split;
      const uint64_t second = CRC64::CalcCRC(0, data + split, length - split);
      EXPECT_EQ(CRC64::Combine(first, second, length - split), expected) << offset << " " << split;
      EXPECT_EQ(CombineCRC64(first, second, length - split), expected);
      EXPECT_EQ(ComputeCRC64(ComputeCRC64(0, data, split), data + split, length - split), expected);
    }
  }
}

TEST(Crc64Test, CombineEdgeCases) {
  std::mt19937_64 rng(7);
  const auto a = RandomBytes(rng, 4096);
  const uint64_t ca = CRC64::CalcCRC(0, a.data(), a.size());
  // An empty first run (CRC 0) combines to the second's CRC.
  EXPECT_EQ(CRC64::Combine(0, ca, a.size()), ca);
  EXPECT_EQ(CRC64::Combine(ca, 0xDEADBEEF, 0), ca);
  // Many parts, folded one by one, give the whole.
  uint64_t folded = 0;
  size_t pos = 0;
  while (pos < a.size()) {
    const size_t n = std::min<size_t>(1 + rng() % 700, a.size() - pos);
    folded = CRC64::Combine(folded, CRC64::CalcCRC(0, a.data() + pos, n), n);
    pos += n;
  }
  EXPECT_EQ(folded, lzma_crc64(a.data(), a.size(), 0));
}

}  // namespace
}  // namespace NimbusCloud::YORB
