// Joining: the join body against a recording channel, the join answer, its
// failures, the capability checks and the consistency protector wiring.
#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/delay/end_to_end_delay_stats.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_test_util.h"

namespace zuv::conference {
namespace {

using test::ConferenceClientTestBase;
using test::Outcome;
using test::RecordingObserver;
using test::Tree;
using zuv::base::SdkThread;
using vela::base::CapturingLogSink;
using vela::base::ScopedLogSink;

// Holds just what a join requires: id, user and role of the local user and a room with a text id.
// RejectedAnswersFailTheJoinAndLeaveItDisconnected shows what happens when one of them is missing.
constexpr char kMinimalAnswer[] = R"({"id":"me","user":"u-me","role":"presenter","room":{"id":"room-1"}})";

// A full answer: two participants (one is the local user), two streams,
// server capabilities and conference properties.
constexpr char kFullAnswer[] = R"({
  "id": "me", "user": "u-me", "role": "presenter",
  "room": {
    "id": "room-1", "participants_ver": 7, "streams_ver": 9, "timeLeft": 3600, "ts": 1234,
    "audioSelectiveEnableV1": true, "simulcastEnableV1": true,
    "collate_enable": true, "collate_interval": 40,
    "ssrcClientSequence": 3, "ssrcMask": 65535,
    "participants": [
      {"id": "me", "user": "u-me", "role": "presenter", "ver": 1},
      {"id": "p2", "user": "u-2", "role": "viewer", "ver": 4,
       "properties": {"__nick": "Two", "supportBFrameDecode": false, "supportHighProfileDecode": true,
                      "level": 3, "mood": "ok"}}
    ],
    "streams": [
      {"id": "s1", "type": "forward", "ver": 2,
       "media": {"audio": {"format": {"codec": "opus", "sampleRate": 48000, "channelNum": 2}}},
       "info": {"owner": "p2"}},
      {"id": "mix", "type": "mixed", "media": {"video": {"format": {"codec": "vp8"}}},
       "info": {"label": "common"}}
    ],
    "properties": {"confProtocolVersion": 2, "topic": "t", "flag": true}
  }
})";

// Adds a captured log to the common fixture, because several outcomes, such as a refused
// capability or a deprecated token, show mainly as log lines.
class ConferenceClientJoinTest : public ConferenceClientTestBase {
 protected:
  void SetUp() override {
    ConferenceClientTestBase::SetUp();
    sink_ = std::make_unique<CapturingLogSink>();
    scoped_sink_ = std::make_unique<ScopedLogSink>(sink_.get(), vela::base::LogSeverity::kVerbose);
  }
  void TearDown() override {
    // The base is torn down first so that lines logged during that work still reach a live sink.
    // The registration is taken off afterwards, while the sink it points to still exists.
    ConferenceClientTestBase::TearDown();
    scoped_sink_.reset();
  }
  bool Logged(const std::string& text) { return sink_->Contains(text); }

  // The order of these members matters: the registration holds a raw pointer to the sink, and
  // members are destroyed in reverse order, so it goes first.
  std::unique_ptr<CapturingLogSink> sink_;
  std::unique_ptr<ScopedLogSink> scoped_sink_;
};

TEST_F(ConferenceClientJoinTest, JoinBodyRunsInOrderAndConnects) {
  // The configuration says false and the settings text says true for the same switch. The true
  // found in the login options below can therefore only come from the settings.
  WithConfig([](vela::media::MvxConfig& c) {
    c.stats_config_.stats_interval_ms = 15000;
    c.one_pc_config_v1_.need_personality_audio_stream = false;
  });
  // The settings are applied before anything reads the configuration.
  const std::string settings =
      R"({"signalBigConferenceOptimizeConfig":{"optimizeSignalForBigConference":false},)"
      R"("onePCConfigV1":{"needPersonalityAudioStream":true}})";
  MakeClient();
  log_.Clear();
  Outcome outcome;
  client_->Join("dG9rZW4=", settings, outcome.JoinSuccess(), outcome.Failure());
  // Compares the whole log and not single entries, so a step that moves, doubles or is added fails
  // the test. The statistics and the monitor must be running before the channel connects, or the
  // start of the connection would go unobserved.
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{
                                "update_certificate",
                                "stats.SetStatsPeriod 15000",
                                "stats.StartStats",
                                "stats.ReportJoinSettings " + settings,
                                "monitor.Init",
                                "monitor.SetHandler webrtc_thread_wati_socket_failure",
                                "monitor.Start",
                                "channel.AddObserver",
                                "channel.Connect dG9rZW4=",
                            }));
  EXPECT_TRUE(Logged("Join with settings: "));
  // The recording channel notes the connect request but does not answer by itself. The client is
  // therefore still unconnected here, although the join body has run to its end.
  OnSdk([&] {
    EXPECT_TRUE(channel_->login_options.need_personality_audio_stream);
    EXPECT_FALSE(channel_->login_options.optimize_signal_for_big_conference);
    EXPECT_EQ(client_->join_settings(), settings);
    EXPECT_FALSE(client_->signaling_channel_connected());
    ASSERT_EQ(channel_->observers.size(), 1u);
    // The client is converted to the observer base before the comparison, since a base subobject
    // may have another address than the whole object.
    EXPECT_EQ(channel_->observers[0].lock().get(),
              static_cast<ConferenceSocketSignalingChannelObserver*>(client_.get()));
  });
  // The monitor's report reaches the statistics.
  monitor_->HandlerOf(kSocketFailureHandlerName)(R"({"fails":2})");
  EXPECT_EQ(log_.Count(R"(stats.ReportMonitorEvent {"fails":2})"), 1u);
  // Neither callback has been called: the join ends with the channel's answer, a failure or the
  // time-out, none of which has happened yet.
  EXPECT_EQ(outcome.Total(), 0);
}

