// The conference event log: every recorder's event, the join flags, the
// bounded conference queue and the optimized report.
#include <functional>

#include "sdk/base/statistics/conference_statistics_test_util.h"

namespace zuv::conference::test {
namespace {

using vela::media::MvxConfig;

class EventLogTest : public StatisticsTest {
 protected:
  void SetUp() override {
    StatisticsTest::SetUp();
    Create();
    now_ms_ = kStartMs + 1;  // after "create_client"
  }
  // The events recorded after "create_client", oldest first.
  std::vector<StatsEvent> NewEvents() {
    StatsEventList list;
    OnSdk([&] { list = stats_->conference_events(); });
    std::vector<StatsEvent> out;
    while (!list.empty()) {
      StatsEvent e = list.PopFront();
      if (e.event != "create_client") out.push_back(std::move(e));
    }
    return out;
  }
};

TEST_F(EventLogTest, TheConstructorRecordsCreateClient) {
  StatsEventList list = stats_->conference_events();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.Front().module, "conference");
  EXPECT_EQ(list.Front().event, "create_client");
  EXPECT_EQ(list.Front().level, 1);
  EXPECT_EQ(list.Front().time_ms, kStartMs);
  EXPECT_EQ(list.Front().create_time, kWallNs);
  EXPECT_FALSE(list.Front().has_attributes);
}

TEST_F(EventLogTest, EveryRecorderWritesItsEventLevelAndAttributes) {
  struct Case {
    const char* name;
    std::function<void(ConferenceStatistics&)> record;
    // "event/level" then the text dump of each recorded event; empty: none.
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const ParticipantRef participant{"u1", "p1"};
  const RemoteStreamRef stream{"s1", "owner"};
  SignalingMessageRecord soac{"soac", 12, "t-1", 34, "{\"m\":1}", "{\"a\":2}", "10.0.0.1", "", ""};
  SignalingMessageRecord join = soac;
  join.name = "join";
  join.message_dump = "{m}";
  join.ack_dump = "{a}";
  const Case cases[] = {
      {"join", [](ConferenceStatistics& s) { s.RecordJoin("{\"x\":1}"); },
       {{"join/2", "      {\"attr_config\":\"{\\\"x\\\":1}\"},\n"}}},
      {"join failure", [](ConferenceStatistics& s) { s.RecordJoinFailure(-3, "refused"); },
       {{"join_failure/2",
         "      {\"attr_error_code\":-3},\n      {\"attr_error_msg\":\"refused\"},\n"}}},
      {"leave", [](ConferenceStatistics& s) { s.RecordLeave("user_leave"); },
       {{"leave/2", "      {\"attr_reason\":\"user_leave\"},\n"}}},
      {"participant join", [&](ConferenceStatistics& s) { s.RecordParticipantJoin(&participant); },
       {{"on_participant_join/0", "      {\"attr_info\":\"u1/p1\"},\n"}}},
      {"null participant", [](ConferenceStatistics& s) { s.RecordParticipantJoin(nullptr); }, {}},
      {"participant leave", [](ConferenceStatistics& s) { s.RecordParticipantLeave("p1"); },
       {{"on_participant_leave/0", "      {\"attr_info\":\"p1\"},\n"}}},
      {"stream added", [&](ConferenceStatistics& s) { s.RecordStreamAdded(&stream); },
       {{"on_stream_added/0", "      {\"attr_info\":\"s1/owner\"},\n"}}},
      {"null stream", [](ConferenceStatistics& s) { s.RecordStreamAdded(nullptr); }, {}},
      {"stream ended", [](ConferenceStatistics& s) { s.RecordStreamEnded("s1"); },
       {{"on_stream_ended/0", "      {\"attr_info\":\"s1\"},\n"}}},
      {"mute audio", [](ConferenceStatistics& s) { s.RecordMuteEvent("id", 1, true); },
       {{"on_mute_unmute/0", "      {\"attr_info\":\"id/audio/muted\"},\n"}}},
      {"unmute video", [](ConferenceStatistics& s) { s.RecordMuteEvent("id", 2, false); },
       {{"on_mute_unmute/0", "      {\"attr_info\":\"id/video/unmuted\"},\n"}}},
      {"mute both", [](ConferenceStatistics& s) { s.RecordMuteEvent("id", 3, true); },
       {{"on_mute_unmute/0", "      {\"attr_info\":\"id/av/muted\"},\n"}}},
      {"mute kind 0", [](ConferenceStatistics& s) { s.RecordMuteEvent("id", 0, true); }, {}},
      {"mute kind 4", [](ConferenceStatistics& s) { s.RecordMuteEvent("id", 4, true); }, {}},
      {"socket wait", [](ConferenceStatistics& s) { s.RecordSocketWaitFailure("{\"fails\":2}"); },
       {{"webrtc_thread_wait_socket_failure/2",
         "      {\"attr_webrtc_thread_wait_socket_failure_info\":\"{\\\"fails\\\":2}\"},\n"}}},
      {"portal detect",
       [](ConferenceStatistics& s) { s.RecordPortalDetect({"a", "b"}, 3000, true); },
       {{"portal_detect/1",
         "      {\"attr_hosts\":\"a;b\"},\n      {\"attr_timeout_ms\":3000},\n"
         "      {\"attr_abort_if_fail\":\"true\"},\n"}}},
      {"portal detect, no hosts",
       [](ConferenceStatistics& s) { s.RecordPortalDetect({}, 0, false); },
       {{"portal_detect/1",
         "      {\"attr_hosts\":\"empty\"},\n      {\"attr_timeout_ms\":0},\n"
         "      {\"attr_abort_if_fail\":\"false\"},\n"}}},
      {"portal result",
       [](ConferenceStatistics& s) {
         s.RecordPortalDetectResult(
             "h1", "ok",
             std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                                   std::chrono::system_clock::duration>(
                 std::chrono::nanoseconds(kWallNs - 2999999))));
       },
       {{"portal_detect_result/1",
         "      {\"attr_target\":\"h1\"},\n      {\"attr_result\":\"ok\"},\n"
         "      {\"attr_elapse\":2},\n"}}},
      {"socket.io connect",
       [](ConferenceStatistics& s) { s.RecordSocketIoConnect("tok", true, "1.2.3.4"); },
       {{"socketio_connect/2",
         "      {\"attr_token_id\":\"tok\"},\n      {\"attr_is_secure\":\"true\"},\n"
         "      {\"attr_host\":\"1.2.3.4\"},\n"}}},
      {"named event", [](ConferenceStatistics& s) { s.RecordConferenceEvent("relogin"); },
       {{"relogin/2", ""}}},
      {"signalling soac",
       [&](ConferenceStatistics& s) { s.RecordSignalingEvent(7, soac); },
       {{"signaling/0",
         "      {\"attr_name\":\"soac\"},\n      {\"attr_outgoing_message_id\":7},\n"
         "      {\"attr_message_id\":12},\n      {\"attr_trace_id\":\"t-1\"},\n"
         "      {\"attr_elapse_ms\":34},\n      {\"attr_msg\":\"{\\\"m\\\":1}\"},\n"
         "      {\"attr_ack\":\"{\\\"a\\\":2}\"},\n      {\"attr_hostIp\":\"10.0.0.1\"},\n"}}},
      {"signalling with dump forms",
       [&](ConferenceStatistics& s) { s.RecordSignalingEvent(8, join); },
       {{"signaling/1",
         "      {\"attr_name\":\"join\"},\n      {\"attr_outgoing_message_id\":8},\n"
         "      {\"attr_message_id\":12},\n      {\"attr_trace_id\":\"t-1\"},\n"
         "      {\"attr_elapse_ms\":34},\n      {\"attr_msg\":\"{m}\"},\n"
         "      {\"attr_ack\":\"{a}\"},\n      {\"attr_hostIp\":\"10.0.0.1\"},\n"}}},
      {"signalling connection",
       [](ConferenceStatistics& s) { s.RecordSignalingConnection("wss://h", 12, "quic"); },
       {{"signaling_connection/2",
         "      {\"attr_uri\":\"wss://h\"},\n      {\"attr_elapse\":12},\n"
         "      {\"attr_protocol\":\"quic\"},\n"}}},
      {"signalling connection proto",
       [](ConferenceStatistics& s) { s.RecordSignalingConnectionProto("wss://h", "ws"); },
       {{"signaling_connection_proto/2",
         "      {\"attr_uri\":\"wss://h\"},\n      {\"attr_protocol\":\"ws\"},\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    OnSdk([&] { c.record(*stats_); });
    std::vector<StatsEvent> events = NewEvents();
    ASSERT_EQ(events.size(), c.expected.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].module, "conference");
      EXPECT_EQ(events[i].event + "/" + std::to_string(events[i].level), c.expected[i].first);
      EXPECT_EQ(events[i].text, c.expected[i].second);
      EXPECT_EQ(events[i].time_ms, kStartMs + 1);
    }
    Destroy();
  }
  // The JSON keeps the whole message where the dump shows the short form.
  SetUp();
  OnSdk([&] { stats_->RecordSignalingEvent(8, join); });
  std::vector<StatsEvent> events = NewEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes["attr_msg"].asString(), "{\"m\":1}");
  EXPECT_EQ(events[0].attributes["attr_ack"].asString(), "{\"a\":2}");
}

TEST_F(EventLogTest, JoinFlags) {
  struct Case {
    bool one_pc;
    bool one_pc_switch;
    int transaction;  // -1: not configured (default on)
    bool bbr;
    bool fec_separation;
    bool fec;
    const char* flags;  // text after the config line
  };
  const char* kOnePc = "      {\"attr_onepc_flag\":1},\n";
  const char* kBoth = "      {\"attr_onepc_flag\":1},\n      {\"attr_bbr_flag\":1},\n";
  const Case cases[] = {
      {false, true, -1, true, false, false, ""},
      {true, false, -1, true, false, false, ""},
      {true, true, 0, true, false, false, ""},
      {true, true, -1, false, false, false, kOnePc},
      {true, true, 1, true, false, true, kBoth},
      {true, true, -1, true, true, false, kBoth},
      {true, true, -1, true, true, true, kOnePc},
      {false, false, -1, true, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.one_pc << c.one_pc_switch << c.transaction << c.bbr
                                      << c.fec_separation << c.fec);
    SetUp();
    EditConfig([&](MvxConfig& cfg) {
      cfg.one_pc_config_v1_.enable = c.one_pc;
      cfg.bbr_config_.enable = c.bbr;
      cfg.bbr_config_.fec_separation = c.fec_separation;
      cfg.video_fec_config_v2_.enable_fec = c.fec;
    });
    SetSwitch("enable_one_pc_v1", c.one_pc_switch);
    if (c.transaction >= 0) SetSwitch("signal_support_transaction", c.transaction == 1);
    OnSdk([&] { stats_->RecordJoin("cfg"); });
    std::vector<StatsEvent> events = NewEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, std::string("      {\"attr_config\":\"cfg\"},\n") + c.flags);
    Destroy();
  }
}

