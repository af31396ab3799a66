// Processing rounds and statistics reports: golden JSON texts, text dumps and
// flat records, the level filter, batches and the fast quality item.
#include "sdk/base/statistics/conference_statistics_test_util.h"

namespace zuv::conference::test {
namespace {

using vela::media::MvxConfig;

// The fixture's wall clock kWallNs cut to milliseconds: 1700000000123456789 / 1000000 =
// 1700000000123. Batch and date are the same number here, but the JSON writes batch as a string
// and date as a number.
const std::string kBatch = "1700000000123";
const std::string kDate = "1700000000123";
// The same instant in whole seconds. It matches because the fixture sets TZ to UTC.
const std::string kFormatDate = "2023-11-14 22:13:20";
const std::string kVersions =
    R"("sdkVersion":"unknown+005d6c92","webrtcVersion":"unknown+3c445bc8")";

// One object of "reports".
std::string ReportJson(const std::string& attr, const std::string& event,
                       const std::string& module, int64_t timestamp) {
  // The keys are in alphabetical order because JsonCpp keeps object members sorted and the tests
  // compare exact text. attr is pasted in as it is, so pass a complete JSON value: an object, or
  // null for an event without attributes.
  return R"({"attr":)" + attr + R"(,"batch":")" + kBatch + R"(","date":)" + kDate +
         R"(,"event":")" + event + R"(","formatDate":")" + kFormatDate + R"(","module":")" +
         module + R"(","timestamp":)" + std::to_string(timestamp) + "}";
}

// The dump lines of one event up to its batch line.
std::string DumpHead(int64_t timestamp, const std::string& module, const std::string& event,
                     int level) {
  // Leaves the event block open: the caller appends the attr block and the closing brace line, or
  // just the closing line when the event has no attributes.
  return "  {\n    timestamp:" + std::to_string(timestamp) + ",\n    date:" + kDate +
         ",\n    formatDate:" + kFormatDate + ",\n    module:" + module + ",\n    event:" +
         event + ",\n    level:" + std::to_string(level) + ",\n    batch:" + kBatch + ",\n";
}

class ReportTest : public StatisticsTest {
 protected:
  // Create uses config_ and the fakes that the base SetUp builds, so it has to come second.
  // Creation queues a create_client event, which the report counts below include.
  void SetUp() override {
    StatisticsTest::SetUp();
    Create();
  }
  // Level 2 passes the default level filter, and create_time is fixed to kWallNs so that the date
  // fields equal kDate and kFormatDate. The timestamp t belongs to the other clock, the one the
  // events of a report are ordered by.
  StatsEvent SourceEvent(int64_t t, const std::string& module, const std::string& event) {
    StatsEvent e(t, module, event, 2);
    e.create_time = kWallNs;
    return e;
  }
  const StatisticsReport* Find(const StatisticsReportList& reports, const std::string& category) {
    for (const auto& r : reports) {
      if (r->header().log_category == category) return r.get();
    }
    return nullptr;
  }
};

