#include "media_engine/audio_processing/stages/s16.h"

#include <cmath>
#include <limits>
#include <vector>

#include "gtest/gtest.h"

namespace vela::media::apm {
namespace {

// The int16 views and dumps: saturated both ways, a NaN 0, rounding half
// away from zero or truncating toward zero.
TEST(S16Test, SaturatesAndMapsNaNToZero) {
  struct Case {
    float in;
    int16_t rounded, truncated;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {0.0f, 0, 0},          {1.5f, 2, 1},           {-1.5f, -2, -1},        {2.49f, 2, 2},
      {-2.9f, -3, -2},       {32766.6f, 32767, 32766}, {32767.0f, 32767, 32767}, {40000.0f, 32767, 32767},
      {-32768.0f, -32768, -32768}, {-32767.6f, -32768, -32767}, {-40000.0f, -32768, -32768},
      {inf, 32767, 32767},   {-inf, -32768, -32768}, {nan, 0, 0},             {-nan, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundedS16(c.in), c.rounded) << c.in;
    EXPECT_EQ(TruncatedS16(c.in), c.truncated) << c.in;
  }
}

}  // namespace
}  // namespace vela::media::apm
