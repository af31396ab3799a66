// Remote control with a fake manager and a fake remote-control channel: the
// disabled paths, invite, request and accept on both paths, responses,
// candidates and broadcasts accepted only from the session's peer, cancel,
// elevate, the manager's events and the capture geometry.
#include <functional>
#include <thread>

#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/conference_client_sync_test_util.h"

namespace zuv::conference {
namespace {

using test::EventObserver;
using zuv::base::SdkThread;
using test::FakeRemoteChannel;
using test::Outcome;
using test::SyncClientTestBase;
using vela::base::CapturingLogSink;
using vela::base::ScopedLogSink;

struct TextOutcome {
  std::mutex mutex;
  std::vector<std::string> results;
  TextCallback Success() {
    return [this](const std::string& text) { Add("ok " + text); };
  }
  FailureCallback Failure() {
    return [this](ExceptionPtr e) { Add("fail " + std::to_string(static_cast<int>(e->Type())) + " " + e->Message()); };
  }
  void Add(std::string r) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(std::move(r));
  }
  std::vector<std::string> Results() {
    std::lock_guard<std::mutex> lock(mutex);
    return results;
  }
};

class ConferenceClientRemoteControlTest : public SyncClientTestBase {
 protected:
  void SetUp() override {
    SyncClientTestBase::SetUp();
    sink_ = std::make_unique<CapturingLogSink>();
    scoped_ = std::make_unique<ScopedLogSink>(sink_.get(), vela::base::LogSeverity::kVerbose);
  }
  void TearDown() override {
    scoped_.reset();
    SyncClientTestBase::TearDown();
  }
  void Enable(bool cursor_sender) {
    join_settings_ = R"({"rmccConfig":{"enable":true}})";
    config_->UpdateGrayConfig("enable_mouse_cursor_sender", cursor_sender);
  }
  void Describe(const std::string& peer, const std::string& type, const std::string& sdp) {
    OnSdk([&] { client_->OnSendLocalDescription(peer, type, sdp); });
    Flush();
  }
  std::unique_ptr<CapturingLogSink> sink_;
  std::unique_ptr<ScopedLogSink> scoped_;
};

TEST_F(ConferenceClientRemoteControlTest, DisabledPaths) {
  MakeJoinedClient();
  const std::pair<const char*, std::function<void(TextCallback, FailureCallback)>> operations[] = {
      {"invite", [&](TextCallback s, FailureCallback f) { client_->InviteRemoteControl("p2", s, f); }},
      {"request", [&](TextCallback s, FailureCallback f) { client_->RequestRemoteControl("p2", s, f); }},
      {"accept", [&](TextCallback s, FailureCallback f) { client_->AcceptRemoteControl("p2", "offer", s, f); }},
  };
  for (const auto& [name, call] : operations) {
    SCOPED_TRACE(name);
    TextOutcome outcome;
    call(outcome.Success(), outcome.Failure());
    EXPECT_EQ(outcome.Results(), std::vector<std::string>({"fail 1000 not supported"}));  // synchronous
    call(outcome.Success(), nullptr);
  }
  Outcome elevate;
  client_->ElevateRemoteControlPrivilege(true, elevate.Success(), elevate.Failure());
  ASSERT_TRUE(WaitFor([&] { return elevate.Total() == 1; }));
  EXPECT_EQ(elevate.message, "Remote control is not enabled");
  client_->RejectRemoteControl("p2");
  client_->CancelRemoteControl("p2");
  client_->HandleInviteRemoteControlResponse("p2", 0, "answer");
  client_->HandleRequestRemoteControlResponse("p2", 0, "answer");
  client_->HandleChannelBroadcastMessage("p2", "ChannelStopped", nullptr, 0);
  Flush();
  EXPECT_TRUE(log_.Matching({"rmcc.InviteControl", "rmcc.RejectControl", "rmcc.CancelControl", "rmccpc.",
                             "make_rmcc_channel"})
                  .empty());
}

TEST_F(ConferenceClientRemoteControlTest, ManagerRefusesInviteAndRequestWithoutMakingAChannel) {
  Enable(false);
  MakeJoinedClient();
  TextOutcome outcome;
  client_->InviteRemoteControl("p2", outcome.Success(), outcome.Failure());
  client_->RequestRemoteControl("p3", outcome.Success(), outcome.Failure());
  ASSERT_TRUE(WaitFor([&] { return outcome.Results().size() == 2; }));
  EXPECT_EQ(outcome.Results(), std::vector<std::string>({"fail 1000 Failed response from user:p2",
                                                         "fail 1000 Failed response from user:p3"}));
  EXPECT_EQ(log_.Count("make_rmcc_channel"), 0u);
  EXPECT_EQ(log_.Count("rmcc.RequestControl p3"), 1u);
}

TEST_F(ConferenceClientRemoteControlTest, CursorSenderInviteMakesTheChannelAndCompletesWithTheOffer) {
  Enable(true);
  MakeJoinedClient();
  TextOutcome outcome;
  client_->InviteRemoteControl("p2", outcome.Success(), outcome.Failure());
  Flush();
  EXPECT_EQ(log_.Matching({"make_rmcc_channel", "rmccpc."}),
            std::vector<std::string>({"make_rmcc_channel", "rmccpc.SetCustomerInfo roomid=room-1",
                                      "rmccpc.SetCustomerInfo info=conference:rmcc:invite", "rmccpc.MakeCall p2"}));
  Describe("p2", "Offer", "bad");  // refused: stays pending
  EXPECT_TRUE(sink_->Contains("OnSendLocalDescription invalid type:Offer"));
  Describe("p2", "offer", "sdp-offer");
  ASSERT_TRUE(WaitFor([&] { return outcome.Results().size() == 1; }));
  EXPECT_EQ(outcome.Results(), std::vector<std::string>({"ok sdp-offer"}));
  // Later responses find nothing pending.
  OnSdk([&] { client_->OnRemoteControlResponse("p2", -1); });
  Flush();
  EXPECT_EQ(outcome.Results().size(), 1u);

  // The peer's answer is confirmed only when it comes from the invited peer.
  client_->HandleInviteRemoteControlResponse("intruder", 0, "evil");
  client_->HandleInviteRemoteControlResponse("p2", 0, "sdp-answer");
  Flush();
  EXPECT_EQ(log_.Matching({"rmccpc.ConfirmCall"}), std::vector<std::string>({"rmccpc.ConfirmCall sdp-answer"}));
  // The confirmed answer starts the session for the application: the local
  // participant is the side p2 controls; the intruder's answer started nothing.
  std::vector<std::string> started;
  for (const std::string& e : observer_->Events()) {
    if (e.rfind("OnRemoteControlStarted ", 0) == 0) started.push_back(e);
  }
  ASSERT_EQ(started.size(), 1u);
  EXPECT_GT(started[0].size(), std::string("OnRemoteControlStarted  p2").size());
  EXPECT_EQ(started[0].substr(started[0].size() - 3), " p2");
}

TEST_F(ConferenceClientRemoteControlTest, ASecondInviteFailsTheFirst) {
  Enable(true);
  MakeJoinedClient();
  TextOutcome first;
  TextOutcome second;
  client_->InviteRemoteControl("p2", first.Success(), first.Failure());
  client_->InviteRemoteControl("p3", second.Success(), second.Failure());
  Describe("p3", "offer", "o3");
  ASSERT_TRUE(WaitFor([&] { return first.Results().size() == 1 && second.Results().size() == 1; }));
  EXPECT_EQ(first.Results(), std::vector<std::string>({"fail 1000 Replaced by a newer remote control operation"}));
  EXPECT_EQ(second.Results(), std::vector<std::string>({"ok o3"}));
  EXPECT_EQ(log_.Count("make_rmcc_channel"), 1u);  // the channel is reused
}

TEST_F(ConferenceClientRemoteControlTest, AcceptThroughTheManagerAnswersWithTheAnswer) {
  Enable(false);
  MakeJoinedClient();
  auto remote = std::make_shared<FakeRemoteChannel>(&log_);
  OnSdk([&] { rmcc_->channels["p2"] = remote; });
  TextOutcome outcome;
  client_->AcceptRemoteControl("p2", "the-offer", outcome.Success(), outcome.Failure());
  Flush();
  EXPECT_EQ(log_.Matching({"rmcc.AcceptControl", "remote.", "rmccpc.AcceptCall", "rmccpc.SetCustomerInfo info"}),
            std::vector<std::string>({"rmcc.AcceptControl p2", "remote.Prepare p2",
                                      "rmccpc.SetCustomerInfo info=conference:rmcc:accept",
                                      "rmccpc.AcceptCall p2 the-offer"}));
  OnSdk([&] { EXPECT_EQ(client_->rmcc_peer_id(), "p2"); });
  Describe("p2", "answer", "the-answer");
  ASSERT_TRUE(WaitFor([&] { return outcome.Results().size() == 1; }));
  EXPECT_EQ(outcome.Results(), std::vector<std::string>({"ok the-answer"}));

  // A refused accept completes with the manager's code.
  OnSdk([&] { rmcc_->accept_result = -4; });
  TextOutcome refused;
  client_->AcceptRemoteControl("p4", "o", refused.Success(), refused.Failure());
  ASSERT_TRUE(WaitFor([&] { return refused.Results().size() == 1; }));
  EXPECT_EQ(refused.Results(), std::vector<std::string>({"fail 1000 Failed response from user:p4"}));
}

TEST_F(ConferenceClientRemoteControlTest, CandidatesAndBroadcastsOnlyFromThePeer) {
  Enable(true);
  MakeJoinedClient();
  client_->HandleRemoteControlCandidate("p2", "early");  // no channel yet: dropped
  TextOutcome outcome;
  client_->InviteRemoteControl("p2", outcome.Success(), outcome.Failure());
  client_->HandleRemoteControlCandidate("p9", "foreign");
  client_->HandleRemoteControlCandidate("p2", "cand-1");
  Flush();
  EXPECT_EQ(log_.Matching({"rmccpc.UpdateRemoteCandidates"}),
            std::vector<std::string>({"rmccpc.UpdateRemoteCandidates cand-1"}));

  client_->HandleChannelBroadcastMessage("p9", "ChannelStopped", nullptr, 0);
  Flush();
  EXPECT_TRUE(sink_->Contains("ChannelStopped from p9, who is not the remote-control peer, dropped"));
  EXPECT_FALSE(sink_->Contains("rmcc channel is stopped"));
  client_->HandleChannelBroadcastMessage("p2", "ChannelStopped", nullptr, 0);
  Flush();
  EXPECT_TRUE(sink_->Contains("rmcc channel is stopped"));
  EXPECT_FALSE(client_->remote_control_channel_stopped());
  OnSdk([&] { EXPECT_TRUE(client_->rmcc_channel()); });  // left as it was

  const uint8_t bytes[] = {1, 2, 3};
  client_->HandleChannelBroadcastMessage("p5", "CursorPosition", bytes, 3);
  auto remote = std::make_shared<FakeRemoteChannel>(&log_);
  OnSdk([&] { rmcc_->channels["p6"] = remote; });
  client_->HandleChannelBroadcastMessage("p6", "CursorPosition", bytes, 3);
  Flush();
  EXPECT_TRUE(sink_->Contains(
      "HandleChannelBroadcastMessage, participant_id: p5, message_key: CursorPosition failed, remoteChannel not found!"));
  EXPECT_EQ(log_.Matching({"remote.Broadcast"}), std::vector<std::string>({"remote.Broadcast CursorPosition p6 3"}));
}

TEST_F(ConferenceClientRemoteControlTest, CancelReleasesTheChannelAndTheNextInviteMakesANewOne) {
  Enable(false);
  MakeJoinedClient();
  OnSdk([&] { rmcc_->invite_result = 0; });
  TextOutcome outcome;
  client_->AcceptRemoteControl("p2", "o", outcome.Success(), outcome.Failure());
  client_->CancelRemoteControl("p2");
  Flush();
  OnSdk([&] {
    EXPECT_FALSE(client_->rmcc_channel());
    EXPECT_FALSE(client_->has_pending_remote_control());
    EXPECT_TRUE(client_->rmcc_local_description().empty());
  });
  EXPECT_EQ(log_.Matching({"rmcc.CancelControl", "rmcc.OnCancelled", "rmccpc.CancelCall"}),
            std::vector<std::string>({"rmcc.CancelControl p2", "rmcc.OnCancelled p2 0", "rmccpc.CancelCall"}));
  client_->InviteRemoteControl("p3", nullptr, nullptr);
  Flush();
  EXPECT_EQ(log_.Count("make_rmcc_channel"), 2u);
  const auto infos = log_.Matching({"rmccpc.SetCustomerInfo info"});
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back(), "rmccpc.SetCustomerInfo info=conference:rmcc:invite");
  Flush();
  EXPECT_TRUE(outcome.Results().empty());  // cancelled callbacks are never called
}

