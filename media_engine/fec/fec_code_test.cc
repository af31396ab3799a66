// The two erasure codes and their GF(256) kernels: the worked examples,
// zfec as the Vandermonde code's oracle, every erasure pattern of the small
// codes, the error returns, the model cache's bounds, and the AVX2 kernels
// against the portable ones.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "media_engine/fec/cauchy_code.h"
#include "media_engine/fec/gf256.h"
#include "media_engine/fec/vandermonde_code.h"

namespace vela::fec {
namespace {

using Bytes = std::vector<uint8_t>;

// One generator runs on through all the blocks, so they differ from each other, while a fixed seed
// gives the same set on every run.
std::vector<Bytes> RandomBlocks(int count, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> blocks(count, Bytes(size));
  for (Bytes& b : blocks)
    for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
  return blocks;
}

// The kernel sets this processor runs: portable always, AVX2 when present.
std::vector<const Gf256Kernels*> RunnableKernels() {
  // The portable set comes first, which makes it the reference wherever a test compares later sets
  // with the first. The AVX2 set needs both a non-null pointer and a processor that has the
  // instructions.
  std::vector<const Gf256Kernels*> sets{&PortableKernels()};
  if (Avx2Kernels() && CpuHasAVX2()) sets.push_back(Avx2Kernels());
  return sets;
}

// Holds a kernel set in force for one block of a test. The destructor also runs when a failed
// ASSERT returns early, so the choice does not leak into the next test. It sets null and not the
// set that was there before, so scopes must not be nested.
class KernelScope {
 public:
  explicit KernelScope(const Gf256Kernels* k) { SetKernelsForTesting(k); }
  ~KernelScope() { SetKernelsForTesting(nullptr); }
};

// Encodes m recovery blocks with whatever kernel set is in force. The block size is taken from
// data[0], so data must not be empty and its blocks must all have that length. The check is an
// EXPECT because gtest's ASSERT macros can only be used in functions returning void.
std::vector<Bytes> CauchyParity(const std::vector<Bytes>& data, int m) {
  const int k = static_cast<int>(data.size());
  const CauchyParams params{k, m, static_cast<int>(data[0].size())};
  std::vector<CauchyBlock> originals(k);
  for (int i = 0; i < k; ++i) originals[i] = {const_cast<uint8_t*>(data[i].data()), static_cast<uint8_t>(i)};
  std::vector<Bytes> parity(m, Bytes(data[0].size()));
  std::vector<uint8_t*> out(m);
  for (int i = 0; i < m; ++i) out[i] = parity[i].data();
  EXPECT_EQ(CauchyEncode(params, originals.data(), out.data()), 0);
  return parity;
}

// Unlike CauchyParity, this takes blocks of different lengths: each goes in with its own length
// and every parity block is as long as the longest. It gets its model from the cache, which the
// fixture acquires before each test.
std::vector<Bytes> VandermondeParity(const std::vector<Bytes>& data, int m) {
  const int k = static_cast<int>(data.size());
  auto model = GetRsModel(k, k + m);
  EXPECT_TRUE(model);
  std::vector<const uint8_t*> in(k);
  std::vector<size_t> lengths(k);
  size_t longest = 0;
  for (int i = 0; i < k; ++i) {
    in[i] = data[i].data();
    lengths[i] = data[i].size();
    longest = std::max(longest, lengths[i]);
  }
  std::vector<Bytes> parity(m, Bytes(longest, 0xEE));
  std::vector<uint8_t*> out(m);
  for (int i = 0; i < m; ++i) out[i] = parity[i].data();
  EXPECT_EQ(EncodeProtectionPackets(*model, in.data(), lengths.data(), out.data()), 0);
  return parity;
}

// Pairs one acquire of the model cache with one release around each test, so a test that releases
// the cache itself has to acquire it again before it ends.
class FecCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CauchyCodeInit(2), 0);
    AcquireRsModels();
  }
  void TearDown() override { ReleaseRsModels(); }
};

