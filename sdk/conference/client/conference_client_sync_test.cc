// Synchronisation: OnSync with the group version checks, migration, the
// participants-and-streams snapshot turned into events, the network-state
// query, and departures reported by the application server.
#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/conference_client_sync_test_util.h"
#include "sdk/conference/client/participant_tracker.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {
namespace {

using test::CallLog;
using test::Outcome;
using test::SyncClientTestBase;
using test::Tree;

// A client that records the events the snapshot synthesizes and the
// clean-ups of timed-out participants.
class RecordingClient : public ConferenceClientImpl {
 public:
  RecordingClient(CallLog* log, ConferenceClientServices services, MvxConfigPtr config)
      : ConferenceClientImpl({}, nullptr, std::move(config), nullptr, std::move(services)), log_(log) {}
  void OnUserJoined(sio::message::ptr m) override { log_->Add("event.OnUserJoined " + SioMessageToString(m)); }
  void OnUserLeft(sio::message::ptr m) override { log_->Add("event.OnUserLeft " + SioMessageToString(m)); }
  void OnStreamAdded(sio::message::ptr m) override {
    log_->Add("event.OnStreamAdded " + SioText(SioMember(m, "data"), "id") + " ts:" + std::to_string(SioInt(m, "ts")));
  }
  void OnStreamRemoved(sio::message::ptr m) override { log_->Add("event.OnStreamRemoved " + SioMessageToString(m)); }
  void CleanupOnUserLeft(const std::string& pid, bool notify) override {
    log_->Add("event.CleanupOnUserLeft " + pid + " " + std::to_string(notify));
  }

 private:
  CallLog* log_;
};

constexpr char kRoomAnswer[] = R"({"id":"me","user":"u-me","role":"presenter",
  "room":{"id":"room-1","participants_ver":3,"streams_ver":4,"group_list_ver":2,"group_list":["G1","G2"],
    "properties":{"confProtocolVersion":"2"},
    "participants":[{"id":"me","user":"u-me","role":"presenter"},{"id":"A","user":"u-a","role":"viewer"},
                    {"id":"B","user":"u-b","role":"viewer"}],
    "streams":[
      {"id":"b1","type":"forward","ver":3,"media":{"audio":{"format":{"codec":"opus"}}},"info":{"owner":"B"}},
      {"id":"b2","type":"forward","ver":1,"media":{"audio":{"format":{"codec":"opus"}}},"info":{"owner":"B"}},
      {"id":"bscreen","type":"forward","ver":1,"media":{"video":{"format":{"codec":"vp8"},"source":"screen-cast"}},
       "info":{"owner":"B"}}]}})";

class ConferenceClientSyncTest : public SyncClientTestBase {
 protected:
  // A recording client, joined with kRoomAnswer.
  void MakeRecordingClient(ConferenceClientServices services) {
    OnSdk([&] { recording_ = std::make_shared<RecordingClient>(&log_, std::move(services), config_); });
    client_ = recording_;
    client_->AddObserver(observer_);
    Outcome outcome;
    JoinWithSettings(kRoomAnswer, &outcome);
    ASSERT_EQ(outcome.successes, 1);
    log_.Clear();
  }
  std::shared_ptr<RecordingClient> recording_;
};

