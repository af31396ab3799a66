// Local screen streams over the installed capturer factory: the desktop form
// of LocalStreamImpl gets BasicScreenCapturer or BasicWindowCapturer from
// MediaHelperCapturerFactory, and a plain call on 127.0.0.1 carries what they
// capture on a private Xvfb server to the far end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sdk/base/factory/config_holder.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory_media/media_helper_capturer_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "testing/streams/capture/stream_call.h"
#include "testing/xvfb/xvfb_rig.h"

namespace zuv::base {
namespace {

using testing::StreamCall;

// Chooses the test window by exact title. The map runs in ascending id order, so of two windows
// with the same title the lower id wins; 0 is returned when none matches.
class PickByTitle : public WindowCaptureObserver {
 public:
  explicit PickByTitle(std::string title) : title_(std::move(title)) {}
  int64_t ChooseWindow(const std::map<int64_t, std::string>& windows) override {
    for (const auto& [id, title] : windows) {
      if (title == title_) return id;
    }
    return 0;
  }

 private:
  const std::string title_;
};

class DesktopStreamTest : public ::testing::Test {
 protected:
  // Brings up the X server and its window, then the SDK thread, then the two factories. The window
  // is 321x241 on purpose: the odd size makes the stream test cover the evening to 320x240. Its
  // title is the one PickByTitle looks for.
  void SetUp() override {
    std::string why;
    rig_ = vela::testing::XvfbRig::Start({}, &why);
    ASSERT_TRUE(rig_) << "Xvfb did not start: " << why;
    ASSERT_NE(rig_->CreateTestWindow({.x = 200, .y = 100, .width = 321, .height = 241, .colour = {220, 20, 20},
                                      .title = "shared window"}),
              0u);
    SdkThread::Init();
    config_ = std::make_shared<vela::media::MvxConfig>();
    PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = vela::media::AudioDeviceChoice::kTest;
    // The caller shares config_ with the holder given to the stream, while the callee gets a
    // configuration of its own.
    caller_ = PeerConnectionDependencyFactory::Create(0, false, config_, env);
    callee_ = PeerConnectionDependencyFactory::Create(0, false, std::make_shared<vela::media::MvxConfig>(), env);
    ASSERT_TRUE(caller_ && callee_);
    holder_ = std::make_shared<ConfigHolder>(config_);
    // The capturer factory is process-wide, so the one found here is put back in TearDown for
    // later tests.
    previous_ = GetLocalCapturerFactory();
    SetLocalCapturerFactory(std::make_shared<MediaHelperCapturerFactory>());
  }
  // The call goes before the stream whose media it sends, and both go while the SDK thread still
  // runs. This also cleans up when an assertion leaves the test halfway through a case.
  void TearDown() override {
    call_.reset();
    stream_.reset();
    SetLocalCapturerFactory(previous_);
    SdkThread::Uninit();
  }

  // Declared first and so destroyed last: the X server outlives the other members.
  std::unique_ptr<vela::testing::XvfbRig> rig_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<PeerConnectionDependencyFactory> caller_;
  std::shared_ptr<PeerConnectionDependencyFactory> callee_;
  std::shared_ptr<ConfigHolder> holder_;
  std::shared_ptr<LocalCapturerFactory> previous_;
  std::shared_ptr<LocalStreamImpl> stream_;
  std::unique_ptr<StreamCall> call_;
};

TEST_F(DesktopStreamTest, ScreenAndWindowStreamsReachTheFarEnd) {
  struct Case {
    const char* name;
    int32_t capture_type;  // 1: the whole screen
    int width, height;     // what the far end decodes at most
  };
  // Each case builds its own stream and call over the same two factories.
  for (const Case& c : {Case{"screen", 1, 1280, 720}, Case{"window", 2, 320, 240}}) {
    SCOPED_TRACE(c.name);
    auto desktop = std::make_shared<DesktopStreamParameters>();
    desktop->video_enabled = true;
    desktop->capture_type = c.capture_type;
    desktop->fps = 30;
    stream_ = LocalStreamImpl::Create(desktop, std::make_unique<PickByTitle>("shared window"), caller_, holder_);
    ASSERT_TRUE(stream_);
    call_ = std::make_unique<StreamCall>(*caller_, *callee_, StreamCall::Options{});
    ASSERT_TRUE(call_->Start(*stream_->MediaStream()));
    ASSERT_TRUE(call_->WaitConnected(20000)) << call_->error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polls every 50 ms until five frames are decoded or 15 seconds pass. Reaching the deadline is
    // no failure in itself; the check after the loop decides.
    while (call_->received().frames() < 5 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(call_->received().frames(), 5);
    // The window's odd size was evened; the encoder may send less, never more.
    EXPECT_LE(call_->received().width(), c.width);
    EXPECT_LE(call_->received().height(), c.height);
    // Compares the aspect ratios by cross-multiplying, which avoids division. A window sent at
    // half size, 160x120, passes: 160 * 240 and 120 * 320 are both 38400.
    EXPECT_EQ(call_->received().width() * c.height, call_->received().height() * c.width);
    // Ends this case's call before its stream, in TearDown's order, so that the next case starts
    // with neither.
    call_.reset();
    stream_.reset();
  }
}

}  // namespace
}  // namespace zuv::base
