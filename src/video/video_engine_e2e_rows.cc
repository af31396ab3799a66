// The engine's video end to end between two engines: A publishes its camera
// and its screen, B (another process) shows and receives them; snapshots of
// both sides; the frame observer and sinks.
#include <stddef.h>
#include <stdio.h>

// libjpeg needs stdio first.
#include <jpeglib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/video/video_engine_e2e_stage.h"

namespace vela::video_e2e {
namespace {

using vela::testing::Rgb;
using vela::testing::WaitUntil;

// The size of a JPEG file; {0, 0} when it does not decode.
std::pair<int, int> JpegSize(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return {0, 0};
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, file);
  std::pair<int, int> size{0, 0};
  if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
    jpeg_start_decompress(&d);
    std::vector<uint8_t> row(static_cast<size_t>(d.output_width) * d.output_components);
    while (d.output_scanline < d.output_height) {
      JSAMPROW r = row.data();
      jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    size = {static_cast<int>(d.output_width), static_cast<int>(d.output_height)};
  }
  jpeg_destroy_decompress(&d);
  fclose(file);
  return size;
}

// A publishes before joining (B observes remote frames): published once at the
// join, idle -> publishing -> published (0 -> 2 -> 3) with elapse 0 first. B's view, set before its subscription,
// binds at it: the first remote frame is drawn and the pattern is in B's
// window; B's sink gets the frames. 640x480 -> 480x640 keeps the publication,
// 640x480 -> 1280x720 asks for a republish and B gets 1280x720.
// The publish requests the conference fixture got: one-connection batches
// and multi-connection publications.
int Publishes(zuv::signal::test::ConferenceFixture& fixture) {
  return fixture.CountRequests("batch-publish") + fixture.CountRequests("publish");
}

TEST_F(VideoCallTest, PublishedCameraReachesThePeersViewAndSink) {
  PeerProcess* b = StartPeerJoined();
  ASSERT_NE(b, nullptr);
  const uint64_t window = Window(0, 0, 640, 480, {70, 70, 70}, "remote-view");
  ASSERT_NE(window, 0u);
  ASSERT_EQ(b->Call("observe"), "0 0");
  vela::rtc::RtcEngineVideoEncoderConfiguration config;
  config.dimensions = {640, 480};
  config.frameRate = 15;
  config.degradation = kMaintainResolution;
  A()->SetVideoEncoderConfiguration(config);
  ASSERT_EQ(A()->PublishLocalVideoStream(true), 0);
  ASSERT_EQ(JoinA(), 0) << listener_.log.All();
  ASSERT_GE(listener_.log.WaitFor("vpub:2->3", 20000), 0) << listener_.log.All();
  const auto states = listener_.log.Texts("vpub:");
  ASSERT_EQ(states.size(), 2u) << listener_.log.All();
  EXPECT_EQ(states[0], "vpub:0->2:0");
  EXPECT_EQ(states[1].rfind("vpub:2->3:", 0), 0u);
  // B's view before its subscription, its sink after.
  ASSERT_GE(b->events().WaitFor(std::string("online:") + kUserA, 15000), 0) << b->events().All();
  ASSERT_EQ(b->Call(ViewCommand("view", kUserA, 1, window)), "0");
  ASSERT_TRUE(SubscribeAtPeer(1));
  ASSERT_EQ(b->Call("sink alice 1"), "0");
  EXPECT_TRUE(A()->IsLocalVideoStreamPublished());

  EXPECT_GE(b->events().WaitFor("first-remote:alice:1:640x480", 20000), 0) << b->events().All();
  EXPECT_TRUE(WindowShowsPattern(window, 640, 480)) << "B's window";
  EXPECT_TRUE(PeerGets(10, 640, 480, [](const PeerFigures& f) { return f.valid > 5; }));
  EXPECT_GE(b->events().WaitFor("remote-frame:alice:1:640x480", 5000), 0) << "B's observer: " << b->events().All();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Publishes(stage_->conference()), 1);
  EXPECT_EQ(b->events().Count("first-remote:"), 1) << b->events().All();