TEST_F(ReportTest, ConferenceReportGolden) {
  // This round drains the events queued so far, so the golden report starts with the next three.
  // What they set stays: the host address reappears in the attributes of "join", the room and
  // participant ids in the header.
  OnSdk([&] {
    stats_->RecordSocketIoConnect("tok", true, "1.2.3.4");
    stats_->RecordJoinSuccess("room-1", "part-1", JoinLists{});
    stats_->Process();
    (void)stats_->TakeQueuedReports();
  });
  const ParticipantRef leaving{"u9", "p9"};
  now_ms_ = 5005;
  OnSdk([&] { stats_->RecordJoin("cfg"); });
  now_ms_ = 5006;
  OnSdk([&] { stats_->RecordConferenceEvent("relogin"); });
  now_ms_ = 5007;
  OnSdk([&] { stats_->RecordParticipantJoin(&leaving); });

  StatisticsReportList reports = ProcessAndTake();
  ASSERT_EQ(reports.size(), 1u);
  const StatisticsReport& report = *reports[0];
  EXPECT_EQ(report.batch(), kBatch);
  // The JSON holds two of the three events: on_participant_join has level 0 and is filtered out.
  // relogin has no attributes, so its attr is null.
  EXPECT_EQ(report.json_text(),
            R"({"logCatgory":"room_stats","participantId":"part-1","reports":[)" +
                ReportJson(R"({"attr_config":"cfg","attr_hostIp":"1.2.3.4"})", "join",
                           "conference", 5005) +
                "," + ReportJson("null", "relogin", "conference", 5006) +
                R"(],"roomId":"room-1",)" + kVersions + "}");
  // The dump is not filtered, so the level 0 event appears as well. An event without attributes,
  // such as relogin, has no attr block at all rather than an empty one.
  EXPECT_EQ(report.text_dump(),
            "{\n  logCatgory:room_stats,\n  sdkVersion:unknown+005d6c92,\n"
            "  webrtcVersion:unknown+3c445bc8,\n  roomId:room-1,\n  participantId:part-1,\n"
            "  reports:[\n" +
                DumpHead(5005, "conference", "join", 2) +
                "    attr:[\n      {\"attr_config\":\"cfg\"},\n"
                "      {\"attr_hostIp\":\"1.2.3.4\"},\n    ]\n  },\n" +
                DumpHead(5006, "conference", "relogin", 2) + "  },\n" +
                DumpHead(5007, "conference", "on_participant_join", 0) +
                "    attr:[\n      {\"attr_info\":\"u9/p9\"},\n    ]\n  },\n"
                "  ]\n}\n");
  // A flat record merges attributes, event fields and report header into one object sorted by key.
  // These fields sit next to each other between formatDate and sdkVersion, so both expected
  // records share them.
  const std::string common = R"("logCatgory":"room_stats","module":"conference",)"
                             R"("participantId":"part-1","roomId":"room-1",)";
  const std::string head = R"("batch":")" + kBatch + R"(","date":)" + kDate + R"(,"event":")";
  ASSERT_EQ(report.records().size(), 2u);
  EXPECT_EQ(report.records()[0].first, 2);
  EXPECT_EQ(report.records()[0].second,
            R"({"attr_config":"cfg","attr_hostIp":"1.2.3.4",)" + head + R"(join","formatDate":")" +
                kFormatDate + R"(",)" + common + R"("sdkVersion":"unknown+005d6c92")" +
                R"(,"timestamp":5005,"webrtcVersion":"unknown+3c445bc8"})");
  EXPECT_EQ(report.records()[1].second,
            "{" + head + R"(relogin","formatDate":")" + kFormatDate + R"(",)" + common +
                R"("sdkVersion":"unknown+005d6c92")" + R"(,"timestamp":5006,"webrtcVersion":"unknown+3c445bc8"})");
  EXPECT_EQ(report.common_fields(),
            (std::map<std::string, std::string>{{"logCatgory", "room_stats"},
                                                {"participantId", "part-1"},
                                                {"roomId", "room-1"},
                                                {"sdkVersion", "unknown+005d6c92"},
                                                {"webrtcVersion", "unknown+3c445bc8"}}));
  EXPECT_TRUE(report.events().empty());
}

