// The stream and point resamplers against numpy's direct windowed-sinc sum
// in float64, fed whole and in chunks; their tables and tails; Gcd and the
// dot product.
#include "speech/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using namespace test;

// Feeds `x` in chunks of the given sizes (the last chunk the rest, flushed).
std::vector<float> Stream(StreamResampler& r, const std::vector<float>& x, const std::vector<size_t>& chunks) {
  std::vector<float> all, out;
  size_t at = 0;
  for (size_t n : chunks) {
    n = std::min(n, x.size() - at);
    r.Resample(x.data() + at, int64_t(n), false, &out);
    all.insert(all.end(), out.begin(), out.end());
    at += n;
  }
  r.Resample(x.data() + at, int64_t(x.size() - at), true, &out);
  all.insert(all.end(), out.begin(), out.end());
  return all;
}

TEST(ResampleTest, StreamMatchesTheDirectSumHoweverItIsChunked) {
  const auto refs = ReadRefArrays("stream_resample.f64");
  ASSERT_EQ(refs.size(), 6u * 3);
  const std::vector<std::vector<size_t>> chunkings = {
      {}, {1, 7, 100, 333, 1, 1, 2000}, {8, 8, 8, 8, 8}, {2999}, {3000}, {17, 0, 0, 500}};
  double worst = 0;
  for (size_t at = 0; at < refs.size(); at += 3) {
    const RefArray& c = refs[at];
    const std::vector<float> x = refs[at + 1].Floats();
    const RefArray& want = refs[at + 2];
    StreamResampler r{int32_t(c[0]), int32_t(c[1]), float(c[2]), int32_t(c[3])};
    for (const auto& chunks : chunkings) {
      SCOPED_TRACE(::testing::Message() << c[0] << " to " << c[1] << " Hz, cutoff " << c[2] << ", zeros " << c[3]
                                        << ", " << chunks.size() << " chunks");
      // Each flush resets: the same resampler serves every chunking.
      const std::vector<float> got = Stream(r, x, chunks);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::fabs(got[i] - want[i]));
        ASSERT_NEAR(got[i], want[i], 2e-5) << i;
      }
    }
  }
  RecordProperty("worst_error", std::to_string(worst));
}

TEST(ResampleTest, PointsMatchTheDirectSum) {
  const auto refs = ReadRefArrays("point_resample.f64");
  ASSERT_EQ(refs.size(), 3u * 4);
  double worst = 0;
  for (size_t at = 0; at < refs.size(); at += 4) {
    const RefArray& c = refs[at];
    const int32_t length = int32_t(c[0]);
    SCOPED_TRACE(::testing::Message() << length << " samples at " << c[1] << " Hz, cutoff " << c[2]);
    const RefArray& signals = refs[at + 1];
    const std::vector<float> times = refs[at + 2].Floats();
    const RefArray& want = refs[at + 3];
    PointResampler r(length, float(c[1]), float(c[2]), times, int32_t(c[3]));
    const uint64_t count = signals.shape[0];
    Matrix in(length, count), out;
    for (uint64_t s = 0; s < count; ++s)
      for (int32_t i = 0; i < length; ++i) in.at(i, s) = float(signals[s * length + i]);
    r.Resample(in, &out);
    ASSERT_EQ(out.rows, times.size());
    ASSERT_EQ(out.cols, count);
    // The kernel times are single-precision differences of times as large
    // as the point's: each may be off by two roundings of that size, which
    // move a weight by up to 6 pi fc^2 / rate per second (the kernel's
    // steepest slope), times the samples under the kernel.
    const double cutoff = c[2], rate = c[1], half_width = c[3] / (2 * cutoff);
    const double slope = 6 * M_PI * cutoff * cutoff / rate;
    for (uint64_t s = 0; s < count; ++s)
      for (size_t p = 0; p < times.size(); ++p) {
        const double t = times[p];
        double under = 0;
        for (int32_t i = 0; i < length; ++i)
          if (std::fabs(t - i / rate) < half_width) under += std::fabs(in.at(i, s));
        const double rounding = 2 * std::numeric_limits<float>::epsilon() * (std::fabs(t) + half_width);
        const double error = std::fabs(out.at(p, s) - want[s * times.size() + p]);
        worst = std::max(worst, error);
        ASSERT_LE(error, 2e-5 + under * slope * rounding) << s << " " << p << " at " << t << " s";
      }
  }
  RecordProperty("worst_error", std::to_string(worst));
}