TEST_F(FecCodeTest, WorkedExamples) {
  // Cauchy: k = 2 over [1] and [2]; the elements of k = 3's rows.
  for (const Gf256Kernels* kernels : RunnableKernels()) {
    KernelScope scope(kernels);
    // Row 2 is the plain XOR, 1 ^ 2 = 3. Row 3 has the elements 197 and 167: 197 * 1 = 0xC5, and
    // 167 * 2 = 0x14E, reduced by 0x14D to 0x03, so the sum is 0xC5 ^ 0x03 = 0xC6.
    auto parity = CauchyParity({{0x01}, {0x02}}, 2);
    EXPECT_EQ(parity[0], Bytes{0x03}) << kernels->name;
    EXPECT_EQ(parity[1], Bytes{0xC6}) << kernels->name;
  }
  // By the formula (y ^ k) / (x ^ y) this is 2 / 3, and 197 * 3 = 2 in the field; the next one is
  // 3 / 2, and 167 * 2 = 3.
  EXPECT_EQ(CauchyElement(2, 3, 0), 197);
  EXPECT_EQ(CauchyElement(2, 3, 1), 167);
  const int rows3[3][3] = {{1, 1, 1}, {245, 67, 98}, {196, 166, 116}};
  for (int x = 3; x <= 5; ++x)
    for (int y = 0; y < 3; ++y) EXPECT_EQ(CauchyElement(3, x, y), rows3[x - 3][y]) << "row " << x << " col " << y;

  // Vandermonde parity rows of (2, 4) and (3, 6); k = 1 copies.
  struct Rows {
    int k, n;
    std::vector<Bytes> parity_rows;
  };
  // The (2, 4) rows fit interpolation with the data at points 0 and 1 and the parity at points p =
  // 2 and 4: the weights are p ^ 1 and p, so 3, 2 and then 5, 4. The elements of each parity row
  // here XOR to 1, so equal data blocks would give that same block as parity.
  const Rows cases[] = {{2, 4, {{3, 2}, {5, 4}}}, {3, 6, {{15, 8, 6}, {45, 48, 28}, {153, 224, 120}}}};
  for (const Rows& c : cases) {
    auto model = GetRsModel(c.k, c.n);
    ASSERT_TRUE(model);
    for (int r = c.k; r < c.n; ++r)
      EXPECT_EQ(Bytes(model->Row(r), model->Row(r) + c.k), c.parity_rows[r - c.k]) << c.k << "," << c.n << " row " << r;
    // The first k rows are the identity: the code is systematic and data blocks are sent as they
    // are.
    for (int r = 0; r < c.k; ++r)
      for (int j = 0; j < c.k; ++j) EXPECT_EQ(model->Row(r)[j], r == j ? 1 : 0);
  }
  const Bytes data = RandomBlocks(1, 100, 1)[0];
  for (const Bytes& p : VandermondeParity({data}, 2)) EXPECT_EQ(p, data);
  // With k = 1 the element formula gives 1 / 2 for row 2, not 1, so this expects the encoder to
  // treat a single data block apart and copy it into every recovery block.
  for (const Bytes& p : CauchyParity({data}, 2)) EXPECT_EQ(p, data);
  // The largest model, with n = k and so no parity at all. The step of 51 looks at six diagonal
  // elements, from row 0 to row 255.
  auto identity = GetRsModel(256, 256);
  ASSERT_TRUE(identity);
  for (int r = 0; r < 256; r += 51) EXPECT_EQ(identity->Row(r)[r], 1);
}

