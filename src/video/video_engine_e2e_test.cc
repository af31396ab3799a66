// The engine's video end to end, through the public API: the stage itself
// (Xvfb, the fake cameras as the SDK lists them, engine B in its own process
// joined beside A), the local preview and its view, and the cameras. The
// program's main starts peer mode when the test asks for it.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "media_engine/audio_device/audio_device_choice.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "sdk/base/factory/zuv_factory.h"
#include "src/video/video_engine_e2e_stage.h"
#include "testing/common/process_counts.h"

namespace vela::video_e2e {
namespace {

using vela::testing::Rgb;
using vela::testing::WaitUntil;

// Every engine's object factory gets the hardware-free audio device.
class TestAudioDevice : public ::testing::Environment {
 public:
  void SetUp() override { vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest); }
};

// The logs go after the run, unless a test failed (they then stay for a look).
class WorkDirCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::printf("engine logs kept in %s\n", vela::publish_e2e::StageWorkDir().c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(vela::publish_e2e::StageWorkDir(), ec);
  }
};

// The stage itself: Xvfb runs, the SDK's device control lists both fake
// cameras, B (another process) joins and sees A as a user, and A sees B.
TEST_F(VideoE2eTest, StageHasCamerasAndAPeerInTheChannel) {
  ASSERT_TRUE(xvfb_->alive());
  ASSERT_NE(A(), nullptr);
  auto impl = AImpl();
  ASSERT_NE(impl, nullptr);
  auto zuv = impl->GetZuvFactory();
  ASSERT_NE(zuv, nullptr);
  ASSERT_NE(zuv->GetDeviceCtl(), nullptr);
  std::set<std::string> ids;
  for (const auto& info : zuv->GetDeviceCtl()->VideoDeviceInfos()) ids.insert(info.id + "/" + info.name);
  EXPECT_EQ(ids, (std::set<std::string>{std::string(kCamA) + "/" + kCamAName, std::string(kCamB) + "/" + kCamBName}));

  PeerProcess* b = StartPeerJoined();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(JoinA(), 0) << listener_.log.All();
  EXPECT_GE(b->events().WaitFor(std::string("online:") + kUserA, 15000), 0) << b->events().All();
  EXPECT_GE(listener_.log.WaitFor(std::string("online:") + kUserB, 15000), 0) << listener_.log.All();
  // B answers on its line and knows no sink frames yet.
  EXPECT_EQ(ParseFigures(b->Call("figures")).frames, 0);
  EXPECT_EQ(b->Call("leave"), "0");
  EXPECT_GE(listener_.log.WaitFor(std::string("offline:") + kUserB, 15000), 0) << listener_.log.All();
}

