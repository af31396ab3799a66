// The engine's video features over a recording host: refusals with their
// reports, the remote forwarding, the frame observer, the publish slots,
// screen sources, cameras and device events.
#include "src/video/engine_video_features.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/video_dump/video_dumper.h"
#include "src/publish/engine_remote_manager.h"
#include "include/vela/rtc_engine_video_sink.h"
#include "src/video/engine_track_unit.h"
#include "src/video/engine_video_test_util.h"
#include "src/video/engine_video_track_manager.h"
#include "src/video/engine_video_track_unit.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"

namespace vela::rtc {
namespace {

using video_testing::FakeVideoHost;

class NullSink : public RtcEngineVideoStreamSink {
 public:
  void OnFrame(RtcEngineVideoFrame&) override {}
};

class RecordingRemote : public RemoteVideoViews {
 public:
  int SetRemoteViewConfig(const RtcEngineVideoCanvas&, const char* uid, int track) override {
    return Add("set", uid, track);
  }
  int UpdateRemoteViewConfig(const RtcEngineVideoCanvas&, const char* uid, int track) override {
    return Add("update", uid, track);
  }
  int SetRemoteViewTransform(const RtcEngineVideoCanvas&, const char* uid) override { return Add("transform", uid, 2); }
  int AddRemoteVideoSink(RtcEngineVideoStreamSink*, const char* uid, int track) override {
    return Add("add-sink", uid, track);
  }
  int RemoveRemoteVideoSink(RtcEngineVideoStreamSink*, const char* uid, int track) override {
    return Add("remove-sink", uid, track);
  }
  void EraseRemoteView(const std::string& stream_id) override { calls.push_back("erase " + stream_id); }
  void BindRemoteViews(const EngineRemoteUser& user, int kind) override {
    calls.push_back("bind " + user.uid + " " + std::to_string(kind));
  }
  std::shared_ptr<EngineStreamEventSink> EventSink() override { return nullptr; }

  int Add(const char* what, const char* uid, int track) {
    calls.push_back(std::string(what) + " " + (uid ? uid : "<null>") + " " + std::to_string(track));
    return 7;
  }
  std::vector<std::string> calls;
};

class VideoFeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<FakeVideoHost>();
    features_ = std::make_unique<EngineVideoFeaturesImpl>(host_);
  }
  void TearDown() override { features_.reset(); }

  RtcEngineVideoCanvas View(uintptr_t handle) {
    RtcEngineVideoCanvas canvas;
    canvas.displayView = reinterpret_cast<void*>(handle);
    return canvas;
  }

  std::shared_ptr<FakeVideoHost> host_;
  std::unique_ptr<EngineVideoFeaturesImpl> features_;
};

