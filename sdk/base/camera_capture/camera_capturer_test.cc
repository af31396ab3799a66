// The camera capturer over the fake V4L2 camera: opening by unique id, the
// format chosen for a request, frames to the sinks, sink bookkeeping and the
// lifetimes (destruction from a sink, repeated cycles).
#include "sdk/base/camera_capture/camera_capturer.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/camera_capture/camera_capturer_stream.h"
#include "sdk/base/camera_capture/camera_capturer_test_util.h"
#include "testing/fake_v4l2/fake_v4l2.h"

namespace zuv::base {
namespace {

using camera_test::DescriptorCount;
using camera_test::LineRecorder;
using camera_test::RecordingSink;
using camera_test::ThreadCount;
using camera_test::WaitUntil;

constexpr char kCamId[] = "usb-fake-cam-0";

vela::testing::FakeCameraPattern PatternOf(const VideoCaptureFrame& record) {
  const webrtc::I420BufferInterface* b = record.holder->buffer()->GetI420();
  return vela::testing::DecodeFakeCameraFrame(b->DataY(), b->StrideY(), b->DataU(), b->StrideU(), b->DataV(),
                                              b->StrideV(), b->width(), b->height());
}

MvxConfigPtr MakeConfig() {
  return vela::media::CreateNewMvxConfig();
}

class CameraCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
    vela_fake_v4l2_reset();
    AddCamera(0, kCamId, 0);
    thread_ = rtc::MessageThread::Create();
    thread_->SetName("camera_test_capture");
    thread_->Start();
    config_ = MakeConfig();
  }
  void TearDown() override {
    thread_->Stop();
    vela_fake_v4l2_reset();
  }
  static void AddCamera(int node, const char* bus, uint32_t formats) {
    VelaFakeV4l2Device device{};
    device.card = "Fake Cam";
    device.bus_info = bus;
    device.formats = formats;
    ASSERT_EQ(vela_fake_v4l2_add(node, &device), 0);
  }
  std::unique_ptr<CameraCapturerImpl> Make() {
    return std::make_unique<CameraCapturerImpl>(thread_.get(), nullptr, config_);
  }
  VelaFakeV4l2Counters Counters(int node = 0) {
    VelaFakeV4l2Counters c{};
    vela_fake_v4l2_counters(node, &c);
    return c;
  }

  std::unique_ptr<rtc::MessageThread> thread_;
  MvxConfigPtr config_;
};

struct FormatCase {
  const char* name;
  uint32_t device_formats;  // 0: all three
  int width, height, fps;
  // Expected capture format.
  int captured_width, captured_height, captured_fps;
  uint32_t captured_fourcc;
};

class CameraFormatTest : public CameraCapturerTest, public ::testing::WithParamInterface<FormatCase> {};

