// The device control's video half over the fake V4L2 camera and a private
// Xvfb: camera list, asynchronous list, watchdog, events, capturers, screens.
#include "sdk/base/video_devices/device_ctl_video.h"

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/message_thread.h"
#include "modules/video_capture/video_capture_factory.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"
#include "sdk/base/device_ctl/device_ctl_proxy.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "testing/fake_v4l2/fake_v4l2.h"
#include "testing/xvfb/xvfb_rig.h"
#include "testing/common/wait_until.h"

namespace zuv::base {
namespace {

using namespace std::chrono_literals;
using vela::media::testing::LogCapture;

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

using vela::testing::WaitUntil;

struct Node {
  int node;
  const char* card;
  const char* bus;
  const char* driver = nullptr;
  bool metadata = false;
};

void AddNodes(const std::vector<Node>& nodes) {
  vela_fake_v4l2_reset();
  for (const auto& n : nodes) {
    VelaFakeV4l2Device d{};
    d.card = n.card;
    d.bus_info = n.bus;
    d.driver = n.driver;
    d.metadata_node = n.metadata;
    ASSERT_EQ(vela_fake_v4l2_add(n.node, &d), 0) << n.node;
  }
}

int OpenCameraDescriptors() {
  int open = 0;
  for (int n = 0; n < 64; ++n) {
    VelaFakeV4l2Counters c{};
    vela_fake_v4l2_counters(n, &c);
    open += c.open_fds;
  }
  return open;
}

VideoDeviceInfo CameraEntry(const char* id, const char* name, bool is_virtual = false) {
  return {kCapturerTypeCamera, id, name, is_virtual};
}

// Two identical webcams, a metadata node of the first, a camera named
// virtual and a loopback camera whose name says nothing.
const std::vector<Node> kDesk = {
    {0, "Virtual Camera", "platform:vcam-0"},
    {1, "HD Webcam", "usb-0000:00:14.0-1"},
    {2, "HD Webcam", "usb-0000:00:14.0-1", nullptr, true},
    {3, "OBS Cam", "platform:v4l2loopback-000", "v4l2 loopback"},
    {4, "HD Webcam", "usb-0000:00:14.0-2"},
};

class VideoDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vela_fake_v4l2_loaded(), 1); }
  void TearDown() override { vela_fake_v4l2_reset(); }
};

// ---- Camera list ---------------------------------------------------------------

TEST_F(VideoDevicesTest, CameraListDeduplicatesByIdAndOrdersVirtualLast) {
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    bool virtual_last;
    std::vector<VideoDeviceInfo> expected;
    size_t duplicated_lines;
    size_t listed_lines;  // capture nodes the release lists
  } cases[] = {
      {"identical webcams both listed, virtual ones last",
       kDesk,
       true,
       {CameraEntry("usb-0000:00:14.0-1", "HD Webcam"),
        CameraEntry("usb-0000:00:14.0-2", "HD Webcam"),
        CameraEntry("platform:vcam-0", "Virtual Camera", true),
        CameraEntry("platform:v4l2loopback-000", "OBS Cam", true)},
       0, 4},
      {"flag clear: node order, nothing virtual",
       kDesk,
       false,
       {CameraEntry("platform:vcam-0", "Virtual Camera"),
        CameraEntry("usb-0000:00:14.0-1", "HD Webcam"),
        CameraEntry("platform:v4l2loopback-000", "OBS Cam"),
        CameraEntry("usb-0000:00:14.0-2", "HD Webcam")},
       0, 4},
      {"two capture nodes of one device: listed once",
       {{0, "Cam", "usb-a"}, {1, "Cam", "usb-a"}, {2, "vIrTuAl cam", "usb-b"}},
       true,
       {CameraEntry("usb-a", "Cam"), CameraEntry("usb-b", "vIrTuAl cam", true)},
       1, 3},
      {"no camera", {}, true, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddNodes(c.nodes);
    LogCapture log;
    EXPECT_EQ(ListCameras({.virtual_last = c.virtual_last}), c.expected);
    EXPECT_EQ(log.Count(") duplicated!"), c.duplicated_lines);
    if (c.duplicated_lines) {
      EXPECT_TRUE(log.Contains("device(Cam) duplicated!"));
    }
    EXPECT_EQ(log.Count("device id:"), c.listed_lines);
  }
}