TEST_F(ConferenceClientRemoteControlTest, ElevationNeedsAControlledSession) {
  Enable(false);
  MakeJoinedClient();
  const std::string not_started = "Remote control is not started or rmcc role is not controlled";
  // The fake manager refuses every elevation: its answer shows the request
  // got past the session check.
  const std::string refused = "Failed to elevate remote control privilege";
  auto elevate = [&](bool elevated) {
    Outcome outcome;
    client_->ElevateRemoteControlPrivilege(elevated, outcome.Success(), outcome.Failure());
    EXPECT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    EXPECT_EQ(outcome.type, 1000);
    return outcome.message;
  };
  std::string local;
  OnSdk([&] { local = client_->LocalParticipantId(); });
  ASSERT_FALSE(local.empty());
  for (bool elevated : {true, false}) EXPECT_EQ(elevate(elevated), not_started) << elevated;

  // p2 takes this user's invite: this user is the controlled side.
  OnSdk([&] { rmcc_->invite_result = 0; });
  client_->InviteRemoteControl("p2", nullptr, nullptr);
  client_->HandleInviteRemoteControlResponse("p2", 0, "answer");
  Flush();
  for (bool elevated : {true, false}) EXPECT_EQ(elevate(elevated), refused) << elevated;
  EXPECT_EQ(log_.Matching({"rmcc.ElevatePrivilege"}),
            std::vector<std::string>({"rmcc.ElevatePrivilege 1", "rmcc.ElevatePrivilege 0"}));

  // The peer's channel stop ends the session, cursor sharing with it.
  OnSdk([&] { client_->OnMouseCursorStarted("p2"); });
  client_->HandleChannelBroadcastMessage("p2", "ChannelStopped", nullptr, 0);
  Flush();
  for (bool elevated : {true, false}) EXPECT_EQ(elevate(elevated), not_started) << elevated;
  OnSdk([&] { client_->OnRemoteControlStarted("p3", "p4"); });
  Flush();
  EXPECT_TRUE(sink_->Contains("controlledUserId: p3, controllerUserId: p4, cursor:0"));

  // Neither controlling another user nor another pair's session is one to elevate.
  OnSdk([&] { client_->OnRemoteControlStarted("p3", local); });
  EXPECT_EQ(elevate(true), not_started);
  OnSdk([&] { client_->OnRemoteControlStarted(local, "p3"); });
  EXPECT_EQ(elevate(true), refused);
  OnSdk([&] { client_->OnRemoteControlStopped(local, "p3"); });
  EXPECT_EQ(elevate(true), not_started);
}