TEST_F(ReportTest, ChannelReportGolden) {
  // The connect goes into its own room_stats report, hence two reports below, but its host address
  // is also written into the channel's initialize event.
  OnSdk([&] { stats_->RecordSocketIoConnect("tok", false, "1.2.3.4"); });
  now_ms_ = 5001;
  OnSdk([&] {
    stats_->OnChannelStart("subscribe", "sub-1", "rs", "ru", "rp", "video:camera", true);
    stats_->UpdateChannelSession("subscribe", "sub-1", "s1", "");
    stats_->SetChannelAudioSession("", "sub-1", "as1");
    stats_->RegisterWebRTCStatsModule("sub-1", "video_recv_stream", "1001", "lbl");
  });
  FakeRegistry::Source& source = registry_->AddSource("video_recv_stream", "1001");
  StatsEvent stats = SourceEvent(5010, "video_recv_stream", "stats");
  stats.SetAttribute("fps", int32_t{30});
  source.pending.push_back(stats);
  source.pending.push_back(SourceEvent(5020, "video_recv_stream", "first_frame"));
  // The source events are dated 5010 and 5020, before this change at 5030, yet stats reports the
  // mute: the channel's state is taken when the round collects the events, not looked up for their
  // timestamps.
  now_ms_ = 5030;
  OnSdk([&] { stats_->OnStreamActiveChange("sub-1", 2, true); });

  StatisticsReportList reports = ProcessAndTake();
  ASSERT_EQ(reports.size(), 2u);
  const StatisticsReport* report = Find(reports, "channel_stats");
  ASSERT_NE(report, nullptr);
  // attr_elapse_time runs from the channel start to the first frame: 5020 - 5001 = 19.
  // attr_mute_duration is 0 while the mute that began at 5030 is still open.
  EXPECT_EQ(
      report->json_text(),
      R"({"audioSessionId":"as1","channelId":"sub-1","logCatgory":"channel_stats",)"
      R"("remoteAddress":"lbl","remoteParticipantId":"rp","remoteStreamId":"rs",)"
      R"("remoteUserId":"ru","reports":[)" +
          ReportJson(R"({"attr_hostIp":"1.2.3.4","attr_options":"video:camera"})", "initialize",
                     "subscribe", 5001) +
          "," +
          ReportJson(R"({"attr_fps":30,"attr_mute":"mute","attr_mute_changed":"1",)"
                     R"("attr_stream_options":"video:camera"})",
                     "stats", "video_recv_stream", 5010) +
          "," +
          ReportJson(R"({"attr_elapse_time":19,"attr_mute_duration":0,"attr_type":"initialize"})",
                     "first_frame", "video_recv_stream", 5020) +
          R"(],"sdkVersion":"unknown+005d6c92","sessionId":"s1","webrtcVersion":"unknown+3c445bc8"})");
  // The dump lists attributes in the order they were added, the JSON sorts them, so attr_options
  // comes before attr_hostIp here and after it above. The number 30 and the string "1" keep their
  // types in both.
  EXPECT_EQ(report->text_dump(),
            "{\n  logCatgory:channel_stats,\n  sdkVersion:unknown+005d6c92,\n"
            "  webrtcVersion:unknown+3c445bc8,\n  channelId:sub-1,\n  sessionId:s1,\n"
            "  audioSessionId:as1,\n  remoteStreamId:rs,\n  remoteUserId:ru,\n"
            "  remoteParticipantId:rp,\n  remoteAddress:lbl,\n  reports:[\n" +
                DumpHead(5001, "subscribe", "initialize", 2) +
                "    attr:[\n      {\"attr_options\":\"video:camera\"},\n"
                "      {\"attr_hostIp\":\"1.2.3.4\"},\n    ]\n  },\n" +
                DumpHead(5010, "video_recv_stream", "stats", 2) +
                "    attr:[\n      {\"attr_fps\":30},\n"
                "      {\"attr_stream_options\":\"video:camera\"},\n"
                "      {\"attr_mute\":\"mute\"},\n      {\"attr_mute_changed\":\"1\"},\n    ]\n  },\n" +
                DumpHead(5020, "video_recv_stream", "first_frame", 2) +
                "    attr:[\n      {\"attr_type\":\"initialize\"},\n"
                "      {\"attr_elapse_time\":19},\n      {\"attr_mute_duration\":0},\n    ]\n"
                "  },\n  ]\n}\n");
  EXPECT_EQ(report->records().size(), 3u);
  // The round reported the one change as attr_mute_changed "1" and then reset the counter, so the
  // next round counts from zero.
  OnSdk([&] { EXPECT_EQ(stats_->FindChannel("sub-1")->active_change_count, 0); });
}

TEST_F(ReportTest, FirstFrameAfterAReofferCountsFromTheReoffer) {
  OnSdk([&] {
    stats_->OnChannelStart("publish", "c", "", "", "", "o", true);
    stats_->UpdateChannelSession("publish", "c", "s", "");
    stats_->RegisterWebRTCStatsModule("c", "video_send_stream", "7", "");
    stats_->OnStreamActiveChange("c", 2, true);
  });
  // At 5100 the mute begun at 5000 ends and the reoffer is marked. The frame at 5160 then gives an
  // elapse time of 5160 - 5100 = 60 instead of 160, a mute duration of 5100 - 5000 = 100, and the
  // type server_failover in place of initialize.
  now_ms_ = kStartMs + 100;
  OnSdk([&] {
    stats_->OnStreamActiveChange("c", 2, false);
    stats_->MarkSessionReoffer("s");
  });
  registry_->AddSource("video_send_stream", "7")
      .pending.push_back(SourceEvent(kStartMs + 160, "video_send_stream", "first_frame"));
  StatisticsReportList reports = ProcessAndTake();
  const StatisticsReport* report = Find(reports, "channel_stats");
  ASSERT_NE(report, nullptr);
  EXPECT_NE(report->text_dump().find(
                "      {\"attr_type\":\"server_failover\"},\n      {\"attr_elapse_time\":60},\n"
                "      {\"attr_mute_duration\":100},\n"),
            std::string::npos)
      << report->text_dump();
}

