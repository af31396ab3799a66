// Screen units over a private Xvfb with the SDK's video capturer: the share
// region is the capturer's crop and moves without a restart; a new source or
// a new configuration restarts.
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "sdk/base/capture/device_video_capturer.h"
#include "sdk/base/capture/video_capturer_impl_test_util.h"
#include "sdk/base/desktop_capture/x11_capture_helper.h"
#include "src/video/video_device_unit.h"
#include "src/video/video_device_unit_manager.h"
#include "src/video/video_device_unit_test_util.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"
#include "testing/xvfb/xvfb_rig.h"

namespace vela::rtc {
namespace {

using vela::testing::Rgb;
using vela::testing::XvfbRig;
using video_testing::CountingDeviceFactory;
using video_testing::LastFrameSink;
using video_testing::Shows;
using video_testing::TestHost;

// Capturer observers are called on the SDK's observer queue.
const ::testing::Environment* const kSdkThread =
    ::testing::AddGlobalTestEnvironment(new zuv::base::testing::SdkThreadEnvironment);


class ScreenUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    rig_ = XvfbRig::Start({}, &why);
    ASSERT_TRUE(rig_) << "Xvfb did not start: " << why;
    ASSERT_NE(rig_->CreateTestWindow({.x = 100, .y = 50, .width = 320, .height = 240, .colour = kRed, .title = "red"}),
              0u);
    ASSERT_NE(
        rig_->CreateTestWindow({.x = 600, .y = 300, .width = 200, .height = 160, .colour = kGreen, .title = "green"}),
        0u);
    auto lister = zuv::base::x11::CreateScreenCapturer(webrtc::DesktopCaptureOptions::CreateDefault());
    webrtc::DesktopCapturer::SourceList sources;
    ASSERT_TRUE(lister && lister->GetSourceList(&sources) && !sources.empty());
    screen_id_ = std::to_string(static_cast<uint64_t>(sources.front().id));
    factory_ = std::make_shared<CountingDeviceFactory>();
    zuv::base::SetCaptureDeviceFactory(factory_);
    host_ = std::make_shared<TestHost>();
    host_->screens = {{kVideoDeviceScreen, screen_id_, "screen 0", false}};
    manager_.SetHost(host_);
  }
  void TearDown() override {
    manager_.Stop();
    zuv::base::SetCaptureDeviceFactory(nullptr);
    if (rig_) rig_->Stop();
  }

  static constexpr Rgb kRed{220, 30, 30};
  static constexpr Rgb kGreen{30, 200, 40};
  std::unique_ptr<XvfbRig> rig_;
  std::string screen_id_;
  std::shared_ptr<CountingDeviceFactory> factory_;
  std::shared_ptr<TestHost> host_;
  RtcEngineVideoDeviceUnitManager manager_;
};

