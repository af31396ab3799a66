// Remote participants and streams, remote mute, the audio controls and the
// media extension messages, over recording fakes.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_test_fakes.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {
namespace {

using Attributes = zuv::base::StreamAttributes;

class EngineRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = fakes_.Create(nullptr);
    engine_->set_session_ids("app", "chan", "me", "pid-me");
    engine_->set_room_state(2);
    fakes_.recorder->Clear();
  }
  void TearDown() override {
    if (engine_)
      fakes_.Destroy(engine_);
  }
  Recorder& rec() { return *fakes_.recorder; }
  // Everything posted to the registry thread and the dispatcher has run.
  void Settle() {
    engine_->remote_manager()->Flush();
    auto dispatcher = engine_->dispatcher();
    for (int i = 0; i < 300 && dispatcher->PendingCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Runs `calls` on a thread of its own while a task holds the registry
  // thread busy, then lets the registry go on and waits for the calls: a
  // call that waits for its registry work is still in it when a later one
  // would have found its effect missing.
  void WhileTheRegistryIsBusy(std::function<void()> calls) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    engine_->remote_manager()->Post(RTC_FROM_HERE, [opened] { opened.wait(); });
    auto running = std::async(std::launch::async, std::move(calls));
    running.wait_for(std::chrono::milliseconds(200));
    gate.set_value();
    running.get();
  }
  EngineRemoteUser User(const std::string& uid) { return engine_->remote_manager()->GetRemoteUser(uid); }
  void Join(const std::string& pid, const std::string& uid) {
    engine_->handleWhenParticipantJoined(MakeParticipant(pid, uid, "nick-" + uid));
  }
  std::shared_ptr<FakeRemoteStream> Add(const std::string& id, const std::string& owner, int audio, int video,
                                        Attributes attributes = {}, std::string audio_status = "active",
                                        std::string video_status = "active") {
    auto stream = std::make_shared<FakeRemoteStream>(id, owner, audio, video, std::move(attributes),
                                                     std::move(audio_status), std::move(video_status));
    engine_->HandleWhenStreamAdd(stream);
    return stream;
  }
  EngineFakes fakes_;
  std::shared_ptr<RtcEngineImpl> engine_;
};

// ---- Participants -------------------------------------------------------------------

TEST_F(EngineRemoteTest, JoinWritesTheRecordAndReports) {
  Join("pid-a", "alice");
  Settle();
  EngineRemoteUser user = User("alice");
  EXPECT_EQ(user.participant_id, "pid-a");
  EXPECT_EQ(user.display_name, "nick-alice");
  EXPECT_EQ(user.app_id, "app");
  EXPECT_TRUE(user.online);
  EXPECT_TRUE(engine_->has_participant_observer("alice"));
  EXPECT_TRUE(rec().Has("priv:add_user alice pid-a nick-alice"));
  EXPECT_TRUE(rec().Has("rtm:joined alice pid-a"));
  // Callbacks still being delivered under load are waited for.
  EXPECT_TRUE(rec().WaitFor("cb:OnRemoteUserOnLineNotify alice"));
  EXPECT_TRUE(rec().WaitFor("cb:OnAudioGroupHallMembers [alice,me]"));
}

