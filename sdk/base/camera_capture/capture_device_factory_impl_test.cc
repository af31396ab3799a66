// The device factory: what it makes, its installation, and a camera opened
// by unique id through VideoCapturerImpl with the factory installed.
#include "sdk/base/camera_capture/capture_device_factory_impl.h"

#include <memory>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/camera_capture/camera_capturer.h"
#include "sdk/base/camera_capture/camera_capturer_test_util.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/capture/video_capturer_impl_test_util.h"
#include "testing/fake_v4l2/fake_v4l2.h"

namespace zuv::base {
namespace {

// Calls the factory directly, without a video capturer, and checks the kind of object that comes
// back as well as the arguments for which it returns null.
TEST(CaptureDeviceFactoryTest, MakesEachKind) {
  auto thread = rtc::MessageThread::Create();
  thread->Start();
  CaptureDeviceFactoryImpl factory;
  MvxConfigPtr config = vela::media::CreateNewMvxConfig();
  std::unique_ptr<DeviceCapturer> camera = factory.CreateCameraCapturer(thread.get(), nullptr, config);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->GetType(), kCaptureTypeCamera);
  EXPECT_NE(dynamic_cast<CameraCapturerImpl*>(camera.get()), nullptr);
  // Without a capture thread the factory returns null instead of a capturer with nothing to run
  // on.
  EXPECT_EQ(factory.CreateCameraCapturer(nullptr, nullptr, config), nullptr);
  EXPECT_NE(factory.CreateScreenCapturer(thread.get(), nullptr, config), nullptr);
  // The two entries differ in size, rate and pixel format, so a source that reorders, merges or
  // rewrites its list fails the comparison below.
  const std::vector<cricket::VideoFormat> formats = {
      cricket::VideoFormat(640, 480, FrameIntervalOf(30), cricket::FOURCC_I420),
      cricket::VideoFormat(320, 240, FrameIntervalOf(15), cricket::FOURCC_YUY2)};
  std::shared_ptr<CameraDeviceSource> source = factory.CreateCameraDeviceSource(formats, config);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->Formats(), formats);
  // A watcher without a capturer to watch is refused.
  EXPECT_EQ(factory.CreateFormatWatcher(thread.get(), nullptr, nullptr, nullptr, config), nullptr);
  std::unique_ptr<ExternalVideoSource> external = factory.CreateExternalSource(thread.get(), 5);
  ASSERT_NE(external, nullptr);
  EXPECT_EQ(external->type(), 5);
  // Released while the thread it was made for still runs; the thread is stopped only afterwards.
  camera.reset();
  thread->Stop();
}

TEST(CaptureDeviceFactoryTest, InstallsOnlyWhenNoneIs) {
  // The factory slot is shared by the whole process, so the present entry is saved here and put
  // back at the end.
  const std::shared_ptr<CaptureDeviceFactory> before = GetCaptureDeviceFactory();
  // Emptied so that the first InstallIfNone really finds no factory, whatever ran before.
  SetCaptureDeviceFactory(nullptr);
  EXPECT_TRUE(CaptureDeviceFactoryImpl::InstallIfNone());
  const std::shared_ptr<CaptureDeviceFactory> installed = GetCaptureDeviceFactory();
  EXPECT_NE(dynamic_cast<CaptureDeviceFactoryImpl*>(installed.get()), nullptr);
  EXPECT_FALSE(CaptureDeviceFactoryImpl::InstallIfNone());
  // Compares the pointer and not just the type: the refused second call must leave the very same
  // object installed.
  EXPECT_EQ(GetCaptureDeviceFactory(), installed);
  SetCaptureDeviceFactory(before);
}

// Opened by unique id through the video capturer: best format for
// 640x480@30, kind 1 frames carrying the camera's pattern, closed after.
TEST(CaptureDeviceFactoryTest, CameraThroughTheVideoCapturer) {
  ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
  vela_fake_v4l2_reset();
  VelaFakeV4l2Device device{};
  device.card = "Factory Cam";
  device.bus_info = "usb-factory-cam";
  ASSERT_EQ(vela_fake_v4l2_add(0, &device), 0);
  SetCaptureDeviceFactory(std::make_shared<CaptureDeviceFactoryImpl>());
  {
    // The inner block destroys the capturer before the descriptors are counted below.
    VideoCapturerImpl capturer(nullptr, testing::MakeConfig(false));
    testing::RecordingSink sink;
    capturer.AddOrUpdateSink(&sink, SinkSetting{});
    ASSERT_EQ(capturer.Open(kCaptureTypeCamera, "usb-factory-cam"), 0);
    ASSERT_EQ(capturer.Start(640, 480, 30), 0);
    ASSERT_TRUE(sink.WaitForCount(5));
    // Read while the camera still streams, to see the size and rate the device was really set to.
    VelaFakeV4l2Counters counters{};
    vela_fake_v4l2_counters(0, &counters);
    EXPECT_EQ(counters.width, 640u);
    EXPECT_EQ(counters.height, 480u);
    EXPECT_EQ(counters.fps, 30);
    for (const VideoCaptureFrame& frame : sink.frames()) {
      EXPECT_EQ(frame.type, kCaptureFrameI420);
      // Asserted and not just expected, because the next statement dereferences the holder.
      ASSERT_TRUE(frame.holder);
      // GetI420 does not convert: a buffer of another kind gives null, so this also proves that
      // the frame carries I420 directly.
      const webrtc::I420BufferInterface* b = frame.holder->buffer()->GetI420();
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(vela::testing::DecodeFakeCameraFrame(b->DataY(), b->StrideY(), b->DataU(), b->StrideU(),
                                                       b->DataV(), b->StrideV(), b->width(), b->height())
                      .valid);
    }
    // The sink is declared after the capturer and so destroyed before it; it has to be detached
    // while both exist.
    capturer.RemoveSink(&sink);
    capturer.Stop();
    EXPECT_EQ(capturer.Close(), 0);
    EXPECT_FALSE(capturer.IsOpened());
  }
  VelaFakeV4l2Counters counters{};
  vela_fake_v4l2_counters(0, &counters);
  EXPECT_EQ(counters.open_fds, 0);
  // Leaves the slot empty, so later tests do not pick up this factory by accident.
  SetCaptureDeviceFactory(nullptr);
  vela_fake_v4l2_reset();
}

}  // namespace
}  // namespace zuv::base
