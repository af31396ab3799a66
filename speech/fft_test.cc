// The split-radix complex FFT and the packed real FFT against numpy's FFT in
// float64, both directions, and their refusals.
#include "speech/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using namespace test;

constexpr double kEps = std::numeric_limits<float>::epsilon();

// The largest error of `got` against `want`, over eps x `roundings` x the
// input's 2-norm: a single-precision FFT of N points rounds log2(N) times on
// each value's path; the packed real FFT's running twiddle factor, a
// product of N/4 rotations, adds up to N/4 more. A wrong twiddle, sign or
// permutation gives errors of the order of the norm itself, thousands of
// times more at 4096 points.
double ErrorRatio(const std::vector<float>& got, const std::vector<double>& want, double input_norm,
                  double roundings) {
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  return worst / (kEps * roundings * input_norm);
}

double Norm(const std::vector<float>& a, const std::vector<float>& b = {}) {
  double sum = 0;
  for (float v : a) sum += double(v) * v;
  for (float v : b) sum += double(v) * v;
  return std::sqrt(sum);
}

// Within this many units of ErrorRatio (the measured worst: 0.45 for the
// complex transform, 0.21 for the real one at 4096 points).
constexpr double kFftErrorLimit = 3.0;

TEST(FftTest, ComplexTransformsMatchNumpyFrom2To4096Points) {
  const auto refs = ReadRefArrays("fft.f64");
  ASSERT_EQ(refs.size(), 12u * 4 + 11 * 2);
  double worst = 0;
  for (int32_t logn = 1, at = 0; logn <= 12; ++logn, at += 4) {
    const int32_t n = 1 << logn;
    SCOPED_TRACE(n);
    SplitRadixComplexFft fft(n);
    const std::vector<float> re0 = refs[at].Floats(), im0 = refs[at + 1].Floats();
    const double norm = Norm(re0, im0);
    std::vector<float> re = re0, im = im0;
    fft.Transform(re.data(), im.data(), true);
    const double forward = std::max(ErrorRatio(re, refs[at + 2].values, norm, logn),
                                    ErrorRatio(im, refs[at + 3].values, norm, logn));
    EXPECT_LE(forward, kFftErrorLimit);
    // The interleaved form gives the same values.
    std::vector<float> pairs(2 * n), scratch;
    for (int32_t i = 0; i < n; ++i) pairs[2 * i] = re0[i], pairs[2 * i + 1] = im0[i];
    fft.TransformInterleaved(pairs.data(), true, &scratch);
    for (int32_t i = 0; i < n; ++i) {
      ASSERT_EQ(pairs[2 * i], re[i]) << i;
      ASSERT_EQ(pairs[2 * i + 1], im[i]) << i;
    }
    // The inverse of the spectrum is the input times N.
    fft.Transform(re.data(), im.data(), false);
    std::vector<double> re_n(re0.begin(), re0.end()), im_n(im0.begin(), im0.end());
    for (double& v : re_n) v *= n;
    for (double& v : im_n) v *= n;
    const double inverse = std::max(ErrorRatio(re, re_n, norm * n, logn), ErrorRatio(im, im_n, norm * n, logn));
    EXPECT_LE(inverse, 2 * kFftErrorLimit);
    fft.TransformInterleaved(pairs.data(), false, &scratch);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(pairs[2 * i], re[i]) << i;
    worst = std::max({worst, forward, inverse / 2});
  }
  RecordProperty("worst_error_ratio", std::to_string(worst));
}

TEST(FftTest, PackedRealTransformsMatchNumpyFrom4To4096Points) {
  const auto refs = ReadRefArrays("fft.f64");
  ASSERT_EQ(refs.size(), 12u * 4 + 11 * 2);
  double worst = 0;
  for (int32_t logn = 2, at = 48; logn <= 12; ++logn, at += 2) {
    const int32_t n = 1 << logn;
    SCOPED_TRACE(n);
    PackedRealFft fft(n);
    EXPECT_EQ(fft.points(), n / 2);
    const std::vector<float> x = refs[at].Floats();
    const double norm = Norm(x);
    std::vector<float> data = x, scratch;
    fft.Transform(data.data(), true, &scratch);
    const double roundings = logn + n / 4;
    const double forward = ErrorRatio(data, refs[at + 1].values, norm, roundings);
    EXPECT_LE(forward, kFftErrorLimit);
    fft.Transform(data.data(), false, &scratch);
    std::vector<double> scaled(x.begin(), x.end());
    for (double& v : scaled) v *= n;
    const double inverse = ErrorRatio(data, scaled, norm * n, roundings);
    EXPECT_LE(inverse, 2 * kFftErrorLimit);
    worst = std::max({worst, forward, inverse / 2});
  }
  RecordProperty("worst_error_ratio", std::to_string(worst));
}

TEST(FftTest, RefusesSizesItCannotTransform) {
  for (int32_t n : {1, 0, -4, 3, 6, 12, 1000}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(IsToolkitError(ErrorOf([n] { SplitRadixComplexFft fft(n); }), "SplitRadixComplexFft",
                               "SplitRadixComplexFft called with invalid number of points " + std::to_string(n)));
  }
  // The real transform of N points runs a complex one of N/2.
  for (int32_t n : {2, 6, 7, 24}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(IsToolkitError(ErrorOf([n] { PackedRealFft fft(n); }), "SplitRadixComplexFft",
                               "invalid number of points " + std::to_string(n / 2)));
  }
  SplitRadixComplexFft fft(8);
  std::vector<float> data(16);
  EXPECT_EQ(ErrorOf([&] { fft.TransformInterleaved(data.data(), true, nullptr); }), "error: speech/toolkit_log.h");
}

}  // namespace
}  // namespace vela::speech
