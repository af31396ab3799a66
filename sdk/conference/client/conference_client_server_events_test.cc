// Server events: disconnect reasons, channel deletion, failover, stream
// errors, session negotiation routing, heartbeat and migration events, the
// media-service event codes, the log-item drain with its discard window, the
// congestion event and the audio SSRC lookup.
#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/client/conference_client_sync_test_util.h"

namespace zuv::conference {
namespace {

using test::EventObserver;
using zuv::base::SdkThread;
using test::Outcome;
using test::SyncClientTestBase;
using test::Tree;
using vela::base::CapturingLogSink;
using vela::base::ScopedLogSink;

class ConferenceClientServerEventsTest : public SyncClientTestBase {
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
  std::unique_ptr<CapturingLogSink> sink_;
  std::unique_ptr<ScopedLogSink> scoped_;
};

TEST_F(ConferenceClientServerEventsTest, DisconnectReasonsGiveTheirCodes) {
  MakeJoinedClient();
  const std::pair<const char*, int> reasons[] = {
      {"on_drop", 1},      {"self_leave", 2}, {"signal_disconnected", 3}, {"user_replace", 4},
      {"signal_error", 3}, {"signal_relogin_error", 3}, {"", 0},          {"On_drop", 0}};
  for (const auto& [reason, code] : reasons) {
    OnSdk([&] { client_->OnServerDisconnected(reason); });
  }
  Flush();
  EXPECT_EQ(observer_->Events(),
            std::vector<std::string>({"OnServerDisconnected 1", "OnServerDisconnected 2", "OnServerDisconnected 3",
                                      "OnServerDisconnected 4", "OnServerDisconnected 3", "OnServerDisconnected 3",
                                      "OnServerDisconnected 0", "OnServerDisconnected 0"}));
  EXPECT_FALSE(client_->signaling_channel_connected());
  EXPECT_EQ(log_.Count("stats.RecordLeaveEvent on_drop"), 1u);
}

TEST_F(ConferenceClientServerEventsTest, DisconnectReleasesTheChannelsButKeepsTheRoom) {
  MakeJoinedClient();
  AddChannel(true, "pub", "s-pub");
  AddChannel(false, "sub", "s-sub");
  OnSdk([&] { client_->OnServerDisconnected("on_drop"); });
  OnSdk([&] {
    EXPECT_TRUE(client_->publish_pcs().empty());
    EXPECT_TRUE(client_->subscribe_pcs().empty());
    EXPECT_EQ(client_->conference_info()->id, "room-1");
  });
  EXPECT_EQ(log_.Matching({"monitor.Stop", "monitor.Clear", "stats.RecordLeaveEvent", "stats.StopStats"}),
            std::vector<std::string>(
                {"monitor.Stop", "monitor.Clear", "stats.RecordLeaveEvent on_drop", "stats.StopStats"}));
}

TEST_F(ConferenceClientServerEventsTest, DeletedChannelTearsDownOnlyWithTheBigConferenceSwitch) {
  MakeJoinedClient();
  AddChannel(true, "pub", "s-pub");
  WithConfig([](vela::media::MvxConfig& c) {
    c.kSignalBigConferenceOptimizeConfig.optimize_signal_for_big_conference = false;
  });
  OnSdk([&] { client_->OnServerDeletedChannel("cid-1"); });
  OnSdk([&] { EXPECT_EQ(client_->publish_pcs().size(), 1u); });
  EXPECT_EQ(log_.Count("stats.RecordLeaveEvent"), 0u);
  WithConfig([](vela::media::MvxConfig& c) {
    c.kSignalBigConferenceOptimizeConfig.optimize_signal_for_big_conference = true;
  });
  OnSdk([&] { client_->OnServerDeletedChannel("cid-2"); });
  OnSdk([&] { EXPECT_TRUE(client_->publish_pcs().empty()); });
  EXPECT_EQ(log_.Count("stats.RecordLeaveEvent conference_destroy"), 1u);
  Flush();
  EXPECT_EQ(observer_->Events(),
            std::vector<std::string>({"OnServerDeletedChannel cid-1", "OnServerDeletedChannel cid-2"}));
  EXPECT_TRUE(sink_->Contains("ConferenceClientImpl::OnServerDeletedChannel, cid=cid-1"));
}

TEST_F(ConferenceClientServerEventsTest, FailoverActions) {
  MakeJoinedClient();
  AddChannel(true, "pub", "s1");
  struct Case {
    const char* json;
    const char* expect_log;
  } cases[] = {
      {R"({"sessionId":"s1"})", "NULL actionName"},
      {R"({"actionName":"reoffer"})", "NULL session_id in reoffer action"},
      {R"({"actionName":"reoffer","sessionId":"nope"})", "try call reoffer for unexisted pcc session id = nope"},
      {R"({"actionName":"reoffer","sessionId":"s1"})", "ConferenceClientImpl::TriggerOnFailoverReoffer:s1"},
      {R"({"actionName":"quit"})", "ConferenceClientImpl::TriggerOnFailoverQuit"},
      {R"({"actionName":"other"})", "ConferenceClientImpl::OnServerFailover"},
      {R"("not an object")", "NULL actionName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    sio::message::ptr tree = Tree(c.json);
    OnSdk([&] { client_->OnServerFailover(tree); });
    EXPECT_TRUE(sink_->Contains(c.expect_log));
  }
  Flush();
  EXPECT_EQ(log_.Matching({"pc.Reoffer", "stats.MarkFailover"}),
            std::vector<std::string>({"stats.MarkFailover nope", "stats.MarkFailover s1", "pc.Reoffer pub"}));
  EXPECT_EQ(observer_->Events(), std::vector<std::string>({"OnFailoverQuit 21102"}));
}

TEST_F(ConferenceClientServerEventsTest, StreamErrorsAndSignalingMessagesReachTheirChannel) {
  MakeJoinedClient();
  AddChannel(false, "by-peer", "peer");
  AddChannel(true, "by-id", "sid");
  const char* messages[] = {
      R"({"streamId":"peer"})",
      R"({"streamId":7})",
      R"({"streamId":"unknown"})",
  };
  for (const char* m : messages) {
    sio::message::ptr tree = Tree(m);
    OnSdk([&] { client_->OnStreamError(tree); });
  }
  const char* signaling[] = {
      R"({"peerId":"peer","id":"sid","status":"ready"})",
      R"({"id":"sid","status":"error"})",
      R"({"id":"sid","status":"soac","data":{"type":"offer"}})",
      R"({"id":"sid","status":"soac","data":"text"})",
      R"({"id":"sid","status":"other"})",
      R"({"id":"sid","status":1})",
      R"({"id":"ghost","status":"ready"})",
      R"({"status":"ready"})",
  };
  for (const char* m : signaling) {
    sio::message::ptr tree = Tree(m);
    OnSdk([&] { client_->OnSignalingMessage(tree); });
  }
  EXPECT_EQ(log_.Matching({"pc."}),
            std::vector<std::string>({"pc.OnStreamError by-peer MCU reported an error was occurred for certain stream.",
                                      "pc.OnReadyMessage by-peer", "pc.OnSignalingMessage by-peer success",
                                      "pc.OnSignalingMessage by-id failure", "pc.OnSignalingMessage by-id object"}));
  EXPECT_EQ(sink_->LinesContaining("Ignore signaling status except soac/ready/error.").size(), 2u);
  EXPECT_TRUE(sink_->Contains("Received signaling message without offer, answer or candidate."));
  EXPECT_TRUE(sink_->Contains("Received signaling message from unknown sender."));
  EXPECT_TRUE(sink_->Contains("MCU reports connection failed for stream unknown"));
}

TEST_F(ConferenceClientServerEventsTest, HeartbeatAndMigrationEvents) {
  MakeJoinedClient();
  OnSdk([&] {
    client_->OnSignalHeartbeatTimeout();
    client_->OnSignalHeartbeatAlive();
    client_->OnServerMigration("signal_disconnected", {"a", "b"});  // no channel at all: delivered
  });
  auto down = AddChannel(true, "pub", "s1");
  OnSdk([&] {
    client_->OnServerMigration("signal_reconnect_timeout", {});  // logged only
    client_->OnServerMigration("signal_disconnected", {});       // turns into a disconnect
    client_->OnServerMigration("server_shutdown", {"x"});
  });
  Flush();
  EXPECT_EQ(observer_->Events(),
            std::vector<std::string>({"OnSignalHeartbeatTimeout", "OnSignalHeartbeatAlive",
                                      "OnServerMigration signal_disconnected a,b", "OnServerDisconnected 3",
                                      "OnServerMigration server_shutdown x"}));
  EXPECT_EQ(sink_->LinesContaining("not all of the pccs are connected").size(), 2u);
}

TEST_F(ConferenceClientServerEventsTest, MediaServiceEventCodes) {
  MakeJoinedClient();
  auto pc = AddChannel(true, "pub", "s1");
  auto post = [&](int code, const std::string& attributes, int type = 0) {
    OnSdk([&] { client_->OnMvxEvent(vela::media::StatsItem("m", type, code, "n", attributes)); });
  };
  post(14007, R"({"sessionid":"s1","rtt":20})");
  post(19006, R"({"sessionid":"s1","time":77})");
  post(19025, R"({"sessionid":"s1","width":640,"height":360})");
  post(19025, R"({"sessionid":"s1","width":-640,"height":360})");  // not handed on
  post(19025, "not json");
  post(14016, "");
  post(14017, "");
  post(14018, "");
  post(700001, "");
  post(22030, "", 2);
  Flush();
  EXPECT_EQ(log_.Matching({"stats.RecordRtt", "stats.SetChannelTime", "pc.EncodeResolution", "stats.TakeMetric"}),
            std::vector<std::string>({"stats.RecordRtt s1 20 -1 -1 -1", "stats.SetChannelTime s1 77",
                                      "pc.EncodeResolution pub 640x360", "stats.TakeMetricLogItems"}));
  EXPECT_EQ(observer_->Events(),
            std::vector<std::string>({R"(OnMvxEvent 14007 m n {"sessionid":"s1","rtt":20})",
                                      R"(OnMvxEvent 19006 m n {"sessionid":"s1","time":77})",
                                      R"(OnMvxEvent 19025 m n {"sessionid":"s1","width":640,"height":360})",
                                      R"(OnMvxEvent 19025 m n {"sessionid":"s1","width":-640,"height":360})",
                                      "OnMvxEvent 19025 m n not json", "OnMvxEvent 22030 m n "}));
  EXPECT_EQ(sink_->LinesContaining("OnMvxEvent code:").size(), 1u);  // only the event of type 2
}

TEST_F(ConferenceClientServerEventsTest, SignalStateReloginRaisesItsEvent) {
  MakeJoinedClient();
  OnSdk([&] {
    client_->OnSignalStateEvent("relogin_success");
    client_->OnSignalStateEvent("relogin_failed");
  });
  Flush();
  EXPECT_EQ(observer_->Events(),
            std::vector<std::string>({R"(OnMvxEvent 22028 signal_states reloginDone {"event":"relogin_success"})"}));
}

TEST_F(ConferenceClientServerEventsTest, CongestionDetectorRaises22002) {
  join_settings_ = R"({"statsConfig":{"uplinkNetworkCallbackCount":3}})";
  MakeJoinedClient();
  auto pc = AddChannel(true, "pub", "s1");
  pc->stats = {{"audio_send_stream", {{"audio_send_bps", 1000}}},
               {"video_send_stream", {{"video_send_bps", 1000}, {"video_nack_bps", 300}}},
               {"bwe", {{"ack_bitrate", 10}, {"reported_bitrate", 10}, {"lossrate", 40}, {"rtt", 200}}}};
  for (int i = 0; i < 7; ++i) OnSdk([&] { client_->CollectPublishStats(); });
  Flush();
  EXPECT_EQ(observer_->Events(), std::vector<std::string>({"OnMvxEvent 22002 network_status "
                                                           "congestion netwokr, try to mute video ",
                                                           "OnMvxEvent 22002 network_status "
                                                           "congestion netwokr, try to mute video "}));
  EXPECT_EQ(client_->congestion_count(), 1);
}

// The channels' statistics records as the detector reads them: integer
// members count, a null record or one without numbers carries nothing.
TEST_F(ConferenceClientServerEventsTest, CongestionReadsTheChannelsStatisticsRecords) {
  const std::vector<std::pair<std::string, std::string>> congested = {
      {"audio_send_stream", R"({"audio_send_bps":1000,"audio_nack_bps":0})"},
      {"video_send_stream", R"({"video_send_bps":1000,"video_nack_bps":300})"},
      {"bwe", R"({"ack_bitrate":10,"reported_bitrate":10,"lossrate":40,"rtt":200.0,"duration_ms":1000})"}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> third_run;
    int64_t count_after;  // congested runs counted after the fourth run
    size_t events;
  } cases[] = {
      // Runs 1, 2 and 4 congested: the null records of run 3 leave the count.
      {"null records", {{"audio_send_stream", ""}, {"video_send_stream", ""}, {"bwe", ""}}, 0, 1},
      // Members that are not numbers are not read: run 3 is not congested.
      {"text members",
       {congested[0], congested[1],
        {"bwe", R"({"ack_bitrate":"10","reported_bitrate":"10","lossrate":"40","rtt":"200"})"}},
       1,
       0},
      {"not an object", {congested[0], congested[1], {"bwe", "[1,2,3]"}}, 1, 0},
      {"uncongested",
       {congested[0], congested[1], {"bwe", R"({"ack_bitrate":10,"reported_bitrate":10,"lossrate":1,"rtt":200})"}},
       1,
       0},
  };
  join_settings_ = R"({"statsConfig":{"uplinkNetworkCallbackCount":3}})";
  MakeJoinedClient();
  auto pc = AddChannel(true, "pub", "s1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = observer_->Events().size();
    for (int run = 1; run <= 4; ++run) {
      pc->records = run == 3 ? c.third_run : congested;
      OnSdk([&] { client_->CollectPublishStats(); });
    }
    Flush();
    EXPECT_EQ(observer_->Events().size() - before, c.events);
    EXPECT_EQ(client_->congestion_count(), c.count_after);
    // Back to a clean count for the next row.
    pc->records = {};
    pc->stats = {{"bwe", {{"lossrate", 0}}}};
    OnSdk([&] { client_->CollectPublishStats(); });
    pc->stats.clear();
    ASSERT_EQ(client_->congestion_count(), 0);
  }
}

TEST_F(ConferenceClientServerEventsTest, LogItemDrainAndItsDiscardWindow) {
  int64_t now = 5000;
  int64_t drain_cost = 0;
  ConferenceClientServices services = RichServices();
  services.now_ms = [&] { return now; };
  std::vector<size_t> batches;
  client_ = ConferenceClientImpl::CreateWithServices(
      {}, nullptr, config_,
      [&](std::vector<std::unique_ptr<LogItem>> batch) {
        batches.push_back(batch.size());
        now += drain_cost;
      },
      services);
  ASSERT_TRUE(client_);
  auto item = [](bool with_entries) {
    auto i = std::make_unique<LogItem>();
    i->text = "t";
    if (with_entries) i->entries.push_back({1, "e"});
    return i;
  };
  auto queue = [&](std::vector<bool> entries) {
    OnSdk([&] {
      for (bool e : entries) rich_statistics_->log_items.push_back(item(e));
    });
  };
  queue({true, false, true});
  drain_cost = 2500;
  OnSdk([&] { client_->OnServerDisconnected("x"); });  // drains
  EXPECT_EQ(batches, std::vector<size_t>({2}));
  EXPECT_TRUE(sink_->Contains("consume log took 2500ms, we'll drop log item for 60000 ms"));
  now += 10000;
  queue({true});
  OnSdk([&] { client_->OnServerDisconnected("x"); });
  EXPECT_EQ(batches.size(), 1u);
  EXPECT_TRUE(sink_->Contains("ignore stats log, 1 items dropped"));
  now += 60000;
  drain_cost = 0;
  queue({false});  // no entries: no batch
  OnSdk([&] { client_->OnServerDisconnected("x"); });
  queue({true});
  OnSdk([&] { client_->OnServerDisconnected("x"); });
  EXPECT_EQ(batches, std::vector<size_t>({2, 1}));
  // The metric drain hands over even an empty batch.
  OnSdk([&] {
    rich_statistics_->metric_items.push_back(item(false));
    client_->OnMvxEvent(vela::media::StatsItem("m", 0, 700001, "", ""));
  });
  EXPECT_EQ(batches, std::vector<size_t>({2, 1, 0}));
  client_->DestroyClient();
  client_.reset();
}

TEST_F(ConferenceClientServerEventsTest, SfuAudioStatisticsFollowTheSsrcTable) {
  constexpr char kAnswer[] = R"({"id":"me","user":"u-me","role":"presenter",
    "room":{"id":"room-1","audioSelectiveEnableV1":true,"streams":[
      {"id":"sa","type":"forward","ver":1,"media":{"audio":{"format":{"codec":"opus"},
        "ssrcGroup":[{"ssrc":1111,"rtx_ssrc":2222}]}},"info":{"owner":"p2"}}]}})";
  join_settings_ = R"({"audioSFUConfigV1":{"enable":true},"audioTransportConfig":{"sendSideBwe":true}})";
  MakeJoinedClient(kAnswer);
  OnSdk([&] {
    client_->OnMvxEvent(vela::media::StatsItem("m", 0, 90000, "", R"({"ssrc":1111})"));
    client_->OnMvxEvent(vela::media::StatsItem("m", 0, 90000, "", R"({"ssrc":9})"));
    client_->OnMvxEvent(vela::media::StatsItem("m", 0, 90001, "", R"({"ssrc":1111})"));
  });
  EXPECT_EQ(log_.Matching({"stats.StartSfu", "stats.StopSfu"}),
            std::vector<std::string>(
                {"stats.StartSfuAudioChannel sa-audio 1111", "stats.StopSfuAudioChannel sa-audio"}));
}

TEST_F(ConferenceClientServerEventsTest, AudioSsrcLookupAndItsMissLimiter) {
  constexpr char kAnswer[] = R"({"id":"me","user":"u-me","role":"presenter",
    "room":{"id":"room-1","participants":[{"id":"p2","user":"u-2","role":"viewer"}],"streams":[
      {"id":"s1","type":"forward","ver":1,"media":{"audio":{"format":{"codec":"opus"}}},"info":{"owner":"p2"}},
      {"id":"s2","type":"forward","ver":1,"media":{"video":{"format":{"codec":"vp8"}}},"info":{"owner":"p3"}}]}})";
  MakeJoinedClient(kAnswer);
  OnSdk([&] {
    for (auto& s : made_streams_) {
      if (s->Id() == "s1") s->SetSsrcs({100, 101}, {});
      if (s->Id() == "s2") {
        s->SetSsrcs({200}, {});
        s->SetHasAudio(false);
      }
    }
  });
  EXPECT_EQ(client_->GetRemoteUserIdByAudioSsrc(101), made_streams_[0]->UserId());
  EXPECT_FALSE(client_->GetRemoteUserIdByAudioSsrc(101).empty());
  EXPECT_EQ(client_->GetRemoteUserIdByAudioSsrc(200), "");  // a stream without audio is not matched
  EXPECT_EQ(client_->GetRemoteUserIdByAudioSsrc(999), "");

  EveryNthLimiter limiter(1001);
  std::vector<int> allowed;
  for (int i = 1; i <= 3003; ++i) {
    if (limiter.Allow()) allowed.push_back(i);
  }
  EXPECT_EQ(allowed, std::vector<int>({1, 1002, 2003}));
}

