/*
 * Drives the screen and window capturers with a scripted desktop capturer and checks the frames,
 * log lines, capture times and states that come out. A maker function answers each capture by its
 * index, the capturer converts the result to I420 on its own thread and hands it to a sink, and
 * the test thread waits for a count of frames or captures. The usual order is Make (which runs
 * Init), AddOrUpdateSink, StartCapture, a wait, Stop, then the checks. Counters are read through a
 * raw pointer to the script, which the capturer owns. Most tests shorten the intervals with Fast,
 * while the pacing tests keep the default ones.
 */
#include "sdk/base/desktop_capture/desktop_capturer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "sdk/base/desktop_capture/desktop_capture_test_util.h"
#include "third_party/libyuv/include/libyuv/convert.h"

namespace zuv::base {
namespace {

using test::Bgra;
using test::FrameRecorder;
using test::LineRecorder;
using test::ScriptedDesktopCapturer;
using test::SolidFrame;
using Shot = ScriptedDesktopCapturer::Shot;
using Result = webrtc::DesktopCapturer::Result;

// Blue comes first, so kRed is 200 red, 30 green, 40 blue. The two colours are far apart in I420,
// with V about 202 for kRed and 101 for kBlue, so a tolerance of 2 can't mix them up.
constexpr Bgra kRed{40, 30, 200};
constexpr Bgra kBlue{200, 60, 20};

// The I420 values libyuv gives a solid colour.
struct Yuv {
  int y, u, v;
};
// Lets libyuv do the sum, so the expected values follow its own coefficients and rounding. A 2x2
// block is the smallest that fills one whole chroma sample: four Y values, one U and one V.
Yuv ExpectedYuv(Bgra colour) {
  uint8_t argb[2 * 2 * 4];
  for (int i = 0; i < 4; ++i) {
    // libyuv's ARGB lies in memory as B, G, R, A. Pixel 1 takes bytes 4 to 7, and a row of two
    // pixels is 8 bytes, the stride given below.
    argb[4 * i] = colour.b;
    argb[4 * i + 1] = colour.g;
    argb[4 * i + 2] = colour.r;
    argb[4 * i + 3] = colour.a;
  }
  uint8_t y[4], u[1], v[1];
  libyuv::ARGBToI420(argb, 8, y, 2, u, 1, v, 1, 2, 2);
  return {y[0], u[0], v[0]};
}

// Gives the same picture for each capture, whatever its index. The arguments are copied into the
// lambda because it is run later on, when this call is long over.
ScriptedDesktopCapturer::FrameMaker Solid(int width, int height, Bgra colour) {
  return [=](int) { return Shot{Result::SUCCESS, SolidFrame(width, height, colour)}; };
}

// Equal to the format announced at Init. Its size of 0x0 doesn't shape the output: frames take
// their size from what was captured.
cricket::VideoFormat AnyFormat() {
  return cricket::VideoFormat(0, 0, 100000, cricket::FOURCC_I420);
}

// The capturer owns the scripted one, so desktop dangles once capturer is reset or destroyed.
struct Captured {
  std::unique_ptr<BasicDesktopCapturer> capturer;
  ScriptedDesktopCapturer* desktop = nullptr;
};

// A started capturer over a scripted desktop capturer; windows get a
// chooser that picks window 7.
class PickSeven : public WindowSourceChooser {
 public:
  // Keeps the offered list for later checks and answers 7 whether or not the list holds it.
  void ChooseWindow(const std::map<int64_t, std::string>& windows, int64_t* id) override {
    seen = windows;
    *id = 7;
  }
  std::map<int64_t, std::string> seen;
};

// Builds either capturer over the given maker and leaves StartCapture to the test, so that sinks
// can be added first. Timing left out means the default intervals.
Captured Make(bool window, ScriptedDesktopCapturer::FrameMaker maker, DesktopCaptureTiming timing = {}) {
  auto desktop = std::make_unique<ScriptedDesktopCapturer>(std::move(maker));
  // Filled in before Init, which reads the window list and offers it to the chooser.
  desktop->windows_ = {{7, "seven"}};
  Captured made;
  // Taken before the move below empties the unique_ptr.
  made.desktop = desktop.get();
  if (window) {
    made.capturer = std::make_unique<BasicWindowCapturer>(std::move(desktop), std::make_unique<PickSeven>(), nullptr,
                                                          timing);
  } else {
    made.capturer = std::make_unique<BasicScreenCapturer>(std::move(desktop), nullptr, timing);
  }
  // For a window capturer this also selects window 7, so captures can begin as soon as the thread
  // runs.
  made.capturer->Init();
  return made;
}

// Cuts the waits to a few milliseconds, against gaps of about 166 ms for screens and 33 ms for
// windows by default.
DesktopCaptureTiming Fast() {
  DesktopCaptureTiming timing;
  timing.screen_interval_ms = 5;
  timing.window_interval_ms = 5;
  timing.window_idle_ms = 2;
  return timing;
}

// ---- Conversion --------------------------------------------------------------------------

struct SizeCase {
  bool window;
  int width, height;
  // Bytes from one row to the next. The padded case has 641 * 4 = 2564 bytes of pixels and 64 more
  // per row, so a conversion that took rows as packed would slant the picture.
  int stride;  // 0: packed
  // Windows lose the last column or row of an odd side, so 401x301 becomes 400x300 and 3x2 becomes
  // 2x2. Screens keep odd sides.
  int out_width, out_height;
};

class DesktopConversionTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DesktopConversionTest, DeliversI420OfTheCapturedColourAtTheExpectedSize) {
  const SizeCase c = GetParam();
  // The maker holds c by reference. c is declared first and so is destroyed after the capturer
  // that runs the maker.
  Captured made = Make(c.window, [&](int) {
    return Shot{Result::SUCCESS, SolidFrame(c.width, c.height, kRed, c.stride)};
  }, Fast());
  FrameRecorder sink;
  made.capturer->AddOrUpdateSink(&sink, {});
  ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
  ASSERT_TRUE(sink.WaitFor(1));
  made.capturer->Stop();

