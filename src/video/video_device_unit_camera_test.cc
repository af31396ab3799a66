// Camera units and the manager over the fake V4L2 camera (two devices, one
// of them unplugged on the way) with the SDK's video capturer.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/base/capture/device_video_capturer.h"
#include "src/video/video_device_unit.h"
#include "src/video/video_device_unit_manager.h"
#include "src/video/video_device_unit_test_util.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"
#include "testing/fake_v4l2/fake_v4l2.h"

namespace vela::rtc {
namespace {

using video_testing::CountingDeviceFactory;
using video_testing::LastFrameSink;
using video_testing::TestHost;

constexpr char kCamA[] = "usb-unit-cam-a";
constexpr char kCamB[] = "usb-unit-cam-b";

VelaFakeV4l2Counters Counters(int node) {
  VelaFakeV4l2Counters counters{};
  vela_fake_v4l2_counters(node, &counters);
  return counters;
}

bool PatternValid(const ::rtc::scoped_refptr<webrtc::I420BufferInterface>& b) {
  return b && vela::testing::DecodeFakeCameraFrame(b->DataY(), b->StrideY(), b->DataU(), b->StrideU(), b->DataV(),
                                                   b->StrideV(), b->width(), b->height())
                  .valid;
}

class CameraUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
    vela_fake_v4l2_reset();
    VelaFakeV4l2Device a{};
    a.card = "Unit Cam A";
    a.bus_info = kCamA;
    VelaFakeV4l2Device b{};
    b.card = "Unit Cam B";
    b.bus_info = kCamB;
    ASSERT_EQ(vela_fake_v4l2_add(0, &a), 0);
    ASSERT_EQ(vela_fake_v4l2_add(1, &b), 0);
    factory_ = std::make_shared<CountingDeviceFactory>();
    zuv::base::SetCaptureDeviceFactory(factory_);
    host_ = std::make_shared<TestHost>();
    host_->cameras = {{kVideoDeviceCamera, kCamA, "Unit Cam A", false},
                      {kVideoDeviceCamera, kCamB, "Unit Cam B", false}};
    manager_.SetHost(host_);
  }
  void TearDown() override {
    manager_.Stop();
    zuv::base::SetCaptureDeviceFactory(nullptr);
    vela_fake_v4l2_reset();
  }

  std::shared_ptr<CountingDeviceFactory> factory_;
  std::shared_ptr<TestHost> host_;
  RtcEngineVideoDeviceUnitManager manager_;
};

// Two tracks on one camera share one unit and one open device; the device
// runs until the last track lets go; repeated and unknown ids change nothing.
TEST_F(CameraUnitTest, TwoTracksOnOneCameraOpenItOnce) {
  std::shared_ptr<RtcEngineVideoDeviceUnit> unit = manager_.GetDeviceUnit(kCamA, kVideoDeviceCamera);
  ASSERT_TRUE(unit);
  EXPECT_EQ(manager_.GetDeviceUnit(kCamA, kVideoDeviceCamera), unit);
  EXPECT_EQ(manager_.GetDeviceUnit(kCamA, 0), unit) << "a known id answers whatever the type";
  unit->SetCaptureConfig(640, 480, 30);
  LastFrameSink sink;
  unit->attachStream("stream-1", &sink);
  unit->attachStream("stream-1", &sink);

  vela::testing::LineRecorder lines;
  EXPECT_EQ(unit->StartCapturer(1), 0);
  EXPECT_EQ(unit->StartCapturer(100), 0);
  EXPECT_EQ(unit->StartCapturer(1), 0);
  EXPECT_EQ(lines.Count("StartCapturer, uniqueId:"), 2u) << "a repeated id logs nothing";
  EXPECT_EQ(unit->GetRetainCount(), 2u);
  EXPECT_TRUE(unit->IsCapturing());
  ASSERT_TRUE(sink.WaitMore(5));
  EXPECT_TRUE(PatternValid(sink.last()));
  EXPECT_EQ(sink.last()->width(), 640);
  EXPECT_EQ(sink.last()->height(), 480);
  // One inner capturer, one stream-on (the capture module probes the node
  // with short opens of its own, so opens are not counted).
  EXPECT_EQ(Counters(0).stream_ons, 1u);
  EXPECT_EQ(factory_->cameras.load(), 1);
  EXPECT_EQ(Counters(1).stream_ons, 0u) << "the other camera stays closed";

  EXPECT_EQ(unit->StopCapturer(7), 0);
  EXPECT_EQ(unit->StopCapturer(1), 0);
  EXPECT_TRUE(unit->IsCapturing());
  EXPECT_EQ(Counters(0).streaming, 1);
  ASSERT_TRUE(sink.WaitMore(3)) << "frames go on for the remaining track";
  EXPECT_EQ(unit->StopCapturer(100), 0);
  EXPECT_FALSE(unit->IsCapturing());
  EXPECT_EQ(Counters(0).open_fds, 0);
  unit->detachStream("stream-1", &sink);

  // Forgotten once no track retains it; a new request makes a new unit while
  // the old one lives on with its holder.
  manager_.RemoveUnusedUnits();
  EXPECT_EQ(manager_.unit_count(), 0u);
  std::shared_ptr<RtcEngineVideoDeviceUnit> again = manager_.GetDeviceUnit(kCamA, kVideoDeviceCamera);
  ASSERT_TRUE(again);
  EXPECT_NE(again, unit);
  VideoCaptureInfo info;
  again->GetCaptureInfo(info);
  EXPECT_EQ(info.type, kVideoDeviceCamera);
  EXPECT_EQ(info.id, kCamA);
  EXPECT_EQ(info.name, "Unit Cam A");
}