TEST_F(ConferenceClientJoinTest, TokenIsSentAsBase64Text) {
  // Token as given, then token as sent. Valid Base64 and the empty text pass unchanged; JSON and a
  // text with a space are encoded, for example "a b" to "YSBi".
  const std::pair<std::string, std::string> cases[] = {
      {"dG9rZW4=", "dG9rZW4="},
      {"", ""},
      {R"({"tokenId":"x"})", "eyJ0b2tlbklkIjoieCJ9"},
      {"a b", "YSBi"},
  };
  for (const auto& [token, sent] : cases) {
    SCOPED_TRACE(token);
    MakeClient();
    Outcome outcome;
    // The sink is emptied for each case, or the warning caused by one token would be found again
    // when the next is checked.
    sink_->Reset();
    client_->Join(token, "{}", outcome.JoinSuccess(), outcome.Failure());
    OnSdk([&] { EXPECT_EQ(channel_->connect_token, sent); });
    // Ties the warning to the change: it must appear exactly when the sent text differs from the
    // given one.
    EXPECT_EQ(Logged("Passing token with Base64 decoded is deprecated"), token != sent);
    client_->DestroyClient();
  }
}

TEST_F(ConferenceClientJoinTest, SecretsOfTheTokenStayOutOfTheSettingsLog) {
  MakeClient();
  Outcome outcome;
  // {"turnAuth":{"username":"turn-user","password":"turn-secret"}}
  client_->Join("eyJ0dXJuQXV0aCI6eyJ1c2VybmFtZSI6InR1cm4tdXNlciIsInBhc3N3b3JkIjoidHVybi1zZWNyZXQifX0=", "{}",
                outcome.JoinSuccess(), outcome.Failure());
  // Shows that the token really was decoded and its credentials reached the configuration. Without
  // this the absence from the log, checked below, would prove nothing.
  EXPECT_EQ(config_->GetTurnAuthConfig().password, "turn-secret");
  EXPECT_TRUE(Logged("Join with settings: "));
  EXPECT_FALSE(Logged("turn-secret"));
}

TEST_F(ConferenceClientJoinTest, SecondJoinOnAConnectedClientFails) {
  MakeClient();
  Outcome first;
  JoinAndAnswer(kMinimalAnswer, &first);
  ASSERT_EQ(first.successes, 1);
  Outcome second;
  client_->Join("dG9rZW4=", "second settings", second.JoinSuccess(), second.Failure());
  // Failures reach the application asynchronously, so the test waits for the outcome before it
  // looks at its fields.
  ASSERT_TRUE(WaitFor([&] { return second.Total() == 1; }));
  EXPECT_EQ(second.type, 3001);
  EXPECT_EQ(second.message, "Already connected to conference server.");
  // The refusal comes before a second connect but after the settings were stored: the channel was
  // asked once, yet the client already reports the new settings text.
  OnSdk([&] {
    EXPECT_EQ(channel_->connect_count, 1);
    EXPECT_EQ(client_->join_settings(), "second settings");
  });
}

