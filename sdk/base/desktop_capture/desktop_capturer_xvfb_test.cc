// The desktop capturers against a private Xvfb server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/desktop_capture/desktop_capture_test_util.h"
#include "sdk/base/desktop_capture/desktop_capturer.h"
#include "sdk/base/factory_media/media_helper_capturer_factory.h"
#include "testing/xvfb/xvfb_rig.h"
#include "third_party/libyuv/include/libyuv/convert.h"

namespace zuv::base {
namespace {

using test::FrameRecorder;
using test::LineRecorder;
using vela::testing::Rgb;
using vela::testing::XvfbOptions;
using vela::testing::XvfbRig;

// Returns null after recording the failure, so each caller has to test the result and leave.
// ADD_FAILURE is used because gtest's ASSERT macros only work in functions returning void.
std::unique_ptr<XvfbRig> StartRig() {
  std::string why;
  auto rig = XvfbRig::Start(XvfbOptions{}, &why);
  if (!rig) ADD_FAILURE() << "Xvfb did not start: " << why;
  return rig;
}

cricket::VideoFormat AnyXvfbFormat() {
  return cricket::VideoFormat(0, 0, 100000, cricket::FOURCC_I420);
}

// The I420 pixel at (x, y) back in RGB.
Rgb RgbAt(const webrtc::VideoFrame& frame, int x, int y) {
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
  // Rounding down to even lines the luma up with its chroma sample, which four pixels share.
  const int cx = x / 2 * 2;
  const int cy = y / 2 * 2;
  uint8_t argb[4 * 4];
  libyuv::I420ToARGB(i420->DataY() + cy * i420->StrideY() + cx, i420->StrideY(),
                     i420->DataU() + (cy / 2) * i420->StrideU() + cx / 2, i420->StrideU(),
                     i420->DataV() + (cy / 2) * i420->StrideV() + cx / 2, i420->StrideV(), argb, 8, 2, 2);
  // The bytes are in the order B, G, R, A, so red is at index 2.
  return Rgb{argb[2], argb[1], argb[0]};
}

// Colour conversion there and back loses a little.
bool Near(Rgb a, Rgb b) {
  return vela::testing::RgbNear(a, b, 12);
}

// Picks the window with the given title.
class TitleObserver : public WindowCaptureObserver {
 public:
  explicit TitleObserver(std::string title) : title_(std::move(title)) {}
  // Keeps the list, then returns the first match in map order, so the lowest id wins when two
  // windows share a title. Without a match the answer is 0.
  int64_t ChooseWindow(const std::map<int64_t, std::string>& windows) override {
    seen = windows;
    for (const auto& [id, title] : windows) {
      if (title == title_) return id;
    }
    return 0;
  }
  std::map<int64_t, std::string> seen;

