#include "speech/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using test::Columns;
using internal::Isa;

const Isa kIsas[] = {Isa::kScalar, Isa::kAvx2, Isa::kAvx512Vnni};

Matrix Random(uint64_t rows, uint64_t cols, std::mt19937& gen, float scale = 1.0f) {
  std::uniform_real_distribution<float> d(-scale, scale);
  Matrix m(rows, cols);
  for (uint64_t c = 0; c < cols; ++c)
    for (uint64_t r = 0; r < rows; ++r) m.at(r, c) = d(gen);
  return m;
}

// The product in its defining scalar order: per element the 512-value
// partial sums, each from 0 upwards, added in order to an accumulator that
// starts at 0, which is added to out once.
void ScalarProduct(Matrix& out, const Matrix& W, const Matrix& in) {
  for (uint64_t t = 0; t < in.cols; ++t) {
    for (uint64_t j = 0; j < W.cols; ++j) {
      float acc = 0.0f;
      for (uint64_t k0 = 0; k0 < in.rows; k0 += 512) {
        volatile float p = 0.0f;  // one rounding per step, as the defining loop has
        for (uint64_t k = k0; k < std::min<uint64_t>(in.rows, k0 + 512); ++k) {
          volatile float prod = in.at(k, t) * W.at(k, j);
          p = p + prod;
        }
        acc += p;
      }
      out.at(j, t) += acc;
    }
  }
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

TEST(AccumulateProductTest, BitIdenticalToTheScalarOrder) {
  std::mt19937 gen(113);
  struct Shape {
    uint64_t k, units, frames;
  } shapes[] = {{1, 3, 1},   {511, 9, 5},  {512, 8, 4},    {513, 130, 17}, {1000, 7, 3},
                {1000, 129, 33}, {64, 1, 1}, {3, 257, 16},
                // One frame over whole 32-unit panels, k not a multiple of 4.
                {440, 70, 1}, {7, 40, 1}, {1025, 160, 1}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << "K " << s.k << ", units " << s.units << ", frames " << s.frames);
    const Matrix W = Random(s.k, s.units, gen), in = Random(s.k, s.frames, gen);
    const Matrix start = Random(s.units, s.frames, gen);
    Matrix expected = start;
    ScalarProduct(expected, W, in);
    for (const Isa isa : kIsas) {
      if (!internal::Supports(isa)) continue;
      SCOPED_TRACE(static_cast<int>(isa));
      Matrix out = start;
      internal::AccumulateProduct(out, W, in, isa);
      for (uint64_t t = 0; t < s.frames; ++t)
        for (uint64_t j = 0; j < s.units; ++j)
          ASSERT_TRUE(SameBits(out.at(j, t), expected.at(j, t)))
              << j << "," << t << ": " << out.at(j, t) << " vs " << expected.at(j, t);
    }
  }
}

TEST(AccumulateProductTest, AddsToOutAndLeavesItForEmptyOperands) {
  std::mt19937 gen(5);
  const Matrix W = Random(1000, 4, gen), in = Random(1000, 2, gen);
  Matrix once(4, 2), twice(4, 2);
  AccumulateProduct(once, W, in);
  AccumulateProduct(twice, W, in);
  AccumulateProduct(twice, W, in);
  for (uint64_t t = 0; t < 2; ++t)
    for (uint64_t j = 0; j < 4; ++j) EXPECT_EQ(twice.at(j, t), 2 * once.at(j, t));
  // K = 1000: two partial sums (512 and 488 products) per element, which
  // differs from one running sum for these values.
  bool differs = false;
  for (uint64_t t = 0; t < 2; ++t) {
    for (uint64_t j = 0; j < 4; ++j) {
      float running = 0;
      for (uint64_t k = 0; k < 1000; ++k) running += in.at(k, t) * W.at(k, j);
      differs |= !SameBits(running, once.at(j, t));
    }
  }
  EXPECT_TRUE(differs);
  Matrix out = Columns({{1, 2, 3, 4}, {5, 6, 7, 8}});
  AccumulateProduct(out, W, Matrix());
  AccumulateProduct(out, Matrix(), in);
  EXPECT_EQ(out.at(3, 1), 8.0f);
  EXPECT_EQ(out.at(0, 0), 1.0f);
}