// The format chosen for a request, and frames with the moving pattern at
// that size reaching a sink as kind 1.
TEST_P(CameraFormatTest, StartsAtTheBestFormatAndDeliversThePattern) {
  const FormatCase& c = GetParam();
  vela_fake_v4l2_reset();
  AddCamera(0, kCamId, c.device_formats);
  auto camera = Make();
  ASSERT_EQ(camera->Open(std::string(kCamId)), 0);
  EXPECT_TRUE(camera->IsOpened());
  EXPECT_EQ(camera->GetId(), kCamId);
  RecordingSink sink;
  camera->AddOrUpdateSink(&sink, SinkSetting{});
  ASSERT_EQ(camera->Start(c.width, c.height, c.fps), 0);
  EXPECT_TRUE(camera->IsCapturing());
  const cricket::VideoFormat* captured = camera->GetCaptureFormat();
  ASSERT_NE(captured, nullptr);
  EXPECT_EQ(captured->width, c.captured_width);
  EXPECT_EQ(captured->height, c.captured_height);
  EXPECT_EQ(FpsOf(captured->interval), c.captured_fps);
  EXPECT_EQ(captured->fourcc, c.captured_fourcc);

  ASSERT_TRUE(sink.WaitFor(5));
  const auto frames = sink.frames();
  uint32_t last_counter = 0;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(frames[i].type, kCaptureFrameI420);
    EXPECT_EQ(frames[i].width, c.captured_width);
    EXPECT_EQ(frames[i].height, c.captured_height);
    const vela::testing::FakeCameraPattern pattern = PatternOf(frames[i]);
    EXPECT_TRUE(pattern.valid) << "frame " << i;
    EXPECT_TRUE(pattern.chroma_ok) << "frame " << i;
    if (i > 0) {
      EXPECT_GT(pattern.counter, last_counter);
    }
    last_counter = pattern.counter;
  }
  EXPECT_EQ(Counters().width, static_cast<uint32_t>(c.captured_width));
  camera->Close();
  EXPECT_FALSE(camera->IsOpened());
  EXPECT_EQ(Counters().open_fds, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests,
    CameraFormatTest,
    ::testing::Values(
        FormatCase{"vga30", 0, 640, 480, 30, 640, 480, 30, cricket::FOURCC_I420},
        // Uncompressed 720p is listed at 15 fps: the 30 fps MJPEG mode wins.
        FormatCase{"hd30", 0, 1280, 720, 30, 1280, 720, 30, cricket::FOURCC_MJPG},
        FormatCase{"qvga15", 0, 320, 240, 15, 320, 240, 30, cricket::FOURCC_I420},
        // Nothing at the size: the nearest larger one.
        FormatCase{"between", 0, 600, 400, 30, 640, 480, 30, cricket::FOURCC_I420},
        FormatCase{"yuyv_only", VELA_FAKE_V4L2_YUYV, 640, 480, 30, 640, 480, 30, cricket::FOURCC_YUY2},
        FormatCase{"mjpeg_only", VELA_FAKE_V4L2_MJPEG, 640, 480, 30, 640, 480, 30, cricket::FOURCC_MJPG}),
    [](const auto& info) { return std::string(info.param.name); });

struct OpenFailureCase {
  const char* name;
  const char* id;
  int open_errno;
};

class CameraOpenFailureTest : public CameraCapturerTest, public ::testing::WithParamInterface<OpenFailureCase> {};

// A camera that cannot be opened leaves no capture object, and the id of the
// last successful open stands.
TEST_P(CameraOpenFailureTest, FailedOpenDropsTheCamera) {
  const OpenFailureCase& c = GetParam();
  auto camera = Make();
  ASSERT_EQ(camera->Open(std::string(kCamId)), 0);
  if (c.open_errno) vela_fake_v4l2_set_open_errno(0, c.open_errno);
  LineRecorder log;
  EXPECT_EQ(camera->Open(c.id), -1);
  EXPECT_FALSE(camera->IsOpened());
  EXPECT_FALSE(camera->IsCapturing());
  EXPECT_EQ(camera->GetId(), kCamId);
  EXPECT_EQ(log.Count(std::string("init video capturer failed, id=") + c.id), 1u);
  EXPECT_EQ(camera->Start(640, 480, 30), -1);
  EXPECT_FALSE(camera->IsFormatSupport(320, 240, 15));
  EXPECT_EQ(Counters().open_fds, 0);
}