// Refused calls answer -1 and still send their "api" report.
TEST_F(VideoFeaturesTest, RefusalTable) {
  NullSink sink;
  struct Case {
    const char* name;
    std::function<int(EngineVideoFeaturesImpl&)> call;
    const char* report;  // null: no report expected
  };
  const RtcEngineVideoCanvas view = View(0x1234);
  const RtcEngineVideoCanvas none = View(0);
  const Case cases[] = {
      {"mute track 3", [](auto& f) { return f.MuteLocalVideo(true, RtcEngineVideoTrack(3)); },
       "MuteLocalVideo|mute=true,track=3"},
      {"mute track 0", [](auto& f) { return f.MuteLocalVideo(false, RtcEngineVideoTrack(0)); },
       "MuteLocalVideo|mute=false,track=0"},
      {"view track 3", [&](auto& f) { return f.SetLocalViewConfig(view, RtcEngineVideoTrack(3)); },
       "SetLocalViewConfig|view=0x1234,enableGL=false,remove=false,track=3"},
      {"update null view", [&](auto& f) { return f.UpdateViewConfig(none, "alice", RtcEngineVideoTrack(1)); }, nullptr},
      {"transform null view", [&](auto& f) { return f.SetViewTransform(none, "", RtcEngineVideoTrack(1)); }, nullptr},
      {"null local sink", [](auto& f) { return f.AddLocalVideoSink(nullptr, RtcEngineVideoTrack(1)); }, nullptr},
      {"local sink track 3", [&](auto& f) { return f.AddLocalVideoSink(&sink, RtcEngineVideoTrack(3)); }, nullptr},
      {"remove null sink", [](auto& f) { return f.RemoveLocalVideoSink(nullptr, RtcEngineVideoTrack(1)); }, nullptr},
      {"external track 4", [](auto& f) { return f.SetExternalVideoSource(true, RtcEngineVideoTrack(4)); }, nullptr},
      {"push track 0", [](auto& f) { return f.PushExternalVideoFrame(nullptr, RtcEngineVideoTrack(0)); }, nullptr},
      {"publish slot 3", [](auto& f) { return f.PublishLocalTrack(3, true); }, nullptr},
      {"video dump on", [](auto& f) { return f.EnableVideoDump(true); }, nullptr},
  };
  for (const auto& c : cases) {
    const size_t before = host_->Reports().size();
    EXPECT_EQ(c.call(*features_), -1) << c.name;
    const auto reports = host_->Reports();
    if (c.report) {
      ASSERT_EQ(reports.size(), before + 1) << c.name;
      EXPECT_EQ(reports.back(), c.report) << c.name;
    } else {
      EXPECT_EQ(reports.size(), before) << c.name;
    }
  }
  EXPECT_FALSE(features_->IsLocalTrackPublished(3));
  EXPECT_EQ(features_->EnableVideoDump(false), 0);
}