  const webrtc::VideoFrame frame = sink.frames().front();
  EXPECT_EQ(frame.width(), c.out_width);
  EXPECT_EQ(frame.height(), c.out_height);
  EXPECT_EQ(frame.rotation(), webrtc::kVideoRotation_0);
  EXPECT_EQ(frame.timestamp(), 0u);
  // The render time is on the rtc::TimeMillis clock. The 5 s margin only has to tell that clock
  // from another, and leaves room for a slow machine.
  EXPECT_NEAR(frame.render_time_ms(), rtc::TimeMillis(), 5000);
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
  // The output rows are packed, and chroma rounds up: a width of 5 needs (5 + 1) / 2 = 3 samples
  // per row.
  EXPECT_EQ(i420->StrideY(), c.out_width);
  EXPECT_EQ(i420->StrideU(), (c.out_width + 1) / 2);
  EXPECT_EQ(i420->StrideV(), (c.out_width + 1) / 2);
  const Yuv want = ExpectedYuv(kRed);
  // Corners and the last row and column, chroma included.
  for (auto [x, y] : {std::pair{0, 0}, {c.out_width - 1, 0}, {0, c.out_height - 1}, {c.out_width - 1, c.out_height - 1}}) {
    SCOPED_TRACE(::testing::Message() << "x=" << x << " y=" << y);
    EXPECT_NEAR(i420->DataY()[y * i420->StrideY() + x], want.y, 2);
    // One chroma sample serves a 2x2 block. In the 5x3 case the last pixel (4, 2) reads index 1 *
    // 3 + 2 = 5, the last of the 3 * 2 samples, so a conversion that skipped the odd edge would
    // show here.
    EXPECT_NEAR(i420->DataU()[(y / 2) * i420->StrideU() + x / 2], want.u, 2);
    EXPECT_NEAR(i420->DataV()[(y / 2) * i420->StrideV() + x / 2], want.v, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DesktopConversionTest,
                         ::testing::Values(SizeCase{false, 640, 480, 0, 640, 480},
                                           SizeCase{false, 5, 3, 0, 5, 3},            // odd screen sizes stay
                                           SizeCase{false, 641, 481, 641 * 4 + 64, 641, 481},  // padded rows
                                           SizeCase{true, 401, 301, 0, 400, 300},
                                           SizeCase{true, 1919, 1081, 0, 1918, 1080},
                                           SizeCase{true, 1920, 1080, 0, 1920, 1080},
                                           SizeCase{true, 3, 2, 0, 2, 2}));

// ---- Invalid frames ----------------------------------------------------------------------

struct InvalidCase {
  // Becomes the suffix of the test's name, so it must differ from case to case.
  const char* name;
  bool window;
  // The two error cases still carry a full 64x48 frame, which shows that the result alone is
  // enough to drop it.
  Result result;
  int width, height;  // -1: no frame
  // Compared with the logged text, so its spelling has to follow the log message letter for
  // letter.
  const char* line;
};

class DesktopInvalidFrameTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(DesktopInvalidFrameTest, IsDroppedWithItsLineAndCaptureGoesOn) {
  const InvalidCase c = GetParam();
  // In place before the capturer is made, so that no line from its first steps is missed.
  LineRecorder lines;
  // The first capture gives the bad frame, every later one a good one.
  Captured made = Make(c.window, [&](int index) {
    if (index > 0) return Shot{Result::SUCCESS, SolidFrame(64, 48, kBlue)};
    return Shot{c.result, c.width < 0 ? nullptr : SolidFrame(c.width, c.height, kBlue)};
  }, Fast());
  FrameRecorder sink;
  made.capturer->AddOrUpdateSink(&sink, {});
  ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
  // Two good frames need at least three captures, since capture 0 gives the bad one. This is what
  // shows that capturing goes on.
  ASSERT_TRUE(sink.WaitFor(2));
  made.capturer->Stop();
  EXPECT_GE(lines.Count(c.line), 1u);
  // Only good frames arrived, one for each capture but the first.
  for (const webrtc::VideoFrame& frame : sink.frames()) EXPECT_EQ(frame.width(), 64);
  // Read after Stop, when no frame can be between its capture and its delivery. With 4 captures,
  // both counts must be 3.
  EXPECT_EQ(static_cast<int64_t>(sink.count()), made.capturer->delivered_frames());
  EXPECT_EQ(made.capturer->delivered_frames(), made.desktop->captures_.load() - 1);
}

// The smallest rejected size differs by kind: cutting a window side of 1 to even leaves 0, so 1x48
// and 48x1 are invalid there, while the screen case needs a width of 0.
INSTANTIATE_TEST_SUITE_P(
    Frames, DesktopInvalidFrameTest,
    ::testing::Values(InvalidCase{"screen_error", false, Result::ERROR_TEMPORARY, 64, 48, "Failed to cpature one screen frame."},
                      InvalidCase{"screen_zero_width", false, Result::SUCCESS, 0, 48, "Invalid screen data"},
                      InvalidCase{"screen_no_frame", false, Result::SUCCESS, -1, -1, "Invalid screen data"},
                      InvalidCase{"window_error", true, Result::ERROR_PERMANENT, 64, 48, "Failed to cpature one Window frame."},
                      InvalidCase{"window_one_wide", true, Result::SUCCESS, 1, 48, "Invalid Window data"},
                      InvalidCase{"window_one_high", true, Result::SUCCESS, 48, 1, "Invalid Window data"},
                      InvalidCase{"window_no_frame", true, Result::SUCCESS, -1, -1, "Invalid Window data"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Delivered frames stay as delivered -------------------------------------------------

TEST(DesktopCapturerTest, DeliveredFrameNeverChangesWhileLaterFramesArrive) {
  // Holds on to the first frame while later ones are converted. Were its buffer written again, its
  // red would turn blue, with Y falling from about 87 to 71 and V from about 202 to 101.
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "screen");
    // Red first, then blue frames of the same size.
    Captured made = Make(window, [](int index) {
      return Shot{Result::SUCCESS, SolidFrame(64, 48, index == 0 ? kRed : kBlue)};
    }, Fast());
    FrameRecorder sink;
    made.capturer->AddOrUpdateSink(&sink, {});
    ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
    ASSERT_TRUE(sink.WaitFor(1));
    // The front is capture 0, the red one, even if more frames came in since the wait ended.
    const webrtc::VideoFrame first = sink.frames().front();
    sink.Clear();  // the recorder lets go: only `first` holds its buffer
    ASSERT_TRUE(sink.WaitFor(5));
    made.capturer->Stop();
    const Yuv red = ExpectedYuv(kRed);
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = first.video_frame_buffer()->ToI420();
    EXPECT_NEAR(i420->DataY()[0], red.y, 2);
    EXPECT_NEAR(i420->DataV()[0], red.v, 2);
    // As first keeps its buffer alive, the address can't be given to a new buffer, so a different
    // pointer does mean different storage.
    for (const webrtc::VideoFrame& later : sink.frames()) {
      EXPECT_NE(later.video_frame_buffer().get(), first.video_frame_buffer().get());
    }
  }
}

// The counterpart of the test above: when the sink keeps nothing, the capturer should go round the
// same few buffers.
TEST(DesktopCapturerTest, BuffersReleasedDownstreamAreReused) {
  Captured made = Make(false, Solid(64, 48, kRed), Fast());
  std::set<const void*> buffers;
  std::mutex mutex;
  // Notes only the address of each buffer. Storing the frame or a reference would keep the buffer
  // in use and rule out the reuse being tested.
  class Counting : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
   public:
    Counting(std::set<const void*>* buffers, std::mutex* mutex) : buffers_(buffers), mutex_(mutex) {}
    void OnFrame(const webrtc::VideoFrame& frame) override {
      // OnFrame runs on the capture thread while the set belongs to the test, which takes the same
      // mutex to read it.
      std::lock_guard<std::mutex> lock(*mutex_);
      buffers_->insert(frame.video_frame_buffer().get());
    }
    std::set<const void*>* buffers_;
    std::mutex* mutex_;
  } sink(&buffers, &mutex);
  made.capturer->AddOrUpdateSink(&sink, {});
  ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
  // This sink has no wait of its own, so the script's capture count tells when enough frames have
  // gone through.
  ASSERT_TRUE(made.desktop->WaitForCaptures(20));
  made.capturer->Stop();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_LE(buffers.size(), 2u);
}

// ---- Formats -----------------------------------------------------------------------------

TEST(DesktopCapturerTest, AnnouncesOneI420FormatAtInit) {
  // Built by hand, because Make calls Init and the first check needs the state before it.
  auto capturer = std::make_unique<BasicScreenCapturer>(
      std::make_unique<ScriptedDesktopCapturer>(Solid(64, 48, kRed)), nullptr);
  std::vector<uint32_t> fourccs;
  EXPECT_FALSE(capturer->GetPreferredFourccs(&fourccs));  // no format before Init
  capturer->Init();
  // A null output answers false even though a format is there by now.
  EXPECT_FALSE(capturer->GetPreferredFourccs(nullptr));
  ASSERT_TRUE(capturer->GetPreferredFourccs(&fourccs));
  EXPECT_EQ(fourccs, std::vector<uint32_t>{cricket::FOURCC_I420});
  const std::vector<cricket::VideoFormat> formats = capturer->GetSupportedFormats();
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0], cricket::VideoFormat(0, 0, 100000, cricket::FOURCC_I420));
  EXPECT_FALSE(capturer->IsScreencast());
  // Asked of a window capturer with no parts and no Init: the answer depends on its kind alone.
  EXPECT_TRUE(BasicWindowCapturer(nullptr, nullptr, nullptr).IsScreencast());
}

// ---- Screen lifecycle --------------------------------------------------------------------

TEST(BasicScreenCapturerTest, StartTwiceRefusesTheSecond) {
  LineRecorder lines;
  Captured made = Make(false, Solid(64, 48, kRed), Fast());
  EXPECT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
  EXPECT_TRUE(made.capturer->IsCapturing());
  EXPECT_TRUE(made.capturer->IsRunning());
  // The refused call must leave the first run untouched. The counts here and below show one thread
  // and one start of the scripted capturer, not two.
  EXPECT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureFailed);
  EXPECT_EQ(lines.Count("Basic Screen Capturerer is already running"), 1u);
  EXPECT_EQ(lines.Count("Screen capture thread started"), 1u);
  made.capturer->Stop();
  EXPECT_FALSE(made.capturer->IsCapturing());
  EXPECT_FALSE(made.capturer->IsRunning());
  EXPECT_EQ(lines.Count("Screen capture thread stopped"), 1u);
  EXPECT_EQ(made.desktop->starts_.load(), 1);
}