TEST_F(ScreenUnitTest, RegionIsTheCropAndMovesWithoutRestart) {
  auto unit = manager_.GetDeviceUnit("screen_share_2", kVideoDeviceScreen);
  ASSERT_TRUE(unit);
  EXPECT_EQ(manager_.GetDeviceIdByName("screen 0", kVideoDeviceScreen), screen_id_);
  EXPECT_EQ(manager_.GetDeviceIdByName("screen 0", kVideoDeviceWindow), "");
  // Before the start: only stored.
  EXPECT_EQ(unit->UpdateScreenCaptureAndConfig(screen_id_, kVideoDeviceScreen, {true, 100, 50, 320, 240}), 0);
  EXPECT_EQ(factory_->screens.load(), 0);
  VideoCaptureInfo info;
  unit->GetCaptureInfo(info);
  EXPECT_EQ(info.id, screen_id_);
  EXPECT_EQ(info.name, "screen 0");
  unit->SetCaptureConfig(1280, 720, 15);
  LastFrameSink sink;
  unit->attachStream("screen", &sink);
  ASSERT_EQ(unit->StartCapturer(2), 0);
  EXPECT_EQ(factory_->screens.load(), 1);
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return Shows(sink, 320, 240, kRed); }, 5000));

  // A new region while sharing: the crop moves, the capturer keeps running.
  EXPECT_EQ(unit->UpdateScreenCaptureAndConfig(screen_id_, kVideoDeviceScreen, {true, 600, 300, 200, 160}), 0);
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return Shows(sink, 200, 160, kGreen); }, 5000));
  EXPECT_EQ(factory_->screens.load(), 1);
  EXPECT_TRUE(unit->IsCapturing());

  // The same source and region again: nothing changes.
  vela::testing::LineRecorder lines;
  EXPECT_EQ(unit->UpdateScreenCaptureAndConfig(screen_id_, kVideoDeviceScreen, {true, 600, 300, 200, 160}), 0);
  EXPECT_EQ(lines.Count("restartCapturer"), 0u);

  // Whole screen again.
  EXPECT_EQ(unit->UpdateScreenCaptureAndConfig("", kVideoDeviceScreen, {false, 0, 0, 0, 0}), 0);
  EXPECT_TRUE(vela::testing::WaitUntil(
      [&] {
        auto b = sink.last();
        return b && b->width() == 1280 && b->height() == 720;
      },
      5000));
  EXPECT_EQ(factory_->screens.load(), 1);

  // A smaller configuration restarts a screen, and it keeps running.
  unit->SetCaptureConfig(640, 360, 10);
  EXPECT_EQ(lines.Count("Skip restart"), 0u);
  EXPECT_EQ(factory_->screens.load(), 2);
  EXPECT_TRUE(unit->IsCapturing());
  ASSERT_TRUE(sink.WaitMore(2));

  EXPECT_EQ(unit->StopCapturer(2), 0);
  EXPECT_FALSE(unit->IsCapturing());
  unit->detachStream("screen", &sink);
}

// A source the device control does not list keeps an empty name; a source
// change while sharing restarts on the new source.
TEST_F(ScreenUnitTest, NewSourceWhileSharingRestarts) {
  auto unit = manager_.GetDeviceUnit("screen_share_2", kVideoDeviceScreen);
  ASSERT_TRUE(unit);
  ASSERT_EQ(unit->UpdateScreenCaptureAndConfig(screen_id_, kVideoDeviceScreen, {}), 0);
  unit->SetCaptureConfig(1280, 720, 15);
  LastFrameSink sink;
  unit->attachStream("screen", &sink);
  ASSERT_EQ(unit->StartCapturer(2), 0);
  ASSERT_TRUE(sink.WaitMore(2));
  const XID window = rig_->CreateTestWindow(
      {.x = 10, .y = 10, .width = 160, .height = 120, .colour = kGreen, .title = "shared later"});
  ASSERT_NE(window, 0u);
  EXPECT_EQ(unit->UpdateScreenCaptureAndConfig(std::to_string(window), kVideoDeviceWindow, {}), 0);
  EXPECT_EQ(factory_->screens.load(), 2);
  VideoCaptureInfo info;
  unit->GetCaptureInfo(info);
  EXPECT_EQ(info.type, kVideoDeviceWindow);
  EXPECT_EQ(info.id, std::to_string(window));
  EXPECT_EQ(info.name, "");
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return Shows(sink, 160, 120, kGreen); }, 5000));

  // A source that names nothing: the failed re-open is the result.
  vela::testing::LineRecorder lines;
  EXPECT_EQ(unit->UpdateScreenCaptureAndConfig("12345", kVideoDeviceWindow, {}), kUnitFailed);
  EXPECT_EQ(lines.Count("restartCapturer failed"), 1u);
  EXPECT_FALSE(unit->IsCapturing());
  unit->StopCapturer(2);
  unit->detachStream("screen", &sink);
}

