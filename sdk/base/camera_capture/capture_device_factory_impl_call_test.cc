// The fake camera, opened by unique id through VideoCapturerImpl with the
// device factory installed, feeds the caller's track of a loopback call on
// 127.0.0.1; the far end decodes the camera's pattern and frame counter.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/pc/loopback_call.h"
#include "pc/video_track_source.h"
#include "sdk/base/camera_capture/camera_capturer.h"
#include "sdk/base/camera_capture/capture_device_factory_impl.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/capture/video_capturer_impl_test_util.h"
#include "testing/common/wait_until.h"
#include "testing/fake_v4l2/fake_v4l2.h"

namespace zuv::base {
namespace {

// Registered during static initialisation, so gtest runs the environment's set-up before the first
// test. gtest owns the object, and nothing reads the pointer afterwards.
[[maybe_unused]] ::testing::Environment* const sdk_env =
    ::testing::AddGlobalTestEnvironment(new testing::SdkThreadEnvironment);

// Far end: the pattern read back from each decoded frame.
class PatternSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // What the test needs from one frame, as plain values, so no decoded buffer has to be kept until
  // the checks run.
  struct Seen {
    bool valid;
    uint32_t counter;
    int width, height;
  };
  void OnFrame(const webrtc::VideoFrame& frame) override {
    // The reference keeps the converted planes alive while the pattern is read from the raw plane
    // pointers below.
    rtc::scoped_refptr<webrtc::I420BufferInterface> b = frame.video_frame_buffer()->ToI420();
    const vela::testing::FakeCameraPattern p = vela::testing::DecodeFakeCameraFrame(
        b->DataY(), b->StrideY(), b->DataU(), b->StrideU(), b->DataV(), b->StrideV(), b->width(), b->height());
    // Taken only after decoding, so the test thread polling seen() does not wait for the pattern
    // work.
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({p.valid, p.counter, b->width(), b->height()});
  }
  // Returns a copy, so the caller can walk it while further frames are still being appended.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

using vela::testing::WaitUntil;

// One camera set-up: `formats` goes to the fake device as it stands, and `pixelformat` is what the
// camera must then report as its streaming format.
struct CallCase {
  const char* name;
  uint32_t formats;
  uint32_t pixelformat;  // what the camera streams
};

class CameraCallTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(CameraCallTest, PatternAndCounterCrossTheCall) {
  const CallCase& c = GetParam();
  ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
  vela_fake_v4l2_reset();
  // A named local, because bus_info below takes a pointer into it. The case name makes the id
  // differ between cases.
  const std::string id = std::string("usb-call-") + c.name;
  VelaFakeV4l2Device device{};
  device.card = "Call Cam";
  device.bus_info = id.c_str();
  device.formats = c.formats;
  ASSERT_EQ(vela_fake_v4l2_add(0, &device), 0);
  // Has to precede Open, which reads the installed factory and fails when there is none.
  SetCaptureDeviceFactory(std::make_shared<CaptureDeviceFactoryImpl>());

  // The null thread makes the capturer take the process's shared capture thread.
  auto capturer = std::make_unique<VideoCapturerImpl>(nullptr, testing::MakeConfig(false));
  ASSERT_EQ(capturer->Open(kCaptureTypeCamera, id), 0);
  ASSERT_EQ(capturer->Start(640, 480, 30), 0);
  // Checks the format and width on the device itself, before encoding or scaling in the call can
  // change what the far end sees.
  VelaFakeV4l2Counters counters{};
  vela_fake_v4l2_counters(0, &counters);
  EXPECT_EQ(counters.pixelformat, c.pixelformat);
  EXPECT_EQ(counters.width, 640u);

  vela::media::LoopbackCallConfig call_config;
  // The source gets a bare pointer, so the capturer must stay alive while the call runs. The
  // teardown stops the call first for that reason.
  call_config.video_source = rtc::make_ref_counted<testing::CapturerSource>(capturer.get());
  call_config.width = 640;
  call_config.height = 480;
  vela::media::LoopbackCall call(call_config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(20000)) << call.error();
  // The far track can still be null right after the connection is up, and the next step
  // dereferences it.
  ASSERT_TRUE(WaitUntil([&] { return call.received_video_track() != nullptr; }, 10000));
  PatternSink far_end;
  call.received_video_track()->AddOrUpdateSink(&far_end, rtc::VideoSinkWants());

