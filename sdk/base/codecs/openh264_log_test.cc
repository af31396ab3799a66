// OpenH264, inside the release's H.264 encoder and inside ours, writes its
// messages into the engine's log and never onto the application's stderr.
#include <string>

#include <gtest/gtest.h>

#include "api/video_codecs/video_codec.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/codecs/encoder_factory/h264_encoder_impl.h"
#include "media_engine/rtc_base/stderr_capture_test_util.h"
#include "testing/codecs/h264_encoder.h"
#include "testing/common/log_lines.h"

namespace {

TEST(OpenH264LogTest, EncoderMessagesGoToTheLogNotToStderr) {
  // The application's "disableLogToConsole": whatever still reaches stderr
  // went around the engine's log.
  const vela::base::LogSeverity console = vela::base::GetConsoleSeverity();
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  vela::testing::LineRecorder log;
  std::string stderr_text;
  {
    vela::test::StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    // Two encoders: each is given the callback, not only the first.
    for (int i = 0; i < 2; ++i) {
      auto encoder = vela::testing::CreateH264Encoder(640, 360, 500, 1500);
      encoder->Release();
    }
    stderr_text = capture.Finish();
  }
  vela::base::SetConsoleSeverity(console);
  EXPECT_EQ(stderr_text, "");
  // The release's settings make OpenH264 warn twice at each initialisation.
  EXPECT_EQ(log.Count("Warning:Change QP Range"), 2u);
  EXPECT_EQ(log.Count("bEnableFrameSkip = 0"), 2u);
}

TEST(OpenH264LogTest, OurEncoderMessagesGoToTheLogNotToStderr) {
  const vela::base::LogSeverity console = vela::base::GetConsoleSeverity();
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = 640;
  codec.height = 360;
  codec.maxFramerate = 30;
  codec.startBitrate = 1100;
  codec.maxBitrate = 1100;
  codec.SetFrameDropEnabled(false);
  *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  codec.numberOfSimulcastStreams = 2;
  const int sizes[2][2] = {{320, 180}, {640, 360}};
  for (int i = 0; i < 2; ++i) {
    codec.simulcastStream[i].width = sizes[i][0];
    codec.simulcastStream[i].height = sizes[i][1];
    codec.simulcastStream[i].maxFramerate = 30;
    codec.simulcastStream[i].minBitrate = 100;
    codec.simulcastStream[i].maxBitrate = 300 + 500 * i;
    codec.simulcastStream[i].active = true;
  }
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
  vela::testing::LineRecorder log;
  std::string stderr_text;
  {
    vela::test::StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    // Without the debug section the library's warnings; with it, at its
    // level 4, its information too.
    for (bool debug : {false, true}) {
      std::shared_ptr<vela::media::MvxConfig> config = vela::media::CreateNewMvxConfig();
      config->WithLock([&](vela::media::MvxConfig& c) {
        c.openh264_debug_config_.is_enable = debug;
        c.openh264_debug_config_.log_level = 4;
      });
      vela::media::H264EncoderImpl encoder(webrtc::SdpVideoFormat("H264"), config);
      ASSERT_EQ(encoder.InitEncode(&codec, settings), 0);
      encoder.Release();
    }
    stderr_text = capture.Finish();
  }
  vela::base::SetConsoleSeverity(console);
  EXPECT_EQ(stderr_text, "");
  // Each layer's encoder warns once that frame skipping is off, in each run.
  EXPECT_EQ(log.Count("[wels]level:2, log:"), log.Count("bEnableFrameSkip = 0"));
  EXPECT_EQ(log.Count("bEnableFrameSkip = 0"), 4u);
  EXPECT_GT(log.Count("[wels]level:4, log:"), 0u);
  EXPECT_EQ(log.Count("openh264 debuglog is enabled, level=4"), 2u);
}

}  // namespace