// The join's start hands the folder over and dumps only what "autoStart"
// says (a file-mode one waits for the first hook); the application's start
// dumps into the folder at once, in the configured mode.
TEST_F(VideoFeaturesTest, VideoDumpStartsByJoinAndByApplication) {
  char pattern[] = "/tmp/vela_features_dump_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  vela::media::VideoDumper* dumper = vela::media::VideoDumper::GetInstance();
  struct Case {
    const char* name;
    bool trace;
    bool auto_start;
    bool join_starts;
    int32_t type;
  } cases[] = {
      {"file mode", false, false, false, 15},
      {"file mode, autoStart", false, true, false, 15},
      {"trace mode", true, false, false, 3},
      {"trace mode, autoStart", true, true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::media::GetMvxConfig()->WithLock([&](vela::media::MvxConfig& m) {
      m.video_dump_config_ = {};
      m.video_dump_config_.dumpType = 15;
      m.video_dump_config_.arcrtc_use = c.trace;
      m.video_dump_config_.autoStart = c.auto_start;
    });
    dumper->SetDumpDirectory("");
    features_->StartVideoDump(dir);
    EXPECT_EQ(dumper->dump_directory(), dir);
    EXPECT_EQ(dumper->started(), c.join_starts);
    features_->StopVideoDump();
    dumper->SetDumpDirectory("");
    features_->StartRequestedVideoDump(dir);
    EXPECT_EQ(dumper->dump_directory(), dir);
    EXPECT_TRUE(dumper->started());
    EXPECT_EQ(dumper->type(), c.type);
    if (!c.trace) {
      EXPECT_EQ(dumper->dir(), dir);
      EXPECT_EQ(dumper->max_raw_data_size(), 52428800u);
      EXPECT_EQ(dumper->max_encoded_file_size(), 20971520u);
    }
    features_->StopVideoDump();
    EXPECT_FALSE(dumper->started());
  }
  vela::media::GetMvxConfig()->WithLock([](vela::media::MvxConfig& m) { m.video_dump_config_ = {}; });
  dumper->SetDumpDirectory("");
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Once the track manager is gone every forwarding answers -1 (the pair of
// tracks -2), removing a sink still 0, and the setters do nothing.
TEST_F(VideoFeaturesTest, WithoutTrackManager) {
  features_->Uninit();
  ASSERT_EQ(features_->manager(), nullptr);
  NullSink sink;
  EXPECT_EQ(features_->SetExternalVideoSource(true, RtcEngineVideoTrack(3)), -2);
  EXPECT_EQ(features_->SetExternalVideoSource(false, RtcEngineVideoTrack(1)), -1);
  EXPECT_EQ(features_->RemoveLocalVideoSink(&sink, RtcEngineVideoTrack(1)), 0);
  EXPECT_EQ(features_->AddLocalVideoSink(&sink, RtcEngineVideoTrack(1)), -1);
  EXPECT_EQ(features_->StartPreview(), -1);
  EXPECT_EQ(features_->EnableLocalVideo(true), -1);
  EXPECT_EQ(features_->StartScreenShareByDesktopId("1", {}), -1);
  EXPECT_EQ(features_->SnapshotVideo("", RtcEngineVideoTrack(1), "/tmp/x.jpg"), -1);
  EXPECT_EQ(features_->GetCurrentScreenShareSourceType(), 0);
  EXPECT_FALSE(features_->IsCameraTrackActive());
  RtcEngineVideoEncoderConfiguration config;
  EXPECT_FALSE(features_->GetCameraEncoderConfiguration(&config));
  features_->SetVideoEncoderConfiguration(config);
  auto* cameras = features_->GetVideoDeviceManager();
  EXPECT_EQ(cameras->SetCurrentCameraID("x"), -1);
  EXPECT_FALSE(cameras->IsCameraOn());
}

// Remote branches go to the remote views; local ones to the tracks.
TEST_F(VideoFeaturesTest, RemoteForwarding) {
  const RtcEngineVideoCanvas view = View(0x99);
  NullSink sink;
  // No remote half yet.
  EXPECT_EQ(features_->SetRemoteViewConfig(view, "alice", RtcEngineVideoTrack(1)), -1);
  auto remote = std::make_shared<RecordingRemote>();
  features_->SetRemoteVideoViews(remote);
  EXPECT_EQ(features_->SetRemoteViewConfig(view, "alice", RtcEngineVideoTrack(1)), 7);
  EXPECT_EQ(features_->UpdateViewConfig(view, "alice", RtcEngineVideoTrack(2)), 7);
  EXPECT_EQ(features_->SetViewTransform(view, "bob", RtcEngineVideoTrack(2)), 7);
  // Track 1 with a uid is the local camera track: the view is unknown there.
  EXPECT_EQ(features_->SetViewTransform(view, "bob", RtcEngineVideoTrack(1)), -1);
  EXPECT_EQ(features_->UpdateViewConfig(view, "", RtcEngineVideoTrack(1)), -1);
  EXPECT_EQ(features_->AddRemoteVideoSink(&sink, "carol", RtcEngineVideoTrack(1)), 7);
  EXPECT_EQ(features_->RemoveRemoteVideoSink(&sink, "carol", RtcEngineVideoTrack(1)), 7);
  EXPECT_EQ(features_->AddRemoteVideoSink(nullptr, "carol", RtcEngineVideoTrack(1)), -1);
  features_->EraseRemoteView("stream-9");
  EngineRemoteUser dave;
  dave.uid = "dave";
  features_->BindRemoteViews(dave, 2);
  EXPECT_EQ(remote->calls,
            (std::vector<std::string>{"set alice 1", "update alice 2", "transform bob 2", "add-sink carol 1",
                                      "remove-sink carol 1", "erase stream-9", "bind dave 2"}));
}

// A local view set, updated and transformed on the camera track.
TEST_F(VideoFeaturesTest, LocalViewsOnTheCameraTrack) {
  const RtcEngineVideoCanvas view = View(0x77);
  EXPECT_EQ(features_->SetLocalViewConfig(view, RtcEngineVideoTrack(1)), 0);
  auto unit = features_->manager()->FindOrCreateTrackUnit(kCameraTrackId);
  ASSERT_TRUE(unit);
  ASSERT_EQ(unit->GetViewConfigs().size(), 1u);
  RtcEngineVideoCanvas update = view;
  update.mirrorMode = RtcEngineVideoMirrorMode(1);
  EXPECT_EQ(features_->UpdateViewConfig(update, nullptr, RtcEngineVideoTrack(1)), 0);
  EXPECT_EQ(unit->GetViewConfigs().front().mirrorMode, 1);
}

// The screen encoder configuration is widened with fixed values.
TEST_F(VideoFeaturesTest, ScreenEncoderConfigurationIsWidened) {
  RtcEngineVideoEncoderConfiguration camera;
  camera.dimensions = {640, 480};
  camera.mirrorMode = 1;
  camera.rotation = 90;
  camera.degradation = 2;
  features_->SetVideoEncoderConfiguration(camera);
  RtcEngineScreenShareEncoderConfiguration screen;
  screen.dimensions = {1920, 1080};
  screen.frameRate = 15;
  screen.bitrate = 2000;
  features_->SetScreenShareEncoderConfiguration(screen);
  RtcEngineVideoEncoderConfiguration got;
  ASSERT_TRUE(features_->manager()->GetEncoderConfiguration(kScreenTrackId, got));
  EXPECT_EQ(got.dimensions.width, 1920);
  EXPECT_EQ(got.dimensions.height, 1080);
  EXPECT_EQ(got.frameRate, 15);
  EXPECT_EQ(got.bitrate, 2000);
  EXPECT_EQ(got.mirrorMode, 0);
  EXPECT_EQ(got.rotation, 0);
  EXPECT_EQ(static_cast<int>(got.orientationMode), 0);
  EXPECT_EQ(got.degradation, -1);
  RtcEngineVideoEncoderConfiguration cam;
  ASSERT_TRUE(features_->GetCameraEncoderConfiguration(&cam));
  EXPECT_EQ(cam.dimensions.width, 640);
  EXPECT_EQ(cam.degradation, 2);
}

// Publish slot 0 is the audio unit (which also takes the local audio mute),
// 1 and 2 the video tracks.
TEST_F(VideoFeaturesTest, PublishSlotsAndAudioMute) {
  for (int slot : {0, 1, 2}) {
    EXPECT_EQ(features_->PublishLocalTrack(slot, true), 0) << slot;
    EXPECT_TRUE(vela::testing::WaitUntil([&] { return features_->IsLocalTrackPublished(slot); })) << slot;
  }
  EXPECT_EQ(features_->PublishLocalTrack(0, false), 0);
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return !features_->IsLocalTrackPublished(0); }));
  EXPECT_TRUE(features_->IsLocalTrackPublished(1));
  EXPECT_EQ(features_->MuteLocalAudio(true), 0);
  EXPECT_TRUE(features_->audio_unit()->IsMuted());
  EXPECT_EQ(features_->MuteLocalVideo(true, RtcEngineVideoTrack(1)), 0);
  EXPECT_TRUE(features_->manager()->FindOrCreateTrackUnit(kCameraTrackId)->IsMuted());
  EXPECT_FALSE(features_->manager()->FindOrCreateTrackUnit(kScreenTrackId)->IsMuted()) << "only the camera track";
}

