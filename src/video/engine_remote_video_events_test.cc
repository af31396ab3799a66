// Video events of local and remote streams: statistics, private-interface
// handlers and the application callbacks through a real dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "src/video/engine_remote_video.h"
#include "src/video/engine_remote_video_test_util.h"
#include "testing/common/wait_until.h"

namespace vela::rtc::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Fires events straight at an EngineRemoteVideo built on a fake host and checks two records: the
// host calls, made during the event, and the listener callbacks, which arrive later through the
// dispatcher. Delivered() bridges that delay by posting a marker callback and waiting for it, then
// returns what came before and empties the journal. Tests change the fake's clock or dispatcher
// between events, which works because the handlers ask the host anew each time.
class RemoteVideoEventsTest : public ::testing::Test {
 protected:
  // The object under test is held by shared pointer, as its class requires. User u1 has
  // participant id p1, a camera stream c1 (kind 1) and a screen stream s1 (kind 2); any other user
  // id counts as unknown.
  RemoteVideoEventsTest() : host_(std::make_shared<FakeRemoteVideoHost>()) {
    host_->UseDispatcher();
    video_ = std::make_shared<EngineRemoteVideo>(host_);
    host_->AddUser({"u1", "p1", {{"c1", 1}, {"s1", 2}}});
  }

  // The callbacks that reached the listener, once everything posted before
  // has been delivered (the dispatcher keeps posting order).
  std::vector<std::string> Delivered() {
    // Needs a dispatcher on the host, so a test that took it away must put it back before calling
    // Delivered().
    host_->dispatcher->OnUserWillResignActive(RTC_FROM_HERE, "marker");
    const std::string marker = Call("OnUserWillResignActive", "marker");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a timeout the test is marked as failed and the entries so
    // far are still returned.
    EXPECT_TRUE(::vela::testing::WaitUntil([&] {
      auto entries = host_->journal.entries();
      return std::find(entries.begin(), entries.end(), marker) != entries.end();
    }));
    std::vector<std::string> out;
    for (const std::string& entry : host_->journal.entries())
      if (entry != marker)
        out.push_back(entry);
    // Leaves the journal empty for the next call. Without this, an old marker would end the next
    // wait at once and old callbacks would be counted again.
    host_->journal.Clear();
    return out;
  }

  // Shared with video_, so changes a test makes here are seen by the next event.
  std::shared_ptr<FakeRemoteVideoHost> host_;
  std::shared_ptr<EngineRemoteVideo> video_;
};