TEST_F(EventLogTest, JoinSuccessListsAndElapsedTime) {
  JoinLists lists;
  lists.participants = {{"u1", "p1"}, {"u2", "p2"}};
  lists.streams = {{"s1", "p1"}};
  now_ms_ = 100000;
  OnSdk([&] { stats_->RecordJoinSuccess("r0", "p0", JoinLists{}); });
  now_ms_ = 200000;
  OnSdk([&] { stats_->RecordJoin("c"); });
  now_ms_ = 200750;
  OnSdk([&] { stats_->RecordJoinSuccess("room", "me", lists); });
  now_ms_ = 200751;
  OnSdk([&] { stats_->OnChannelStart("publish", "c", "", "", "", "", true); });
  std::vector<StatsEvent> events = NewEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].text,
            "      {\"attr_participants_on_join\":\"\"},\n      {\"attr_streams_on_join\":\"\"},\n"
            "      {\"attr_elapse\":100000},\n")
      << "without a recorded join the whole clock value";
  EXPECT_EQ(events[2].text,
            "      {\"attr_participants_on_join\":\"u1/p1;u2/p2;\"},\n"
            "      {\"attr_streams_on_join\":\"s1/p1;\"},\n      {\"attr_elapse\":750},\n");
  EXPECT_EQ(stats_->room_id(), "room");
  EXPECT_EQ(stats_->participant_id(), "me");
  OnSdk([&] {
    EXPECT_EQ(stats_->FindChannel("c")->room_id, "room");
    EXPECT_EQ(stats_->FindChannel("c")->participant_id, "me");
  });
}