// The local preview: a view set before StartPreview is attached by it, one
// first-frame event at the camera's size, the pattern in the window (letter-
// boxed on the view's colour); UpdateViewConfig mirrors it and changes the
// render mode on screen; EnableLocalVideo(false) closes the device.
TEST_F(VideoE2eTest, LocalPreviewShowsTheCameraInItsView) {
  ASSERT_NE(A(), nullptr);
  // 16:9 window, 4:3 camera: mode 2 (fit) leaves bars of the view's colour.
  const uint64_t window = Window(0, 0, 640, 360, {90, 90, 90}, "local-view");
  ASSERT_NE(window, 0u);
  const int colour = 0x123456;
  ASSERT_EQ(A()->SetLocalViewConfig(Canvas(window, 2, 2, colour), RtcEngineVideoTrackCamera), 0);
  ASSERT_EQ(A()->StartPreview(), 0);
  EXPECT_GE(listener_.log.WaitFor("first-local:"), 0) << listener_.log.All();
  EXPECT_EQ(listener_.log.Texts("first-local:"), std::vector<std::string>{"first-local:640x480"});
  EXPECT_EQ(CameraCounters(0).streaming, 1) << "the first camera is the default";
  EXPECT_EQ(CameraCounters(1).streaming, 0);

  // The picture sits in the middle 480x360; the bars show 0x123456.
  auto middle = [&](bool mirrored) {
    return WaitUntil(
        [&] {
          auto image = xvfb_->Grab(window, 80, 0, 480, 360);
          return image && PatternOf(*image, mirrored).valid;
        },
        10000);
  };
  EXPECT_TRUE(middle(false));
  auto bar = xvfb_->Grab(window, 0, 0, 40, 360);
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->Near(20, 180, Rgb{0x12, 0x34, 0x56}, 6))
      << int(bar->At(20, 180).r) << " " << int(bar->At(20, 180).g) << " " << int(bar->At(20, 180).b);

  // Mirrored: readable only when read back mirrored.
  ASSERT_EQ(A()->UpdateViewConfig(Canvas(window, 2, 1, colour), "", RtcEngineVideoTrackCamera), 0);
  EXPECT_TRUE(middle(true));
  auto mirrored = xvfb_->Grab(window, 80, 0, 480, 360);
  ASSERT_TRUE(mirrored);
  EXPECT_FALSE(PatternOf(*mirrored).valid);

  // Mode 3 (crop) fills the window: no bar left.
  ASSERT_EQ(A()->UpdateViewConfig(Canvas(window, 3, 2, colour), "", RtcEngineVideoTrackCamera), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto edge = xvfb_->Grab(window, 0, 0, 40, 360);
        return edge && !edge->Near(20, 180, Rgb{0x12, 0x34, 0x56}, 6);
      },
      5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listener_.log.Count("first-local:"), 1) << listener_.log.All();

  ASSERT_EQ(A()->EnableLocalVideo(false), 0);
  EXPECT_TRUE(WaitUntil([] { return CameraCounters(0).open_fds == 0 && CameraCounters(0).streaming == 0; }, 5000))
      << "open " << CameraCounters(0).open_fds;
}

// The camera list through the device manager, directly and by callback on
// the engine's device thread.
std::atomic<int> g_listed{-1};
std::string g_list_thread;
std::string g_list_ids;

void OnCameras(vela::rtc::RtcEngineDeviceInfoList* list) {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  g_list_thread = name;
  std::string ids;
  const int count = list ? list->GetCount() : -1;
  for (int i = 0; i < count; ++i) ids += std::string(list->GetDeviceInfo(i).deviceId.c_str()) + ";";
  g_list_ids = ids;
  if (list) list->Release();
  g_listed = count;
}

// The cameras: both listed (also by callback on "kiso-rtc-device-thread");
// SetCurrentCameraID moves the published camera, and B's picture goes on
// from the other device; unplugging the current camera reports it and track
// 1 moves back to the remaining one.
TEST_F(VideoCallTest, CamerasAreListedSwitchedAndSurviveAnUnplug) {
  ASSERT_NE(A(), nullptr);
  vela::rtc::RtcEngineVideoDeviceManager* cameras = A()->GetVideoDeviceManager();
  ASSERT_NE(cameras, nullptr);
  vela::rtc::RtcEngineDeviceInfoList* list = cameras->GetCameraList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetCount(), 2);
  EXPECT_STREQ(list->GetDeviceInfo(0).deviceId.c_str(), kCamA);
  EXPECT_STREQ(list->GetDeviceInfo(0).deviceName.c_str(), kCamAName);
  EXPECT_STREQ(list->GetDeviceInfo(1).deviceId.c_str(), kCamB);
  list->Release();
  g_listed = -1;
  ASSERT_EQ(cameras->GetCameraList(&OnCameras), 0);
  ASSERT_TRUE(WaitUntil([] { return g_listed.load() >= 0; }, 5000));
  EXPECT_EQ(g_listed.load(), 2);
  EXPECT_EQ(g_list_ids, std::string(kCamA) + ";" + kCamB + ";");
  EXPECT_EQ(g_list_thread, std::string("kiso-rtc-device-thread").substr(0, 15));

  PeerProcess* b = StartPeerJoined();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(A()->PublishLocalVideoStream(true), 0);
  ASSERT_EQ(JoinA(), 0) << listener_.log.All();
  ASSERT_GE(listener_.log.WaitFor("vpub:2->3"), 0) << listener_.log.All();
  ASSERT_TRUE(SubscribeAtPeer(1));
  ASSERT_EQ(b->Call("sink alice 1"), "0");
  auto valid_rises = [&](int more) {
    const int from = ParseFigures(b->Call("figures")).valid;
    return WaitUntil([&] { return ParseFigures(b->Call("figures")).valid >= from + more; }, 15000);
  };
  ASSERT_TRUE(valid_rises(10)) << b->Call("figures");
  EXPECT_STREQ(cameras->GetCurrentCameraID().c_str(), kCamA);
  EXPECT_EQ(CameraCounters(0).streaming, 1);

  ASSERT_EQ(cameras->SetCurrentCameraID(kCamB), 0);
  EXPECT_TRUE(WaitUntil([] { return CameraCounters(1).streaming == 1 && CameraCounters(0).streaming == 0; }, 5000));
  EXPECT_STREQ(cameras->GetCurrentCameraID().c_str(), kCamB);
  const uint64_t served = CameraCounters(1).frames;
  EXPECT_TRUE(valid_rises(10)) << b->Call("figures");
  EXPECT_GT(CameraCounters(1).frames, served);

  ASSERT_EQ(vela_fake_v4l2_unplug(1), 0);
  EXPECT_GE(listener_.log.WaitFor(std::string("device:") + kCamB + ":2:0", 10000), 0) << listener_.log.All();
  EXPECT_TRUE(WaitUntil([] { return CameraCounters(0).streaming == 1; }, 10000));
  EXPECT_STREQ(cameras->GetCurrentCameraID().c_str(), kCamA);
  EXPECT_TRUE(valid_rises(10)) << b->Call("figures");
}

