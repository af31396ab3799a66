// The two pushed-audio sources: watermarks, volume, 44.1 kHz, the refused
// blocks; the buffered source's waiting, compression and expansion, and its
// gain table.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/base/audio_transport/external_audio_source_impl.h"
#include "sdk/base/audio_transport/external_eq_audio_source_impl.h"

namespace zuv::base {
namespace {

using vela::media::MvxConfig;
using vela::media::testing::LogCapture;
using Info = webrtc::AudioMixer::Source::AudioFrameInfo;

std::vector<int16_t> Sine(int rate, size_t channels, double hz, int16_t amplitude, size_t* phase) {
  const size_t spc = static_cast<size_t>(rate / 100);
  std::vector<int16_t> out(spc * channels);
  for (size_t i = 0; i < spc; ++i, ++*phase) {
    const auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * *phase / rate));
    for (size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

int Push(ExternalAudioSource& source, int rate, size_t channels, int16_t value) {
  std::vector<int16_t> block(static_cast<size_t>(rate / 100) * channels, value);
  return source.PushAudio(block.data(), static_cast<unsigned>(rate / 100), 2,
                          static_cast<unsigned>(channels), rate, 0);
}

TEST(ExternalAudioSourceTest, WatermarksAtTheDefaults) {
  ExternalAudioSourceImpl source(48000, std::make_shared<MvxConfig>());
  webrtc::AudioFrame frame;
  // Fewer than low + head room = 4 frames: every pull misses.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Push(source, 48000, 1, static_cast<int16_t>(i + 1)), 0);
    EXPECT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kError);
  }
  EXPECT_EQ(source.miss_count(), 3);
  ASSERT_EQ(Push(source, 48000, 1, 4), 0);
  ASSERT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
  EXPECT_EQ(frame.data()[0], 1);  // oldest first
  // Three left, above the low level of 1: still playing.
  for (int16_t v : {2, 3, 4}) {
    ASSERT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
    EXPECT_EQ(frame.data()[0], v);
  }
  // Underrun: buffering again until 4 are queued.
  EXPECT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kError);
  ASSERT_EQ(Push(source, 48000, 1, 5), 0);
  EXPECT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kError);
}

TEST(ExternalAudioSourceTest, OverflowKeepsTheNewestTargetFrames) {
  ExternalAudioSourceImpl source(16000, std::make_shared<MvxConfig>());
  LogCapture log;
  for (int i = 0; i < 500; ++i) ASSERT_EQ(Push(source, 16000, 1, static_cast<int16_t>(i)), 0);
  EXPECT_EQ(log.Count("scale write"), 0u);
  EXPECT_EQ(source.queued_frames(), 500u);
  ASSERT_EQ(Push(source, 16000, 1, 500), 0);
  EXPECT_EQ(log.Count("scale write"), 1u);
  EXPECT_EQ(source.queued_frames(), 4u);
  webrtc::AudioFrame frame;
  ASSERT_EQ(source.GetAudioFrameWithInfo(16000, &frame), Info::kNormal);
  EXPECT_EQ(frame.data()[0], 497);
}

TEST(ExternalAudioSourceTest, IsBufferFullAtTheMaxLevel) {
  ExternalAudioSourceImpl source(8000, std::make_shared<MvxConfig>());
  for (int i = 0; i < 10; ++i) Push(source, 8000, 1, 0);
  EXPECT_FALSE(source.IsBufferFull(489));
  EXPECT_TRUE(source.IsBufferFull(490));
  ASSERT_EQ(source.SetParams(2, 2, 12), 0);
  EXPECT_TRUE(source.IsBufferFull(2));
  EXPECT_FALSE(source.IsBufferFull(1));
}

TEST(ExternalAudioSourceTest, Rate44100IsStoredAt48000) {
  LogCapture log;
  ExternalAudioSourceImpl source(44100, std::make_shared<MvxConfig>());
  EXPECT_EQ(source.PreferredSampleRate(), 48000);
  EXPECT_TRUE(log.Contains("sample rate:48000"));
  size_t phase = 0;
  for (int i = 0; i < 4; ++i) {
    auto block = Sine(44100, 2, 1000, 8000, &phase);
    ASSERT_EQ(source.PushAudio(block.data(), 441, 4, 2, 44100, 0), 0);
  }
  webrtc::AudioFrame frame;
  ASSERT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
  EXPECT_EQ(frame.samples_per_channel_, 480u);
  EXPECT_EQ(frame.sample_rate_hz_, 48000);
  EXPECT_EQ(frame.num_channels_, 2u);
  // Pulled at another rate: resampled, rate / 100 per channel.
  ASSERT_EQ(source.GetAudioFrameWithInfo(16000, &frame), Info::kNormal);
  EXPECT_EQ(frame.samples_per_channel_, 160u);
  EXPECT_EQ(frame.sample_rate_hz_, 16000);
}

