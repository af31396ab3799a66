#include "sdk/base/media_helper_capturer_factory.h"

#include <gtest/gtest.h>

#include "sdk/base/video_capturer_wrapper.h"

namespace zuv::base {
namespace {

class MinimalAdapted : public AdaptedCapturer {
 public:
  void InitProxy(int32_t, int32_t, int32_t, int32_t) override {}
  void set_enable_video_adapter(bool) override {}
  void SetResolutionAdaptMode(int32_t) override {}
  int32_t resolution_adapt_mode() const override { return 0; }
  void OnCapturedFrame(const webrtc::VideoFrame& frame) override {}
  void OnNativeFrame(const webrtc::VideoFrame&, int32_t, int32_t) override {}
};

class OtherFactory : public LocalCapturerFactory {};

// Loading the library installed the factory (no test installed one before).
TEST(MediaHelperCapturerFactoryTest, IsInstalledAtLoadAndLeavesAnInstalledFactoryAlone) {
  std::shared_ptr<LocalCapturerFactory> installed = GetLocalCapturerFactory();
  EXPECT_NE(dynamic_cast<MediaHelperCapturerFactory*>(installed.get()), nullptr);
  EXPECT_FALSE(MediaHelperCapturerFactory::InstallIfNone());

  auto other = std::make_shared<OtherFactory>();
  SetLocalCapturerFactory(other);
  EXPECT_FALSE(MediaHelperCapturerFactory::InstallIfNone());
  EXPECT_EQ(GetLocalCapturerFactory(), other);

  SetLocalCapturerFactory(nullptr);
  EXPECT_TRUE(MediaHelperCapturerFactory::InstallIfNone());
  EXPECT_NE(dynamic_cast<MediaHelperCapturerFactory*>(GetLocalCapturerFactory().get()), nullptr);
  SetLocalCapturerFactory(installed);
}

TEST(MediaHelperCapturerFactoryTest, MakesWrappersAndDesktopCapturersOnly) {
  MediaHelperCapturerFactory factory;
  auto adapted = std::make_shared<MinimalAdapted>();
  std::unique_ptr<VideoCapturerBase> wrapper = factory.CreateWrapper(1, adapted, nullptr);
  auto* made = dynamic_cast<VideoCapturerWrapper*>(wrapper.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->inner(), adapted);
  EXPECT_EQ(made->source_type(), 1);
  EXPECT_EQ(factory.CreateWrapper(1, nullptr, nullptr), nullptr);

  std::unique_ptr<WindowCaptureObserver> none;
  std::unique_ptr<VideoCapturerBase> screen = factory.CreateDesktopCapturer(true, none, nullptr);
  ASSERT_NE(dynamic_cast<BasicScreenCapturer*>(screen.get()), nullptr);
  // Initialised: its one format is announced.
  EXPECT_EQ(screen->GetSupportedFormats().size(), 1u);
  std::unique_ptr<VideoCapturerBase> window = factory.CreateDesktopCapturer(false, none, nullptr);
  EXPECT_NE(dynamic_cast<BasicWindowCapturer*>(window.get()), nullptr);

  // The rest stays with the devices layer.
  EXPECT_TRUE(factory.CameraIds().empty());
  EXPECT_EQ(factory.OpenCamera("0", nullptr), nullptr);
  EXPECT_EQ(factory.CreateAdapted(1, nullptr), nullptr);
}

}  // namespace
}  // namespace zuv::base