TEST_F(EventLogTest, SocketIoConnectSetsTheHostOfTheObjectAndEveryChannel) {
  OnSdk([&] {
    stats_->OnChannelStart("publish", "a", "", "", "", "", true);
    stats_->RecordSocketIoConnect("t", false, "10.1.1.1");
    stats_->OnChannelStart("subscribe", "b", "rs", "", "", "", true);
    EXPECT_EQ(stats_->host_ip(), "10.1.1.1");
    EXPECT_EQ(stats_->FindChannel("a")->host_ip, "10.1.1.1");
    EXPECT_EQ(stats_->FindChannel("b")->host_ip, "10.1.1.1");
  });
}

TEST_F(EventLogTest, The401stEventDropsTheOldestAndLogsOnlyWhenAsked) {
  for (bool warn : {false, true}) {
    SCOPED_TRACE(warn);
    SetUp();
    EditConfig([&](MvxConfig& c) { c.stats_trial_config_.event_overflow = warn; });
    LogCapture log(vela::base::LogSeverity::kWarning);
    OnSdk([&] {
      // 399 more events after "create_client": the queue is full.
      for (int i = 1; i <= 399; ++i) {
        stats_->RecordEvent(StatsEvent(kStartMs + i, "m", "e" + std::to_string(i), 1));
      }
    });
    EXPECT_EQ(stats_->conference_events().size(), 400u);
    EXPECT_TRUE(log.Lines("Conference event overflow").empty());
    OnSdk([&] { stats_->RecordEvent(StatsEvent(kStartMs + 1000, "m", "newest", 1)); });
    StatsEventList list = stats_->conference_events();
    EXPECT_EQ(list.size(), 400u);
    EXPECT_EQ(list.Front().event, "e1") << "create_client, the oldest, was dropped";
    // An event older than every queued one is itself the one dropped.
    OnSdk([&] { stats_->RecordEvent(StatsEvent(0, "old", "ancient", 1)); });
    list = stats_->conference_events();
    EXPECT_EQ(list.size(), 400u);
    EXPECT_EQ(list.Front().event, "e1");
    std::vector<std::string> lines = log.Lines("Conference event overflow");
    if (warn) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find("Conference event overflow, module:conference, event:create_client"),
                std::string::npos);
      EXPECT_NE(lines[1].find("Conference event overflow, module:old, event:ancient"),
                std::string::npos);
    } else {
      EXPECT_TRUE(lines.empty());
    }
    Destroy();
  }
}