// The hall report comes after the record write, even when the registry
// thread is late with it.
TEST_F(EngineRemoteTest, HallReportOfAJoinIncludesTheNewUser) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  engine_->remote_manager()->Post(RTC_FROM_HERE, [opened] { opened.wait(); });
  // The join waits for its record write, behind the late task.
  auto joined = std::async(std::launch::async, [this] { Join("pid-a", "alice"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.set_value();
  joined.get();
  Settle();
  EXPECT_TRUE(rec().WaitFor("cb:OnAudioGroupHallMembers [alice,me]"));
  EXPECT_EQ(rec().Count("cb:OnAudioGroupHallMembers [me]"), 0);
  EXPECT_LT(rec().IndexOf("cb:OnRemoteUserOnLineNotify alice"),
            rec().IndexOf("cb:OnAudioGroupHallMembers [alice,me]"));
}

TEST_F(EngineRemoteTest, EmptyIdentifiersAreRefused) {
  Join("", "alice");
  Join("pid-b", "");
  Settle();
  EXPECT_EQ(engine_->remote_manager()->size(), 0u);
  EXPECT_EQ(rec().Count("cb:"), 0);
}

TEST_F(EngineRemoteTest, SameParticipantTwiceKeepsOneRecordAndObserver) {
  Join("pid-a", "alice");
  Join("pid-a", "alice");
  Settle();
  EXPECT_EQ(engine_->remote_manager()->size(), 1u);
  EXPECT_EQ(rec().Count("cb:OnRemoteUserOnLineNotify alice"), 2);
  EXPECT_EQ(rec().Count("observer:new alice"), 2);
  EXPECT_EQ(rec().Count("cb:OnRemoteUserOffLineNotify"), 0);
}

TEST_F(EngineRemoteTest, RejoinWithNewParticipantEndsTheOldOneFirst) {
  Join("pid-a", "alice");
  Add("s2", "pid-a", 1, 1);
  Add("s1", "pid-a", 1, 2);
  Settle();
  ASSERT_EQ(User("alice").streams.size(), 2u);
  rec().Clear();
  Join("pid-a2", "alice");
  Settle();
  // Both streams ended in stream id order, then offline before online.
  int end1 = rec().IndexOf("publish:EraseSubscription s1");
  int end2 = rec().IndexOf("publish:EraseSubscription s2");
  ASSERT_GE(end1, 0);
  EXPECT_GT(end2, end1);
  int offline = rec().IndexOf("cb:OnRemoteUserOffLineNotify alice 0");
  int online = rec().IndexOf("cb:OnRemoteUserOnLineNotify alice");
  ASSERT_GE(offline, 0);
  EXPECT_GT(online, offline);
  EngineRemoteUser user = User("alice");
  EXPECT_EQ(user.participant_id, "pid-a2");
  EXPECT_TRUE(user.streams.empty());
  EXPECT_TRUE(rec().Has("rtm:left alice pid-a"));
}

// The same user joins again with a new participant id right after its
// first join returned, while the registry thread is still busy: the first
// join's record is written before that join returns, so the second join is
// handled as a rejoin (the old participant goes offline first).
TEST_F(EngineRemoteTest, RejoinRightAfterTheJoinEndsTheOldParticipant) {
  WhileTheRegistryIsBusy([this] {
    Join("pid-a", "alice");
    Join("pid-a2", "alice");
  });
  Settle();
  EXPECT_EQ(rec().Count("cb:OnRemoteUserOffLineNotify alice 0"), 1);
  EXPECT_TRUE(rec().Has("rtm:left alice pid-a"));
  EXPECT_EQ(rec().Count("cb:OnRemoteUserOnLineNotify alice"), 2);
  EXPECT_EQ(User("alice").participant_id, "pid-a2");
  EXPECT_EQ(engine_->remote_manager()->size(), 1u);
}

// A leave removes the record before it returns: the same user joining right
// after, while the registry thread is still busy, is a fresh join, not a
// rejoin that would end the gone participant a second time.
TEST_F(EngineRemoteTest, JoinRightAfterALeaveIsNoRejoin) {
  Join("pid-a", "alice");
  Settle();
  WhileTheRegistryIsBusy([this] {
    engine_->OnParticipantLeft("alice");
    Join("pid-a2", "alice");
  });
  Settle();
  EXPECT_EQ(rec().Count("cb:OnRemoteUserOffLineNotify alice 0"), 1);
  EXPECT_EQ(rec().Count("rtm:left alice pid-a"), 1);
  EXPECT_EQ(rec().Count("cb:OnRemoteUserOnLineNotify alice"), 2);
  EXPECT_EQ(User("alice").participant_id, "pid-a2");
  EXPECT_EQ(engine_->remote_manager()->size(), 1u);
}

TEST_F(EngineRemoteTest, LeaveOfUnknownUserStillPostsOfflineAndClearsTables) {
  engine_->OnParticipantPropertiesUpdated("ghost", {{"SdkType", "2"}, {"arcrtc_state_sync", "101033"}});
  engine_->OnParticipantLeft("ghost");
  engine_->OnParticipantLeft("");
  Settle();
  EXPECT_EQ(rec().Count("cb:OnRemoteUserOffLineNotify ghost 0"), 1);
  EXPECT_EQ(rec().Count("rtm:left"), 0);
  EXPECT_TRUE(rec().Has("priv:remove_user ghost"));
  // The status record is gone: the same text reports again as a first text.
  rec().Clear();
  engine_->OnParticipantPropertiesUpdated("ghost", {{"arcrtc_state_sync", "101033"}});
  Settle();
  EXPECT_EQ(rec().Count("cb:OnNetworkQualityChanged ghost 3 3"), 1);
}

TEST_F(EngineRemoteTest, WithoutDispatcherRecordsChangeTheSame) {
  EngineFakes fakes;
  auto engine = fakes.Create(nullptr);
  engine->dispatcher()->Stop();
  engine->handleWhenParticipantJoined(MakeParticipant("pid-a", "alice"));
  engine->HandleWhenStreamAdd(std::make_shared<FakeRemoteStream>("s1", "pid-a", 1, 1));
  engine->remote_manager()->Flush();
  EXPECT_EQ(engine->remote_manager()->GetRemoteUser("alice").streams.size(), 1u);
  engine->OnParticipantLeft("alice");
  engine->remote_manager()->Flush();
  EXPECT_EQ(engine->remote_manager()->size(), 0u);
  EXPECT_EQ(fakes.recorder->Count("cb:"), 0);
  fakes.Destroy(engine);
}

// ---- Streams ---------------------------------------------------------------------------

TEST_F(EngineRemoteTest, TrackAttributesTable) {
  Join("pid-a", "alice");
  struct Case {
    const char* id;
    int audio, video;
    Attributes attributes;
    int track_id, track_kind;
    const char* label;
  } cases[] = {
      {"cam", 1, 1, {}, 1, 1, ""},
      {"screen", 1, 2, {}, 2, 2, ""},
      {"audio", 1, 5, {}, -1, 0, ""},
      {"none", 5, 5, {}, -1, 1, ""},
      {"cam7", 1, 1, {{"client_track_id", "7"}}, 7, 1, ""},
      {"kind", 1, 5, {{"client_track_kind", "4"}, {"client_custom_label", "L"}}, -1, 4, "L"},
      // Values that are not decimal ints are ignored.
      {"bad1", 1, 1, {{"client_track_id", "x7"}, {"client_track_kind", ""}}, 1, 1, ""},
      {"bad2", 1, 2, {{"client_track_id", "99999999999"}, {"client_track_kind", "1.5"}}, 2, 2, ""},
      {"neg", 1, 1, {{"client_track_id", "-3"}}, -3, 1, ""},
  };
  for (const auto& c : cases)
    Add(c.id, "pid-a", c.audio, c.video, c.attributes);
  Settle();
  EngineRemoteUser user = User("alice");
  for (const auto& c : cases) {
    auto it = user.streams.find(c.id);
    ASSERT_NE(it, user.streams.end()) << c.id;
    EXPECT_EQ(it->second.track_id, c.track_id) << c.id;
    EXPECT_EQ(it->second.track_kind, c.track_kind) << c.id;
    EXPECT_EQ(it->second.custom_label, c.label) << c.id;
  }
}

TEST_F(EngineRemoteTest, AddedMutedCameraReportsAvailabilityThenMute) {
  Join("pid-a", "alice");
  Settle();
  rec().Clear();
  Add("cam", "pid-a", 1, 1, {}, "active", "inactive");
  Settle();
  int available = rec().IndexOf("cb:OnRemoteTrackAvailableNotify alice 1 1");
  int video = rec().IndexOf("cb:OnUserVideoMuted alice 1 1");
  int audio = rec().IndexOf("cb:OnUserAudioMuted alice 0");
  ASSERT_GE(available, 0);
  EXPECT_GT(video, available);
  EXPECT_GT(audio, video);
  EXPECT_TRUE(rec().Has("publish:SubscribeInternal alice 1 0"));
  EXPECT_TRUE(rec().Has("priv:add_track alice cam 1 1"));
  EXPECT_TRUE(rec().Has("priv:add_track alice cam 1 2"));
  EXPECT_TRUE(rec().Has("relay:observe cam"));
}

TEST_F(EngineRemoteTest, OwnStreamsAreIgnored) {
  Add("mine", "pid-me", 1, 1);
  engine_->HandleWhenStreamUpdate(std::make_shared<FakeRemoteStream>("mine", "pid-me", 1, 1), 0);
  Settle();
  EXPECT_FALSE(engine_->has_stream_relay("mine"));
  EXPECT_FALSE(engine_->has_pending_stream("mine"));
}

TEST_F(EngineRemoteTest, PendingStreamIsAddedOnceAtItsOwnersJoin) {
  Add("early", "pid-a", 1, 1);
  Add("early", "pid-a", 1, 1);  // a second add replaces the waiting handle
  Settle();
  EXPECT_TRUE(engine_->has_pending_stream("early"));
  EXPECT_EQ(fakes_.Relay("early")->UserId(), "");
  Join("pid-a", "alice");
  Settle();
  EXPECT_FALSE(engine_->has_pending_stream("early"));
  EXPECT_EQ(User("alice").streams.count("early"), 1u);
  EXPECT_EQ(fakes_.Relay("early")->UserId(), "alice");
  EXPECT_EQ(rec().Count("cb:OnRemoteTrackAvailableNotify alice 1 1"), 1);
  EXPECT_EQ(rec().Count("relay:new early"), 1);
}

TEST_F(EngineRemoteTest, StreamEndedBeforeItsOwnerJoinedIsDropped) {
  Add("gone", "pid-a", 1, 1);
  Settle();
  engine_->OnStreamEnd("", "gone");
  Join("pid-a", "alice");
  Settle();
  EXPECT_FALSE(engine_->has_pending_stream("gone"));
  EXPECT_TRUE(User("alice").streams.empty());
}

TEST_F(EngineRemoteTest, EndOfCameraLeavesTheScreen) {
  Join("pid-a", "alice");
  Add("cam", "pid-a", 1, 1);
  Add("screen", "pid-a", 5, 2);
  Settle();
  // Subscribed at level 3 (preferred 2), with a request waiting.
  auto remote = engine_->remote_manager();
  remote->Post(RTC_FROM_HERE, [remote] {
    EngineRemoteUser user = remote->GetRemoteUser("alice");
    user.camera.prefer_type = 2;
    user.camera.SetSubscribedLevel(3);
    user.camera.state = 3;
    user.camera.pending_tasks = 1;
    user.screen.subscribed = true;
    user.screen.state = 3;
    remote->UpdateRemoteUser("alice", user);
  });
  Settle();
  rec().Clear();
  engine_->OnStreamEnd("alice", "cam");
  Settle();
  EXPECT_FALSE(engine_->has_stream_relay("cam"));
  EXPECT_TRUE(rec().Has("video:EraseRemoteView cam"));
  EXPECT_TRUE(rec().Has("priv:remove_track alice cam"));
  const int type = rec().IndexOf("publish:HandleSubscribeVideoStreamTypeState alice 0 3");
  const int state = rec().IndexOf("publish:HandleSubscribeVideoState alice 0 1");
  const int again = rec().IndexOf("publish:SubscribeInternal alice 1 0");
  ASSERT_GE(type, 0);
  EXPECT_GT(state, type);
  EXPECT_GT(again, state);
  EXPECT_TRUE(rec().Has("cb:OnRemoteTrackAvailableNotify alice 0 2"));
  EngineRemoteUser user = User("alice");
  EXPECT_EQ(user.camera.state, 0);
  EXPECT_EQ(user.camera.GetSubscribedLevel(), 0);
  EXPECT_EQ(user.camera.prefer_type, 2);    // the wish stays
  EXPECT_EQ(user.camera.pending_tasks, 1);  // and the bookkeeping
  EXPECT_TRUE(user.screen.subscribed);      // the screen is untouched
  EXPECT_EQ(user.streams.count("cam"), 0u);
  rec().Clear();
  engine_->OnStreamEnd("alice", "screen");
  engine_->OnStreamEnd("alice", "unknown");
  Settle();
  EXPECT_TRUE(rec().Has("publish:HandleSubscribeScreenState alice 0 1"));
  EXPECT_EQ(rec().Count("publish:HandleSubscribeVideo"), 0);
  EXPECT_EQ(rec().Count("cb:OnRemoteTrackAvailableNotify"), 1);
  user = User("alice");
  EXPECT_FALSE(user.screen.subscribed);
  EXPECT_EQ(user.screen.state, 0);
  EXPECT_TRUE(user.streams.empty());
}

// The camera run a stream update queues goes only to a session still in
// the call: after a leave meanwhile it asks (and reports) nothing.
TEST_F(EngineRemoteTest, StreamUpdateRunAfterALeaveRequestsNothing) {
  struct Case {
    const char* name;
    bool left;
    std::vector<std::string> publish;
  };
  const Case cases[] = {
      {"left meanwhile", true, {}},
      {"still in the call", false, {"publish:ProcessSubscribeTask alice 1 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->set_room_state(2);
    Join("pid-a", "alice");
    auto stream = Add("cam", "pid-a", 1, 1);
    Settle();
    rec().Clear();
    auto remote = engine_->remote_manager();
    // The update's work runs, then the registry thread waits: the camera run
    // it queued is still to come when the leave happens.
    std::promise<void> first, second, reached;
    std::shared_future<void> first_open = first.get_future().share();
    std::shared_future<void> second_open = second.get_future().share();
    remote->Post(RTC_FROM_HERE, [first_open] { first_open.wait(); });
    engine_->HandleWhenStreamUpdate(stream, 0);
    remote->Post(RTC_FROM_HERE, [second_open, &reached] {
      reached.set_value();
      second_open.wait();
    });
    first.set_value();
    reached.get_future().wait();
    if (c.left)
      engine_->set_room_state(0);
    second.set_value();
    Settle();
    EXPECT_EQ(rec().With("publish:ProcessSubscribeTask"), c.publish);
    engine_->OnParticipantLeft("alice");
    Settle();
  }
}

TEST_F(EngineRemoteTest, StreamUpdateRequestsCameraResubscription) {
  Join("pid-a", "alice");
  auto stream = Add("cam", "pid-a", 1, 1);
  Settle();
  rec().Clear();
  engine_->HandleWhenStreamUpdate(stream, 0);
  engine_->HandleWhenStreamUpdate(stream, 1);
  // Same id, another object: refused.
  engine_->HandleWhenStreamUpdate(std::make_shared<FakeRemoteStream>("cam", "pid-a", 1, 1), 0);
  Settle();
  EXPECT_EQ(rec().With("publish:"), (std::vector<std::string>{"publish:ProcessSubscribeTask alice 1 0"}));
  EXPECT_TRUE(User("alice").camera.need_update);
  EXPECT_EQ(User("alice").camera.pending_tasks, 1);
}

// A common mixed stream added after the join replaces the remembered one and
// brings the channel audio along while it is wanted; the end of the
// remembered one asks the mixed-audio task to follow.
TEST_F(EngineRemoteTest, CommonMixedStreamLifecycle) {
  struct Case {
    bool want;
    int subscribes;  // "publish:SubscribeMcuAudio 1" per added common stream
  };
  for (const Case& c : {Case{true, 1}, Case{false, 0}}) {
    SCOPED_TRACE(c.want);
    rec().Clear();
    engine_->remote_manager()->SetChannelAudioRequest(c.want, kChannelAudioUser);
    auto first = std::make_shared<FakeRemoteStream>(std::string(c.want ? "a" : "b") + "-common", "mcu", 1, 5,
                                                    Attributes{{"view", "hall-view"}});
    engine_->OnStreamAdded(first);
    Settle();
    EXPECT_EQ(rec().Count("publish:SubscribeMcuAudio 1"), c.subscribes);
    EXPECT_TRUE(rec().Has("group:view hall-view " + first->Id()));
    EXPECT_TRUE(rec().Has("relay:observe " + first->Id()));
    EXPECT_TRUE(rec().Has("priv:mcu " + first->Id()));
    EXPECT_FALSE(engine_->has_pending_stream(first->Id()));
    // The replacement after a media-server restart: the relay follows it.
    auto second = std::make_shared<FakeRemoteStream>(first->Id() + "-2", "mcu", 1, 5);
    engine_->OnStreamAdded(second);
    Settle();
    EXPECT_EQ(rec().Count("publish:SubscribeMcuAudio 1"), 2 * c.subscribes);
    EXPECT_TRUE(rec().Has("relay:observe " + second->Id()));
    // The replaced stream ending changes nothing; the remembered one does.
    engine_->OnStreamEnd("", first->Id());
    Settle();
    EXPECT_EQ(rec().Count("publish:SubscribeMcuAudio 0"), 0);
    engine_->OnStreamEnd("", second->Id());
    Settle();
    EXPECT_EQ(rec().Count("publish:SubscribeMcuAudio 0"), 1);
  }
  EXPECT_EQ(rec().Count("relay:new"), 0);  // made once, by the first case
  // Other mixed streams belong to no user and subscribe nothing.
  rec().Clear();
  engine_->remote_manager()->SetChannelAudioRequest(true, kChannelAudioUser);
  engine_->OnStreamAdded(std::make_shared<FakeRemoteStream>("group-mix", "mcu", 1, 5));
  Settle();
  EXPECT_FALSE(engine_->has_pending_stream("group-mix"));
  EXPECT_FALSE(engine_->has_stream_relay("group-mix"));
  EXPECT_TRUE(rec().Has("priv:mcu group-mix"));
  EXPECT_EQ(rec().Count("publish:SubscribeMcuAudio"), 0);
  // The remembered stream gone from memory before its end arrives.
  {
    auto gone = std::make_shared<FakeRemoteStream>("c-common", "mcu", 1, 5);
    engine_->OnStreamAdded(gone);
  }
  Settle();
  rec().Clear();
  engine_->OnStreamEnd("", "c-common");
  Settle();
  EXPECT_EQ(rec().Count("publish:SubscribeMcuAudio 0"), 1);
}

TEST_F(EngineRemoteTest, RendererDetailByTrack) {
  Join("pid-a", "alice");
  Add("cam", "pid-a", 1, 1);
  Settle();
  RtcEngineRendererDetail detail;
  EXPECT_EQ(engine_->GetRemoteStreamRendererDetail("alice", RtcEngineVideoTrack(1), detail), 1);
  EXPECT_EQ(detail.renderedFrames, 42);
  EXPECT_EQ(engine_->GetRemoteStreamRendererDetail("alice", RtcEngineVideoTrack(2), detail), 0);
  EXPECT_EQ(engine_->GetRemoteStreamRendererDetail("alice", RtcEngineVideoTrack(3), detail), 0);
  EXPECT_EQ(engine_->GetRemoteStreamRendererDetail("", RtcEngineVideoTrack(1), detail), 0);
  EXPECT_EQ(engine_->GetRemoteStreamRendererDetail(nullptr, RtcEngineVideoTrack(1), detail), 0);
  EXPECT_EQ(engine_->GetRemoteStreamRendererDetail("bob", RtcEngineVideoTrack(1), detail), 0);
}

// ---- Mute and audio controls -------------------------------------------------------------

TEST_F(EngineRemoteTest, MuteEventsTable) {
  Join("pid-a", "alice");
  Add("cam", "pid-a", 1, 1);
  Add("novideo", "pid-a", 1, 5);
  Settle();
  struct Step {
    const char* stream;
    int kind;
    const char* status;
    std::vector<std::string> callbacks;
  } steps[] = {
      {"cam", 2, "inactive", {"cb:OnUserVideoMuted alice 1 1"}},
      {"cam", 2, "inactive", {}},
      {"cam", 1, "inactive", {"cb:OnUserAudioMuted alice 1"}},
      {"cam", 3, "active", {"cb:OnUserVideoMuted alice 0 1", "cb:OnUserAudioMuted alice 0"}},
      {"cam", 9, "inactive", {}},
      {"novideo", 2, "inactive", {}},
      {"missing", 2, "inactive", {}},
  };
  for (const auto& step : steps) {
    rec().Clear();
    engine_->OnStreamMuteOrUnMute("alice", step.stream, step.kind, step.status);
    Settle();
    EXPECT_EQ(rec().With("cb:"), step.callbacks) << step.stream << " " << step.kind << " " << step.status;
  }
  EXPECT_EQ(User("alice").streams["novideo"].video_status, "inactive");
  engine_->OnStreamMuteOrUnMute("nobody", "cam", 2, "active");
  Settle();
}

TEST_F(EngineRemoteTest, RemoteAudioControls) {
  EXPECT_EQ(engine_->MuteRemoteAudio(nullptr, true), -1);
  EXPECT_TRUE(rec().Has("stats:api MuteRemoteAudio uid=null, mute=true"));
  EXPECT_EQ(engine_->MuteRemoteAudio("u1", false), 0);  // kept for the next client
  engine_->set_conference_client(fakes_.client);
  EXPECT_EQ(engine_->MuteRemoteAudio("u1", true), 0);
  EXPECT_TRUE(rec().Has("client:mute u1 1"));
  fakes_.client->result_ = -5;
  EXPECT_EQ(engine_->MuteRemoteAudio("u1", true), -5);
  fakes_.client->result_ = 0;
  struct Case {
    int volume;
    int result;
  } cases[] = {{50, 0}, {0, 0}, {200, 0}, {201, -1}, {-1, -1}, {100000, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(engine_->SetRemoteUserPlayoutSignalVolume("u1", c.volume), c.result) << c.volume;
  EXPECT_TRUE(rec().Has("client:gain u1 0.5"));
  EXPECT_TRUE(rec().Has("client:gain u1 2"));
  EXPECT_EQ(rec().Count("client:gain"), 3);
  EXPECT_EQ(engine_->SetRemoteUserPlayoutSignalVolume(nullptr, 50), -1);
  EXPECT_TRUE(rec().Has("stats:api SetRemoteUserPlayoutSignalVolume uid=null, volume=50"));
  EXPECT_EQ(engine_->MuteLocalAudio(true), 9);
  EXPECT_TRUE(rec().Has("stats:api MuteLocalAudio mute=true"));
}

// ---- Media extension messages -------------------------------------------------------------

TEST_F(EngineRemoteTest, MediaExtensionSend) {
  unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(engine_->SendMediaExtensionMsg(eight, 8, 2), -1);  // no client comes first
  EXPECT_EQ(engine_->SendMediaExtensionMsg(nullptr, 0, 2), -1);
  engine_->set_conference_client(fakes_.client);
  EXPECT_EQ(engine_->SendMediaExtensionMsg(nullptr, 4, 1), -2);
  EXPECT_EQ(engine_->SendMediaExtensionMsg(eight, 0, 1), -2);
  EXPECT_EQ(engine_->SendMediaExtensionMsg(eight, 8, 3), 0);
  EXPECT_EQ(engine_->SendMediaExtensionMsg(eight, 7, 3), 0);
  unsigned char nine[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(engine_->SendMediaExtensionMsg(nine, 9, 1), 0);
  // The bytes travel in the order the sender gave; the caller's buffer stays.
  EXPECT_EQ(rec().With("client:mediaext"),
            (std::vector<std::string>{"client:mediaext 0102030405060708 3", "client:mediaext 01020304050607 3",
                                      "client:mediaext 090807060504030201 1"}));
  EXPECT_EQ(eight[0], 1);
  fakes_.client->result_ = -9;
  EXPECT_EQ(engine_->SendMediaExtensionMsg(eight, 8, 1), -9);
}

TEST_F(EngineRemoteTest, MediaExtensionReceiveBySsrc) {
  Join("pid-a", "alice");
  Join("pid-b", "bob");
  auto a = std::make_shared<FakeRemoteStream>("sa", "pid-a", 1, 1);
  auto b = std::make_shared<FakeRemoteStream>("sb", "pid-b", 1, 1);
  a->SetSsrcs({100}, {200});
  b->SetSsrcs({100}, {300});  // claims 100 too
  engine_->HandleWhenStreamAdd(b);
  engine_->HandleWhenStreamAdd(a);
  auto early = std::make_shared<FakeRemoteStream>("se", "pid-z", 1, 1);
  early->SetSsrcs({400}, {});
  engine_->HandleWhenStreamAdd(early);
  Settle();
  b->SetSsrcs({100, 101}, {300});
  engine_->OnRtpExtensionHeader({1, 2, 3, 4, 5, 6, 7, 8}, 100);  // both claim it: user-id order
  engine_->OnRtpExtensionHeader({9}, 101);
  engine_->OnRtpExtensionHeader({6}, 300);  // a video SSRC names nobody
  engine_->OnRtpExtensionHeader({7}, 400);  // pending stream: dropped
  engine_->OnRtpExtensionHeader({7}, 999);
  Settle();
  EXPECT_EQ(rec().With("cb:OnMediaExtensionMsgReceived"),
            (std::vector<std::string>{"cb:OnMediaExtensionMsgReceived alice 0102030405060708",
                                      "cb:OnMediaExtensionMsgReceived bob 09"}));
}

TEST(EngineRemoteManagerTest, LookupsOverCopies) {
  EngineRemoteManager manager;
  EXPECT_TRUE(manager.GetRemoteUser("x").uid.empty());
  EngineRemoteUser user = manager.GetOrAddRemoteUser("x");
  EXPECT_EQ(user.audio.want_source, kChannelAudioUser);
  user.uid = "x";
  user.participant_id = "p";
  user.online = true;
  manager.UpdateRemoteUser("x", user);
  manager.UpdateRemoteUser("absent", user);  // no insertion
  EXPECT_EQ(manager.size(), 1u);
  EXPECT_EQ(manager.GetRemoteUserByParticipantId("p").uid, "x");
  EXPECT_TRUE(manager.GetRemoteUserByParticipantId("q").uid.empty());
  EXPECT_EQ(manager.GetOnlineRemoteUsers(), (std::vector<std::string>{"x"}));
  manager.SetCameraNeedUpdate("absent", true);
  manager.AddPendingTask("x", 2);
  EXPECT_EQ(manager.GetRemoteUser("x").screen.pending_tasks, 1);
  manager.RemoveRemoteUser("x");
  EXPECT_EQ(manager.size(), 0u);
  // Work for a stopped registry is dropped without blocking.
  manager.Stop();
  bool ran = false;
  manager.Post(RTC_FROM_HERE, [&] { ran = true; });
  manager.Flush();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vela::rtc
