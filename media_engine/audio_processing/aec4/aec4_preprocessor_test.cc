/*
 * Exercises the preprocessor through its four public calls and reads fields of the state struct
 * where a result is not returned. Small helpers generate seeded 16-bit noise, measure signal
 * energy in decibels and own the created objects through unique_ptr. The request test works
 * through Control alone, while the others feed 128-sample frames to Run, which overwrites its
 * input, so a copy is kept wherever input and output are compared. An echo state is attached
 * before the first Run and has to outlive the last one, because the preprocessor holds it by bare
 * pointer.
 */
#include "media_engine/audio_processing/aec4/aec4_preprocessor.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/common/log_lines.h"

namespace vela::media {
namespace {

// unique_ptr skips its deleter for a null pointer, so a refused Create does not reach Destroy.
struct PreprocessorDeleter {
  void operator()(Aec4Preprocessor* st) const { Aec4Preprocessor_Destroy(st); }
};
struct MdfStateDeleter {
  void operator()(Aec4MdfState* st) const { Aec4Mdf_Destroy(st); }
};
using PreprocessorPtr = std::unique_ptr<Aec4Preprocessor, PreprocessorDeleter>;
using MdfStatePtr = std::unique_ptr<Aec4MdfState, MdfStateDeleter>;

// 128 samples at 16 kHz make 8 ms frames; twice the frame size is 256, a power of two within the
// accepted limit.
PreprocessorPtr MakePreprocessor() { return PreprocessorPtr(Aec4Preprocessor_Create(128, 16000)); }

// The seed fixes the sequence, so a run can be repeated. Clamping comes before the cast because
// converting an out-of-range double to int16_t is undefined.
std::vector<int16_t> WhiteNoise(size_t n, double sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(std::clamp(normal(rng), -32768.0, 32767.0));
  return v;
}

// This is the summed energy of [from, to), not a mean, so only differences between ranges of equal
// length mean anything. The 1e-9 start keeps the logarithm finite for silence, which gives -90 dB.
double PowerDb(const std::vector<int16_t>& v, size_t from, size_t to) {
  double sum = 1e-9;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  return 10.0 * std::log10(sum);
}

TEST(Aec4PreprocessorTest, RequestTable) {
  auto st = MakePreprocessor();
  ASSERT_NE(st, nullptr);
  struct Case {
    int set, get;
    int value;
    int expected;
  };
  // Each row is set request, get request, value written, value read back. Some rows pin a
  // conversion: probability 150 is limited to 100, suppression 20 is stored as -20, and AGC
  // targets 40000 and 0 become 32768 and 1.
  const std::vector<Case> cases = {
      {0, 1, 0, 0},        {2, 3, 1, 1},        {8, 9, 1, 1},        {14, 15, 150, 100}, {16, 17, 30, 30},
      {18, 19, 20, -20},   {20, 21, -40, -40},  {22, 23, 15, -15},   {46, 47, 40000, 32768},
      {46, 47, 0, 1},      {30, 31, 20, 20},    {26, 27, 12, 12},    {28, 29, -40, -40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "request " << c.set << " with " << c.value);
    int value = c.value;
    ASSERT_EQ(Aec4Preprocessor_Control(st.get(), c.set, &value), 0);
    int read = 12345;
    ASSERT_EQ(Aec4Preprocessor_Control(st.get(), c.get, &read), 0);
    EXPECT_EQ(read, c.expected);
  }
  // The loop above reads through a separate get request, so the change to the caller's own
  // variable needs this check.
  int start = 150;
  Aec4Preprocessor_Control(st.get(), kAec4PreprocessSetProbStart, &start);
  EXPECT_EQ(start, 100) << "the limited value is written back";

  // The AGC level is passed as a float, unlike the int values in the table; 0.5 is raised to 1.
  float level = 0.5f;
  ASSERT_EQ(Aec4Preprocessor_Control(st.get(), kAec4PreprocessSetAgcLevel, &level), 0);
  ASSERT_EQ(Aec4Preprocessor_Control(st.get(), kAec4PreprocessGetAgcLevel, &level), 0);
  EXPECT_EQ(level, 1.0f);
  int size = 0;
  ASSERT_EQ(Aec4Preprocessor_Control(st.get(), kAec4PreprocessGetPsdSize, &size), 0);
  EXPECT_EQ(size, 128);
  // This request hands out a pointer into the state's own storage, so it takes the address of a
  // pointer and the result is valid only while the state lives.
  float* gains = nullptr;
  ASSERT_EQ(Aec4Preprocessor_Control(st.get(), kAec4PreprocessGetGains, &gains), 0);
  EXPECT_EQ(gains, st->gain2.data());
  int mode = 6;
  ASSERT_EQ(Aec4Preprocessor_Control(st.get(), kAec4PreprocessSetResidualMode, &mode), 0);
  EXPECT_EQ(st->residual_mode, 6);

  vela::testing::LineRecorder lines;
  // These four numbers have no enumerator, yet they must succeed without a warning.
  for (int accepted : {10, 11, 12, 13}) {
    int v = 0;
    EXPECT_EQ(Aec4Preprocessor_Control(st.get(), accepted, &v), 0) << accepted;
  }
  EXPECT_EQ(lines.Count("warning:"), 0u);
  for (int unknown : {32, 34, 36, 38, 40, 42, 44, 50, -1}) {
    int v = 0;
    EXPECT_EQ(Aec4Preprocessor_Control(st.get(), unknown, &v), -1) << unknown;
    EXPECT_EQ(lines.Count("Unknown speex_preprocess_ctl request:  " + std::to_string(unknown)), 1u) << unknown;
  }
  int vad = 1;
  ASSERT_EQ(Aec4Preprocessor_Control(st.get(), kAec4PreprocessSetVad, &vad), 0);
  EXPECT_EQ(lines.Count("The VAD has been replaced by a hack pending a complete rewrite"), 1u);
}

// With no noise suppression (0 dB) and no echo, background noise passes:
// the gains stay near 1 and the output keeps the input's power.
TEST(Aec4PreprocessorTest, BackgroundNoisePasses) {
  auto st = MakePreprocessor();
  auto signal = WhiteNoise(16000 * 2, 1000.0, 3);
  // Run works in place, so the untouched input is kept for the power comparison.
  const auto input = signal;
  for (size_t at = 0; at + 128 <= signal.size(); at += 128) {
    // The VAD is off by default, hence a result of 1 for each frame.
    EXPECT_EQ(Aec4Preprocessor_Run(st.get(), signal.data() + at), 1);
  }
  // Only the second of the two seconds is compared, which leaves 125 frames for the estimates to
  // settle.
  EXPECT_NEAR(PowerDb(signal, 16000, 32000), PowerDb(input, 16000, 32000), 0.5);
  // The first and last four bins are left out. The band gains, stored from index 128 on, are not
  // looked at either.
  for (int i = 4; i < 124; ++i) EXPECT_GT(st->gain2[i], 0.7f) << i;
  for (float e : st->echo_noise) EXPECT_EQ(e, 0.0f);
}

// A residual from the echo state that is not finite or not non-negative
// never reaches the echo term: a bad bin 0 (NaN, N x 10^9 or more) clears
// the whole residual, a bad value elsewhere clears its bin.
TEST(Aec4PreprocessorTest, BadResidualIsCleared) {
  struct Case {
    const char* name;
    int bin;
    float value;
    bool clears_all;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : {Case{"NaN in bin 0", 0, nan, true}, Case{"N x 1e9 in bin 0", 0, 128e9f, true},
                        Case{"NaN in bin 5", 5, nan, false}, Case{"infinity in bin 3", 3, inf, false},
                        Case{"negative bin 9", 9, -4.0f, false}}) {
    SCOPED_TRACE(c.name);
    auto st = MakePreprocessor();
    MdfStatePtr mdf(Aec4Mdf_Create(128, 5376, 1, 1, true));
    ASSERT_EQ(Aec4Preprocessor_Control(st.get(), kAec4PreprocessSetEchoState, mdf.get()), 0);
    int mode = 7;  // leaves the residual as it stands
    Aec4Preprocessor_Control(st.get(), kAec4PreprocessSetResidualMode, &mode);
    // A nonzero fill makes clearing visible: NaN in bin 5 must leave 0 there and exactly 100 in
    // the other 127 bins, while NaN in bin 0 must leave 0 throughout.
    std::fill(st->residual_echo.begin(), st->residual_echo.end(), 100.0f);
    st->residual_echo[c.bin] = c.value;
    auto frame = WhiteNoise(128, 1000.0, 4);
    Aec4Preprocessor_Run(st.get(), frame.data());
    for (int i = 0; i < 128; ++i) {
      const float expected = c.clears_all || i == c.bin ? 0.0f : 100.0f;
      ASSERT_EQ(st->echo_noise[i], expected) << i;
    }
    // gain2 holds the bins and then the bands, so this also catches a NaN that spread through the
    // band sums.
    for (float g : st->gain2) ASSERT_TRUE(std::isfinite(g));
  }
}

// Behind the MDF filter, both residual sources (the bound, mode 5; the
// residual estimate, mode 6) take the remaining echo of a room (40 ms bulk
// delay, T60 100 ms) at least 6 dB further down in the last of 4 s.
TEST(Aec4PreprocessorTest, SuppressesTheMdfResidualEcho) {
  const auto far = WhiteNoise(16000 * 4, 3000.0, 5);
  std::vector<int16_t> near(far.size());
  {
    std::mt19937 rng(6);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> h(1200, 0.0);
    h[640] = 0.6;
    // The exponent reaches ln(1000) after 1600 samples, so the amplitude falls by 60 dB in 100 ms.
    // The tail stops after 560 samples, where it has decayed by about 21 dB.
    for (int i = 1; i < 560; ++i) h[640 + i] = 0.08 * normal(rng) * std::exp(-std::log(1000.0) / 1600.0 * i);
    for (size_t n = 0; n < far.size(); ++n) {
      double acc = 0.0;
      // The k <= n bound treats the far signal before its first sample as silence.
      for (size_t k = 0; k < h.size() && k <= n; ++k) acc += h[k] * far[n - k];
      near[n] = static_cast<int16_t>(std::clamp(acc, -32768.0, 32767.0));
    }
  }
  const size_t last = near.size() - 16000;
  for (int mode : {5, 6}) {
    SCOPED_TRACE(mode);
    MdfStatePtr mdf(Aec4Mdf_Create(128, 5376, 1, 1, true));
    auto st = MakePreprocessor();
    Aec4Preprocessor_Control(st.get(), kAec4PreprocessSetEchoState, mdf.get());
    Aec4Preprocessor_Control(st.get(), kAec4PreprocessSetResidualMode, &mode);
    std::vector<int16_t> linear(near.size()), suppressed(near.size());
    for (size_t at = 0; at + 128 <= near.size(); at += 128) {
      Aec4Mdf_Cancel(mdf.get(), near.data() + at, far.data() + at, linear.data() + at, nullptr);
      // The filter output is copied before the in-place Run, so both stages can be measured on
      // their own.
      std::copy(linear.begin() + at, linear.begin() + at + 128, suppressed.begin() + at);
      Aec4Preprocessor_Run(st.get(), suppressed.data() + at);
    }
    // The near signal holds echo alone, so its level minus the output level is the echo reduction
    // in dB.
    const double linear_erle = PowerDb(near, last, near.size()) - PowerDb(linear, last, near.size());
    const double total_erle = PowerDb(near, last, near.size()) - PowerDb(suppressed, last, near.size());
    // Measured: 20.9 dB linear, 33.3 (mode 5) and 40.2 dB (mode 6) in all.
    EXPECT_GT(linear_erle, 15.0);
    EXPECT_GT(total_erle, linear_erle + 6.0);
  }
}

}  // namespace
}  // namespace vela::media