TEST_F(ConferenceClientServerEventsTest, AudioSsrcLookupWithoutTheSdkThreadIsEmpty) {
  MakeRichClient();
  auto client = client_;
  client_->DestroyClient();
  SdkThread::Uninit();
  EXPECT_EQ(client->GetRemoteUserIdByAudioSsrc(1), "");
  SdkThread::Init();
  client_.reset();
}

TEST_F(ConferenceClientServerEventsTest, NetworkStateEventsAreRecorded) {
  MakeJoinedClient();
  sio::message::ptr tree = Tree(R"({"data":[
      {"pid":"u1","value":{"loseRate":3,"rtt":40,"timestamp":1700}},
      {"pid":"u2","value":{"loseRate":3,"rtt":40,"timestamp":0}},
      {"pid":"u3","value":{"loseRate":3,"rtt":"40","timestamp":1800}},
      {"pid":7,"value":{"timestamp":1}},
      {"pid":"u4","value":5}]})");
  sio::message::ptr junk = Tree(R"({"data":{}})");
  OnSdk([&] {
    client_->OnNetworkState(tree);
    client_->OnNetworkState(junk);
    client_->OnNetworkState(nullptr);
  });
  EXPECT_EQ(log_.Matching({"stats.NetworkState"}),
            std::vector<std::string>({"stats.NetworkState u1 1700 3 40", "stats.NetworkState u3 1800 3 0"}));
}

}  // namespace
}  // namespace zuv::conference
