#include "media_engine/audio_processing/aec4/aec4_input_conditioning.h"

#include <cmath>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace vela::media {
namespace {

// The generator's first values at -85 dBFS (amplitude 1.8427) are -0.064,
// 1.804, 0.813, 1.001, 1.424 and 0.881: added in single precision (where
// -32768 + 1.001 rounds to -32767) and truncated toward zero, saturating at
// the 16-bit limits.
TEST(Aec4SignalConditionerTest, AddsTheGeneratorsNoise) {
  struct Case {
    int16_t input;
    std::vector<int16_t> expected;
  };
  const std::vector<Case> cases = {
      {0, {0, 1, 0, 1, 1, 0}},
      {-5, {-5, -3, -4, -3, -3, -4}},
      {32767, {32766, 32767, 32767, 32767, 32767, 32767}},
      {-32768, {-32768, -32766, -32767, -32767, -32766, -32767}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Aec4SignalConditioner conditioner;
    Aec4SignalConditioner_Reset(&conditioner);
    Aec4SignalConditioner_SetLevel(&conditioner, -85.0f);
    EXPECT_NEAR(conditioner.amplitude, 1.84268, 1e-4);
    std::vector<int16_t> samples(c.expected.size(), c.input);
    Aec4SignalConditioner_Process(&conditioner, samples.data(), static_cast<int>(samples.size()), samples.data());
    EXPECT_EQ(samples, c.expected);
  }
}

// Silence becomes noise of at most one step either way, and all three
// values occur; a reset repeats the sequence.
TEST(Aec4SignalConditionerTest, SilenceBecomesNoiseOfOneStep) {
  Aec4SignalConditioner conditioner;
  Aec4SignalConditioner_Reset(&conditioner);
  Aec4SignalConditioner_SetLevel(&conditioner, -85.0f);
  const std::vector<int16_t> zeros(16000, 0);
  std::vector<int16_t> first(zeros.size()), again(zeros.size());
  Aec4SignalConditioner_Process(&conditioner, zeros.data(), 16000, first.data());
  int counts[3] = {0, 0, 0};
  for (int16_t v : first) {
    ASSERT_LE(std::abs(v), 1);
    ++counts[v + 1];
  }
  EXPECT_GT(counts[0], 1000);
  EXPECT_GT(counts[1], 1000);
  EXPECT_GT(counts[2], 1000);
  Aec4SignalConditioner_Reset(&conditioner);
  Aec4SignalConditioner_Process(&conditioner, zeros.data(), 16000, again.data());
  EXPECT_EQ(first, again);
}

// Per 10 ms call the output count is 55 or 56 (16000 and 8000 Hz to 5535),
// 1107 per full cycle of the ratio, and a ramp comes out as the ramp at the
// output positions: sample k sits at k x P / Q - 1 input samples (one sample
// of delay, the first output being the previous call's last sample).
TEST(Aec4ResamplerTest, CountsAndInterpolationAcrossCalls) {
  struct Case {
    int in_rate;
    int call;
    int p;
    int q;
  };
  for (const Case c : {Case{16000, 160, 3200, 1107}, Case{8000, 80, 1600, 1107}}) {
    SCOPED_TRACE(c.in_rate);
    auto r = std::make_unique<Aec4Resampler>();
    ASSERT_EQ(Aec4Resampler_Init(r.get(), c.in_rate, 5535), 0);
    EXPECT_EQ(r->p, c.p);
    EXPECT_EQ(r->q, c.q);
    std::vector<int16_t> output;
    const int calls = 2 * c.p / c.call;  // two cycles of the ratio
    for (int k = 0; k < calls; ++k) {
      std::vector<int16_t> in(c.call);
      for (int i = 0; i < c.call; ++i) in[i] = static_cast<int16_t>(k * c.call + i);
      std::vector<int16_t> out(c.call * c.q / c.p + 1);
      const int n = Aec4Resampler_Process(r.get(), in.data(), c.call, out.data());
      EXPECT_TRUE(n == 55 || n == 56) << "call " << k << ": " << n;
      output.insert(output.end(), out.begin(), out.begin() + n);
      if (k == calls / 2 - 1) {
        EXPECT_EQ(static_cast<int>(output.size()), c.q);
      }
    }
    ASSERT_EQ(static_cast<int>(output.size()), 2 * c.q);
    EXPECT_EQ(output[0], 0);
    const double ratio = static_cast<double>(c.p) / c.q;
    for (size_t k = 1; k < output.size(); ++k) {
      // Truncation takes up to one step off.
      const double expected = k * ratio - 1.0;
      ASSERT_GT(output[k], expected - 1.01) << "output " << k;
      ASSERT_LT(output[k], expected + 0.01) << "output " << k;
    }
  }
}

TEST(Aec4ResamplerTest, FirstOutputIsThePreviousCallsLastSample) {
  auto r = std::make_unique<Aec4Resampler>();
  ASSERT_EQ(Aec4Resampler_Init(r.get(), 16000, 5535), 0);
  std::vector<int16_t> in(160, 0), out(60);
  // Complete cycles end with the phase where the interpolation weight is 0.
  for (int k = 0; k < 20; ++k) {
    in[0] = static_cast<int16_t>(-k);
    in[159] = static_cast<int16_t>(1000 + k);
    Aec4Resampler_Process(r.get(), in.data(), 160, out.data());
  }
  in.assign(160, 7);
  ASSERT_GT(Aec4Resampler_Process(r.get(), in.data(), 160, out.data()), 0);
  EXPECT_EQ(out[0], 1019);
  EXPECT_EQ(out[1], 7);
}

TEST(Aec4ResamplerTest, RefusesRatiosBeyondItsTables) {
  auto r = std::make_unique<Aec4Resampler>();
  EXPECT_EQ(Aec4Resampler_Init(r.get(), 48000, 44101), -1);  // 48000 / 44101
  EXPECT_EQ(Aec4Resampler_Init(r.get(), 6401, 1), -1);
  EXPECT_EQ(Aec4Resampler_Init(r.get(), 1, 4801), -1);
  EXPECT_EQ(Aec4Resampler_Init(r.get(), 0, 5535), -1);
  EXPECT_EQ(Aec4Resampler_Init(r.get(), 6400, 4800), 0);  // 4 / 3
  EXPECT_EQ(Aec4Resampler_Init(r.get(), 44100, 48000), 0);  // 147 / 160
  std::vector<int16_t> in(441, 100), out(481 + 1);
  EXPECT_EQ(Aec4Resampler_Process(r.get(), in.data(), 0, out.data()), 0);
  int total = 0;
  for (int k = 0; k < 100; ++k) total += Aec4Resampler_Process(r.get(), in.data(), 441, out.data());
  EXPECT_EQ(total, 48000);
}

}  // namespace
}  // namespace vela::media