TEST(BasicScreenCapturerTest, WithoutDesktopCapturerStartFails) {
  for (bool window : {false, true}) {
    LineRecorder lines;
    std::unique_ptr<BasicDesktopCapturer> capturer;
    if (window) {
      // The chooser is given, yet there is no capturer to list windows from, so Init has to get by
      // without one and log it.
      capturer = std::make_unique<BasicWindowCapturer>(nullptr, std::make_unique<PickSeven>(), nullptr);
    } else {
      capturer = std::make_unique<BasicScreenCapturer>(nullptr, nullptr);
    }
    capturer->Init();
    EXPECT_EQ(capturer->StartCapture(AnyFormat()), kDesktopCaptureFailed);
    EXPECT_FALSE(capturer->Start(AnyFormat()));
    EXPECT_EQ(capturer->capture_state(), CS_FAILED);
    // One line for StartCapture and one for Start.
    EXPECT_EQ(lines.Count("Desktop capturer creation failed, not able to start it"), 2u);
    EXPECT_FALSE(capturer->IsCapturing());
    if (window) {
      EXPECT_GE(lines.Count("No window capturer."), 1u);
    }
  }
}

// Stop then Start captures again, on a new thread, with the module started once.
TEST(DesktopCapturerTest, StopThenStartCapturesAgain) {
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "screen");
    Captured made = Make(window, Solid(64, 48, kRed), Fast());
    FrameRecorder sink;
    made.capturer->AddOrUpdateSink(&sink, {});
    ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
    ASSERT_TRUE(sink.WaitFor(2));
    made.capturer->Stop();
    EXPECT_FALSE(made.capturer->IsCapturing());
    // Read after Stop has returned, so it is final. The 40 ms that follow would hold about eight
    // captures at the 5 ms interval.
    const int after_stop = made.desktop->captures_.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(made.desktop->captures_.load(), after_stop);  // a stopped capturer captures nothing
    ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
    EXPECT_TRUE(made.capturer->IsCapturing());
    // Captures are counted over both runs: with 4 at the stop, this waits for the 7th.
    EXPECT_TRUE(made.desktop->WaitForCaptures(after_stop + 3));
    made.capturer->Stop();
    EXPECT_EQ(made.desktop->starts_.load(), 1);
  }
}