// A unit still retained survives RemoveUnusedUnits; one never started does not.
TEST_F(CameraUnitTest, RemoveUnusedKeepsRetainedUnits) {
  auto a = manager_.GetDeviceUnit(kCamA, kVideoDeviceCamera);
  auto b = manager_.GetDeviceUnit(kCamB, kVideoDeviceCamera);
  ASSERT_TRUE(a && b);
  a->SetCaptureConfig(320, 240, 15);
  ASSERT_EQ(a->StartCapturer(1), 0);
  manager_.RemoveUnusedUnits();
  EXPECT_EQ(manager_.unit_count(), 1u);
  EXPECT_EQ(manager_.GetDeviceUnit(kCamA, kVideoDeviceCamera), a);
  EXPECT_NE(manager_.GetDeviceUnit(kCamB, kVideoDeviceCamera), b);
  a->StopCapturer(1);
}

struct ConfigCase {
  const char* name;
  int w0, h0, f0;  // configuration the camera runs with
  bool running;
  int w1, h1, f1;  // requested
  bool restart;    // a new stream-on of the device
  bool skip_line;  // "Skip restart" logged
  int next_width;  // width of the next start
};

// The capture configuration on a camera unit: what restarts, what is kept.
TEST_F(CameraUnitTest, SetCaptureConfigTable) {
  const ConfigCase cases[] = {
      {"smaller while running", 1280, 720, 30, true, 640, 480, 15, false, true, 1280},
      {"smaller fps only while running", 640, 480, 30, true, 640, 480, 15, false, true, 640},
      {"larger width at lower fps", 640, 480, 30, true, 1280, 720, 15, true, false, 1280},
      {"larger height only", 640, 360, 30, true, 640, 480, 30, true, false, 640},
      {"larger fps", 640, 480, 15, true, 640, 480, 30, true, false, 640},
      {"identical while running", 640, 480, 30, true, 640, 480, 30, false, false, 640},
      {"smaller while stopped", 1280, 720, 30, false, 640, 480, 15, false, false, 640},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto unit = std::make_shared<RtcEngineVideoDeviceUnit>(
        host_, zuv::base::VideoDeviceInfo{kVideoDeviceCamera, kCamA, "Unit Cam A", false});
    unit->SetCaptureConfig(c.w0, c.h0, c.f0);
    LastFrameSink sink;
    unit->attachStream("s", &sink);
    if (c.running) {
      ASSERT_EQ(unit->StartCapturer(1), 0);
      ASSERT_TRUE(sink.WaitMore(2));
    }
    const uint64_t stream_ons = Counters(0).stream_ons;
    vela::testing::LineRecorder lines;
    unit->SetCaptureConfig(c.w1, c.h1, c.f1);
    EXPECT_EQ(Counters(0).stream_ons > stream_ons, c.restart);
    EXPECT_EQ(lines.Count("Skip restart") == 1, c.skip_line);
    if (c.skip_line) {
      EXPECT_EQ(lines.Count("Skip restart. Use the previous configuration: " + std::to_string(c.w0) + "x" +
                            std::to_string(c.h0) + "x" + std::to_string(c.f0)),
                1u);
    }
    EXPECT_EQ(unit->IsCapturing(), c.running) << "a restart keeps whether it ran";
    if (!c.running) {
      ASSERT_EQ(unit->StartCapturer(1), 0);
    }
    ASSERT_TRUE(sink.WaitMore(2));
    EXPECT_EQ(static_cast<int>(Counters(0).width), c.next_width);
    EXPECT_EQ(sink.last()->width(), c.next_width);
    unit->StopCapturer(1);
    unit->detachStream("s", &sink);
    EXPECT_EQ(Counters(0).open_fds, 0);
  }
}

