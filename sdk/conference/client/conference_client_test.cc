// The conference client object: creation, observers, the destroyed guard,
// teardown, the core helpers, leave and the runtime configuration updates.
#include "gtest/gtest.h"
#include "sdk/base/delay/end_to_end_delay_stats.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_test_util.h"

namespace zuv::conference {
namespace {

using test::CallLog;
using test::ConferenceClientTestBase;
using test::FakePcChannel;
using test::Outcome;
using test::RecordingObserver;
using test::Tree;
using zuv::base::SdkThread;

// Drives a ConferenceClientImpl over recording fakes and compares the calls it makes, kept as text
// lines in log_, with expected sequences. A typical test makes a client, calls it from the test
// thread, reads client state through OnSdk, and flushes both queues before checking results that
// arrive by posting. The fake channel does not answer by itself, so a test that needs a joined
// client supplies the server's reply through JoinAndAnswer. kAnswer is that reply: participant
// "me" in room "room-1".
constexpr char kAnswer[] = R"({"id":"me","user":"u-me","role":"presenter","room":{"id":"room-1"}})";

class ConferenceClientTest : public ConferenceClientTestBase {
 protected:
  // A participant-joined event straight into the client (as the protector's
  // callback does), so that the observers are told.
  void JoinParticipant(const std::string& id) {
    // The id is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
    sio::message::ptr record = Tree(R"({"id":")" + id + R"(","user":"u","role":"r"})");
    OnSdk([&] { client_->TriggerOnUserJoined(record, false); });
    // Observers are called off the SDK thread, so their events are complete only after the
    // application queue has drained too.
    Flush();
  }
  size_t ObserverCount() {
    size_t n = 0;
    // OnSdk blocks until the lambda has run, which is why it may write to the local n by
    // reference.
    OnSdk([&] { n = client_->observer_count(); });
    return n;
  }
};

TEST_F(ConferenceClientTest, CreateBuildsTheCollaboratorsInOrder) {
  ConferenceClientConfiguration configuration;
  // Set to true so that the flag shows up as downgrade_ssl:1 in the log; with a default
  // configuration the same entry reads 0.
  configuration.downgrade_ssl = true;
  client_ = MakeClient(FakeServices(), configuration);
  ASSERT_NE(client_, nullptr);
  // The whole log is compared, so an extra call fails the test as well. Statistics come first
  // because the channel maker receives them (stats:1), and the absence of "protector.Create" shows
  // that creating a client does not yet make the protector.
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{
                                "make_statistics",
                                "stats.SetEventObserver client",
                                "make_signaling_channel transaction:1 downgrade_ssl:1 stats:1",
                                "channel.SetLinkClient empty",
                            }));
  OnSdk([&] {
    EXPECT_NE(client_->conference_info(), nullptr);
    EXPECT_FALSE(client_->signaling_channel_connected());
    EXPECT_FALSE(client_->destroyed());
  });
}

TEST_F(ConferenceClientTest, SocketIoChannelGetsNoLinkClientAndDelayStatsAreWiredWhenEnabled) {
  WithConfig([](vela::media::MvxConfig& c) { c.end_to_end_delay_config_.enable = true; });
  // With this switch off the maker is told transaction:0, and the expected list below then has no
  // "channel.SetLinkClient" entry.
  config_->UpdateGrayConfig("signal_support_transaction", false);
  ConferenceClientServices services = FakeServices();
  // Calling send inside the maker proves that the channel is already usable at this point: its
  // SendMessage entry must land between the making of the stats object and SetEndToEndDelayStats.
  services.make_end_to_end_delay_stats = [this](std::function<void(sio::message::ptr)> send) {
    log_.Add("make_end_to_end_delay_stats");
    send(Tree(R"({"id":"s"})"));  // goes to the channel as "set-stream-properties"
    // A real object: a made-up address is written through once the type is
    // complete here (its shared-from-this part), as in a unity build.
    return zuv::base::EndToEndDelayStats::Create();
  };
  client_ = MakeClient(std::move(services));
  ASSERT_NE(client_, nullptr);
  EXPECT_EQ(log_.Matching({"make_signaling_channel", "channel.", "make_end"}),
            (std::vector<std::string>{"make_signaling_channel transaction:0 downgrade_ssl:0 stats:1",
                                      "make_end_to_end_delay_stats", "channel.SendMessage set-stream-properties",
                                      "channel.SetEndToEndDelayStats"}));
  OnSdk([&] { EXPECT_TRUE(client_->end_to_end_delay_enabled()); });
}