// A sink may stop its capturer from the capture thread, and start it again.
TEST(DesktopCapturerTest, StopFromTheCaptureThreadDoesNotJoinItself) {
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "screen");
    Captured made = Make(window, Solid(64, 48, kRed), Fast());
    FrameRecorder sink;
    std::atomic<int> stops{0};
    BasicDesktopCapturer* capturer = made.capturer.get();
    sink.set_on_frame([&] {
      // fetch_add returns the old value, so only the first frame stops the capturer. After the
      // restart, later frames must pass through for the final wait to be met.
      if (stops.fetch_add(1) == 0) capturer->Stop();
    });
    made.capturer->AddOrUpdateSink(&sink, {});
    ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
    ASSERT_TRUE(sink.WaitFor(1));
    // The stop happens on the capture thread, so this one polls for its effect, for up to 200 * 5
    // ms = 1 s.
    for (int i = 0; i < 200 && made.capturer->IsCapturing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(made.capturer->IsCapturing());
    ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
    EXPECT_TRUE(sink.WaitFor(3));
    // The sink and the counter are declared after made and would be destroyed before it, so the
    // capturer, still delivering frames, has to go first.
    made.capturer.reset();  // destroyed from this thread while capturing
  }
}

// ---- Pacing ------------------------------------------------------------------------------

