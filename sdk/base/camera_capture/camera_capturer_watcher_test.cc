// The camera watcher over the fake V4L2 camera, driven by a real
// VideoCapturerImpl with the device factory installed (short periods).
#include "sdk/base/camera_capture/camera_capturer_watcher.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/camera_capture/camera_capturer.h"
#include "sdk/base/camera_capture/camera_capturer_test_util.h"
#include "sdk/base/camera_capture/capture_device_factory_impl.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/capture/video_capturer_impl_test_util.h"
#include "testing/fake_v4l2/fake_v4l2.h"

namespace zuv::base {
namespace {

using camera_test::LineRecorder;
using camera_test::WaitUntil;

// The initialiser runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, and the variable exists only to make the call happen.
[[maybe_unused]] ::testing::Environment* const sdk_env =
    ::testing::AddGlobalTestEnvironment(new testing::SdkThreadEnvironment);

// Used both as the factory's watch period and as the unit for the quiet time in
// DestroyedDuringItsRun, so the two stay in step when it changes.
constexpr int kPeriodMs = 120;

// Each test its own unique id: the capturer remembers working formats per id.
std::string NextId() {
  // The counter lasts for the whole process: the first test gets usb-watch-0, the next
  // usb-watch-1, also across parameterised cases.
  static std::atomic<int> next{0};
  return "usb-watch-" + std::to_string(next++);
}

// Forwards to the camera capturer; runs a hook once after its Close.
class HookedCamera : public DeviceCapturer {
 public:
  explicit HookedCamera(std::unique_ptr<DeviceCapturer> inner) : inner_(std::move(inner)) {}
  void AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) override {
    inner_->AddOrUpdateSink(sink, setting);
  }
  void RemoveSink(CaptureFrameSink* sink) override { inner_->RemoveSink(sink); }
  int Open(int type, const std::string& id) override { return inner_->Open(type, id); }
  void Close() override {
    inner_->Close();
    // The exchange empties on_close before the hook runs, so a Close reached from inside the hook
    // does not run it again. The inner camera is already closed at that point.
    if (on_close) std::exchange(on_close, nullptr)();
  }
  int Start(int width, int height, int fps) override { return inner_->Start(width, height, fps); }
  void Stop() override { inner_->Stop(); }
  bool IsOpened() override { return inner_->IsOpened(); }
  bool IsStarting() override { return inner_->IsStarting(); }
  bool IsCapturing() override { return inner_->IsCapturing(); }
  // Screen options, the capture configuration and observers are dropped here and not passed to the
  // inner camera; the calls that drive the camera, its sinks and its formats are forwarded.
  void SetCaptureOptions(const ScreenCaptureOptions* options) override {}
  const ScreenCaptureOptions* GetCaptureOptions() override { return nullptr; }
  void SetCaptureConfig(int width, int height, int fps) override {}
  bool IsFormatSupport(int width, int height, int fps) override { return inner_->IsFormatSupport(width, height, fps); }
  void AddObserver(const std::weak_ptr<VideoCapturerObserver>& observer) override {}
  void RemoveObserver(const std::weak_ptr<VideoCapturerObserver>& observer) override {}
  const cricket::VideoFormat* GetDesiredFormat() override { return inner_->GetDesiredFormat(); }
  void SetCameraDeviceSource(std::shared_ptr<CameraDeviceSource> source) override {
    inner_->SetCameraDeviceSource(std::move(source));
  }
  const cricket::VideoFormat* GetCaptureFormat() override { return inner_->GetCaptureFormat(); }
  std::vector<cricket::VideoFormat> GetSupportedFormats() override { return inner_->GetSupportedFormats(); }
  std::map<CaptureFrameSink*, SinkSetting> GetSinks() override { return inner_->GetSinks(); }
  int GetType() override { return inner_->GetType(); }
  std::string GetId() override { return inner_->GetId(); }

  // Capture thread.
  std::function<void()> on_close;