  constexpr size_t kFrames = 40;
  ASSERT_TRUE(WaitUntil([&] { return far_end.seen().size() >= kFrames; }, 30000)) << far_end.seen().size();
  // Detached before the final copy is taken, so the checks work on a list that no longer grows.
  call.received_video_track()->RemoveSink(&far_end);
  const std::vector<PatternSink::Seen> seen = far_end.seen();
  // The encoder may start below the camera's size while its rate settles;
  // the pattern survives scaling, and counters only move forward.
  size_t valid = 0;
  uint32_t last = 0;
  bool ordered = true;
  for (const PatternSink::Seen& s : seen) {
    if (!s.valid) continue;
    // The first valid frame has no predecessor, so a counter of 0 is accepted there. Later ones
    // must rise strictly: 5, 9, 12 passes in spite of the gaps, while 5, 7, 7 fails.
    if (valid > 0 && s.counter <= last) ordered = false;
    last = s.counter;
    ++valid;
  }
  // Integer arithmetic: of 40 frames at least 36 must decode, and of 45 at least 40. The rest may
  // be damaged by compression without failing the test.
  EXPECT_GE(valid, seen.size() * 9 / 10) << valid << " of " << seen.size();
  EXPECT_TRUE(ordered);
  // Only the last frame must have the full size, since earlier ones may have been scaled down.
  EXPECT_EQ(seen.back().width, 640);
  EXPECT_EQ(seen.back().height, 480);

  // Torn down from the consumer to the producer: the call, then the device, then the capturer, and
  // the factory last.
  call.Stop();
  capturer->Stop();
  capturer->Close();
  capturer.reset();
  SetCaptureDeviceFactory(nullptr);
  // Read before the reset and after the capturer is gone, so a descriptor still open here was
  // leaked by the capture path.
  vela_fake_v4l2_counters(0, &counters);
  EXPECT_EQ(counters.open_fds, 0);
  vela_fake_v4l2_reset();
}

// The codes hold their first letter in the lowest byte: in 0x32315559, 0x59 is Y, 0x55 is U, 0x31
// is 1 and 0x32 is 2.
INSTANTIATE_TEST_SUITE_P(Formats,
                         CameraCallTest,
                         ::testing::Values(CallCase{"all_formats", 0, 0x32315559 /* YU12 */},
                                           CallCase{"mjpeg", VELA_FAKE_V4L2_MJPEG, 0x47504A4D /* MJPG */}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unplugged while capturing: the watcher's reopen fails and is reported;
// replugged, the camera is listed and opens again.
class CameraUnplugTest : public ::testing::TestWithParam<int> {};

TEST_P(CameraUnplugTest, FailedReopenIsReportedAndReplugListsTheCameraAgain) {
  const int period_ms = GetParam();
  ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
  vela_fake_v4l2_reset();
  const std::string id = "usb-unplug-cam";
  VelaFakeV4l2Device device{};
  device.card = "Unplugged Cam";
  device.bus_info = id.c_str();
  ASSERT_EQ(vela_fake_v4l2_add(0, &device), 0);
  SetCaptureDeviceFactory(std::make_shared<CaptureDeviceFactoryImpl>(period_ms));
  // The capturer takes observers by weak reference, so this shared pointer is what keeps the
  // recorder alive through the test.
  auto observer = std::make_shared<testing::RecordingObserver>();
  auto capturer = std::make_unique<VideoCapturerImpl>(nullptr, testing::MakeConfig(false));
  capturer->AddObserver(observer);
  ASSERT_EQ(capturer->Open(kCaptureTypeCamera, id), 0);
  ASSERT_EQ(capturer->Start(640, 480, 30), 0);
  // Waiting for the success first ensures that the camera was working before it is unplugged, so
  // the error below comes from the loss and not from a failed start.
  ASSERT_TRUE(observer->WaitFor("OnCapturerError(0,capture success)"));

  ASSERT_EQ(vela_fake_v4l2_unplug(0), 0);
  ASSERT_TRUE(observer->WaitFor("OnCapturerError(-110,camera reopen failed, id=" + id + ")", 15000));
  // The failed reopen alone must leave the capturer not open; nobody has called Close yet.
  EXPECT_FALSE(capturer->IsOpened());

  ASSERT_EQ(vela_fake_v4l2_replug(0), 0);
  // Made after the replug, so the listing cannot come from an object that saw the device missing.
  std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> info(GetCameraModuleSource().create_device_info());
  bool listed = false;
  for (uint32_t i = 0; i < info->NumberOfDevices(); ++i) {
    char name[256] = {0}, unique[256] = {0};
    // Comparing a std::string with the array compares the text. An entry that cannot be read is
    // skipped, and one match is enough.
    if (info->GetDeviceName(i, name, sizeof(name), unique, sizeof(unique)) == 0) listed |= id == unique;
  }
  EXPECT_TRUE(listed);
  capturer->Close();
  testing::RecordingSink sink;
  // Attached before Start, so the frames of the second run are counted from the first one on.
  capturer->AddOrUpdateSink(&sink, SinkSetting{});
  ASSERT_EQ(capturer->Open(kCaptureTypeCamera, id), 0);
  ASSERT_EQ(capturer->Start(640, 480, 30), 0);
  EXPECT_TRUE(sink.WaitForCount(3));
  capturer->RemoveSink(&sink);
  capturer->Stop();
  capturer->Close();
  capturer.reset();
  SetCaptureDeviceFactory(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Period, CameraUnplugTest, ::testing::Values(120));

}  // namespace
}  // namespace zuv::base
