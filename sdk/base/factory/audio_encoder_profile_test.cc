#include "sdk/base/factory/audio_encoder_profile.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/audio_codecs/audio_encoder.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/media_factory.h"
#include "rtc_base/buffer.h"
#include "sdk/base/runtime/shared_constants.h"

namespace zuv::base {
namespace {

using Params = std::map<std::string, std::string>;

// The engine's opus offer parameters, plus what a remote description adds.
webrtc::SdpAudioFormat Opus(Params extra = {}) {
  Params params = {{"minptime", "10"}, {"useinbandfec", "1"}};
  for (const auto& [key, value] : extra) params[key] = value;
  return webrtc::SdpAudioFormat("opus", 48000, 2, params);
}

rtc::scoped_refptr<ProfileAudioEncoderFactory> FactoryFor(AudioSendProfile profile) {
  return ProfileAudioEncoderFactory::Create(vela::media::CreateEngineAudioEncoderFactory(),
                                            [profile] { return profile; });
}

// Rows of the engine's profile table and what a remote description may ask.
struct EncoderCase {
  const char* name;
  AudioSendProfile profile;
  Params remote;
  size_t channels;        // of the made encoder and of the queried info
  int target_bps;         // the made encoder's bitrate and the info's default
  int max_bps;            // the info's highest bitrate
};

class ProfileEncoderTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(ProfileEncoderTest, EncoderAndInfoFollowTheProfile) {
  const EncoderCase& c = GetParam();
  auto factory = FactoryFor(c.profile);
  const webrtc::SdpAudioFormat format = Opus(c.remote);
  const auto info = factory->QueryAudioEncoder(format);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->num_channels, c.channels);
  EXPECT_EQ(info->default_bitrate_bps, c.target_bps);
  EXPECT_EQ(info->max_bitrate_bps, c.max_bps);
  EXPECT_LE(info->min_bitrate_bps, info->default_bitrate_bps);
  const auto encoder = factory->MakeAudioEncoder(111, format, absl::nullopt);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->NumChannels(), c.channels);
  EXPECT_EQ(encoder->GetTargetBitrate(), c.target_bps);
  // The engine lowers a target above the info's maximum to it; nothing the
  // engine derives from a remote "b=AS" can then exceed the profile.
  EXPECT_LE(c.target_bps, c.max_bps);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileEncoderTest,
    ::testing::Values(
        // Profile 0: mono wideband, whose default (20000) is under the cap.
        EncoderCase{"p0", {1, 16000, 24000}, {}, 1, 20000, 24000},
        // A mono profile sends mono even when the remote asks for stereo.
        EncoderCase{"p0_remote_stereo", {1, 16000, 24000}, {{"stereo", "1"}}, 1, 20000, 24000},
        EncoderCase{"p0_remote_above_cap", {1, 16000, 24000}, {{"maxaveragebitrate", "40000"}}, 1, 24000, 24000},
        EncoderCase{"p1", {1, 48000, 64000}, {}, 1, 32000, 64000},
        EncoderCase{"p2", {1, 48000, 96000}, {}, 1, 32000, 96000},
        // Stereo profiles send stereo even when the remote did not ask.
        EncoderCase{"p3", {2, 48000, 80000}, {}, 2, 64000, 80000},
        EncoderCase{"p4", {2, 48000, 128000}, {{"stereo", "0"}}, 2, 64000, 128000},
        EncoderCase{"p4_remote_above_cap", {2, 48000, 128000}, {{"maxaveragebitrate", "200000"}}, 2, 128000,
                    128000},
        // A cap under the codec's own default lowers the default.
        EncoderCase{"stereo_cap_under_default", {2, 48000, 24000}, {}, 2, 24000, 24000},
        // A remote maximum under the cap, and a narrower remote band, stay.
        EncoderCase{"remote_under_cap", {1, 48000, 64000}, {{"maxaveragebitrate", "16000"}}, 1, 16000, 64000},
        EncoderCase{"remote_narrowband", {1, 16000, 24000}, {{"maxplaybackrate", "8000"}}, 1, 12000, 24000},
        EncoderCase{"remote_bad_bitrate", {1, 48000, 24000}, {{"maxaveragebitrate", "x"}}, 1, 24000, 24000},
        // Nothing set: the negotiated format as it is.
        EncoderCase{"unset", {}, {{"stereo", "1"}}, 2, 64000, 510000},
        EncoderCase{"unset_mono", {}, {}, 1, 32000, 510000}),
    [](const ::testing::TestParamInfo<EncoderCase>& info) { return std::string(info.param.name); });

