// Screen share of the engine's video features on a private Xvfb: the share
// starts on the chosen desktop or window, the region moves while sharing,
// the current source is reported, and the stop ends the capture.
#include <cstdlib>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "sdk/base/capture/device_video_capturer.h"
#include "sdk/base/capture/video_capturer_impl_test_util.h"
#include "sdk/base/desktop_capture/x11_capture_helper.h"
#include "src/video/engine_video_features.h"
#include "src/video/engine_video_test_util.h"
#include "src/video/engine_video_track_manager.h"
#include "src/video/engine_video_track_unit.h"
#include "testing/common/wait_until.h"
#include "testing/xvfb/xvfb_rig.h"

namespace vela::rtc {
namespace {

using vela::testing::Rgb;
using vela::testing::XvfbRig;
using video_testing::CountingDeviceFactory;
using video_testing::FakeVideoHost;
using video_testing::LastFrameSink;
using video_testing::Shows;

// Registered during static initialisation, so it is in place before the tests run. GoogleTest owns
// the environment and deletes it; the pointer exists only to make the registration happen.
const ::testing::Environment* const kSdkThread =
    ::testing::AddGlobalTestEnvironment(new zuv::base::testing::SdkThreadEnvironment);


// Each test gets its own X server with two coloured windows, and real features on a fake host.
// Colour and size of the captured frames then tell which source and region are being shared.
class ScreenShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    rig_ = XvfbRig::Start({}, &why);
    ASSERT_TRUE(rig_) << "Xvfb did not start: " << why;
    // Red covers x 100 to 420 and y 50 to 290, green x 600 to 800 and y 300 to 460. They do not
    // overlap, so a region inside one of them shows a single colour.
    window_ = rig_->CreateTestWindow({.x = 100, .y = 50, .width = 320, .height = 240, .colour = kRed, .title = "red"});
    ASSERT_NE(window_, 0u);
    ASSERT_NE(
        rig_->CreateTestWindow({.x = 600, .y = 300, .width = 200, .height = 160, .colour = kGreen, .title = "green"}),
        0u);
    // The fake host does not look at the X server, so the screen's real id is read from a capturer
    // and handed to it below.
    auto lister = zuv::base::x11::CreateScreenCapturer(webrtc::DesktopCaptureOptions::CreateDefault());
    webrtc::DesktopCapturer::SourceList sources;
    ASSERT_TRUE(lister && lister->GetSourceList(&sources) && !sources.empty());
    screen_id_ = std::to_string(static_cast<uint64_t>(sources.front().id));
    factory_ = std::make_shared<CountingDeviceFactory>();
    zuv::base::SetCaptureDeviceFactory(factory_);
    host_ = std::make_shared<FakeVideoHost>();
    // Only the red window is listed. The green one is left out, so a search for windows must find
    // exactly one entry.
    host_->devices->screens = {{kVideoDeviceScreen, screen_id_, "screen 0", false},
                               {kVideoDeviceWindow, std::to_string(window_), "red", false}};
    features_ = std::make_unique<EngineVideoFeaturesImpl>(host_);
  }
  void TearDown() override {
    // The features go first, while the device factory and the X server they capture from still
    // exist. TearDown also runs after a failed SetUp, hence the check of rig_.
    features_.reset();
    zuv::base::SetCaptureDeviceFactory(nullptr);
    if (rig_) rig_->Stop();
  }

  // Looks the unit up through the track manager, so it may be used only while the features still
  // have one.
  std::shared_ptr<RtcEngineVideoDeviceUnit> ScreenUnit() {
    return features_->manager()->FindOrCreateTrackUnit(kScreenTrackId)->GetVideoDeviceUnit();
  }

  static constexpr Rgb kRed{220, 30, 30};
  static constexpr Rgb kGreen{30, 200, 40};
  std::unique_ptr<XvfbRig> rig_;
  XID window_ = 0;
  std::string screen_id_;
  std::shared_ptr<CountingDeviceFactory> factory_;
  std::shared_ptr<FakeVideoHost> host_;
  std::unique_ptr<EngineVideoFeaturesImpl> features_;
};

