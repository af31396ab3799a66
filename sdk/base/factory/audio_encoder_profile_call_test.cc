// The audio profile between two channels over 127.0.0.1: the caller's
// dependency factory makes the published microphone's track after the
// capture format and the maximum encode bitrate are set; both channels put
// the opus marks into their own descriptions. The callee's decoder must give
// the profile's channel count and the caller must send at or under the
// profile's maximum.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "sdk/base/runtime/shared_constants.h"
#include "testing/common/quiet_console.h"

namespace zuv::base {
namespace {

using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::WaitFor;
using namespace std::chrono_literals;

const auto* const kQuietConsole =
    ::testing::AddGlobalTestEnvironment(new vela::testing::QuietConsole(vela::base::LogSeverity::kWarning));

// Channels of what the far end decodes.
class ChannelTap : public webrtc::AudioTrackSinkInterface {
 public:
  void OnData(const void*, int, int, size_t channels, size_t) override {
    channels_ = static_cast<int>(channels);
    ++blocks_;
  }
  int channels() const { return channels_; }
  int64_t blocks() const { return blocks_; }

 private:
  std::atomic<int> channels_{0};
  std::atomic<int64_t> blocks_{0};
};

class AudioProfileCallTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetAudioCaptureFormat(); }
  void TearDown() override { SetAudioCaptureFormat(saved_); }

  AudioCaptureFormat saved_;
  pc_test::SdkThreadRunning sdk_;
};

TEST_F(AudioProfileCallTest, TheFarChannelDecodesTheProfilesChannelsUnderItsMaximum) {
  const struct {
    const char* name;
    AudioCaptureFormat format;
    int max_bps;
  } rows[] = {
      {"profile0", {16000, 1}, 24000},
      {"profile1", {48000, 1}, 64000},
      {"profile3", {48000, 2}, 80000},
      {"profile4", {48000, 2}, 128000},
      // A maximum under the stereo default (64000) lowers the rate.
      {"stereo_low_maximum", {48000, 2}, 40000},
  };
  auto config = vela::media::CreateNewMvxConfig();
  config->ChangeArcRTCAudioConfig([](vela::media::ArcRTCAudioConfig& c) { c.enableAudioCodecSetting = true; });
  auto caller = pc_test::MakeFactory(config);
  auto callee = pc_test::MakeFactory();
  ASSERT_TRUE(caller && callee);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // What the engine's profile call stores, before the track is published.
    SetAudioCaptureFormat(row.format);
    config->ChangeArcRTCAudioConfig(
        [&](vela::media::ArcRTCAudioConfig& c) { c.audio_max_encode_bitrate_bps = row.max_bps; });
    CallOptions options;
    options.video = false;
    ChannelCall call(caller, callee, options);
    ASSERT_TRUE(call.Start()) << call.error();
    ASSERT_TRUE(call.WaitConnected(15000)) << call.error();
    rtc::scoped_refptr<webrtc::AudioTrackInterface> track;
    for (const auto& receiver : call.callee->peer_connection()->GetReceivers()) {
      if (receiver->media_type() == cricket::MEDIA_TYPE_AUDIO)
        track = rtc::scoped_refptr<webrtc::AudioTrackInterface>(
            static_cast<webrtc::AudioTrackInterface*>(receiver->track().get()));
    }
    ASSERT_TRUE(track);
    ChannelTap tap;
    track->AddSink(&tap);
    EXPECT_TRUE(WaitFor([&] { return tap.blocks() > 50; }));
    const uint64_t from = ChannelCall::BytesSent(*call.caller, "audio");
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    const uint64_t to = ChannelCall::BytesSent(*call.caller, "audio");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bps = static_cast<double>(to - from) * 8 / seconds;
    track->RemoveSink(&tap);
    EXPECT_EQ(tap.channels(), row.format.channels);
    EXPECT_GT(bps, 4000) << "nothing sent";
    EXPECT_LE(bps, row.max_bps * 1.05) << bps;
    call.Stop();
  }
}

}  // namespace
}  // namespace zuv::base
