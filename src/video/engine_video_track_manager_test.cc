// The video track manager over real track and device units, the fake V4L2
// camera (two devices) and a recording host.
#include "src/video/engine_video_track_manager.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/base/capture/device_video_capturer.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/video_frame.h"
#include "src/video/engine_video_test_util.h"
#include "src/video/engine_video_track_unit.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"
#include "testing/fake_v4l2/fake_v4l2.h"

extern "C" {
#include <jpeglib.h>
}

namespace vela::rtc {
namespace {

using video_testing::CountingDeviceFactory;
using video_testing::FakeVideoHost;
using video_testing::ScriptedSnapshotStream;

constexpr char kCamA[] = "usb-manager-cam-a";
constexpr char kCamB[] = "usb-manager-cam-b";

VelaFakeV4l2Counters Counters(int node) {
  VelaFakeV4l2Counters counters{};
  vela_fake_v4l2_counters(node, &counters);
  return counters;
}

// A description of a kind the manager does not know.
class OddCaptureInfo : public TrackCaptureInfo {
 public:
  int32_t GetKind() const override { return 7; }
};

// Width and height of a JPEG file; {0, 0} when it does not decode.
std::pair<int, int> JpegSize(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return {0, 0};
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  std::pair<int, int> size{0, 0};
  if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
    jpeg_start_decompress(&info);
    std::vector<uint8_t> row(info.output_width * info.output_components);
    while (info.output_scanline < info.output_height) {
      JSAMPROW rows[] = {row.data()};
      jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    size = {static_cast<int>(info.output_width), static_cast<int>(info.output_height)};
  }
  jpeg_destroy_decompress(&info);
  fclose(file);
  return size;
}

// A YV12 record laid out as the stream's snapshot sink builds it (packed
// planes, no plane fields).
std::shared_ptr<zuv::base::VideoFrame> Yv12Frame(int width, int height) {
  const size_t size = width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
  auto* bytes = new uint8_t[size];
  memset(bytes, 128, size);
  return std::make_shared<zuv::base::VideoFrame>(bytes, width, height, 2, 0, 0);
}

class TrackManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
    vela_fake_v4l2_reset();
    VelaFakeV4l2Device a{};
    a.card = "Manager Cam A";
    a.bus_info = kCamA;
    VelaFakeV4l2Device b{};
    b.card = "Manager Cam B";
    b.bus_info = kCamB;
    ASSERT_EQ(vela_fake_v4l2_add(0, &a), 0);
    ASSERT_EQ(vela_fake_v4l2_add(1, &b), 0);
    factory_ = std::make_shared<CountingDeviceFactory>();
    zuv::base::SetCaptureDeviceFactory(factory_);
    host_ = std::make_shared<FakeVideoHost>();
    SetCameras({kCamA, kCamB});
    manager_ = std::make_unique<RtcEngineVideoTrackManagerImpl>(host_);
    dir_ = std::filesystem::temp_directory_path() / ("vela-track-manager-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    manager_->UnInitAllTracks(true);
    manager_->Stop();
    manager_.reset();
    zuv::base::SetCaptureDeviceFactory(nullptr);
    vela_fake_v4l2_reset();
    std::filesystem::remove_all(dir_);
  }
  void SetCameras(const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(host_->devices->mutex);
    host_->devices->cameras.clear();
    for (const auto& id : ids) {
      host_->devices->cameras.push_back(
          {kVideoDeviceCamera, id, id == kCamA ? "Manager Cam A" : "Manager Cam B", false});
    }
  }

