#include "src/video/remote_frame_taps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "src/video/engine_remote_video_test_util.h"
#include "src/video/engine_video_host.h"

namespace vela::rtc::test {
namespace {

// A remote stream that keeps the sinks added to it, so the test can feed
// them as the stream would.
class SinkKeepingStream : public RecordingRemoteStream {
 public:
  using RecordingRemoteStream::RecordingRemoteStream;
  void AddVideoSink(zuv::base::FrameCallbackSink* sink) override {
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    sinks_.push_back(sink);
  }
  void RemoveVideoSink(zuv::base::FrameCallbackSink* sink) override {
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  }
  size_t sink_count() {
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    return sinks_.size();
  }
  void Feed(int width, int height) {
    auto buffer = webrtc::I420Buffer::Create(width, height);
    webrtc::I420Buffer::SetBlack(buffer.get());
    const webrtc::VideoFrame frame = webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).build();
    std::vector<zuv::base::FrameCallbackSink*> sinks;
    {
      std::lock_guard<std::mutex> lock(sinks_mutex_);
      sinks = sinks_;
    }
    for (auto* sink : sinks)
      sink->receiver()->OnFrame(frame);
  }

 private:
  std::mutex sinks_mutex_;
  std::vector<zuv::base::FrameCallbackSink*> sinks_;
};

class RecordingObserver : public RemoteVideoFrameObserver {
 public:
  bool OnRemoteVideoFrame(const std::string& uid, RtcEngineVideoTrack track, RtcEngineVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(uid + ":" + std::to_string(static_cast<int>(track)) + ":" + std::to_string(frame.width) + "x" +
                   std::to_string(frame.height));
    if (on_frame)
      on_frame();
    return true;
  }
  bool OnPreEncodeVideoFrame(RtcEngineVideoTrack track, RtcEngineVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back("pre:" + std::to_string(static_cast<int>(track)) + ":" + std::to_string(frame.width) + "x" +
                   std::to_string(frame.height));
    return true;
  }
  uint32_t GetObservedFramePosition() override { return positions.load(); }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  std::atomic<uint32_t> positions{kObserveRemoteFrames};
  std::function<void()> on_frame;
  std::mutex mutex;
  std::vector<std::string> seen;
};

// Frames of tapped streams reach the observer with their owner and track,
// only while the remote position is asked for and an observer is set; a
// stream is tapped once, and detaching takes the sink off the stream.
TEST(RemoteFrameTapsTest, FramesCarryTheirOwnerAndTrack) {
  auto camera = std::make_shared<SinkKeepingStream>("cam-a", 1);
  auto screen = std::make_shared<SinkKeepingStream>("scr-b", 2);
  RecordingObserver observer;
  RemoteFrameTaps taps;
  taps.Attach("cam-a", camera, "alice", 1);
  taps.Attach("cam-a", camera, "alice", 1);
  taps.Attach("scr-b", screen, "bob", 2);
  EXPECT_EQ(taps.size(), 2u);
  EXPECT_EQ(camera->sink_count(), 1u);
  camera->Feed(32, 18);  // no observer yet
  taps.SetObserver(&observer);
  camera->Feed(32, 18);
  screen->Feed(64, 36);
  observer.positions = 1;  // captured frames only
  camera->Feed(32, 18);
  observer.positions = kObserveRemoteFrames;
  taps.Detach("scr-b");
  EXPECT_EQ(screen->sink_count(), 0u);
  screen->Feed(64, 36);
  EXPECT_EQ(observer.Seen(), (std::vector<std::string>{"alice:1:32x18", "bob:2:64x36"}));
  taps.Clear();
  EXPECT_EQ(camera->sink_count(), 0u);
}

// Local camera and screen frames reach the pre-encode callback only while
// bit 4 is asked for, never the remote one; remote frames still need bit 2.
TEST(RemoteFrameTapsTest, LocalFramesGoToThePreEncodeCallbackOnly) {
  auto local_camera = std::make_shared<SinkKeepingStream>("local-cam", 1);
  auto local_screen = std::make_shared<SinkKeepingStream>("local-scr", 2);
  auto remote = std::make_shared<SinkKeepingStream>("cam-a", 1);
  RecordingObserver observer;
  RemoteFrameTaps taps;
  // Kept without an observer, tapped once one is set.
  taps.SetLocalStream(1, local_camera);
  EXPECT_EQ(local_camera->sink_count(), 0u);
  taps.SetObserver(&observer);
  taps.AttachLocalStreams();
  taps.AttachLocalStreams();
  EXPECT_EQ(local_camera->sink_count(), 1u);
  // Set while an observer is there: tapped at once.
  taps.SetLocalStream(2, local_screen);
  EXPECT_EQ(local_screen->sink_count(), 1u);
  taps.SetLocalStream(3, local_screen);  // no such local track
  taps.Attach("cam-a", remote, "alice", 1);

  struct Step {
    uint32_t positions;
    std::vector<std::string> seen;
  } steps[] = {
      {kObserveRemoteFrames, {"alice:1:32x18"}},
      {kObservePreEncodeFrames, {"pre:1:16x16", "pre:2:48x32"}},
      {kObservePreEncodeFrames | kObserveRemoteFrames, {"pre:1:16x16", "pre:2:48x32", "alice:1:32x18"}},
      {1, {}},
  };
  for (const Step& step : steps) {
    observer.positions = step.positions;
    {
      std::lock_guard<std::mutex> lock(observer.mutex);
      observer.seen.clear();
    }
    local_camera->Feed(16, 16);
    local_screen->Feed(48, 32);
    remote->Feed(32, 18);
    EXPECT_EQ(observer.Seen(), step.seen) << step.positions;
  }

  // A local stream that ends loses its tap; a cleared set comes back.
  taps.SetLocalStream(2, nullptr);
  EXPECT_EQ(local_screen->sink_count(), 0u);
  taps.Clear();
  EXPECT_EQ(local_camera->sink_count(), 0u);
  taps.AttachLocalStreams();
  EXPECT_EQ(local_camera->sink_count(), 1u);
  EXPECT_EQ(local_screen->sink_count(), 0u);
  // Without an observer nothing is tapped again.
  taps.Clear();
  taps.SetObserver(nullptr);
  taps.AttachLocalStreams();
  EXPECT_EQ(local_camera->sink_count(), 0u);
}

// Clearing the observer from inside a delivery does not wait for itself;
// from another thread it waits for the delivery in flight.
TEST(RemoteFrameTapsTest, ObserverChangesWaitForOtherThreadsOnly) {
  auto camera = std::make_shared<SinkKeepingStream>("cam-a", 1);
  RemoteFrameTaps taps;
  RecordingObserver observer;
  taps.Attach("cam-a", camera, "alice", 1);
  taps.SetObserver(&observer);
  observer.on_frame = [&] { taps.SetObserver(nullptr); };
  camera->Feed(16, 16);  // returns: the change inside the delivery does not wait for it
  camera->Feed(16, 16);
  EXPECT_EQ(observer.Seen().size(), 1u);

  std::atomic<bool> in_frame{false}, release{false};
  observer.on_frame = [&] {
    in_frame = true;
    while (!release)
      std::this_thread::yield();
  };
  taps.SetObserver(&observer);
  std::thread feeder([&] { camera->Feed(16, 16); });
  while (!in_frame)
    std::this_thread::yield();
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    taps.SetObserver(nullptr);
    cleared = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cleared.load());  // waits for the delivery in flight
  release = true;
  feeder.join();
  clearer.join();
  EXPECT_TRUE(cleared.load());
}

}  // namespace
}  // namespace vela::rtc::test