TEST_F(VideoDevicesTest, CameraListWithoutDeviceInformation) {
  LogCapture log;
  EXPECT_TRUE(ListCameras({}, [] { return nullptr; }).empty());
  EXPECT_TRUE(log.Contains("CreateDeviceInfo failed"));
}

TEST_F(VideoDevicesTest, VirtualNodeAskedThroughQueryCap) {
  AddNodes(kDesk);
  struct Case {
    const char* id;
    bool is_virtual;
  } cases[] = {
      {"platform:v4l2loopback-000", true},
      {"usb-0000:00:14.0-1", false},   // a UVC camera; its metadata node is skipped
      {"platform:vcam-0", false},      // virtual only by its name
      {"usb-0000:00:14.0", false},     // a prefix of an id is not the id
      {"", false},
      {"usb-missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsVirtualCameraNode(c.id), c.is_virtual);
  }
  EXPECT_EQ(OpenCameraDescriptors(), 0) << "every probe closes its node";
}

TEST_F(VideoDevicesTest, CapabilitiesAsTheReleaseListsThemWithoutItsLeak) {
  // A UVC camera with its metadata node, then the camera asked about.
  const VelaFakeV4l2Size sizes[] = {{320, 240}, {640, 480}, {1280, 720}, {1000, 500}};
  vela_fake_v4l2_reset();
  VelaFakeV4l2Device first{.card = "Cam", .bus_info = "usb-1"};
  VelaFakeV4l2Device meta{.card = "Cam", .bus_info = "usb-1", .metadata_node = 1};
  VelaFakeV4l2Device asked{.card = "Cam", .bus_info = "usb-2",
                           .formats = VELA_FAKE_V4L2_YUYV | VELA_FAKE_V4L2_MJPEG,
                           .sizes = sizes, .size_count = 4};
  ASSERT_EQ(vela_fake_v4l2_add(0, &first), 0);
  ASSERT_EQ(vela_fake_v4l2_add(1, &meta), 0);
  ASSERT_EQ(vela_fake_v4l2_add(2, &asked), 0);

  auto ours = CameraCapabilities("usb-2");
  EXPECT_EQ(OpenCameraDescriptors(), 0);
  std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> info(
      webrtc::VideoCaptureFactory::CreateDeviceInfo());
  const int count = info->NumberOfCapabilities("usb-2");
  ASSERT_EQ(count, 6);  // 3 of the probe's sizes x 2 formats; 1000x500 is not probed
  ASSERT_EQ(ours.size(), 6u);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    webrtc::VideoCaptureCapability theirs;
    ASSERT_EQ(info->GetCapability("usb-2", i, theirs), 0);
    EXPECT_EQ(ours[i].width, theirs.width);
    EXPECT_EQ(ours[i].height, theirs.height);
    EXPECT_EQ(ours[i].videoType, theirs.videoType);
    EXPECT_EQ(ours[i].maxFPS, theirs.maxFPS);
  }
  EXPECT_EQ(ours[0].videoType, webrtc::VideoType::kMJPEG);
  EXPECT_EQ(ours[2].maxFPS, 30) << "MJPEG at 1280x720";
  EXPECT_EQ(ours[5].maxFPS, 15) << "YUY2 at 1280x720";
  // The release's probe (patched member) closes the metadata node again too.
  VelaFakeV4l2Counters c{};
  vela_fake_v4l2_counters(1, &c);
  EXPECT_EQ(c.open_fds, 0);
  EXPECT_TRUE(CameraCapabilities("usb-").empty()) << "a prefix is not the id";
  EXPECT_TRUE(CameraCapabilities("usb-9").empty());
}

// ---- The device control's video operations ---------------------------------------