Int16Matrix RandomInt16(uint64_t rows, uint64_t cols, std::mt19937& gen, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  Int16Matrix m;
  m.Resize(rows, cols);
  for (uint64_t c = 0; c < cols; ++c)
    for (uint64_t r = 0; r < rows; ++r) m.at(r, c) = static_cast<int16_t>(d(gen));
  return m;
}

int64_t ExactSum(const Int16Matrix& W, const Int16Matrix& in, uint64_t j, uint64_t t, uint64_t k) {
  int64_t s = 0;
  for (uint64_t i = 0; i < k; ++i) s += int64_t{W.at(i, j)} * in.at(i, t);
  return s;
}

TEST(AccumulateProductInt16Test, IntegerSumsAreExact) {
  std::mt19937 gen(11);
  struct Case {
    uint64_t k, units, frames;
    int lo, hi;
    int w_lo = 0, w_hi = 0;  // the weights' range when not that of the input
    int loud_unit = -1;      // a unit whose weights are all -32768
  } cases[] = {
      {1, 3, 2, -32768, 32767},
      {4095, 5, 3, -4096, 4096},
      {4097, 130, 17, -32768, 32767},
      // Every stored value -32768 at K = 4096: each product is 2^30 and the
      // sum 2^42, far past 32 bits.
      {4096, 2, 2, -32768, -32768},
      // Magnitudes that let a 32-bit lane take one step between flushes,
      // frame groups of 8 and a unit block edge.
      {300, 9, 9, -30000, 30000},
      {600, 130, 17, -2000, 2000},
      // Fewer frames than a group: units share the frame's loads.
      {700, 20, 1, -3000, 3000},
      {4100, 9, 2, -1000, 1000},
      // An input holding -32768 beside small weights: the weights' own
      // magnitude decides how many steps a lane holds.
      {520, 12, 9, -32768, 32767, -1000, 1000},
      {520, 12, 2, -32768, 32767, -1000, 1000},
      // One loud unit among quiet ones: the loudest weights of the units
      // that share frame loads bound the steps of all of them.
      {520, 11, 6, -20000, 20000, -1000, 1000, 6},
      {520, 11, 6, -20000, 20000, -1000, 1000, 9},
      // Constant values at the edge of one run over all 32 vector steps of
      // K = 512: 32 x 2 x 5792^2 fits in a 32-bit lane, 32 x 2 x 5800^2
      // does not and takes two runs.
      {512, 8, 4, 5792, 5792},
      {512, 8, 4, 5800, 5800},
      {512, 8, 4, -5800, -5800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "K " << c.k << ", values " << c.lo << ".." << c.hi);
    Int16Matrix W = c.w_lo || c.w_hi ? RandomInt16(c.k, c.units, gen, c.w_lo, c.w_hi)
                                     : RandomInt16(c.k, c.units, gen, c.lo, c.hi);
    Int16Matrix in = RandomInt16(c.k, c.frames, gen, c.lo, c.hi);
    if (c.loud_unit >= 0)
      for (uint64_t k = 0; k < c.k; ++k) W.at(k, c.loud_unit) = -32768;
    else if (c.w_lo || c.w_hi)
      in.at(0, 0) = -32768;
    W.scale = 0.5f;
    in.scale = 0.25f;
    Matrix plain(c.units, c.frames);
    AccumulateProductInt16Plain(plain, W, in);
    for (const Isa isa : kIsas) {
      if (!internal::Supports(isa)) continue;
      SCOPED_TRACE(static_cast<int>(isa));
      Matrix blocked(c.units, c.frames);
      internal::AccumulateProductInt16(blocked, W, in, isa);
      for (uint64_t t = 0; t < c.frames; ++t) {
        for (uint64_t j = 0; j < c.units; ++j) {
          const int64_t s = ExactSum(W, in, j, t, c.k);
          ASSERT_EQ(blocked.at(j, t), static_cast<float>(s) * (0.5f * 0.25f)) << j << "," << t;
          ASSERT_EQ(plain.at(j, t), (static_cast<float>(s) * 0.5f) * 0.25f) << j << "," << t;
        }
      }
    }
  }
  const Int16Matrix ones = RandomInt16(4096, 1, gen, -32768, -32768);
  Matrix out(1, 1);
  AccumulateProductInt16(out, ones, ones);
  EXPECT_EQ(out.at(0, 0), std::ldexp(1.0f, 42));
}

