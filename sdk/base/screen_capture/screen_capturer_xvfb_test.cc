// ScreenCapturerImpl over the release's X11 capture of a private Xvfb
// server, with the window-manager atoms interned and without them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/desktop_capture/desktop_capture_test_util.h"
#include "sdk/base/desktop_capture/x11_capture_helper.h"
#include "sdk/base/screen_capture/screen_capturer.h"
#include "testing/xvfb/xvfb_rig.h"
#include "third_party/libyuv/include/libyuv/convert_argb.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#undef Bool
#undef None
#undef Status
#undef Success

namespace zuv::base {
namespace {

using test::LineRecorder;
using vela::testing::Rgb;
using vela::testing::XvfbOptions;
using vela::testing::XvfbRig;
using namespace std::chrono_literals;

class FrameKeeper : public CaptureFrameSink {
 public:
  void OnFrame(const VideoCaptureFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_ = frame;
    ++count_;
    cv_.notify_all();
  }
  // The latest frame once `count` have arrived.
  std::optional<VideoCaptureFrame> WaitFor(int count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return count_ >= count; })) return std::nullopt;
    return latest_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  VideoCaptureFrame latest_;
  int count_ = 0;
};

class EventLog : public CaptureObserver {
 public:
  void OnCaptureError(int code, int64_t detail, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(code);
  }
  void SetCaptureType(const std::string&) override {}
  std::vector<int> codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> codes_;
};

// The colour of the 2x2 block at (x, y) of a delivered I420 frame.
Rgb RgbAt(const VideoCaptureFrame& frame, int x, int y) {
  const webrtc::I420BufferInterface* i420 = frame.holder->buffer()->GetI420();
  const int cx = x / 2 * 2;
  const int cy = y / 2 * 2;
  uint8_t argb[16];
  libyuv::I420ToARGB(i420->DataY() + cy * i420->StrideY() + cx, i420->StrideY(),
                     i420->DataU() + (cy / 2) * i420->StrideU() + cx / 2, i420->StrideU(),
                     i420->DataV() + (cy / 2) * i420->StrideV() + cx / 2, i420->StrideV(), argb, 8, 2, 2);
  return Rgb{argb[2], argb[1], argb[0]};
}

::testing::AssertionResult Near(Rgb actual, Rgb expected) {
  if (vela::testing::RgbNear(actual, expected, 12)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << int(actual.r) << "," << int(actual.g) << "," << int(actual.b)
                                       << ") want (" << int(expected.r) << "," << int(expected.g) << ","
                                       << int(expected.b) << ")";
}

class ScreenCapturerXvfbTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    XvfbOptions options;
    options.width = 1365;  // odd: chroma rows of 683 bytes
    options.height = 768;
    options.intern_wm_atoms = GetParam();
    std::string why;
    rig_ = XvfbRig::Start(options, &why);
    ASSERT_TRUE(rig_) << "Xvfb did not start: " << why;
    if (!GetParam()) {
      ASSERT_EQ(rig_->InternAtom("WM_STATE", false), 0u);
    }
    thread_ = rtc::MessageThread::Create();
    thread_->SetName("capture_thread_test");
    thread_->Start();
  }
  void TearDown() override {
    capturer_.reset();
    if (thread_) thread_->Stop();
    if (rig_) rig_->Stop();
  }

  ScreenCapturerImpl& Make() {
    capturer_ = std::make_unique<ScreenCapturerImpl>(thread_.get(), &events_, config_);
    capturer_->AddOrUpdateSink(&sink_, SinkSetting{});
    return *capturer_;
  }

  // Opens `capturer` on `type` and `id`, waits for a frame, stops and closes.
  void CaptureOnce(ScreenCapturerImpl& capturer, int type, const std::string& id) {
    ASSERT_EQ(capturer.Open(type, id), 0);
    const int before = sink_.count();
    ASSERT_EQ(capturer.Start(64, 64, 100), 0);
    ASSERT_TRUE(sink_.WaitFor(before + 1));
    capturer.Stop();
    capturer.Close();
  }

  // The id of the (one) screen as the release lists it.
  std::string ScreenId() {
    auto capturer = x11::CreateScreenCapturer(webrtc::DesktopCaptureOptions::CreateDefault());
    webrtc::DesktopCapturer::SourceList sources;
    if (!capturer || !capturer->GetSourceList(&sources) || sources.empty()) return "";
    return std::to_string(static_cast<uint64_t>(sources.front().id));
  }

  std::unique_ptr<XvfbRig> rig_;
  std::unique_ptr<rtc::MessageThread> thread_;
  MvxConfigPtr config_ = std::make_shared<vela::media::MvxConfig>();
  EventLog events_;
  FrameKeeper sink_;
  std::unique_ptr<ScreenCapturerImpl> capturer_;
};