TEST_F(EventLogTest, OptimizedReportSilencesOnlyParticipantStreamAndMuteRecorders) {
  const ParticipantRef participant{"u", "p"};
  const RemoteStreamRef stream{"s", "o"};
  OnSdk([&] {
    stats_->EnableOptimizeReport(true);
    stats_->RecordParticipantJoin(&participant);
    stats_->RecordParticipantLeave("p");
    stats_->RecordStreamAdded(&stream);
    stats_->RecordStreamEnded("s");
    stats_->RecordMuteEvent("s", 1, true);
    stats_->RecordJoin("c");
    stats_->RecordLeave("user_leave");
    stats_->RecordSignalingEvent(1, SignalingMessageRecord{"join"});
  });
  std::vector<std::string> names;
  for (const StatsEvent& e : NewEvents()) names.push_back(e.event);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"join", "leave", "signaling"}));
}

TEST_F(EventLogTest, IceStatsGoToTheMainChannelOfTheSameSession) {
  OnSdk([&] { stats_->RecordIceStats("s", 10, 5, 20, 0.25); });  // no main channel
  OnSdk([&] {
    stats_->OnChannelStart("publish", "main", "", "", "", "", true);
    stats_->OnChannelStart("subscribe", "other", "rs", "", "", "", true);
    stats_->UpdateChannelSession("publish", "main", "s-main", "");
    stats_->UpdateChannelSession("subscribe", "other", "s-other", "");
    stats_->RecordIceStats("s-other", 10, 5, 20, 0.25);
  });
  now_ms_ = kStartMs + 2;
  OnSdk([&] { stats_->RecordIceStats("s-main", 10, 5, 20, 0.25); });
  StatsEventList main_events;
  size_t other_events = 0;
  OnSdk([&] {
    main_events = stats_->FindChannel("main")->events;
    other_events = stats_->FindChannel("other")->events.size();
  });
  EXPECT_EQ(other_events, 1u) << "only its initialize event";
  ASSERT_EQ(main_events.size(), 2u);
  main_events.Pop();
  const StatsEvent& ice = main_events.Front();
  EXPECT_EQ(ice.module + "/" + ice.event + "/" + std::to_string(ice.level), "ice_channel/stats/2");
  EXPECT_EQ(ice.text,
            "      {\"attr_rtt\":10},\n      {\"attr_min_rtt\":5},\n      {\"attr_max_rtt\":20},\n"
            "      {\"attr_rr\":0.25},\n");
  EXPECT_EQ(NewEvents().size(), 2u) << "the two channel starts; nothing in the conference queue";
}

}  // namespace
}  // namespace zuv::conference::test