TEST_F(ConferenceClientRemoteControlTest, ManagerEventsReachObserversInOneTaskPerEvent) {
  Enable(false);
  MakeJoinedClient();
  auto doomed = std::make_shared<EventObserver>();
  client_->AddObserver(doomed);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  SdkThread::Post2App("block", [gate] { gate.wait(); });
  OnSdk([&] {
    client_->OnRemoteControlInvite("p2");
    client_->OnRemoteControlRequest("p3", true);
    client_->OnRemoteControlCancelled("p4", 5);
    client_->OnLocalCandidatesUpdate("cands");
    client_->OnRemoteControlStarted("a", "b");
    client_->OnMouseCursorStarted("a");
    client_->OnMouseCursorStopped("c");
    client_->OnRemoteControlStopped("d", "e");
    // The application has no event for these two: logged only.
    client_->OnMouseCursorPosition(1.5f, 2.5f, 640, 480);
    zuv::base::MouseCursorIcon icon;
    icon.width = icon.height = 2;
    icon.image.assign(16, 0xff);
    client_->OnMouseCursorIcon(&icon);
    client_->OnMouseCursorIcon(nullptr);
  });
  doomed.reset();
  release.set_value();
  Flush();
  EXPECT_EQ(observer_->Events(),
            std::vector<std::string>({"OnRemoteControlInvite p2", "OnRemoteControlRequest p3",
                                      "OnRemoteControlCancelled p4 5", "OnLocalCandidates cands",
                                      "OnRemoteControlStarted a b", "OnMouseCursorStarted a",
                                      "OnMouseCursorStopped c", "OnRemoteControlStopped d e"}));
  EXPECT_TRUE(sink_->Contains("OnMouseCursorPosition, x: 1.5, y: 2.5, width: 640, height: 480"));
  EXPECT_TRUE(sink_->Contains("OnMouseCursorIcon, type: 0, size: 2x2"));
}