TEST(QuantizeTest, EdgeValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Matrix src;
    int shift;
    float range, scale;
    std::vector<int16_t> stored;
  } cases[] = {
      {"OneWithShift3", Columns({{1.0f}}), 3, 8.0f, 8.0f / 32767.5f, {4096}},
      // ±32767.5 round to ±32768: 1.0 is clamped to the level, -1.0 kept.
      {"PlusMinusOneShift0", Columns({{-1.0f, 1.0f}}), 0, 1.0f, 1.0f / 32767.5f, {-32768, 32767}},
      {"AllZero", Columns({{0.0f, 0.0f}, {0.0f, 0.0f}}), 3, 0.0f, 0.0f, {0, 0, 0, 0}},
      // Weights of magnitude 0.5 with headroom 8: range 4, ±0.5 -> ±4096.
      {"HalfWithShift3", Columns({{0.5f, -0.5f, 0.25f}}), 3, 4.0f, 4.0f / 32767.5f, {4096, -4096, 2048}},
      // NaN leaves the range alone and is stored as 0.
      {"NaN", Columns({{nan, 2.0f}}), 0, 2.0f, 2.0f / 32767.5f, {0, 32767}},
      {"Columns", Columns({{1.0f}, {-0.5f}}), 1, 2.0f, 2.0f / 32767.5f, {16384, -8192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Int16Matrix q;
    Quantize(q, c.src, c.shift);
    EXPECT_EQ(q.range, c.range);
    EXPECT_EQ(q.scale, c.scale);
    EXPECT_EQ(q.rows, c.src.rows);
    EXPECT_EQ(q.cols, c.src.cols);
    std::vector<int16_t> stored;
    for (uint64_t col = 0; col < q.cols; ++col)
      for (uint64_t r = 0; r < q.rows; ++r) stored.push_back(q.at(r, col));
    EXPECT_EQ(stored, c.stored);
  }
}

TEST(ElementKernelsTest, DequantizeAddMulAndMulAccumulate) {
  Int16Matrix a, b;
  a.Resize(2, 1);
  b.Resize(2, 1);
  a.at(0, 0) = 300;
  a.at(1, 0) = -32768;
  b.at(0, 0) = 200;
  b.at(1, 0) = -32768;
  a.scale = 0.5f;
  b.scale = 0.125f;
  Matrix out;
  Dequantize(out, a);
  EXPECT_EQ(out.at(0, 0), 150.0f);
  EXPECT_EQ(out.at(1, 0), -16384.0f);
  Matrix sum = Columns({{1.0f, 2.0f}});
  AddMulElementsInt16(sum, a, b);
  EXPECT_EQ(sum.at(0, 0), 1.0f + 60000.0f * 0.0625f);
  EXPECT_EQ(sum.at(1, 0), 2.0f + 1073741824.0f * 0.0625f);
  Matrix acc = Columns({{1.0f, 2.0f}});
  MulElementsAccumulate(acc, Columns({{3.0f, 4.0f}}), Columns({{5.0f, 6.0f}}), 0.5f);
  EXPECT_EQ(acc.at(0, 0), 15.5f);
  EXPECT_EQ(acc.at(1, 0), 25.0f);
}

}  // namespace
}  // namespace vela::speech