// Runs the oracle script over the cases; one line of hex per case.
std::vector<std::string> RunZfec(const std::string& input) {
  // The process id in the names keeps test processes that run at the same time from overwriting
  // each other's files.
  const std::string stem = ::testing::TempDir() + "zfec_" + std::to_string(getpid());
  const std::string in_path = stem + "_in.txt";
  const std::string out_path = stem + "_out.txt";
  FILE* f = fopen(in_path.c_str(), "w");
  EXPECT_TRUE(f);
  if (!f) return {};
  fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  const std::string command =
      std::string("/usr/bin/python3 ") + VELA_FEC_TESTDATA "/zfec_parity.py < " + in_path + " > " + out_path;
  const int status = system(command.c_str());
  EXPECT_EQ(status, 0) << "zfec oracle failed: " << command;
  std::vector<std::string> lines;
  f = fopen(out_path.c_str(), "r");
  if (!f) return lines;
  std::string line;
  // c is an int so that EOF stays distinct from every byte value. Only a newline completes a line:
  // output cut off in the middle of one yields fewer lines, which the caller's count check
  // catches.
  for (int c; (c = fgetc(f)) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  fclose(f);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  return lines;
}

// Two lower-case digits per byte, high half first, so 0xC6 becomes "c6". Blocks follow each other
// without a separator; with blocks of B bytes, block i starts at digit 2 * B * i. The script has
// to read and write the same form, since the strings are compared as they are.
std::string Hex(const std::vector<Bytes>& blocks) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (const Bytes& b : blocks)
    for (uint8_t v : b) s += digits[v >> 4], s += digits[v & 15];
  return s;
}

struct CodeCase {
  int k, m;
  size_t bytes;
};

// Gives 6 * 3 * 4 = 72 cases. The last m for each k brings k + m to 256, the most rows either code
// allows. Sizes 1 and 63 are not whole numbers of 32-byte AVX2 registers, and neither are 1200 and
// 1500.
std::vector<CodeCase> OracleCases() {
  std::vector<CodeCase> cases;
  for (int k : {1, 2, 3, 16, 64, 200})
    for (int m : {1, 3, 256 - k})
      for (size_t bytes : {size_t{1}, size_t{63}, size_t{1200}, size_t{1500}}) cases.push_back({k, m, bytes});
  return cases;
}

// All cases go through one run of the script, as starting Python for each would be slow. The data
// is kept so that both kernel sets encode exactly the bytes the script was given.
TEST_F(FecCodeTest, VandermondeParityEqualsZfecOnBothKernels) {
  const auto cases = OracleCases();
  std::string input;
  std::vector<std::vector<Bytes>> data;
  for (size_t i = 0; i < cases.size(); ++i) {
    data.push_back(RandomBlocks(cases[i].k, cases[i].bytes, 100 + static_cast<uint32_t>(i)));
    // The second number is n = k + m, not m: the case k = 16, m = 3, B = 63 starts with "16 19
    // 63".
    input += std::to_string(cases[i].k) + " " + std::to_string(cases[i].k + cases[i].m) + " " +
             std::to_string(cases[i].bytes) + " " + Hex(data.back()) + "\n";
  }
  const auto expected = RunZfec(input);
  // An ASSERT, because the loop below reads expected[i] for every case and would run past the end
  // if the script had stopped early.
  ASSERT_EQ(expected.size(), cases.size());
  for (const Gf256Kernels* kernels : RunnableKernels()) {
    KernelScope scope(kernels);
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(Hex(VandermondeParity(data[i], cases[i].m)), expected[i])
          << kernels->name << " k=" << cases[i].k << " m=" << cases[i].m << " B=" << cases[i].bytes;
  }
}

TEST_F(FecCodeTest, CauchyParityIdenticalOnBothKernels) {
  const auto sets = RunnableKernels();
  // With the portable set alone there would be nothing to compare it with.
  if (sets.size() < 2) GTEST_SKIP() << "no AVX2 on this processor";
  for (const CodeCase& c : OracleCases()) {
    const auto data = RandomBlocks(c.k, c.bytes, c.k * 1000 + c.m);
    std::vector<Bytes> first;
    for (const Gf256Kernels* kernels : sets) {
      KernelScope scope(kernels);
      auto parity = CauchyParity(data, c.m);
      // m is at least 1, so first is empty only in the first round and then holds the portable
      // parity.
      if (first.empty())
        first = parity;
      else
        EXPECT_TRUE(parity == first) << kernels->name << " k=" << c.k << " m=" << c.m << " B=" << c.bytes;
    }
  }
}