TEST_F(ConferenceClientRemoteControlTest, ConfigurationControllersAndGeometry) {
  join_settings_ = R"({"rmccConfig":{"enable":true,"cursorFps":121}})";
  MakeRichClient();
  Outcome joined;
  JoinWithSettings(kMinimalJoinAnswer, &joined);
  EXPECT_EQ(log_.Matching({"rmcc.SetObserver", "rmcc.SetActive", "rmcc.SetCursorFps", "rmcc.Start"}),
            std::vector<std::string>({"rmcc.SetObserver set", "rmcc.SetActive 1", "rmcc.SetCursorFps 0", "rmcc.Start"}));
  OnSdk([&] {
    client_->StartController("u2", 1);
    client_->StartController("u2", 2);
    client_->StopController("u2", 3);
    client_->StopController("u2", 2);
  });
  EXPECT_EQ(log_.Matching({"rmcc.StartController", "rmcc.StopController"}),
            std::vector<std::string>({"rmcc.StartController u2", "rmcc.StopController u2"}));
  client_->OnScreenCaptureRegionChanged(10, 20, 100, 50);
  client_->OnRenderRectChanged(1, 2, 3, 4);
  Flush();
  EXPECT_EQ(log_.Matching({"rmcc.SetCaptureRegion", "rmcc.SetRenderRect"}),
            std::vector<std::string>({"rmcc.SetCaptureRegion 10,20,110,70", "rmcc.SetRenderRect 1,2,3,4"}));
  log_.Clear();
  client_->DestroyClient();
  EXPECT_EQ(log_.Count("rmcc.SetObserver none"), 1u);
}