// Gaps between capture requests with the production intervals.
std::vector<int64_t> Gaps(const std::vector<int64_t>& times) {
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  return gaps;
}

TEST(DesktopPacingTest, ScreenCapturesTwiceThenEvery166Ms) {
  // No Fast here: the default intervals are what is measured.
  Captured made = Make(false, Solid(32, 32, kRed));
  ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
  ASSERT_TRUE(made.desktop->WaitForCaptures(5));
  made.capturer->Stop();
  const std::vector<int64_t> gaps = Gaps(made.desktop->capture_times_ms());
  ASSERT_GE(gaps.size(), 4u);
  EXPECT_LT(gaps[0], 30);  // the first two back to back
  for (size_t i = 1; i < 4; ++i) {
    // The lower bound sits close to 166, as a sleep may end late but hardly early. The upper one
    // leaves some 60 ms for a busy machine.
    EXPECT_GE(gaps[i], 160) << i;
    EXPECT_LT(gaps[i], 230) << i;
  }
}

TEST(DesktopPacingTest, WindowCapturesEvery33Ms) {
  Captured made = Make(true, Solid(32, 32, kRed));
  ASSERT_EQ(made.desktop->selected_, std::vector<webrtc::DesktopCapturer::SourceId>{7});
  ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
  ASSERT_TRUE(made.desktop->WaitForCaptures(12));
  made.capturer->Stop();
  const std::vector<int64_t> gaps = Gaps(made.desktop->capture_times_ms());
  ASSERT_GE(gaps.size(), 11u);
  int64_t total = 0;
  // Twelve captures give at least 11 gaps. The first is left out, and the ten after it are summed,
  // hence the division by 10.0.
  for (size_t i = 1; i < 11; ++i) {
    EXPECT_GE(gaps[i], 30) << i;
    EXPECT_LT(gaps[i], 90) << i;
    total += gaps[i];
  }
  // A single gap may reach 90 ms, but the mean must stay between 25 and 41, so steady drift fails
  // while one late wake-up passes.
  EXPECT_NEAR(total / 10.0, 33.0, 8.0);
}

