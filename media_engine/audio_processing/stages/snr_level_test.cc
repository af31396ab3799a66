#include "media_engine/audio_processing/stages/snr_level.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/audio_processing/stages/stage_test_signals.h"
#include "modules/audio_processing/audio_buffer.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

using test::Noise;
using test::Tone;
using test::ToS16;
using test::Vowel;

// Feeds `x` to `snr` in 10 ms frames at `rate`; the voice flags per frame.
std::vector<bool> Feed(SnrLevel& snr, const std::vector<int16_t>& x, int rate) {
  const size_t frame = static_cast<size_t>(rate / 100);
  std::vector<bool> voice;
  for (size_t start = 0; start + frame <= x.size(); start += frame) {
    snr.Process(x.data() + start, frame, rate);
    voice.push_back(snr.has_voice());
  }
  return voice;
}

double MeanSquare(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return sum / x.size();
}

// At every rate the estimator takes, the warm-up's noise power is the
// mean square of the 16 kHz audio: a 1 kHz tone keeps its power through the
// resampler, a 12 kHz tone at 32 and 48 kHz is filtered away (it is above
// 16 kHz's band), the SNR stays 1.0 and "sample rate: " is logged once.
TEST(SnrLevelTest, WarmUpMeasuresThe16kHzPowerAtEveryRate) {
  struct Case {
    int rate;
    double hz;
    double want;  // noise power after 100 frames
  };
  const double tone = 1000.0 * 1000.0 / 2;
  for (const Case& c : {Case{8000, 1000, tone}, Case{16000, 1000, tone}, Case{32000, 1000, tone},
                        Case{48000, 1000, tone}, Case{32000, 12000, 1.0}, Case{48000, 12000, 1.0}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, tone " + std::to_string(c.hz));
    testing::LineRecorder lines;
    SnrLevel snr;
    snr.Initialize(1, c.rate);
    Feed(snr, ToS16(Tone(c.rate, c.hz, 1000, c.rate)), c.rate);
    // The resampler's start-up (its first output samples are its delay
    // line) costs the mean a little.
    if (c.want > 1.0) {
      EXPECT_NEAR(snr.noise_level(), c.want, 0.02 * c.want);
    } else {
      EXPECT_LT(snr.noise_level(), 300.0f);  // -65 dB of the tone's power
    }
    EXPECT_EQ(snr.snr(), 1.0f);
    EXPECT_EQ(lines.Count("sample rate: " + std::to_string(c.rate) + ", len: " + std::to_string(c.rate / 100)), 1u);
  }
}

// Frames that are not 10 ms, a rate of 0 or below, a rate the resampler
// cannot take, no samples, and anything before Initialize change nothing
// and log nothing.
TEST(SnrLevelTest, IgnoredFrames) {
  const std::vector<int16_t> loud = ToS16(Tone(48000, 1000, 10000, 4800));
  struct Case {
    const char* name;
    bool initialised;
    const int16_t* samples;
    size_t length;
    int rate;
  };
  for (const Case& c : {Case{"481 samples at 48 kHz", true, loud.data(), 481, 48000},
                        Case{"160 samples at 48 kHz", true, loud.data(), 160, 48000},
                        Case{"rate 0", true, loud.data(), 0, 0},
                        Case{"rate -16000", true, loud.data(), 160, -16000},
                        Case{"44.1 kHz", true, loud.data(), 441, 44100},
                        Case{"24 kHz", true, loud.data(), 240, 24000},
                        Case{"no samples", true, nullptr, 160, 16000},
                        Case{"not initialised", false, loud.data(), 480, 48000}}) {
    SCOPED_TRACE(c.name);
    testing::LineRecorder lines;
    SnrLevel snr;
    if (c.initialised) snr.Initialize(1, 48000);
    for (int i = 0; i < 5; ++i) snr.Process(c.samples, c.length, c.rate);
    EXPECT_EQ(snr.noise_level(), 1.0f);
    EXPECT_EQ(snr.snr(), 1.0f);
    EXPECT_FALSE(snr.has_voice());
    EXPECT_EQ(lines.Count("sample rate: "), 0u);
    // A good frame afterwards is the first one counted.
    snr.Initialize(1, 16000);
    snr.Process(loud.data(), 160, 16000);
    EXPECT_EQ(lines.Count("sample rate: 16000, len: 160"), 1u);
  }
}

// The warm-up takes frames 0 to 200 whatever they hold; from frame 202 on
// an unvoiced frame moves the noise power by 0.15 of the way to its energy
// and a voiced one leaves it, the SNR being the frame's energy over it.
TEST(SnrLevelTest, NoiseFollowsUnvoicedFramesAfterWarmUp) {
  SnrLevel snr;
  snr.Initialize(1, 16000);
  // Warm-up: silence and loud vowels alternating; SNR 1.0 throughout and
  // the noise power is the mean of every frame's energy.
  const std::vector<int16_t> vowel = ToS16(Vowel(16000, 12000, 160 * 201));
  std::vector<int16_t> warm(160 * 201, 0);
  double total = 0;
  for (size_t f = 0; f < 201; ++f) {
    if (f % 2 == 0) {
      std::copy(vowel.begin() + 160 * f, vowel.begin() + 160 * (f + 1), warm.begin() + 160 * f);
      double e = 0;
      for (size_t i = 0; i < 160; ++i) e += static_cast<double>(vowel[160 * f + i]) * vowel[160 * f + i];
      total += std::max(1.0, e / 160);
    } else {
      total += 1.0;
    }
    snr.Process(warm.data() + 160 * f, 160, 16000);
    ASSERT_EQ(snr.snr(), 1.0f) << f;
  }
  EXPECT_NEAR(snr.noise_level(), total / 201, 1e-4 * total / 201);

  // Background noise of RMS 30 (unvoiced): the noise power comes down to it.
  const std::vector<float> noise = Noise(30, 160 * 120);
  const std::vector<bool> noise_voice = Feed(snr, ToS16(noise), 16000);
  // The detector's hang-over keeps the first frames after the vowels voiced.
  for (size_t f = 10; f < noise_voice.size(); ++f) EXPECT_FALSE(noise_voice[f]) << f;
  EXPECT_NEAR(snr.noise_level(), MeanSquare(noise), 0.15 * MeanSquare(noise));
  EXPECT_NEAR(snr.snr(), 1.0, 0.5);

  // A loud vowel over it: voiced, the noise power stays, the SNR rises by
  // the vowel's power.
  const float noise_power = snr.noise_level();
  const std::vector<float> loud = Vowel(16000, 10000, 160 * 30);
  const std::vector<bool> loud_voice = Feed(snr, ToS16(loud), 16000);
  for (size_t f = 5; f < loud_voice.size(); ++f) EXPECT_TRUE(loud_voice[f]) << f;
  EXPECT_EQ(snr.noise_level(), noise_power);
  const std::vector<float> last(loud.end() - 160, loud.end());
  EXPECT_NEAR(snr.snr(), MeanSquare(last) / noise_power, 0.01 * MeanSquare(last) / noise_power);
  EXPECT_GT(snr.snr(), 1000.0f);
}

// Silence ends the warm-up with a noise power of exactly 1.0 (each frame's
// energy is at least 1.0), and it stays there.
TEST(SnrLevelTest, SilenceKeepsTheNoisePowerAtOne) {
  SnrLevel snr;
  snr.Initialize(1, 48000);
  const std::vector<bool> voice = Feed(snr, std::vector<int16_t>(480 * 400, 0), 48000);
  EXPECT_EQ(snr.noise_level(), 1.0f);
  EXPECT_EQ(snr.snr(), 1.0f);
  EXPECT_FALSE(voice.back());
}

// The buffer entry: an 8 kHz buffer's full band, else band 0 of channel 0
// of a buffer with 160 frames per band (16 kHz, or 32 and 48 kHz split);
// float samples beyond int16 saturate (a DC of 40000 is 32767 squared, not
// a wrapped -25536).
TEST(SnrLevelTest, BufferEntryTakesTheLowBandOfChannelZero) {
  struct Case {
    int rate;
    double hz;
    double amplitude;
    double dc;
    double want;
  };
  for (const Case& c : {Case{8000, 1000, 1000, 0, 500000}, Case{16000, 1000, 1000, 0, 500000},
                        Case{32000, 1000, 1000, 0, 500000}, Case{48000, 1000, 1000, 0, 500000},
                        Case{48000, 12000, 1000, 0, 1.0}, Case{16000, 0, 0, 40000, 32767.0 * 32767.0}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, tone " + std::to_string(c.hz));
    const size_t frame = static_cast<size_t>(c.rate / 100);
    webrtc::AudioBuffer buffer(c.rate, 2, c.rate, 2, c.rate, 2);
    SnrLevel snr;
    snr.Initialize(2, c.rate);
    const std::vector<float> x = Tone(c.rate, c.hz, c.amplitude, frame * 100);
    for (size_t f = 0; f < 100; ++f) {
      for (size_t i = 0; i < frame; ++i) {
        buffer.channels()[0][i] = x[f * frame + i] + static_cast<float>(c.dc);
        buffer.channels()[1][i] = 20000.0f;  // never read
      }
      if (c.rate > 16000) buffer.SplitIntoFrequencyBands();
      snr.ProcessCaptureAudio(&buffer);
    }
    if (c.want > 1.0) {
      EXPECT_NEAR(snr.noise_level(), c.want, 0.02 * c.want);
    } else {
      EXPECT_LT(snr.noise_level(), 300.0f);
    }
  }
  SnrLevel snr;
  snr.Initialize(1, 16000);
  snr.ProcessCaptureAudio(nullptr);
  webrtc::AudioBuffer buffer(16000, 1, 16000, 1, 16000, 1);
  SnrLevel before_initialize;
  for (size_t i = 0; i < 160; ++i) buffer.channels()[0][i] = 10000.0f;
  before_initialize.ProcessCaptureAudio(&buffer);
  EXPECT_EQ(before_initialize.noise_level(), 1.0f);
  EXPECT_EQ(snr.noise_level(), 1.0f);
}

}  // namespace
}  // namespace vela::media::apm