TEST_F(ConferenceClientTest, CreateFailsWithoutSdkThreadOrChannel) {
  ConferenceClientServices no_channel = FakeServices();
  // A missing maker is refused before any statistics are made, which the count of make_statistics
  // at the end confirms.
  no_channel.make_signaling_channel = nullptr;
  EXPECT_EQ(MakeClient(std::move(no_channel)), nullptr);

  ConferenceClientServices empty_channel = FakeServices();
  // Here the maker exists but yields an empty pointer, so creation fails one step later, after the
  // statistics were made.
  empty_channel.make_signaling_channel = [](bool, const auto&, bool, const auto&) {
    return std::shared_ptr<ConferenceSignalingChannelInterface>();
  };
  EXPECT_EQ(MakeClient(std::move(empty_channel)), nullptr);

  SdkThread::Uninit();
  EXPECT_EQ(MakeClient(FakeServices()), nullptr);
  EXPECT_EQ(log_.Count("make_statistics"), 1u);  // only the empty-channel attempt got that far
  // TearDown calls Uninit after the test body, so the thread is started again to keep the two
  // paired.
  SdkThread::Init();
}

TEST_F(ConferenceClientTest, ObserversAreDeduplicatedAndDeadOnesSkipped) {
  MakeClient();
  auto first = std::make_shared<RecordingObserver>();
  auto second = std::make_shared<RecordingObserver>();
  client_->AddObserver(first);
  client_->AddObserver(first);
  client_->AddObserver(second);
  // Three AddObserver calls with two distinct observers give 2: the repeated one is not stored
  // twice.
  EXPECT_EQ(ObserverCount(), 2u);
  auto stranger = std::make_shared<RecordingObserver>();
  // Removing an observer that was not added is allowed and leaves the count at 2.
  client_->RemoveObserver(stranger);
  EXPECT_EQ(ObserverCount(), 2u);

  JoinParticipant("p1");
  EXPECT_EQ(first->Events(), (std::vector<std::string>{"OnParticipantJoined p1"}));
  EXPECT_EQ(second->Events(), (std::vector<std::string>{"OnParticipantJoined p1"}));

  // A destroyed observer is skipped; the others still hear everything.
  std::weak_ptr<RecordingObserver> weak_first = first;
  first.reset();
  JoinParticipant("p2");
  // The client has already notified this observer once, so its expiry shows that the client keeps
  // no strong reference.
  EXPECT_TRUE(weak_first.expired());
  EXPECT_EQ(second->Events(), (std::vector<std::string>{"OnParticipantJoined p1", "OnParticipantJoined p2"}));

  client_->RemoveObserver(second);
  JoinParticipant("p3");
  // Still p1 and p2; the p3 event came after the removal.
  EXPECT_EQ(second->Events().size(), 2u);
}

TEST_F(ConferenceClientTest, DestroyClientTearsDownInOrderOnce) {
  MakeClient();
  Outcome join;
  // Joining first makes the client create its protector and connect, so that teardown has all the
  // collaborators to stop.
  JoinAndAnswer(kAnswer, &join);
  ASSERT_EQ(join.successes, 1);
  log_.Clear();

  client_->DestroyClient();
  // Order matters here: the client leaves the channel's observers before disconnecting, and
  // detaches from the statistics before shutting them down.
  EXPECT_EQ(log_.Matching({"channel.", "stats.", "protector.", "monitor."}),
            (std::vector<std::string>{"channel.RemoveObserver", "channel.Disconnect", "stats.SetEventObserver none",
                                      "stats.Shutdown", "protector.Stop", "monitor.Stop", "monitor.Clear"}));
  OnSdk([&] {
    EXPECT_TRUE(client_->destroyed());
    EXPECT_FALSE(client_->signaling_channel_connected());
    EXPECT_EQ(client_->signaling_channel(), nullptr);
    EXPECT_EQ(client_->conference_info(), nullptr);
    EXPECT_EQ(client_->consistency_protector(), nullptr);
  });
  // The statistics, channel and protector objects were released.
  EXPECT_EQ(statistics_.use_count(), 1);
  // The one remaining reference is the fixture's own pointer, stored when FakeServices made the
  // object.
  EXPECT_EQ(channel_.use_count(), 1);
  EXPECT_EQ(protector_.use_count(), 1);

  log_.Clear();
  client_->DestroyClient();
  client_.reset();  // the destructor does not tear down again
  Flush();
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ConferenceClientTest, DestructorTearsDownWhenNobodyDid) {
  MakeClient();
  // Drops the last reference, so the destructor runs here; TearDown then finds client_ empty and
  // skips its own teardown.
  client_.reset();
  // Read without a flush: the teardown must be finished by the time the destructor returns.
  EXPECT_EQ(log_.Count("channel.Disconnect"), 1u);
  EXPECT_EQ(log_.Count("stats.Shutdown"), 1u);
}