// Every choice of k blocks out of k + m decodes, for k <= 8 and m <= 4, with
// both codes; odd block sizes reach every kernel tail.
TEST_F(FecCodeTest, EveryErasurePatternDecodes) {
  for (const Gf256Kernels* kernels : RunnableKernels()) {
    KernelScope scope(kernels);
    for (int k = 1; k <= 8; ++k) {
      for (int m = 1; m <= 4; ++m) {
        const int n = k + m;
        // Runs from 40 bytes (k = 1, m = 1) to 57 (k = 8, m = 4): more than one 32-byte AVX2
        // register and less than two, so a remainder is always left.
        const size_t bytes = 37 + 2 * k + m;
        const auto data = RandomBlocks(k, bytes, k * 10 + m);
        const auto cauchy = CauchyParity(data, m);
        const auto vandermonde = VandermondeParity(data, m);
        auto model = GetRsModel(k, n);
        ASSERT_TRUE(model);
        // Bit r of pattern set means that row r was received. Masks with other than k bits are
        // skipped: for 8 + 4 that leaves 495 of 4096.
        for (unsigned pattern = 0; pattern < (1u << n); ++pattern) {
          if (__builtin_popcount(pattern) != k) continue;
          std::vector<int> rows;
          for (int r = 0; r < n; ++r)
            if (pattern & (1u << r)) rows.push_back(r);
          // Cauchy: received data rows in place, recovery blocks decoded in place.
          std::vector<Bytes> work;
          // Copies, since decoding writes over the recovery blocks while data and cauchy serve all
          // later patterns. The rows are packed in increasing order, so a data block need not sit
          // in the slot of its own number: with k = 3 and rows 1, 3 and 4 received, row 1 is in
          // slot 0 and the decoder must go by the index.
          for (int r : rows) work.push_back(r < k ? data[r] : cauchy[r - k]);
          std::vector<CauchyBlock> blocks(k);
          for (int i = 0; i < k; ++i) blocks[i] = {work[i].data(), static_cast<uint8_t>(rows[i])};
          ASSERT_EQ(CauchyDecode({k, m, static_cast<int>(bytes)}, blocks.data()), 0);
          for (int i = 0; i < k; ++i) {
            // The index after decoding picks the block to compare with; one still at k or above
            // would read past the end of data.
            ASSERT_LT(blocks[i].index, k);
            EXPECT_EQ(work[i], data[blocks[i].index])
                << kernels->name << " cauchy k=" << k << " m=" << m << " pattern=" << pattern;
          }
          // Vandermonde: every missing data row into an output of its own.
          std::vector<const uint8_t*> in;
          std::vector<size_t> lengths;
          for (int r : rows) {
            in.push_back(r < k ? data[r].data() : vandermonde[r - k].data());
            lengths.push_back(bytes);
          }
          // Empty when all k data rows arrived; the decoder is then called with zero outputs and
          // still has to return 0.
          std::vector<int> out_rows;
          for (int r = 0; r < k; ++r)
            if (!(pattern & (1u << r))) out_rows.push_back(r);
          std::vector<Bytes> outputs(out_rows.size(), Bytes(bytes, 0xEE));
          // The pointers are taken once outputs has its final size, as growing it later could move
          // the blocks.
          std::vector<uint8_t*> out;
          for (Bytes& o : outputs) out.push_back(o.data());
          ASSERT_EQ(DecodeProtectionPackets(*model, in.data(), lengths.data(), rows.data(), out.data(),
                                            out_rows.data(), static_cast<int>(out_rows.size())),
                    0);
          for (size_t i = 0; i < out_rows.size(); ++i)
            EXPECT_EQ(outputs[i], data[out_rows[i]])
                << kernels->name << " vandermonde k=" << k << " m=" << m << " pattern=" << pattern;
        }
      }
    }
  }
}