  std::shared_ptr<CountingDeviceFactory> factory_;
  std::shared_ptr<FakeVideoHost> host_;
  std::unique_ptr<RtcEngineVideoTrackManagerImpl> manager_;
  std::filesystem::path dir_;
};

// Ids count from 100 and a failed creation uses one up; the unit gets the
// kind of its track type; unknown descriptions and cameras fail.
TEST_F(TrackManagerTest, CustomTrackIdsAreConsumedByFailures) {
  struct Case {
    int32_t type;
    std::unique_ptr<TrackCaptureInfo> info;
    int32_t expected_id;
  };
  std::vector<Case> cases;
  cases.push_back({kTrackTypeCamera, std::make_unique<CameraCaptureInfo>(kCamA), 100});
  cases.push_back({kTrackTypeCamera, std::make_unique<CameraCaptureInfo>("usb-not-listed"), -1});
  cases.push_back({kTrackTypeCamera, std::make_unique<CameraCaptureInfo>(kCamB), 102});
  cases.push_back({kTrackTypeCamera, std::make_unique<OddCaptureInfo>(), -1});
  cases.push_back({kTrackTypeScreen, std::make_unique<ExternalCaptureInfo>(), 104});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(manager_->CreateVideoTrack(cases[i].type, *cases[i].info, "label"), cases[i].expected_id) << i;
  }
  EXPECT_EQ(manager_->track_count(), 3u);
  auto screen = manager_->FindOrCreateTrackUnit(104);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->GetTrackKind(), kTrackKindScreen);
  EXPECT_EQ(screen->GetCustomLabel(), "label");
  ASSERT_TRUE(screen->GetVideoDeviceUnit());
  EXPECT_EQ(screen->GetVideoDeviceUnit()->GetUniqueId(), "external_104");
  EXPECT_TRUE(screen->GetVideoDeviceUnit()->IsExternal());
  EXPECT_EQ(manager_->GetCaptureDeviceType(104), kVideoDeviceScreen);
  EXPECT_EQ(manager_->FindOrCreateTrackUnit(100)->GetTrackKind(), kTrackKindCamera);
  EXPECT_EQ(manager_->GetCaptureDeviceId(102), kCamB);
}

// Tracks 1 and 2 appear on first use and cannot be destroyed; custom tracks
// go with their capture and their unused device units.
TEST_F(TrackManagerTest, DefaultTracksStayCustomTracksGo) {
  EXPECT_FALSE(manager_->IsCapturing(kCameraTrackId)) << "first use creates track 1";
  EXPECT_EQ(manager_->GetCaptureDeviceId(kCameraTrackId), kCamA) << "bound to the first camera";
  EXPECT_EQ(manager_->GetCaptureDeviceType(kScreenTrackId), kVideoDeviceScreen);
  EXPECT_EQ(manager_->track_count(), 2u);
  EXPECT_EQ(manager_->DestroyVideoTrack(kCameraTrackId), -1);
  EXPECT_EQ(manager_->DestroyVideoTrack(kScreenTrackId), -1);
  EXPECT_EQ(manager_->track_count(), 2u);

  const int32_t id = manager_->CreateVideoTrack(kTrackTypeCamera, CameraCaptureInfo(kCamB), nullptr);
  ASSERT_EQ(id, 100);
  EXPECT_EQ(manager_->StartCapture(id), 0);
  ASSERT_TRUE(vela::testing::WaitUntil([] { return Counters(1).frames >= 2; }));
  // Camera A (track 1, idle), camera B and track 2's screen.
  EXPECT_EQ(manager_->device_units().unit_count(), 3u);
  EXPECT_EQ(manager_->DestroyVideoTrack(id), 0);
  EXPECT_EQ(Counters(1).open_fds, 0) << "destroying stops the capture";
  EXPECT_EQ(manager_->device_units().unit_count(), 0u) << "units no track retains are dropped";
  EXPECT_EQ(manager_->DestroyVideoTrack(id), -1);
  EXPECT_EQ(manager_->DestroyVideoTrack(55), -1);

  vela::testing::LineRecorder lines;
  EXPECT_EQ(manager_->GetTrackUnit(5), nullptr);
  EXPECT_EQ(lines.Count("can not find track unit"), 0u) << "the stream lookup never creates nor logs";
  EXPECT_EQ(manager_->StartPreview(5), -1);
  EXPECT_EQ(lines.Count("can not find track unit, trackId:5"), 1u);
}

// The camera track and a custom track on the same camera share one device.
TEST_F(TrackManagerTest, TwoTracksOnOneCameraOpenItOnce) {
  const int32_t id = manager_->CreateVideoTrack(kTrackTypeCamera, CameraCaptureInfo(kCamA), nullptr);
  ASSERT_EQ(id, 100);
  EXPECT_EQ(manager_->StartCapture(kCameraTrackId), 0);
  EXPECT_EQ(manager_->StartCapture(id), 0);
  EXPECT_TRUE(manager_->IsCapturing(kCameraTrackId));
  EXPECT_TRUE(manager_->IsCapturing(id));
  ASSERT_TRUE(vela::testing::WaitUntil([] { return Counters(0).frames >= 3; }));
  EXPECT_EQ(Counters(0).stream_ons, 1u);
  EXPECT_EQ(factory_->cameras.load(), 1);
  EXPECT_EQ(Counters(1).stream_ons, 0u);

  EXPECT_EQ(manager_->StopCapture(kCameraTrackId), 0);
  EXPECT_EQ(Counters(0).streaming, 1) << "the other track still captures";
  EXPECT_EQ(manager_->StopCapture(id), 0);
  EXPECT_EQ(Counters(0).open_fds, 0);
}

