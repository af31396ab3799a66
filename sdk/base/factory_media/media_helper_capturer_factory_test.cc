/*
 * Checks the factory through its public makers and through the process-wide slot that
 * GetLocalCapturerFactory reads. The makers are judged by the dynamic type of what they return and
 * by null for bad arguments. The camera test runs over fake V4L2 devices, which it adds after a
 * reset and clears again at the end. The slot is shared by the whole process, so the test that
 * changes it puts the original factory back.
 */
#include "sdk/base/factory_media/media_helper_capturer_factory.h"

#include <gtest/gtest.h>

#include "sdk/base/desktop_capture/video_capturer_wrapper.h"
#include "sdk/base/pushed_video/adapted_video_capturer.h"
#include "testing/fake_v4l2/fake_v4l2.h"

namespace zuv::base {
namespace {

// Every override is empty because the wrapper test only compares pointers and the source type; no
// frame flows through it.
class MinimalAdapted : public AdaptedCapturer {
 public:
  void InitProxy(int32_t, int32_t, int32_t, int32_t) override {}
  void set_enable_video_adapter(bool) override {}
  void SetResolutionAdaptMode(int32_t) override {}
  int32_t resolution_adapt_mode() const override { return 0; }
  void OnCapturedFrame(const webrtc::VideoFrame& frame) override {}
  void OnNativeFrame(const webrtc::VideoFrame&, int32_t, int32_t) override {}
};

// Overrides nothing, yet can be instantiated, so a factory may implement just some of the makers.
// Here it stands for one installed by somebody else.
class OtherFactory : public LocalCapturerFactory {};

// Loading the library installed the factory (no test installed one before).
TEST(MediaHelperCapturerFactoryTest, IsInstalledAtLoadAndLeavesAnInstalledFactoryAlone) {
  // Held for the whole test, so the last line can restore the very instance made at load.
  std::shared_ptr<LocalCapturerFactory> installed = GetLocalCapturerFactory();
  EXPECT_NE(dynamic_cast<MediaHelperCapturerFactory*>(installed.get()), nullptr);
  EXPECT_FALSE(MediaHelperCapturerFactory::InstallIfNone());

  auto other = std::make_shared<OtherFactory>();
  SetLocalCapturerFactory(other);
  EXPECT_FALSE(MediaHelperCapturerFactory::InstallIfNone());
  EXPECT_EQ(GetLocalCapturerFactory(), other);

  // Emptying the slot is what lets InstallIfNone succeed again; the two calls above returned false
  // because the slot was taken.
  SetLocalCapturerFactory(nullptr);
  EXPECT_TRUE(MediaHelperCapturerFactory::InstallIfNone());
  EXPECT_NE(dynamic_cast<MediaHelperCapturerFactory*>(GetLocalCapturerFactory().get()), nullptr);
  SetLocalCapturerFactory(installed);
}

TEST(MediaHelperCapturerFactoryTest, MakesEveryLocalCapturer) {
  MediaHelperCapturerFactory factory;
  auto adapted = std::make_shared<MinimalAdapted>();
  std::unique_ptr<VideoCapturerBase> wrapper = factory.CreateWrapper(1, adapted, nullptr);
  auto* made = dynamic_cast<VideoCapturerWrapper*>(wrapper.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->inner(), adapted);
  EXPECT_EQ(made->source_type(), 1);
  EXPECT_EQ(factory.CreateWrapper(1, nullptr, nullptr), nullptr);

  // A named variable is needed because the parameter is a non-const reference. It serves both
  // calls: the first does not touch it, and the second finds it null and makes no chooser.
  std::unique_ptr<WindowCaptureObserver> none;
  std::unique_ptr<VideoCapturerBase> screen = factory.CreateDesktopCapturer(true, none, nullptr);
  ASSERT_NE(dynamic_cast<BasicScreenCapturer*>(screen.get()), nullptr);
  // Initialised: its one format is announced.
  EXPECT_EQ(screen->GetSupportedFormats().size(), 1u);
  std::unique_ptr<VideoCapturerBase> window = factory.CreateDesktopCapturer(false, none, nullptr);
  EXPECT_NE(dynamic_cast<BasicWindowCapturer*>(window.get()), nullptr);

  // Adapted capturers of every form, pushed-video capturers; bad arguments
  // give nothing.
  std::shared_ptr<AdaptedCapturer> fed = factory.CreateAdapted(1, nullptr);
  EXPECT_NE(dynamic_cast<AdaptedVideoCapturer*>(fed.get()), nullptr);
  EXPECT_NE(factory.CreateAdaptedFromQueue(1, std::make_shared<CaptureFrameQueue>(4), nullptr), nullptr);
  EXPECT_EQ(factory.CreateFramesCapturer(nullptr, nullptr), nullptr);
  EXPECT_EQ(factory.CreateEncodedFramesCapturer(640, 360, 30, 800, nullptr, nullptr), nullptr);
}

// Cameras: the ids the camera list holds, opened by exact id only.
TEST(MediaHelperCapturerFactoryTest, OpensListedCamerasByTheirIds) {
  // Stops the test before any device is added if the fake is not in place.
  ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
  vela_fake_v4l2_reset();
  // Both cards have the same name and "usb-5" is a prefix of "usb-50", so matching by name or by
  // prefix could open the wrong one.
  VelaFakeV4l2Device a{.card = "Desk Cam", .bus_info = "usb-5"};
  VelaFakeV4l2Device b{.card = "Desk Cam", .bus_info = "usb-50"};
  ASSERT_EQ(vela_fake_v4l2_add(0, &a), 0);
  ASSERT_EQ(vela_fake_v4l2_add(1, &b), 0);
  MediaHelperCapturerFactory factory;
  EXPECT_EQ(factory.CameraIds(), (std::vector<std::string>{"usb-5", "usb-50"}));
  {
    // The inner scope destroys the camera before the final reset takes its fake device away.
    std::unique_ptr<VideoCapturerBase> camera = factory.OpenCamera("usb-50", nullptr);
    ASSERT_NE(camera, nullptr);
    EXPECT_FALSE(camera->GetSupportedFormats().empty());
  }
  // A prefix of both ids but equal to neither, so nothing opens.
  EXPECT_EQ(factory.OpenCamera("usb-", nullptr), nullptr);
  EXPECT_EQ(factory.OpenCamera("usb-missing", nullptr), nullptr);
  vela_fake_v4l2_reset();
}

}  // namespace
}  // namespace zuv::base