// The missing rows go to the recovery blocks in increasing order, whatever
// order the recovery blocks come in.
TEST_F(FecCodeTest, CauchyDecodeAssignsMissingRowsInOrder) {
  const int k = 5, m = 3;
  const auto data = RandomBlocks(k, 63, 7);
  const auto parity = CauchyParity(data, m);
  Bytes r7 = parity[2], r5 = parity[0];
  Bytes d1 = data[1], d2 = data[2], d3 = data[3];
  // Rows 0 and 4 are missing, and recovery row 7 stands before row 5. By array order row 7's block
  // becomes row 0 and row 5's becomes row 4; going by recovery row number would swap them.
  CauchyBlock blocks[5] = {{r7.data(), 7}, {d1.data(), 1}, {d2.data(), 2}, {d3.data(), 3}, {r5.data(), 5}};
  ASSERT_EQ(CauchyDecode({k, m, 63}, blocks), 0);
  EXPECT_EQ(blocks[0].index, 0);
  EXPECT_EQ(r7, data[0]);
  EXPECT_EQ(blocks[4].index, 4);
  EXPECT_EQ(r5, data[4]);
  // Only data blocks: untouched.
  std::vector<Bytes> copy = data;
  CauchyBlock all[5];
  for (int i = 0; i < k; ++i) all[i] = {copy[i].data(), static_cast<uint8_t>(i)};
  ASSERT_EQ(CauchyDecode({k, m, 63}, all), 0);
  EXPECT_TRUE(copy == data);
}

TEST_F(FecCodeTest, VandermondeBlocksOfDifferentLengths) {
  // Data of 5, 40 and 17 bytes; parity as long as the longest; the shorter
  // come back with their padding as zeros.
  std::vector<Bytes> data = RandomBlocks(3, 40, 9);
  data[0].resize(5);
  data[2].resize(17);
  const auto parity = VandermondeParity(data, 2);
  for (const Bytes& p : parity) EXPECT_EQ(p.size(), 40u);
  auto model = GetRsModel(3, 5);
  // Rows 0 and 2, the two short ones, are lost. The decoder is given only the common length of 40,
  // so it cannot know their real lengths.
  const uint8_t* in[3] = {data[1].data(), parity[0].data(), parity[1].data()};
  const size_t lengths[3] = {40, 40, 40};
  const int rows[3] = {1, 3, 4};
  Bytes out0(40, 0xEE), out2(40, 0xEE);
  uint8_t* out[2] = {out0.data(), out2.data()};
  const int out_rows[2] = {0, 2};
  ASSERT_EQ(DecodeProtectionPackets(*model, in, lengths, rows, out, out_rows, 2), 0);
  Bytes want0 = data[0], want2 = data[2];
  // The expected blocks are the 5 and 17 data bytes followed by 35 and 23 zeros. Since the outputs
  // start as 0xEE, the zeros have to be written by the decoder.
  want0.resize(40, 0);
  want2.resize(40, 0);
  EXPECT_EQ(out0, want0);
  EXPECT_EQ(out2, want2);
}