TEST_F(ConferenceClientRemoteControlTest, GeometryWithRemoteControlOffIsOnlyLogged) {
  MakeJoinedClient();
  client_->OnScreenCaptureRegionChanged(1, 2, 3, 4);
  client_->OnRenderRectChanged(1, 2, 3, 4);
  Flush();
  EXPECT_TRUE(log_.Matching({"rmcc.SetCaptureRegion", "rmcc.SetRenderRect"}).empty());
  EXPECT_TRUE(sink_->Contains("OnScreenCaptureRegionChanged, x: 1, y: 2, width: 3, height: 4"));
}

TEST_F(ConferenceClientRemoteControlTest, UserDataTravelsOnlyOverAnExistingChannel) {
  Enable(true);
  MakeJoinedClient();
  client_->OnChannelSendUserMessage("k", reinterpret_cast<const uint8_t*>("lost"), 4);
  client_->InviteRemoteControl("p2", nullptr, nullptr);
  client_->OnChannelSendUserMessage("k", reinterpret_cast<const uint8_t*>("data"), 4);
  Flush();
  EXPECT_EQ(log_.Matching({"rmccpc.SendDataChannelMessage"}),
            std::vector<std::string>({"rmccpc.SendDataChannelMessage data binary"}));
}

// The remote-control channel is made with the client's ICE servers, and its
// reports reach the client through the observer it was given.
TEST_F(ConferenceClientRemoteControlTest, ChannelIsMadeWithTheIceServersAndReportsToTheClient) {
  Enable(true);
  ConferenceClientConfiguration configuration;
  configuration.ice_servers = {{{"turn:t1"}, "user", "secret"}, {{"stun:s1"}, "", ""}};
  configuration.ice_transport_type = 2;
  client_ = MakeClient(RichServices(true), configuration);
  ASSERT_TRUE(client_);
  client_->AddObserver(observer_);
  Outcome joined;
  JoinWithSettings(kMinimalJoinAnswer, &joined);
  ASSERT_EQ(joined.successes, 1);

  TextOutcome invite;
  client_->InviteRemoteControl("p2", invite.Success(), invite.Failure());
  Flush();
  ASSERT_TRUE(rmcc_channel_);
  ASSERT_EQ(rmcc_configuration_.servers.size(), 2u);
  EXPECT_EQ(rmcc_configuration_.servers[0].urls, std::vector<std::string>{"turn:t1"});
  EXPECT_EQ(rmcc_configuration_.servers[0].username, "user");
  EXPECT_EQ(rmcc_configuration_.servers[0].password, "secret");
  EXPECT_EQ(rmcc_configuration_.servers[1].urls, std::vector<std::string>{"stun:s1"});
  EXPECT_EQ(rmcc_configuration_.type, webrtc::PeerConnectionInterface::kRelay);

  // Reports arrive on the SDK thread through the channel's observer.
  auto report = [&](const std::function<void(ConferenceRmccPeerConnectionChannelObserver&)>& call) {
    OnSdk([&] {
      std::shared_ptr<ConferenceRmccPeerConnectionChannelObserver> observer = rmcc_channel_->observer.lock();
      ASSERT_TRUE(observer);
      call(*observer);
    });
    Flush();
  };
  report([](auto& o) { o.OnLocalCandidateReady(); });
  report([](auto& o) { o.OnSendLocalDescription("p2", "offer", "sdp-offer"); });
  ASSERT_TRUE(WaitFor([&] { return invite.Results().size() == 1; }));
  EXPECT_EQ(invite.Results(), std::vector<std::string>({"ok sdp-offer"}));

  report([](auto& o) { o.OnLocalCandidatesUpdate("cand-text"); });
  ASSERT_TRUE(WaitFor([&] { return observer_->Events().size() == 1; }));
  EXPECT_EQ(observer_->Events(), std::vector<std::string>({"OnLocalCandidates cand-text"}));

  // An error fails the pending operation as a failed response.
  TextOutcome request;
  client_->RequestRemoteControl("p3", request.Success(), request.Failure());
  Flush();
  report([](auto& o) { o.OnError(3, "set remote description failed"); });
  ASSERT_TRUE(WaitFor([&] { return request.Results().size() == 1; }));
  EXPECT_EQ(request.Results(), std::vector<std::string>({"fail 1000 Failed response from user:p3"}));
  EXPECT_TRUE(sink_->Contains("ConferenceClientImpl::OnError, code: 3 ,desc: set remote description failed"));
}