// Wishes made before the join are acted on at the join by the video tracks
// and the audio unit alike (without a conference client they end "not
// published").
TEST_F(VideoFeaturesTest, PublishWishesActAtTheJoin) {
  EXPECT_EQ(features_->PublishLocalTrack(kPublishSlotAudio, true), 0);
  EXPECT_EQ(features_->PublishLocalTrack(kPublishSlotCamera, true), 0);
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return features_->IsLocalTrackPublished(kPublishSlotCamera); }));
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return features_->IsLocalTrackPublished(kPublishSlotAudio); }));
  EXPECT_TRUE(host_->PublishStates().empty()) << "nothing is published before the join";
  host_->in_call = true;
  features_->HandlePublishWhenJoined();
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return host_->PublishStates().size() == 4; }));
  std::vector<std::string> states = host_->PublishStates();
  std::sort(states.begin(), states.end());
  EXPECT_EQ(states, (std::vector<std::string>{"1:1", "1:2", "3:1", "3:2"}));
}

// Position bits are set and cleared one by one.
TEST_F(VideoFeaturesTest, FrameObserverPositionMask) {
  struct Step {
    bool enable;
    unsigned int bits;
    uint32_t mask;
  } steps[] = {
      {false, 0x4, 0x0}, {true, 0x1, 0x1}, {true, 0x6, 0x7}, {false, 0x2, 0x5}, {false, 0x8, 0x5}, {true, 0x1, 0x5},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(features_->EnableVideoFrameObserver(step.enable, step.bits), 0);
    EXPECT_EQ(features_->GetObservedFramePosition(), step.mask) << step.enable << " " << step.bits;
  }
}

