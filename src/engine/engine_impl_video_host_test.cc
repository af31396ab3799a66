// The engine's local track observer: the renderer events of a local stream
// reach the video events' sink with the track id and source type, for the
// camera, the screen and a custom track.
#include "src/video/engine_local_track_observer.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vela::rtc {
namespace {

// Records local stream events as text so that a test can compare a whole sequence at once. The
// test sends renderer events into an observer from MakeLocalTrackObserver and reads what arrives
// in this sink. Each override passes its values to Add, which writes "what track/source axb", as
// in "block 100/5 7x1". The test owns the sink through a shared pointer, since the observer is
// given only a weak one.
class RecordingEventSink : public EngineStreamEventSink {
 public:
  void OnFirstLocalVideoFrameDrawn(int32_t track_id, int32_t source_type, int32_t width, int32_t height,
                                   int64_t elapsed_ms) override {
    // The elapsed time is left out because it varies from run to run.
    Add("first", track_id, source_type, width, height);
  }
  void OnRenderLocalVideoSizeChanged(int32_t track_id, int32_t source_type, int32_t source_width,
                                     int32_t source_height, int32_t render_width, int32_t render_height) override {
    // Records the source size alone; the render size is not checked.
    Add("size", track_id, source_type, source_width, source_height);
  }
  void OnLocalStreamSourceMirrorChanged(int32_t track_id, int32_t source_type, bool mirror) override {
    // The mirror flag takes the place of a width, so true reads as "1x0".
    Add("mirror", track_id, source_type, mirror ? 1 : 0, 0);
  }
  void OnLocalVideoRenderBlockChanged(int32_t track_id, int32_t source_type, int32_t value, bool blocked) override {
    Add("block", track_id, source_type, value, blocked ? 1 : 0);
  }

  std::vector<std::string> events;

 private:
  void Add(const char* what, int32_t track, int32_t source, int32_t a, int32_t b) {
    events.push_back(std::string(what) + " " + std::to_string(track) + "/" + std::to_string(source) + " " +
                     std::to_string(a) + "x" + std::to_string(b));
  }
};

TEST(EngineLocalTrackObserverTest, RendererEventsReachTheSinkWithTheTrack) {
  const struct {
    int32_t track;
    int32_t source;
  } tracks[] = {{1, 1}, {2, 2}, {100, 5}};
  // Each track gets a fresh sink and observer, so events of one cannot appear in the list of the
  // next.
  for (const auto& t : tracks) {
    SCOPED_TRACE("track " + std::to_string(t.track));
    auto sink = std::make_shared<RecordingEventSink>();
    std::shared_ptr<EngineTrackStreamObserver> observer = MakeLocalTrackObserver(t.track, t.source, "stream-" + std::to_string(t.track), sink);
    ASSERT_TRUE(observer);
    observer->OnFirstVideoFrameRendered(0x200001, 640, 480);
    observer->OnRenderedVideoSizeChanged(640, 480, 0, 0);
    observer->OnStreamSourceMirrorChanged(true);
    observer->OnRenderBlockChanged(7, true);
    const std::string id = std::to_string(t.track) + "/" + std::to_string(t.source);
    // Comparing whole vectors also fails on an extra, repeated or reordered event.
    EXPECT_EQ(sink->events, (std::vector<std::string>{"first " + id + " 640x480", "size " + id + " 640x480",
                                                      "mirror " + id + " 1x0", "block " + id + " 7x1"}));
  }
}

}  // namespace
}  // namespace vela::rtc