  // Portrait at the same area: no new publication.
  config.dimensions = {480, 640};
  A()->SetVideoEncoderConfiguration(config);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Publishes(stage_->conference()), 1);
  EXPECT_EQ(listener_.log.Count("vpub:"), 2) << listener_.log.All();

  // Larger: the engine asks for a republish, which the client answers by
  // keeping its publication; the encoder takes the new size and B gets it.
  config.dimensions = {1280, 720};
  A()->SetVideoEncoderConfiguration(config);
  EXPECT_TRUE(PeerGets(10, 1280, 720, nullptr, 20000));
  EXPECT_EQ(Publishes(stage_->conference()), 1);
}

// A mute set before publishing holds once published: the publication is
// paused at the server, B is told, gets no picture and its view shows
// black; lifting it brings the pattern back, muting again gives black again.
TEST_F(VideoCallTest, MuteBeforePublishingAppliesAndMutedIsBlack) {
  const uint64_t window = Window(0, 0, 320, 240, {200, 200, 200}, "muted-view");
  ASSERT_NE(window, 0u);
  PeerProcess* b = PublishToPeer(/*mute_first=*/true);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Call(ViewCommand("view", kUserA, 1, window, 1)), "0");
  std::string line;
  EXPECT_TRUE(stage_->conference().WaitRequest("stream-control", 5000, &line));
  EXPECT_NE(line.find("\"pause\""), std::string::npos) << line;
  EXPECT_GE(b->events().WaitFor("muted:alice:1:1", 10000), 0) << b->events().All();
  auto black = [&] {
    return WaitUntil(
        [&] {
          auto image = xvfb_->Grab(window, 0, 0, 320, 240);
          return image && image->Near(160, 120, {0, 0, 0}, 30) && image->Near(40, 200, {0, 0, 0}, 30);
        },
        8000);
  };
  EXPECT_TRUE(black()) << "B's view while muted";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(Figures().valid, 0) << "a picture reached B while muted";

  ASSERT_EQ(A()->MuteLocalVideo(false, RtcEngineVideoTrackCamera), 0);
  EXPECT_TRUE(PeerGets(5, 640, 480, [](const PeerFigures& f) { return f.valid > 3; }));
  EXPECT_TRUE(WindowShowsPattern(window, 320, 240));
  EXPECT_GE(b->events().WaitFor("muted:alice:1:0", 10000), 0) << b->events().All();

  ASSERT_EQ(A()->MuteLocalVideo(true, RtcEngineVideoTrackCamera), 0);
  EXPECT_GE(b->events().WaitFor("muted:alice:1:1", 10000, 2), 0) << b->events().All();
  EXPECT_TRUE(black()) << "B's view muted again";
  const int valid = Figures().valid;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LE(Figures().valid, valid + 2) << "pictures go on while muted";
}

// Screen share: the desktop by id (B gets the screen's size and the test
// window's colour), by region (the region's size and content, moved while
// sharing), a window by the id listed with its title; the current source's
// id and type; StopScreenShare.
// The screen is 640x360: the whole of it is sent unscaled even on a busy
// machine.
class ScreenShareTest : public VideoCallTest {
 protected:
  ScreenShareTest() {
    xvfb_options_.width = 640;
    xvfb_options_.height = 360;
  }
};