TEST(DesktopPacingTest, SlowWindowStepWarnsAndCapturesAtOnce) {
  LineRecorder lines;
  // Declared before the capturer, which holds a pointer to it through timing and must not outlive
  // it.
  webrtc::SimulatedClock clock(int64_t{1000000});
  DesktopCaptureTiming timing;
  timing.clock = &clock;
  Captured made = Make(true, Solid(32, 32, kRed), timing);
  // Set before StartCapture, so the very first step already moves the simulated clock by 40 ms,
  // more than the window interval of 33.
  made.desktop->set_clock(&clock, 40);
  ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
  // Each step takes 40 simulated ms: no sleep, one capture after the other.
  const int64_t started = rtc::TimeMillis();
  ASSERT_TRUE(made.desktop->WaitForCaptures(30));
  // Measured on the real clock. Sleeping 33 ms between captures would take about 990 ms for 30 of
  // them, and half of that, 495 ms, is the limit.
  EXPECT_LT(rtc::TimeMillis() - started, 30 * 33 / 2);
  made.capturer->Stop();
  // The wait ends at capture 30, whose step may not have reached its warning before Stop, so 29
  // are certain.
  EXPECT_GE(lines.Count("Cost too much time on window frame capture. This may leads to large latency"), 29u);
}

// ---- Window choice -----------------------------------------------------------------------

TEST(BasicWindowCapturerTest, ChooserSeesTheListAndItsPickIsSelectedAndFocused) {
  auto desktop = std::make_unique<ScriptedDesktopCapturer>(Solid(32, 32, kRed));
  // Both raw pointers are taken before the objects move into the capturer, which then owns them.
  ScriptedDesktopCapturer* scripted = desktop.get();
  desktop->windows_ = {{7, "seven"}, {9, "nine"}};
  auto chooser = std::make_unique<PickSeven>();
  PickSeven* pick = chooser.get();
  BasicWindowCapturer capturer(std::move(desktop), std::move(chooser), nullptr);
  capturer.Init();
  EXPECT_EQ(pick->seen, (std::map<int64_t, std::string>{{7, "seven"}, {9, "nine"}}));
  EXPECT_EQ(scripted->selected_, std::vector<webrtc::DesktopCapturer::SourceId>{7});
  EXPECT_EQ(scripted->focuses_.load(), 1);
  // The stale entry shows that the list is replaced, not added to: 2 entries remain, not 3.
  std::map<int64_t, std::string> windows{{1, "stale"}};
  EXPECT_TRUE(capturer.GetWindowList(&windows));
  EXPECT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows.count(1), 0u);
}