TEST_F(ConferenceClientJoinTest, ConnectFailureIsRecordedAndPassedOn) {
  struct Case {
    const char* name;
    bool with_exception;
    int32_t type;
    const char* message;
  } cases[] = {
      {"channel exception", true, 3010, "already joined"},
      {"no exception", false, 3001, "connect failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient();
    log_.Clear();
    Outcome outcome;
    client_->Join("dG9rZW4=", "{}", outcome.JoinSuccess(), outcome.Failure());
    // Plays the channel's part on the SDK thread by calling the failure callback that the
    // recording channel kept from Connect.
    OnSdk([&] { channel_->connect_failure(c.with_exception ? MakeException(c.type, c.message) : nullptr); });
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    EXPECT_EQ(outcome.type, c.type);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(log_.Count("stats.ReportJoinFailure " + std::to_string(c.type) + " " + c.message), 1u);
    // A late answer after the failure is dropped.
    OnSdk([&] { channel_->connect_success(Tree(kMinimalAnswer)); });
    // Lets queued callbacks run before the count is read. Otherwise a wrongly delivered second
    // outcome could still be waiting and the test would pass.
    Flush();
    EXPECT_EQ(outcome.Total(), 1);
    OnSdk([&] { EXPECT_FALSE(client_->signaling_channel_connected()); });
    client_->DestroyClient();
  }
}

TEST_F(ConferenceClientJoinTest, AnswerAfterTheTimeOutIsDropped) {
  ConferenceClientServices services = FakeServices();
  // Shortens the operation time-out to 30 ms so that the real timer path is exercised without
  // slowing the test.
  services.operation_timeout_ms = 30;
  client_ = MakeClient(std::move(services));
  Outcome outcome;
  client_->Join("dG9rZW4=", "{}", outcome.JoinSuccess(), outcome.Failure());
  ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
  EXPECT_EQ(outcome.type, 4001);
  EXPECT_EQ(outcome.message, "join timeout.");
  OnSdk([&] { channel_->connect_success(Tree(kMinimalAnswer)); });
  Flush();
  EXPECT_EQ(outcome.Total(), 1);
  // The late answer is valid and names room-1. An empty id proves that it was dropped as a whole,
  // not just that the callback was held back.
  OnSdk([&] {
    EXPECT_FALSE(client_->signaling_channel_connected());
    EXPECT_EQ(client_->conference_info()->id, "");
  });
}

TEST_F(ConferenceClientJoinTest, AnswerBuildsTheConferenceInformation) {
  // Audio SFU needs both of these switches besides the server's consent, as
  // AudioSfuNeedsServerAndBothClientSwitches checks in detail.
  WithConfig([](vela::media::MvxConfig& c) {
    c.audio_sfu_config_.enable = true;
    c.audio_transport_config_.send_side_bwe = true;
  });
  MakeClient();
  // Attached before the join, so that an event wrongly raised for the answer's streams would be
  // recorded. The expected event further down also shows that the integer property arrives as text
  // and the boolean "flag" is left out.
  auto observer = std::make_shared<RecordingObserver>();
  client_->AddObserver(observer);
  Outcome outcome;
  JoinAndAnswer(kFullAnswer, &outcome);
  ASSERT_EQ(outcome.successes, 1);
  ASSERT_NE(outcome.info, nullptr);
  OnSdk([&] {
    std::shared_ptr<ConferenceRoomInfo> info = client_->conference_info();
    // The callback receives the very object the client keeps, not a copy, so later changes to the
    // conference are visible to the application through it.
    EXPECT_EQ(outcome.info, info);
    EXPECT_TRUE(client_->signaling_channel_connected());
    EXPECT_EQ(client_->local_participant_id(), "me");
    EXPECT_EQ(info->id, "room-1");
    ASSERT_NE(info->self_participant, nullptr);
    // The answer gives no nickname for the local user; "ME" is set by the client. The participant
    // p2 takes its nickname from the "__nick" property instead.
    EXPECT_EQ(info->self_participant->Nickname(), "ME");
    EXPECT_EQ(info->self_participant->UserId(), "u-me");
    EXPECT_EQ(info->self_participant->Role(), "presenter");
    EXPECT_EQ(info->participants_ver(), 7);
    EXPECT_EQ(info->streams_ver(), 9);
    EXPECT_EQ(info->time_left, 3600);
    // The local user's record is stored too (a second object for the local user).
    ASSERT_EQ(info->ParticipantCount(), 2u);
    EXPECT_NE(info->FindParticipant("me"), info->self_participant);
    EXPECT_EQ(info->FindParticipant("p2")->Nickname(), "Two");
    EXPECT_EQ(info->StreamCount(), 2u);
    // Neither stream has a time of its own; both get the room's "ts" of 1234.
    EXPECT_EQ(client_->stream_event_timestamps().at("s1"), 1234);
    EXPECT_EQ(client_->stream_event_timestamps().at("mix"), 1234);
    EXPECT_TRUE(client_->audio_sfu_enabled());
    EXPECT_TRUE(client_->server_simulcast_enabled());
    EXPECT_TRUE(client_->collate_enabled());
    EXPECT_EQ(client_->collate_interval(), 40);
    // The mask 65535 covers 16 bits and the sequence is 3, so the prefix is 0x80000000 + (3 << 16)
    // = 0x80030000. In decimal that is 2147680256, the number in the log line expected below.
    EXPECT_EQ(client_->ssrc_prefix(), 0x80030000u);
    EXPECT_EQ(client_->ssrc_mask(), 0xFFFFu);
    EXPECT_TRUE(info->protocol_v2());
    // Default index flags: big-conference optimisation on.
    EXPECT_TRUE(info->lookup_by_index());
    EXPECT_TRUE(info->insert_by_index());
    EXPECT_NE(client_->consistency_protector(), nullptr);
  });
  // Only entries with these four beginnings are compared, in their order. The protector is created
  // last, when the participants have been counted and the join has been reported as successful.
  EXPECT_EQ(log_.Matching({"stats.SetAudioSfuEnabled", "stats.AddParticipant", "stats.ReportJoinSuccess",
                           "protector.Create"}),
            (std::vector<std::string>{"stats.SetAudioSfuEnabled 1", "stats.AddParticipant me",
                                      "stats.AddParticipant p2", "stats.ReportJoinSuccess room-1 me participants:2 streams:2",
                                      "protector.Create"}));
  // The streams of the answer are registered without telling the observers;
  // the conference properties are.
  EXPECT_EQ(observer->Events(), (std::vector<std::string>{"OnPropertiesUpdated confProtocolVersion=2 topic=t"}));
  // p2 cannot decode B-frames: the process turns them off.
  EXPECT_TRUE(config_->GetRuntimeFallbackConfig()->b_frame_off.load());
  // p2 states that it can decode high profile, so this switch must stay untouched although the
  // same participant turned B-frames off.
  EXPECT_FALSE(config_->GetRuntimeFallbackConfig()->high_profile_off.load());
  // The texts are matched as the client writes them, "Sever" included; changing the wording of a
  // log line breaks this test.
  for (const char* line : {"Connect signaling channel success, rsp:", "Sever support audio sfu",
                           "Client support audio sfu", "Sever support simulcast: 1", "Sever support collate: 1, interval: 40",
                           "SSRC index: 3, mask: 65535, bits: 16, prefix: 2147680256",
                           "ConferenceClientImpl::CheckUserCompatible, turn off b frame"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
}

TEST_F(ConferenceClientJoinTest, MissingCapabilitiesAreLoggedAndLeaveStateAlone) {
  MakeClient();
  Outcome outcome;
  // Collation is switched on here but has no interval, and this counts as not supported. The other
  // capabilities are simply absent.
  JoinAndAnswer(R"({"id":"me","user":"u","role":"r","room":{"id":"r1","collate_enable":true}})", &outcome);
  ASSERT_EQ(outcome.successes, 1);
  for (const char* line : {"Sever not support audio sfu", "Sever not support simulcast", "Server not support collate",
                           "Room info doesn't contain valid users.", "Room info doesn't contain valid streams.",
                           "Room info doesn't contain valid participant properties."}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  OnSdk([&] {
    EXPECT_FALSE(client_->audio_sfu_enabled());
    EXPECT_FALSE(client_->collate_enabled());
    EXPECT_EQ(client_->ssrc_prefix(), 0u);
    // An absent "timeLeft" gives -1, while one that is present but no integer gives 0, as the test
    // with unchecked members shows.
    EXPECT_EQ(client_->conference_info()->time_left, -1);
    EXPECT_FALSE(client_->conference_info()->protocol_v2());
  });
}

TEST_F(ConferenceClientJoinTest, GroupListIsKeptOnlyWithAudioGroups) {
  const char* answer = R"({"id":"me","user":"u","role":"r","room":{"id":"r",
      "group_list_ver":5,"group_list":["g1","g2",7]}})";
  for (bool groups : {false, true}) {
    SCOPED_TRACE(groups);
    // The switch is set before the client is made, and each round makes its own client, so nothing
    // kept from the round without groups can leak into the other.
    WithConfig([&](vela::media::MvxConfig& c) { c.audiogroup_config_.enable = groups; });
    MakeClient();
    Outcome outcome;
    JoinAndAnswer(answer, &outcome);
    ASSERT_EQ(outcome.successes, 1);
    OnSdk([&] {
      auto info = client_->conference_info();
      // The group members have a mutex of their own, so being on the SDK thread is not enough to
      // read them.
      std::lock_guard<std::mutex> lock(info->groups_mutex);
      EXPECT_EQ(info->group_list_ver, groups ? 5 : 0);
      // The third element of the list is the number 7. It is not dropped but kept as empty text,
      // so the list has as many entries as the answer.
      EXPECT_EQ(info->group_ids, groups ? (std::vector<std::string>{"g1", "g2", ""}) : std::vector<std::string>{});
    });
    client_->DestroyClient();
  }
}

TEST_F(ConferenceClientJoinTest, AudioSfuNeedsServerAndBothClientSwitches) {
  struct Case {
    bool server, enable, send_side_bwe, expected;
  } cases[] = {
      {true, true, true, true},   {false, true, true, false}, {true, false, true, false},
      {true, true, false, false}, {false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.server << c.enable << c.send_side_bwe);
    WithConfig([&](vela::media::MvxConfig& m) {
      m.audio_sfu_config_.enable = c.enable;
      m.audio_transport_config_.send_side_bwe = c.send_side_bwe;
    });
    MakeClient();
    OnSdk([&] {
      // Calls the check directly, without a join, so the result depends on the three switches
      // alone.
      client_->CheckAudioSfuSupport(c.server);
      EXPECT_EQ(client_->audio_sfu_enabled(), c.expected);
    });
    client_->DestroyClient();
  }
}

TEST_F(ConferenceClientJoinTest, CollateIsRefusedWithArcrtcGeneral) {
  // The answer below offers collation with a valid interval of 9, so this switch is the sole
  // reason for the refusal.
  WithConfig([](vela::media::MvxConfig& c) { c.kSdkConfig.arcrtc_general = true; });
  MakeClient();
  Outcome outcome;
  JoinAndAnswer(R"({"id":"me","user":"u","role":"r","room":{"id":"r1","collate_enable":true,"collate_interval":9}})",
                &outcome);
  EXPECT_TRUE(Logged("ArcRTC not support collate"));
  OnSdk([&] { EXPECT_FALSE(client_->collate_enabled()); });
}

TEST_F(ConferenceClientJoinTest, RejectedAnswersFailTheJoinAndLeaveItDisconnected) {
  struct Case {
    const char* name;
    const char* answer;
    const char* statistics;
    const char* message;
    // How many participants the conference holds after the failure. It is 1 in the last case: the
    // records are stored as they are parsed, and the first one is already in when the second is
    // rejected. The failure does not undo it.
    size_t participants_stored;
  } cases[] = {
      {"no id", R"({"user":"u","role":"r","room":{"id":"r"}})", "Received invalid user info from MCU",
       "Received invalid user info from MCU.", 0},
      {"integer id", R"({"id":5,"user":"u","role":"r","room":{"id":"r"}})", "Received invalid user info from MCU",
       "Received invalid user info from MCU.", 0},
      {"no role", R"({"id":"me","user":"u","room":{"id":"r"}})", "Received invalid user info from MCU",
       "Received invalid user info from MCU.", 0},
      {"user not a string", R"({"id":"me","user":["u"],"role":"r","room":{"id":"r"}})",
       "Received invalid user info from MCU", "Received invalid user info from MCU.", 0},
      {"no room", R"({"id":"me","user":"u","role":"r"})", "Received invalid room info from MCU",
       "Received invalid room info from MCU.", 0},
      {"room an array", R"({"id":"me","user":"u","role":"r","room":[{"id":"r"}]})",
       "Received invalid room info from MCU", "Received invalid room info from MCU.", 0},
      {"room id an integer", R"({"id":"me","user":"u","role":"r","room":{"id":1}})",
       "Received invalid room info from MCU", "Received invalid room info from MCU.", 0},
      {"second participant without role",
       R"({"id":"me","user":"u","role":"r","room":{"id":"r","participants":[
           {"id":"a","user":"ua","role":"x"},{"id":"b","user":"ub"}]}})",
       "Failed to parse current participant's info", "Failed to parse current participant's info", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient();
    log_.Clear();
    sink_->Reset();
    Outcome outcome;
    JoinAndAnswer(c.answer, &outcome);
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.type, 3001);
    EXPECT_EQ(outcome.message, c.message);
    // The text given to the statistics is compared separately, because for invalid user and room
    // information it lacks the final full stop that the caller's message has.
    EXPECT_EQ(log_.Count(std::string("stats.ReportJoinFailure 3001 ") + c.statistics), 1u);
    EXPECT_EQ(log_.Count("protector.Create"), 0u);
    // The channel itself succeeded, but a rejected answer must not leave the client marked as
    // connected; a later join would then be refused as a second one.
    OnSdk([&] {
      EXPECT_FALSE(client_->signaling_channel_connected());
      EXPECT_EQ(client_->conference_info()->ParticipantCount(), c.participants_stored);
    });
    // Selects the cases with invalid user information: their statistics text contains "user",
    // which the room and participant texts do not. The extra log line belongs to those cases
    // alone.
    if (c.participants_stored == 0 && std::string(c.statistics).find("user") != std::string::npos) {
      EXPECT_TRUE(Logged("Room info doesn't contain participant's ID/uerID/role."));
    }
    client_->DestroyClient();
  }
}

