// The 256-point fixed-point FFT pair against numpy's transforms in float64,
// its exact cases, the round trip and in-place use.
#include "speech/fixed_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using namespace test;

// The twiddles are multiples of 2^-15: each of the seven stages on a
// value's path may be off by that much of the block's largest value, so a
// result agrees with numpy within seven twiddle steps of the peak. A wrong
// sign, twiddle or bin order is off by the order of the peak itself.
constexpr double kTwiddleStep = 1.0 / 32768;
constexpr double kLimit = 7 * kTwiddleStep;

std::vector<int32_t> Ints(const RefArray& a) { return std::vector<int32_t>(a.values.begin(), a.values.end()); }

// The largest error of got[i] x 2^scale against want[i], over the largest
// |want[i]|.
double RelativeError(const std::vector<int32_t>& got, const std::vector<double>& want, int scale) {
  double peak = 0, worst = 0;
  for (double w : want) peak = std::max(peak, std::fabs(w));
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(std::ldexp(got[i], scale) - want[i]));
  return peak > 0 ? worst / peak : worst;
}

TEST(FixedFftTest, AgainstNumpy) {
  const auto refs = ReadRefArrays("fixed_fft.f64");
  ASSERT_EQ(refs.size(), 2u * (9 + 4));
  // Forward frames: random of 4 to 32 bits, one sample of -3, a tone,
  // full-scale extremes; then inverse spectra of 3 to 30 bits. Their
  // exponents: e = 2 - s and e' = 10 - s, with s the shift that brings the
  // OR of the magnitudes to 2^30 (15 x 2^27 for 4 bits, 0 from 2^30 up).
  const int forward_exponents[] = {-25, -17, -14, -7, 0, 2, -27, -14, 2};
  const int inverse_exponents[] = {-18, -7, 3, 8};
  double worst = 0;
  for (size_t at = 0; at < refs.size(); at += 2) {
    const bool forward = at < 18;
    SCOPED_TRACE(testing::Message() << (forward ? "forward " : "inverse ") << at / 2);
    const std::vector<int32_t> x = Ints(refs[at]);
    std::vector<int32_t> out(256), in_place = x;
    const int e = forward ? FixedRealFft256(x.data(), out.data()) : FixedRealIfft256(x.data(), out.data());
    EXPECT_EQ(e, forward ? forward_exponents[at / 2] : inverse_exponents[at / 2 - 9]);
    const double error = RelativeError(out, refs[at + 1].values, forward ? 8 + e : e);
    EXPECT_LE(error, kLimit);
    worst = std::max(worst, error);
    // In place: the same values.
    EXPECT_EQ(forward ? FixedRealFft256(in_place.data(), in_place.data())
                      : FixedRealIfft256(in_place.data(), in_place.data()),
              e);
    EXPECT_EQ(in_place, out);
  }
  RecordProperty("worst_error_over_peak", std::to_string(worst));
}

TEST(FixedFftTest, ExactCases) {
  std::vector<int32_t> x(256, 0), out(256, 99);
  // Zeros: exponent 2 forward, 10 back, and zeros out.
  EXPECT_EQ(FixedRealFft256(x.data(), out.data()), 2);
  EXPECT_EQ(out, x);
  out.assign(256, 99);
  EXPECT_EQ(FixedRealIfft256(x.data(), out.data()), 10);
  EXPECT_EQ(out, x);
  // An impulse of 1000: exponent -19 and 1000 x 2^11 in DC, Nyquist and
  // every real part, every imaginary part 0.
  x[0] = 1000;
  EXPECT_EQ(FixedRealFft256(x.data(), out.data()), -19);
  EXPECT_EQ(out[0], 2048000);
  EXPECT_EQ(out[1], 2048000);
  for (int k = 1; k < 128; ++k) {
    EXPECT_EQ(out[2 * k], 2048000) << k;
    EXPECT_EQ(out[2 * k + 1], 0) << k;
  }
  // A flat real spectrum is an impulse back: S_k = 2^20 sums to 2^28 at
  // sample 0, scaled by 2^-e' with s = 10 (2^20 x 2^10 = 2^30); the table's
  // cos 0 of 32767/32768 takes six twiddle steps off.
  std::vector<int32_t> flat(256, 0), y(256, 99);
  flat[0] = flat[1] = 1 << 20;
  for (int k = 1; k < 128; ++k) flat[2 * k] = 1 << 20;
  EXPECT_EQ(FixedRealIfft256(flat.data(), y.data()), 0);
  EXPECT_NEAR(y[0], 1 << 28, (1 << 28) * kLimit);
  for (int n = 1; n < 256; ++n) EXPECT_LE(std::abs(y[n]), 1 << 13) << n;  // twiddle steps only
  // Bin 1 alone: y[n] = 2 cos(2 pi n/256) x 2^20 x 2^-e' (the conjugate
  // bin 255 adds the second half), 0.5 of full scale at n = 0.
  std::vector<int32_t> bin1(256, 0);
  bin1[2] = 1 << 20;
  const int e1 = FixedRealIfft256(bin1.data(), y.data());
  for (int n = 0; n < 256; ++n)
    EXPECT_NEAR(std::ldexp(y[n], e1), 2.0 * std::cos(2 * M_PI * n / 256) * (1 << 20), 2.0 * (1 << 20) * kLimit) << n;
}

TEST(FixedFftTest, RoundTripGivesTheInputTimes256) {
  std::mt19937 gen(7);
  for (int bits : {2, 9, 16, 24, 31}) {
    SCOPED_TRACE(bits);
    std::uniform_int_distribution<int64_t> value(-(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1);
    std::vector<int32_t> x(256), spectrum(256), y(256);
    for (int32_t& v : x) v = static_cast<int32_t>(value(gen));
    const int e = FixedRealFft256(x.data(), spectrum.data());
    const int e2 = FixedRealIfft256(spectrum.data(), y.data());
    std::vector<double> want(256);
    for (int n = 0; n < 256; ++n) want[n] = 256.0 * x[n];
    // Two transforms' twiddle steps, and the truncations of a few-bit input.
    EXPECT_LE(RelativeError(y, want, e + e2 + 8), 2 * kLimit + (bits < 8 ? 0.05 : 0.0));
  }
}

}  // namespace
}  // namespace vela::speech