TEST(ProfileEncoderFactoryTest, OtherCodecsAndTheCodecListPassThrough) {
  auto base = vela::media::CreateEngineAudioEncoderFactory();
  auto factory = FactoryFor({2, 16000, 24000});
  EXPECT_EQ(factory->GetSupportedEncoders().size(), base->GetSupportedEncoders().size());
  for (const webrtc::SdpAudioFormat& format :
       {webrtc::SdpAudioFormat("G722", 8000, 1), webrtc::SdpAudioFormat("PCMU", 8000, 1)}) {
    SCOPED_TRACE(format.name);
    EXPECT_EQ(ApplyAudioSendProfile(format, {2, 16000, 24000}, nullptr), format);
    EXPECT_EQ(factory->QueryAudioEncoder(format), base->QueryAudioEncoder(format));
    auto encoder = factory->MakeAudioEncoder(9, format, absl::nullopt);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->NumChannels(), 1u);
  }
  EXPECT_FALSE(ProfileAudioEncoderFactory::Create(nullptr, [] { return AudioSendProfile{}; }));
}

TEST(ProfileEncoderFactoryTest, TheProfileIsReadAtEveryMake) {
  AudioSendProfile profile{1, 48000, 64000};
  auto factory = ProfileAudioEncoderFactory::Create(vela::media::CreateEngineAudioEncoderFactory(),
                                                    [&profile] { return profile; });
  auto first = factory->MakeAudioEncoder(111, Opus(), absl::nullopt);
  profile = {2, 48000, 80000};
  auto second = factory->MakeAudioEncoder(111, Opus(), absl::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->NumChannels(), 1u);
  EXPECT_EQ(second->NumChannels(), 2u);
}

// What the encoders really produce: the payload rate over two seconds of a
// tone, and the channel flag of every packet (bit 2 of the first byte).
struct EncodedCase {
  const char* name;
  AudioSendProfile profile;
  bool stereo_packets;
};

class ProfileEncodedTest : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(ProfileEncodedTest, PayloadRateAndChannels) {
  const EncodedCase& c = GetParam();
  auto encoder = FactoryFor(c.profile)->MakeAudioEncoder(111, Opus(), absl::nullopt);
  ASSERT_TRUE(encoder);
  const size_t channels = encoder->NumChannels();
  const int rate = encoder->SampleRateHz();
  const size_t per_channel = static_cast<size_t>(rate / 100);
  std::vector<int16_t> block(per_channel * channels);
  rtc::Buffer encoded;
  int64_t bytes = 0;
  int packets = 0;
  bool all_match = true;
  size_t n = 0;
  constexpr int kBlocks = 200;  // 2 s
  for (int b = 0; b < kBlocks; ++b) {
    for (size_t i = 0; i < per_channel; ++i, ++n) {
      // Different tones left and right, so a stereo encoder has stereo to code.
      const double t = static_cast<double>(n) / rate;
      for (size_t ch = 0; ch < channels; ++ch)
        block[i * channels + ch] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * (440.0 + 220.0 * ch) * t));
    }
    encoded.Clear();
    const auto info = encoder->Encode(static_cast<uint32_t>(b * per_channel), block, &encoded);
    if (info.encoded_bytes == 0) continue;
    bytes += static_cast<int64_t>(info.encoded_bytes);
    ++packets;
    all_match = all_match && (((encoded.data()[0] & 0x04) != 0) == c.stereo_packets);
  }
  ASSERT_GT(packets, 50);
  EXPECT_TRUE(all_match);
  const double bps = bytes * 8.0 / (kBlocks / 100.0);
  EXPECT_GT(bps, 4000);
  EXPECT_LE(bps, c.profile.max_bitrate_bps * 1.05) << bps;
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileEncodedTest,
                         ::testing::Values(EncodedCase{"p0", {1, 16000, 24000}, false},
                                           EncodedCase{"p1", {1, 48000, 64000}, false},
                                           EncodedCase{"p3", {2, 48000, 80000}, true},
                                           EncodedCase{"p4", {2, 48000, 128000}, true}),
                         [](const ::testing::TestParamInfo<EncodedCase>& info) { return std::string(info.param.name); });

class CurrentProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetAudioCaptureFormat(); }
  void TearDown() override { SetAudioCaptureFormat(saved_); }
  AudioCaptureFormat saved_;
};

TEST_F(CurrentProfileTest, CaptureFormatAndConfiguredMaximum) {
  const struct {
    const char* name;
    AudioCaptureFormat format;
    bool codec_setting;
    int max_bps;
    AudioSendProfile expected;
  } rows[] = {
      {"profile0", {16000, 1}, true, 24000, {1, 16000, 24000}},
      {"profile4", {48000, 2}, true, 128000, {2, 48000, 128000}},
      {"switch_off", {48000, 2}, false, 128000, {2, 48000, 0}},
      {"format_unset", {0, 1}, true, 64000, {0, 0, 64000}},
      {"no_channels", {48000, 0}, false, 64000, {0, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vela::media::MvxConfig config;
    config.ChangeArcRTCAudioConfig([&](vela::media::ArcRTCAudioConfig& c) {
      c.enableAudioCodecSetting = row.codec_setting;
      c.audio_max_encode_bitrate_bps = row.max_bps;
    });
    SetAudioCaptureFormat(row.format);
    EXPECT_EQ(CurrentAudioSendProfile(config), row.expected);
  }
}

}  // namespace
}  // namespace zuv::base