INSTANTIATE_TEST_SUITE_P(Failures,
                         CameraOpenFailureTest,
                         ::testing::Values(OpenFailureCase{"missing", "usb-none", 0},
                                           OpenFailureCase{"empty", "", 0},
                                           // A prefix of a listed id is not that camera.
                                           OpenFailureCase{"prefix", "usb-fake-cam", 0},
                                           OpenFailureCase{"open_refused", kCamId, EACCES}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraCapturerTest, DesiredFormatFromStartAndItsResetOnStop) {
  struct Row {
    bool fix_format;
    int64_t after_stop_interval;
  };
  for (const Row& row : {Row{true, 0}, Row{false, kMinFrameIntervalNs}}) {
    config_->WithLock([&](vela::media::MvxConfig& m) { m.kSdkTrialConfig.fix_camera_format_invalid = row.fix_format; });
    auto camera = Make();
    ASSERT_EQ(camera->Open(std::string(kCamId)), 0);
    ASSERT_EQ(camera->Start(640, 480, 0), 0);
    const cricket::VideoFormat desired = *camera->GetDesiredFormat();
    EXPECT_EQ(desired.width, 640);
    EXPECT_EQ(desired.height, 480);
    EXPECT_EQ(desired.interval, kMinFrameIntervalNs);
    EXPECT_EQ(desired.fourcc, kAnyFourcc);
    camera->Stop();
    EXPECT_FALSE(camera->IsCapturing());
    EXPECT_EQ(camera->GetDesiredFormat()->interval, row.after_stop_interval) << "fix " << row.fix_format;
    EXPECT_EQ(camera->GetDesiredFormat()->width, row.fix_format ? 0 : 640);
  }
}

TEST_F(CameraCapturerTest, FormatSupportAgainstTheBestListedFormat) {
  auto camera = Make();
  ASSERT_EQ(camera->Open(std::string(kCamId)), 0);
  struct Row {
    int width, height, fps;
    bool supported;
  };
  for (const Row& row : {Row{640, 480, 30, true}, Row{320, 240, 15, true}, Row{1280, 720, 30, true},
                         Row{1920, 1080, 30, false}, Row{640, 480, 60, false}, Row{1280, 800, 30, false}}) {
    EXPECT_EQ(camera->IsFormatSupport(row.width, row.height, row.fps), row.supported)
        << row.width << "x" << row.height << "@" << row.fps;
  }
}

TEST_F(CameraCapturerTest, SinkBookkeeping) {
  auto camera = Make();
  ASSERT_EQ(camera->Open(std::string(kCamId)), 0);
  RecordingSink sink;
  RecordingSink other;
  camera->AddOrUpdateSink(&sink, SinkSetting{0, false});
  camera->AddOrUpdateSink(&sink, SinkSetting{90, true});
  camera->AddOrUpdateSink(&other, SinkSetting{});
  auto sinks = camera->GetSinks();
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_EQ(sinks[&sink].want_rotation, 90);
  EXPECT_TRUE(sinks[&sink].mirror);

  // One adapter per sink: each frame reaches the sink once.
  ASSERT_EQ(camera->Start(320, 240, 30), 0);
  ASSERT_TRUE(sink.WaitFor(6));
  camera->RemoveSink(&other);
  const auto frames = sink.frames();
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_NE(PatternOf(frames[i]).counter, PatternOf(frames[i - 1]).counter) << "frame " << i << " delivered twice";
  }

  // A sink never added: a warning, nothing else.
  LineRecorder log;
  RecordingSink stranger;
  camera->RemoveSink(&stranger);
  EXPECT_EQ(log.Count("it's not found sink adapter by sink"), 1u);
  EXPECT_EQ(camera->GetSinks().size(), 1u);

  // A removed sink gets nothing once RemoveSink has returned.
  camera->RemoveSink(&sink);
  const size_t after_removal = sink.count();
  ASSERT_EQ(vela_fake_v4l2_wait_frames(0, Counters().frames + 4, 3000), 0);
  EXPECT_EQ(sink.count(), after_removal);
  EXPECT_TRUE(camera->GetSinks().empty());
  camera->Close();
  camera->Close();  // closing a closed camera is harmless
  EXPECT_FALSE(camera->IsOpened());
}

// Events of the capture object reach the owner unchanged.
TEST_F(CameraCapturerTest, PassesEventsToTheOwner) {
  struct Owner : CaptureObserver {
    void OnCaptureError(int code, int64_t detail, const std::string& message) override {
      errors.push_back(std::to_string(code) + "/" + std::to_string(detail) + "/" + message);
    }
    void SetCaptureType(const std::string& name) override { types.push_back(name); }
    std::vector<std::string> errors, types;
  } owner;
  CameraCapturerImpl camera(thread_.get(), &owner, config_);
  ASSERT_EQ(camera.Open(std::string(kCamId)), 0);
  EXPECT_EQ(owner.types, std::vector<std::string>{"V4L2"});
  camera.OnCaptureError(12001, 7, "boom");
  EXPECT_EQ(owner.errors, std::vector<std::string>{"12001/7/boom"});
}