TEST_P(ScreenCapturerXvfbTest, CapturesAWindowAndAgainAfterStop) {
  const Rgb colour{200, 30, 40};
  const XID window =
      rig_->CreateTestWindow({.x = 100, .y = 50, .width = 320, .height = 240, .colour = colour, .title = "shared"});
  ASSERT_NE(window, 0u);
  ScreenCapturerImpl& capturer = Make();
  ASSERT_EQ(capturer.Open(kCaptureTypeWindow, std::to_string(window)), 0);
  ASSERT_EQ(capturer.Start(320, 240, 30), 0);
  std::optional<VideoCaptureFrame> frame = sink_.WaitFor(3);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 320);
  EXPECT_EQ(frame->height, 240);
  EXPECT_TRUE(Near(RgbAt(*frame, 160, 120), colour));
  EXPECT_TRUE(Near(RgbAt(*frame, 2, 2), colour));
  capturer.Stop();

  // Resized after the stop: the second run captures the new size.
  rig_->MoveResizeWindow(window, 100, 50, 160, 120);
  const int before = sink_.count();
  ASSERT_EQ(capturer.Start(160, 120, 30), 0);
  frame = sink_.WaitFor(before + 3);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 160);
  EXPECT_EQ(frame->height, 120);
  EXPECT_TRUE(Near(RgbAt(*frame, 80, 60), colour));
  capturer.Close();
  EXPECT_EQ(events_.codes(), std::vector<int>{kScreenCaptureStartSucceed});
}

TEST_P(ScreenCapturerXvfbTest, CapturesTheScreenWithTheWindowAtItsPlace) {
  const Rgb colour{30, 200, 40};
  ASSERT_NE(rig_->CreateTestWindow({.x = 40, .y = 30, .width = 200, .height = 100, .colour = colour, .title = "w"}),
            0u);
  const auto background = rig_->Grab(0, 1000, 700, 1, 1);
  ASSERT_TRUE(background);
  const std::string id = ScreenId();
  ASSERT_FALSE(id.empty());
  ScreenCapturerImpl& capturer = Make();
  ASSERT_EQ(capturer.Open(kCaptureTypeScreen, id), 0);
  ASSERT_EQ(capturer.Start(1365, 768, 10), 0);
  std::optional<VideoCaptureFrame> frame = sink_.WaitFor(2);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1365);
  EXPECT_EQ(frame->height, 768);
  const webrtc::I420BufferInterface* i420 = frame->holder->buffer()->GetI420();
  EXPECT_EQ(i420->StrideU(), 683);
  EXPECT_EQ(i420->StrideV(), 683);
  EXPECT_EQ(i420->DataU(), frame->data + 1365 * 768);
  EXPECT_TRUE(Near(RgbAt(*frame, 140, 80), colour));
  EXPECT_TRUE(Near(RgbAt(*frame, 1000, 700), background->At(0, 0)));
  // The last (odd) column of the screen is converted too.
  EXPECT_TRUE(Near(RgbAt(*frame, 1364, 700), background->At(0, 0)));
}