class CountingObserver : public RtcEngineVideoFrameObserver {
 public:
  int GetVideoFormatPreference() override { return 3; }
  bool OnCaptureVideoFrame(RtcEngineVideoFrame&) override {
    ++captured;
    if (on_capture) on_capture();
    return true;
  }
  bool OnRemoteVideoFrame(String uid, RtcEngineVideoTrack track, RtcEngineVideoFrame&) override {
    remote.push_back(std::string(uid.c_str()) + " " + std::to_string(track));
    return true;
  }
  bool OnPreEncodeVideoFrame(RtcEngineVideoTrack, RtcEngineVideoFrame&) override { return true; }

  std::atomic<int> captured{0};
  std::vector<std::string> remote;
  std::function<void()> on_capture;
};

// Registration reaches the remote sink registry and the observer gets
// frames with their uid; after unregistering nothing more arrives.
TEST_F(VideoFeaturesTest, FrameObserverRegistration) {
  EXPECT_EQ(features_->RegisterVideoFrameObserver(nullptr), 0);
  EXPECT_EQ(host_->remote_observer, nullptr);
  CountingObserver observer;
  RtcEngineVideoFrame frame;
  EXPECT_FALSE(features_->OnRemoteVideoFrame("alice", RtcEngineVideoTrack(1), frame)) << "no observer yet";
  EXPECT_EQ(features_->RegisterVideoFrameObserver(&observer), 0);
  ASSERT_EQ(host_->remote_observer, features_.get());
  EXPECT_TRUE(host_->remote_observer->OnRemoteVideoFrame("alice", RtcEngineVideoTrack(2), frame));
  features_->OnCaptureVideoFrame(frame);
  EXPECT_EQ(features_->GetVideoFormatPreference(), 3);
  EXPECT_EQ(observer.captured.load(), 1);
  EXPECT_EQ(observer.remote, std::vector<std::string>{"alice 2"});
  EXPECT_EQ(features_->RegisterVideoFrameObserver(nullptr), 0);
  EXPECT_EQ(host_->remote_observer, nullptr);
  features_->OnCaptureVideoFrame(frame);
  EXPECT_EQ(observer.captured.load(), 1);
}