TEST_F(ConferenceClientSyncTest, SyncComparesGroupVersionsAndHandsTheRestToTheProtector) {
  WithConfig([](vela::media::MvxConfig& c) { c.audiogroup_config_.enable = true; });
  MakeRichClient();
  OnSdk([&] { client_->OnSync(Tree(R"({"participants_ver":9})")); });  // no protector yet
  EXPECT_TRUE(log_.Matching({"protector."}).empty());
  Outcome outcome;
  JoinAndAnswer(kRoomAnswer, &outcome);
  OnSdk([&] { client_->OnGroupChange(std::make_shared<GroupChangeLog>(GroupChangeLog{1, 3, "G1", nullptr, nullptr, ""}), false); });
  log_.Clear();
  struct Case {
    const char* json;
    const char* group_request;  // empty: none
  } cases[] = {
      {R"({"participants_ver":5,"streams_ver":6,"group_list_ver":3})", "protector.DoSyncData 3 2 '' 10"},
      {R"({"participants_ver":5,"streams_ver":6,"group_list_ver":1})", "protector.DoSyncData 3 2 '' 10"},
      {R"({"group_list_ver":2,"group_ver":[{"id":"G1","ver":4},{"id":"G2","ver":0},{"id":"X","ver":9}]})",
       "protector.DoSyncDataByIds 4 G1:1 10"},
      {R"({"group_list_ver":2,"group_ver":[{"id":"G1","ver":4},{"id":"G1","ver":1},{"ver":3},7]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    log_.Clear();
    sio::message::ptr tree = Tree(c.json);
    OnSdk([&] { client_->OnSync(tree); });
    std::vector<std::string> expected;
    if (*c.group_request) expected.push_back(c.group_request);
    const auto sync = log_.Matching({"protector.DoSync "});
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(log_.Matching({"protector.DoSyncData"}), expected);
  }
  log_.Clear();
  OnSdk([&] { client_->OnSync(Tree(R"({"participants_ver":5,"streams_ver":6})")); });
  EXPECT_EQ(log_.Matching({"protector.DoSync "}).front().rfind("protector.DoSync 5 6 [", 0), 0u);
}

TEST_F(ConferenceClientSyncTest, MigrateIsRefusedUnlessEnabledAndCarried) {
  MakeJoinedClient();
  Outcome refused;
  client_->Migrate("t", refused.Success(), refused.Failure());
  ASSERT_TRUE(WaitFor([&] { return refused.Total() == 1; }));
  EXPECT_EQ(refused.type, 3004);
  EXPECT_EQ(refused.message, "Not supported");
  EXPECT_EQ(log_.Count("channel.Migrate"), 0u);

  client_->DestroyClient();
  client_.reset();
  config_->UpdateGrayConfig("support_signaling_migration", true);
  MakeJoinedClient(kMinimalJoinAnswer, /*supports_requests=*/false);
  Outcome uncarried;
  client_->Migrate("t", uncarried.Success(), uncarried.Failure());
  ASSERT_TRUE(WaitFor([&] { return uncarried.Total() == 1; }));
  EXPECT_EQ(uncarried.type, 3004);
  EXPECT_EQ(uncarried.message, "unsupported operation");
}

TEST_F(ConferenceClientSyncTest, MigrateSuccessMarksTheChannelConnectedAndSyncs) {
  config_->UpdateGrayConfig("support_signaling_migration", true);
  MakeJoinedClient();
  OnSdk([&] { client_->OnServerDisconnected("x"); });
  ASSERT_FALSE(client_->signaling_channel_connected());
  Outcome outcome;
  client_->Migrate("{raw}", outcome.Success(), outcome.Failure());
  Flush();
  ASSERT_EQ(log_.Count("channel.Migrate e3Jhd30="), 1u);  // encoded, not passed raw
  OnSdk([&] { request_channel_->last_answer(Tree(R"({"participants_ver":8,"streams_ver":9})")); });
  ASSERT_TRUE(WaitFor([&] { return outcome.successes == 1; }));
  EXPECT_TRUE(client_->signaling_channel_connected());
  EXPECT_EQ(log_.Count("protector.DoSync 8 9"), 1u);

  Outcome failed;
  client_->Migrate("dG9rZW4=", failed.Success(), failed.Failure());
  Flush();
  EXPECT_EQ(log_.Count("channel.Migrate dG9rZW4="), 1u);
  OnSdk([&] { request_channel_->last_failure(MakeException(3012, "migrate failure")); });
  ASSERT_TRUE(WaitFor([&] { return failed.Total() == 1; }));
  EXPECT_EQ(failed.message, "migrate failure");
}

TEST_F(ConferenceClientSyncTest, SnapshotSynthesizesEventsInOrder) {
  MakeRecordingClient(RichServices());
  Outcome outcome;
  client_->GetParticipantsAndStreams({"N", "A", "B", "Z"}, outcome.Success(), outcome.Failure());
  EXPECT_EQ(log_.Count("channel.GetParticipantsAndStreams N,A,B,Z"), 1u);
  sio::message::ptr snapshot = Tree(R"({"ts":77,
    "participants":[{"id":"N","user":"u-n"},{"id":"A","user":"u-a2"},{"id":"N","user":"dup"},{"user":"noid"},
                    {"id":"B"}],
    "streams":[
      {"id":"b1","ver":1,"info":{"owner":"B"}},
      {"id":"b3","ver":1,"info":{"owner":"B"}},
      {"id":"hid","ver":1,"info":{"owner":"B","attributes":{"visible":"hidden"}}},
      {"id":"n1","ver":2,"info":{"owner":"N"}},
      {"id":"bad","info":{"owner":"N"}},
      {"id":"bad2","ver":1,"info":"x"}]})");
  OnSdk([&] { request_channel_->last_answer(snapshot); });
  ASSERT_TRUE(WaitFor([&] { return outcome.successes == 1; }));
  EXPECT_EQ(log_.Matching({"event."}),
            std::vector<std::string>({
                R"(event.OnUserJoined {"data":{"id":"N","user":"u-n"}})",
                R"(event.OnUserLeft {"data":"Z"})",
                "event.OnStreamAdded n1 ts:77",
                R"(event.OnStreamRemoved {"id":"b2","ts":77})",  // bscreen is a forwarded screen share
                "event.OnStreamAdded b3 ts:77",
            }));
  OnSdk([&] {
    EXPECT_EQ(client_->stream_event_timestamps().at("b3"), 77);
    EXPECT_EQ(client_->stream_event_timestamps().count("hid"), 0u);
  });
}

