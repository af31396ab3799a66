#include "src/api/engine_wrapper_private_audio.h"

#include <gtest/gtest.h>

#include <climits>

namespace vela::rtc {
namespace {

TEST(ExternalAudioFrameCountTest, CountsTenMillisecondFramesAndRefusesZeroDivisors) {
  struct Case {
    int samples, channels, sample_rate;
    std::optional<int64_t> frames;
  } cases[] = {
      {480, 2, 48000, 1},           // 10 ms stereo at 48 kHz
      {960, 1, 48000, 2},           // 20 ms
      {441, 2, 44100, 1},
      {160, 1, 16000, 1},
      {100, 1, 16000, 0},           // less than one frame
      {480, 0, 48000, std::nullopt},  // no channels
      {480, 2, 99, std::nullopt},     // below 100 Hz: no 10 ms frame
      {480, 2, 0, std::nullopt},
      {480, -2, 48000, 1},          // sign cancels; the caller's capacity check decides
      {INT_MAX, INT_MAX, 100, INT_MAX},  // 64-bit product, no overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExternalAudioFrameCount(c.samples, c.channels, c.sample_rate), c.frames)
        << c.samples << " " << c.channels << " " << c.sample_rate;
  }
}

}  // namespace
}  // namespace vela::rtc