TEST(ExternalAudioSourceTest, VolumeScalesWithSaturationAndRefusesAbove100) {
  ExternalAudioSourceImpl source(48000, std::make_shared<MvxConfig>());
  ASSERT_EQ(source.SetVolume(50), 0);
  {
    LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(source.SetVolume(101), -1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  for (int i = 0; i < 5; ++i) Push(source, 48000, 1, 1000);
  webrtc::AudioFrame frame;
  ASSERT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
  EXPECT_EQ(frame.data()[10], 500);  // 101 left the volume at 50
  ASSERT_EQ(source.SetVolume(0), 0);
  ASSERT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
  EXPECT_EQ(frame.data()[10], 0);
  ASSERT_EQ(source.SetVolume(100), 0);
  ASSERT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
  EXPECT_EQ(frame.data()[10], 1000);
  EXPECT_EQ(source.SetScale(3), -1);  // the plain source has no gain table
}

TEST(ExternalAudioSourceTest, BadPushesAreRefusedWithOneLine) {
  ExternalAudioSourceImpl plain(48000, std::make_shared<MvxConfig>());
  ExternalEqAudioSourceImpl eq(48000, 2, std::make_shared<MvxConfig>());
  const std::vector<int16_t> data(7680, 1);
  struct Case {
    const char* name;
    bool data;
    unsigned spc, channels;
    int rate;
    bool eq_only;
  };
  const Case cases[] = {
      {"20 ms", true, 960, 2, 48000, false},   {"3 channels", true, 480, 3, 48000, false},
      {"rate 0", true, 0, 2, 0, false},        {"22050", true, 220, 2, 22050, false},
      {"null", false, 480, 2, 48000, false},   {"0 channels", true, 480, 0, 48000, false},
      {"eq channel count", true, 480, 1, 48000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (ExternalAudioSource* source : {static_cast<ExternalAudioSource*>(&plain),
                                        static_cast<ExternalAudioSource*>(&eq)}) {
      if (c.eq_only && source == &plain) continue;
      LogCapture log(rtc::LS_WARNING);
      EXPECT_EQ(source->PushAudio(c.data ? data.data() : nullptr, c.spc, 2, c.channels, c.rate, 0),
                -1);
      EXPECT_EQ(log.Lines().size(), 1u);
    }
  }
  EXPECT_EQ(plain.queued_frames(), 0u);
  EXPECT_EQ(eq.buffered_samples(), 0u);
}

TEST(ExternalEqAudioSourceTest, InternalRatesAndScaleTable) {
  EXPECT_EQ(ExternalEqAudioSourceImpl::InternalRate(44100), 48000);
  EXPECT_EQ(ExternalEqAudioSourceImpl::InternalRate(22050), 32000);
  EXPECT_EQ(ExternalEqAudioSourceImpl::InternalRate(8000), 8000);
  EXPECT_EQ(ExternalEqAudioSourceImpl::InternalRate(96000), 48000);
  ExternalEqAudioSourceImpl source(44100, 1, std::make_shared<MvxConfig>());
  EXPECT_EQ(source.GetSampleRate(), 48000);
  EXPECT_EQ(source.PreferredSampleRate(), 48000);
  EXPECT_FALSE(source.IsBufferFull(100000));
  EXPECT_EQ(source.SetParams(1, 2, 3), -1);
  EXPECT_EQ(source.SetVolume(10), -1);

  ASSERT_EQ(source.SetScale(0), 0);
  EXPECT_EQ(source.output_gain(), 0.0f);
  ASSERT_EQ(source.SetScale(70), 0);
  EXPECT_NEAR(20 * std::log10(source.output_gain()), -0.303, 0.01);
  ASSERT_EQ(source.SetScale(100), 0);
  EXPECT_NEAR(20 * std::log10(source.output_gain()), 10.0, 0.001);
  ASSERT_EQ(source.SetScale(1), 0);
  EXPECT_NEAR(20 * std::log10(source.output_gain()), -24.0, 0.001);
  LogCapture log(rtc::LS_ERROR);
  EXPECT_EQ(source.SetScale(101), -1);
  EXPECT_TRUE(log.Contains("Scale: out of range."));
  EXPECT_NEAR(20 * std::log10(source.output_gain()), -24.0, 0.001);  // kept
}

TEST(ExternalEqAudioSourceTest, WaitsAbove100MsCompressesAbove300MsExpandsBelow100Ms) {
  ExternalEqAudioSourceImpl source(48000, 1, std::make_shared<MvxConfig>());
  EXPECT_EQ(source.expand_level(), 4800u);
  EXPECT_EQ(source.accelerate_level(), 14400u);
  EXPECT_EQ(source.read_low_level(), 1440u);
  webrtc::AudioFrame frame;
  size_t phase = 0;
  auto push = [&] {
    auto block = Sine(48000, 1, 440, 10000, &phase);
    ASSERT_EQ(source.PushAudio(block.data(), 480, 2, 1, 48000, 0), 0);
  };
  // Exactly 100 ms buffered: no output yet.
  for (int i = 0; i < 10; ++i) push();
  EXPECT_EQ(source.buffered_samples(), 4800u);
  EXPECT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kError);
  push();
  EXPECT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
  EXPECT_EQ(frame.samples_per_channel_, 480u);
  push();
  push();  // finds more than 100 ms: from now on, less is expanded
  // Output continues while more than 30 ms remain, then waits again.
  while (source.buffered_samples() > 1440)
    ASSERT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
  EXPECT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kError);
  EXPECT_EQ(source.samples_removed(), 0);
  // Below 100 ms after having been above: pushes are expanded.
  push();
  EXPECT_GT(source.samples_added(), 0);
  // Fill to above 300 ms: pushes from there on are compressed, the fill
  // grows by less than a block per push.
  while (source.buffered_samples() <= 14400) push();
  const size_t before = source.buffered_samples();
  for (int i = 0; i < 20; ++i) push();
  EXPECT_GT(source.samples_removed(), 0);
  EXPECT_LT(source.buffered_samples(), before + 20 * 480);
  // Pulled at 16 kHz: resampled from the internal 48 kHz.
  ASSERT_EQ(source.GetAudioFrameWithInfo(16000, &frame), Info::kNormal);
  EXPECT_EQ(frame.samples_per_channel_, 160u);
  EXPECT_EQ(frame.sample_rate_hz_, 16000);
}

}  // namespace
}  // namespace zuv::base
