// Device units and the manager without devices: refusals without capturer or
// host, the unit kinds that refuse screen updates, external units, and the
// device lists.
#include "src/video/video_device_unit.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/base/camera_capture/capture_device_factory_impl.h"
#include "sdk/base/capture/external_video_source.h"
#include "sdk/base/factory/zuv_factory.h"
#include "src/video/video_device_unit_manager.h"
#include "src/video/video_device_unit_test_util.h"
#include "testing/common/log_lines.h"

namespace vela::rtc {
namespace {

using video_testing::TestHost;
using zuv::base::VideoDeviceInfo;

// Without a capturer every operation takes its refusal and nothing crashes.
TEST(VideoDeviceUnitTest, WithoutCapturerEverythingRefuses) {
  // The host outlives both units through its shared pointer, so its counters can still be read at
  // the end.
  auto host = std::make_shared<TestHost>();
  // CreateVideoCapturer returns null before it raises `created`, so a count of zero at the end
  // shows that no call below obtained a capturer.
  host->make_capturers = false;
  // The recorder must exist before the units: the two error lines counted below are written while
  // the units are constructed.
  vela::testing::LineRecorder lines;
  // On the heap: a unit's lock reused at a recorder's stack address would
  // look like a lock-order cycle to TSan.
  auto camera =
      std::make_unique<RtcEngineVideoDeviceUnit>(host, VideoDeviceInfo{kVideoDeviceCamera, "cam", "Cam", false});
  auto screen = std::make_unique<RtcEngineVideoDeviceUnit>(host, "screen_share_2", kVideoDeviceScreen);
  EXPECT_EQ(lines.Count("createCapturer error, uniqueId:cam"), 1u);
  EXPECT_EQ(lines.Count("createCapturer error, uniqueId:screen_share_2"), 1u);
  for (RtcEngineVideoDeviceUnit* unit : {camera.get(), screen.get()}) {
    SCOPED_TRACE(unit->GetUniqueId());
    // A refused start must not leave its user behind: the retain count stays 0, and the stop that
    // follows still succeeds with nothing to release.
    EXPECT_EQ(unit->StartCapturer(1), kUnitFailed);
    EXPECT_EQ(unit->GetRetainCount(), 0u);
    EXPECT_EQ(unit->StopCapturer(1), kUnitOk);
    EXPECT_EQ(unit->SetExternalVideoSource(true, nullptr), kUnitFailed);
    EXPECT_EQ(unit->PauseCapturer(0), kUnitFailed);
    EXPECT_EQ(unit->ResumeCapturer(), kUnitFailed);
    // With no capturer a restart reports success, unlike start, pause and resume.
    EXPECT_EQ(unit->restartCapturer(), kUnitOk);
    EXPECT_FALSE(unit->IsCapturing());
    EXPECT_EQ(unit->GetCapturer(), nullptr);
    // There is no result to check here; the call only has to return with no capturer behind it.
    unit->SetCaptureConfig(640, 480, 30);
  }
  // A screen unit without capturer: an unchanged region is refused, a new
  // one is stored.
  EXPECT_EQ(screen->UpdateScreenCaptureAndConfig("", kVideoDeviceScreen, {}), kUnitFailed);
  // Only the region differs from the call before, so the change from refusal to success comes from
  // the region alone.
  EXPECT_EQ(screen->UpdateScreenCaptureAndConfig("", kVideoDeviceScreen, {true, 0, 0, 64, 64}), kUnitOk);
  EXPECT_EQ(host->created.load(), 0);
}

// Screen updates belong to screen and window units only.
TEST(VideoDeviceUnitTest, ScreenUpdateRefusals) {
  auto host = std::make_shared<TestHost>();
  struct Case {
    const char* name;
    std::shared_ptr<RtcEngineVideoDeviceUnit> unit;
    int32_t type;
  };
  // Each row builds its own unit, so one refusal cannot influence the next. The first two rows
  // pass a valid screen type and are refused for the kind of unit; the last two use a proper
  // screen unit and are refused for the type.
  const Case cases[] = {
      {"camera unit",
       std::make_shared<RtcEngineVideoDeviceUnit>(host, VideoDeviceInfo{kVideoDeviceCamera, "cam", "Cam", false}),
       kVideoDeviceScreen},
      {"external unit", std::make_shared<RtcEngineVideoDeviceUnit>(host, "external_100", kVideoDeviceScreen, true),
       kVideoDeviceScreen},
      {"screen unit, type 0", std::make_shared<RtcEngineVideoDeviceUnit>(host, "screen_share_2", kVideoDeviceScreen),
       0},
      {"screen unit, type 1", std::make_shared<RtcEngineVideoDeviceUnit>(host, "screen_share_2", kVideoDeviceScreen),
       kVideoDeviceCamera},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t type_before = c.unit->device_type();
    // No unit above starts with the id "7", so finding it afterwards would mean the update was
    // stored before it was refused.
    EXPECT_EQ(c.unit->UpdateScreenCaptureAndConfig("7", c.type, {true, 1, 2, 3, 4}), kUnitFailed);
    EXPECT_EQ(c.unit->device_type(), type_before);
    VideoCaptureInfo info;
    c.unit->GetCaptureInfo(info);
    EXPECT_NE(info.id, "7") << "a refused update stores nothing";
  }
  EXPECT_EQ(VideoDeviceTypeName(1), std::string("camera"));
  EXPECT_EQ(VideoDeviceTypeName(3), std::string("window"));
  // Type 9 is none of the known types and gets a fallback name. Comparing with a std::string
  // compares the text, not pointers.
  EXPECT_EQ(VideoDeviceTypeName(9), std::string("unknown"));
}

// External units retain without opening; IsCapturing follows the source.
TEST(VideoDeviceUnitTest, ExternalUnitFollowsItsSource) {
  auto host = std::make_shared<TestHost>();
  RtcEngineVideoDeviceUnitManager manager;
  manager.SetHost(host);
  auto unit = manager.GetExternalDeviceUnit("external_100", kVideoDeviceCamera);
  ASSERT_TRUE(unit);
  // Asking again for the same id returns the same unit; an empty id makes none.
  EXPECT_EQ(manager.GetExternalDeviceUnit("external_100", kVideoDeviceCamera), unit);
  EXPECT_FALSE(manager.GetExternalDeviceUnit("", kVideoDeviceCamera));
  EXPECT_TRUE(unit->IsExternal());
  // The start records user 100, which is enough for a retain count of 1, while the capturer exists
  // but stays closed.
  EXPECT_EQ(unit->StartCapturer(100), kUnitOk);
  EXPECT_EQ(unit->GetRetainCount(), 1u);
  ASSERT_NE(unit->GetCapturer(), nullptr);
  EXPECT_FALSE(unit->GetCapturer()->IsOpened());
  EXPECT_FALSE(unit->IsCapturing());

  // Declared before the source, so the thread object is destroyed after the source that was given
  // it.
  auto thread = ::rtc::MessageThread::Create();
  thread->Start();
  std::unique_ptr<zuv::base::ExternalVideoSource> source =
      zuv::base::CaptureDeviceFactoryImpl().CreateExternalSource(thread.get(), 1);
  ASSERT_TRUE(source);
  // Attaching the source is enough for IsCapturing to turn true; no frame has been pushed.
  EXPECT_EQ(unit->SetExternalVideoSource(true, source.get()), 0);
  EXPECT_TRUE(unit->IsCapturing());
  EXPECT_EQ(unit->SetExternalVideoSource(true, nullptr), -1) << "the capturer's refusal is passed on";
  EXPECT_EQ(unit->SetExternalVideoSource(false, source.get()), 0);
  EXPECT_FALSE(unit->IsCapturing());

  // User 100 still retains the unit, so the first sweep keeps it. After the stop the second sweep
  // forgets it, although `unit` still points to it: retains count here, not shared pointers.
  manager.RemoveUnusedUnits();
  EXPECT_EQ(manager.external_unit_count(), 1u);
  EXPECT_EQ(unit->StopCapturer(100), kUnitOk);
  manager.RemoveUnusedUnits();
  EXPECT_EQ(manager.external_unit_count(), 0u);
  // This was the last owner once the manager forgot the unit, so the reset destroys it and the
  // counters can be compared at once.
  unit.reset();
  EXPECT_EQ(host->destroyed.load(), host->created.load()) << "the capturer goes back to the factory";
  thread->Stop();
}

// The lists and the lookups over them; refusals of GetDeviceUnit.
TEST(VideoDeviceUnitManagerTest, ListsLookupsAndRefusals) {
  RtcEngineVideoDeviceUnitManager manager;
  {
    vela::testing::LineRecorder lines;
    // The one odd record shows both kinds of change: clearing the list would give size 0,
    // appending to it more than 1.
    std::vector<VideoDeviceInfo> out = {{9, "kept", "kept", false}};
    manager.GetDevices(kVideoDeviceCamera, out);
    EXPECT_EQ(out.size(), 1u) << "no host leaves the list unchanged";
    EXPECT_EQ(lines.Count("GetDevices, engine is null"), 1u);
    EXPECT_FALSE(manager.GetDeviceUnit("cam-a", kVideoDeviceCamera));
    EXPECT_EQ(lines.Count("GetDeviceUnit, devices is empty, uniqueId:cam-a"), 1u);
  }
  auto host = std::make_shared<TestHost>();
  host->cameras = {{kVideoDeviceCamera, "cam-a", "Cam A", false}, {kVideoDeviceCamera, "cam-b", "Cam B", true}};
  host->screens = {{kVideoDeviceScreen, "0", "Screen", false},
                   {kVideoDeviceWindow, "4194305", "Editor", false},
                   {kVideoDeviceWindow, "4194306", "Terminal", false}};
  manager.SetHost(host);

  std::vector<VideoDeviceInfo> out;
  manager.GetDevices(kVideoDeviceCamera, out);
  EXPECT_EQ(out, host->cameras);
  // The same vector is reused on purpose: the result is the 3 screen records, not 2 cameras plus
  // 3. Asking for windows also returns the screen, as both kinds share one list.
  manager.GetDevices(kVideoDeviceWindow, out);
  EXPECT_EQ(out, host->screens);
  std::vector<VideoDeviceInfo> untouched = {{9, "x", "x", false}};
  manager.GetDevices(0, untouched);
  EXPECT_EQ(untouched.size(), 1u);

  struct Default {
    int32_t type;
    std::string id;
  };
  // The first record of the type wins: cam-a, although cam-b carries the true flag. For windows
  // the lookup must pass over the screen "0" at the head of the shared list to reach "4194305".
  for (const Default& d : {Default{kVideoDeviceCamera, "cam-a"}, Default{kVideoDeviceScreen, "0"},
                           Default{kVideoDeviceWindow, "4194305"}, Default{7, "unchanged"}}) {
    VideoDeviceInfo info{0, "unchanged", "", false};
    manager.GetDefaultDevice(d.type, info);
    EXPECT_EQ(info.id, d.id) << "type " << d.type;
  }
  struct ByName {
    const char* name;
    int32_t type;
    const char* id;
  };
  // "Terminal" is in the shared list but is a window, so asking for a screen of that name finds
  // nothing. "cam b" shows that case matters.
  for (const ByName& b : {ByName{"Cam B", kVideoDeviceCamera, "cam-b"},
                          ByName{"Terminal", kVideoDeviceWindow, "4194306"}, ByName{"Terminal", kVideoDeviceScreen, ""},
                          ByName{"", kVideoDeviceCamera, ""}, ByName{"cam b", kVideoDeviceCamera, ""}}) {
    EXPECT_EQ(manager.GetDeviceIdByName(b.name, b.type), b.id) << b.name << " type " << b.type;
  }

  // A fresh recorder, so the lines from the calls without a host are not counted. Of the three
  // refusals below only cam-z writes a line, hence the total of 1.
  vela::testing::LineRecorder lines;
  EXPECT_FALSE(manager.GetDeviceUnit("", kVideoDeviceCamera));
  EXPECT_FALSE(manager.GetDeviceUnit("cam-z", kVideoDeviceCamera));
  EXPECT_EQ(lines.Count("GetDeviceUnit, no match uniqueId:cam-z"), 1u);
  EXPECT_FALSE(manager.GetDeviceUnit("cam-unknown", 0));
  EXPECT_EQ(lines.Count("GetDeviceUnit"), 1u) << "type 0 refuses without a line";
  // Refused lookups must not leave empty entries in the map.
  EXPECT_EQ(manager.unit_count(), 0u);

  // Screen units are made on demand; Stop forgets every unit.
  auto screen = manager.GetDeviceUnit("screen_share_2", kVideoDeviceScreen);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->device_type(), kVideoDeviceScreen);
  ASSERT_TRUE(manager.GetDeviceUnit("cam-a", kVideoDeviceCamera));
  ASSERT_TRUE(manager.GetExternalDeviceUnit("external_101", kVideoDeviceCamera));
  // The screen and the camera make 2; the external unit is counted in its own map.
  EXPECT_EQ(manager.unit_count(), 2u);
  manager.Stop();
  EXPECT_EQ(manager.unit_count(), 0u);
  EXPECT_EQ(manager.external_unit_count(), 0u);
  EXPECT_EQ(screen.use_count(), 1) << "the capturer holds its observer weakly";
}

// The host over the SDK factory: capturers and lists while the factory
// lives; nothing once it is gone, and a capturer made before goes back
// cleanly.
TEST(VideoDeviceUnitManagerTest, FactoryHostFollowsTheFactory) {
  std::shared_ptr<zuv::base::ZuvFactory> factory = zuv::base::ZuvFactory::CreateForConfig(nullptr);
  ASSERT_TRUE(factory);
  std::shared_ptr<VideoDeviceHost> host = MakeZuvFactoryVideoDeviceHost(factory);
  auto unit = std::make_shared<RtcEngineVideoDeviceUnit>(host, "screen_share_2", kVideoDeviceScreen);
  ASSERT_NE(unit->GetCapturer(), nullptr);
  EXPECT_EQ(unit->GetCapturer()->GetType(), kVideoDeviceScreen);
  EXPECT_TRUE(host->VideoDeviceInfos().empty()) << "an uninitialised factory lists nothing";
  // The unit still holds a capturer made by this factory, so from here on the capturer outlives
  // its maker.
  factory.reset();
  EXPECT_EQ(host->CreateVideoCapturer(), nullptr);
  EXPECT_TRUE(host->ScreenDeviceInfos().empty());
  vela::testing::LineRecorder lines;
  auto late = std::make_unique<RtcEngineVideoDeviceUnit>(host, "screen_share_3", kVideoDeviceScreen);
  EXPECT_EQ(lines.Count("createCapturer error, uniqueId:screen_share_3"), 1u);
  // Gives the early capturer back through a host whose factory is gone; the test passes if this
  // simply completes.
  unit.reset();
}

}  // namespace
}  // namespace vela::rtc