// Waits on the capturer dropping the frames of a region it cannot crop.
TEST_F(ScreenUnitTest, RegionOutsideTheSourceSendsNothing) {
  auto unit = manager_.GetDeviceUnit("screen_share_2", kVideoDeviceScreen);
  ASSERT_TRUE(unit);
  auto observer = std::make_shared<zuv::base::testing::RecordingObserver>();
  ASSERT_TRUE(unit->GetCapturer());
  unit->GetCapturer()->AddObserver(observer);
  ASSERT_EQ(unit->UpdateScreenCaptureAndConfig(screen_id_, kVideoDeviceScreen, {true, 100, 50, 320, 240}), 0);
  unit->SetCaptureConfig(1280, 720, 15);
  LastFrameSink sink;
  unit->attachStream("screen", &sink);
  ASSERT_EQ(unit->StartCapturer(2), 0);
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return Shows(sink, 320, 240, kRed); }, 5000));

  EXPECT_EQ(unit->UpdateScreenCaptureAndConfig(screen_id_, kVideoDeviceScreen, {true, 1400, 800, 100, 100}), 0);
  EXPECT_TRUE(vela::testing::WaitUntil(
      [&] {
        for (const auto& call : observer->calls()) {
          if (call.rfind("OnCapturerError(-101", 0) == 0) return true;
        }
        return false;
      },
      5000));
  // Frames already on their way may still land; after that nothing.
  ASSERT_TRUE(zuv::base::testing::DrainAppQueue());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t before = sink.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(sink.count(), before) << "frames of a region outside the screen were sent";
  EXPECT_TRUE(unit->IsCapturing());

  // Back inside: frames again.
  EXPECT_EQ(unit->UpdateScreenCaptureAndConfig(screen_id_, kVideoDeviceScreen, {true, 600, 300, 200, 160}), 0);
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return Shows(sink, 200, 160, kGreen); }, 5000));
  unit->StopCapturer(2);
  unit->detachStream("screen", &sink);
}

// A host that records the thread its capturers are destroyed on.
class ThreadRecordingHost : public TestHost {
 public:
  void DestroyVideoCapturer(zuv::base::VideoCapturerImpl* capturer) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      destroyer = std::this_thread::get_id();
    }
    TestHost::DestroyVideoCapturer(capturer);
  }
  std::thread::id destroyer;  // guarded by mutex
};

// A capturer's notification holds its observer on the SDK's observer queue
// while it runs. A screen unit whose last owners let go meanwhile (its track,
// then the manager forgetting it) is not destroyed there: the unit and its
// capturer go off the queue that delivers that capturer's notifications.
TEST(ScreenUnitReleaseTest, LastReleaseDuringANotificationLeavesTheObserverQueue) {
  auto host = std::make_shared<ThreadRecordingHost>();
  RtcEngineVideoDeviceUnitManager manager;
  manager.SetHost(host);
  std::shared_ptr<RtcEngineVideoDeviceUnit> unit = manager.GetDeviceUnit("screen_share_2", kVideoDeviceScreen);
  ASSERT_TRUE(unit && unit->GetCapturer());
  // The notification as the capturer delivers it: a task on the observer
  // queue over the weak reference the capturer keeps.
  std::weak_ptr<zuv::base::VideoCapturerObserver> observer = unit;
  std::promise<std::thread::id> running;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  zuv::base::SdkThread::Post2App("OnScreenCaptureRegionChanged", [observer, &running, opened] {
    std::shared_ptr<zuv::base::VideoCapturerObserver> target = observer.lock();
    running.set_value(std::this_thread::get_id());
    if (!target) return;
    target->OnScreenCaptureRegionChanged(0, 0, 640, 480);
    opened.wait();
  });
  const std::thread::id queue = running.get_future().get();
  unit.reset();
  manager.RemoveUnusedUnits();
  EXPECT_EQ(manager.unit_count(), 0u);
  EXPECT_EQ(host->destroyed.load(), 0) << "the notification still holds the unit";
  open.set_value();
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return host->destroyed.load() == 1; }, 5000));
  ASSERT_TRUE(observer.expired());
  std::lock_guard<std::mutex> lock(host->mutex);
  EXPECT_NE(host->destroyer, queue) << "the unit was destroyed on the observer queue";
}

}  // namespace
}  // namespace vela::rtc