class HangObserver : public VideoDeviceInfoObserver {
 public:
  void OnVideoDeviceInfos(const std::vector<VideoDeviceInfo>& infos) override {
    std::lock_guard<std::mutex> lock(mutex);
    lists.push_back(infos);
    list_threads.push_back(CurrentThreadName());
  }
  void OnVideoThreadHang() override { ++hangs; }
  size_t ListCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return lists.size();
  }
  std::mutex mutex;
  std::vector<std::vector<VideoDeviceInfo>> lists;
  std::vector<std::string> list_threads;
  std::atomic<int> hangs{0};
};

class DeviceCtlVideoTest : public VideoDevicesTest {
 protected:
  void SetUp() override {
    VideoDevicesTest::SetUp();
    SdkThread::Init();
  }
  void TearDown() override {
    if (ctl) ctl->Uninit();
    ctl.reset();
    SdkThread::Uninit();
    VideoDevicesTest::TearDown();
  }
  void Make(std::vector<std::string> switches, VideoDeviceTimings timings = {}) {
    for (auto& s : switches) config->UpdateGrayConfig(s, true);
    DeviceCtlParts parts;
    parts.video_timings = timings;
    ctl = DeviceCtlImpl::CreateWithParts(config, std::move(parts));
  }
  std::shared_ptr<vela::media::MvxConfig> config = std::make_shared<vela::media::MvxConfig>();
  std::shared_ptr<DeviceCtlImpl> ctl;
};

TEST_F(DeviceCtlVideoTest, ProxyListsCamerasWhileAttached) {
  AddNodes(kDesk);
  Make({});
  DeviceCtlProxy proxy(config);
  EXPECT_TRUE(proxy.VideoDeviceInfos().empty()) << "detached";
  proxy.SetImpl(ctl);
  ASSERT_EQ(ctl->Init(), 0);
  EXPECT_EQ(ctl->video().thread(), nullptr) << "no asynchronous switch, no video_device_thread";
  auto cameras = proxy.VideoDeviceInfos();
  ASSERT_EQ(cameras.size(), 4u);
  EXPECT_EQ(cameras[0], CameraEntry("usb-0000:00:14.0-1", "HD Webcam"));
  EXPECT_EQ(cameras[1], CameraEntry("usb-0000:00:14.0-2", "HD Webcam"));
  EXPECT_TRUE(cameras[2].is_virtual && cameras[3].is_virtual);
  auto observer = std::make_shared<HangObserver>();
  EXPECT_EQ(proxy.RegisterVideoDeviceInfoObserver(observer), 0);
  // Nothing is cached: an unplugged camera leaves the list, a replugged one
  // comes back.
  ASSERT_EQ(vela_fake_v4l2_unplug(4), 0);
  EXPECT_EQ(proxy.VideoDeviceInfos().size(), 3u);
  ASSERT_EQ(vela_fake_v4l2_replug(4), 0);
  EXPECT_EQ(proxy.VideoDeviceInfos(), cameras);
  // The configuration's ordering flag, read at each call: clear, the
  // virtual cameras stay in node order, unmarked.
  config->SetVirtualCameraLast(false);
  auto in_place = proxy.VideoDeviceInfos();
  ASSERT_EQ(in_place.size(), 4u);
  EXPECT_EQ(in_place[0], CameraEntry("platform:vcam-0", "Virtual Camera"));
  EXPECT_TRUE(std::none_of(in_place.begin(), in_place.end(), [](const auto& c) { return c.is_virtual; }));
  EXPECT_EQ(OpenCameraDescriptors(), 0);
}

