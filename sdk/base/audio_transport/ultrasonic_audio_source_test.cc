// The ultrasonic source: its sweep (length, peak, band), when after an
// arming it plays, what it plays, and what keeps it silent.
#include "sdk/base/audio_transport/ultrasonic_audio_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"

namespace zuv::base {
namespace {

using Info = webrtc::AudioMixer::Source::AudioFrameInfo;

std::shared_ptr<vela::media::MvxConfig> SweepConfig(bool enable, int delay) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([&](vela::media::MvxConfig& c) {
    c.ultrasonic_config_.enable = enable;
    c.ultrasonic_config_.delay = delay;
  });
  return config;
}

// Power of |x| (at 48 kHz) per DFT bin, 1 to n/2 - 1.
std::vector<double> PowerSpectrum(std::span<const int16_t> x) {
  const size_t n = x.size();
  std::vector<double> power(n / 2, 0.0);
  for (size_t k = 1; k < n / 2; ++k) {
    std::complex<double> sum = 0;
    const std::complex<double> step = std::polar(1.0, -2 * M_PI * double(k) / double(n));
    std::complex<double> w = 1;
    for (size_t i = 0; i < n; ++i, w *= step) sum += double(x[i]) * w;
    power[k] = std::norm(sum);
  }
  return power;
}

double BandShare(const std::vector<double>& power, size_t n, double lo, double hi) {
  double band = 0, total = 0;
  for (size_t k = 1; k < power.size(); ++k) {
    const double hz = 48000.0 * double(k) / double(n);
    total += power[k];
    if (hz >= lo && hz < hi) band += power[k];
  }
  return band / total;
}

// Frequency from the zero crossings of |n| samples at |from|.
double CrossingHz(std::span<const int16_t> s, size_t from, size_t n) {
  int crossings = 0;
  for (size_t i = from + 1; i < from + n; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return crossings * 48000.0 / (2.0 * static_cast<double>(n - 1));
}

TEST(UltrasonicAudioSourceTest, TheSweepRisesFrom18To22KHzAtItsPeak) {
  const auto sweep = vela::media::UltrasonicSweep();
  ASSERT_EQ(sweep.size(), 3840u);
  int peak = 0;
  for (int16_t v : sweep) peak = std::max(peak, std::abs(int{v}));
  EXPECT_EQ(peak, 8231);
  EXPECT_EQ(sweep.front(), 0);
  EXPECT_LT(std::abs(int{sweep.back()}), 300) << "faded out";
  EXPECT_LT(std::abs(int{sweep[10]}), std::abs(int{8231}) / 4) << "faded in";
  // Slices 1 and 6 (past the fades): about 18.6 and 21.4 kHz.
  EXPECT_NEAR(CrossingHz(sweep, 480, 480), 18000 + 4000 * 720.0 / 3839, 150);
  EXPECT_NEAR(CrossingHz(sweep, 2880, 480), 18000 + 4000 * 3120.0 / 3839, 150);
  const auto power = PowerSpectrum(sweep);
  const double below = BandShare(power, sweep.size(), 0, 17000);
  const double inside = BandShare(power, sweep.size(), 17500, 22500);
  printf("sweep power below 17 kHz %.2e, 17.5-22.5 kHz %.4f\n", below, inside);
  EXPECT_LT(below, 1e-3);
  EXPECT_GT(inside, 0.99);
}

// The pull numbers (1-based, after ChangeDetected) that deliver, for each
// delay.
TEST(UltrasonicAudioSourceTest, PlaysEightSlicesTheDelayAfterAnArming) {
  struct Case {
    int delay_ms;
    int first_pull;
  };
  for (const Case& c : {Case{1500, 150}, Case{0, 1}, Case{5, 1}, Case{20, 2}, Case{100, 10}}) {
    SCOPED_TRACE("delay " + std::to_string(c.delay_ms));
    UltrasonicAudioSource source(SweepConfig(true, c.delay_ms));
    webrtc::AudioFrame frame;
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kError) << "not armed yet";
    source.ChangeDetected();
    const auto sweep = vela::media::UltrasonicSweep();
    for (int pull = 1; pull <= c.first_pull + 20; ++pull) {
      const Info got = source.GetAudioFrameWithInfo(48000, &frame);
      const int slice = pull - c.first_pull;
      if (slice < 0 || slice >= 8) {
        ASSERT_EQ(got, Info::kError) << "pull " << pull;
        continue;
      }
      ASSERT_EQ(got, Info::kNormal) << "pull " << pull;
      ASSERT_EQ(frame.sample_rate_hz_, 48000);
      ASSERT_EQ(frame.num_channels_, 1u);
      ASSERT_EQ(frame.samples_per_channel_, 480u);
      for (size_t i = 0; i < 480; ++i) {
        // 0.3 of the table, truncated toward zero.
        const int16_t want = static_cast<int16_t>(sweep[480 * slice + i] * 0.3f);
        ASSERT_EQ(frame.data()[i], want) << "slice " << slice << " sample " << i;
      }
    }
  }
}

TEST(UltrasonicAudioSourceTest, ArmingsAndWhatKeepsItSilent) {
  webrtc::AudioFrame frame;
  auto count_normal = [&](UltrasonicAudioSource& s, int pulls, int rate = 48000) {
    int n = 0;
    for (int i = 0; i < pulls; ++i) n += s.GetAudioFrameWithInfo(rate, &frame) == Info::kNormal;
    return n;
  };
  {
    SCOPED_TRACE("disabled");
    UltrasonicAudioSource source(SweepConfig(false, 0));
    source.ChangeDetected();
    EXPECT_EQ(count_normal(source, 50), 0);
  }
  {
    SCOPED_TRACE("another rate: the wait does not advance");
    UltrasonicAudioSource source(SweepConfig(true, 100));
    source.ChangeDetected();
    EXPECT_EQ(count_normal(source, 50, 16000), 0);
    EXPECT_EQ(count_normal(source, 9), 0);
    EXPECT_EQ(count_normal(source, 8), 8) << "the tenth 48-kHz pull starts it";
  }
  {
    SCOPED_TRACE("an arming during the wait restarts it");
    UltrasonicAudioSource source(SweepConfig(true, 100));
    source.ChangeDetected();
    EXPECT_EQ(count_normal(source, 7), 0);
    source.ChangeDetected();
    EXPECT_EQ(count_normal(source, 9), 0);
    EXPECT_EQ(count_normal(source, 8), 8);
    EXPECT_EQ(count_normal(source, 50), 0) << "once";
  }
  {
    SCOPED_TRACE("an arming during the sweep neither stops nor rewinds it");
    UltrasonicAudioSource source(SweepConfig(true, 30));
    source.ChangeDetected();
    EXPECT_EQ(count_normal(source, 2), 0);
    EXPECT_EQ(count_normal(source, 4), 4);  // slices 0-3
    source.ChangeDetected();
    // Slices 4 and 5, then the wait ends and slices 6 and 7 follow on.
    EXPECT_EQ(count_normal(source, 4), 4);
    EXPECT_EQ(count_normal(source, 20), 0);
  }
}

}  // namespace
}  // namespace zuv::base