TEST_F(ConferenceClientSyncTest, SnapshotWithoutListsOnlyWarnsAndTheQueryNeedsTheServer) {
  MakeRecordingClient(RichServices());
  Outcome outcome;
  client_->GetParticipantsAndStreams({"A"}, outcome.Success(), outcome.Failure());
  OnSdk([&] { request_channel_->last_answer(Tree(R"({"participants":{}})")); });
  ASSERT_TRUE(WaitFor([&] { return outcome.successes == 1; }));
  EXPECT_TRUE(log_.Matching({"event."}).empty());
  OnSdk([&] { client_->OnServerDisconnected("x"); });
  Outcome offline;
  client_->GetParticipantsAndStreams({"A"}, offline.Success(), offline.Failure());
  ASSERT_TRUE(WaitFor([&] { return offline.Total() == 1; }));
  EXPECT_EQ(offline.type, 3001);
}

TEST_F(ConferenceClientSyncTest, NetworkStateQuery) {
  MakeJoinedClient();
  std::mutex mutex;
  std::vector<std::string> states;
  auto on_states = [&](const std::vector<ParticipantNetworkState>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string text = "states:";
    for (const auto& s : list) text += " " + s.participant_id + "/" + std::to_string(s.rtt);
    states.push_back(text);
  };
  Outcome gated;
  client_->QueryParticipantsNetworkState({"a"}, on_states, gated.Failure());
  Flush();
  EXPECT_EQ(log_.Count("channel.QueryParticipantsNetworkState"), 0u);
  WithConfig([](vela::media::MvxConfig& c) { c.connection_trial_config_.enable_query_netstate = true; });
  client_->QueryParticipantsNetworkState({"a", "b"}, on_states, nullptr);
  EXPECT_EQ(log_.Count("channel.QueryParticipantsNetworkState a,b"), 1u);
  OnSdk([&] {
    request_channel_->last_answer(Tree(R"({"participants":{"a":{"timestamp":5,"loseRate":2,"rtt":30},
                                                          "b":{"timestamp":0,"rtt":1},"":{"timestamp":9}}})"));
  });
  client_->QueryParticipantsNetworkState({}, on_states, nullptr);
  OnSdk([&] { request_channel_->last_answer(Tree(R"({"nothing":1})")); });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return states.size() == 2;
  }));
  EXPECT_EQ(states, std::vector<std::string>({"states: a/30", "states:"}));
  EXPECT_EQ(log_.Matching({"stats.NetworkState"}), std::vector<std::string>({"stats.NetworkState a 5 2 30"}));
  EXPECT_EQ(gated.Total(), 0);
}

TEST_F(ConferenceClientSyncTest, DeparturesExpireThroughTheTracker) {
  int64_t now = 1000;
  std::vector<std::function<void()>> timers;
  std::vector<int64_t> delays;
  ConferenceClientServices services = RichServices();
  services.now_ms = [&] { return now; };
  services.tracker_scheduler = [&](const char*, std::function<void()> task, int64_t delay) {
    timers.push_back(std::move(task));
    delays.push_back(delay);
  };
  join_settings_ = R"({"sdkTrialConfig":{"pidTimeoutS":20}})";
  MakeRecordingClient(services);
  ASSERT_TRUE(client_->participants_tracker());
  EXPECT_EQ(client_->participants_tracker()->timeout_ms(), 20000u);
  client_->NotifyParticipantsLeft({"A", "ghost", "B"});
  Flush();
  OnSdk([&] { client_->participants_tracker()->Remove("B"); });  // confirmed by the server
  ASSERT_EQ(delays, std::vector<int64_t>({20000}));
  now += 20000;
  OnSdk([&] { timers[0](); });
  EXPECT_EQ(log_.Matching({"event.CleanupOnUserLeft"}), std::vector<std::string>({"event.CleanupOnUserLeft A 0"}));
  EXPECT_EQ(timers.size(), 1u);  // nothing left to check again
}

TEST_F(ConferenceClientSyncTest, DeparturesAreIgnoredWithoutTheBigConferenceSwitchOrTracker) {
  join_settings_ = R"({"sdkTrialConfig":{"optBigConf":false}})";
  MakeRecordingClient(RichServices());
  EXPECT_FALSE(client_->participants_tracker());
  client_->NotifyParticipantsLeft({"A"});
  Flush();
  EXPECT_TRUE(log_.Matching({"event."}).empty());
}

}  // namespace
}  // namespace zuv::conference