// Unregistering waits for a call in flight on another thread; a callback
// that calls engine operations and unregisters its own observer returns.
TEST_F(VideoFeaturesTest, FrameObserverUnregisterWaitsButNotForItself) {
  CountingObserver blocking;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  blocking.on_capture = [&] {
    entered.set_value();
    released.wait();
  };
  ASSERT_EQ(features_->RegisterVideoFrameObserver(&blocking), 0);
  RtcEngineVideoFrame frame;
  std::thread frames([&] { features_->OnCaptureVideoFrame(frame); });
  entered.get_future().wait();
  auto unregistered = std::async(std::launch::async, [&] { return features_->RegisterVideoFrameObserver(nullptr); });
  EXPECT_EQ(unregistered.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the call in flight is waited for";
  release.set_value();
  EXPECT_EQ(unregistered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  frames.join();

  CountingObserver self_removing;
  self_removing.on_capture = [&] {
    features_->EnableVideoFrameObserver(true, 1);
    features_->StopPreview();
    features_->RegisterVideoFrameObserver(nullptr);
  };
  ASSERT_EQ(features_->RegisterVideoFrameObserver(&self_removing), 0);
  auto done = std::async(std::launch::async, [&] { features_->OnCaptureVideoFrame(frame); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "no deadlock";
  features_->OnCaptureVideoFrame(frame);
  EXPECT_EQ(self_removing.captured.load(), 1);
}

// Screen sources of one type, in list order, without images.
TEST_F(VideoFeaturesTest, ScreenShareSourceFiltering) {
  {
    std::lock_guard<std::mutex> lock(host_->devices->mutex);
    host_->devices->screens = {{kVideoDeviceScreen, "1", "Screen 1", false},
                               {kVideoDeviceWindow, "501", "Terminal", false},
                               {kVideoDeviceScreen, "2", "Screen 2", false},
                               {kVideoDeviceScreen, "3", "Screen 3", false},
                               {kVideoDeviceWindow, "502", "Editor", false}};
  }
  struct Case {
    int type;
    std::vector<std::pair<std::string, std::string>> items;
  } cases[] = {
      {1, {{"Terminal", "501"}, {"Editor", "502"}}},
      {0, {{"Screen 1", "1"}, {"Screen 2", "2"}, {"Screen 3", "3"}}},
      {2, {}},
      {-1, {}},
  };
  for (const auto& c : cases) {
    RtcEngineScreenDeviceInfoList* list = features_->GetScreenShareSourceInfo(c.type);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), static_cast<int>(c.items.size())) << c.type;
    for (int i = 0; i < list->GetCount(); ++i) {
      RtcEngineScreenDeviceInfo* info = list->GetScreenDeviceInfo(i, c.type == 0);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(std::string(info->deviceName.c_str()), c.items[i].first);
      EXPECT_EQ(std::string(info->deviceId.c_str()), c.items[i].second);
      EXPECT_EQ(info->icon.buffer, nullptr);
      EXPECT_EQ(info->thumbnail.length, 0);
    }
    list->Release();
  }
  {
    std::lock_guard<std::mutex> lock(host_->devices->mutex);
    host_->devices->screens.clear();
  }
  RtcEngineScreenDeviceInfoList* empty = features_->GetScreenShareSourceInfo(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetCount(), 0);
  empty->Release();
}

// The region can only change while track 2 captures.
TEST_F(VideoFeaturesTest, UpdateScreenShareConfigNeedsCapture) {
  RtcEngineScreenShareConfig config;
  config.isShareByRegion = true;
  config.shareRegion = {0, 0, 100, 100};
  vela::testing::LineRecorder lines;
  EXPECT_EQ(features_->UpdateScreenShareConfig(config), -1);
  EXPECT_EQ(lines.Count("UpdateScreenShareConfig error, is not capturing"), 1u);
  EXPECT_EQ(host_->Reports().back(), "UpdateScreenShareConfig|");
  EXPECT_EQ(features_->GetCurrentScreenShareSourceId(), 0);
}

// Cameras listed synchronously and on the device thread, never after the
// features are gone, and -1 without a device thread.
TEST_F(VideoFeaturesTest, CameraListSyncAndByCallback) {
  {
    std::lock_guard<std::mutex> lock(host_->devices->mutex);
    host_->devices->cameras = {{kVideoDeviceCamera, "id-a", "Cam A", false},
                               {kVideoDeviceCamera, "id-b", "Cam B", false}};
  }
  RtcEngineVideoDeviceManager* cameras = features_->GetVideoDeviceManager();
  ASSERT_EQ(cameras, features_->GetVideoDeviceManager());
  RtcEngineDeviceInfoList* list = cameras->GetCameraList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetCount(), 2);
  EXPECT_EQ(std::string(list->GetDeviceInfo(1).deviceName.c_str()), "Cam B");
  EXPECT_EQ(std::string(list->GetDeviceInfo(1).deviceId.c_str()), "id-b");
  list->Release();

  EXPECT_EQ(cameras->GetCameraList([](RtcEngineDeviceInfoList* l) { l->Release(); }), -1) << "no device thread";

  static std::atomic<int> delivered{0};
  static std::mutex thread_mutex;
  static std::string thread_name;
  host_->device_thread = std::make_shared<ThreadWrapper>("kiso-rtc-device-thread");
  delivered = 0;
  auto callback = [](RtcEngineDeviceInfoList* l) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
      std::lock_guard<std::mutex> lock(thread_mutex);
      thread_name = name;
    }
    if (l && l->GetCount() == 2) ++delivered;
    if (l) l->Release();
  };
  EXPECT_EQ(cameras->GetCameraList(callback), 0);
  ASSERT_TRUE(vela::testing::WaitUntil([] { return delivered.load() == 1; }));
  {
    std::lock_guard<std::mutex> lock(thread_mutex);
    // The system keeps 15 bytes of a thread's name.
    EXPECT_EQ(thread_name, std::string("kiso-rtc-device-thread").substr(0, 15));
  }

  // Held on the way to the device thread while the features go.
  host_->device_thread.reset();
  host_->hold_device_tasks = true;
  EXPECT_EQ(cameras->GetCameraList(callback), 0);
  features_.reset();
  host_->RunHeldTasks();
  EXPECT_EQ(delivered.load(), 1) << "nothing after the engine is gone";
}