// A camera that leaves the list moves its tracks to the first listed one;
// so does a camera track made while no camera existed.
TEST_F(TrackManagerTest, DeviceChangeMovesCameraTracks) {
  EXPECT_EQ(manager_->StartCapture(kCameraTrackId), 0);
  ASSERT_TRUE(vela::testing::WaitUntil([] { return Counters(0).frames >= 2; }));
  ASSERT_EQ(vela_fake_v4l2_unplug(0), 0);
  SetCameras({kCamB});
  vela::testing::LineRecorder lines;
  manager_->OnVideoDeviceChanged();
  EXPECT_EQ(manager_->GetCaptureDeviceId(kCameraTrackId), kCamB);
  EXPECT_EQ(lines.Count("is not exist any more, trackId:1"), 1u);
  EXPECT_TRUE(manager_->IsCapturing(kCameraTrackId)) << "the capture goes on with the new camera";
  ASSERT_TRUE(vela::testing::WaitUntil([] { return Counters(1).frames >= 2; }));

  // An empty list changes nothing.
  SetCameras({});
  manager_->OnVideoDeviceChanged();
  EXPECT_EQ(manager_->GetCaptureDeviceId(kCameraTrackId), kCamB);
}

TEST_F(TrackManagerTest, CameraTrackWithoutCamerasRunsExternalUntilOneAppears) {
  SetCameras({});
  EXPECT_EQ(manager_->GetCaptureDeviceId(kCameraTrackId), "external_1");
  EXPECT_EQ(manager_->GetCaptureDeviceType(kCameraTrackId), kVideoDeviceCamera);
  SetCameras({kCamB, kCamA});
  manager_->OnVideoDeviceChanged();
  EXPECT_EQ(manager_->GetCaptureDeviceId(kCameraTrackId), kCamB);
}

// Selection by name per device type; the track keeps its unit on failure.
TEST_F(TrackManagerTest, SetCaptureDeviceIdTable) {
  {
    std::lock_guard<std::mutex> lock(host_->devices->mutex);
    host_->devices->screens = {{kVideoDeviceScreen, "11", "Desktop", false},
                               {kVideoDeviceWindow, "4242", "Editor", false}};
  }
  struct Case {
    int32_t track;
    const char* name;
    int32_t type;
    int result;
    const char* id_after;
    int32_t type_after;
  } cases[] = {
      {kCameraTrackId, "Manager Cam B", kVideoDeviceCamera, 0, kCamB, kVideoDeviceCamera},
      {kCameraTrackId, "No Such Cam", kVideoDeviceCamera, -1, kCamB, kVideoDeviceCamera},
      {kCameraTrackId, "", kVideoDeviceCamera, -1, kCamB, kVideoDeviceCamera},
      {kCameraTrackId, "Manager Cam A", 5, -1, kCamB, kVideoDeviceCamera},
      {kScreenTrackId, "Editor", kVideoDeviceWindow, 0, "4242", kVideoDeviceWindow},
      {kScreenTrackId, "Desktop", kVideoDeviceScreen, 0, "11", kVideoDeviceScreen},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager_->SetCaptureDeviceId(c.track, c.name, c.type), c.result) << c.name;
    EXPECT_EQ(manager_->GetCaptureDeviceId(c.track), c.id_after) << c.name;
    EXPECT_EQ(manager_->GetCaptureDeviceType(c.track), c.type_after) << c.name;
  }
  // The screen track keeps one unit, keyed by the track, whatever it shares.
  auto unit = manager_->FindOrCreateTrackUnit(kScreenTrackId)->GetVideoDeviceUnit();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->GetUniqueId(), "screen_share_2");
}