TEST_F(ScreenShareTest, ScreenShareByDesktopRegionAndWindow) {
  const uint64_t red = Window(40, 30, 160, 120, {220, 30, 30}, "share-red");
  const uint64_t green = Window(400, 200, 160, 120, {30, 200, 60}, "share-green");
  ASSERT_NE(red, 0u);
  ASSERT_NE(green, 0u);
  PeerProcess* b = StartPeerJoined(/*auto_subscribe=*/true);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(JoinA(), 0) << listener_.log.All();
  // Each share is a new stream: B subscribes by itself; its sink goes on
  // the new one.
  int shares = 0;
  auto sink_on_share = [&] {
    ++shares;
    if (b->events().WaitFor("screen:alice:2->3", 20000, shares) < 0) return false;
    b->Call("unsink alice 2");
    return b->Call("sink alice 2") == "0";
  };

  vela::rtc::RtcEngineScreenDeviceInfoList* screens = A()->GetScreenShareSourceInfo(0);
  ASSERT_NE(screens, nullptr);
  ASSERT_GE(screens->GetCount(), 1);
  const std::string desktop = screens->GetDeviceInfo(0).deviceId.c_str();
  screens->Release();

  auto colour_at = [&](int x, int y, Rgb want) {
    return WaitUntil(
        [&] {
          int r = -1, g = -1, bl = -1;
          if (sscanf(b->Call("pixel " + std::to_string(x) + " " + std::to_string(y)).c_str(), "%d %d %d", &r, &g,
                     &bl) != 3)
            return false;
          return vela::testing::RgbNear(Rgb{uint8_t(r), uint8_t(g), uint8_t(bl)}, want, 40);
        },
        15000);
  };

  // The encoder at the region's size, so that the picture goes unscaled
  // (the desktop goes at the default, the screen's size).
  auto encode_at = [&](int width, int height) {
    vela::rtc::RtcEngineScreenShareEncoderConfiguration config;
    config.dimensions = {width, height};
    config.frameRate = 10;
    config.bitrate = 1500;
    A()->SetScreenShareEncoderConfiguration(config);
  };
  vela::rtc::RtcEngineScreenShareConfig whole;
  ASSERT_EQ(A()->StartScreenShareByDesktopId(desktop.c_str(), whole), 0);
  ASSERT_GE(listener_.log.WaitFor("spub:2->3", 20000), 0) << listener_.log.All();
  ASSERT_TRUE(sink_on_share()) << b->events().All();
  EXPECT_TRUE(PeerGets(5, 640, 360));
  EXPECT_TRUE(colour_at(120, 90, {220, 30, 30}));
  EXPECT_TRUE(colour_at(480, 260, {30, 200, 60}));
  EXPECT_EQ(A()->GetCurrentScreenShareSourceId(), std::stoi(desktop));
  EXPECT_EQ(A()->GetCurrentScreenShareSourceType(), 0);
  ASSERT_EQ(A()->StopScreenShare(), 0);
  EXPECT_GE(listener_.log.WaitFor("spub:3->1", 10000), 0) << listener_.log.All();

  // By region: the red window's area, then moved onto the green one.
  vela::rtc::RtcEngineScreenShareConfig region;
  region.isShareByRegion = true;
  region.shareRegion = {40, 30, 160, 120};
  encode_at(160, 120);
  ASSERT_EQ(A()->StartScreenShareByDesktopId(desktop.c_str(), region), 0);
  ASSERT_TRUE(sink_on_share()) << b->events().All();
  EXPECT_TRUE(PeerGets(5, 160, 120, nullptr, 20000));
  EXPECT_TRUE(colour_at(80, 60, {220, 30, 30}));
  region.shareRegion = {400, 200, 160, 120};
  ASSERT_EQ(A()->UpdateScreenShareConfig(region), 0);
  EXPECT_TRUE(colour_at(80, 60, {30, 200, 60}));
  EXPECT_EQ(Figures().width, 160);
  ASSERT_EQ(A()->StopScreenShare(), 0);

  // A window by the id listed with its title.
  vela::rtc::RtcEngineScreenDeviceInfoList* windows = A()->GetScreenShareSourceInfo(1);
  ASSERT_NE(windows, nullptr);
  std::string red_id, titles;
  for (int i = 0; i < windows->GetCount(); ++i) {
    const auto info = windows->GetDeviceInfo(i);
    titles += std::string(info.deviceName.c_str()) + ";";
    if (std::string(info.deviceName.c_str()) == "share-red") red_id = info.deviceId.c_str();
  }
  windows->Release();
  ASSERT_FALSE(red_id.empty()) << titles;
  EXPECT_EQ(std::stoull(red_id), red);
  ASSERT_EQ(A()->StartScreenShareByWindowId(red_id.c_str(), whole), 0);
  ASSERT_TRUE(sink_on_share()) << b->events().All();
  EXPECT_TRUE(PeerGets(5, 160, 120, nullptr, 20000));
  EXPECT_TRUE(colour_at(80, 60, {220, 30, 30}));
  EXPECT_EQ(A()->GetCurrentScreenShareSourceId(), static_cast<int>(std::stoull(red_id)));
  EXPECT_EQ(A()->GetCurrentScreenShareSourceType(), 1);
  ASSERT_EQ(A()->StopScreenShare(), 0);
  EXPECT_TRUE(WaitUntil([&] { return !A()->IsScreenSharePublished(); }, 5000));
  const int frames = Figures().frames;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(Figures().frames, frames + 2) << "frames go on after StopScreenShare";
}