TEST_F(ConferenceClientJoinTest, UncheckedAnswerMembersNeverBringTheClientDown) {
  MakeClient();
  Outcome outcome;
  // The four required members are valid, and nearly everything else has the wrong type: text for
  // integers, an object for an array, null and bare numbers among the streams. Such members may be
  // ignored or defaulted but must not fail the join.
  JoinAndAnswer(R"({"id":"me","user":"u","role":"r","room":{"id":"r",
      "participants_ver":"7","streams_ver":1.5,"timeLeft":"soon","ts":"x","group_list":"g",
      "participants":{"a":1},"streams":[{"type":"forward","media":{},"info":{}},5,null,
        {"id":7,"type":"forward","media":{"video":{"format":{"codec":"h264"},"parameters":{"resolution":{"width":"w","height":null},
         "framerate":"30","bitrate":"1M"}}},"info":{"owner":9}}],
      "properties":{"a":[1],"b":null}}})",
                &outcome);
  ASSERT_EQ(outcome.successes, 1);
  OnSdk([&] {
    auto info = client_->conference_info();
    // Neither the text "7" nor the fraction 1.5 is converted; a version that is not an integer
    // counts as 0.
    EXPECT_EQ(info->participants_ver(), 0);
    EXPECT_EQ(info->streams_ver(), 0);
    EXPECT_EQ(info->time_left, 0);  // present but not an integer
    EXPECT_FALSE(info->protocol_v2());
  });
}