 private:
  std::unique_ptr<DeviceCapturer> inner_;
};

// Builds cameras with the short watch period and wraps each in a HookedCamera, so a test can reach
// into the camera that the VideoCapturerImpl owns.
class HookingFactory : public CaptureDeviceFactoryImpl {
 public:
  HookingFactory() : CaptureDeviceFactoryImpl(kPeriodMs) {}
  std::unique_ptr<DeviceCapturer> CreateCameraCapturer(rtc::MessageThread* thread,
                                                       CaptureObserver* events,
                                                       const MvxConfigPtr& config) override {
    // The qualified call reaches the base implementation; an unqualified one would resolve to this
    // override and recurse.
    auto camera = std::make_unique<HookedCamera>(CaptureDeviceFactoryImpl::CreateCameraCapturer(thread, events, config));
    last = camera.get();
    return camera;
  }
  // Not owned, and it points at the newest camera only. It dangles once that camera's owner
  // deletes it, so use it only while the capturer holds the camera.
  HookedCamera* last = nullptr;
};

// The watcher's steps as tokens, in log order: "R<n>" restart count n,
// "S<w>x<h>" restarted at that size, "M<n>" no further restart at count n,
// "N" a "no frame captured" report.
std::vector<std::string> Tokens(const LineRecorder& log) {
  // The log is scanned from its start on each call, so a test can poll this until enough tokens
  // exist. A line gives at most one token, and lines that match no branch are skipped.
  std::vector<std::string> tokens;
  for (const std::string& line : log.Matching("")) {
    size_t at;
    if ((at = line.find("restart count:")) != std::string::npos) {
      // 14 is the length of the searched text, so atoi starts right behind the colon and stops at
      // the first non-digit: a count of 3 gives R3.
      tokens.push_back("R" + std::to_string(std::atoi(line.c_str() + at + 14)));
    } else if ((at = line.find("start capturer with format[width=")) != std::string::npos) {
      int w = 0, h = 0;
      // Parsing starts at the match, so any log prefix is ignored. Width 640 and height 480 become
      // S640x480; a number that cannot be read stays 0.
      sscanf(line.c_str() + at, "start capturer with format[width=%d, height=%d", &w, &h);
      tokens.push_back("S" + std::to_string(w) + "x" + std::to_string(h));
    } else if ((at = line.find("Reach max restart count ")) != std::string::npos) {
      // 24 is the length of the searched text including its trailing space, so atoi starts at the
      // number itself.
      tokens.push_back("M" + std::to_string(std::atoi(line.c_str() + at + 24)));
    } else if (line.find("ReportCaptureResult 0, 1") != std::string::npos) {
      tokens.push_back("N");
    }
  }
  return tokens;
}

// Joins at most the first n tokens with single spaces; a shorter list is used whole. R1, S640x480,
// R2 with n = 2 gives "R1 S640x480".
std::string Joined(const std::vector<std::string>& tokens, size_t n) {
  std::string out;
  for (size_t i = 0; i < tokens.size() && i < n; ++i) out += (i ? " " : "") + tokens[i];
  return out;
}

// Gives each test one fake camera, a hooking factory and a fresh configuration. SetUp starts no
// capture, so a test can still change config_ before it calls OpenAndStart.
class CameraWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
    vela_fake_v4l2_reset();
    id_ = NextId();
    VelaFakeV4l2Device device{};
    device.card = "Watched Cam";
    // The device borrows the characters of id_, and OpenAndStart opens by the same string. Being a
    // member, id_ outlives the registration.
    device.bus_info = id_.c_str();
    ASSERT_EQ(vela_fake_v4l2_add(0, &device), 0);
    factory_ = std::make_shared<HookingFactory>();
    // Must be installed before OpenAndStart creates the VideoCapturerImpl, so that its camera
    // comes from this factory and factory_->last gets set.
    SetCaptureDeviceFactory(factory_);
    config_ = testing::MakeConfig(false);
    observer_ = std::make_shared<testing::RecordingObserver>();
  }
  void TearDown() override {
    // The capturer goes first, while its factory and the fake device still exist; resetting the
    // fake earlier would pull the device from under a running capture.
    capturer_.reset();
    SetCaptureDeviceFactory(nullptr);
    vela_fake_v4l2_reset();
  }
  void OpenAndStart(bool stalled) {
    // Stalling comes before Open, so not even one early frame can slip through and count as a
    // working capture.
    if (stalled) vela_fake_v4l2_set_stall(0, 1);
    capturer_ = std::make_unique<VideoCapturerImpl>(nullptr, config_);
    capturer_->AddObserver(observer_);
    ASSERT_EQ(capturer_->Open(kCaptureTypeCamera, id_), 0);
    ASSERT_EQ(capturer_->Start(640, 480, 30), 0);
  }
  VelaFakeV4l2Counters Counters() {
    VelaFakeV4l2Counters c{};
    vela_fake_v4l2_counters(0, &c);
    return c;
  }

  std::string id_;
  std::shared_ptr<HookingFactory> factory_;
  MvxConfigPtr config_;
  std::shared_ptr<testing::RecordingObserver> observer_;
  std::unique_ptr<VideoCapturerImpl> capturer_;
};

