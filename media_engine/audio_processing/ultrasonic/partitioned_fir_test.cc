// The partitioned filter against a direct linear convolution, and the
// reference taps against the probe as the release's three-band split gives
// it to the echo canceller.
#include "media_engine/audio_processing/ultrasonic/partitioned_fir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "media_engine/audio_processing/ultrasonic/ultrasonic_probe.h"
#include "media_engine/audio_processing/ultrasonic/ultrasonic_test_support.h"

namespace vela::media {
namespace {

constexpr size_t kBlock = PartitionedFir::kBlock;

std::vector<float> Filtered(PartitionedFir& fir, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  for (size_t at = 0; at + kBlock <= in.size(); at += kBlock) EXPECT_TRUE(fir.Filter(&in[at], &out[at]));
  return out;
}

std::vector<double> Direct(std::span<const float> h, const std::vector<float>& in) {
  std::vector<double> out(in.size(), 0.0);
  for (size_t n = 0; n < in.size(); ++n)
    for (size_t m = 0; m < h.size() && m <= n; ++m) out[n] += double(h[m]) * double(in[n - m]);
  return out;
}

// Largest error over the largest output.
double RelativeError(const std::vector<float>& got, const std::vector<double>& want) {
  double err = 0, top = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    err = std::max(err, std::fabs(double(got[i]) - want[i]));
    top = std::max(top, std::fabs(want[i]));
  }
  return err / top;
}

std::vector<float> Noise(size_t n, unsigned seed) {
  std::vector<float> v(n, 0.0f);
  testing::AddNoise(v, 1.0f, seed);
  return v;
}

// Taps without symmetry (a pair of partitions swapped or a reversed one
// shows), and the reference; inputs longer than the 20-block ring.
TEST(PartitionedFirTest, EqualsADirectConvolution) {
  const std::vector<float> random_taps = Noise(PartitionedFir::kTaps, 7);
  std::vector<float> ramp(PartitionedFir::kTaps);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i % 97) / 97.0f - 0.3f;
  std::vector<float> impulses(64 * kBlock, 0.0f);
  impulses[3] = 1.0f;
  impulses[21 * kBlock + 63] = -2.0f;
  impulses[45 * kBlock] = 0.5f;
  struct Case {
    const char* name;
    std::span<const float> taps;
    std::vector<float> in;
  };
  const Case cases[] = {
      {"reference, noise", CoarseTdeReference(), Noise(64 * kBlock, 1)},
      {"reference, impulses", CoarseTdeReference(), impulses},
      {"random taps, noise", random_taps, Noise(64 * kBlock, 2)},
      {"ramp taps, impulses", ramp, impulses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionedFir fir;
    ASSERT_TRUE(fir.Reset(c.taps));
    const double error = RelativeError(Filtered(fir, c.in), Direct(c.taps, c.in));
    printf("%s: relative error %.2e\n", c.name, error);
    EXPECT_LE(error, 1e-4);
  }
}

TEST(PartitionedFirTest, ResetForgetsTheStreamAndRefusesAnotherTapCount) {
  const auto taps = CoarseTdeReference();
  const std::vector<float> first = Noise(30 * kBlock, 3);
  const std::vector<float> second = Noise(30 * kBlock, 4);
  PartitionedFir used;
  ASSERT_TRUE(used.Reset(taps));
  Filtered(used, first);
  ASSERT_TRUE(used.Reset(taps));
  EXPECT_LE(RelativeError(Filtered(used, second), Direct(taps, second)), 1e-4) << "the old stream leaked in";

  PartitionedFir fir;
  float out[kBlock];
  EXPECT_FALSE(fir.Filter(second.data(), out)) << "before any Reset";
  EXPECT_FALSE(fir.Reset(std::span<const float>(taps.data(), taps.size() - 1)));
  EXPECT_FALSE(fir.Filter(second.data(), out));
  ASSERT_TRUE(fir.Reset(taps));
  EXPECT_FALSE(fir.Filter(nullptr, out));
  EXPECT_FALSE(fir.Filter(second.data(), nullptr));
}

TEST(UltrasonicProbeTest, TheTapsAreTheProbesBandImageTimeReversed) {
  const auto taps = CoarseTdeReference();
  ASSERT_EQ(taps.size(), 1280u);
  EXPECT_EQ(taps.front(), 0.0f);
  EXPECT_EQ(taps.back(), 0.0f);
  float peak = 0;
  for (float v : taps) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.25119f, 1e-6f);
  // Zero crossings at the start and end: the taps fall from 6 to 2 kHz, the
  // image (the probe's 18 -> 22 kHz in the band) rises.
  auto hz = [&](size_t from, size_t n) {
    int crossings = 0;
    for (size_t i = from + 1; i < from + n; ++i) crossings += (taps[i - 1] < 0) != (taps[i] < 0);
    return crossings * 16000.0 / (2.0 * double(n - 1));
  };
  EXPECT_NEAR(hz(40, 160), 6000 - 4000 * 120.0 / 1279, 150);
  EXPECT_NEAR(hz(1080, 160), 6000 - 4000 * 1160.0 / 1279, 150);
}

// The probe as the playout mix carries it, split by the release's
// three-band filter, over the estimator's 1.5 s window: filtered by the
// taps it peaks far above the mean; a window without it does not, and
// neither does the probe with the taps in the wrong time order.
TEST(UltrasonicProbeTest, TheProbeThroughTheThreeBandSplitPeaksAboveTheMean) {
  constexpr size_t kWindow = 376 * kBlock * 3;  // full-band samples
  struct Case {
    const char* name;
    bool probe;
    float low_band_rms;  // speech-like content below 8 kHz
    bool reversed_taps;
    bool clear;
  };
  const Case cases[] = {
      {"probe in silence", true, 0.0f, false, true},
      {"probe over low-band noise", true, 3000.0f, false, true},
      {"no probe, low-band noise", false, 3000.0f, false, false},
      {"probe, taps not reversed", true, 0.0f, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> full(kWindow, 0.0f);
    if (c.low_band_rms > 0) {
      std::vector<float> noise(kWindow, 0.0f);
      testing::AddNoise(noise, c.low_band_rms, 5);
      // Four-sample moving average twice: little is left above 8 kHz.
      for (int pass = 0; pass < 2; ++pass)
        for (size_t i = kWindow - 1; i >= 3; --i)
          noise[i] = (noise[i] + noise[i - 1] + noise[i - 2] + noise[i - 3]) / 4;
      for (size_t i = 0; i < kWindow; ++i) full[i] += noise[i];
    }
    if (c.probe) testing::AddProbe(full, 20000, 1.0f);
    const std::vector<float> band = testing::Band2(full);
    std::vector<float> taps(CoarseTdeReference().begin(), CoarseTdeReference().end());
    if (c.reversed_taps) std::reverse(taps.begin(), taps.end());
    PartitionedFir fir;
    ASSERT_TRUE(fir.Reset(taps));
    const std::vector<float> y = Filtered(fir, band);
    double peak = 0, mean = 0;
    for (float v : y) {
      peak = std::max(peak, double(v) * v);
      mean += double(v) * v / double(y.size());
    }
    const double ratio = peak / (mean + 1e-10);
    printf("%s: peak-to-mean %.0f\n", c.name, ratio);
    if (c.clear) {
      EXPECT_GE(ratio, 1500);
    } else {
      EXPECT_LT(ratio, 1000);
    }
  }
}

}  // namespace
}  // namespace vela::media