// Data-channel messages go, on the delivering thread, to the remote channel
// of their sender, and only while remote control is enabled.
TEST_F(ConferenceClientRemoteControlTest, DataMessagesReachTheSendersRemoteChannel) {
  struct Case {
    const char* name;
    bool enabled;
    std::vector<std::string> delivered;
  } cases[] = {
      {"enabled", true, {"remote.Data p2 hello text", "remote.Data p2 \x01\x02 binary"}},
      {"disabled", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    join_settings_ = c.enabled ? R"({"rmccConfig":{"enable":true}})" : R"({"rmccConfig":{"enable":false}})";
    MakeJoinedClient();
    auto remote = std::make_shared<FakeRemoteChannel>(&log_);
    OnSdk([&] { rmcc_->channels["p2"] = remote; });
    const uint8_t binary[] = {'\x01', '\x02'};
    std::thread delivering([&] {
      client_->OnRemoteDataMessage("p2", reinterpret_cast<const uint8_t*>("hello"), 5, false);
      client_->OnRemoteDataMessage("p2", binary, sizeof(binary), true);
      client_->OnRemoteDataMessage("p9", reinterpret_cast<const uint8_t*>("lost"), 4, false);  // no channel
      client_->OnRemoteDataMessage("p2", nullptr, 3, true);                                    // no bytes
    });
    delivering.join();
    EXPECT_EQ(log_.Matching({"remote.Data"}), c.delivered);
    client_->DestroyClient();
    client_.reset();
    Flush();
    log_.Clear();
  }
}

// The channel's strong references to its observer (taken on the delivering
// thread for data messages) never keep the client: the client goes with its
// last owner, releases the channel on the SDK thread, and later reports go
// nowhere.
TEST_F(ConferenceClientRemoteControlTest, ChannelObserverNeverKeepsTheClientAlive) {
  Enable(false);
  MakeJoinedClient();
  auto remote = std::make_shared<FakeRemoteChannel>(&log_);
  OnSdk([&] { rmcc_->channels["p2"] = remote; });
  OnSdk([&] { rmcc_->invite_result = 0; });
  client_->InviteRemoteControl("p2", nullptr, nullptr);
  Flush();
  ASSERT_TRUE(rmcc_channel_);
  std::shared_ptr<ConferenceRmccPeerConnectionChannelObserver> held = rmcc_channel_->observer.lock();
  ASSERT_TRUE(held);
  std::thread([held] { held->OnRemoteDataMessage("p2", reinterpret_cast<const uint8_t*>("live"), 4, false); })
      .join();
  EXPECT_EQ(log_.Matching({"remote.Data"}), std::vector<std::string>({"remote.Data p2 live text"}));

  std::weak_ptr<ConferenceClientImpl> weak = client_;
  client_.reset();
  Flush();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(rmcc_channel_.use_count(), 1) << "the client released its channel";
  std::thread([held] {
    held->OnRemoteDataMessage("p2", reinterpret_cast<const uint8_t*>("late"), 4, false);
  }).join();
  OnSdk([&] {
    held->OnError(1, "late");
    held->OnSendLocalDescription("p2", "offer", "late");
  });
  Flush();
  EXPECT_EQ(log_.Matching({"remote.Data"}), std::vector<std::string>({"remote.Data p2 live text"}));
}

}  // namespace
}  // namespace zuv::conference
