// The STFT's windows: every type against numpy's float64 formulas, and the
// stated edge cases.
#include "speech/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using namespace test;

TEST(MakeWindowTest, EveryTypeAgainstNumpy) {
  const auto refs = ReadRefArrays("make_window.f64");
  ASSERT_EQ(refs.size(), 2u * 10 * 7);
  for (size_t at = 0; at < refs.size(); at += 2) {
    const int32_t type = static_cast<int32_t>(refs[at][0]), n = static_cast<int32_t>(refs[at][1]);
    SCOPED_TRACE(testing::Message() << "type " << type << " n " << n);
    std::vector<float> w(n + 1, -7.0f);
    ASSERT_EQ(MakeWindow(w.data(), n, type), 0);
    // Single-precision cosines of angles up to 2 pi, rounded in a few terms.
    for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(w[i], refs[at + 1][i], 2e-6) << i;
    EXPECT_EQ(w[n], -7.0f);
  }
}

TEST(MakeWindowTest, EdgeCases) {
  const float r = std::sqrt(0.5f);
  struct Case {
    int32_t type, n;
    int32_t result;
    std::vector<float> want;  // the array after the call, from 9 values of -7
  } cases[] = {
      {1, 5, 0, {0, 0.5f, 1, 0.5f, 0}},
      {3, 5, 0, {0, 0.75f, 1, 0.75f, 0}},
      {2, 5, 0, {0, 0.5f, 1, 0.5f, 0}},
      {9, 4, 0, {0, r, 1, r}},
      // One point is [1] for every type, periodic or not.
      {1, 1, 0, {1}},
      {8, 1, 0, {1}},
      {9, 1, 0, {1}},
      // Nothing written: an unknown type, no length.
      {10, 5, -1, {}},
      {-1, 5, -1, {}},
      {2, 0, 0, {}},
      {2, -3, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " n " << c.n);
    std::vector<float> w(9, -7.0f);
    EXPECT_EQ(MakeWindow(w.data(), c.n, c.type), c.result);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], i < c.want.size() ? c.want[i] : -7.0f, 1e-6) << i;
  }
}

}  // namespace
}  // namespace vela::speech
