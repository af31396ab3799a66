// OpenH264, inside the release's H.264 encoder, writes its messages into the
// engine's log and never onto the application's stderr.
#include <string>

#include <gtest/gtest.h>

#include "media_engine/rtc_base/log.h"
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

}  // namespace