// An unset chooser id selects nothing, and nothing is captured.
TEST(BasicWindowCapturerTest, UnsetChoiceCapturesNothing) {
  auto desktop = std::make_unique<ScriptedDesktopCapturer>(Solid(32, 32, kRed));
  ScriptedDesktopCapturer* scripted = desktop.get();
  desktop->windows_ = {{7, "seven"}};
  FrameRecorder sink;  // outlives the capturer
  // The plain WindowSourceChooser makes no choice and leaves the id unset.
  BasicWindowCapturer capturer(std::move(desktop), std::make_unique<WindowSourceChooser>(), nullptr, Fast());
  capturer.AddOrUpdateSink(&sink, {});
  capturer.Init();
  EXPECT_TRUE(scripted->selected_.empty());
  ASSERT_EQ(capturer.StartCapture(AnyFormat()), kDesktopCaptureRunning);
  // Many times the 5 ms interval, so a capture without a selected window would be seen. Starting
  // still succeeds: having no window isn't an error.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(scripted->captures_.load(), 0);
  EXPECT_EQ(sink.count(), 0u);
  // A later selection starts the captures.
  EXPECT_TRUE(capturer.SelectWindow(7));
  EXPECT_TRUE(sink.WaitFor(2));
}

TEST(BasicWindowCapturerTest, FailedListOrSelectionLeavesTheChooserOut) {
  LineRecorder lines;
  auto desktop = std::make_unique<ScriptedDesktopCapturer>(Solid(32, 32, kRed));
  ScriptedDesktopCapturer* scripted = desktop.get();
  // Set before Init, so the listing fails there and the chooser is never asked.
  desktop->list_ok_ = false;
  auto chooser = std::make_unique<PickSeven>();
  PickSeven* pick = chooser.get();
  BasicWindowCapturer capturer(std::move(desktop), std::move(chooser), nullptr);
  capturer.Init();
  EXPECT_EQ(lines.Count("No window available for capture"), 1u);
  EXPECT_TRUE(pick->seen.empty());
  EXPECT_TRUE(scripted->selected_.empty());
  // Second half: the capturer refuses the selection itself. SelectWindow must pass that on and
  // must not bring the window to the front.
  scripted->select_ok_ = false;
  EXPECT_FALSE(capturer.SelectWindow(7));
  EXPECT_EQ(scripted->focuses_.load(), 0);
}

}  // namespace
}  // namespace zuv::base

namespace zuv::base {
namespace {

// Linux lists one directory per thread of the process here, the calling thread included.
size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Every lifecycle ends its threads, the ones stopped from a sink included.
TEST(DesktopCapturerTest, LifecyclesLeaveNoThreadBehind) {
  // ThreadSanitizer's runtime starts a thread of its own with the process's
  // first thread: one made and joined first keeps it out of the count.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  for (int i = 0; i < 30; ++i) {
    // Odd rounds use windows and every third round stops from the sink, so both kinds meet both
    // endings: round 0 is a screen stopped from its sink, round 3 a window.
    const bool window = i % 2 == 1;
    FrameRecorder sink;
    Captured made = Make(window, Solid(16, 16, kRed), Fast());
    BasicDesktopCapturer* capturer = made.capturer.get();
    if (i % 3 == 0) sink.set_on_frame([capturer] { capturer->Stop(); });
    made.capturer->AddOrUpdateSink(&sink, {});
    ASSERT_EQ(made.capturer->StartCapture(AnyFormat()), kDesktopCaptureRunning);
    ASSERT_TRUE(sink.WaitFor(1));
    // Ends the round from this thread, also when the capture thread has already been told to stop
    // from within. That thread must be gone when this returns, or the exact count at the end
    // fails.
    made.capturer.reset();
  }
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace zuv::base
