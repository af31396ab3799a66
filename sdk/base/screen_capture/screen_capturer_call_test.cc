// A shared window end to end: a window of four coloured quadrants on a
// private Xvfb server is opened as a window source (type 3) by
// VideoCapturerImpl, whose device factory makes a ScreenCapturerImpl; the
// capturer feeds the caller's track of a loopback call on 127.0.0.1 and the
// far end decodes the window at its size with its quadrants.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/loopback_call.h"
#include "pc/video_track_source.h"
#include "sdk/base/screen_capture/screen_capturer.h"
#include "sdk/base/capture/video_capturer_impl_test_util.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "testing/xvfb/xvfb_rig.h"
#include "third_party/libyuv/include/libyuv/convert_argb.h"
#include "testing/common/wait_until.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#undef Bool
#undef None
#undef Status
#undef Success

namespace zuv::base {
namespace {

using vela::testing::Rgb;
using vela::testing::XvfbRig;

// gtest runs SetUp once before the first test of the binary and TearDown once after the last, so
// the SDK thread is up for the whole run.
class SdkThreadEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { SdkThread::Init(); }
  void TearDown() override { SdkThread::Uninit(); }
};
// Registered while statics are initialised, which is before RUN_ALL_TESTS and so in time. gtest
// takes ownership and deletes the environment, so nothing here may.
[[maybe_unused]] ::testing::Environment* const sdk_env =
    ::testing::AddGlobalTestEnvironment(new SdkThreadEnvironment);

// The device factory of this test: screen and window capturers only.
class ScreenOnlyFactory : public CaptureDeviceFactory {
 public:
  std::unique_ptr<DeviceCapturer> CreateScreenCapturer(rtc::MessageThread* thread,
                                                       CaptureObserver* events,
                                                       const MvxConfigPtr& config) override {
    ++made;
    // The qualified name is needed: inside this member a plain CreateScreenCapturer would find the
    // member itself instead of the free function.
    return zuv::base::CreateScreenCapturer(thread, events, config);
  }
  std::atomic<int> made{0};
};

// Keeps just the newest decoded frame and a running count. The lock is there because frames arrive
// on a thread of the call while the test thread polls.
class LatestFrame : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_ = frame;
    ++count_;
  }
  // Returns a copy, so the caller examines it without the lock while newer frames replace the
  // stored one. Empty until the first frame.
  absl::optional<webrtc::VideoFrame> latest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  absl::optional<webrtc::VideoFrame> latest_;
  int count_ = 0;
};

// Converts the 2x2 block that holds (x, y) and returns its top left pixel. Rounding down to even
// coordinates lines the block up with one chroma sample: (81, 61) becomes (80, 60) with chroma
// (40, 30). The block must lie inside the frame.
Rgb RgbAt(const webrtc::VideoFrame& frame, int x, int y) {
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
  const int cx = x / 2 * 2;
  const int cy = y / 2 * 2;
  uint8_t argb[16];
  libyuv::I420ToARGB(i420->DataY() + cy * i420->StrideY() + cx, i420->StrideY(),
                     i420->DataU() + (cy / 2) * i420->StrideU() + cx / 2, i420->StrideU(),
                     i420->DataV() + (cy / 2) * i420->StrideV() + cx / 2, i420->StrideV(), argb, 8, 2, 2);
  // libyuv's ARGB is stored as B, G, R, A in memory, hence the reversed indices.
  return Rgb{argb[2], argb[1], argb[0]};
}

// Coding loses more than the colour conversion alone.
bool Near(Rgb a, Rgb b) {
  return vela::testing::RgbNear(a, b, 24);
}

std::string Text(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Four child windows filling `parent`'s quadrants, drawn by the server
// from their background colours.
class Quadrants {
 public:
  // The pixel value packs the colour as 0xRRGGBB, so {220, 30, 30} becomes 0xDC1E1E. Index i runs
  // row by row: in a 320x240 parent, i = 3 is placed at (160, 120).
  Quadrants(const std::string& display_name, XID parent, int width, int height, const Rgb colours[4]) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) return;
    for (int i = 0; i < 4; ++i) {
      const unsigned long pixel = (static_cast<unsigned long>(colours[i].r) << 16) |
                                  (static_cast<unsigned long>(colours[i].g) << 8) | colours[i].b;
      const ::Window child = XCreateSimpleWindow(display_, parent, (i % 2) * width / 2, (i / 2) * height / 2,
                                                 width / 2, height / 2, 0, 0, pixel);
      XMapWindow(display_, child);
    }
    // Waits until the server has handled the requests. Without it they could still sit in Xlib's
    // buffer when the constructor returns, and a grab could come too early.
    XSync(display_, 0);
  }
  // Closing the connection also destroys the child windows it created, so the object has to live
  // as long as the pattern is needed.
  ~Quadrants() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_ = nullptr;
};

