#include "speech/stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using test::ErrorOf;

ArrayMatrix<float> Block(const float* values, int32_t n) {
  ArrayMatrix<float> block(1, n);
  for (int32_t j = 0; j < n; ++j) block.at(0, j) = values[j];
  return block;
}

// The analysis against numpy's rfft of the same windowed frames (float64),
// and the synthesis of those spectra giving the input back one hop late.
TEST(StftTest, SpectraMatchNumpyAndTheSynthesisReturnsTheInputOneHopLate) {
  const auto arrays = test::ReadRefArrays("stft.f64");
  ASSERT_EQ(arrays.size() % 5, 0u);
  ASSERT_FALSE(arrays.empty());
  for (size_t a = 0; a < arrays.size(); a += 5) {
    const int32_t f = static_cast<int32_t>(arrays[a][0]), h = static_cast<int32_t>(arrays[a][1]),
                  n = static_cast<int32_t>(arrays[a][2]);
    SCOPED_TRACE(testing::Message() << "F " << f << " H " << h << " N " << n);
    const std::vector<float> window = arrays[a + 1].Floats();
    const std::vector<float> blocks = arrays[a + 2].Floats();
    const test::RefArray &re = arrays[a + 3], &im = arrays[a + 4];
    const int32_t count = static_cast<int32_t>(blocks.size() / h), bins = n / 2 + 1;
    StftAnalyzer analyzer(window, f, h, n, 1);
    StftSynthesizer synthesizer(window, f, h, n, 1);
    ASSERT_EQ(analyzer.bins(), bins);
    for (int32_t k = 0; k < count; ++k) {
      analyzer.Process(Block(&blocks[static_cast<size_t>(k) * h], h));
      double l1 = 0;
      for (int32_t j = 0; j < n; ++j) l1 += std::fabs(analyzer.frame().data()[j]);
      double worst = 0;
      for (int32_t b = 0; b < bins; ++b) {
        const ComplexF got = analyzer.spectrum().data()[b];
        const size_t at = static_cast<size_t>(k) * bins + b;
        worst = std::max({worst, std::fabs(got.real() - re[at]), std::fabs(got.imag() - im[at])});
      }
      // Float rounding of an N-point transform, well below any bin of a wrong
      // frame, window or kernel sign.
      EXPECT_LT(worst, 2e-6 * l1) << "block " << k;
      if (f != n || f != 2 * h) continue;
      // F = N = 2H with the square-root periodic Hann: block k - 1 comes back
      // within the truncation's one unit; the first block is zeros.
      synthesizer.Process(analyzer.spectrum());
      int worst_unit = 0;
      for (int32_t j = 0; j < h; ++j) {
        const float want = k == 0 ? 0.0f : blocks[static_cast<size_t>(k - 1) * h + j];
        worst_unit = std::max(worst_unit, static_cast<int>(std::fabs(synthesizer.output().data()[j] - want)));
      }
      EXPECT_LE(worst_unit, 1) << "block " << k;
    }
  }
}

TEST(StftTest, FirstFrameHoldsTheHistoryZerosThenTheBlock) {
  // Rectangular window, F = 6, H = 2, N = 8: zeros, the block, zero padding.
  StftAnalyzer analyzer(std::vector<float>(6, 1.0f), 6, 2, 8, 1);
  const float first[2] = {3, -4}, second[2] = {5, 6};
  analyzer.Process(Block(first, 2));
  const float want1[8] = {0, 0, 0, 0, 3, -4, 0, 0};
  for (int j = 0; j < 8; ++j) EXPECT_EQ(analyzer.frame().data()[j], want1[j]) << j;
  EXPECT_EQ(analyzer.spectrum().data()[0], ComplexF(-1, 0));
  analyzer.Process(Block(second, 2));
  const float want2[8] = {0, 0, 3, -4, 5, 6, 0, 0};
  for (int j = 0; j < 8; ++j) EXPECT_EQ(analyzer.frame().data()[j], want2[j]) << j;
}

// A flat frame of value v from its DC bin, through a rectangular window with
// F = N = 2H: the first call outputs v, an all-zero spectrum next gives what
// was left of the sum, a second one zeros.
TEST(StftTest, OverlapAddSaturatesAndTruncatesTowardZero) {
  struct Case {
    float sum;
    int16_t out;
  } cases[] = {{40000.7f, 32767}, {-40000.7f, -32768}, {12.9f, 12}, {-12.9f, -12}, {32767.0f, 32767},
               {-32768.0f, -32768}, {0.99f, 0}};
  const int32_t h = 4, n = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sum);
    StftSynthesizer synthesizer(std::vector<float>(n, 1.0f), n, h, n, 1);
    ArrayMatrix<ComplexF> spectrum(1, n / 2 + 1);
    spectrum.at(0, 0) = ComplexF(c.sum * n, 123.0f);  // bin 0's imaginary part does not count
    spectrum.at(0, n / 2) = ComplexF(0.0f, -77.0f);    // nor bin N/2's
    synthesizer.Process(spectrum);
    ArrayMatrix<ComplexF> zeros(1, n / 2 + 1);
    for (int round = 0; round < 3; ++round) {
      for (int32_t j = 0; j < h; ++j) EXPECT_EQ(synthesizer.output().data()[j], round < 2 ? c.out : 0) << round;
      synthesizer.Process(zeros);
    }
  }
}

TEST(StftTest, ShapesThatCannotWorkAreRefused) {
  struct Case {
    size_t window;
    int32_t f, h, n, c;
  } cases[] = {{8, 8, 0, 8, 1},  {8, 8, 9, 8, 1},   {8, 8, 4, 6, 1}, {7, 7, 4, 7, 1},
               {8, 8, 4, 8, 0},  {5, 8, 4, 8, 1},   {8, 8, -4, 8, 1}, {0, 0, 0, 0, 1}};
  for (const Case& c : cases) {
    const std::vector<float> window(c.window, 1.0f);
    SCOPED_TRACE(testing::Message() << c.f << " " << c.h << " " << c.n << " " << c.c);
    EXPECT_NE(ErrorOf([&] { StftAnalyzer a(window, c.f, c.h, c.n, c.c); }), "");
    EXPECT_NE(ErrorOf([&] { StftSynthesizer s(window, c.f, c.h, c.n, c.c); }), "");
  }
  StftAnalyzer analyzer(std::vector<float>(8, 1.0f), 8, 4, 8, 1);
  ArrayMatrix<float> wrong(1, 3);
  EXPECT_NE(ErrorOf([&] { analyzer.Process(wrong); }), "");
  StftSynthesizer synthesizer(std::vector<float>(8, 1.0f), 8, 4, 8, 1);
  ArrayMatrix<ComplexF> short_spectrum(1, 4);
  EXPECT_NE(ErrorOf([&] { synthesizer.Process(short_spectrum); }), "");
}

}  // namespace
}  // namespace vela::speech
