// The video dump's hooks where the SDK calls them: the capturer base's
// capture point behind the "enable_video_dump" switch, and the engine's
// start (its debug folder) and stop.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/factory/video_capturer_base.h"
#include "sdk/base/video_dump/video_dumper.h"

namespace vela::media {
namespace {

class ManualCapturer : public zuv::base::VideoCapturerBase {
 public:
  using VideoCapturerBase::OnFrame;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VideoDumpHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vela_dump_hooks_XXXXXX";
    dir_ = mkdtemp(pattern);
    GetMvxConfig()->WithLock([](MvxConfig& c) { c.video_dump_config_.arcrtc_use = true; });
  }
  void TearDown() override {
    VideoDumper::GetInstance()->StopVideoDump();
    GetMvxConfig()->WithLock([](MvxConfig& c) { c.video_dump_config_ = {}; });
    GetMvxConfig()->UpdateGrayConfig("enable_video_dump", false);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
};

// A frame delivered while the switch is off reaches no hook; while it is on,
// the trace gets one "FrameCapturerOut" record naming the capturer.
TEST_F(VideoDumpHooksTest, TheCapturePointFollowsTheSwitch) {
  ASSERT_EQ(VideoDumper::GetInstance()->StartVideoDump(dir_, 1 << 20, 1 << 20, {}), 0);
  ManualCapturer capturer;
  const webrtc::VideoFrame frame =
      webrtc::VideoFrame::Builder().set_video_frame_buffer(webrtc::I420Buffer::Create(64, 48)).set_timestamp_us(7000).build();
  GetMvxConfig()->UpdateGrayConfig("enable_video_dump", false);
  capturer.OnFrame(frame);
  GetMvxConfig()->UpdateGrayConfig("enable_video_dump", true);
  capturer.OnFrame(frame);
  VideoDumper::GetInstance()->StopVideoDump();
  const std::string trace = ReadFile(dir_ + "/debug_video.dump");
  char source[64];
  snprintf(source, sizeof(source), " ts=7 source=%p type=1 w=64 h=48 ", static_cast<void*>(&capturer));
  size_t count = 0;
  for (size_t at = trace.find("FrameCapturerOut "); at != std::string::npos; at = trace.find("FrameCapturerOut ", at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
  EXPECT_NE(trace.find(source), std::string::npos);
}

// The engine's start at join: the folder becomes the directory of starts by
// configuration, and a trace dump with "autoStart" begins there.
TEST_F(VideoDumpHooksTest, AStartAtJoinUsesTheEnginesFolder) {
  VideoDumper::StartDumpOnJoin(dir_);
  EXPECT_FALSE(VideoDumper::GetInstance()->started());  // no "autoStart"
  GetMvxConfig()->WithLock([](MvxConfig& c) { c.video_dump_config_.autoStart = true; });
  VideoDumper::StartDumpOnJoin(dir_);
  EXPECT_TRUE(VideoDumper::GetInstance()->started());
  EXPECT_EQ(VideoDumper::GetInstance()->type(), 3);
  EXPECT_EQ(VideoDumper::GetInstance()->trace_size_limit(), 52428800 + 20971520);
  VideoDumper::StopDumpOnLeave();
  EXPECT_FALSE(VideoDumper::GetInstance()->started());
  std::ifstream in(dir_ + "/debug_video.dump");
  EXPECT_TRUE(in.good());
}

}  // namespace
}  // namespace vela::media
