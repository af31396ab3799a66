// Statistics channels: start and stop, the main channel, per-track groups,
// sessions, module registration, negotiation steps and activity.
#include "sdk/base/statistics/conference_statistics_test_util.h"

namespace zuv::conference::test {
namespace {

using vela::media::MvxConfig;

class ChannelsTest : public StatisticsTest {
 protected:
  void SetUp() override {
    StatisticsTest::SetUp();
    Create();
  }
  std::string MainId() {
    std::string id;
    OnSdk([&] { id = stats_->main_channel() ? stats_->main_channel()->channel_id : "<none>"; });
    return id;
  }
  // Valid while the statistics keep the channel. (The last reference to a
  // channel must go on the SDK thread, so the test holds none.)
  StatisticsChannel* Channel(const std::string& id) {
    StatisticsChannel* channel = nullptr;
    OnSdk([&] { channel = stats_->FindChannel(id).get(); });
    return channel;
  }
  std::vector<std::string> ChannelEvents(const std::string& id) {
    return EventNames(Channel(id)->events);
  }
};

TEST_F(ChannelsTest, MainChannelSuccession) {
  // Each step: operation, then the expected main channel.
  struct Step {
    const char* op;  // "+kind/id" starts, "-id" stops
    const char* main;
  };
  const Step steps[] = {
      {"+/x", "<none>"},           // no kind: a channel, but never the main one
      {"+subscribe/b", "b"},       {"+publish/a", "b"}, {"+subscribe/c", "b"},
      {"-b", "a"},                 // the smallest remaining id
      {"-c", "a"},                 {"-a", "x"},         {"-x", "<none>"},
  };
  for (const Step& s : steps) {
    std::string op = s.op;
    OnSdk([&] {
      if (op[0] == '+') {
        size_t slash = op.find('/');
        stats_->OnChannelStart(op.substr(1, slash - 1), op.substr(slash + 1), "", "", "", "", true);
      } else {
        stats_->OnChannelStop("publish", op.substr(1), "");
      }
    });
    EXPECT_EQ(MainId(), s.main) << op;
  }
}

TEST_F(ChannelsTest, StartRecordsConferenceAndChannelEventsAndRegistersTheMeasurement) {
  struct Case {
    const char* kind;
    const char* remote_stream;
    bool measure;
    bool fix;  // "fixNetworkMeasurement"
    std::vector<std::string> measurement;
    std::string conference_text;
  };
  const Case cases[] = {
      {"publish", "", true, true, {"c up"},
       "      {\"attr_channel_id\":\"c\"},\n"},
      {"publish", "", false, true, {}, "      {\"attr_channel_id\":\"c\"},\n"},
      {"subscribe", "rs", true, true, {"c down"},
       "      {\"attr_channel_id\":\"c\"},\n      {\"attr_remote_stream\":\"rs\"},\n"
       "      {\"attr_remote_user\":\"ru\"},\n      {\"attr_remote_participant\":\"rp\"},\n"},
      {"subscribe", "", false, false, {"c up"}, ""},
      {"", "", true, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.remote_stream);
    SetUp();
    EditConfig([&](MvxConfig& cfg) { cfg.one_pc_config_v1_.fix_network_measurement = c.fix; });
    StatsEventList before = stats_->conference_events();
    now_ms_ = kStartMs + 1;  // after "create_client"
    OnSdk([&] { stats_->OnChannelStart(c.kind, "c", c.remote_stream, "ru", "rp", "o1", c.measure); });
    EXPECT_EQ(measurement_->Channels(), c.measurement);
    StatsEventList events = stats_->conference_events();
    if (std::string(c.kind).empty()) {
      EXPECT_EQ(events.size(), before.size());
      EXPECT_TRUE(Channel("c")->events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), before.size() + 1);
    StatsEvent last = events.PopFront();
    while (!events.empty()) last = events.PopFront();
    EXPECT_EQ(last.module + "/" + last.event + "/" + std::to_string(last.level),
              std::string("conference/") + c.kind + "/0");
    if (!c.conference_text.empty()) {
      EXPECT_EQ(last.text, c.conference_text);
    }
    StatsEventList channel_events = Channel("c")->events;
    ASSERT_EQ(channel_events.size(), 1u);
    EXPECT_EQ(channel_events.Front().module, c.kind);
    EXPECT_EQ(channel_events.Front().event, "initialize");
    EXPECT_EQ(channel_events.Front().text, "      {\"attr_options\":\"o1\"},\n");
    Destroy();
  }
}

TEST_F(ChannelsTest, StartingAnExistingChannelOnlyRefreshesItsStartTime) {
  LogCapture log(vela::base::LogSeverity::kWarning);
  OnSdk([&] { stats_->OnChannelStart("publish", "c", "", "", "", "first", true); });
  now_ms_ = kStartMs + 500;
  OnSdk([&] { stats_->OnChannelStart("publish", "c", "", "", "", "second", true); });
  StatisticsChannel* channel = Channel("c");
  EXPECT_EQ(channel->options, "first");
  EXPECT_EQ(channel->start_time_ms, kStartMs + 500);
  EXPECT_EQ(channel->events.size(), 1u);
  EXPECT_EQ(log.Lines("ConferenceStatistics channel already exist.").size(), 1u);
  EXPECT_EQ(measurement_->Channels(), std::vector<std::string>{"c up"}) << "registered once";
}

TEST_F(ChannelsTest, StopWritesTheStopEventAndQueuesTheFinalChannelReport) {
  OnSdk([&] {
    stats_->OnChannelStart("publish", "c", "", "", "", "opts", true);
    stats_->RegisterWebRTCStatsModule("c", "video_send_stream", "77", "label");
  });
  now_ms_ = kStartMs + 2500;
  registry_->ClearCalls();
  EXPECT_EQ(measurement_->Channels(), std::vector<std::string>{"c up 77"});
  OnSdk([&] { stats_->OnChannelStop("publish", "c", ""); });
  EXPECT_EQ(registry_->CountCalls("notify video_send_stream/77"), 1);
  EXPECT_FALSE(Channel("c"));
  EXPECT_TRUE(measurement_->Channels().empty());
  StatisticsReportList reports;
  OnSdk([&] { reports = stats_->TakeQueuedReports(); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->header().log_category, "channel_stats");
  EXPECT_EQ(reports[0]->batch(), std::to_string(kWallNs / 1000000));
  EXPECT_NE(reports[0]->text_dump().find("    event:stop,\n    level:2,\n    batch:" +
                                         std::to_string(kWallNs / 1000000) +
                                         ",\n    attr:[\n      {\"attr_duration\":2500},\n"),
            std::string::npos)
      << reports[0]->text_dump();
}

TEST_F(ChannelsTest, StopOfAnotherSessionIsRefusedOnlyWithTheOptimizeSwitch) {
  struct Case {
    bool optimize;
    const char* session;
    bool stops;
  };
  const Case cases[] = {
      {true, "", true}, {true, "s1", true}, {true, "s2", false}, {false, "s2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.optimize << " " << c.session);
    SetUp();
    SetSwitch("enable_sdk_statistics_optimize", c.optimize);
    LogCapture log;
    OnSdk([&] {
      stats_->OnChannelStart("publish", "c", "", "", "", "", true);
      stats_->UpdateChannelSession("publish", "c", "s1", "");
      stats_->OnChannelStop("publish", "c", c.session);
    });
    EXPECT_EQ(Channel("c") == nullptr, c.stops);
    EXPECT_EQ(log.Contains("OnChannelStop: c want to stop s2, but current session iss1"), !c.stops);
    Destroy();
  }
}

TEST_F(ChannelsTest, PerTrackGroups) {
  struct Step {
    const char* op;  // "start audio|video", "session audio|video <id>", "stop audio|video"
    const char* session;
    const char* options;  // "<gone>" when the channel was removed
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"audio stop keeps video, video stop removes",
       {{"start audio", "", "a-opts/video:false/"},
        {"start video", "", "a-opts/v-opts/"},
        {"session audio sa", "sa", "a-opts/v-opts/"},
        {"session video sv", "sv", "a-opts/v-opts/"},
        {"stop audio", "sv", "audio:false/v-opts/"},
        {"stop video", "", "<gone>"}}},
      {"video stop falls back to the audio session",
       {{"start audio", "", "a-opts/video:false/"},
        {"start video", "", "a-opts/v-opts/"},
        {"session audio sa", "sa", "a-opts/v-opts/"},
        {"session video sv", "sv", "a-opts/v-opts/"},
        {"stop video", "sa", "a-opts/video:false/"},
        {"stop audio", "", "<gone>"}}},
      {"no sessions: a stop removes the group",
       {{"start video", "", "audio:false/v-opts/"}, {"stop video", "", "<gone>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const Step& s : c.steps) {
      std::string op = s.op;
      bool audio = op.find("audio") != std::string::npos;
      int32_t kind = audio ? 1 : 2;
      std::string key = audio ? "track-a" : "track-v";
      OnSdk([&] {
        if (op.rfind("start", 0) == 0) {
          stats_->OnTrackChannelStart("publish", "g", key, kind, audio ? "a-opts/" : "v-opts/");
        } else if (op.rfind("session", 0) == 0) {
          stats_->UpdateTrackSession("publish", "g", op.substr(op.rfind(' ') + 1), 0, kind, "");
        } else {
          stats_->OnTrackChannelStop("publish", "g", "", key, kind);
        }
      });
      StatisticsChannel* channel = Channel("g");
      if (std::string(s.options) == "<gone>") {
        EXPECT_FALSE(channel) << op;
        EXPECT_EQ(MainId(), "<none>");
        continue;
      }
      ASSERT_TRUE(channel) << op;
      EXPECT_EQ(channel->session_id, s.session) << op;
      EXPECT_EQ(channel->options, s.options) << op;
      EXPECT_EQ(MainId(), "g");
    }
    Destroy();
  }
}

TEST_F(ChannelsTest, TrackStartsRecordEventsForNewAndReusedGroupsWithTrackDurations) {
  OnSdk([&] { stats_->OnTrackChannelStart("publish", "g", "ka", 1, "a/"); });
  now_ms_ = kStartMs + 100;
  OnSdk([&] { stats_->OnTrackChannelStart("publish", "g", "kv", 2, "v/"); });
  now_ms_ = kStartMs + 1000;
  OnSdk([&] {
    stats_->UpdateTrackSession("publish", "g", "sa", 0, 1, "");
    stats_->UpdateTrackSession("publish", "g", "sv", 0, 2, "");
    stats_->OnTrackChannelStop("publish", "g", "", "kv", 2);
  });
  StatisticsReportList reports;
  OnSdk([&] { reports = stats_->TakeQueuedReports(); });
  ASSERT_EQ(reports.size(), 1u);
  const std::string& dump = reports[0]->text_dump();
  EXPECT_NE(dump.find("{\"attr_options\":\"a/\"}"), std::string::npos);
  EXPECT_NE(dump.find("{\"attr_options\":\"v/\"}"), std::string::npos);
  EXPECT_NE(dump.find("{\"attr_duration\":900}"), std::string::npos) << dump;
  EXPECT_EQ(Channel("g")->start_time_ms, kStartMs) << "a reused group keeps its start";
}

TEST_F(ChannelsTest, NegotiationStepsMeasureElapsedTimes) {
  OnSdk([&] { stats_->OnChannelStart("subscribe", "c", "rs", "ru", "rp", "", true); });
  struct Step {
    const char* kind;
    const char* step;
    int64_t at;
    const char* text;
  };
  const Step steps[] = {
      {"subscribe", "recv_answer", 10, ""},  // no offer yet: no elapse
      {"subscribe", "send_offer", 100, ""},
      {"subscribe", "recv_answer", 350, "      {\"attr_elapse\":250},\n"},
      {"subscribe", "ready", 400, "      {\"attr_elapse\":400},\n"},
      {"other", "ready", 500, ""},
      {"subscribe", "pc_created", 600, ""},
  };
  for (const Step& s : steps) {
    now_ms_ = kStartMs + s.at;
    OnSdk([&] { stats_->RecordChannelStep(s.kind, "c", s.step); });
  }
  StatsEventList events = Channel("c")->events;
  events.Pop();  // "initialize"
  for (const Step& s : steps) {
    ASSERT_FALSE(events.empty());
    StatsEvent e = events.PopFront();
    EXPECT_EQ(e.module, s.kind);
    EXPECT_EQ(e.event, s.step);
    EXPECT_EQ(e.level, 2);
    EXPECT_EQ(e.text, s.text) << s.step;
  }
}

TEST_F(ChannelsTest, InactiveTimeIsCountedUpToTheSessionEnd) {
  struct Change {
    bool inactive;
    int64_t at;
  };
  struct Case {
    const char* name;
    int64_t end;  // 0: no end
    std::vector<Change> changes;
    int64_t total;
    int32_t change_count;
  };
  const Case cases[] = {
      {"open period", 0, {{true, 100}, {false, 400}}, 300, 2},
      {"capped at the end", 250, {{true, 100}, {false, 400}}, 150, 2},
      {"began after the end", 50, {{true, 100}, {false, 400}}, 0, 2},
      {"staying inactive keeps the start", 0, {{true, 100}, {true, 200}, {false, 300}}, 200, 3},
      {"two periods", 0, {{true, 0}, {false, 10}, {true, 20}, {false, 50}}, 40, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    OnSdk([&] {
      stats_->OnChannelStart("subscribe", "c", "rs", "", "", "", true);
      stats_->UpdateChannelSession("subscribe", "c", "s", "");
      if (c.end != 0) stats_->MarkSessionEnded("s", kStartMs + c.end);
    });
    for (const Change& ch : c.changes) {
      now_ms_ = kStartMs + ch.at;
      OnSdk([&] { stats_->OnStreamActiveChange("c", 2, ch.inactive); });
    }
    StatisticsChannel* channel = Channel("c");
    EXPECT_EQ(channel->inactive_total_ms, c.total);
    EXPECT_EQ(channel->active_change_count, c.change_count);
    Destroy();
  }
}

TEST_F(ChannelsTest, ActivityOfVideoOnlyAndSourceStatesForReceivedVideo) {
  OnSdk([&] {
    stats_->OnChannelStart("subscribe", "c", "rs", "", "", "video:screen-cast", true);
    stats_->OnStreamActiveChange("c", 1, true);  // audio: ignored
    stats_->OnStreamActiveChange("missing", 2, true);  // silent
  });
  EXPECT_EQ(Channel("c")->active_change_count, 0);
  registry_->ClearCalls();
  OnSdk([&] {
    stats_->RegisterWebRTCStatsModule("c", "video_recv_stream", "42", "");
    stats_->OnStreamActiveChange("c", 3, true);
    stats_->OnStreamActiveChange("c", 2, false);
  });
  EXPECT_EQ(registry_->calls(),
            (std::vector<std::string>{"state 42=screen", "state 42=inactive", "state 42=active"}));
}

TEST_F(ChannelsTest, ModuleRegistration) {
  SetSwitch("enable_video_dump", true);
  LogCapture log;
  OnSdk([&] {
    stats_->OnChannelStart("subscribe", "sub-video", "rs", "", "", "video:camera", true);
    stats_->OnChannelStart("subscribe", "sub-audio", "rs", "", "", "", true);
    stats_->RegisterWebRTCStatsModule("sub-video", "video_recv_stream", "1001", "label-1");
    stats_->RegisterWebRTCStatsModule("sub-audio", "audio_recv_stream", "1002", "");
    stats_->RegisterWebRTCStatsModule("sub-video", "connection", "", "");
    stats_->RegisterWebRTCStatsModule("nope", "video_recv_stream", "1", "");
  });
  StatisticsChannel* video = Channel("sub-video");
  EXPECT_EQ(video->modules,
            (std::map<std::string, std::string>{{"connection", ""}, {"video_recv_stream", "1001"}}));
  EXPECT_EQ(video->stream_label, "label-1");
  EXPECT_TRUE(video->HasModuleSource("video_recv_stream", "1001"));
  EXPECT_FALSE(video->HasModuleSource("video_recv_stream", "1002"));
  EXPECT_TRUE(measurement_->FindChannel("sub-video")->HasStream("1001"));
  EXPECT_FALSE(measurement_->FindChannel("sub-audio")->HasStream("1002")) << "audio channels stay out";
  EXPECT_EQ(registry_->CountCalls("state 1001=camera"), 1);
  EXPECT_EQ(video_dump_, std::vector<std::string>{"add sub-video 1001"});
  EXPECT_TRUE(log.Contains("RegisterWebRTCStatsModule video_recv_stream, 1001"));
  EXPECT_TRUE(log.Contains("ConferenceStatistics channel not found:nope"));
  OnSdk([&] { stats_->RemoveChannel("sub-video"); });
  EXPECT_EQ(measurement_->FindChannel("sub-video"), nullptr);
  EXPECT_EQ(video_dump_, (std::vector<std::string>{"add sub-video 1001", "remove sub-video"}));
}

// The video dump's record of received streams is process-wide: a channel
// the statistics still hold when they end leaves it then, once, or each
// conference would add its streams for good.
TEST_F(ChannelsTest, EndingTheStatisticsTakesTheirStreamsOutOfTheVideoDump) {
  SetSwitch("enable_video_dump", true);
  const std::vector<std::string> expected = {"add sub-1 1001", "add sub-2 1002", "remove sub-1", "remove sub-2"};
  struct Case {
    const char* name;
    bool shutdown;
  };
  for (const Case& c : {Case{"shutdown", true}, Case{"destruction", false}}) {
    SCOPED_TRACE(c.name);
    Destroy();
    video_dump_.clear();
    Create();
    OnSdk([&] {
      stats_->OnChannelStart("subscribe", "sub-1", "rs", "", "", "video:camera", true);
      stats_->OnChannelStart("subscribe", "sub-2", "rs", "", "", "video:camera", true);
      stats_->RegisterWebRTCStatsModule("sub-1", "video_recv_stream", "1001", "");
      stats_->RegisterWebRTCStatsModule("sub-2", "video_recv_stream", "1002", "");
      stats_->RemoveChannel("sub-1");
      if (c.shutdown) stats_->Shutdown();
    });
    if (c.shutdown) {
      EXPECT_EQ(video_dump_, expected);
    }
    Destroy();
    EXPECT_EQ(video_dump_, expected);
  }
}

TEST_F(ChannelsTest, UnknownChannelsAreReportedAndChangeNothing) {
  LogCapture log(vela::base::LogSeverity::kWarning);
  OnSdk([&] {
    stats_->OnChannelStop("publish", "a\n(forged.cc:1): x", "");
    stats_->OnTrackChannelStop("publish", "b", "", "k", 1);
    stats_->SetChannelOptions("c", "o");
    stats_->SetChannelAudioSession("", "d", "s");
    stats_->UpdateChannelSession("publish", "e", "s", "ev");
    stats_->UpdateTrackSession("publish", "f", "s", 0, 1, "ev");
    stats_->RecordChannelStep("publish", "g", "ready");
    stats_->AddChannelEvent("h", StatsEvent(1, "m", "e", 0));
    stats_->RecordChannelEvent("publish", "i", "ev", "x");
    stats_->RecordStreamControl("publish", "j", "a", "b");
    stats_->RemoveChannel("k");  // silent
  });
  std::vector<std::string> lines = log.Lines("ConferenceStatistics channel not found:");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_NE(lines[0].find("channel not found:a\\n(forged.cc:1): x"), std::string::npos)
      << "the identifier cannot start a line of its own: " << lines[0];
  EXPECT_TRUE(stats_->channels().empty());
}

TEST_F(ChannelsTest, SessionsOptionsAndChannelEvents) {
  SetSwitch("enable_quality_monitor", true);
  OnSdk([&] {
    // Distinct times, so the queue's order is the recording order.
    stats_->OnChannelStart("publish", "c", "", "", "", "o", true);
    ++now_ms_;
    stats_->UpdateChannelSession("publish", "c", "s1", "success");
    ++now_ms_;
    stats_->SetChannelAudioSession("", "c", "as1");
    stats_->SetChannelOptions("c", "video:screen-cast");
    stats_->RecordChannelEvent("publish", "c", "media_connection_failed", "");
    ++now_ms_;
    stats_->RecordChannelEvent("publish", "c", "media_connection_reoffer", "why");
    ++now_ms_;
    stats_->RecordStreamControl("publish", "c", "video", "pause");
    ++now_ms_;
    stats_->RecordStreamControl("subscribe", "c", "audio", "play");
  });
  StatisticsChannel* c = Channel("c");
  EXPECT_EQ(c->session_id, "s1");
  EXPECT_EQ(c->audio_session_id, "as1");
  EXPECT_EQ(c->options, "video:screen-cast");
  EXPECT_FALSE(c->is_screen) << "computed at creation only";
  EXPECT_EQ(ChannelEvents("c"),
            (std::vector<std::string>{"publish/initialize/2", "publish/success/2",
                                      "publish/media_connection_failed/2",
                                      "publish/media_connection_reoffer/2",
                                      "publish/stream_control/1", "subscribe/subscribe_control/1"}));
  StatsEventList events = c->events;
  std::vector<std::string> texts;
  while (!events.empty()) texts.push_back(events.PopFront().text);
  EXPECT_EQ(texts[3], "      {\"attr_extra_info\":\"why\"},\n");
  EXPECT_EQ(texts[4], "      {\"attr_info\":\"video/pause\"},\n");
  EXPECT_EQ(texts[5], "      {\"attr_info\":\"audio/play\"},\n");
  EXPECT_EQ(measurement_->FindChannel("c")->GetName(), "s1");
}

TEST_F(ChannelsTest, ScreenModeNeedsTheQualityMonitorSwitchAtCreation) {
  for (bool monitor : {false, true}) {
    SetUp();
    SetSwitch("enable_quality_monitor", monitor);
    OnSdk([&] { stats_->OnChannelStart("publish", "c", "", "", "", "x video:screen-cast", true); });
    EXPECT_EQ(Channel("c")->is_screen, monitor);
    Destroy();
  }
}

TEST_F(ChannelsTest, SessionEndAndReofferMarks) {
  OnSdk([&] {
    for (const char* id : {"a", "b", "c"}) {
      stats_->OnChannelStart("publish", id, "", "", "", "", true);
      stats_->UpdateChannelSession("publish", id, std::string("s-") + id, "");
    }
    stats_->UpdateChannelSession("publish", "c", "s-a", "");
  });
  now_ms_ = kStartMs + 10;
  OnSdk([&] {
    stats_->MarkSessionEnded("s-a", 0);
    stats_->MarkSessionReoffer("s-b");
  });
  EXPECT_EQ(Channel("a")->end_time_ms, kStartMs + 10);
  EXPECT_EQ(Channel("c")->end_time_ms, kStartMs + 10);
  EXPECT_EQ(Channel("b")->end_time_ms, -1);
  EXPECT_EQ(Channel("b")->reoffer_time_ms, kStartMs + 10);
  EXPECT_EQ(Channel("a")->reoffer_time_ms, -1);
  now_ms_ = kStartMs + 20;
  OnSdk([&] { stats_->MarkSessionReoffer(""); });
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(Channel(id)->reoffer_time_ms, kStartMs + 20);
}

TEST_F(ChannelsTest, McuAudioSession) {
  std::string id;
  OnSdk([&] { id = stats_->GetMcuAudioSessionId(); });
  EXPECT_EQ(id, "");
  OnSdk([&] {
    stats_->OnChannelStart("subscribe", "a", "rs", "u", "mcu", "", true);
    stats_->UpdateChannelSession("subscribe", "a", "video-s", "");
    stats_->SetChannelAudioSession("", "a", "audio-s");
    stats_->OnChannelStart("subscribe", "b", "rs", "u", "mcu", "", true);
    stats_->UpdateChannelSession("subscribe", "b", "mix", "");
    stats_->SetChannelAudioSession("", "b", "mix");
    id = stats_->GetMcuAudioSessionId();
  });
  EXPECT_EQ(id, "mix");
}

TEST_F(ChannelsTest, SourceMuteTouchesVideoSourcesOnly) {
  LogCapture log;
  registry_->ClearCalls();
  OnSdk([&] {
    stats_->OnSourceMuteOrUnmute("9", 1, true);
    stats_->OnSourceMuteOrUnmute("9", 2, true);
    stats_->OnSourceMuteOrUnmute("9", 2, false);
  });
  EXPECT_EQ(registry_->calls(), (std::vector<std::string>{"state 9=inactive", "state 9=active"}));
  EXPECT_TRUE(log.Contains("ConferenceStatistics::OnSourceMuteOrUnmute 9,1,muted:1"));
}

TEST_F(ChannelsTest, ChannelQueueKeepsTheLatest200) {
  OnSdk([&] { stats_->OnChannelStart("publish", "c", "", "", "", "", true); });
  LogCapture log(vela::base::LogSeverity::kWarning);
  OnSdk([&] {
    for (int i = 1; i <= 200; ++i) {
      stats_->AddChannelEvent("c", StatsEvent(kStartMs + i, "publish", "e" + std::to_string(i), 2));
    }
  });
  StatsEventList events = Channel("c")->events;
  EXPECT_EQ(events.size(), 200u);
  EXPECT_EQ(events.Front().event, "e1") << "the 201st event dropped 'initialize', the oldest";
  EXPECT_TRUE(log.Lines("overflow").empty());
}

}  // namespace
}  // namespace zuv::conference::test