TEST_F(ReportTest, EventsBelowTheLevelStayInTheDumpOnly) {
  // The object exists already, so this takes effect because the level is read after construction.
  // At 3 it shuts out the leave event, which passes the default filter.
  EditConfig([](MvxConfig& c) { c.stats_config_.level = 3; });
  OnSdk([&] { stats_->RecordLeave("user_leave"); });
  StatisticsReportList reports = ProcessAndTake();
  ASSERT_EQ(reports.size(), 1u);
  // When the filter leaves nothing, the JSON is an empty string, not an object with an empty
  // reports array.
  EXPECT_EQ(reports[0]->json_text(), "");
  EXPECT_TRUE(reports[0]->records().empty());
  EXPECT_NE(reports[0]->text_dump().find("event:create_client"), std::string::npos);
  EXPECT_NE(reports[0]->text_dump().find("{\"attr_reason\":\"user_leave\"}"), std::string::npos);
}

TEST_F(ReportTest, RoundsWithoutEventsQueueNoReports) {
  OnSdk([&] { stats_->OnChannelStart("publish", "c", "", "", "", "", true); });
  EXPECT_EQ(ProcessAndTake().size(), 2u);
  EXPECT_EQ(ProcessAndTake().size(), 0u) << "queues drained, sources silent";
  // The conference collects its shared sources under the id "shared". Channel "c" is still there
  // but has nothing new, so this round yields a single report.
  registry_->AddSource("network", "shared")
      .pending.push_back(SourceEvent(kStartMs + 3, "network", "network_change"));
  StatisticsReportList reports = ProcessAndTake();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->header().log_category, "room_stats");
}

TEST_F(ReportTest, SharedSourceEventsJoinTheConferenceReportInTimeOrder) {
  // By time the events are create_client at 5000, audio stats at 5010, leave at 5020 and network
  // stats at 5030. The leave is queued before the sources are collected, so arrival order would
  // give a different list. The event at 5005 stays out because its id is not "shared".
  now_ms_ = kStartMs + 20;
  OnSdk([&] { stats_->RecordLeave("user_leave"); });
  registry_->AddSource("audio_device_buffer", "shared")
      .pending.push_back(SourceEvent(kStartMs + 10, "audio_device_buffer", "stats"));
  registry_->AddSource("network", "shared")
      .pending.push_back(SourceEvent(kStartMs + 30, "network", "stats"));
  registry_->AddSource("network", "other-id")
      .pending.push_back(SourceEvent(kStartMs + 5, "network", "not-collected"));
  StatisticsReportList reports = ProcessAndTake();
  ASSERT_EQ(reports.size(), 1u);
  std::string dump = reports[0]->text_dump();
  std::vector<std::string> order;
  for (size_t at = dump.find("    event:"); at != std::string::npos;
       at = dump.find("    event:", at + 1)) {
    // at points to the four spaces before "event:", ten characters in all, so the name runs from
    // at + 10 to the next comma.
    order.push_back(dump.substr(at + 10, dump.find(',', at) - at - 10));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"create_client", "stats", "leave", "stats"}));
}

TEST_F(ReportTest, AllReportsOfARoundShareTheBatch) {
  OnSdk([&] {
    stats_->OnChannelStart("publish", "a", "", "", "", "", true);
    stats_->OnChannelStart("subscribe", "b", "rs", "", "", "", true);
  });
  StatisticsReportList reports = ProcessAndTake();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) EXPECT_EQ(r->batch(), kBatch);
  EXPECT_EQ(reports[1]->header().channel_id, "a");
  EXPECT_EQ(reports[2]->header().channel_id, "b");
}

