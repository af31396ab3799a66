#include "object_storage/crc64.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <iterator>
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

// Every case runs through CalcCRC and through each of the ways it picks
// from, so the tables stay right where folding takes over, and each folding
// way is checked on its own whichever CalcCRC would take here.
struct Crc64Path {
  const char* name;
  bool dispatch;  // CalcCRC itself, else CalcCRCWith(method)
  CRC64::Method method;
  friend void PrintTo(const Crc64Path& path, std::ostream* os) { *os << path.name; }
};

class Crc64PathTest : public ::testing::TestWithParam<Crc64Path> {
 protected:
  void SetUp() override {
    if (!GetParam().dispatch && !CRC64::Supports(GetParam().method))
      GTEST_SKIP() << GetParam().name << " is not supported by this CPU";
  }
  uint64_t Calc(uint64_t crc, const void* data, size_t length) const {
    return GetParam().dispatch ? CRC64::CalcCRC(crc, data, length)
                               : CRC64::CalcCRCWith(GetParam().method, crc, data, length);
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, Crc64PathTest,
                         ::testing::Values(Crc64Path{"CalcCRC", true, CRC64::Method::kTables},
                                           Crc64Path{"Tables", false, CRC64::Method::kTables},
                                           Crc64Path{"Folding", false, CRC64::Method::kFolding},
                                           Crc64Path{"WideFolding", false, CRC64::Method::kWideFolding},
                                           Crc64Path{"WidestFolding", false, CRC64::Method::kWidestFolding}),
                         [](const ::testing::TestParamInfo<Crc64Path>& info) { return info.param.name; });

TEST_P(Crc64PathTest, CheckValues) {
  const std::string check = "123456789";
  EXPECT_EQ(Calc(0, check.data(), check.size()), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Calc(0, check.data(), 0), 0u);
  EXPECT_EQ(Calc(0x1234, nullptr, 0), 0x1234u);
  // Runs long enough to fold: all zeros and all ones from a non-zero start.
  for (const unsigned char fill : {0x00, 0xFF}) {
    const std::vector<unsigned char> run(4096 + 77, fill);
    for (const uint64_t start : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x8000000000000001ULL}})
      EXPECT_EQ(Calc(start, run.data(), run.size()), lzma_crc64(run.data(), run.size(), start))
          << int(fill) << " " << start;
  }
}

TEST(Crc64Test, Crc32CheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(CRC32::CalcCRC(0, check.data(), check.size()), 0xCBF43926U);
}

// liblzma's own CRC-64 is the oracle: the client's tables and folding
// constants are independent of it. Buffers start at every offset 0-16 of an
// aligned block, so the unaligned head, the 8- and 16-byte bodies and the
// tails all get exercised.
TEST_P(Crc64PathTest, MatchesLzmaAtEveryAlignmentAndSplit) {
  std::mt19937_64 rng(75);
  const std::vector<unsigned char> block = RandomBytes(rng, 70000);
  // Short runs, runs around the sizes where the tables' lanes and the
  // foldings' blocks, lanes and strides change, and random ones.
  static const size_t kFixed[] = {0,   7,   14,  15,  16,  17,  127,  128,  129,  143,  144,  255,  256,
                                  257, 271, 383, 384, 385, 511, 512,  513,  527,  575,  576,  577,  767,
                                  1023, 1024, 1025, 1039, 1087, 8191, 8192, 8193, 8207, 16391};
  constexpr size_t kRounds = std::size(kFixed) + 6;
  for (size_t offset = 0; offset <= 16; ++offset) {
    for (size_t round = 0; round < kRounds; ++round) {
      const size_t length = round < std::size(kFixed) ? kFixed[round] : rng() % (block.size() - 17);
      const unsigned char* data = block.data() + offset;
      const uint64_t expected = lzma_crc64(data, length, 0);
      ASSERT_EQ(Calc(0, data, length), expected) << offset << " " << length;
      const size_t split = length ? rng() % (length + 1) : 0;
      const uint64_t first = Calc(0, data, split);
      ASSERT_EQ(first, lzma_crc64(data, split, 0));
      EXPECT_EQ(Calc(first, data + split, length - split), expected) << offset << " " << split;
      const uint64_t second = Calc(0, data + split, length - split);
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

// Lengths of parts as uploads have them and beyond what can be summed
// directly: every bit of a 64-bit length takes part. A run of n zero bytes
// after some data gives the CRC lzma reads over the whole; joining in two
// steps equals joining the pair first (so the high bits of the length agree
// with the low ones, up to lengths no buffer could hold).
TEST(Crc64Test, CombineLongRuns) {
  std::mt19937_64 rng(11);
  const auto head = RandomBytes(rng, 1000);
  const uint64_t crc_head = lzma_crc64(head.data(), head.size(), 0);
  for (const size_t n : {size_t{8} << 20, (size_t{8} << 20) + 3, (size_t{5} << 20) - 1}) {
    std::vector<unsigned char> whole(head);
    whole.resize(head.size() + n, 0);
    const uint64_t zeros = lzma_crc64(whole.data() + head.size(), n, 0);
    EXPECT_EQ(CRC64::Combine(crc_head, zeros, n), lzma_crc64(whole.data(), whole.size(), 0)) << n;
  }
  const uint64_t a = rng(), b = rng(), c = rng();
  for (const uint64_t n1 : {uint64_t{1}, uint64_t{8} << 20, uint64_t{1} << 40, (uint64_t{1} << 61) + 12345,
                            ~uint64_t{0} >> 2}) {
    for (const uint64_t n2 : {uint64_t{7}, uint64_t{1} << 33, (uint64_t{1} << 62) - 1}) {
      EXPECT_EQ(CRC64::Combine(CRC64::Combine(a, b, n1), c, n2), CRC64::Combine(a, CRC64::Combine(b, c, n2), n1 + n2))
          << n1 << " " << n2;
    }
  }
  // A length's top bits count: moving past 2^63 bytes is not moving past none.
  EXPECT_NE(CRC64::Combine(a, b, uint64_t{1} << 63), a ^ b);
}

}  // namespace
}  // namespace NimbusCloud::YORB