// Camera selection through the camera manager object.
TEST_F(VideoFeaturesTest, CurrentCameraSelection) {
  {
    std::lock_guard<std::mutex> lock(host_->devices->mutex);
    host_->devices->cameras = {{kVideoDeviceCamera, "id-a", "Cam A", false},
                               {kVideoDeviceCamera, "id-b", "Cam B", false}};
  }
  RtcEngineVideoDeviceManager* cameras = features_->GetVideoDeviceManager();
  EXPECT_EQ(std::string(cameras->GetCurrentCameraID().c_str()), "id-a");
  EXPECT_EQ(cameras->SetCurrentCameraID(nullptr), -1);
  EXPECT_EQ(cameras->SetCurrentCameraID("id-b"), 0);
  EXPECT_EQ(std::string(cameras->GetCurrentCameraName().c_str()), "Cam B");
  EXPECT_EQ(cameras->SetCurrentCameraID("id-zzz"), -1);
  EXPECT_EQ(cameras->SetCurrentCameraName("Cam A"), 0);
  EXPECT_EQ(std::string(cameras->GetCurrentCameraID().c_str()), "id-a");
  EXPECT_EQ(cameras->SetCurrentCameraName(nullptr), -1);
  EXPECT_FALSE(cameras->IsCameraOn());
}

// Device events reach the listener, the track manager and the private
// interface while observation is on; exceptions likewise; tracking always.
TEST_F(VideoFeaturesTest, VideoDeviceEvents) {
  {
    std::lock_guard<std::mutex> lock(host_->devices->mutex);
    host_->devices->cameras = {{kVideoDeviceCamera, "id-a", "Cam A", false},
                               {kVideoDeviceCamera, "id-b", "Cam B", false}};
  }
  EXPECT_EQ(features_->manager()->GetCaptureDeviceId(kCameraTrackId), "id-a");
  {
    std::lock_guard<std::mutex> lock(host_->devices->mutex);
    host_->devices->cameras.erase(host_->devices->cameras.begin());
  }
  host_->observe_devices = false;
  features_->OnVideoDeviceChanged("id-a", false);
  features_->OnVideoDeviceException(3, 4, 5);
  features_->OnVideoDeviceEventTracking("t1");
  EXPECT_TRUE(host_->device_events.empty());
  EXPECT_EQ(features_->manager()->GetCaptureDeviceId(kCameraTrackId), "id-a");

  host_->observe_devices = true;
  features_->OnVideoDeviceChanged("id-a", false);
  features_->OnVideoDeviceException(3, 4, 5);
  EXPECT_EQ(host_->device_events, std::vector<std::string>{"id-a 0"});
  EXPECT_EQ(features_->manager()->GetCaptureDeviceId(kCameraTrackId), "id-b");
  EXPECT_EQ(host_->private_interface->calls(),
            (std::vector<std::string>{"tracking t1", "state 2 id-a 0", "exception 2 4 5"}));
}

}  // namespace
}  // namespace vela::rtc
