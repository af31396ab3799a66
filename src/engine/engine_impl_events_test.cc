// Join and rejoin outcomes, server events, status synchronisation, audio
// groups, device events and forwarded events, over recording fakes.
#include <gtest/gtest.h>

#include <json/json.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "src/api/engine_error_code.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_internal.h"
#include "src/engine/engine_impl_test_fakes.h"
#include "src/logging/log_manager.h"

namespace vela::rtc {
namespace {

class EngineEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(nullptr); }
  void Make(const char* extras) {
    engine_ = fakes_.Create(extras);
    fakes_.recorder->Clear();
  }
  void TearDown() override {
    if (engine_)
      fakes_.Destroy(engine_);
  }
  Recorder& rec() { return *fakes_.recorder; }
  // Waits until the dispatcher has delivered everything posted so far.
  void Drain() {
    auto dispatcher = engine_->dispatcher();
    for (int i = 0; i < 300 && dispatcher && dispatcher->PendingCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::shared_ptr<zuv::conference::ConferenceRoomInfo> Room() {
    auto info = std::make_shared<zuv::conference::ConferenceRoomInfo>("conf-1");
    info->id = "conf-1";
    info->self_participant = MakeParticipant("pid-me", "me");
    return info;
  }
  EngineFakes fakes_;
  std::shared_ptr<RtcEngineImpl> engine_;
};

// ---- Join and rejoin outcomes ---------------------------------------------------

TEST_F(EngineEventsTest, JoinSuccessFillsTheSessionAndReportsInOrder) {
  engine_->set_session_ids("app", "chan", "", "");
  engine_->set_room_state(1);
  engine_->set_join_start_ms(EngineNowMs() - 50);
  auto info = Room();
  info->time_left = 300;
  info->group_ids = {"g1", "g2"};
  info->AddOrGetParticipant(MakeParticipant("pid-me", "me"));     // the local user: skipped
  info->AddOrGetParticipant(MakeParticipant("pid-x", "me"));      // same user id: skipped
  info->AddOrGetParticipant(MakeParticipant("pid-empty", ""));    // empty user id: skipped
  info->AddOrGetParticipant(MakeParticipant("pid-a", "alice"));
  engine_->handleWhenJoinSuccess(info);
  EXPECT_EQ(engine_->GetRoomState(), 2);
  EXPECT_EQ(engine_->user_id(), "me");
  EXPECT_EQ(engine_->participant_id(), "pid-me");
  EXPECT_EQ(engine_->room_id(), "conf-1");
  ASSERT_TRUE(rec().WaitFor("cb:OnChannelRemainingTimeNotify"));
  Drain();
  EXPECT_TRUE(rec().Has("subtitle:ids conf-1 me pid-me"));
  EXPECT_TRUE(rec().Has("rtm:agent_user me"));
  EXPECT_TRUE(rec().Has("stats:join me pid-me conf-1"));
  EXPECT_TRUE(rec().Has("net:connected"));
  EXPECT_TRUE(rec().Has("priv:local me pid-me ME"));
  EXPECT_TRUE(rec().Has("video:HandlePublishWhenJoined"));
  EXPECT_TRUE(rec().Has("dns:refresh"));
  EXPECT_EQ(rec().Count("cb:OnRemoteUserOnLineNotify"), 1);
  EXPECT_TRUE(rec().Has("cb:OnRemoteUserOnLineNotify alice"));
  const int result = rec().IndexOf("cb:OnJoinChannelResult 0 chan me");
  const int groups = rec().IndexOf("cb:OnListAllAudioGroups [g1,g2]");
  const int remaining = rec().IndexOf("cb:OnChannelRemainingTimeNotify 300");
  ASSERT_GE(result, 0);
  EXPECT_GT(groups, result);
  EXPECT_GT(remaining, groups);
  // The join detail event parses and carries the times as numbers.
  auto events = rec().With("stats:event ");
  ASSERT_EQ(events.size(), 1u);
  Json::Value event;
  ASSERT_TRUE(ParseJsonObject(events[0].substr(12), &event));
  EXPECT_EQ(event["event"].asString(), "join_detail");
  EXPECT_TRUE(event["congslb"].isIntegral());
  EXPECT_EQ(event["date"], event["finish"]);
}

TEST_F(EngineEventsTest, JoinSuccessWithoutRemainingTimeAndMixedStreams) {
  auto info = Room();
  info->time_left = 0;
  auto common = std::make_shared<FakeRemoteStream>("s-common", "mcu", 1, 1,
                                                   zuv::base::StreamAttributes{{"view", "common-view"}});
  auto plain_mcu = std::make_shared<FakeRemoteStream>("s-mcu", "mcu", 1, 1);
  auto live = std::make_shared<FakeRemoteStream>("s-live", "mcu_live", 1, 1);
  info->AddRemoteStream(common);
  info->AddRemoteStream(plain_mcu);
  info->AddRemoteStream(live);
  engine_->handleWhenJoinSuccess(info);
  engine_->remote_manager()->Flush();
  ASSERT_TRUE(rec().WaitFor("cb:OnJoinChannelResult"));
  Drain();
  EXPECT_EQ(rec().Count("cb:OnChannelRemainingTimeNotify"), 0);
  // The common stream: relay and view, no remote-stream handling.
  EXPECT_TRUE(rec().Has("relay:new s-common [] -1"));
  EXPECT_TRUE(rec().Has("relay:observe s-common"));
  EXPECT_TRUE(rec().Has("group:view common-view s-common"));
  EXPECT_TRUE(rec().Has("publish:SubscribeAllRemoteAudioStreams 1"));
  // "mcu" without "-common": only the private interface sees it.
  EXPECT_FALSE(engine_->has_stream_relay("s-mcu"));
  EXPECT_TRUE(rec().Has("priv:mcu s-mcu"));
  // "mcu_live": handled as a stream and handed to the private interface.
  EXPECT_TRUE(engine_->has_stream_relay("s-live"));
  EXPECT_TRUE(rec().Has("priv:mcu s-live"));
  EXPECT_TRUE(rec().Has("priv:mcu s-common"));
  // A second join success reuses the relay and only registers it again.
  rec().Clear();
  engine_->handleWhenJoinSuccess(info);
  ASSERT_TRUE(rec().WaitFor("cb:OnJoinChannelResult"));
  EXPECT_EQ(rec().Count("relay:new s-common"), 0);
  EXPECT_EQ(rec().Count("relay:observe s-common"), 1);
}

TEST_F(EngineEventsTest, JoinFailureTable) {
  struct Case {
    int state;
    bool report;
    bool net_failed;
  } cases[] = {{1, true, true}, {0, false, false}, {2, false, false}};
  for (const auto& c : cases) {
    rec().Clear();
    engine_->set_room_state(c.state);
    engine_->handleWhenJoinFailed(0x1030203, R"(bad "quote")", c.report);
    ASSERT_TRUE(rec().WaitFor("cb:OnOccurError"));
    EXPECT_EQ(engine_->GetRoomState(), 0);
    EXPECT_EQ(rec().Has("net:join_failed"), c.net_failed);
    EXPECT_TRUE(rec().Has("priv:keep_log"));
    EXPECT_TRUE(rec().Has("cb:OnJoinChannelResult 16974339  "));
    EXPECT_TRUE(rec().Has(R"(cb:OnOccurError 16974338 bad "quote")"));
    auto events = rec().With("stats:event ");
    EXPECT_EQ(events.size(), c.report ? 1u : 0u);
    if (!events.empty()) {
      Json::Value event;
      ASSERT_TRUE(ParseJsonObject(events[0].substr(12), &event)) << events[0];
      EXPECT_EQ(event["event"].asString(), "join_failure");
      EXPECT_EQ(event["reason"].asString(), R"(bad "quote")");
      EXPECT_EQ(event["code"].asInt(), 0x1030203);
    }
  }
}

TEST_F(EngineEventsTest, ProbeKeepsRunningAfterOutcomesOnlyWithBothSwitches) {
  engine_->ParseConfig(R"({"arcrtcConfig":{"netDetEnable":true,"netDetFullrange":true,"netDetHosts":"127.0.0.1"}})");
  engine_->StartPing("a", "c", "u");
  engine_->handleWhenJoinFailed(1, "x", false);
  EXPECT_TRUE(engine_->has_ping_probe());
  engine_->ParseConfig(R"({"arcrtcConfig":{"netDetFullrange":false}})");
  engine_->handleWhenJoinFailed(1, "x", false);
  EXPECT_FALSE(engine_->has_ping_probe());
}

TEST_F(EngineEventsTest, RejoinOutcomes) {
  engine_->set_room_state(1);
  engine_->handleWhenRejoinSuccess();
  EXPECT_EQ(engine_->GetRoomState(), 2);
  EXPECT_TRUE(rec().Has("rtm:rejoin_success"));
  EXPECT_EQ(rec().Count("stats:event {\"logCatgory\":\"room_stats\",\"module\":\"conference\",\"event\":\"rejoin_success\""), 1);
  // Idle: the client is dropped and the subtitle client too.
  rec().Clear();
  engine_->set_room_state(0);
  engine_->set_conference_client(fakes_.client);
  engine_->handleWhenRejoinFailed(7, "gone");
  EXPECT_EQ(engine_->conference_client(), nullptr);
  EXPECT_TRUE(rec().Has("subtitle:drop_ds"));
  ASSERT_TRUE(rec().WaitFor("cb:OnOccurError"));
  EXPECT_LT(rec().IndexOf("cb:OnBye 4"), rec().IndexOf("cb:OnOccurError 16974338 gone"));
  EXPECT_EQ(rec().Count("stats:event {\"logCatgory\":\"room_stats\",\"module\":\"conference\",\"event\":\"rejoin_failure\""), 1);
}

TEST_F(EngineEventsTest, DetailedStreamObserverReachesTracksAndRelays) {
  auto stream = std::make_shared<FakeRemoteStream>("s1", "pid-a", 1, 1);
  engine_->HandleWhenStreamAdd(stream);
  engine_->EnableDetailedStreamObserver(true);
  EXPECT_TRUE(rec().Has("video:detailed 1 1"));
  EXPECT_TRUE(rec().Has("video:detailed 2 1"));
  EXPECT_TRUE(rec().Has("relay:detailed s1 1"));
  // New relays copy the flag.
  engine_->HandleWhenStreamAdd(std::make_shared<FakeRemoteStream>("s2", "pid-a", 1, 1));
  EXPECT_EQ(rec().Count("relay:detailed s2 1"), 1);
}

// ---- Server events ----------------------------------------------------------------

TEST_F(EngineEventsTest, ServerDisconnectReasons) {
  struct Case {
    int reason;
    int bye;  // -1: none
    bool leaves;
  } cases[] = {{1, 1, true}, {4, 3, true}, {3, 4, true}, {2, -1, false}, {5, -1, true}, {0, -1, true}};
  for (const auto& c : cases) {
    rec().Clear();
    engine_->set_room_state(2);
    engine_->OnServerDisconnected(c.reason);
    Drain();
    EXPECT_EQ(rec().Count("cb:OnBye"), c.bye < 0 ? 0 : 1) << c.reason;
    if (c.bye >= 0) {
      EXPECT_TRUE(rec().Has(Line("cb:OnBye", c.bye))) << c.reason;
    }
    // The internal leave sets the room idle.
    EXPECT_EQ(engine_->GetRoomState() == 0, c.leaves) << c.reason;
  }
}

TEST_F(EngineEventsTest, DeletedChannelOnlyForTheCurrentRoom) {
  engine_->handleWhenJoinSuccess(Room());
  engine_->set_room_state(0);
  rec().Clear();
  engine_->OnServerDeletedChannel("conf-10");
  engine_->OnServerDeletedChannel("conf-");
  Drain();
  EXPECT_EQ(rec().Count("cb:OnBye"), 0);
  // The current room while idle: the bye, no leave.
  engine_->OnServerDeletedChannel("conf-1");
  ASSERT_TRUE(rec().WaitFor("cb:OnBye 2"));
}

TEST_F(EngineEventsTest, HeartbeatsAndFailoverGoToTheNetworkTracker) {
  engine_->OnSignalHeartbeatTimeout();
  engine_->OnSignalHeartbeatAlive();
  engine_->OnServerFailover(3);
  EXPECT_EQ(rec().Lines(), (std::vector<std::string>{"net:heartbeat_lost", "net:heartbeat_back"}));
}

TEST_F(EngineEventsTest, ServerRejoinTellsMessagingFirst) {
  engine_->OnServerMigration("move", {});
  engine_->OnServerMigration("again");
  EXPECT_EQ(rec().Count("rtm:rejoin"), 2);
  EXPECT_TRUE(rec().Has("rtm:rejoin"));
}

TEST(EngineLowFreqLoopTest, RefreshesTheTokenAndEndsWithTheEngine) {
  EngineFakes fakes;
  fakes.options.low_freq_loop_ms = 20;
  auto engine = fakes.Create(nullptr);
  ASSERT_TRUE(fakes.recorder->WaitFor("stats:refresh", 3));
  // Each completion stored the token the next run passes on.
  auto runs = fakes.recorder->With("stats:refresh");
  EXPECT_EQ(runs[0], "stats:refresh []");
  EXPECT_EQ(runs[1], "stats:refresh [+]");
  std::weak_ptr<RtcEngineImpl> weak = engine;
  fakes.Destroy(engine);
  EXPECT_TRUE(weak.expired());
  int after = fakes.recorder->Count("stats:refresh");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fakes.recorder->Count("stats:refresh"), after);
}

TEST_F(EngineEventsTest, MvxEventsFanOutAndScreenShareErrors) {
  vela::media::StatsItem item("m", 1, 12009, "x", "");
  engine_->OnMvxEvent(item);
  EXPECT_EQ(rec().Lines(), (std::vector<std::string>{"stats:mvx", "net:mvx", "volume:mvx", "priv:mvx"}));
  // Type above 2 and a screen-share code: an error notice when the code maps.
  vela::media::StatsItem error("m", 3, 12009, "x", "");
  engine_->OnMvxEvent(error);
  int code = EngineErrorCodeFromStatsItem(12009, "x");
  if (code != -1) {
    EXPECT_TRUE(rec().WaitFor("cb:OnOccurError " + std::to_string(code)));
  }
}

// ---- Status synchronisation -----------------------------------------------------------

TEST_F(EngineEventsTest, StatusLoopSendsOnlyChangesAndRetriesFailures) {
  engine_->ParseConfig(R"({"arcrtcConfig":{"statusSyncInterval":10}})");
  engine_->set_room_state(2);
  fakes_.network->up = 1;
  fakes_.network->down = 2;
  fakes_.video->camera_active = true;
  fakes_.client->set_auto_answer(-1);
  engine_->StartStatusSyncLoop(fakes_.client);
  ASSERT_TRUE(rec().WaitFor("client:properties", 3));
  // Refused: the same text again and again.
  for (const auto& line : rec().With("client:properties"))
    EXPECT_EQ(line, R"(client:properties {"arcrtc_state_sync":"101021"})");
  EXPECT_EQ(engine_->last_sent_status_text(), "");
  fakes_.client->set_auto_answer(1);
  for (int i = 0; i < 100 && engine_->last_sent_status_text().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(engine_->last_sent_status_text(), "101021");
  int sent = rec().Count("client:properties");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(rec().Count("client:properties"), sent);
  // A change is sent once.
  fakes_.monitor->background = true;
  ASSERT_TRUE(rec().WaitFor(R"(client:properties {"arcrtc_state_sync":"101121"})"));
  // Not in a call: no sends, the loop goes on.
  engine_->set_room_state(1);
  fakes_.monitor->background = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(rec().Count(R"(client:properties {"arcrtc_state_sync":"101021"})"), sent);
}

TEST_F(EngineEventsTest, StatusLoopEndsWithTheClient) {
  engine_->ParseConfig(R"({"arcrtcConfig":{"statusSyncInterval":10}})");
  engine_->set_room_state(2);
  {
    auto client = std::make_shared<FakeConferenceClient>(fakes_.recorder);
    client->set_auto_answer(0);
    engine_->StartStatusSyncLoop(client);
    ASSERT_TRUE(rec().WaitFor("client:properties", 2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  int count = rec().Count("client:properties");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(rec().Count("client:properties"), count);
}

TEST_F(EngineEventsTest, RemoteStatusTextsTable) {
  struct Step {
    const char* user;
    const char* sdk_type;  // null: none sent
    const char* text;
    std::vector<std::string> callbacks;
  } steps[] = {
      // First text: every position reported; microphone '0' posts nothing.
      {"u1", nullptr, "101033",
       {"cb:OnUserWillBecomeActive u1", "cb:OnUserVideoEnabled u1 1", "cb:OnNetworkQualityChanged u1 3 3"}},
      // Identical text: nothing.
      {"u1", nullptr, "101033", {}},
      // Microphone 1 then 0, background 1.
      {"u1", nullptr, "111133", {"cb:OnUserWillResignActive u1", "cb:OnUserAudioInterruptedBegin u1"}},
      {"u1", nullptr, "101133", {"cb:OnUserAudioInterruptedEnded u1"}},
      // Network digits change.
      {"u1", nullptr, "101112", {"cb:OnNetworkQualityChanged u1 2 1"}},
      // Web client: 6 and 5 are 2 and 1; a digit out of 0 to 6 is 3.
      {"w", "2", "100065", {"cb:OnUserWillBecomeActive w", "cb:OnUserVideoEnabled w 0", "cb:OnNetworkQualityChanged w 1 2"}},
      {"w", nullptr, "10009x", {"cb:OnNetworkQualityChanged w 3 3"}},
      // Short and long texts of another participant never fail.
      {"s", nullptr, "1", {}},
      {"s", nullptr, "11", {}},
      {"s2", nullptr, "10", {}},
      {"s3", nullptr, "1110333333333333", {"cb:OnUserWillBecomeActive s3", "cb:OnUserAudioInterruptedBegin s3",
                                           "cb:OnUserVideoEnabled s3 1", "cb:OnNetworkQualityChanged s3 3 3"}},
      {"e", nullptr, "", {}},
      {"e", nullptr, "101033", {}},
  };
  for (const auto& step : steps) {
    rec().Clear();
    std::map<std::string, std::string> properties{{"arcrtc_state_sync", step.text}};
    if (step.sdk_type)
      properties["SdkType"] = step.sdk_type;
    engine_->OnParticipantPropertiesUpdated(step.user, properties);
    Drain();
    EXPECT_EQ(rec().With("cb:"), step.callbacks) << step.user << " " << step.text;
  }
}

TEST_F(EngineEventsTest, SubscribeStatusValues) {
  for (const char* value : {"0", "3", "4", "1 ", "", "-1"})
    engine_->OnParticipantPropertiesUpdated("u", {{"sub_audio_status", value}});
  Drain();
  EXPECT_EQ(rec().With("cb:"), (std::vector<std::string>{"cb:OnRemoteUserAudioSubscribeStateChanged u 0",
                                                          "cb:OnRemoteUserAudioSubscribeStateChanged u 3"}));
}

// ---- Audio groups ------------------------------------------------------------------------

TEST_F(EngineEventsTest, GroupOperationsValidateIds) {
  struct Case {
    const char* op;
    const char* id;
    int expected;
  } cases[] = {
      {"join", "g1", 5},        {"join", "@Hall@", -1}, {"join", "", -1},   {"join", "a#b", -1},
      {"join", "a.b", -1},      {"leave", "g1", 6},     {"leave", "@Hall@", -1}, {"dismiss", "g1", 7},
      {"mix", "@Hall@", 0},     {"mix", "g1", 0},       {"mix", "", -1},    {"switch", "@Hall@", 0},
      {"switch", "bad id", -1}, {"name", "@Hall@", -1}, {"name", "g1", 8},
  };
  for (const auto& c : cases) {
    String id(c.id);
    int result = 0;
    std::string op = c.op;
    if (op == "join")
      result = engine_->JoinGroup(id, String("data"));
    else if (op == "leave")
      result = engine_->LeaveGroup(id);
    else if (op == "dismiss")
      result = engine_->DismissGroup(id);
    else if (op == "mix")
      result = engine_->MixAudioToGroup(true, id);
    else if (op == "switch")
      result = engine_->SwitchSubscriptionToGroup(id);
    else
      result = engine_->SetGroupName(id, String("n"));
    EXPECT_EQ(result, c.expected) << c.op << " [" << c.id << "]";
  }
  EXPECT_EQ(engine_->JoinGroup(String(std::string(65, 'g').c_str()), String("")), -1);
  EXPECT_EQ(engine_->JoinGroup(String(std::string(64, 'g').c_str()), String("")), 5);
  fakes_.group->mix_result = false;
  EXPECT_EQ(engine_->MixAudioToGroup(false, String("g1")), -1);
  // An empty id switches to the channel's mixed audio.
  rec().Clear();
  EXPECT_EQ(engine_->SwitchSubscriptionToGroup(String("")), 0);
  EXPECT_EQ(rec().Lines(),
            (std::vector<std::string>{"publish:SubscribeAllRemoteAudioStreamsInternal 0 @@channel_audio@@"}));
}

TEST_F(EngineEventsTest, GroupNameIsCutWholeCharacters) {
  std::string name(63, 'n');
  name += "\xE4\xB8\xAD";  // a three-byte character starting at byte 64
  name += "123456";
  ASSERT_EQ(name.size(), 72u);
  engine_->SetGroupName(String("g1"), String(name.c_str()));
  EXPECT_TRUE(rec().Has("group:name g1 [" + std::string(63, 'n') + "]"));
}

// Group change records as the conference client hands them to its observers.
std::shared_ptr<zuv::conference::GroupChangeLog> GroupChangeRecord(
    int32_t type,
    const std::string& id,
    int32_t action,
    const std::vector<std::pair<std::string, std::string>>& members = {},
    const std::unordered_map<std::string, std::string>& properties = {}) {
  auto change = std::make_shared<zuv::conference::GroupChangeLog>();
  change->type = type;
  change->id = id;
  change->update_opt = std::make_shared<zuv::conference::GroupUpdateOpt>();
  change->update_opt->update_action = action;
  for (const auto& [uid, data] : members) {
    auto member = std::make_shared<zuv::conference::GroupParticipant>();
    member->uid = uid;
    member->pid = "pid-" + uid;
    member->user_data = data;
    change->update_opt->participants.push_back(member);
  }
  change->update_opt->properties = properties;
  return change;
}

std::shared_ptr<zuv::conference::GroupListChangeLog> GroupListChangeRecord(int32_t type,
                                                                           int32_t action,
                                                                           const std::string& id) {
  auto change = std::make_shared<zuv::conference::GroupListChangeLog>();
  change->type = type;
  change->update_opt = std::make_shared<zuv::conference::GroupListUpdateOpt>();
  change->update_opt->update_action = action;
  change->update_opt->id = id;
  return change;
}

TEST_F(EngineEventsTest, GroupNoticesAndHallMembers) {
  using namespace zuv::conference;
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kWarning);
  // The conference client reaches the engine through its observer interface.
  ConferenceClientObserver* observer = engine_.get();
  engine_->handleWhenJoinSuccess(Room());
  engine_->handleWhenParticipantJoined(MakeParticipant("pid-a", "alice"));
  engine_->handleWhenParticipantJoined(MakeParticipant("pid-b", "bob"));
  Drain();
  rec().Clear();
  observer->OnGroupChange(GroupChangeRecord(kGroupChangeUpdate, "g1", kGroupActionAddParticipants,
                                            {{"alice", "hi"}}));
  ASSERT_TRUE(rec().WaitFor("cb:OnAudioGroupHallMembers"));
  Drain();
  EXPECT_TRUE(rec().Has("group:members 1 g1 [alice]")) << ::testing::PrintToString(rec().Lines());
  EXPECT_EQ(rec().With("cb:"), (std::vector<std::string>{"cb:OnAudioGroupMemberUpdate 1 g1 [alice/hi]",
                                                          "cb:OnAudioGroupHallMembers [bob,me]"}));
  // Members left that removes nobody: nothing; name set and removed; a
  // properties change without a name: nothing.
  rec().Clear();
  observer->OnGroupChange(GroupChangeRecord(kGroupChangeUpdate, "g1", kGroupActionRemoveParticipants,
                                            {{"carol", ""}}));
  observer->OnGroupChange(GroupChangeRecord(kGroupChangeUpdate, "g1", kGroupActionSetProperties, {},
                                            {{"name", "Team"}, {"topic", "x"}}));
  observer->OnGroupChange(GroupChangeRecord(kGroupChangeUpdate, "g1", kGroupActionRemoveProperties, {},
                                            {{"name", ""}}));
  observer->OnGroupChange(GroupChangeRecord(kGroupChangeUpdate, "g1", kGroupActionSetProperties, {},
                                            {{"topic", "y"}}));
  // Other change types, missing update records and null records are ignored;
  // the diagnostics go to the log.
  observer->OnGroupChange(GroupChangeRecord(kGroupChangeReplace, "g1", kGroupActionAddParticipants,
                                            {{"bob", ""}}));
  auto no_update = GroupChangeRecord(kGroupChangeUpdate, "g1", kGroupActionAddParticipants);
  no_update->update_opt.reset();
  observer->OnGroupChange(no_update);
  observer->OnGroupChange(nullptr);
  auto list_without_item = GroupListChangeRecord(kGroupChangeUpdate, kGroupListActionAdd, "g2");
  list_without_item->update_opt.reset();
  observer->OnGroupListChange(list_without_item);
  observer->OnGroupListChange(GroupListChangeRecord(kGroupChangeReplace, kGroupListActionAdd, "g2"));
  observer->OnGroupListChange(nullptr);
  Drain();
  EXPECT_EQ(rec().With("cb:"),
            (std::vector<std::string>{"cb:OnGroupNameChanged g1 [Team]", "cb:OnGroupNameChanged g1 []"}));
  EXPECT_EQ(rec().Count("group:list"), 0);
  EXPECT_EQ(sink.LinesContaining("OnGroupChange: invalid update operation!").size(), 1u);
  EXPECT_EQ(sink.LinesContaining("OnGroupListChange: invalid update operation!!!!!!!").size(), 1u);
  EXPECT_EQ(sink.LinesContaining("OnGroupListChange: UNEXPECTED type 0!!!!!!!!!!!!!").size(), 1u);
  // An added group: the list update alone.
  rec().Clear();
  observer->OnGroupListChange(GroupListChangeRecord(kGroupChangeUpdate, kGroupListActionAdd, "g2"));
  ASSERT_TRUE(rec().WaitFor("cb:OnAudioGroupListUpdate"));
  Drain();
  EXPECT_TRUE(rec().Has("group:list 1 g2"));
  EXPECT_EQ(rec().With("cb:"), (std::vector<std::string>{"cb:OnAudioGroupListUpdate 1 g2"}));
  // A removed group: list update, then the hall.
  rec().Clear();
  observer->OnGroupListChange(GroupListChangeRecord(kGroupChangeUpdate, kGroupListActionDelete, "g1"));
  ASSERT_TRUE(rec().WaitFor("cb:OnAudioGroupHallMembers"));
  Drain();
  EXPECT_TRUE(rec().Has("group:list 0 g1"));
  EXPECT_EQ(rec().With("cb:"), (std::vector<std::string>{"cb:OnAudioGroupListUpdate -1 g1",
                                                          "cb:OnAudioGroupHallMembers [alice,bob,me]"}));
  EXPECT_EQ(engine_->GetCurrentGroupName().c_str(), std::string());
}

// ---- Device and forwarded events -------------------------------------------------------------

TEST_F(EngineEventsTest, DeviceMonitorReports) {
  DeviceHardwareInfo info;
  info.os_name = "Debian";
  engine_->OnHardwareInfoReady(info);
  engine_->OnNetworkTypeChanged(3, true);
  engine_->OnBackgroundStateChanged(true);
  engine_->OnNetworkRssiChanged(-50, 100);
  for (int state = 0; state <= 4; ++state)
    engine_->OnSystemCallStateChange(state);
  EXPECT_EQ(rec().Lines(),
            (std::vector<std::string>{"stats:hardware Debian", "subtitle:os Debian", "stats:network_type 3 1",
                                      "net:type 3 1", "stats:background 1", "stats:rssi -50 100",
                                      "publish:RestartRecording", "publish:RestartPlayout"}));
}

TEST_F(EngineEventsTest, AudioDeviceReportsWithNullIds) {
  engine_->OnAudioDeviceStateChanged(nullptr, 1, 2);
  engine_->OnAudioDefaultDeviceChanged(nullptr, 1);
  engine_->OnAudioDeviceException(nullptr, 0, nullptr);
  engine_->OnAudioDeviceApiCalledExecuted(3, "api", "res");
  engine_->OnRecordingDeviceAudioLevel(9);
  engine_->OnAudioDeviceValue(1, 40);
  engine_->OnAudioPlayEnded(2);
  ASSERT_TRUE(rec().WaitFor("cb:OnAudioPlayoutEnded"));
  Drain();
  EXPECT_TRUE(rec().Has("cb:OnAudioDeviceStateChanged [] 1 2"));
  EXPECT_TRUE(rec().Has("priv:default_device 1 []"));
  EXPECT_TRUE(rec().Has("priv:device_exception 0 [] "));
  EXPECT_TRUE(rec().Has("cb:OnApiCalledExecuted 3 api res"));
  EXPECT_TRUE(rec().Has("cb:OnRecordingDeviceAudioLevel 9"));
  EXPECT_TRUE(rec().Has("priv:audio_value 1 40"));
  EXPECT_LT(rec().IndexOf("priv:audio_value 6 2"), rec().IndexOf("cb:OnAudioPlayoutEnded"));
}

TEST_F(EngineEventsTest, ForwardedConferenceAndDataSyncEvents) {
  engine_->OnRemoteControlStarted("a", "b");
  engine_->OnRemoteControlStopped("a", "b");
  engine_->OnRemoteControlLocalCandidateUpdated("cand");
  engine_->OnChannelBroadcastMessage("k", {1, 2, 3});
  engine_->OnMouseCursorStarted("s");
  engine_->OnMouseCursorStopped("s");
  engine_->OnMessageReceived("m", "f", "t");
  engine_->OnDataSyncSessionCreate(101, "rtm", "");
  engine_->OnDataSyncSessionCreate(2, "sub", "x");
  engine_->OnDataSyncSessionCreate(7, "other", "");
  engine_->OnDataSyncSessionClose(101, "rtm", "");
  engine_->OnDataSyncSessionClose(2, "sub", "");
  EXPECT_EQ(rec().Lines(),
            (std::vector<std::string>{"priv:rc_started a b", "priv:rc_stopped", "priv:rc_cand cand",
                                      "priv:broadcast k 3", "priv:cursor_started s", "priv:cursor_stopped s",
                                      "rtm:session_create 101 rtm", "subtitle:create sub",
                                      "rtm:session_close 101 rtm", "subtitle:close sub"}));
  EXPECT_EQ(engine_->EnableAudioVolumeIndication(200, 3, 1), 3);
  EXPECT_EQ(engine_->GetAudioMixingManager(), nullptr);
  EXPECT_EQ(engine_->GetReservedManager(), nullptr);
}

TEST_F(EngineEventsTest, LeaveSuccessReportsToTheApplication) {
  engine_->handleWhenLeaveSuccess("chan", "join-1");
  EXPECT_TRUE(rec().WaitFor("cb:OnLeaveChannelResult 0"));
}

// The join starts only what the configuration's "autoStart" says; the
// application's EnableVideoDump asks for a dump of its own; both into the
// debug folder beside the session folders, which is made for them.
TEST_F(EngineEventsTest, VideoDumpStartsByJoinAndByApplicationAreDistinct) {
  char root_template[] = "/tmp/vela_dump_root_XXXXXX";
  ASSERT_NE(mkdtemp(root_template), nullptr);
  const std::string root = root_template;
  ASSERT_EQ(SetLogDirPath(root.c_str()), 0);
  const std::string folder = root + "/velartc/debug/";
  struct Case {
    const char* name;
    std::function<void(RtcEngineImpl&)> act;
    std::vector<std::string> dump_lines;
  } cases[] = {
      {"application enables", [](RtcEngineImpl& e) { e.EnableVideoDump(true); }, {"video:requested_dump " + folder}},
      {"application disables", [](RtcEngineImpl& e) { e.EnableVideoDump(false); }, {"video:stop_dump"}},
      {"join", [this](RtcEngineImpl& e) { e.handleWhenJoinSuccess(Room()); }, {"video:dump " + folder}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec().Clear();
    std::filesystem::remove_all(root + "/velartc");
    c.act(*engine_);
    Drain();
    std::vector<std::string> dumps;
    for (const std::string& line : rec().With("video:"))
      if (line.find("dump") != std::string::npos)
        dumps.push_back(line);
    EXPECT_EQ(dumps, c.dump_lines);
    if (c.dump_lines[0] != "video:stop_dump") {
      EXPECT_TRUE(std::filesystem::is_directory(folder));
    }
  }
  std::filesystem::remove_all(root);
}

TEST_F(EngineEventsTest, ReleaseUndoesHooksAndStopsComponentsInOrder) {
  fakes_.Destroy(engine_);
  auto lines = rec().Lines();
  const char* order[] = {"subtitle:drop_ds", "publish:StopDevices", "publish:SetExternalAudioSource",
                         "video:RegisterVideoFrameObserver", "video:SetExternalVideoSource 0 1",
                         "video:SetExternalVideoSource 0 2", "video:Uninit", "group:reset",
                         "publish:ReleaseAudioHandles", "volume:stop", "monitor:Uninit", "video:stop_dump"};
  int previous = -1;
  for (const char* line : order) {
    int at = rec().IndexOf(line);
    ASSERT_GE(at, 0) << line;
    EXPECT_GT(at, previous) << line;
    previous = at;
  }
}

TEST_F(EngineEventsTest, CallbacksAfterReleaseAreNotDelivered) {
  auto dispatcher = engine_->dispatcher();
  engine_->Shutdown();
  dispatcher->OnBye(RTC_FROM_HERE, RtcEngineOnByeType(1));
  // Late events find the components cleared and do nothing.
  engine_->OnServerDisconnected(1);
  engine_->OnAudioPlayEnded(1);
  engine_->OnParticipantLeft("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rec().Count("cb:"), 0);
  engine_->ResetSelfHandle();
  engine_.reset();
}

}  // namespace
}  // namespace vela::rtc