TEST_F(FecCodeTest, ErrorReturns) {
  Bytes a(16, 1), b(16, 2), c(16, 3);
  uint8_t* recovery[1] = {c.data()};
  CauchyBlock originals[2] = {{a.data(), 0}, {b.data(), 1}};
  struct CauchyCase {
    const char* what;
    CauchyParams params;
    int want;
  };
  const CauchyCase encode_cases[] = {
      {"k + m = 257", {2, 255, 16}, -2}, {"k = 0", {0, 1, 16}, -1}, {"m = 0", {2, 0, 16}, -1},
      {"B = 0", {2, 1, 0}, -1},          {"B < 0", {2, 1, -1}, -1}, {"k + m = 256", {2, 254, 16}, -3},
  };
  for (const CauchyCase& e : encode_cases) {
    // The last row's arrays are short: its parameters pass and the missing
    // recovery pointers are what is refused.
    std::vector<uint8_t*> out(std::max(1, e.params.recovery_count), nullptr);
    out[0] = c.data();
    EXPECT_EQ(CauchyEncode(e.params, originals, out.data()), e.want) << e.what;
  }
  EXPECT_EQ(CauchyEncode({2, 1, 16}, nullptr, recovery), -3);
  EXPECT_EQ(CauchyEncode({2, 1, 16}, originals, nullptr), -3);
  // SetUp has already initialised the code with version 2, so the version must be checked on later
  // calls as well.
  EXPECT_EQ(CauchyCodeInit(1), -10);
  EXPECT_EQ(Gf256Init(3), -1);
  EXPECT_EQ(Gf256Init(2), 0);

  // Decode: a repeated data row, a repeated recovery row.
  const auto data = RandomBlocks(3, 16, 3);
  const auto parity = CauchyParity(data, 2);
  struct DecodeCase {
    const char* what;
    std::vector<int> rows;
    int want;
  };
  // With k = 3, rows 3 and 4 are recovery rows. Rows 0, 0, 3 leave two data rows missing with one
  // recovery block to solve for them; rows 0, 3, 3 give the same equation twice. The last case
  // shows that three data rows pass.
  const DecodeCase decode_cases[] = {
      {"repeated data row", {0, 0, 3}, -5},
      {"repeated recovery row", {0, 3, 3}, -5},
      {"three data rows", {0, 1, 2}, 0},
  };
  for (const DecodeCase& d : decode_cases) {
    std::vector<Bytes> work;
    for (int r : d.rows) work.push_back(r < 3 ? data[r] : parity[r - 3]);
    CauchyBlock blocks[3];
    for (int i = 0; i < 3; ++i) blocks[i] = {work[i].data(), static_cast<uint8_t>(d.rows[i])};
    EXPECT_EQ(CauchyDecode({3, 2, 16}, blocks), d.want) << d.what;
  }
  // 3 + 254 = 257 rows: the -2 has to come before the missing array is looked at, which alone
  // would give -3.
  EXPECT_EQ(CauchyDecode({3, 254, 16}, nullptr), -2);

  // Vandermonde: model bounds, block sizes, rows.
  EXPECT_FALSE(GetRsModel(10, 300));
  EXPECT_FALSE(GetRsModel(0, 4));
  EXPECT_FALSE(GetRsModel(5, 4));
  auto model = GetRsModel(3, 5);
  ASSERT_TRUE(model);
  for (size_t size : {size_t{1600}, size_t{1601}}) {
    const auto blocks = RandomBlocks(3, size, 5);
    const uint8_t* in[3] = {blocks[0].data(), blocks[1].data(), blocks[2].data()};
    // Only the middle block has the size under test, so the limit has to be applied to every
    // length and not just to the first. The expected result follows kRsMaxBlockBytes, but the two
    // sizes stand on either side of the limit only while it is 1600.
    const size_t lengths[3] = {10, size, 20};
    Bytes o1(size), o2(size);
    uint8_t* out[2] = {o1.data(), o2.data()};
    EXPECT_EQ(EncodeProtectionPackets(*model, in, lengths, out), size > kRsMaxBlockBytes ? 1 : 0) << size;
    const int rows[3] = {0, 3, 4};
    const int out_rows[2] = {1, 2};
    EXPECT_EQ(DecodeProtectionPackets(*model, in, lengths, rows, out, out_rows, 2), size > kRsMaxBlockBytes ? 1 : 0)
        << size;
  }
  const auto blocks = RandomBlocks(3, 8, 6);
  const uint8_t* in[3] = {blocks[0].data(), blocks[1].data(), blocks[2].data()};
  Bytes o(8);
  uint8_t* out[1] = {o.data()};
  struct RowCase {
    const char* what;
    int rows[3];
    int out_row;
    int want;
  };
  // The model has rows 0 to 4, so 5 is the first row out of range. Output row 3 is a parity row,
  // which cannot be asked for; its inputs are those of the valid case, so the output row alone
  // causes the refusal.
  const RowCase row_cases[] = {
      {"two inputs on one data row", {0, 0, 3}, 1, 1}, {"two inputs on one parity row", {0, 3, 3}, 1, 1},
      {"row beyond n", {0, 1, 5}, 2, 1},               {"negative row", {0, 1, -1}, 2, 1},
      {"output row beyond k", {0, 1, 3}, 3, 1},        {"valid", {0, 1, 3}, 2, 0},
  };
  for (const RowCase& r : row_cases)
    EXPECT_EQ(DecodeProtectionLengths(*model, in, 8, r.rows, out, &r.out_row, 1), r.want) << r.what;
}

