// Camera and screen subscriptions end to end, through the public API of
// engines made by RtcEngine::Create with the multi-connection conference
// client: the scheduling fixture, the conference fixture and the loopback
// media server, whose remote user "u1" offers a layered counter camera and a
// screen share. The frames are read from the stream the engine holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "media_engine/audio_device/audio_device_choice.h"
#include "testing/common/log_lines.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"

namespace vela::publish_e2e {
namespace {

using vela::rtc::RtcEngineVideoStreamTypeHD;
using vela::rtc::RtcEngineVideoStreamTypeSD;
using vela::rtc::RtcEngineVideoTrackBoth;
using vela::rtc::RtcEngineVideoTrackCamera;
using vela::rtc::RtcEngineVideoTrackScreen;
using Doc = rapidjson::Document;

constexpr int kCameraSubscribeFailed = 16844114;
constexpr int kNotJoined = 16974852;

// Every engine's object factory gets the hardware-free audio device unless a
// test asks for the platform's.
class TestAudioDevice : public ::testing::Environment {
 public:
  void SetUp() override { vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest); }
};
const auto* const kTestAudioDevice = ::testing::AddGlobalTestEnvironment(new TestAudioDevice);

// The logs and caches go after the run, unless a test failed (they then stay
// for a look).
class WorkDirCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::printf("engine logs kept in %s\n", StageWorkDir().c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(StageWorkDir(), ec);
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new WorkDirCleanup);

// The video "resolution" of a request line the fixture reported ("subscribe":
// data.media.video.parameters; "subscription-control": data.data.video.parameters),
// {0, 0} when it has none; `from` gets the stream it names.
std::pair<int, int> RequestedResolution(const std::string& line, std::string* from = nullptr) {
  Doc d;
  d.Parse(line.c_str());
  if (d.HasParseError() || !d.HasMember("data") || !d["data"].IsObject()) return {0, 0};
  const rapidjson::Value* data = &d["data"];
  if (data->HasMember("data") && (*data)["data"].IsObject()) data = &(*data)["data"];
  else if (data->HasMember("media") && (*data)["media"].IsObject()) data = &(*data)["media"];
  if (!data->HasMember("video") || !(*data)["video"].IsObject()) return {0, 0};
  const auto& video = (*data)["video"];
  if (from && video.HasMember("from") && video["from"].IsString()) *from = video["from"].GetString();
  if (!video.HasMember("parameters") || !video["parameters"].IsObject()) return {0, 0};
  const auto& p = video["parameters"];
  if (!p.HasMember("resolution") || !p["resolution"].IsObject()) return {0, 0};
  const auto& r = p["resolution"];
  if (!r.HasMember("width") || !r["width"].IsInt() || !r.HasMember("height") || !r["height"].IsInt()) return {0, 0};
  return {r["width"].GetInt(), r["height"].GetInt()};
}

std::string Operation(const std::string& line) {
  Doc d;
  d.Parse(line.c_str());
  return !d.HasParseError() && d.HasMember("data") && d["data"].IsObject() && d["data"].HasMember("operation") &&
                 d["data"]["operation"].IsString()
             ? d["data"]["operation"].GetString()
             : std::string();
}

class PublishEngineE2eTest : public SubscribeStageTest {
 protected:
  zuv::signal::test::ConferenceFixture& conference() { return stage_->conference(); }

  // An engine that wants no video by default, joined to a channel where u1
  // offers its camera and its screen share.
  StageEngine* JoinWithU1() {
    const std::string pid = stage_->AddUser("u1");
    EXPECT_FALSE(pid.empty());
    EXPECT_TRUE(stage_->AddCamera(pid, "u1"));
    EXPECT_TRUE(stage_->AddScreen(pid, "u1"));
    StageEngine* e = stage_->NewEngine();
    if (!e) return nullptr;
    EXPECT_EQ(e->engine->SubscribeAllRemoteVideoStreams(false), 0);
    EXPECT_EQ(stage_->Join(*e, "alice"), 0) << e->listener->All();
    EXPECT_GE(e->listener->WaitFor("online:u1"), 0) << e->listener->All();
    return e;
  }