struct SilenceCase {
  const char* name;
  bool optimize;
  bool report_always;
  // True lets the camera deliver until the first success report and stalls it only then; false
  // stalls it from the beginning.
  bool frames_first;
  // The first tokens the watcher writes.
  std::vector<std::string> expected;
};

class CameraWatcherSilenceTest : public CameraWatcherTest, public ::testing::WithParamInterface<SilenceCase> {};

// A camera that delivers nothing (or stops delivering) is restarted with the
// next best format each period, with the reports and limits of each mode.
TEST_P(CameraWatcherSilenceTest, RestartsReportsAndLimits) {
  const SilenceCase& c = GetParam();
  // Both switches are set before OpenAndStart hands config_ to the capturer, so they hold from the
  // watcher's first period on.
  config_->UpdateGrayConfig("camera_capture_watcher_optimize", c.optimize);
  config_->WithLock([&](vela::media::MvxConfig& m) { m.kSdkConfig.arcrtc_report_no_video_frame = c.report_always; });
  // Recording begins before the camera opens, otherwise the first restart lines could be missed.
  LineRecorder log;
  OpenAndStart(!c.frames_first);
  if (c.frames_first) {
    // The stall has to wait for this report. Stalled earlier, the run might look like a camera
    // that never delivered, which is the default case.
    ASSERT_TRUE(observer_->WaitFor("OnCapturerError(0,capture success)"));
    vela_fake_v4l2_set_stall(0, 1);
  }
  // Waits for at least the expected number of tokens, since restarts may go on while the test
  // polls. On a timeout the message shows up to 100 tokens seen so far.
  ASSERT_TRUE(WaitUntil([&] { return Tokens(log).size() >= c.expected.size(); }, 30000))
      << Joined(Tokens(log), 100);
  const std::vector<std::string> tokens = Tokens(log);
  EXPECT_EQ(Joined(tokens, c.expected.size()), Joined(c.expected, c.expected.size()));
  // This counts over every token in the snapshot, not just the compared prefix, so a later "no
  // frame" report fails the test too.
  if (c.frames_first) {
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "N"), 0);
  }
  capturer_->Stop();
  capturer_->Close();
  // Closing has to give back every descriptor on the fake device, including those opened by the
  // restarts.
  EXPECT_TRUE(WaitUntil([&] { return Counters().open_fds == 0; }));
}