// Changing (k, n) on every call keeps the cache under its caps;
// a model handed out stays usable after the cache let it go.
TEST_F(FecCodeTest, ModelCacheStaysBounded) {
  auto held = GetRsModel(200, 256);
  ASSERT_TRUE(held);
  // Row 230 lies beyond k = 200, so it holds computed parity elements. The copy is compared after
  // the cache has been through 2000 more requests.
  const Bytes row_before(held->Row(230), held->Row(230) + 200);
  // Mostly small models (cheap to build), every 50th a large one, so that
  // both the count and the byte cap are reached.
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    const int k = i % 50 == 0 ? 150 + static_cast<int>(rng() % 100) : 1 + static_cast<int>(rng() % 16);
    // n falls between k + 1 and 256, so each request is valid and has at least one parity row.
    const int n = k + 1 + static_cast<int>(rng() % (256 - k));
    ASSERT_TRUE(GetRsModel(k, n)) << k << "," << n;
    // Checked after every call and not once at the end, so that going over a cap for a moment
    // fails as well.
    ASSERT_LE(RsModelCacheSize(), kRsModelCacheCount);
    ASSERT_LE(RsModelCacheBytes(), kRsModelCacheBytes);
  }
  EXPECT_EQ(Bytes(held->Row(230), held->Row(230) + 200), row_before);
  // A model used again is kept over those used less recently: the same
  // object comes back (held here, its address cannot be reused by a new one).
  auto kept = GetRsModel(3, 4);
  auto dropped = GetRsModel(4, 5);
  // Asks for 70 different shapes and touches (3, 4) after each, while (4, 5) is never asked for
  // again. The test needs the caps to be low enough for these shapes to push (4, 5) out; if
  // kRsModelCacheCount is raised, the loop has to grow with it.
  for (int i = 1; i <= 70; ++i) {
    GetRsModel(2, 2 + i);
    ASSERT_EQ(GetRsModel(3, 4), kept);
  }
  EXPECT_NE(GetRsModel(4, 5), dropped);
  // The last user's release empties the cache.
  ReleaseRsModels();
  EXPECT_EQ(RsModelCacheSize(), 0u);
  // TearDown releases once more, so the count has to be restored here.
  AcquireRsModels();
}