  // Subscribes u1's camera and waits until it is subscribed at type 1.
  void SubscribeCamera(StageEngine& e) {
    const int states = e.listener->Count("video:u1:");
    ASSERT_EQ(e.engine->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
    ASSERT_GE(e.listener->WaitFor("video:u1:2->3", 15000, 1), 0) << e.listener->All();
    ASSERT_GE(e.listener->WaitFor("type:u1:0->1"), 0) << e.listener->All();
    ASSERT_EQ(e.listener->Count("video:u1:"), states + 2) << e.listener->All();
  }

  std::shared_ptr<zuv::conference::ConferenceSubscription> Subscription(StageEngine& e, const std::string& stream) {
    auto publish = e.publish.lock();
    return publish ? publish->GetSubscription(stream) : nullptr;
  }
};

// The camera through its states, its types and its layers: 0 -> 2 -> 3 with
// the subscribing phase's elapse, then type 0 -> 1 and the largest layer; a
// stream type of 3 is one update naming 640x360 (resolution level 2) and no
// state change, then 640x360 frames; unsubscribing reports type 3 -> 0
// before 3 -> 1 and the frames stop.
TEST_F(PublishEngineE2eTest, CameraLayersFollowTheStreamTypeUntilUnsubscribed) {
  vela::testing::LineRecorder log;
  StageEngine* e = JoinWithU1();
  ASSERT_NE(e, nullptr);
  SubscribeListener& l = *e->listener;
  ASSERT_EQ(e->engine->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
  const int subscribing = l.WaitFor("video:u1:0->2");
  const int subscribed = l.WaitFor("video:u1:2->3");
  const int typed = l.WaitFor("type:u1:0->1");
  ASSERT_GE(subscribing, 0) << l.All();
  ASSERT_GT(subscribed, subscribing) << l.All();
  ASSERT_GT(typed, subscribed) << l.All();
  const auto phase = std::chrono::duration_cast<std::chrono::milliseconds>(l.At(subscribed).at - l.At(subscribing).at);
  EXPECT_GT(l.At(subscribed).elapse, 0);
  EXPECT_NEAR(l.At(subscribed).elapse, phase.count(), 100);

  std::string line, from;
  ASSERT_TRUE(conference().WaitRequest("subscribe", 1000, &line));
  EXPECT_EQ(RequestedResolution(line, &from), std::make_pair(1280, 720)) << line;
  EXPECT_EQ(from, "u1-camera");
  FrameWatch frames(*e, "u1-camera");
  ASSERT_TRUE(frames.Attach());
  EXPECT_TRUE(frames.Rises(10, 1280, 720)) << frames.figures().width << "x" << frames.figures().height;

  // Type 3: one update, no state callback, then the middle layer.
  ASSERT_EQ(e->engine->SetRemoteVideoStreamType("u1", RtcEngineVideoStreamTypeSD), 0);
  ASSERT_GE(l.WaitFor("type:u1:1->3"), 0) << l.All();
  ASSERT_TRUE(conference().WaitRequest("subscription-control", 1000, &line));
  EXPECT_EQ(Operation(line), "update") << line;
  EXPECT_EQ(RequestedResolution(line), std::make_pair(640, 360)) << line;
  EXPECT_EQ(log.Count("video sub update resolution : 640 x 360, resLevel: 2"), 1u);
  EXPECT_NE(line.find("\"resolutionLevel\":2"), std::string::npos) << line;
  EXPECT_TRUE(frames.Rises(10, 640, 360)) << frames.figures().width << "x" << frames.figures().height;
  EXPECT_EQ(conference().CountRequests("subscription-control"), 1);
  EXPECT_EQ(conference().CountRequests("subscribe"), 1);
  EXPECT_EQ(l.Count("video:u1:"), 2) << l.All();

  // Unsubscribe: the type goes first, then the state; no more frames.
  ASSERT_EQ(e->engine->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, false), 0);
  const int untyped = l.WaitFor("type:u1:3->0");
  const int unsubscribed = l.WaitFor("video:u1:3->1");
  ASSERT_GE(untyped, 0) << l.All();
  EXPECT_GT(unsubscribed, untyped) << l.All();
  EXPECT_TRUE(conference().WaitRequest("unsubscribe", 2000));
  EXPECT_TRUE(frames.Stops());
  EXPECT_EQ(Subscription(*e, "u1-camera"), nullptr);
  EXPECT_EQ(l.Count("error:"), 0) << l.All();
}

// The screen share is asked at its first resolution; a stream the fixture
// removes while subscribed gives 3 -> 1 (and for the camera type -> 0), and
// its subscription is forgotten.
TEST_F(PublishEngineE2eTest, ScreenAtItsFirstResolutionAndRemovedStreamsAreForgotten) {
  StageEngine* e = JoinWithU1();
  ASSERT_NE(e, nullptr);
  SubscribeListener& l = *e->listener;
  ASSERT_EQ(e->engine->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackBoth, true), 0);
  ASSERT_GE(l.WaitFor("screen:u1:2->3"), 0) << l.All();
  ASSERT_GE(l.WaitFor("video:u1:2->3"), 0) << l.All();
  ASSERT_GE(l.WaitFor("type:u1:0->1"), 0) << l.All();
  EXPECT_EQ(l.Count("type:"), 1) << "the screen share has no stream type: " << l.All();
  std::map<std::string, std::pair<int, int>> asked;
  for (int i = 0; i < 2; ++i) {
    std::string line, from;
    ASSERT_TRUE(conference().WaitRequest("subscribe", 1000, &line));
    const auto resolution = RequestedResolution(line, &from);
    asked[from] = resolution;
  }
  // The multi-connection client leaves a screen share's resolution out of
  // the request; when it is there it is the first one.
  ASSERT_EQ(asked.count("u1-screen"), 1u);
  if (asked["u1-screen"] != std::make_pair(0, 0)) {
    EXPECT_EQ(asked["u1-screen"], std::make_pair(kScreenWidth, kScreenHeight));
  }
  EXPECT_EQ(asked["u1-camera"], std::make_pair(1280, 720));
  FrameWatch screen(*e, "u1-screen");
  ASSERT_TRUE(screen.Attach());
  EXPECT_TRUE(screen.Rises(10, kScreenWidth, kScreenHeight));
  ASSERT_NE(Subscription(*e, "u1-screen"), nullptr);
  ASSERT_NE(Subscription(*e, "u1-camera"), nullptr);