// Destroyed from its own sink callback, on the module's capture thread: no
// self-join, and the module still stops and lets go of the device.
TEST_F(CameraCapturerTest, DestroyedFromItsSinkCallback) {
  auto* camera = Make().release();
  ASSERT_EQ(camera->Open(std::string(kCamId)), 0);
  RecordingSink sink;
  std::atomic<bool> destroyed{false};
  sink.set_on_frame([&](const VideoCaptureFrame&) {
    if (destroyed.exchange(true)) return;
    delete camera;
  });
  camera->AddOrUpdateSink(&sink, SinkSetting{});
  ASSERT_EQ(camera->Start(320, 240, 30), 0);
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
  EXPECT_TRUE(WaitUntil([&] {
    const VelaFakeV4l2Counters c = Counters();
    return c.open_fds == 0 && c.streaming == 0 && c.live_mappings == 0;
  }));
  const size_t frames = sink.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink.count(), frames);
}

// Stopping and removing sinks from a sink callback does not wait for the
// delivery the call comes from.
TEST_F(CameraCapturerTest, StoppedFromItsSinkCallback) {
  auto camera = Make();
  ASSERT_EQ(camera->Open(std::string(kCamId)), 0);
  RecordingSink sink;
  std::atomic<bool> stopped{false};
  sink.set_on_frame([&](const VideoCaptureFrame&) {
    if (stopped.exchange(true)) return;
    camera->RemoveSink(&sink);
    camera->Stop();
  });
  camera->AddOrUpdateSink(&sink, SinkSetting{});
  ASSERT_EQ(camera->Start(320, 240, 30), 0);
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return Counters().streaming == 0; }));
  EXPECT_FALSE(camera->IsCapturing());
  EXPECT_EQ(sink.count(), 1u);
  // Usable again afterwards.
  ASSERT_EQ(camera->Open(std::string(kCamId)), 0);
  RecordingSink again;
  camera->AddOrUpdateSink(&again, SinkSetting{});
  ASSERT_EQ(camera->Start(320, 240, 30), 0);
  EXPECT_TRUE(again.WaitFor(3));
}

// Two cameras whose unique ids share a beginning, as the bus infos of the
// ports of one hub do ("...-1" and "...-1.2" or "...-10"): each id opens its
// own camera whichever node comes first. Each camera's pattern starts at its
// own counter, so the frames tell the cameras apart.
struct SharedPrefixCase {
  const char* name;
  const char* ids[2];  // bus infos of /dev/video0 and /dev/video1
  int opened;          // node whose id is opened
};

class CameraSharedPrefixTest : public CameraCapturerTest, public ::testing::WithParamInterface<SharedPrefixCase> {};

TEST_P(CameraSharedPrefixTest, EachIdOpensItsOwnCamera) {
  const SharedPrefixCase& c = GetParam();
  constexpr uint32_t kCounterBase[2] = {1000, 30000};
  vela_fake_v4l2_reset();
  for (int node = 0; node < 2; ++node) {
    VelaFakeV4l2Device device{};
    device.card = "Fake Cam";
    device.bus_info = c.ids[node];
    device.counter_base = kCounterBase[node];
    ASSERT_EQ(vela_fake_v4l2_add(node, &device), 0);
  }
  const int other = 1 - c.opened;
  auto camera = Make();
  ASSERT_EQ(camera->Open(std::string(c.ids[c.opened])), 0);
  RecordingSink sink;
  camera->AddOrUpdateSink(&sink, SinkSetting{});
  ASSERT_EQ(camera->Start(320, 240, 30), 0);
  ASSERT_TRUE(sink.WaitFor(3));
  EXPECT_EQ(Counters(c.opened).streaming, 1);
  EXPECT_EQ(Counters(other).stream_ons, 0u) << "the camera of " << c.ids[other] << " was started";
  const vela::testing::FakeCameraPattern pattern = PatternOf(sink.frames().back());
  ASSERT_TRUE(pattern.valid);
  // The counter is 16 bits: the two bases are far apart within it.
  EXPECT_GE(pattern.counter, kCounterBase[c.opened]);
  EXPECT_LT(pattern.counter, kCounterBase[c.opened] + 10000);
  camera->RemoveSink(&sink);
  camera->Stop();
  camera->Close();
  EXPECT_EQ(Counters(0).open_fds, 0);
  EXPECT_EQ(Counters(1).open_fds, 0);
}