// Unplugging the running camera: the restart reports the failed re-open, the
// unit still closes cleanly, the manager refuses a unit for a camera no
// longer listed, and the other camera works on.
TEST_F(CameraUnitTest, HotUnplugFailsTheRestartAndLeavesTheOtherCamera) {
  auto a = manager_.GetDeviceUnit(kCamA, kVideoDeviceCamera);
  ASSERT_TRUE(a);
  a->SetCaptureConfig(640, 480, 30);
  ASSERT_EQ(a->StartCapturer(1), 0);
  ASSERT_EQ(vela_fake_v4l2_wait_frames(0, 3, 5000), 0);
  ASSERT_EQ(vela_fake_v4l2_unplug(0), 0);
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->cameras.erase(host_->cameras.begin());
  }
  vela::testing::LineRecorder lines;
  a->SetCaptureConfig(1280, 720, 30);
  EXPECT_EQ(lines.Count("restartCapturer failed"), 1u);
  EXPECT_FALSE(a->IsCapturing());
  EXPECT_EQ(a->StopCapturer(1), 0);
  EXPECT_TRUE(vela::testing::WaitUntil([] { return Counters(0).open_fds == 0; }, 10000))
      << "descriptors of the unplugged node left open: " << Counters(0).open_fds;

  manager_.RemoveUnusedUnits();
  EXPECT_FALSE(manager_.GetDeviceUnit(kCamA, kVideoDeviceCamera));
  EXPECT_EQ(lines.Count("GetDeviceUnit, no match uniqueId:"), 1u);

  auto b = manager_.GetDeviceUnit(kCamB, kVideoDeviceCamera);
  ASSERT_TRUE(b);
  b->SetCaptureConfig(320, 240, 30);
  LastFrameSink sink;
  b->attachStream("b", &sink);
  ASSERT_EQ(b->StartCapturer(1), 0);
  ASSERT_TRUE(sink.WaitMore(3));
  EXPECT_TRUE(PatternValid(sink.last()));
  b->StopCapturer(1);
  b->detachStream("b", &sink);
  EXPECT_EQ(Counters(1).open_fds, 0);
}

// A camera that refuses to open: -1, nothing retained, nothing left open;
// it starts once the device opens again.
TEST_F(CameraUnitTest, OpenFailureRetainsNothing) {
  auto a = manager_.GetDeviceUnit(kCamA, kVideoDeviceCamera);
  ASSERT_TRUE(a);
  a->SetCaptureConfig(320, 240, 15);
  ASSERT_EQ(vela_fake_v4l2_set_open_errno(0, EBUSY), 0);
  EXPECT_EQ(a->StartCapturer(1), kUnitFailed);
  EXPECT_EQ(a->GetRetainCount(), 0u);
  EXPECT_FALSE(a->IsCapturing());
  EXPECT_EQ(Counters(0).open_fds, 0);
  ASSERT_EQ(vela_fake_v4l2_set_open_errno(0, 0), 0);
  EXPECT_EQ(a->StartCapturer(1), 0);
  EXPECT_TRUE(a->IsCapturing());
  a->StopCapturer(1);
}

// Tracks starting and stopping on one camera from several threads at once:
// the device runs while any track holds it and is closed after the last.
TEST_F(CameraUnitTest, ConcurrentTracksKeepOneDevice) {
  auto unit = manager_.GetDeviceUnit(kCamA, kVideoDeviceCamera);
  ASSERT_TRUE(unit);
  unit->SetCaptureConfig(320, 240, 30);
  ASSERT_EQ(unit->StartCapturer(1), 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (unit->StartCapturer(100 + t) != 0) ++failures;
        if (!unit->IsCapturing()) ++failures;
        unit->StopCapturer(100 + t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unit->GetRetainCount(), 1u);
  EXPECT_EQ(Counters(0).stream_ons, 1u) << "track 1 kept the device running throughout";
  EXPECT_EQ(factory_->cameras.load(), 1);
  unit->StopCapturer(1);
  EXPECT_FALSE(unit->IsCapturing());
  EXPECT_EQ(Counters(0).open_fds, 0);
}

}  // namespace
}  // namespace vela::rtc
