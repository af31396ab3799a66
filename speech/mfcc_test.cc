// Cepstra against numpy: the orthonormal DCT-II, the lifter and whole MFCC
// blocks with and without the energy term; and the refusals.
#include "speech/mfcc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using namespace test;

TEST(MfccTest, DctLifterAndCepstraMatchNumpy) {
  const auto refs = ReadRefArrays("mfcc.f64");
  // The file holds five DCT matrices, three pairs for the lifter and five triples for whole MFCC
  // blocks, 26 arrays in all. The index at walks through them in that order across the three
  // loops.
  ASSERT_EQ(refs.size(), 5u + 3 * 2 + 5 * 3);
  size_t at = 0;
  for (; at < 5; ++at) {
    const uint64_t k = refs[at].shape[0];
    SCOPED_TRACE(k);
    Matrix dct(k, k);
    BuildDctMatrix(&dct);
    // Column r holds DCT row r.
    for (uint64_t r = 0; r < k; ++r)
      for (uint64_t n = 0; n < k; ++n) ASSERT_NEAR(dct.at(n, r), refs[at][r * k + n], 1e-7) << r << " " << n;
  }
  // The first array of a pair holds the length and Q, the second the expected coefficients.
  for (int l = 0; l < 3; ++l, at += 2) {
    std::vector<float> c(size_t(refs[at][0]));
    BuildLifterCoefficients(&c, float(refs[at][1]));
    for (size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(c[i], refs[at + 1][i], 1e-6 * std::fabs(refs[at + 1][i])) << i;
  }
  // A triple is the settings (bands, energy flag, cepstra, lifter), the input frames and the
  // expected cepstra.
  for (; at < refs.size(); at += 3) {
    const RefArray& c = refs[at];
    const int32_t bands = int32_t(c[0]);
    const bool energy = c[1] != 0;
    MfccOptions o;
    o.num_ceps = int32_t(c[2]);
    o.cepstral_lifter = float(c[3]);
    SCOPED_TRACE(::testing::Message() << bands << " bands, energy " << energy << ", " << o.num_ceps << " ceps, lifter "
                                      << o.cepstral_lifter);
    // The flag adds one input row, the log energy, after the bands.
    const int32_t dim = bands + energy;
    MfccComputer mfcc(o, dim, energy);
    EXPECT_EQ(mfcc.Dim(), o.num_ceps);
    EXPECT_EQ(mfcc.lifter().size(), o.cepstral_lifter != 0 ? size_t(o.num_ceps) : 0u);
    const RefArray& in = refs[at + 1];
    const RefArray& want = refs[at + 2];
    const uint64_t frames = in.shape[0];
    Matrix x(dim, frames), y;
    for (uint64_t f = 0; f < frames; ++f)
      for (int32_t d = 0; d < dim; ++d) x.at(d, f) = float(in[f * dim + d]);
    mfcc.Compute(x, &y);
    ASSERT_EQ(y.rows, uint64_t(o.num_ceps));
    ASSERT_EQ(y.cols, frames);
    for (uint64_t f = 0; f < frames; ++f)
      for (int32_t j = 0; j < o.num_ceps; ++j) {
        const double w = want[f * o.num_ceps + j];
        // The tolerance is relative above 1, absolute below, and grows with the root of the summed
        // terms: for 23 bands and a value of 10 it is about 4.8e-4.
        ASSERT_NEAR(y.at(j, f), w, 1e-5 * std::max(1.0, std::fabs(w)) * std::sqrt(double(bands))) << f << " " << j;
      }
    // With the energy term, the first cepstrum is the energy itself.
    if (energy) {
      // Exact equality holds because column 0 of the transform is a single 1 among zeros and
      // lifter coefficient 0 is 1.
      for (uint64_t f = 0; f < frames; ++f) EXPECT_EQ(y.at(0, f), x.at(bands, f));
    }
  }
}

TEST(MfccTest, RefusesCepstraItCannotMake) {
  // The error names mel bins, not inputs: 24 inputs with energy leave 23 bins, so 24 cepstra are
  // one too many, and a single input with energy leaves none.
  struct Case {
    int32_t input_dim;
    bool energy;
    int32_t ceps;
    float lifter;
    const char* error;
  } cases[] = {
      {23, false, 24, 22, "num-ceps 24 must be from 1 to the number of mel bins, 23"},
      {24, true, 24, 22, "num-ceps 24 must be from 1 to the number of mel bins, 23"},
      {23, false, 0, 22, "num-ceps 0 must be from 1"},
      {23, false, -3, 22, "num-ceps -3 must be from 1"},
      {1, true, 1, 22, "num-mel-bins: 0 mel bins"},
      {23, false, 13, NAN, "cepstral-lifter nan is not a finite number"},
      {23, false, 13, INFINITY, "cepstral-lifter inf is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MfccOptions o;
    o.num_ceps = c.ceps;
    o.cepstral_lifter = c.lifter;
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { MfccComputer m(o, c.input_dim, c.energy); }), "MfccComputer", c.error));
  }
  MfccComputer mfcc(MfccOptions{}, 23, false);
  Matrix wrong(12, 3);
  // Called directly, because Compute sizes its output to num_ceps rows and so does not reach this
  // mismatch.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { mfcc.MulMfccElements(&wrong); }), "MulMfccElements",
                             "lifter_coeffs length mismatch"));
  // A matrix without rows gives k = 0, which the assertion stops before 1 / k is taken.
  Matrix empty;
  EXPECT_EQ(ErrorOf([&] { BuildDctMatrix(&empty); }), "error: speech/toolkit_log.h");
}

}  // namespace
}  // namespace vela::speech