TEST_F(DeviceCtlVideoTest, AsynchronousListReachesTheObserverOnce) {
  AddNodes(kDesk);
  Make({"enable_video_capture_async"});
  auto observer = std::make_shared<HangObserver>();
  // Registered before Init: kept by the device control across it.
  ASSERT_EQ(ctl->RegisterVideoDeviceInfoObserver(observer), 0);
  ASSERT_EQ(ctl->Init(), 0);
  rtc::MessageThread* thread = ctl->video().thread();
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->name(), kVideoDeviceThreadName);

  LogCapture log;
  EXPECT_TRUE(ctl->VideoDeviceInfos().empty());
  ASSERT_TRUE(WaitUntil([&] { return observer->ListCount() == 1; }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(observer->mutex);
  ASSERT_EQ(observer->lists.size(), 1u);
  EXPECT_EQ(observer->lists[0], ListCameras({}));
  EXPECT_EQ(observer->lists[0].size(), 4u);
  EXPECT_EQ(observer->list_threads[0].rfind("zuv-sdk-app", 0), 0u) << observer->list_threads[0];
  EXPECT_TRUE(log.Contains("VideoDeviceInfos_i() out, device count:4"));
  EXPECT_TRUE(log.Contains("OnVideoDeviceInfos, device count:4"));
}

TEST_F(DeviceCtlVideoTest, AsynchronousListForAGoneObserverIsDropped) {
  AddNodes(kDesk);
  Make({"enable_video_capture_async"});
  ASSERT_EQ(ctl->Init(), 0);
  auto observer = std::make_shared<HangObserver>();
  ctl->RegisterVideoDeviceInfoObserver(observer);
  LogCapture log;
  // The application thread is held until the observer is gone, so that the
  // list cannot reach it first on a slow test thread.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SdkThread::Post2App("hold", [released] { released.wait(); });
  EXPECT_TRUE(ctl->VideoDeviceInfos().empty());
  observer.reset();
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("VideoDeviceInfos_i() out"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(log.Contains("OnVideoDeviceInfos, device count:"));
}

TEST_F(DeviceCtlVideoTest, WatchdogReportsOnlyAHungThread) {
  // Healthy: stamped at 200 ms, 400 ms old at the 600 ms check, under 550.
  // Hung: never stamped, at least 600 ms old.
  const VideoDeviceTimings timings{.stamp_delay_ms = 200, .check_delay_ms = 600,
                                   .expiry_ms = 550};
  struct Case {
    const char* name;
    std::vector<std::string> switches;
    bool block;
    int hangs;
    size_t expired_lines;
  } cases[] = {
      {"healthy", {"enable_video_capture_async"}, false, 0, 0},
      {"blocked", {"enable_video_capture_async"}, true, 1, 1},
      // The heartbeat carries the observer only under the list switch.
      {"blocked, observer not in the heartbeat", {"enable_register_video_observer_async"}, true,
       0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config = std::make_shared<vela::media::MvxConfig>();
    Make(c.switches, timings);
    auto observer = std::make_shared<HangObserver>();
    ctl->RegisterVideoDeviceInfoObserver(observer);
    LogCapture log;
    ASSERT_EQ(ctl->Init(), 0);
    rtc::MessageThread* thread = ctl->video().thread();
    ASSERT_NE(thread, nullptr);
    std::promise<void> release;
    std::thread blocker;
    if (c.block) {
      std::promise<void> blocked;
      blocker = std::thread([&] {
        thread->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("Block"), [&] {
          blocked.set_value();
          release.get_future().wait();
        });
      });
      blocked.get_future().wait();
    }
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("video device heart beat check"); }));
    if (c.block) {
      ASSERT_TRUE(WaitUntil([&] { return log.Contains("report video thread hang"); }));
    }
    // Nothing is re-posted: one check per Init.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(log.Count("video device heart beat check"), 1u);
    EXPECT_EQ(log.Count("video device heart beat expired"), c.expired_lines);
    EXPECT_EQ(observer->hangs.load(), c.hangs);
    if (c.block) {
      release.set_value();
      blocker.join();
    }
    EXPECT_EQ(ctl->Uninit(), 0);
    EXPECT_EQ(ctl->video().thread(), nullptr);
    ctl.reset();
  }
}