TEST_F(ConferenceClientJoinTest, ProtocolVersionNeedsTheTextTwo) {
  // The property is compared as text after conversion. The integer 2 becomes "2" and matches,
  // while "2.0" and true do not, so there is no numeric comparison.
  const std::pair<const char*, bool> cases[] = {
      {R"({"confProtocolVersion":2})", true},
      {R"({"confProtocolVersion":"2"})", true},
      {R"({"confProtocolVersion":"2.0"})", false},
      {R"({"confProtocolVersion":true})", false},
      {R"({})", false},
  };
  for (const auto& [properties, v2] : cases) {
    SCOPED_TRACE(properties);
    MakeClient();
    Outcome outcome;
    // The piece ends with the "properties" key, each case supplies its value, and the final "}}"
    // closes the room and the answer.
    JoinAndAnswer(std::string(R"({"id":"me","user":"u","role":"r","room":{"id":"r","participants":[],"properties":)") +
                      properties + "}}",
                  &outcome);
    OnSdk([&] {
      EXPECT_EQ(client_->conference_info()->protocol_v2(), v2);
      // With protocol 2 the client tracks screen-cast and re-synchronised streams.
      EXPECT_EQ(client_->track_screen_cast_streams(), v2);
      EXPECT_EQ(client_->track_resync_streams(), v2);
    });
    client_->DestroyClient();
  }
}

TEST_F(ConferenceClientJoinTest, ParticipantPropertyIntegersDependOnArcrtcGeneral) {
  class PropertiesObserver : public ParticipantObserver {
   public:
    void OnPropertiesUpdated(const std::map<std::string, std::string>& p) override {
      // The event arrives on another thread than the one that waits below, so both sides take the
      // lock before they touch the list.
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(p);
    }
    std::mutex mutex;
    std::vector<std::map<std::string, std::string>> seen;
  };
  const char* answer = R"({"id":"me","user":"u","role":"r","room":{"id":"r","participants":[
      {"id":"p","user":"up","role":"x","properties":{"level":3,"name":"n","vip":true}}]}})";
  for (bool general : {false, true}) {
    SCOPED_TRACE(general);
    WithConfig([&](vela::media::MvxConfig& c) { c.kSdkConfig.arcrtc_general = general; });
    MakeClient();
    auto observer = std::make_shared<PropertiesObserver>();
    // The participant exists only once the answer is parsed: observe it from
    // a participant-joined record of the same id stored first.
    Outcome outcome;
    client_->Join("dG9rZW4=", "{}", outcome.JoinSuccess(), outcome.Failure());
    sio::message::ptr tree = Tree(answer);
    // Storing, observing and answering happen in one SDK thread task, so no other task can come
    // between them and the observer is in place before the properties are parsed.
    OnSdk([&] {
      // Store the participant object the answer will find, and observe it.
      auto participant = ParticipantImpl::Create("p", "x", "up", "", 0);
      // Works because a stored participant object stays when a record with the same id arrives;
      // the answer then updates the observed object instead of replacing it.
      client_->StoreParticipant(participant);
      participant->AddObserver(observer);
      channel_->connect_success(tree);
    });
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(observer->mutex);
      return !observer->seen.empty();
    }));
    std::lock_guard<std::mutex> lock(observer->mutex);
    // The integer 3 becomes text only with arcrtc_general and is empty otherwise. Text passes in
    // both rounds and the boolean is empty in both. The key is kept even where the value is empty.
    const std::map<std::string, std::string> expected = {
        {"level", general ? "3" : ""}, {"name", "n"}, {"vip", ""}};
    EXPECT_EQ(observer->seen.front(), expected);
    client_->DestroyClient();
  }
}