// The cursor is composed into the picture only when the options want it.
TEST_P(ScreenCapturerXvfbTest, CursorIsDrawnOnlyWhenWanted) {
  const std::string id = ScreenId();
  ASSERT_FALSE(id.empty());
  int pointer_x = 0;
  int pointer_y = 0;
  {
    std::lock_guard<std::mutex> lock(rig_->lock());
    ::Window root = 0, child = 0;
    int win_x = 0, win_y = 0;
    unsigned int mask = 0;
    ASSERT_TRUE(XQueryPointer(rig_->display(), rig_->root(), &root, &child, &pointer_x, &pointer_y, &win_x, &win_y,
                              &mask));
  }
  const auto background = rig_->Grab(0, pointer_x - 12, pointer_y - 12, 24, 24);
  ASSERT_TRUE(background);
  for (uint8_t cursor : {1, 0}) {
    SCOPED_TRACE(cursor ? "cursor" : "no cursor");
    ScreenCapturerImpl& capturer = Make();
    ScreenCaptureOptions options;
    options.cursor = cursor;
    capturer.SetCaptureOptions(&options);
    ASSERT_EQ(capturer.Open(kCaptureTypeScreen, id), 0);
    const int before = sink_.count();
    ASSERT_EQ(capturer.Start(1365, 768, 30), 0);
    std::optional<VideoCaptureFrame> frame = sink_.WaitFor(before + 2);
    ASSERT_TRUE(frame);
    capturer.Close();
    // Blocks of the picture around the pointer that differ from the screen.
    int changed = 0;
    for (int y = 0; y < 24; y += 2) {
      for (int x = 0; x < 24; x += 2) {
        changed += !vela::testing::RgbNear(RgbAt(*frame, pointer_x - 12 + x, pointer_y - 12 + y),
                                           background->At(x, y), 40);
      }
    }
    if (cursor) {
      EXPECT_GT(changed, 0);
    } else {
      EXPECT_EQ(changed, 0);
    }
    capturer_.reset();
  }
}

size_t EntriesOf(const char* dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

// Open, start, stop and close over and over: no thread, no X connection
// and no descriptor is left behind. The one connection the process keeps
// (x11::KeepExtensionListAlive, made by the first capturer) is made before
// the count.
TEST_P(ScreenCapturerXvfbTest, CyclesLeaveNoThreadOrDescriptor) {
  const XID window = rig_->CreateTestWindow({.width = 64, .height = 64, .colour = {9, 99, 199}, .title = "cycle"});
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(x11::KeepExtensionListAlive(rig_->display()));
  const size_t threads = EntriesOf("/proc/self/task");
  const size_t descriptors = EntriesOf("/proc/self/fd");
  ScreenCapturerImpl& capturer = Make();
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_NO_FATAL_FAILURE(CaptureOnce(capturer, kCaptureTypeWindow, std::to_string(window)));
  }
  capturer_.reset();
  EXPECT_EQ(EntriesOf("/proc/self/task"), threads);
  EXPECT_EQ(EntriesOf("/proc/self/fd"), descriptors);
}

// Sources listed on another thread, as the engine lists them for the
// application, while capturers of the screen and of a window open, capture,
// stop and close: a display the lister closes may be the last one using an
// X extension just as a capture display makes its first extension call.
// The process lives through it and every run delivers.
TEST_P(ScreenCapturerXvfbTest, CapturersCycleWhileAnotherThreadListsSources) {
  const XID window = rig_->CreateTestWindow({.width = 64, .height = 64, .colour = {9, 99, 199}, .title = "cycle"});
  ASSERT_NE(window, 0u);
  const std::string screen = ScreenId();
  ASSERT_FALSE(screen.empty());
  std::atomic<bool> done{false};
  std::atomic<int> listings{0};
  std::thread lister([&] {
    while (!done.load()) {
      const webrtc::DesktopCaptureOptions options = webrtc::DesktopCaptureOptions::CreateDefault();
      for (auto make : {&x11::CreateScreenCapturer, &x11::CreateWindowCapturer}) {
        std::unique_ptr<webrtc::DesktopCapturer> capturer = make(options);
        webrtc::DesktopCapturer::SourceList sources;
        if (capturer && capturer->GetSourceList(&sources) && !sources.empty()) ++listings;
      }
    }
  });
  struct StopLister {
    std::atomic<bool>& done;
    std::thread& lister;
    ~StopLister() {
      done = true;
      lister.join();
    }
  } stop{done, lister};
  for (int cycle = 0; cycle < 150; ++cycle) {
    SCOPED_TRACE(cycle);
    const bool of_window = cycle % 2 == 1;
    ASSERT_NO_FATAL_FAILURE(CaptureOnce(Make(), of_window ? kCaptureTypeWindow : kCaptureTypeScreen,
                                        of_window ? std::to_string(window) : screen));
    capturer_.reset();
  }
  EXPECT_GT(listings.load(), 0);
}