TEST_F(ConferenceClientTest, ReleasedClientIgnoresQueuedAndLaterWork) {
  // The guard does not depend on the server-settable switch.
  WithConfig([](vela::media::MvxConfig& c) { c.kSdkTrialConfig.fix_66073597 = false; });
  MakeClient();
  auto observer = std::make_shared<RecordingObserver>();
  // client_ still holds the object, so the calls below reach a living but destroyed client.
  client_->DestroyClient();
  log_.Clear();

  client_->AddObserver(observer);
  EXPECT_EQ(ObserverCount(), 0u);
  Outcome join;
  client_->Join("dG9rZW4=", "{}", join.JoinSuccess(), join.Failure());
  // 5000 lies inside the accepted range, so the silence comes from the destroyed guard and not
  // from the range check.
  client_->UpdateStatsPeriod(5000);
  Outcome leave;
  client_->Leave(leave.Success(), leave.Failure());
  client_->Leave();
  Flush();
  // Neither callback of a pair may run, so a caller gets no failure report from a destroyed
  // client.
  EXPECT_EQ(join.Total(), 0);
  EXPECT_EQ(leave.Total(), 0);
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ConferenceClientTest, SignalingChannelCheckReportsTheDisconnectedChannel) {
  MakeClient();
  Outcome outcome;
  bool online = true;
  OnSdk([&] {
    online = client_->CheckSignalingChannelOnline(outcome.Failure());
    // A null callback is accepted; the result is still false.
    EXPECT_FALSE(client_->CheckSignalingChannelOnline(nullptr));
  });
  EXPECT_FALSE(online);
  // The return value is immediate, while the failure callback is waited for.
  ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
  EXPECT_EQ(outcome.type, 3001);
  EXPECT_EQ(outcome.message, "Conference server is not connected.");

  Outcome join;
  JoinAndAnswer(kAnswer, &join);
  Outcome none;
  OnSdk([&] { online = client_->CheckSignalingChannelOnline(none.Failure()); });
  // Gives a callback posted by mistake time to arrive before Total is checked.
  Flush();
  EXPECT_TRUE(online);
  EXPECT_EQ(none.Total(), 0);
}

TEST_F(ConferenceClientTest, ChannelLookupPrefersSubscriptions) {
  MakeClient();
  auto pub = std::make_shared<FakePcChannel>("pub", "shared");
  auto sub = std::make_shared<FakePcChannel>("sub", "shared");
  auto pub_only = std::make_shared<FakePcChannel>("pub-only", "p");
  OnSdk([&] {
    // pub and sub share the session id "shared", so the lookup has to choose; pub_only can be
    // found in the publish list alone.
    client_->publish_pcs() = {pub_only, pub};
    client_->subscribe_pcs() = {sub};
    EXPECT_EQ(client_->GetConferencePeerConnectionChannel("shared"), sub);
    EXPECT_EQ(client_->GetConferencePeerConnectionChannel("p"), pub_only);
    // Session ids are compared exactly: "P" does not find "p", and an empty id finds nothing.
    EXPECT_EQ(client_->GetConferencePeerConnectionChannel("P"), nullptr);
    EXPECT_EQ(client_->GetConferencePeerConnectionChannel(""), nullptr);
  });
}

TEST_F(ConferenceClientTest, WrappedSdkThreadCallbacksRunThereOnce) {
  MakeClient();
  std::atomic<int> on_sdk{0};
  std::atomic<int> elsewhere{0};
  SuccessCallback success = ConferenceClientImpl::WrapSdkThreadCallback(
      rtc::Location("ConferenceClient::Mute->OnSuccess", "Wrapped"),
      SuccessCallback([&] { (SdkThread::IsCurrent() ? on_sdk : elsewhere)++; }));
  std::atomic<int32_t> type{0};
  FailureCallback failure = ConferenceClientImpl::WrapSdkThreadCallback(
      rtc::Location("ConferenceClient::Mute->OnFailure", "Wrapped"), FailureCallback([&](ExceptionPtr e) {
        (SdkThread::IsCurrent() ? on_sdk : elsewhere)++;
        type = static_cast<int32_t>(e->Type());
      }));
  success();
  failure(MakeException(3001, "x"));
  // Wrapping an empty callback still gives something callable, which does nothing.
  ConferenceClientImpl::WrapSdkThreadCallback(rtc::Location(), SuccessCallback())();
  ConferenceClientImpl::WrapSdkThreadCallback(rtc::Location(), FailureCallback())(MakeException(1, "dropped"));
  Flush();
  // One success and one failure; the two wrapped empty callbacks add nothing.
  EXPECT_EQ(on_sdk, 2);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(type, 3001);
}

TEST_F(ConferenceClientTest, VideoSourceWordsAreCaseSensitive) {
  // Both file words share kind 2, and anything unrecognised, including other letter case and the
  // empty word, falls to 3.
  const std::pair<const char*, int32_t> cases[] = {
      {"camera", 0}, {"screen-cast", 1}, {"raw-file", 2}, {"encoded-file", 2},
      {"Camera", 3}, {"mcu", 3},         {"", 3},
  };
  for (const auto& [word, kind] : cases) EXPECT_EQ(VideoSourceInfoFromString(word), kind) << word;
}