  ASSERT_TRUE(conference().RemoveStream("u1-screen"));
  EXPECT_GE(l.WaitFor("screen:u1:3->1"), 0) << l.All();
  EXPECT_TRUE(Eventually([&] { return Subscription(*e, "u1-screen") == nullptr; }, 5000));
  EXPECT_TRUE(screen.Stops());

  ASSERT_TRUE(conference().RemoveStream("u1-camera"));
  EXPECT_GE(l.WaitFor("video:u1:3->1"), 0) << l.All();
  EXPECT_GE(l.WaitFor("type:u1:1->0"), 0) << l.All();
  EXPECT_TRUE(Eventually([&] { return Subscription(*e, "u1-camera") == nullptr; }, 5000));
  // The removals unsubscribe nothing at the server and report no error.
  EXPECT_EQ(l.Count("error:"), 0) << l.All();
}

// Three requests while a subscribe is in flight make exactly one more run:
// the subscription comes at the type it was asked with, then one update to
// the type asked last.
TEST_F(PublishEngineE2eTest, RequestsDuringAnInFlightSubscribeMakeOneMoreRun) {
  vela::testing::LineRecorder log;
  StageEngine* e = JoinWithU1();
  ASSERT_NE(e, nullptr);
  SubscribeListener& l = *e->listener;
  conference().Rule("subscribe", "delay", R"("ms":1500)", 1);
  ASSERT_EQ(e->engine->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
  ASSERT_TRUE(conference().WaitRequest("subscribe", 5000));
  ASSERT_EQ(e->engine->SetRemoteVideoStreamType("u1", RtcEngineVideoStreamTypeHD), 0);
  ASSERT_EQ(e->engine->SetRemoteVideoStreamType("u1", RtcEngineVideoStreamTypeSD), 0);
  ASSERT_EQ(e->engine->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);

  ASSERT_GE(l.WaitFor("type:u1:0->1"), 0) << l.All();
  ASSERT_GE(l.WaitFor("type:u1:1->3"), 0) << l.All();
  std::string line;
  ASSERT_TRUE(conference().WaitRequest("subscription-control", 1000, &line));
  EXPECT_EQ(RequestedResolution(line), std::make_pair(640, 360)) << line;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(conference().CountRequests("subscribe"), 1);
  EXPECT_EQ(conference().CountRequests("subscription-control"), 1);
  EXPECT_EQ(l.Texts("type:"), (std::vector<std::string>{"type:u1:0->1", "type:u1:1->3"}));
  EXPECT_EQ(l.Texts("video:"), (std::vector<std::string>{"video:u1:0->2", "video:u1:2->3"}));
  EXPECT_GE(log.Count("ProcessSubscribeTask is ongoing"), 1u);
  EXPECT_EQ(log.Count("video need update, uid:u1"), 1u);
}

// A refused subscribe: 2 -> 1 and the error while the stream is u1's; no
// error once the stream went before the refusal came.
TEST_F(PublishEngineE2eTest, SubscribeFailuresReportOnlyWhileTheStreamIsTheUsers) {
  StageEngine* e = JoinWithU1();
  ASSERT_NE(e, nullptr);
  SubscribeListener& l = *e->listener;
  conference().Rule("subscribe", "refuse", R"("detail":"no capacity")", 1);
  ASSERT_EQ(e->engine->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
  ASSERT_GE(l.WaitFor("video:u1:2->1"), 0) << l.All();
  const int error = l.WaitFor("error:" + std::to_string(kCameraSubscribeFailed));
  ASSERT_GE(error, 0) << l.All();
  EXPECT_NE(l.At(error).text.find("no capacity"), std::string::npos) << l.At(error).text;
  EXPECT_EQ(Subscription(*e, "u1-camera"), nullptr);

  // Again, the refusal late and the stream gone meanwhile.
  conference().Rule("subscribe", "refuse", R"("detail":"too late","ms":1000)", 1);
  ASSERT_EQ(e->engine->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
  ASSERT_GE(l.WaitFor("video:u1:1->2"), 0) << l.All();
  ASSERT_TRUE(conference().RemoveStream("u1-camera"));
  ASSERT_GE(l.WaitFor("video:u1:2->1", 5000, 2), 0) << l.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(l.Count("error:"), 1) << l.All();
  EXPECT_EQ(Subscription(*e, "u1-camera"), nullptr);
}

// A refused update keeps state 3 and type 1 (and reports the error); a
// refused unsubscribe counts as done: type 1 -> 0, 3 -> 1, no error.
TEST_F(PublishEngineE2eTest, RefusedUpdateKeepsTheLayerAndRefusedUnsubscribeCountsAsDone) {
  StageEngine* e = JoinWithU1();
  ASSERT_NE(e, nullptr);
  SubscribeListener& l = *e->listener;
  ASSERT_NO_FATAL_FAILURE(SubscribeCamera(*e));
  FrameWatch frames(*e, "u1-camera");
  ASSERT_TRUE(frames.Attach());

  conference().Rule("subscription-control", "refuse", R"("detail":"no such layer")", 1);
  ASSERT_EQ(e->engine->SetRemoteVideoStreamType("u1", RtcEngineVideoStreamTypeSD), 0);
  ASSERT_GE(l.WaitFor("error:" + std::to_string(kCameraSubscribeFailed)), 0) << l.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(l.Texts("type:"), std::vector<std::string>{"type:u1:0->1"});
  EXPECT_EQ(l.Count("video:u1:"), 2) << l.All();
  EXPECT_TRUE(frames.Rises(10, 1280, 720));

  const int errors = l.Count("error:");
  conference().Rule("unsubscribe", "refuse", R"("detail":"busy")", 1);
  ASSERT_EQ(e->engine->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, false), 0);
  const int untyped = l.WaitFor("type:u1:1->0");
  const int unsubscribed = l.WaitFor("video:u1:3->1");
  ASSERT_GE(untyped, 0) << l.All();
  EXPECT_GT(unsubscribed, untyped) << l.All();
  EXPECT_EQ(Subscription(*e, "u1-camera"), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(l.Count("error:"), errors) << l.All();
}

// A subscribe whose success comes after its stream ended is stopped at once
// and leaves nothing registered; it is never reported as subscribed.
TEST_F(PublishEngineE2eTest, SuccessAfterTheStreamEndedStopsThatSubscription) {
  StageEngine* e = JoinWithU1();
  ASSERT_NE(e, nullptr);
  SubscribeListener& l = *e->listener;
  ASSERT_TRUE(conference().MediaKnob("subscribe", R"({"delay_ready_ms":1500})"));
  ASSERT_EQ(e->engine->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
  ASSERT_TRUE(conference().WaitRequest("soac", 5000));
  ASSERT_TRUE(conference().RemoveStream("u1-camera"));
  EXPECT_TRUE(conference().WaitRequest("unsubscribe", 8000)) << l.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(l.Count("video:u1:2->3"), 0) << l.All();
  EXPECT_EQ(Subscription(*e, "u1-camera"), nullptr);
  EXPECT_EQ(l.Count("error:"), 0) << l.All();
}

// Before joining, each call reports 16974852 once per kind it names.
TEST_F(PublishEngineE2eTest, BeforeJoiningEachKindOfACallReportsOnce) {
  StageEngine* e = stage_->NewEngine();
  ASSERT_NE(e, nullptr);
  SubscribeListener& l = *e->listener;
  const std::string error = "error:" + std::to_string(kNotJoined);
  const struct {
    vela::rtc::RtcEngineVideoTrack track;
    int errors;  // after the call, in all
  } calls[] = {{RtcEngineVideoTrackBoth, 2}, {RtcEngineVideoTrackCamera, 4}, {RtcEngineVideoTrackScreen, 6}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.track);
    ASSERT_EQ(e->engine->SubscribeRemoteVideoStream("u1", c.track, true), 0);
    ASSERT_GE(l.WaitFor(error, 3000, c.errors), 0) << l.All();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(l.Count(error), c.errors) << l.All();
  }
  EXPECT_EQ(l.Count("video:") + l.Count("screen:"), 0) << l.All();
}

// Bad input through the public API of a joined engine: -1 with its log line,
// nothing sent to the conference, no callback, no later effect (a camera
// subscribed afterwards comes at the default type).
TEST_F(PublishEngineE2eTest, BadInputIsRefusedWithItsLogLine) {
  StageEngine* e = JoinWithU1();
  ASSERT_NE(e, nullptr);
  RtcEngine* api = e->engine;
  vela::rtc::RtcEngineAudioDenoiseOptions denoise;
  denoise.mode = static_cast<decltype(denoise.mode)>(3);
  const struct {
    const char* name;
    std::function<int()> call;
    const char* line;
  } cases[] = {
      {"null uid", [&] { return api->SubscribeRemoteVideoStream(nullptr, RtcEngineVideoTrackCamera, true); },
       "uid is empty"},
      {"empty uid", [&] { return api->SubscribeRemoteVideoStream("", RtcEngineVideoTrackCamera, true); },
       "uid is empty"},
      {"type, null uid", [&] { return api->SetRemoteVideoStreamType(nullptr, RtcEngineVideoStreamTypeHD); },
       "uid is empty"},
      {"type, empty uid", [&] { return api->SetRemoteVideoStreamType("", RtcEngineVideoStreamTypeHD); },
       "uid is empty"},
      {"track 0",
       [&] { return api->SubscribeRemoteVideoStream("u1", static_cast<vela::rtc::RtcEngineVideoTrack>(0), true); },
       "track is invalid"},
      {"track 4",
       [&] { return api->SubscribeRemoteVideoStream("u1", static_cast<vela::rtc::RtcEngineVideoTrack>(4), true); },
       "track is invalid"},
      {"track -1",
       [&] { return api->SubscribeRemoteVideoStream("u1", static_cast<vela::rtc::RtcEngineVideoTrack>(-1), true); },
       "track is invalid"},
      {"type 0",
       [&] { return api->SetRemoteVideoStreamType("u1", static_cast<vela::rtc::RtcEngineVideoStreamType>(0)); },
       "stream type is invalid"},
      {"type 5",
       [&] { return api->SetRemoteVideoStreamType("u1", static_cast<vela::rtc::RtcEngineVideoStreamType>(5)); },
       "stream type is invalid"},
      {"default type -1",
       [&] { return api->SetRemoteDefaultVideoStreamType(static_cast<vela::rtc::RtcEngineVideoStreamType>(-1)); },
       "stream type is invalid"},
      {"playout volume -1", [&] { return api->SetPlayoutSignalVolume(-1); }, "volume out of range[0-200]"},
      {"recording volume 201", [&] { return api->SetRecordingSignalVolume(201); }, "volume out of range[0-200]"},
      {"denoise mode 3", [&] { return api->SetAudioDenoise(denoise); }, "mode out of range[0-2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vela::testing::LineRecorder log;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(log.Count(c.line), 1u);
  }
  EXPECT_EQ(api->GetPlayoutSignalVolume(), 100);
  EXPECT_EQ(api->GetRecordingSignalVolume(), 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(conference().CountRequests("subscribe") + conference().CountRequests("subscription-control"), 0);
  EXPECT_EQ(e->listener->Count("video:") + e->listener->Count("type:") + e->listener->Count("error:"), 0)
      << e->listener->All();
  ASSERT_NO_FATAL_FAILURE(SubscribeCamera(*e));
  std::string line;
  ASSERT_TRUE(conference().WaitRequest("subscribe", 1000, &line));
  EXPECT_EQ(RequestedResolution(line), std::make_pair(1280, 720)) << line;
}

}  // namespace
}  // namespace vela::publish_e2e