// The engine's capture factory itself takes only a whole unique id.
TEST_F(CameraCapturerTest, ModuleFactoryTakesOnlyAWholeId) {
  const CameraModuleSource source = DefaultCameraModuleSource();
  EXPECT_EQ(source.create_module("usb-fake-cam"), nullptr);
  EXPECT_EQ(source.create_module("usb-fake-cam-"), nullptr);
  EXPECT_NE(source.create_module(kCamId), nullptr);
  EXPECT_EQ(Counters().open_fds, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ids,
    CameraSharedPrefixTest,
    ::testing::Values(SharedPrefixCase{"shorter_behind_longer", {"usb-0000:00:14.0-1.2", "usb-0000:00:14.0-1"}, 1},
                      SharedPrefixCase{"longer_ahead_of_shorter", {"usb-0000:00:14.0-1.2", "usb-0000:00:14.0-1"}, 0},
                      SharedPrefixCase{"shorter_ahead_of_longer", {"usb-0000:00:14.0-1", "usb-0000:00:14.0-10"}, 0},
                      SharedPrefixCase{"longer_behind_shorter", {"usb-0000:00:14.0-1", "usb-0000:00:14.0-10"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop lets go of the camera's descriptor promptly, also when the camera
// was unplugged while capturing (its node then answers ENODEV to every
// ioctl and select reports it readable at once). The node's descriptor
// count is sampled from the stop on, over rounds of plug, capture, unplug
// and stop: a stop that must win its lock from a busy capture thread is
// quick now and then, never round after round.
struct PromptStopCase {
  const char* name;
  bool stall;   // no frame for a while before the unplug
  bool unplug;
};

class CameraPromptStopTest : public CameraCapturerTest, public ::testing::WithParamInterface<PromptStopCase> {};

TEST_P(CameraPromptStopTest, StopClosesTheDescriptorPromptly) {
  const PromptStopCase& c = GetParam();
  // A stop waits for the frame in flight: about 33 ms at 30 fps.
  constexpr int kBoundMs = 150;
  constexpr int kRounds = 8;
  auto camera = Make();
  RecordingSink sink;
  std::string figures;
  for (int round = 0; round < kRounds; ++round) {
    if (c.unplug && round > 0) {
      ASSERT_EQ(vela_fake_v4l2_replug(0), 0);
    }
    ASSERT_EQ(vela_fake_v4l2_set_stall(0, 0), 0);
    ASSERT_EQ(camera->Open(std::string(kCamId)), 0) << "round " << round;
    sink.Clear();
    camera->AddOrUpdateSink(&sink, SinkSetting{});
    ASSERT_EQ(camera->Start(320, 240, 30), 0) << "round " << round;
    ASSERT_TRUE(sink.WaitFor(3)) << "round " << round;
    ASSERT_EQ(Counters().open_fds, 1);
    if (c.stall) {
      ASSERT_EQ(vela_fake_v4l2_set_stall(0, 1), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (c.unplug) {
      ASSERT_EQ(vela_fake_v4l2_unplug(0), 0);
      // The capture thread meets the dead node before the stop comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    int64_t closed_ms = -1;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      for (;;) {
        if (Counters().open_fds == 0) {
          closed_ms = elapsed_ms();
          return;
        }
        if (!sampling.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    camera->Stop();
    const int64_t stop_ms = elapsed_ms();
    EXPECT_FALSE(camera->IsCapturing());
    // Long enough to see a late close, however late.
    WaitUntil([&] { return Counters().open_fds == 0; }, 10000);
    sampling = false;
    sampler.join();
    EXPECT_GE(closed_ms, 0) << "round " << round << ": the descriptor is still open " << elapsed_ms()
                            << " ms after the stop began";
    EXPECT_LT(closed_ms, kBoundMs) << "round " << round << ": descriptor closed " << closed_ms
                                   << " ms after the stop began";
    EXPECT_LT(stop_ms, kBoundMs) << "round " << round << ": the stop took " << stop_ms << " ms";
    EXPECT_EQ(Counters().streaming, 0);
    EXPECT_EQ(Counters().live_mappings, 0);
    figures += " " + std::to_string(stop_ms) + "/" + std::to_string(closed_ms);
    camera->RemoveSink(&sink);
    camera->Close();
  }
  // Stop and close times of each round, in ms.
  std::printf("[ %s ] stop/closed ms:%s\n", c.name, figures.c_str());
}

INSTANTIATE_TEST_SUITE_P(Stops,
                         CameraPromptStopTest,
                         ::testing::Values(PromptStopCase{"streaming", false, false},
                                           PromptStopCase{"unplugged", false, true},
                                           PromptStopCase{"unplugged_while_stalled", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class CameraCyclesTest : public CameraCapturerTest, public ::testing::WithParamInterface<bool> {};

// 20 open/start/stop/close cycles, the camera alone or behind another
// camera and that camera's metadata node (as every UVC camera brings one).
TEST_P(CameraCyclesTest, TwentyCyclesLeakNothingAndLeaveTheCameraClosed) {
  const bool metadata_first = GetParam();
  int node = 0;
  if (metadata_first) {
    vela_fake_v4l2_reset();
    AddCamera(0, "usb-other-cam", 0);
    VelaFakeV4l2Device metadata{};
    metadata.card = "Other Cam";
    metadata.bus_info = "usb-other-cam";
    metadata.metadata_node = 1;
    ASSERT_EQ(vela_fake_v4l2_add(1, &metadata), 0);
    AddCamera(2, kCamId, 0);
    node = 2;
  }
  auto camera = Make();
  // Warm-up cycle: lazily made process threads are not leaks.
  ASSERT_EQ(camera->Open(std::string(kCamId)), 0);
  camera->Close();
  const int threads = ThreadCount();
  const int descriptors = DescriptorCount();
  const VelaFakeV4l2Counters before = Counters(node);
  RecordingSink sink;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(camera->Open(std::string(kCamId)), 0) << "cycle " << i;
    camera->AddOrUpdateSink(&sink, SinkSetting{});
    ASSERT_EQ(camera->Start(320, 240, 30), 0) << "cycle " << i;
    sink.Clear();
    // Every cycle delivers: the sink gets a frame before the stop.
    ASSERT_TRUE(sink.WaitFor(1, 3000)) << "cycle " << i;
    camera->Stop();
    camera->Close();
  }
  EXPECT_FALSE(camera->IsOpened());
  const VelaFakeV4l2Counters after = Counters(node);
  EXPECT_EQ(after.open_fds, 0);
  EXPECT_EQ(after.streaming, 0);
  EXPECT_EQ(after.live_mappings, 0);
  EXPECT_EQ(after.stream_ons - before.stream_ons, 20u);
  EXPECT_EQ(after.opens - before.opens, after.closes - before.closes);
  if (metadata_first) {
    EXPECT_EQ(Counters(0).open_fds, 0);
    EXPECT_EQ(Counters(1).open_fds, 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; })) << ThreadCount() << " threads, were " << threads;
  EXPECT_EQ(DescriptorCount(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Layouts,
                         CameraCyclesTest,
                         ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "behind_metadata" : "alone"); });

// Frames of a stream capturer, read back as the camera's pattern.
class PatternTap : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    rtc::scoped_refptr<webrtc::I420BufferInterface> b = frame.video_frame_buffer()->ToI420();
    const bool valid = vela::testing::DecodeFakeCameraFrame(b->DataY(), b->StrideY(), b->DataU(), b->StrideU(),
                                                            b->DataV(), b->StrideV(), b->width(), b->height())
                           .valid;
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++frames_;
      valid_ += valid ? 1 : 0;
      width_ = b->width();
      hook = hook_;
    }
    if (hook) hook();
  }
  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  int valid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return valid_;
  }
  int width() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return width_;
  }
  void set_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  int frames_ = 0;
  int valid_ = 0;
  int width_ = 0;
  std::function<void()> hook_;
};

// The camera as a local stream's capturer: the device's formats, the best
// one for a request, the pattern to its sinks, a stop from inside a sink.
TEST_F(CameraCapturerTest, StreamCapturerOverTheCamera) {
  EXPECT_EQ(OpenCameraCapturer("usb-none", config_), nullptr);
  std::unique_ptr<VideoCapturerBase> capturer = OpenCameraCapturer(kCamId, config_);
  ASSERT_NE(capturer, nullptr);
  EXPECT_FALSE(capturer->GetSupportedFormats().empty());
  cricket::VideoFormat best;
  ASSERT_TRUE(capturer->GetBestCaptureFormat(cricket::VideoFormat(640, 480, FrameIntervalOf(30), cricket::FOURCC_ANY),
                                             &best));
  EXPECT_EQ(best.width, 640);
  EXPECT_EQ(best.height, 480);
  PatternTap tap;
  capturer->AddOrUpdateSink(&tap, rtc::VideoSinkWants());
  ASSERT_TRUE(capturer->Start(best));
  EXPECT_TRUE(capturer->IsRunning());
  ASSERT_TRUE(WaitUntil([&] { return tap.frames() >= 5; }));
  EXPECT_EQ(tap.valid(), tap.frames());
  EXPECT_EQ(tap.width(), 640);
  capturer->Stop();
  EXPECT_FALSE(capturer->IsRunning());
  EXPECT_EQ(Counters().streaming, 0);
  const int after_stop = tap.frames();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tap.frames(), after_stop);

  // Started again, then stopped by its own sink.
  std::atomic<bool> stopped{false};
  tap.set_hook([&] {
    if (!stopped.exchange(true)) capturer->Stop();
  });
  ASSERT_TRUE(capturer->Start(best));
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return Counters().streaming == 0 && Counters().open_fds == 0; }));
  tap.set_hook(nullptr);
  capturer->RemoveSink(&tap);
  capturer.reset();
}

TEST(CameraFormatSelectorTest, PicksAndRemoves) {
  const cricket::VideoFormat vga_i420(640, 480, FrameIntervalOf(30), cricket::FOURCC_I420);
  const cricket::VideoFormat vga_yuy2(640, 480, FrameIntervalOf(30), cricket::FOURCC_YUY2);
  const cricket::VideoFormat hd_mjpg(1280, 720, FrameIntervalOf(30), cricket::FOURCC_MJPG);
  const cricket::VideoFormat hd_i420(1280, 720, FrameIntervalOf(15), cricket::FOURCC_I420);
  CameraFormatSelector selector({hd_i420, vga_yuy2, hd_mjpg, vga_i420});
  const cricket::VideoFormat want(640, 480, FrameIntervalOf(30), kAnyFourcc);
  std::vector<cricket::VideoFormat> order;
  cricket::VideoFormat best;
  while (selector.GetBestCaptureFormat(want, &best)) {
    order.push_back(best);
    ASSERT_TRUE(selector.RemoveFormat(best));
  }
  EXPECT_EQ(order, (std::vector<cricket::VideoFormat>{vga_i420, vga_yuy2, hd_mjpg, hd_i420}));
  EXPECT_FALSE(selector.RemoveFormat(best));
  // An exact fourcc takes only that fourcc.
  CameraFormatSelector exact({vga_i420, hd_mjpg});
  ASSERT_TRUE(exact.GetBestCaptureFormat(cricket::VideoFormat(640, 480, FrameIntervalOf(30), cricket::FOURCC_MJPG),
                                         &best));
  EXPECT_EQ(best, hd_mjpg);
  EXPECT_FALSE(exact.GetBestCaptureFormat(cricket::VideoFormat(640, 480, FrameIntervalOf(30), cricket::FOURCC_NV12),
                                          &best));
}

}  // namespace
}  // namespace zuv::base