// Elapsed times: the fake host's clock is 500 ms past the join start.
TEST_F(RemoteVideoEventsTest, EventTable) {
  // One event with the exact host calls and listener callbacks it must cause, both in order. An
  // empty list means that nothing may arrive there, not that the result is ignored.
  struct Case {
    const char* name;
    std::function<void(EngineRemoteVideo&)> fire;
    std::vector<std::string> host_calls;
    std::vector<std::string> delivered;
  };
  // Arguments within a row mostly differ, so that a mixed-up one shows. In the last row track 5,
  // kind 2 and value 9 must give "remote-block u1 2 9 0", which proves that the kind is passed and
  // not the track. The elapsed argument is 0 wherever an event has one, while the callbacks expect
  // 500, so using the argument instead of the clock would fail.
  const Case cases[] = {
      {"packet sent",
       [](EngineRemoteVideo& v) { v.OnFirstVideoPacketSend(1, 1, 0); },
       {},
       {Call("OnFirstVideoPacketSend", 1, 500)}},
      {"first local frame, camera",
       [](EngineRemoteVideo& v) { v.OnFirstLocalVideoFrameDrawn(1, 1, 640, 480, 0); },
       {"first-local 640 480"},
       {Call("OnFirstLocalVideoFrameDrawn", 640, 480, 500)}},
      // Track 2 reaches no listener below track 4, and no statistics.
      {"first local frame, screen", [](EngineRemoteVideo& v) { v.OnFirstLocalVideoFrameDrawn(2, 2, 1920, 1080, 0); }, {}, {}},
      {"local size, camera",
       [](EngineRemoteVideo& v) { v.OnRenderLocalVideoSizeChanged(1, 1, 1280, 720, 640, 480); },
       {"aspect me 1280 720"},
       {Call("OnRenderLocalVideoSizeChanged", 1, 1280, 720, 640, 480)}},
      {"local size, screen",
       [](EngineRemoteVideo& v) { v.OnRenderLocalVideoSizeChanged(2, 2, 1920, 1080, 0, 0); },
       {},
       {Call("OnRenderLocalVideoSizeChanged", 2, 1920, 1080, 0, 0)}},
      {"packet received, camera",
       [](EngineRemoteVideo& v) { v.OnFirstVideoPacketReceived("u1", "c1", 1, 0); },
       {},
       {Call("OnFirstVideoPacketReceived", "u1", 1, 500)}},
      {"packet received, screen",
       [](EngineRemoteVideo& v) { v.OnFirstVideoPacketReceived("u1", "s1", 2, 0); },
       {},
       {Call("OnFirstVideoPacketReceived", "u1", 2, 500)}},
      {"packet received, kind 3", [](EngineRemoteVideo& v) { v.OnFirstVideoPacketReceived("u1", "c1", 3, 0); }, {}, {}},
      {"frame received, camera",
       [](EngineRemoteVideo& v) { v.OnFirstVideoFrameReceived("u1", "c1", 1, 0); },
       {},
       {Call("OnFirstVideoFrameReceived", "u1", 1, 500)}},
      {"frame received, kind 0", [](EngineRemoteVideo& v) { v.OnFirstVideoFrameReceived("u1", "c1", 0, 0); }, {}, {}},
      {"remote size, camera",
       [](EngineRemoteVideo& v) { v.OnRenderRemoteVideoSizeChanged("u1", 1, 320, 240, 640, 480); },
       {"aspect u1 320 240"},
       {Call("OnRenderRemoteVideoSizeChanged", "u1", 1, 320, 240, 640, 480)}},
      {"remote size, screen",
       [](EngineRemoteVideo& v) { v.OnRenderRemoteVideoSizeChanged("u1", 2, 1920, 1080, 0, 0); },
       {},
       {Call("OnRenderRemoteVideoSizeChanged", "u1", 2, 1920, 1080, 0, 0)}},
      {"remote size, kind 3", [](EngineRemoteVideo& v) { v.OnRenderRemoteVideoSizeChanged("u1", 3, 1, 1, 0, 0); }, {}, {}},
      {"remote size, unknown user",
       [](EngineRemoteVideo& v) { v.OnRenderRemoteVideoSizeChanged("nobody", 1, 320, 240, 640, 480); },
       {},
       {}},
      {"first remote frame",
       [](EngineRemoteVideo& v) { v.OnFirstRemoteVideoFrameDrawn("u1", "c1", 1, 640, 480); },
       {"first-remote u1 c1 [p1] 1 640 480"},
       {Call("OnFirstRemoteVideoFrameDrawn", "u1", 1, 640, 480, 500)}},
      {"first remote frame, unknown user",
       [](EngineRemoteVideo& v) { v.OnFirstRemoteVideoFrameDrawn("nobody", "x1", 2, 320, 240); },
       {"first-remote nobody x1 [] 2 320 240"},
       {Call("OnFirstRemoteVideoFrameDrawn", "nobody", 2, 320, 240, 500)}},
      {"first remote frame, kind 3",
       [](EngineRemoteVideo& v) { v.OnFirstRemoteVideoFrameDrawn("u1", "c1", 3, 640, 480); },
       {"first-remote u1 c1 [p1] 3 640 480"},
       {}},
      {"local mirror, camera",
       [](EngineRemoteVideo& v) { v.OnLocalStreamSourceMirrorChanged(1, 1, true); },
       {"mirror me 1"},
       {}},
      {"local mirror, screen", [](EngineRemoteVideo& v) { v.OnLocalStreamSourceMirrorChanged(2, 2, true); }, {}, {}},
      {"remote mirror, camera",
       [](EngineRemoteVideo& v) { v.OnRemoteStreamSourceMirrorChanged("u1", 1, false); },
       {"mirror u1 0"},
       {}},
      {"remote mirror, screen", [](EngineRemoteVideo& v) { v.OnRemoteStreamSourceMirrorChanged("u1", 2, true); }, {}, {}},
      {"local render block",
       [](EngineRemoteVideo& v) { v.OnLocalVideoRenderBlockChanged(1, 1, 7, true); },
       {"local-block 1 7 1"},
       {}},
      {"remote render block",
       [](EngineRemoteVideo& v) { v.OnRemoteVideoRenderBlockChanged("u1", 5, "c1", 2, 9, false); },
       {"remote-block u1 2 9 0"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Host calls pile up across rows and Delivered() clears only the journal, so they are emptied
    // before each event.
    host_->calls.Clear();
    c.fire(*video_);
    EXPECT_THAT(Delivered(), ElementsAreArray(c.delivered));
    // Needs no wait of its own, since the handlers call the host before they return.
    EXPECT_THAT(host_->calls.Lines(), ElementsAreArray(c.host_calls));
  }
}

// Without a dispatcher the statistics steps still run; everything else is
// dropped.
TEST_F(RemoteVideoEventsTest, WithoutDispatcherOnlyStatisticsRemain) {
  // Kept so that the same dispatcher can be put back for the final check.
  auto dispatcher = host_->dispatcher;
  host_->dispatcher = nullptr;
  video_->OnFirstVideoPacketSend(1, 1, 0);
  video_->OnFirstLocalVideoFrameDrawn(1, 1, 640, 480, 0);
  video_->OnRenderLocalVideoSizeChanged(1, 1, 1280, 720, 640, 480);
  video_->OnFirstVideoPacketReceived("u1", "c1", 1, 0);
  video_->OnFirstVideoFrameReceived("u1", "c1", 1, 0);
  video_->OnRenderRemoteVideoSizeChanged("u1", 1, 320, 240, 640, 480);
  video_->OnFirstRemoteVideoFrameDrawn("u1", "c1", 1, 640, 480);
  video_->OnLocalVideoRenderBlockChanged(1, 1, 7, true);
  video_->OnRemoteVideoRenderBlockChanged("u1", 1, "c1", 1, 9, true);
  // Three lines from nine events. The remote size event is not among them although u1 is known,
  // because that handler looks for the dispatcher before it updates the aspect ratio.
  EXPECT_THAT(host_->calls.Lines(),
              ElementsAre("first-local 640 480", "aspect me 1280 720", "first-remote u1 c1 [p1] 1 640 480"));
  // Delivered() posts its marker through this pointer. As it is the dispatcher from before,
  // anything an event had still managed to post to it would come ahead of the marker and show up
  // in the result.
  host_->dispatcher = dispatcher;
  EXPECT_THAT(Delivered(), IsEmpty());
}

TEST_F(RemoteVideoEventsTest, ElapsedIsTheTimeSinceTheJoinWithinInt32) {
  struct Case {
    int64_t join_start_ms;
    int64_t now_ms;
    int elapsed;
  };
  // The second row gives 1,012,345 - 1,000,000 = 12,345. The third has a join start of 0, as
  // before any join, and exceeds int32, so the upper limit is expected. The last has the clock one
  // second behind the join start and must stay negative rather than become 0.
  const Case cases[] = {
      {1'000'000, 1'000'000, 0},
      {1'000'000, 1'012'345, 12345},
      {0, 1'700'000'000'000, std::numeric_limits<int32_t>::max()},
      {1'000'000, 999'000, -1000},
  };
  for (const Case& c : cases) {
    host_->join_start_ms = c.join_start_ms;
    host_->now_ms = c.now_ms;
    // Kind 2 passes the kind check, and this event makes no host call, so the callback's elapsed
    // time is all that varies between rows.
    video_->OnFirstVideoFrameReceived("u1", "c1", 2, 0);
    EXPECT_THAT(Delivered(), ElementsAre(Call("OnFirstVideoFrameReceived", "u1", 2, c.elapsed)));
  }
}

}  // namespace
}  // namespace vela::rtc::test