TEST_F(DeviceCtlVideoTest, InitAfterUninitMakesAFreshThread) {
  Make({"enable_register_video_observer_async"});
  ASSERT_EQ(ctl->Init(), 0);
  rtc::MessageThread* first = ctl->video().thread();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ctl->Init(), -1);
  EXPECT_EQ(ctl->video().thread(), first) << "a second Init makes no second thread";
  LogCapture log;
  ASSERT_EQ(ctl->Uninit(), 0);
  EXPECT_TRUE(log.Contains("Stop video_device_thread"));
  EXPECT_EQ(ctl->video().thread(), nullptr);
  ASSERT_EQ(ctl->Init(), 0);
  EXPECT_NE(ctl->video().thread(), nullptr);
  // Only the observer switch: the list stays synchronous.
  AddNodes({{0, "Cam", "usb-a"}});
  EXPECT_EQ(ctl->VideoDeviceInfos(), std::vector<VideoDeviceInfo>{CameraEntry("usb-a", "Cam")});
}

TEST_F(DeviceCtlVideoTest, ListSwitchAfterInitStillAnswers) {
  AddNodes({{0, "Cam", "usb-a"}});
  Make({});
  ASSERT_EQ(ctl->Init(), 0);
  config->UpdateGrayConfig("enable_video_capture_async", true);
  // No thread to post to: the list comes back at once.
  EXPECT_EQ(ctl->VideoDeviceInfos(), std::vector<VideoDeviceInfo>{CameraEntry("usb-a", "Cam")});
}

class EventObserver : public VideoDeviceEventObserver {
 public:
  void OnVideoDeviceChanged(int32_t type) override { Add("changed " + std::to_string(type)); }
  void OnVideoDeviceChanged(const std::vector<VideoDeviceInfo>& cameras, int32_t type,
                            const std::string& text) override {
    Add("changed " + std::to_string(type) + " " + text + " cameras " +
        std::to_string(cameras.size()));
  }
  void OnVideoDeviceException(int32_t type, const std::string& id,
                              const std::string& text) override {
    Add("exception " + std::to_string(type) + " " + id + " " + text);
  }
  void OnVideoDeviceEventTracking(const std::string& event, int32_t value, const std::string& id,
                                  const std::string& text) override {
    Add("tracking " + event + " " + std::to_string(value) + " " + id + " " + text);
  }
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
    threads.push_back(CurrentThreadName());
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls, threads;
};