TEST_F(ReportTest, FastQualityItemCombinesTheNewReportsWithRecords) {
  EditConfig([](MvxConfig& c) { c.kSdkConfig.arcrtc_fast_quality_callback_on = true; });
  OnSdk([&] {
    stats_->OnChannelStart("publish", "a", "", "", "", "", true);
    stats_->Process();  // first round: room_stats and channel "a"
  });
  std::vector<StatsItem> items = registry_->reported(700000);
  ASSERT_EQ(items.size(), 1u);
  StatisticsReportList first;
  OnSdk([&] { first = stats_->TakeQueuedReports(); });
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(items[0].module, "statistics_for_app");
  EXPECT_EQ(items[0].type, 1);
  EXPECT_EQ(items[0].name, "combine");
  // The room report holds only events below level 2 ("create_client",
  // "publish"): no records, so only the channel's report is combined.
  EXPECT_TRUE(first[0]->records().empty());
  EXPECT_EQ(items[0].extra, "[" + first[1]->json_text() + "]");
  // Both new reports have records now: the room through its leave, channel "b" through its start.
  // Channel "a" has no new event and so no report. The registry still holds the first item, hence
  // index 1 below.
  OnSdk([&] {
    stats_->OnChannelStart("subscribe", "b", "rs", "", "", "", true);
    stats_->RecordLeave("x");
    stats_->Process();
  });
  items = registry_->reported(700000);
  ASSERT_EQ(items.size(), 2u);
  OnSdk([&] { first = stats_->TakeQueuedReports(); });
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(items[1].extra, "[" + first[0]->json_text() + "," + first[1]->json_text() + "]");

  registry_->ClearReported();
  OnSdk([&] {
    stats_->RecordParticipantLeave("p");  // level 0: a report without records
    stats_->Process();
  });
  // A round whose reports hold no records sends no item, rather than one with an empty array. The
  // report itself is not taken here and stays queued.
  EXPECT_TRUE(registry_->reported(700000).empty());

  OnSdk([&] {
    stats_->RecordLeave("user_leave");
    stats_->Process();
  });
  items = registry_->reported(700000);
  ASSERT_EQ(items.size(), 1u);
  StatisticsReportList queued;
  OnSdk([&] { queued = stats_->TakeQueuedReports(); });
  ASSERT_EQ(queued.size(), 2u) << "reports queued before the round are not repeated";
  // Index 0 is the report left from the level 0 round, index 1 the one made by this round.
  EXPECT_EQ(items[0].extra, "[" + queued[1]->json_text() + "]");
}

TEST_F(ReportTest, FastQualityItemNeedsTheSwitch) {
  OnSdk([&] { stats_->Process(); });
  EXPECT_TRUE(registry_->reported(700000).empty());
}

TEST_F(ReportTest, ServerTextCannotForgeDumpLines) {
  OnSdk([&] {
    // Each text holds a line break that, written raw, would start a new line in the dump. Room id,
    // channel id and user id arrive through different calls, and each has to come out escaped.
    stats_->RecordJoinSuccess("r\n  reports:[", "p", JoinLists{});
    stats_->OnChannelStart("subscribe", "c\r\n", "rs", "u\n(x.cc:1): forged", "", "", true);
  });
  StatisticsReportList reports = ProcessAndTake();
  const StatisticsReport* room = Find(reports, "room_stats");
  const StatisticsReport* channel = Find(reports, "channel_stats");
  ASSERT_TRUE(room && channel);
  for (const StatisticsReport* report : {room, channel}) {
    const std::string& dump = report->text_dump();
    // Holds for both reports, as the channel's header repeats the room id. In these literals "\\n"
    // is a backslash and an n, while "\n" is the real end of the line.
    EXPECT_NE(dump.find("  roomId:r\\n  reports:[,\n"), std::string::npos) << dump;
    size_t headers = 0;
    for (size_t at = dump.find("\n  reports:[\n"); at != std::string::npos;
         at = dump.find("\n  reports:[\n", at + 1)) {
      ++headers;
    }
    EXPECT_EQ(headers, 1u) << dump;
  }
  EXPECT_NE(channel->text_dump().find("  channelId:c\\r\\n,\n"), std::string::npos);
  EXPECT_NE(channel->text_dump().find("  remoteUserId:u\\n(x.cc:1): forged,\n"),
            std::string::npos);
  EXPECT_NE(channel->json_text().find(R"("remoteUserId":"u\n(x.cc:1): forged")"),
            std::string::npos)
      << "the JSON keeps the text, escaped the JSON way";
}

TEST_F(ReportTest, ForceProcessOnlyWhileStarted) {
  OnSdk([&] {
    stats_->OnChannelStart("publish", "c", "", "", "", "", true);
    stats_->RegisterWebRTCStatsModule("c", "audio_send_stream", "3", "");
  });
  LogCapture log;
  registry_->ClearCalls();
  OnSdk([&] { stats_->ForceProcess(); });
  EXPECT_TRUE(registry_->calls().empty());
  EXPECT_FALSE(log.Contains("Force to get conference stats"));
  // Start and forced round together give one start and one collect call for the source. The early
  // ForceProcess left the queues untouched, so create_client and the channel's start still produce
  // the two reports at the end.
  OnSdk([&] {
    stats_->StartStats();
    stats_->ForceProcess();
  });
  EXPECT_EQ(registry_->CountCalls("start audio_send_stream/3"), 1);
  EXPECT_EQ(registry_->CountCalls("collect audio_send_stream/3"), 1);
  EXPECT_TRUE(log.Contains("Force to get conference stats"));
  StatisticsReportList reports;
  OnSdk([&] {
    reports = stats_->TakeQueuedReports();
    stats_->StopStats();
  });
  EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
}  // namespace zuv::conference::test