// Snapshots of track 1 and of a remote camera into folders that do not exist
// yet: a JPEG at the frame size and one OnSnapshotComplete each; an unknown
// user or stream is refused; a stream gone mid-snapshot ends it in the
// failure form, once.
TEST_F(VideoCallTest, SnapshotsOfTheCameraAndOfARemoteCamera) {
  PeerProcess* b = PublishToPeer();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(PeerGets(5, 640, 480));
  const std::string dir = vela::publish_e2e::StageWorkDir() + "/snaps-" + std::to_string(getpid());
  const std::string local = dir + "/local/a/camera.jpg";
  ASSERT_EQ(A()->SnapshotVideo("", RtcEngineVideoTrackCamera, local.c_str()), 0);
  ASSERT_GE(listener_.log.WaitFor("snapshot:", 10000), 0) << listener_.log.All();
  const auto local_done = listener_.log.Texts("snapshot:");
  ASSERT_EQ(local_done.size(), 1u);
  // The local user is named by its uid or left empty.
  EXPECT_TRUE(local_done[0] == "snapshot::1:640x480:1:" + local ||
              local_done[0] == "snapshot:alice:1:640x480:1:" + local)
      << local_done[0];
  EXPECT_EQ(JpegSize(local), std::make_pair(640, 480));

  const std::string remote = dir + "/remote/b/alice.jpg";
  ASSERT_EQ(b->Call("snap alice 1 " + remote), "0");
  ASSERT_GE(b->events().WaitFor("snapshot:", 10000), 0) << b->events().All();
  EXPECT_EQ(b->events().Texts("snapshot:"), std::vector<std::string>{"snapshot:alice:1:640x480:1:" + remote});
  EXPECT_EQ(JpegSize(remote), std::make_pair(640, 480));

  EXPECT_EQ(b->Call("snap nobody 1 " + dir + "/x.jpg"), "-1");
  EXPECT_EQ(b->Call("snap alice 2 " + dir + "/y.jpg"), "-1") << "alice shares no screen";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(b->events().Count("snapshot:"), 1) << b->events().All();
  EXPECT_EQ(listener_.log.Count("snapshot:"), 1) << listener_.log.All();

  // A stream that goes while its snapshot waits for a frame: the failure
  // form, once. A's camera stops first, so no frame can end the snapshot.
  ASSERT_EQ(A()->EnableLocalVideo(false), 0);
  ASSERT_TRUE(WaitUntil([] { return CameraCounters(0).streaming == 0; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string gone = dir + "/gone/alice.jpg";
  ASSERT_EQ(b->Call("snap alice 1 " + gone), "0");
  ASSERT_EQ(A()->PublishLocalVideoStream(false), 0);
  const std::string failed = "snapshot:alice:1:";
  ASSERT_GE(b->events().WaitFor(failed, 15000, 2), 0) << b->events().All();
  // "snapshot:alice:1:<w>x<h>:<success>:<path>": success 0.
  const std::string last = b->events().Texts("snapshot:").back();
  const size_t size_end = last.find(':', failed.size());
  ASSERT_NE(size_end, std::string::npos) << last;
  EXPECT_EQ(last.substr(size_end + 1, 2), "0:") << last;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(b->events().Count("snapshot:"), 2) << b->events().All();
  EXPECT_FALSE(std::filesystem::exists(gone));
}

// Frame observer at position 1: captured frames at the camera's size; a
// callback that calls the engine and unregisters the observer ends within a
// deadline. A local sink deleted while attached is called no more.
class CountingObserver : public vela::rtc::RtcEngineVideoFrameObserver {
 public:
  // Once set (from any thread), the next captured frame calls the engine
  // and unregisters the observer from inside the callback.
  std::atomic<vela::rtc::RtcEngine*> call_from_inside{nullptr};
  std::atomic<bool> called_from_inside{false};
  std::atomic<int> captured{0};
  std::atomic<int> width{0};
  std::atomic<int> height{0};
  int GetVideoFormatPreference() override { return 0; }
  bool OnCaptureVideoFrame(vela::rtc::RtcEngineVideoFrame& frame) override {
    width = frame.width;
    height = frame.height;
    ++captured;
    if (vela::rtc::RtcEngine* engine = call_from_inside.exchange(nullptr)) {
      engine->IsLocalVideoStreamPublished();
      engine->MuteLocalVideo(false, vela::rtc::RtcEngineVideoTrackCamera);
      engine->RegisterVideoFrameObserver(nullptr);
      called_from_inside = true;
    }
    return true;
  }
  bool OnRemoteVideoFrame(vela::rtc::String, vela::rtc::RtcEngineVideoTrack, vela::rtc::RtcEngineVideoFrame&) override {
    return true;
  }
  bool OnPreEncodeVideoFrame(vela::rtc::RtcEngineVideoTrack, vela::rtc::RtcEngineVideoFrame&) override { return true; }
};

// A sink whose calls are counted outside it, so that a call after its
// deletion shows. It deletes itself, still attached, inside its
// `last_call`-th call: on the delivering thread, the one place where a sink
// may go while frames arrive (deleted on another thread, its destructors
// would race with a call starting there).
class OutsideCountedSink : public vela::rtc::RtcEngineVideoStreamSink {
 public:
  OutsideCountedSink(std::shared_ptr<std::atomic<int>> calls, int last_call)
      : calls_(std::move(calls)), last_call_(last_call) {}
  void OnFrame(vela::rtc::RtcEngineVideoFrame&) override {
    if (++*calls_ == last_call_) delete this;
  }

 private:
  const std::shared_ptr<std::atomic<int>> calls_;
  const int last_call_;
};

TEST_F(VideoE2eTest, FrameObserverAndSinksStopWhenAsked) {
  ASSERT_NE(A(), nullptr);
  CountingObserver observer;
  ASSERT_EQ(A()->RegisterVideoFrameObserver(&observer), 0);
  ASSERT_EQ(A()->EnableVideoFrameObserver(true, 1), 0);
  ASSERT_EQ(A()->StartPreview(), 0);
  auto sink = std::make_unique<PatternSink>();
  ASSERT_EQ(A()->AddLocalVideoSink(sink.get(), RtcEngineVideoTrackCamera), 0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  constexpr int kDoomedCalls = 3;
  ASSERT_EQ(A()->AddLocalVideoSink(new OutsideCountedSink(calls, kDoomedCalls), RtcEngineVideoTrackCamera), 0);
  ASSERT_TRUE(WaitUntil([&] { return observer.captured.load() >= 5; }, 10000));
  EXPECT_EQ(observer.width.load(), 640);
  EXPECT_EQ(observer.height.load(), 480);
  ASSERT_TRUE(sink->WaitMore(5, 640, 480));
  EXPECT_GT(sink->figures().valid, 0);

  // A sink deleted while attached is called no more; the other goes on.
  ASSERT_TRUE(WaitUntil([&] { return calls->load() >= kDoomedCalls; }, 5000));
  ASSERT_TRUE(sink->WaitMore(10, 640, 480));
  EXPECT_EQ(calls->load(), kDoomedCalls) << "frames reached a deleted sink";
  EXPECT_EQ(A()->RemoveLocalVideoSink(sink.get(), RtcEngineVideoTrackCamera), 0);

  // Engine calls and the unregistration from inside the callback.
  observer.call_from_inside = A();
  EXPECT_TRUE(WaitUntil([&] { return observer.called_from_inside.load(); }, 5000))
      << "the callback did not finish: a deadlock";
  const int after = observer.captured.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(observer.captured.load(), after + 1) << "frames after unregistering";
  EXPECT_EQ(A()->StopPreview(), 0);
}


// Frame observer at position 4: the local camera's frames on their way to
// the encoder reach OnPreEncodeVideoFrame with track 1, only while the
// position is enabled, whether the observer came before or after the
// preview; none of them reaches OnRemoteVideoFrame.
class PreEncodeObserver : public vela::rtc::RtcEngineVideoFrameObserver {
 public:
  std::atomic<int> pre{0};
  std::atomic<int> remote{0};
  std::atomic<int> captured{0};
  std::atomic<int> track{0};
  std::atomic<int> width{0};
  int GetVideoFormatPreference() override { return 0; }
  bool OnCaptureVideoFrame(vela::rtc::RtcEngineVideoFrame&) override {
    ++captured;
    return true;
  }
  bool OnRemoteVideoFrame(vela::rtc::String, vela::rtc::RtcEngineVideoTrack, vela::rtc::RtcEngineVideoFrame&) override {
    ++remote;
    return true;
  }
  bool OnPreEncodeVideoFrame(vela::rtc::RtcEngineVideoTrack t, vela::rtc::RtcEngineVideoFrame& frame) override {
    track = static_cast<int>(t);
    width = frame.width;
    ++pre;
    return true;
  }
};

TEST_F(VideoE2eTest, LocalFramesReachThePreEncodeCallbackOnlyAtPositionFour) {
  ASSERT_NE(A(), nullptr);
  for (bool observer_first : {true, false}) {
    SCOPED_TRACE(observer_first ? "observer before the preview" : "observer after the preview");
    PreEncodeObserver observer;
    if (observer_first) {
      ASSERT_EQ(A()->RegisterVideoFrameObserver(&observer), 0);
    }
    ASSERT_EQ(A()->EnableVideoFrameObserver(true, 2), 0);
    ASSERT_EQ(A()->StartPreview(), 0);
    if (!observer_first) {
      ASSERT_EQ(A()->RegisterVideoFrameObserver(&observer), 0);
    }
    // Remote frames only: the camera's frames go nowhere.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(observer.pre.load(), 0);
    ASSERT_EQ(A()->EnableVideoFrameObserver(true, 4), 0);
    ASSERT_TRUE(WaitUntil([&] { return observer.pre.load() >= 5; }, 10000)) << observer.pre.load();
    EXPECT_EQ(observer.track.load(), 1);
    EXPECT_GT(observer.width.load(), 0);
    EXPECT_EQ(observer.captured.load(), 0) << "position 1 was not asked for";
    ASSERT_EQ(A()->EnableVideoFrameObserver(false, 4), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int stopped = observer.pre.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(observer.pre.load(), stopped) << "frames after position 4 was disabled";
    EXPECT_EQ(observer.remote.load(), 0) << "a local frame reached the remote callback";
    ASSERT_EQ(A()->StopPreview(), 0);
    ASSERT_EQ(A()->RegisterVideoFrameObserver(nullptr), 0);
    ASSERT_EQ(A()->EnableVideoFrameObserver(false, 2), 0);
  }
}

}  // namespace
}  // namespace vela::video_e2e