TEST_F(ConferenceClientJoinTest, SsrcAllocationTable) {
  // A valid mask is an unbroken run of low one-bits, at most 31 of them. The prefix is the top bit
  // plus the index shifted above the mask, and the index must fit into the bits between.
  struct Case {
    int64_t index;
    int64_t mask;
    bool valid;
    uint32_t prefix;
    const char* warning;
  } cases[] = {
      {3, 0xFFFF, true, 0x80030000u, nullptr},
      {5, 0, true, 0x80000005u, nullptr},
      {0x7FFFFFFF, 0, true, 0xFFFFFFFFu, nullptr},
      {0, 0x7FFFFFFF, true, 0x80000000u, nullptr},
      {1, 0x7FFFFFFF, false, 0, "Invalid SSRC index: 1, mask: 2147483647, bits: 31"},
      {0x8000, 0xFFFF, false, 0, "Invalid SSRC index: 32768, mask: 65535, bits: 16"},
      {1, 0x00FF00FF, false, 0, "Invalid SSRC mask: 16711935"},
      {0, 0xFFFFFFFF, false, 0, "Invalid SSRC mask: 4294967295"},
      {0, 6, false, 0, "Invalid SSRC mask: 6"},
      {-1, 0xFF, false, 0, "Invalid SSRC index: 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << "/" << c.mask);
    sink_->Reset();
    SsrcAllocation a = ComputeSsrcAllocation(c.index, c.mask);
    EXPECT_EQ(a.valid, c.valid);
    if (c.valid) {
      // The prefix is compared for valid rows alone; for a refused one nothing is promised about
      // its value.
      EXPECT_EQ(a.prefix, c.prefix);
    }
    if (c.warning) {
      EXPECT_TRUE(Logged(c.warning));
    }
  }
}

TEST_F(ConferenceClientJoinTest, UpdateSsrcPrefixKeepsOldValuesOnBadInput) {
  MakeClient();
  // The rows run on one client and build on each other, so their order matters. The mask 255 has 8
  // bits and gives 0x80000000 + (2 << 8) = 0x80000200. The next three rows must keep that value,
  // and the last, with 4 bits, gives 0x80000010.
  struct Case {
    const char* room;
    uint32_t prefix;
    const char* warning;
  } cases[] = {
      {R"({"ssrcClientSequence":2,"ssrcMask":255})", 0x80000200u, nullptr},
      {R"({"ssrcClientSequence":9})", 0x80000200u, nullptr},
      {R"({"ssrcClientSequence":"1","ssrcMask":255})", 0x80000200u, "Invalid SSRC index and mask"},
      {R"({"ssrcClientSequence":1,"ssrcMask":256})", 0x80000200u, "Invalid SSRC mask: 256"},
      {R"({"ssrcClientSequence":1,"ssrcMask":15})", 0x80000010u, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    sink_->Reset();
    OnSdk([&] {
      client_->UpdateSsrcPrefix(Tree(c.room));
      EXPECT_EQ(client_->ssrc_prefix(), c.prefix);
    });
    if (c.warning) {
      EXPECT_TRUE(Logged(c.warning));
    }
  }
  // With fix_srtp off even a valid pair is ignored. Sequence 4 with mask 0 would give 0x80000004,
  // but the value from the last row remains.
  WithConfig([](vela::media::MvxConfig& m) { m.one_pc_config_v1_.fix_srtp = false; });
  OnSdk([&] {
    client_->UpdateSsrcPrefix(Tree(R"({"ssrcClientSequence":4,"ssrcMask":0})"));
    EXPECT_EQ(client_->ssrc_prefix(), 0x80000010u);
  });
}

TEST_F(ConferenceClientJoinTest, UserCompatibilityTurnsFeaturesOffOnlyForParticipantsLackingThem) {
  MakeClient();
  auto* fallback = config_->GetRuntimeFallbackConfig();
  OnSdk([&] {
    // A participant that says nothing about its capabilities is not treated as lacking them, and a
    // null participant is accepted without effect.
    auto unknown = ParticipantImpl::Create("a", "r", "u", "", 0);
    client_->CheckUserCompatible(unknown);
    client_->CheckUserCompatible(nullptr);
    auto capable = ParticipantImpl::Create("b", "r", "u", "", 0);
    capable->SetCapability("supportBFrameDecode", true);
    capable->SetCapability("supportHighProfileDecode", true);
    client_->CheckUserCompatible(capable);
  });
  EXPECT_FALSE(fallback->b_frame_off.load());
  EXPECT_FALSE(fallback->high_profile_off.load());
  OnSdk([&] {
    auto old_device = ParticipantImpl::Create("c", "r", "u", "", 0);
    // Only the stated false has an effect. The B-frame capability is not set on this participant,
    // so its switch must remain as it was.
    old_device->SetCapability("supportHighProfileDecode", false);
    client_->CheckUserCompatible(old_device);
  });
  EXPECT_FALSE(fallback->b_frame_off.load());
  EXPECT_TRUE(fallback->high_profile_off.load());
  EXPECT_TRUE(Logged("ConferenceClientImpl::CheckUserCompatible, turn off high profile"));
}

TEST_F(ConferenceClientJoinTest, ParticipantJoiningLaterFollowsTheVersionRule) {
  // The rule has to hold whether the big-conference optimisation is on or off, since the switch
  // also affects how participants are looked up and stored.
  for (bool big_conference : {true, false}) {
    SCOPED_TRACE(big_conference);
    WithConfig([&](vela::media::MvxConfig& c) { c.kSdkTrialConfig.optimize_big_conference = big_conference; });
    MakeClient();
    auto observer = std::make_shared<RecordingObserver>();
    client_->AddObserver(observer);
    auto record = [](int ver) {
      return Tree(R"({"id":"p","user":"u","role":"r","ver":)" + std::to_string(ver) + "}");
    };
    std::shared_ptr<ParticipantImpl> first;
    // Both checks belong together: the version decides whether a record counts, and the second
    // argument whether observers hear of it. Versions 5, 5, 4, 6 and a quiet 7 lead to two
    // reports, for the first 5 and for 6.
    OnSdk([&] {
      client_->TriggerOnUserJoined(record(5), false);
      first = client_->conference_info()->FindParticipant("p");
      client_->TriggerOnUserJoined(record(5), false);  // not newer: nothing
      client_->TriggerOnUserJoined(record(4), false);  // older: nothing
      client_->TriggerOnUserJoined(record(6), false);  // newer: reported
      client_->TriggerOnUserJoined(record(7), true);   // quiet: stored and checked, not reported
      client_->TriggerOnUserJoined(Tree(R"({"id":"q"})"), false);  // rejected record
    });
    Flush();
    EXPECT_EQ(observer->Events(), (std::vector<std::string>{"OnParticipantJoined p", "OnParticipantJoined p"}));
    EXPECT_EQ(log_.Count("stats.ReportParticipantJoined p"), 2u);
    // Newer records update the participant in place, so pointers the application already holds
    // stay valid and current.
    OnSdk([&] {
      // The first stored object stays.
      EXPECT_EQ(client_->conference_info()->FindParticipant("p"), first);
      EXPECT_EQ(client_->conference_info()->ParticipantCount(), 1u);
    });
    client_->DestroyClient();
    // The call log outlives the client of a round, so the counts of the first round would
    // otherwise be added to the second.
    log_.Clear();
  }
}

TEST_F(ConferenceClientJoinTest, ProtectorCallbacksRunOnTheSdkThreadWhileTheClientLives) {
  MakeClient();
  auto observer = std::make_shared<RecordingObserver>();
  client_->AddObserver(observer);
  Outcome outcome;
  JoinAndAnswer(kMinimalAnswer, &outcome);
  ASSERT_NE(protector_, nullptr);
  // The fake protector keeps the callbacks it was created with. The test calls them directly and
  // so takes the protector's part.
  ConsistencyProtectorArgs& args = protector_->args;
  OnSdk([&] { EXPECT_EQ(args.info, client_->conference_info()); });
  EXPECT_EQ(args.config, config_);

  // From the protector's queue: a participant event is applied on the SDK thread.
  std::promise<void> sent;
  SdkThread::PostToConsistencyProtector(RTC_FROM_HERE, [&] {
    // Makes sure that the call starts off the SDK thread; otherwise the test could not show that
    // the event is moved there.
    EXPECT_FALSE(SdkThread::IsCurrent());
    args.on_participant_added(Tree(R"({"id":"p9","user":"u","role":"r"})"));
    sent.set_value();
  });
  // The task refers to local variables of this test, so it must have finished before the test goes
  // on.
  sent.get_future().wait();
  ASSERT_TRUE(WaitFor([&] { return observer->Events().size() == 1; }));
  EXPECT_EQ(observer->Events()[0], "OnParticipantJoined p9");

  // A stream record reaches the stream parser.
  args.on_stream_added(Tree(R"({"id":"s7","type":"forward","media":{},"info":{"owner":"p9"}})"));
  ASSERT_TRUE(WaitFor([&] { return observer->Events().size() == 2; }));
  EXPECT_EQ(observer->Events()[1], "OnStreamAdded s7");

  // A request goes to the channel while connected.
  Outcome request;
  args.send_message("sync-data", Tree(R"({"type":3})"), [](sio::message::ptr) {}, request.Failure());
  // The request is checked right after the call, without a flush: it has reached the channel by
  // the time send_message returns.
  EXPECT_EQ(log_.Count("channel.SendMessageEx sync-data"), 1u);
}

TEST_F(ConferenceClientJoinTest, ProtectorRequestsFailWhenDisconnectedOrReleased) {
  MakeClient();
  Outcome outcome;
  JoinAndAnswer(kMinimalAnswer, &outcome);
  // Copied, unlike in the test above, because the callbacks are used after the client, and with it
  // possibly the protector, is gone.
  ConsistencyProtectorArgs args = protector_->args;

  // After DestroyClient: events are dropped, requests find the channel down.
  auto observer = std::make_shared<RecordingObserver>();
  client_->AddObserver(observer);
  client_->DestroyClient();
  // Cleared after the destruction, so that what the destruction itself logs is not taken for an
  // effect of the late events.
  log_.Clear();
  args.on_participant_added(Tree(R"({"id":"late","user":"u","role":"r"})"));
  args.on_stream_added(Tree(R"({"id":"s","type":"forward","media":{},"info":{}})"));
  Flush();
  EXPECT_TRUE(observer->Events().empty());
  EXPECT_TRUE(log_.Entries().empty());
  Outcome disconnected;
  // The client object still exists here, since the test holds it, so the request gets as far as
  // the connection check. Once it is freed, the same call fails with another text, as checked
  // below.
  args.send_message("sync-data", Tree("{}"), [](sio::message::ptr) {}, disconnected.Failure());
  ASSERT_TRUE(WaitFor([&] { return disconnected.Total() == 1; }));
  EXPECT_EQ(disconnected.type, 3001);
  EXPECT_EQ(disconnected.message, "Conference server is not connected.");

  // With the client gone: "ConferenceClient is released.", on the SDK thread.
  client_.reset();
  std::atomic<bool> on_sdk{false};
  Outcome released;
  FailureCallback failure = released.Failure();
  // The test's own lambda surrounds the failure callback to note the thread. It stores the flag
  // before passing the exception on, so the flag is set by the time the outcome is counted.
  args.send_message("sync-data", Tree("{}"), [](sio::message::ptr) {}, [&](ExceptionPtr e) {
    on_sdk = SdkThread::IsCurrent();
    failure(std::move(e));
  });
  ASSERT_TRUE(WaitFor([&] { return released.Total() == 1; }));
  EXPECT_TRUE(on_sdk);
  EXPECT_EQ(released.type, 3001);
  EXPECT_EQ(released.message, "ConferenceClient is released.");
}

// The client's registry is set on the media engine's factory at join and
// taken off at leave and at destruction (only if still its own: the factory
// decides); with the end-to-end delay on, the
// registry hands its notifications to the client's delay statistics until
// the client goes.
TEST_F(ConferenceClientJoinTest, TheRegistryReachesTheFactoryAtJoinUntilLeaveAndFeedsTheDelayStatistics) {
  WithConfig([](vela::media::MvxConfig& c) { c.end_to_end_delay_config_.enable = true; });
  ConferenceClientServices services = FakeServices();
  // Uses the real statistics and not the recording double, because the test follows the registry
  // object they provide.
  services.make_statistics = [](const MvxConfigPtr& config) { return MakeConferenceClientStatistics(config); };
  const std::shared_ptr<zuv::base::EndToEndDelayStats> delay = zuv::base::EndToEndDelayStats::Create();
  // The factory ignores its argument and hands out one known object, so the registry's observer
  // can be compared with it by identity.
  services.make_end_to_end_delay_stats = [delay](std::function<void(sio::message::ptr)>) { return delay; };
  // What reached the factory, in order: "set" or "clear" with the registry.
  std::vector<std::pair<std::string, std::shared_ptr<vela::media::WebrtcStatisticsInterface>>> calls;
  services.set_factory_statistics = [&](const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                                        const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry) {
    calls.emplace_back("set", registry);
  };
  services.clear_factory_statistics = [&](const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                                          const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry) {
    calls.emplace_back("clear", registry);
  };
  client_ = MakeClient(std::move(services));
  ASSERT_TRUE(client_);
  auto registry = std::dynamic_pointer_cast<vela::media::WebrtcStatistics>(client_->StatisticsRegistry());
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->GetSharedObserver(), delay);
  // Making the client does not yet touch the factory; the registry is set there by the join.
  EXPECT_TRUE(calls.empty());
  using Calls = std::vector<std::pair<std::string, std::shared_ptr<vela::media::WebrtcStatisticsInterface>>>;

  Outcome outcome;
  client_->Join("dG9rZW4=", "{}", outcome.JoinSuccess(), outcome.Failure());
  // Read on the SDK thread, behind the work the join queued there, so the list is complete when it
  // is compared.
  OnSdk([&] { EXPECT_EQ(calls, (Calls{{"set", registry}})); });
  client_->Leave(nullptr, nullptr);
  OnSdk([&] { EXPECT_EQ(calls, (Calls{{"set", registry}, {"clear", registry}})); });
  client_->DestroyClient();
  // The delay object is still held by the test, so a null observer shows that the client detached
  // it and not that it merely expired.
  EXPECT_EQ(registry->GetSharedObserver(), nullptr);
  // The second "clear" comes from the destruction, which repeats it although the leave has already
  // done so. That keeps a client destroyed without a leave covered as well.
  EXPECT_EQ(calls, (Calls{{"set", registry}, {"clear", registry}, {"clear", registry}}));
}

// With "checkCodecBlock" the join holds the blocked-call watchdog for the
// client's configuration and registry, and the leave releases it; with
// "enablePerfLevelStats" the join reports the performance levels into the
// client's registry.
TEST_F(ConferenceClientJoinTest, TheJoinHoldsTheWatchdogAndReportsLevelsWithTheClientsRegistry) {
  WithConfig([](vela::media::MvxConfig& c) {
    // Both switches are set before the client is made; each one enables one of the two hooks
    // recorded below.
    c.video_codec_config_.checkCodecBlock = true;
    c.hardware_info_config_.enablePerfLevelStats = true;
  });
  ConferenceClientServices services = FakeServices();
  services.make_statistics = [](const MvxConfigPtr& config) { return MakeConferenceClientStatistics(config); };
  std::vector<std::pair<MvxConfigPtr, std::shared_ptr<vela::media::WebrtcStatisticsInterface>>> holds, levels;
  int releases = 0;
  services.hold_block_check = [&](const MvxConfigPtr& config,
                                  const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry) {
    holds.emplace_back(config, registry);
  };
  services.release_block_check = [&] { ++releases; };
  services.start_performance_level_stats = [&](const MvxConfigPtr& config,
                                               const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry) {
    levels.emplace_back(config, registry);
  };
  client_ = MakeClient(std::move(services));
  ASSERT_TRUE(client_);
  const auto registry = client_->StatisticsRegistry();
  ASSERT_TRUE(registry);

  Outcome outcome;
  client_->Join("dG9rZW4=", "{}", outcome.JoinSuccess(), outcome.Failure());
  OnSdk([&] {
    ASSERT_EQ(holds.size(), 1u);
    // Configuration and registry are compared by identity: the hooks must receive this client's
    // own objects and not equal copies.
    EXPECT_EQ(holds[0].first, config_);
    EXPECT_EQ(holds[0].second, registry);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].first, config_);
    EXPECT_EQ(levels[0].second, registry);
    // The watchdog must still be held after the join; a release at this point would end the check
    // while the conference runs.
    EXPECT_EQ(releases, 0);
  });
  client_->Leave(nullptr, nullptr);
  // One release answers the one hold. The two have to balance, because the hook takes no argument
  // that says whose hold is given up.
  OnSdk([&] { EXPECT_EQ(releases, 1); });
}

}  // namespace
}  // namespace zuv::conference
