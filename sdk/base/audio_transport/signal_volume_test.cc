// The signal-volume law, sample for sample: the fraction table's gains,
// rounding toward minus infinity, saturation, the 25-block fade and the
// untouched unity.
#include "sdk/base/audio_transport/signal_volume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zuv::base {
namespace {

TEST(SignalVolumeTest, GainsOfTheTableSampleForSample) {
  struct Case {
    uint32_t volume;
    int16_t in;
    int16_t out;
  };
  for (const Case& c : {
           Case{0, 10000, 3},          // 13/32768: about -68 dB
           Case{1, 10000, 3},          // as 0
           Case{2, 10000, 24},         // 79/32768
           Case{50, 10000, 845},       // 2769/32768: -21.46 dB
           Case{50, -10000, -846},     // the shift rounds down
           Case{99, 10000, 9035},      // 29606/32768
           Case{101, 10000, 10003},    // 1 + 13/32768
           Case{150, 10000, 10845},    // 1 + 2769/32768: +0.70 dB
           Case{200, 10000, 19482},    // 1 + 31073/32768: +5.79 dB
           Case{200, 32767, 32767},    // saturates
           Case{200, -32768, -32768},  // saturates
           Case{200, 16000, 31172},    // 1.95 x a half-scale sample does not clip
       }) {
    SCOPED_TRACE("volume " + std::to_string(c.volume) + ", sample " + std::to_string(c.in));
    int16_t sample = c.in;
    ScaleSignalVolume(&sample, 1, c.volume);
    EXPECT_EQ(sample, c.out);
  }
  // The decibel figures the law promises.
  auto db = [](uint32_t volume) {
    int16_t s = 10000;
    ScaleSignalVolume(&s, 1, volume);
    return 20 * std::log10(s / 10000.0);
  };
  EXPECT_NEAR(db(50), -21.5, 0.1);
  EXPECT_NEAR(db(150), 0.7, 0.05);
  EXPECT_NEAR(db(200), 5.8, 0.05);
}

TEST(SignalVolumeTest, ANewVolumeFadesInOver25BlocksFromTheLevelOfZero) {
  SignalVolume volume;
  std::vector<int16_t> block(480, 10000);
  volume.Apply(block.data(), block.size());
  EXPECT_EQ(block, std::vector<int16_t>(480, 10000)) << "100 at construction: untouched";
  ASSERT_TRUE(volume.Set(150));
  std::vector<int16_t> firsts;
  for (int b = 1; b <= 30; ++b) {
    std::vector<int16_t> samples(480, 10000);
    volume.Apply(samples.data(), samples.size());
    EXPECT_EQ(samples, std::vector<int16_t>(480, samples[0])) << "block " << b << " scaled alike";
    firsts.push_back(samples[0]);
  }
  EXPECT_EQ(firsts[0], 3) << "block 1 at the level of volume 0";
  // Block 13: 150 x 120 / 250 = 72 (8023/32768).
  EXPECT_EQ(firsts[12], 2448);
  // Block 25: 150 x 240 / 250 = 144 (1 + 2072/32768).
  EXPECT_EQ(firsts[24], 10632);
  for (int b = 25; b < 30; ++b) EXPECT_EQ(firsts[b], 10845) << "block " << b + 1 << " at full gain";
  for (int b = 1; b < 25; ++b) EXPECT_LE(firsts[b - 1], firsts[b]) << "rising at block " << b + 1;
  // Refused above 200: the volume and its fade stay.
  EXPECT_FALSE(volume.Set(201));
  EXPECT_EQ(volume.volume(), 150u);
  std::vector<int16_t> samples(480, 10000);
  volume.Apply(samples.data(), samples.size());
  EXPECT_EQ(samples[0], 10845);
  // Back to 100: bit-identical at once, whatever the content.
  ASSERT_TRUE(volume.Set(100));
  std::vector<int16_t> any = {-32768, -1, 0, 1, 12345, 32767};
  const auto copy = any;
  volume.Apply(any.data(), any.size());
  EXPECT_EQ(any, copy);
}

}  // namespace
}  // namespace zuv::base