 private:
  const std::string title_;
};

// Makes a capturer the way the factory does. The window list is read and the observer asked during
// this call, so test windows must exist before it.
std::unique_ptr<BasicDesktopCapturer> MakeThroughFactory(bool whole_screen,
                                                         const std::string& title,
                                                         TitleObserver** observer_out = nullptr) {
  std::unique_ptr<WindowCaptureObserver> observer = std::make_unique<TitleObserver>(title);
  // Taken before the factory moves the observer on. It stays valid only for a window capturer,
  // which keeps the observer; for a whole screen the observer dies when this function returns.
  if (observer_out) *observer_out = static_cast<TitleObserver*>(observer.get());
  MediaHelperCapturerFactory factory;
  std::unique_ptr<VideoCapturerBase> made = factory.CreateDesktopCapturer(whole_screen, observer, nullptr);
  EXPECT_EQ(observer == nullptr, !whole_screen) << "a window capturer takes the observer";
  // unique_ptr doesn't convert to a derived type by itself, so ownership is released and wrapped
  // again. A null result stays null for the caller to check.
  return std::unique_ptr<BasicDesktopCapturer>(static_cast<BasicDesktopCapturer*>(made.release()));
}

// Works on the render times stamped on the frames, so a delay in waking the test thread doesn't
// count.
std::vector<int64_t> ArrivalGaps(const std::vector<webrtc::VideoFrame>& frames) {
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < frames.size(); ++i) gaps.push_back(frames[i].render_time_ms() - frames[i - 1].render_time_ms());
  return gaps;
}

// Takes a copy to sort. An even count gives the upper middle, so 33, 34, 40, 90 gives 40. Empty
// input gives -1, which fails any positive lower bound.
int64_t Median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

TEST(DesktopCaptureXvfbTest, WindowCapturerListsCapturesAndEvensTheTestWindow) {
  auto rig = StartRig();
  if (!rig) return;
  const Rgb red{200, 30, 40};
  // The odd 401x301 size makes the cut to 400x300 visible.
  ASSERT_NE(rig->CreateTestWindow({.x = 60, .y = 40, .width = 401, .height = 301, .colour = red, .title = "vela 401"}),
            0u);
  // A second window, so that the title has to decide which one is captured.
  ASSERT_NE(rig->CreateTestWindow({.x = 700, .y = 300, .width = 200, .height = 100, .colour = {0, 0, 220},
                                   .title = "other"}),
            0u);
  TitleObserver* observer = nullptr;
  std::unique_ptr<BasicDesktopCapturer> capturer = MakeThroughFactory(false, "vela 401", &observer);
  ASSERT_TRUE(capturer);
  EXPECT_TRUE(capturer->IsScreencast());
  EXPECT_EQ(observer->seen.size(), 2u);
  std::map<int64_t, std::string> windows;
  ASSERT_TRUE(capturer->GetWindowList(&windows));
  EXPECT_EQ(std::count_if(windows.begin(), windows.end(), [](const auto& w) { return w.second == "vela 401"; }), 1);

  FrameRecorder sink;
  capturer->AddOrUpdateSink(&sink, {});
  ASSERT_TRUE(capturer->Start(AnyXvfbFormat()));
  ASSERT_TRUE(sink.WaitFor(12));
  capturer->Stop();
  const std::vector<webrtc::VideoFrame> frames = sink.frames();
  for (const webrtc::VideoFrame& frame : frames) {
    ASSERT_EQ(frame.width(), 400);
    ASSERT_EQ(frame.height(), 300);
  }
  // Two points near opposite corners and one at the centre of the 400x300 picture.
  for (auto [x, y] : {std::pair{2, 2}, {200, 150}, {396, 296}}) {
    EXPECT_TRUE(Near(RgbAt(frames.back(), x, y), red)) << x << "," << y;
  }
  // About 30 frames a second.
  const int64_t median = Median(ArrivalGaps(frames));
  EXPECT_GE(median, 28);
  EXPECT_LE(median, 50);
}

TEST(DesktopCaptureXvfbTest, ScreenCapturerShowsTheTestWindowAtItsPlaceEvery166Ms) {
  auto rig = StartRig();
  if (!rig) return;
  const Rgb green{20, 180, 60};
  ASSERT_NE(rig->CreateTestWindow({.x = 300, .y = 200, .width = 320, .height = 240, .colour = green, .title = "green"}),
            0u);
  std::unique_ptr<BasicDesktopCapturer> capturer = MakeThroughFactory(true, "");
  ASSERT_TRUE(capturer);
  EXPECT_FALSE(capturer->IsScreencast());
  FrameRecorder sink;
  capturer->AddOrUpdateSink(&sink, {});
  ASSERT_TRUE(capturer->Start(AnyXvfbFormat()));
  ASSERT_TRUE(sink.WaitFor(5));
  capturer->Stop();
  const std::vector<webrtc::VideoFrame> frames = sink.frames();
  const webrtc::VideoFrame& last = frames.back();
  // The size of the screen that the rig's default options give.
  ASSERT_EQ(last.width(), 1280);
  ASSERT_EQ(last.height(), 720);
  // The window's centre: 300 + 320 / 2 = 460 and 200 + 240 / 2 = 320. The next point lies 2 pixels
  // inside its top left corner, so a picture shifted by a few pixels fails.
  EXPECT_TRUE(Near(RgbAt(last, 460, 320), green));
  EXPECT_TRUE(Near(RgbAt(last, 302, 202), green));
  // Outside the window: what the server shows there.
  const auto outside = rig->Grab(0, 100, 100, 1, 1);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(Near(RgbAt(last, 100, 100), outside->At(0, 0)));
  std::vector<int64_t> gaps = ArrivalGaps(frames);
  // Five frames give at least four gaps, so there is one to erase.
  gaps.erase(gaps.begin());  // the first two come back to back
  for (int64_t gap : gaps) {
    EXPECT_GE(gap, 155);
    EXPECT_LE(gap, 260);
  }
}

TEST(DesktopCaptureXvfbTest, StopThenStartCapturesAgain) {
  auto rig = StartRig();
  if (!rig) return;
  // Needed by the window round, which finds it by its title.
  ASSERT_NE(rig->CreateTestWindow({.x = 0, .y = 0, .width = 160, .height = 120, .colour = {9, 9, 200}, .title = "w"}),
            0u);
  for (bool whole_screen : {true, false}) {
    SCOPED_TRACE(whole_screen ? "screen" : "window");
    std::unique_ptr<BasicDesktopCapturer> capturer = MakeThroughFactory(whole_screen, "w");
    FrameRecorder sink;
    capturer->AddOrUpdateSink(&sink, {});
    ASSERT_TRUE(capturer->Start(AnyXvfbFormat()));
    ASSERT_TRUE(sink.WaitFor(2));
    capturer->Stop();
    EXPECT_FALSE(capturer->IsCapturing());
    const size_t stopped_at = sink.count();
    // Longer than the screen interval of about 166 ms, so a capturer still running would deliver
    // at least one more frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink.count(), stopped_at);
    ASSERT_TRUE(capturer->Start(AnyXvfbFormat()));
    // The sink counts on over both runs, so two new frames are added to the count at the stop.
    EXPECT_TRUE(sink.WaitFor(stopped_at + 2));
    // The sink is destroyed before the capturer at the end of the round, so deliveries have to end
    // here.
    capturer->Stop();
  }
}

// Without an X server the capturers are made, and refuse to start.
TEST(DesktopCaptureXvfbTest, NoDisplayStartAnswersFailed) {
  const char* saved = getenv("DISPLAY");
  // Copied, as the pointer from getenv may no longer hold once the environment changes.
  const std::string saved_value = saved ? saved : "";
  unsetenv("DISPLAY");
  for (bool whole_screen : {true, false}) {
    LineRecorder lines;
    std::unique_ptr<BasicDesktopCapturer> capturer = MakeThroughFactory(whole_screen, "any");
    ASSERT_TRUE(capturer);
    EXPECT_EQ(capturer->StartCapture(AnyXvfbFormat()), kDesktopCaptureFailed);
    EXPECT_EQ(capturer->capture_state(), CS_FAILED);
    EXPECT_EQ(lines.Count("Desktop capturer creation failed, not able to start it"), 1u);
  }
  // Put back only if it was set, so that later tests in this process find the environment as it
  // was.
  if (saved) setenv("DISPLAY", saved_value.c_str(), 1);
}

// A screen and a window capturer made with a registry are reported there:
// one source for the registry, one "stats" event each; without a display
// no capturer is made and nothing is reported.
TEST(DesktopCaptureXvfbTest, CapturersMadeWithARegistryAreReported) {
  auto rig = StartRig();
  if (!rig) return;
  auto registry = std::make_shared<vela::media::WebrtcStatistics>();
  // Made after the rig has started, because the default options connect to the X server that is
  // running at that moment.
  const webrtc::DesktopCaptureOptions options = webrtc::DesktopCaptureOptions::CreateDefault();
  {
    BasicScreenCapturer screen(options, nullptr, {}, registry);
    BasicWindowCapturer window(options, nullptr, nullptr, {}, registry);
  }
  // Read after both capturers are destroyed: their reports live on in the registry, under one
  // source for the two.
  EXPECT_EQ(registry->SourceCount("screen_capture"), 1u);
  const std::vector<vela::media::StatsEvent> events = vela::media::CollectEvents(*registry, "screen_capture", "shared");
  ASSERT_EQ(events.size(), 2u);
  for (const vela::media::StatsEvent& e : events) {
    // Neither capturer was started, and both report the type "unknown".
    EXPECT_EQ(const_cast<Json::Value&>(e.attributes)["attr_screen_capture_type"].asString(), "unknown");
  }
  webrtc::DesktopCaptureOptions no_display;  // no X connection
  BasicScreenCapturer none(no_display, nullptr, {}, registry);
  // The collection above already took the two earlier events, so an empty result speaks for this
  // capturer alone.
  EXPECT_TRUE(vela::media::CollectEvents(*registry, "screen_capture", "shared").empty());
}

}  // namespace
}  // namespace zuv::base