TEST(ResampleTest, TablesTailsAndRefusals) {
  struct Case {
    int32_t in, out;
    int32_t first;
    size_t weights, tail;
  } cases[] = {{16000, 4000, -8, 17, 16}, {8000, 4000, -4, 9, 8}};
  for (const Case& c : cases) {
    StreamResampler r(c.in, c.out, 1000.0f, 1);
    ASSERT_EQ(r.first_index().size(), 1u);
    EXPECT_EQ(r.first_index()[0], c.first);
    EXPECT_EQ(r.weights()[0].size(), c.weights);
    std::vector<float> x(100, 1.0f), out;
    r.Resample(x.data(), 100, false, &out);
    EXPECT_EQ(r.tail().size(), c.tail);
  }
  StreamResampler r(16000, 4000, 1000.0f, 1);
  std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8}, out;
  // Until the input passes the kernel's half width, nothing comes out; a
  // first chunk shorter than the tail leaves zeros before it.
  r.Resample(x.data(), 5, false, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r.tail(), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
  r.Resample(x.data() + 5, 3, false, &out);
  EXPECT_TRUE(out.empty());
  r.Reset();
  r.Resample(x.data(), 8, true, &out);
  EXPECT_EQ(out.size(), 2u);  // instants 0 and 4
  EXPECT_TRUE(r.tail().empty());

  // A cutoff of half the output rate: refused by the stream form, taken by
  // the point form.
  EXPECT_EQ(ErrorOf([] { StreamResampler s(16000, 4000, 2000.0f, 1); }), "error: speech/toolkit_log.h");
  EXPECT_EQ(ErrorOf([] { PointResampler p(10, 4000.0f, 2000.0f, {0.001f}, 1); }), "");
  EXPECT_EQ(ErrorOf([] { StreamResampler s(16000, 4000, 1000.0f, 0); }), "error: speech/toolkit_log.h");
  EXPECT_EQ(ErrorOf([] { StreamResampler s(16000, 4000, NAN, 1); }), "error: speech/toolkit_log.h");
  EXPECT_EQ(ErrorOf([] { PointResampler p(0, 4000.0f, 1000.0f, {0.0f}, 1); }), "error: speech/toolkit_log.h");
  EXPECT_TRUE(IsToolkitError(ErrorOf([] { StreamResampler s(16000, 4000, 1e-3f, 1); }), "StreamResampler",
                             "a kernel of 1 zeros at cutoff 0.001 Hz spans 1.6e+07 input samples"));
  EXPECT_TRUE(IsToolkitError(ErrorOf([] { StreamResampler s(44101, 16000, 1000.0f, 700); }), "StreamResampler",
                             "for each of 16000 outputs"));
  PointResampler p(10, 4000.0f, 1000.0f, {0.0f}, 1);
  Matrix wrong(9, 1), y;
  EXPECT_EQ(ErrorOf([&] { p.Resample(wrong, &y); }), "error: speech/toolkit_log.h");

  struct Gcds {
    int32_t m, n, gcd;
  } gcds[] = {{0, -6, 6}, {-6, 0, 6}, {12, 18, 6}, {-12, 18, 6}, {18, -12, 6}, {16000, 4000, 4000}, {44100, 16000, 100}};
  for (const Gcds& g : gcds) EXPECT_EQ(Gcd(g.m, g.n), g.gcd) << g.m << " " << g.n;
  EXPECT_TRUE(IsToolkitError(ErrorOf([] { Gcd(0, 0); }), "Gcd", "Undefined GCD since m = 0, n = 0."));
  EXPECT_EQ(VecDot({1, 2, 3}, {4, 5, 6}), 32.0f);
  EXPECT_EQ(VecDot({}, {}), 0.0f);
  const std::string error = ErrorOf([] { VecDot({1}, {1, 2}); });
  EXPECT_TRUE(IsToolkitError(error, "vec_dot", "dim of two input not eq\n"));
  EXPECT_EQ(error.back(), '\n');
}

}  // namespace
}  // namespace vela::speech