// Local snapshots need a path with a directory, which is made when missing.
TEST_F(TrackManagerTest, SnapshotPathTable) {
  const std::string nested = (dir_ / "a" / "b" / "shot.jpg").string();
  struct Case {
    const char* uid;
    std::string path;
    int result;
  } cases[] = {
      {nullptr, "shot.jpg", -1},
      {"", "", -1},
      {nullptr, std::string(), -1},
      // Track 1 exists but captures nothing: the unit refuses, the folder is
      // made all the same.
      {"", nested, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager_->SnapshotVideo(c.uid, kCameraTrackId, c.path.empty() ? nullptr : c.path.c_str()), c.result)
        << c.path;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a" / "b"));
  // A file where a folder should be.
  std::filesystem::create_directories(dir_);
  FILE* blocker = fopen((dir_ / "file").c_str(), "w");
  ASSERT_TRUE(blocker);
  fclose(blocker);
  EXPECT_EQ(manager_->SnapshotVideo("", kCameraTrackId, (dir_ / "file" / "x.jpg").c_str()), -1);
  EXPECT_TRUE(host_->Snapshots().empty());
}

// Remote snapshots: unknown users and streams are refused; an accepted one
// ends in exactly one report, the JPEG decoding at the frame size.
TEST_F(TrackManagerTest, RemoteSnapshotReportsOnce) {
  auto good = std::make_shared<ScriptedSnapshotStream>(
      [](zuv::base::SnapshotSuccessCallback on_success, zuv::base::SnapshotFailureCallback) {
        on_success(Yv12Frame(321, 241));
      });
  auto failing = std::make_shared<ScriptedSnapshotStream>(
      [](zuv::base::SnapshotSuccessCallback, zuv::base::SnapshotFailureCallback on_failure) {
        on_failure(std::make_shared<zuv::base::Exception>(zuv::base::ExceptionType(0), "gone"));
      });
  // Both forms called: still one report.
  auto twice = std::make_shared<ScriptedSnapshotStream>(
      [](zuv::base::SnapshotSuccessCallback on_success, zuv::base::SnapshotFailureCallback on_failure) {
        on_failure(nullptr);
        on_success(Yv12Frame(16, 16));
      });
  // A record the writer cannot use: the failure form.
  auto odd = std::make_shared<ScriptedSnapshotStream>(
      [](zuv::base::SnapshotSuccessCallback on_success, zuv::base::SnapshotFailureCallback) {
        auto frame = Yv12Frame(8, 8);
        frame->format = 9;
        on_success(frame);
      });
  host_->remote["alice"] = {{1, good}, {2, failing}};
  host_->remote["bob"] = {{1, twice}, {2, odd}};

  const std::string path = (dir_ / "remote" / "alice.jpg").string();
  EXPECT_EQ(manager_->SnapshotVideo("carol", 1, path.c_str()), -1);
  EXPECT_EQ(manager_->SnapshotVideo("alice", 7, path.c_str()), -1);
  EXPECT_EQ(manager_->SnapshotVideo("alice", 1, path.c_str()), 0);
  EXPECT_EQ(manager_->SnapshotVideo("alice", 2, (dir_ / "remote" / "a2.jpg").c_str()), 0);
  EXPECT_EQ(manager_->SnapshotVideo("bob", 1, (dir_ / "remote" / "b1.jpg").c_str()), 0);
  EXPECT_EQ(manager_->SnapshotVideo("bob", 2, (dir_ / "remote" / "b2.jpg").c_str()), 0);
  for (auto* stream : {good.get(), failing.get(), twice.get(), odd.get()}) stream->Join();
  EXPECT_EQ(good->format, 2);

  auto reports = host_->Snapshots();
  ASSERT_EQ(reports.size(), 4u);
  std::map<std::string, video_testing::SnapshotReport> by_key;
  for (const auto& report : reports) by_key[report.uid + std::to_string(report.track)] = report;
  ASSERT_EQ(by_key.size(), 4u) << "one report per snapshot";
  EXPECT_EQ(by_key["alice1"].path, path);
  EXPECT_EQ(by_key["alice1"].width, 321);
  EXPECT_EQ(by_key["alice1"].height, 241);
  EXPECT_EQ(JpegSize(path), std::make_pair(321, 241));
  for (const char* failed : {"alice2", "bob1", "bob2"}) {
    EXPECT_EQ(by_key[failed].path, "") << failed;
    EXPECT_EQ(by_key[failed].width, 0) << failed;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "remote" / "b2.jpg"));
}

}  // namespace
}  // namespace vela::rtc