// The names of the process's threads, with their counts.
std::string ThreadNames() {
  std::map<std::string, int> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::string text;
  for (const auto& [name, count] : names) text += name + " x" + std::to_string(count) + ", ";
  return text;
}

// Twenty rounds of preview, publish, join, leave and preview stop on one
// engine leave the process's threads and descriptors where the first round
// left them (the first round makes what lives as long as the process).
TEST_F(VideoE2eTest, PreviewPublishAndLeaveCyclesLeaveThreadsAndDescriptorsAtBaseline) {
  ASSERT_NE(A(), nullptr);
  size_t threads = 0, descriptors = 0;
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(A()->StartPreview(), 0);
    ASSERT_EQ(A()->PublishLocalVideoStream(true), 0);
    ASSERT_EQ(JoinA(/*wait=*/false), 0);
    ASSERT_GE(listener_.log.WaitFor("join:", 20000, round), 0) << listener_.log.All();
    ASSERT_GE(listener_.log.WaitFor("vpub:2->3", 20000, round), 0) << listener_.log.All();
    ASSERT_EQ(A()->LeaveChannel(), 0);
    ASSERT_GE(listener_.log.WaitFor("leave:", 20000, round), 0) << listener_.log.All();
    ASSERT_EQ(A()->StopPreview(), 0);
    ASSERT_TRUE(WaitUntil([] { return CameraCounters(0).open_fds == 0; }, 5000)) << "the camera stays open";
    if (round == 1) {
      // Threads that end on their own (reapers, the conference leave) are
      // let go before the baseline is taken.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      threads = vela::testing::CountThreads();
      descriptors = vela::testing::CountDescriptors();
    }
  }
  // A left session's socket.io client goes 5 s (10 s with "socketIOReleaseDelay")
  // after its leave, with its I/O and resolver threads.
  EXPECT_TRUE(WaitUntil([&] { return vela::testing::CountThreads() <= threads; }, 20000))
      << vela::testing::CountThreads() << " threads, " << threads << " after the first round: " << ThreadNames();
  EXPECT_TRUE(WaitUntil([&] { return vela::testing::CountDescriptors() <= descriptors; }, 5000))
      << vela::testing::CountDescriptors() << " descriptors, " << descriptors << " after the first round";
}

}  // namespace
}  // namespace vela::video_e2e

int main(int argc, char** argv) {
  if (getenv(vela::video_e2e::kPeerModeEnv)) return vela::video_e2e::RunPeer();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vela::video_e2e::TestAudioDevice);
  ::testing::AddGlobalTestEnvironment(new vela::video_e2e::WorkDirCleanup);
  return RUN_ALL_TESTS();
}