// Ids that name nothing on the server: Open fails, nothing is captured.
TEST_P(ScreenCapturerXvfbTest, IdsThatNameNothingAreRefused) {
  LineRecorder lines;
  struct Case {
    int type;
    const char* id;
  };
  const Case cases[] = {{kCaptureTypeWindow, "12345"}, {kCaptureTypeWindow, "abc"}, {kCaptureTypeScreen, "abc"},
                        {kCaptureTypeScreen, "424242"}, {kCaptureTypeWindow, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.id);
    ScreenCapturerImpl& capturer = Make();
    EXPECT_EQ(capturer.Open(c.type, c.id), -1);
    EXPECT_FALSE(capturer.IsOpened());
    EXPECT_EQ(capturer.Start(640, 480, 30), -1);
  }
  EXPECT_EQ(sink_.count(), 0);
  EXPECT_EQ(lines.Count("select window source failed, screen_id=12345"), 1u);
}

// The window goes away while captured: each tick logs a failed capture,
// nothing crashes, and the capturer still stops and closes.
TEST_P(ScreenCapturerXvfbTest, AVanishedWindowGivesFailedCaptures) {
  const XID window = rig_->CreateTestWindow({.width = 64, .height = 64, .colour = {1, 2, 3}, .title = "gone"});
  ASSERT_NE(window, 0u);
  LineRecorder lines;
  ScreenCapturerImpl& capturer = Make();
  ASSERT_EQ(capturer.Open(kCaptureTypeWindow, std::to_string(window)), 0);
  ASSERT_EQ(capturer.Start(64, 64, 50), 0);
  ASSERT_TRUE(sink_.WaitFor(1));
  rig_->DestroyWindow(window);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (lines.Count("Failed to capture one screen frame, result=") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(lines.Count("Failed to capture one screen frame, result="), 3u);
  EXPECT_TRUE(capturer.IsCapturing());
  capturer.Close();
  EXPECT_FALSE(capturer.IsOpened());
}

// Every desktop capturer the capturer makes is reported in its owner's
// registry: one ("screen_capture", "shared") entry for the registry, one
// "stats" event per capturer made, nothing more once collected.
TEST_P(ScreenCapturerXvfbTest, EachCapturerMadeIsReportedInTheOwnersRegistry) {
  const XID window =
      rig_->CreateTestWindow({.x = 10, .y = 10, .width = 64, .height = 48, .colour = {9, 9, 9}, .title = "w"});
  ASSERT_NE(window, 0u);
  const std::string screen = ScreenId();
  ASSERT_FALSE(screen.empty());
  auto registry = std::make_shared<vela::media::WebrtcStatistics>();
  for (const auto& [type, id] : {std::pair<int, std::string>{kCaptureTypeScreen, screen},
                                 std::pair<int, std::string>{kCaptureTypeWindow, std::to_string(window)}}) {
    ScreenCapturerImpl& capturer = Make();
    capturer.SetStatisticsRegistry(registry);
    ASSERT_EQ(capturer.Open(type, id), 0);
    capturer.Close();
  }
  EXPECT_EQ(registry->SourceCount("screen_capture"), 1u);
  const std::vector<vela::media::StatsEvent> events = vela::media::CollectEvents(*registry, "screen_capture", "shared");
  ASSERT_EQ(events.size(), 2u);
  for (const vela::media::StatsEvent& e : events) {
    EXPECT_EQ(e.event, "stats");
    EXPECT_EQ(const_cast<Json::Value&>(e.attributes)["attr_screen_capture_type"].asString(), "unknown");
  }
  EXPECT_TRUE(vela::media::CollectEvents(*registry, "screen_capture", "shared").empty());
  // A capturer without a registry reports nowhere.
  ScreenCapturerImpl& alone = Make();
  ASSERT_EQ(alone.Open(kCaptureTypeScreen, screen), 0);
  alone.Close();
  EXPECT_TRUE(vela::media::CollectEvents(*registry, "screen_capture", "shared").empty());
}

INSTANTIATE_TEST_SUITE_P(Atoms, ScreenCapturerXvfbTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("WithWmAtoms") : std::string("WithoutWmAtoms");
});

}  // namespace
}  // namespace zuv::base
