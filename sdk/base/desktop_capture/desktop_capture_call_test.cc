// A loopback call whose caller sends the screen of a private Xvfb server
// through BasicScreenCapturer: the callee sees the test window's colour at
// the window's place.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "media_engine/pc/loopback_call.h"
#include "sdk/base/desktop_capture/desktop_capturer.h"
#include "sdk/base/factory/pc_media_objects.h"
#include "testing/xvfb/xvfb_rig.h"
#include "third_party/libyuv/include/libyuv/convert_argb.h"

namespace zuv::base {
namespace {

using vela::testing::Rgb;
using vela::testing::XvfbRig;

// Keeps the latest decoded frame.
class LatestFrame : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_ = frame;
    ++count_;
    cv_.notify_all();
  }
  absl::optional<webrtc::VideoFrame> WaitFor(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return count_ >= count; })) return absl::nullopt;
    return latest_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  absl::optional<webrtc::VideoFrame> latest_;
  int count_ = 0;
};

// The colour at a point given as a fraction of the frame's size.
Rgb RgbAtFraction(const webrtc::VideoFrame& frame, double fx, double fy) {
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
  const int x = static_cast<int>(fx * i420->width()) & ~1;
  const int y = static_cast<int>(fy * i420->height()) & ~1;
  uint8_t argb[16];
  libyuv::I420ToARGB(i420->DataY() + y * i420->StrideY() + x, i420->StrideY(),
                     i420->DataU() + (y / 2) * i420->StrideU() + x / 2, i420->StrideU(),
                     i420->DataV() + (y / 2) * i420->StrideV() + x / 2, i420->StrideV(), argb, 8, 2, 2);
  return Rgb{argb[2], argb[1], argb[0]};
}

TEST(DesktopCaptureCallTest, FarEndShowsTheTestWindowAtItsPlace) {
  std::string why;
  auto rig = XvfbRig::Start({}, &why);
  ASSERT_TRUE(rig) << "Xvfb did not start: " << why;
  const Rgb window_colour{30, 200, 40};
  // The middle quarter of the 1280x720 screen.
  ASSERT_NE(rig->CreateTestWindow(
                {.x = 320, .y = 180, .width = 640, .height = 360, .colour = window_colour, .title = "shared"}),
            0u);
  const auto background = rig->Grab(0, 40, 40, 1, 1);
  ASSERT_TRUE(background);

  webrtc::DesktopCaptureOptions options;
  options.set_x_display(webrtc::SharedXDisplay::Create(rig->display_name()));
  auto capturer = std::make_unique<BasicScreenCapturer>(options, nullptr);
  capturer->Init();
  rtc::scoped_refptr<CapturerTrackSource> source = CapturerTrackSource::Create(std::move(capturer), nullptr);
  ASSERT_TRUE(source);

  vela::media::LoopbackCallConfig config;
  config.video_source = source;
  config.tone_capture = false;
  vela::media::LoopbackCall call(config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(20000)) << call.error();
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
  for (int i = 0; i < 200 && !(track = call.received_video_track()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(track);
  LatestFrame far_end;  // outlives the track's sink registration
  track->AddOrUpdateSink(&far_end, {});
  // A few frames in, so that the picture has settled after the key frame.
  const absl::optional<webrtc::VideoFrame> frame = far_end.WaitFor(6, std::chrono::seconds(20));
  track->RemoveSink(&far_end);
  // The proxy releases on the callee's threads, which Stop ends.
  track = nullptr;
  call.Stop();
  ASSERT_TRUE(frame);
  // The encoder may send it smaller: the places are fractions of the screen.
  EXPECT_EQ(frame->width() * 720, frame->height() * 1280);
  for (auto [fx, fy] : {std::pair{0.5, 0.5}, {0.3, 0.3}, {0.7, 0.7}}) {
    const Rgb seen = RgbAtFraction(*frame, fx, fy);
    EXPECT_TRUE(vela::testing::RgbNear(seen, window_colour, 24))
        << fx << "," << fy << ": " << int{seen.r} << "," << int{seen.g} << "," << int{seen.b};
  }
  for (auto [fx, fy] : {std::pair{0.05, 0.05}, {0.95, 0.9}}) {
    const Rgb seen = RgbAtFraction(*frame, fx, fy);
    EXPECT_TRUE(vela::testing::RgbNear(seen, background->At(0, 0), 24))
        << fx << "," << fy << ": " << int{seen.r} << "," << int{seen.g} << "," << int{seen.b};
  }
}

}  // namespace
}  // namespace zuv::base