TEST_F(DeviceCtlVideoTest, VideoDeviceEventsReachTheEventObserver) {
  AddNodes({{0, "Cam", "usb-a"}, {1, "Cam", "usb-b"}});
  struct Case {
    const char* name;
    bool async;
    std::function<void(VideoDeviceEventHandler&)> fire;
    std::string expected;
  } cases[] = {
      {"changed", false, [](auto& h) { h.OnVideoDeviceChanged(1, "plug"); }, "changed 1"},
      {"changed with the list", true, [](auto& h) { h.OnVideoDeviceChanged(1, "plug"); },
       "changed 1 plug cameras 2"},
      {"exception", false, [](auto& h) { h.OnVideoDeviceException(1, "usb-a", "gone"); },
       "exception 1 usb-a gone"},
      {"tracking", false,
       [](auto& h) { h.OnVideoDeviceEventTracking("open", 7, "usb-b", "slow"); },
       "tracking open 7 usb-b slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config = std::make_shared<vela::media::MvxConfig>();
    Make(c.async ? std::vector<std::string>{"enable_video_capture_async"}
                 : std::vector<std::string>{});
    auto observer = std::make_shared<EventObserver>();
    ctl->RegisterVideoDeviceEventObserver(observer);
    c.fire(*ctl);
    ASSERT_TRUE(WaitUntil([&] { return !observer->Calls().empty(); }));
    EXPECT_EQ(observer->Calls(), std::vector<std::string>{c.expected});
    EXPECT_EQ(observer->threads[0].rfind("zuv-sdk-app", 0), 0u);
    // A destroyed observer is skipped.
    std::weak_ptr<EventObserver> weak = observer;
    c.fire(*ctl);
    observer.reset();
    std::promise<void> drained;
    SdkThread::Post2App("drain", [&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_TRUE(weak.expired());
  }
}

TEST_F(DeviceCtlVideoTest, CapturersShareTheCaptureThread) {
  for (bool device_thread : {false, true}) {
    SCOPED_TRACE(device_thread);
    config = std::make_shared<vela::media::MvxConfig>();
    Make(device_thread ? std::vector<std::string>{"enable_register_video_observer_async"}
                       : std::vector<std::string>{});
    ASSERT_EQ(ctl->Init(), 0);
    LogCapture log;
    DeviceCtlProxy proxy(config);
    proxy.SetImpl(ctl);
    VideoCapturerImpl* screen = proxy.CreateVideoCapturer(kCapturerTypeScreen);
    VideoCapturerImpl* plain = proxy.CreateVideoCapturer();
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(log.Contains("CreateVideoCapturer type 2"));
    EXPECT_EQ(screen->GetType(), kCapturerTypeScreen);
    ASSERT_NE(screen->capture_thread(), nullptr);
    EXPECT_EQ(screen->capture_thread()->name(), kVideoCaptureThreadName);
    EXPECT_EQ(plain->capture_thread(), screen->capture_thread());
    EXPECT_NE(screen->capture_thread(), ctl->video().thread());
    proxy.DestroyVideoCapturer(screen);
    proxy.DestroyVideoCapturer(plain);
    proxy.DestroyVideoCapturer(nullptr);
    ctl->Uninit();
    proxy.SetImpl(nullptr);
    EXPECT_EQ(proxy.CreateVideoCapturer(kCapturerTypeCamera), nullptr) << "detached";
    ctl.reset();
  }
}

// ---- Screens and windows -----------------------------------------------------------

class ScreenListTest : public ::testing::TestWithParam<bool> {};

TEST_P(ScreenListTest, ScreensThenWindows) {
  vela::testing::XvfbOptions options;
  options.intern_wm_atoms = GetParam();
  std::string why;
  auto x = vela::testing::XvfbRig::Start(options, &why);
  if (!x) GTEST_SKIP() << "Xvfb cannot run here: " << why;
  XID alpha = x->CreateTestWindow({.x = 10, .y = 10, .width = 120, .height = 90,
                                   .colour = {200, 0, 0}, .title = "alpha"});
  XID beta = x->CreateTestWindow({.x = 60, .y = 40, .width = 120, .height = 90,
                                  .colour = {0, 200, 0}, .title = "beta"});
  XID hidden = x->CreateTestWindow({.title = "hidden", .map = false});
  ASSERT_NE(alpha, 0u);
  ASSERT_NE(beta, 0u);
  ASSERT_NE(hidden, 0u);

  DeviceCtlProxy proxy(std::make_shared<vela::media::MvxConfig>());
  LogCapture log(rtc::LS_ERROR);
  auto list = proxy.ScreenDeviceInfos();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].type, kCapturerTypeScreen);
  size_t first_window = 0;
  while (first_window < list.size() && list[first_window].type == kCapturerTypeScreen)
    ++first_window;
  ASSERT_GE(first_window, 1u);
  std::vector<VideoDeviceInfo> windows(list.begin() + first_window, list.end());
  for (const auto& w : windows) EXPECT_EQ(w.type, kCapturerTypeWindow);
  // Front to back: beta was mapped last.
  EXPECT_EQ(windows, (std::vector<VideoDeviceInfo>{
                         {kCapturerTypeWindow, std::to_string(beta), "beta", false},
                         {kCapturerTypeWindow, std::to_string(alpha), "alpha", false}}));
  EXPECT_TRUE(log.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(WindowManagerAtoms, ScreenListTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Interned" : "Absent"; });

TEST(ScreenListNoDisplayTest, EmptyListAndTwoErrorLines) {
  std::optional<std::string> saved;
  if (const char* d = getenv("DISPLAY")) saved = d;
  unsetenv("DISPLAY");
  LogCapture log(rtc::LS_ERROR);
  DeviceCtlProxy proxy(nullptr);
  EXPECT_TRUE(proxy.ScreenDeviceInfos().empty());
  if (saved) setenv("DISPLAY", saved->c_str(), 1);
  EXPECT_EQ(log.Count("No screen capturer."), 1u);
  EXPECT_EQ(log.Count("No window capturer."), 1u);
}

}  // namespace
}  // namespace zuv::base