// A region of the desktop is shared; the region moves while sharing and is
// refused once the capture stopped.
TEST_F(ScreenShareTest, DesktopRegionMovesWhileSharing) {
  RtcEngineScreenShareConfig config;
  config.isShareByRegion = true;
  // In desktop coordinates this is x 180 to 340 and y 110 to 230, so every pixel of the 160 x 120
  // frame should be red.
  config.shareRegion = {180, 110, 160, 120};  // inside the red window
  EXPECT_EQ(features_->StartScreenShareByDesktopId(screen_id_.c_str(), config), 0);
  EXPECT_EQ(host_->Reports().back(), "StartScreenShareByDesktopId|desktop=" + screen_id_);
  EXPECT_EQ(features_->GetCurrentScreenShareSourceId(), std::atoi(screen_id_.c_str()));
  EXPECT_EQ(features_->GetCurrentScreenShareSourceType(), 0);

  // The publish reason alone may wait for a conference: capture explicitly.
  ASSERT_EQ(features_->manager()->StartCapture(kScreenTrackId), 0);
  auto unit = ScreenUnit();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->GetUniqueId(), "screen_share_2");
  LastFrameSink sink;
  // The sink lives on the stack and is attached by address, so it must be detached before the test
  // ends.
  unit->attachStream("probe", &sink);
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return Shows(sink, 160, 120, kRed); }));

  // x 620 to 780 and y 320 to 440. The size stays 160 x 120, so only the colour shows that the
  // region has moved.
  config.shareRegion = {620, 320, 160, 120};  // inside the green window
  EXPECT_EQ(features_->UpdateScreenShareConfig(config), 0);
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return Shows(sink, 160, 120, kGreen); }));
  EXPECT_EQ(features_->GetCurrentScreenShareSourceId(), std::atoi(screen_id_.c_str())) << "the source stays";

  unit->detachStream("probe", &sink);
  // The capture was requested twice, by the share's publish and by StartCapture above, so both are
  // withdrawn before waiting for it to end.
  EXPECT_EQ(features_->StopScreenShare(), 0);
  EXPECT_EQ(features_->manager()->StopCapture(kScreenTrackId), 0);
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return !features_->manager()->IsCapturing(kScreenTrackId); }));
  EXPECT_EQ(features_->UpdateScreenShareConfig(config), -1);
}

// A window listed by GetScreenShareSourceInfo(1) is shared by its id.
TEST_F(ScreenShareTest, ListedWindowIsShared) {
  RtcEngineScreenDeviceInfoList* list = features_->GetScreenShareSourceInfo(1);
  ASSERT_EQ(list->GetCount(), 1);
  // Copied into a string of its own, because the id is needed after the list has been released.
  const std::string id = list->GetScreenDeviceInfo(0, false)->deviceId.c_str();
  EXPECT_EQ(std::string(list->GetScreenDeviceInfo(0, false)->deviceName.c_str()), "red");
  list->Release();
  // The empty config asks for no region, so the whole window is shared.
  EXPECT_EQ(features_->StartScreenShareByWindowId(id.c_str(), {}), 0);
  EXPECT_EQ(features_->GetCurrentScreenShareSourceType(), 1);
  // X ids leave the top three bits of 32 clear, so the window's id fits an int unchanged.
  EXPECT_EQ(features_->GetCurrentScreenShareSourceId(), static_cast<int>(window_));
  ASSERT_EQ(features_->manager()->StartCapture(kScreenTrackId), 0);
  LastFrameSink sink;
  auto unit = ScreenUnit();
  unit->attachStream("probe", &sink);
  // 320 x 240 is the red window's full size, which tells this share from one of the whole desktop.
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return Shows(sink, 320, 240, kRed); }));
  unit->detachStream("probe", &sink);
}

}  // namespace
}  // namespace vela::rtc