TEST_F(ConferenceClientTest, RemoteAudioSourceControlsByUidAreRefused) {
  MakeClient();
  EXPECT_EQ(client_->SetRemoteAudioSourceMutedByUid("u", true), -1);
  EXPECT_EQ(client_->SetRemoteAudioSourceVolumeGainByUid("", 0.5f), -1);
}

TEST_F(ConferenceClientTest, StatsPeriodIsTakenWithinItsRange) {
  MakeClient();
  // Both ends are inclusive: 1000 and 120000 pass, 999 and 120001 do not.
  const std::pair<uint64_t, bool> cases[] = {
      {999, false}, {1000, true}, {60000, true}, {120000, true}, {120001, false}, {0, false},
  };
  for (const auto& [period, accepted] : cases) {
    log_.Clear();
    client_->UpdateStatsPeriod(period);
    EXPECT_EQ(log_.Count("stats.SetStatsPeriod " + std::to_string(period)), accepted ? 1u : 0u) << period;
  }
}

TEST_F(ConferenceClientTest, GraySwitchesReachTheProcessConfigurationWithoutOwnConfiguration) {
  ConferenceClientServices services = FakeServices();
  // The third argument, where MakeClient passes config_, is null, so switch updates go to the
  // process-wide configuration.
  client_ = ConferenceClientImpl::CreateWithServices({}, nullptr, nullptr, nullptr, std::move(services));
  ASSERT_NE(client_, nullptr);
  auto global = vela::media::GetMvxConfig();
  client_->UpdateGraySwitchConfig({{"conference_test_switch_a", true}, {"conference_test_switch_b", false}});
  client_->UpdateGraySwitchConfig("conference_test_switch_c", true);
  EXPECT_TRUE(global->GetSwitchValue("conference_test_switch_a", false));
  // The fallback is the opposite of the expected value, so a false result proves that the switch
  // was stored.
  EXPECT_FALSE(global->GetSwitchValue("conference_test_switch_b", true));
  EXPECT_TRUE(global->GetSwitchValue("conference_test_switch_c", false));
  EXPECT_FALSE(config_->GetSwitchValue("conference_test_switch_a", false));
  // The process configuration outlives this test, so the two switches turned on are turned off
  // again.
  global->UpdateGrayConfig({{"conference_test_switch_a", false}, {"conference_test_switch_c", false}});
}

TEST_F(ConferenceClientTest, LeaveWithoutConnectionStopsLocalWorkAndFails) {
  MakeClient();
  Outcome join;
  client_->Join("dG9rZW4=", "{}", join.JoinSuccess(), join.Failure());  // connect never answers
  log_.Clear();
  Outcome leave;
  client_->Leave(leave.Success(), leave.Failure());
  ASSERT_TRUE(WaitFor([&] { return leave.Total() == 1; }));
  EXPECT_EQ(leave.failures, 1);
  EXPECT_EQ(leave.type, 3001);
  EXPECT_EQ(leave.message, "Conference server is not connected.");
  // No "channel.Disconnect" appears: without a connection only the monitor and the statistics are
  // stopped.
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{"monitor.Stop", "monitor.Clear",
                                                      "stats.RecordLeaveEvent user_leave", "stats.StopStats"}));
}

TEST_F(ConferenceClientTest, LeaveDisconnectsAndReportsTheChannelsAnswer) {
  MakeClient();
  Outcome join;
  JoinAndAnswer(kAnswer, &join);
  Outcome leave;
  client_->Leave(leave.Success(), leave.Failure());
  // An assertion, because disconnect_success below is filled in by that call.
  ASSERT_EQ(log_.Count("channel.Disconnect"), 1u);
  OnSdk([&] {
    channel_->disconnect_success();
    channel_->disconnect_success();  // a wrapper delivers once
  });
  ASSERT_TRUE(WaitFor([&] { return leave.Total() == 1; }));
  // Lets a second delivery, if there were one, reach the outcome before the final count.
  Flush();
  EXPECT_EQ(leave.successes, 1);
  EXPECT_EQ(leave.Total(), 1);
}

TEST_F(ConferenceClientTest, LeaveWithoutCallbacksDisablesEventsFirst) {
  MakeClient();
  Outcome join;
  JoinAndAnswer(kAnswer, &join);
  log_.Clear();
  client_->Leave();
  // Events are switched off before the disconnect, so the order of these two entries is the point
  // of the test.
  EXPECT_EQ(log_.Matching({"channel."}),
            (std::vector<std::string>{"channel.DisableEventCallback", "channel.Disconnect"}));
}

}  // namespace
}  // namespace zuv::conference