using vela::testing::WaitUntil;

TEST(ScreenCapturerCallTest, ASharedWindowDecodesAtItsSizeWithItsPattern) {
  std::string why;
  auto rig = XvfbRig::Start({}, &why);
  ASSERT_TRUE(rig) << "Xvfb did not start: " << why;
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  const Rgb colours[4] = {{220, 30, 30}, {30, 200, 40}, {40, 60, 220}, {240, 240, 240}};
  // The window's own black is far from all four colours, so a quadrant that was not drawn cannot
  // pass for a match.
  const XID window = rig->CreateTestWindow(
      {.x = 60, .y = 40, .width = kWidth, .height = kHeight, .colour = {0, 0, 0}, .title = "shared window"});
  ASSERT_NE(window, 0u);
  Quadrants quadrants(rig->display_name(), window, kWidth, kHeight, colours);
  ASSERT_TRUE(quadrants.ok());
  // Samples (80, 60), the centre of the first quadrant, so a drawing problem shows up here and not
  // as a capture or coding failure later.
  const auto grabbed = rig->Grab(window, kWidth / 4, kHeight / 4, 1, 1);
  ASSERT_TRUE(grabbed);
  ASSERT_TRUE(Near(grabbed->At(0, 0), colours[0])) << "the server did not draw the quadrants";

  auto factory = std::make_shared<ScreenOnlyFactory>();
  // Has to come before Open, which makes the device through the factory.
  SetCaptureDeviceFactory(factory);
  MvxConfigPtr config = vela::media::CreateNewMvxConfig();
  auto capturer = std::make_unique<VideoCapturerImpl>(nullptr, config);
  ASSERT_EQ(capturer->Open(kCaptureTypeWindow, std::to_string(window)), 0);
  EXPECT_EQ(factory->made.load(), 1);
  ASSERT_EQ(capturer->Start(kWidth, kHeight, 15), 0);

  auto source = rtc::make_ref_counted<testing::CapturerSource>(capturer.get());
  vela::media::LoopbackCallConfig call_config;
  call_config.video_source = source;
  call_config.width = kWidth;
  call_config.height = kHeight;
  call_config.tone_capture = false;
  vela::media::LoopbackCall call(call_config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(20000)) << call.error();
  ASSERT_TRUE(WaitUntil([&] { return call.received_video_track() != nullptr; }, std::chrono::seconds(10)));
  LatestFrame far_end;
  call.received_video_track()->AddOrUpdateSink(&far_end, rtc::VideoSinkWants());

  // The far end keeps decoding the window at its size with its pattern.
  const auto matches = [&](const webrtc::VideoFrame& frame) {
    if (frame.width() != kWidth || frame.height() != kHeight) return false;
    for (int i = 0; i < 4; ++i) {
      // The centres of the quadrants, e.g. (240, 180) for i = 3, lie far from the borders, where
      // chroma subsampling and coding mix neighbouring colours.
      const int x = (i % 2) * kWidth / 2 + kWidth / 4;
      const int y = (i / 2) * kHeight / 2 + kHeight / 4;
      if (!Near(RgbAt(frame, x, y), colours[i])) return false;
    }
    return true;
  };
  const bool arrived = WaitUntil(
      [&] {
        absl::optional<webrtc::VideoFrame> frame = far_end.latest();
        // Ten frames show a running stream and not a single lucky picture. A mismatch is not
        // final: the newest frame is tried again until the time is up.
        return far_end.count() >= 10 && frame && matches(*frame);
      },
      std::chrono::seconds(20));
  absl::optional<webrtc::VideoFrame> last = far_end.latest();
  ASSERT_TRUE(last) << "nothing decoded";
  std::string seen = std::to_string(last->width()) + "x" + std::to_string(last->height());
  for (int i = 0; i < 4; ++i) {
    // Uses the frame's own size, not the expected one, so the sample points stay inside a frame of
    // the wrong size: 160x120 is read at (40, 30) first.
    seen += " " + Text(RgbAt(*last, (i % 2) * last->width() / 2 + last->width() / 4,
                             (i / 2) * last->height() / 2 + last->height() / 4));
  }
  EXPECT_TRUE(arrived) << "last decoded frame: " << seen;

  // Taken down from consumer to producer: the call ends before the capturer that feeds it goes
  // away. The factory is removed last, so that later tests do not get it.
  call.Stop();
  capturer->Stop();
  capturer->Close();
  capturer.reset();
  SetCaptureDeviceFactory(nullptr);
}

}  // namespace
}  // namespace zuv::base