// By default three restarts repeat 640x480, the fourth moves to 1280x720 and the fifth to 320x240.
// In the optimized case counts 4 and 5 give N and M but no S, so the count goes on while the
// camera is left alone. With report_always the N precedes R, because the silent period itself
// reports.
INSTANTIATE_TEST_SUITE_P(
    Modes,
    CameraWatcherSilenceTest,
    ::testing::Values(
        // Best format first; "no frame captured" from the 4th restart on.
        SilenceCase{"default", false, false, false,
                    {"R1", "S640x480", "R2", "S640x480", "R3", "S640x480", "R4", "N", "S1280x720", "R5", "N",
                     "S320x240"}},
        // One extra period before each restart; none from the 4th on.
        SilenceCase{"optimized", true, false, false,
                    {"R1", "S640x480", "R2", "S640x480", "R3", "S640x480", "R4", "N", "M4", "R5", "N", "M5"}},
        // Every silent period reports, restarts never stop.
        SilenceCase{"report_always", false, true, false,
                    {"N", "R1", "S640x480", "N", "R2", "S640x480", "N", "R3", "S640x480", "N", "R4", "S1280x720", "N",
                     "R5", "S320x240"}},
        // Frames came, then stopped: restarts without any report.
        SilenceCase{"after_frames", false, false, true,
                    {"R1", "S640x480", "R2", "S640x480", "R3", "S640x480", "R4", "S1280x720"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct CountCase {
  const char* name;
  // Runs are fed in order without a pause: {0, 5}, {1, 10} is five frames of 640x480 followed
  // directly by ten of 320x240.
  std::vector<std::pair<int, int>> runs;  // (size index, frames)
  int reports;
};

class CameraWatcherCountTest : public CameraWatcherTest, public ::testing::WithParamInterface<CountCase> {};

// The 10th consecutive frame of one size reports the capture as working,
// with the camera's request and the format it captures in.
TEST_P(CameraWatcherCountTest, TenthFrameOfASizeReports) {
  const CountCase& c = GetParam();
  // The camera itself stays silent, so the frames pushed by hand below are the ones being counted.
  OpenAndStart(true);
  struct Report {
    cricket::VideoFormat requested;
    // Records whether the callback got a null captured format, which the default-constructed copy
    // alone would not show.
    bool has_captured;
    cricket::VideoFormat captured;
  };
  // Shared with the callback, which holds its own reference, so the vector lives as long as either
  // side needs it.
  auto reports = std::make_shared<std::vector<Report>>();
  std::unique_ptr<CameraCapturerWatcher> watcher;
  rtc::MessageThread* thread = capturer_->capture_thread();
  thread->Invoke<void>(RTC_FROM_HERE, [&] {
    // The period of 600000 ms is ten minutes, so no silence check of this watcher falls into the
    // test and only frame counting can produce reports.
    watcher = std::make_unique<CameraCapturerWatcher>(
        thread, capturer_.get(), nullptr,
        [reports](const cricket::VideoFormat& requested, const cricket::VideoFormat* captured) {
          reports->push_back({requested, captured != nullptr, captured ? *captured : cricket::VideoFormat()});
        },
        config_, 600000);
  });
  const int sizes[][2] = {{640, 480}, {320, 240}};
  for (const auto& [size, frames] : c.runs) {
    VideoCaptureFrame frame;
    frame.width = sizes[size][0];
    frame.height = sizes[size][1];
    for (int i = 0; i < frames; ++i) watcher->OnFrame(frame);
  }
  // Lets work that OnFrame queued on the capture thread finish; without it the last report could
  // still be pending when the vector is read.
  testing::DrainThread(thread);
  thread->Invoke<void>(RTC_FROM_HERE, [&] {
    ASSERT_EQ(static_cast<int>(reports->size()), c.reports);
    for (const Report& r : *reports) {
      EXPECT_EQ(r.requested, cricket::VideoFormat(640, 480, FrameIntervalOf(30), kAnyFourcc));
      ASSERT_TRUE(r.has_captured);
      // The captured format is expected to be 640x480 even for reports caused by 320x240 frames:
      // it describes the camera's format, not the size of the pushed frame.
      EXPECT_EQ(r.captured, cricket::VideoFormat(640, 480, FrameIntervalOf(30), cricket::FOURCC_I420));
    }
    // Destroyed on the thread it was created on, and before TearDown deletes the capturer it was
    // given.
    watcher.reset();
  });
}

// Twenty-five frames of one size give one report, at the 10th and not again at the 20th. In
// broken_run the first five do not add to the next ten. Going back to an earlier size starts a new
// count, hence three reports in back_and_forth.
INSTANTIATE_TEST_SUITE_P(Runs,
                         CameraWatcherCountTest,
                         ::testing::Values(CountCase{"nine", {{0, 9}}, 0}, CountCase{"ten", {{0, 10}}, 1},
                                           CountCase{"twenty_five", {{0, 25}}, 1},
                                           CountCase{"size_change", {{0, 10}, {1, 10}}, 2},
                                           CountCase{"broken_run", {{0, 5}, {1, 10}}, 1},
                                           CountCase{"back_and_forth", {{0, 10}, {1, 10}, {0, 10}}, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The watcher destroyed during its own restart (its owner stops from inside
// the camera's close): the run ends, nothing joins itself, and the gone
// watcher is not registered again.
TEST_F(CameraWatcherTest, DestroyedDuringItsRun) {
  LineRecorder log;
  OpenAndStart(true);
  ASSERT_NE(factory_->last, nullptr);
  // Atomic because the hook sets it on the capture thread while the test thread polls it.
  std::atomic<bool> hooked{false};
  // The hook is set on the capture thread because Close reads on_close there; setting it from the
  // test thread would race with a restart.
  capturer_->capture_thread()->Invoke<void>(RTC_FROM_HERE, [&] {
    factory_->last->on_close = [&] {
      capturer_->Stop();
      // Set only after Stop has returned, so the wait below also fails if Stop blocks inside the
      // restart that called it.
      hooked = true;
    };
  });
  ASSERT_TRUE(WaitUntil([&] { return hooked.load(); }, 10000));
  testing::DrainThread(capturer_->capture_thread());
  const size_t restarts = log.Count("restart count:");
  EXPECT_EQ(restarts, 1u);
  // The restart count is logged before the camera closes and the start line after it, so one count
  // and no start line show that the run ended in between.
  EXPECT_EQ(log.Count("start capturer with format[width="), 0u);
  // Four periods, 480 ms, give a watcher that wrongly survived time to log another restart.
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kPeriodMs));
  EXPECT_EQ(log.Count("restart count:"), restarts);
  capturer_->capture_thread()->Invoke<void>(RTC_FROM_HERE, [&] {
    EXPECT_TRUE(factory_->last->GetSinks().empty());
    EXPECT_FALSE(factory_->last->IsOpened());
  });
}

}  // namespace
}  // namespace zuv::base