// The kernels over lengths 0..300 at several offsets, every operation, the
// AVX2 set against the portable set and both against byte-wise arithmetic.
TEST_F(FecCodeTest, KernelsAgreeOnEveryLengthAndOffset) {
  const GfField& f = CauchyField();
  const auto sets = RunnableKernels();
  // 320 bytes hold the longest read, 300 bytes from offset 13.
  const auto src = RandomBlocks(3, 320, 21);
  for (size_t n = 0; n <= 300; ++n) {
    for (size_t offset : {size_t{0}, size_t{1}, size_t{7}, size_t{13}}) {
      // 37 is odd, so for each offset c takes all 256 values as n grows, 0 and 1 among them. The
      // sum wraps: n = 7 at offset 0 gives 261, so c = 5.
      const uint8_t c = static_cast<uint8_t>(n * 37 + offset + 2);
      const uint8_t* x = src[0].data() + offset;
      const uint8_t* y = src[1].data() + offset;
      Bytes want_add(n), want_add2(n), want_set(n), want_mul(n), want_mul_add(n);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t z = src[2][offset + i];
        want_add[i] = z ^ x[i];
        want_add2[i] = z ^ x[i] ^ y[i];
        want_set[i] = x[i] ^ y[i];
        want_mul[i] = f.Mul(c, x[i]);
        want_mul_add[i] = z ^ f.Mul(c, x[i]);
      }
      for (const Gf256Kernels* k : sets) {
        // Each operation starts from the same old contents, because the one before has overwritten
        // z. For add_set and mul those contents must not show in the result; for add, add2 and
        // mul_add they must.
        auto fresh = [&] { return Bytes(src[2].begin() + offset, src[2].begin() + offset + n); };
        Bytes z = fresh();
        k->add(z.data(), x, n);
        EXPECT_EQ(z, want_add) << k->name << " add n=" << n << " offset=" << offset;
        z = fresh();
        k->add2(z.data(), x, y, n);
        EXPECT_EQ(z, want_add2) << k->name << " add2 n=" << n;
        z = fresh();
        k->add_set(z.data(), x, y, n);
        EXPECT_EQ(z, want_set) << k->name << " add_set n=" << n;
        z = fresh();
        k->mul(z.data(), x, f.Row(c), n);
        EXPECT_EQ(z, want_mul) << k->name << " mul n=" << n;
        z = fresh();
        // The table row comes before the source here, while mul takes the source first.
        k->mul_add(z.data(), f.Row(c), x, n);
        EXPECT_EQ(z, want_mul_add) << k->name << " mul_add n=" << n;
      }
    }
  }
  // In place: z = c * z.
  Bytes z = src[0];
  // Source and destination are the same buffer, so each byte must be read before it is
  // overwritten. Factor 1 must change nothing, which leaves z equal to src[0] for the
  // multiplication by 0x53.
  Gf256MulMem(z.data(), z.data(), 1, z.size());
  EXPECT_EQ(z, src[0]);
  Gf256MulMem(z.data(), z.data(), 0x53, z.size());
  for (size_t i = 0; i < z.size(); ++i) ASSERT_EQ(z[i], f.Mul(0x53, src[0][i]));
}

TEST_F(FecCodeTest, FieldsFollowTheirPolynomials) {
  // 2^8 reduces to the polynomial's low byte; multiplication spreads over XOR.
  struct FieldCase {
    const GfField* field;
    uint8_t two_to_eight;
  };
  // 0x80 * 2 is 0x100, which reduces by 0x14D to 0x4D in the Cauchy field. The Vandermonde field
  // gives 0x1D, so the two are different fields and their tables cannot be exchanged.
  const FieldCase cases[] = {{&CauchyField(), 0x4D}, {&VandermondeField(), 0x1D}};
  for (const FieldCase& c : cases) {
    EXPECT_EQ(c.field->Exp(8), c.two_to_eight);
    EXPECT_EQ(c.field->Mul(0x80, 2), c.two_to_eight);
    // The steps sample 16 * 20 * 9 = 2880 triples. Decoding rests on this law: it lets the known
    // data's share be XORed out of a parity block.
    for (int a = 0; a < 256; a += 17)
      for (int b = 0; b < 256; b += 13)
        for (int d = 0; d < 256; d += 29)
          ASSERT_EQ(c.field->Mul(a, b ^ d), c.field->Mul(a, b) ^ c.field->Mul(a, d));
  }
  // 108 * 0xAA is 0x7C in the Cauchy field, and 0xFF ^ 0x7C = 0x83: one byte of the z ^ c * x step
  // that mul_add performs.
  EXPECT_EQ(0xFF ^ CauchyField().Mul(108, 0xAA), 0x83);
  EXPECT_EQ(CauchyField().Mul(85, 162), 0x95);
}

}  // namespace
}  // namespace vela::fec
