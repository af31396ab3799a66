// Participant and stream records: ParseUser, ParseStreamInfo, the stream
// store and ApplyStreamSsrcGroups.
#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_test_util.h"

namespace zuv::conference {
namespace {

using test::ConferenceClientTestBase;
using test::FakeMixedStream;
using test::FakePcChannel;
using test::FakeRemoteStream;
using test::RecordingObserver;
using test::Tree;
using zuv::base::SdkThread;
using vela::base::CapturingLogSink;
using vela::base::ScopedLogSink;

// Starts each test with a client that has not joined, one registered observer and a sink that
// captures the log. The log matters because many refusals show up as nothing but a log line. The
// helpers run parsing and lookups on the SDK thread and bring the results back to the test.
class ConferenceClientRecordsTest : public ConferenceClientTestBase {
 protected:
  void SetUp() override {
    ConferenceClientTestBase::SetUp();
    sink_ = std::make_unique<CapturingLogSink>();
    // The sink is installed before the client is made, at the verbose level, so that low-severity
    // lines can be checked too.
    scoped_sink_ = std::make_unique<ScopedLogSink>(sink_.get(), vela::base::LogSeverity::kVerbose);
    MakeClient();
    observer_ = std::make_shared<RecordingObserver>();
    client_->AddObserver(observer_);
  }
  void TearDown() override {
    // The base is torn down while the sink is still installed, so lines logged during the teardown
    // have a live target. The scoped sink holds a raw pointer to sink_ and therefore has to go
    // first of the two.
    ConferenceClientTestBase::TearDown();
    scoped_sink_.reset();
  }

  void Parse(const std::string& record, bool joining = false) {
    sio::message::ptr tree = Tree(record);
    // With joining set, the stream is registered but neither announced to the observers nor
    // reported to the statistics.
    OnSdk([&] { client_->ParseStreamInfo(tree, joining); });
    Flush();
  }
  void ParseWithGroups(const std::string& record, bool joining = false) {
    sio::message::ptr tree = Tree(record);
    // Besides storing the stream, this entry point keeps the pairs of "ssrc" and "rtxSsrc" and
    // passes them to the subscriptions. Parse alone is enough to fill the map from audio SSRC to
    // stream.
    OnSdk([&] { client_->ParseStreamInfoAndSsrcGroups(tree, joining); });
    Flush();
  }
  std::shared_ptr<ParticipantImpl> User(const std::string& record) {
    std::shared_ptr<ParticipantImpl> p;
    sio::message::ptr tree = Tree(record);
    // A refused record leaves p null. OnSdk has to finish before it returns, since the local is
    // written by reference and read straight afterwards.
    OnSdk([&] { p = client_->ParseUser(tree); });
    return p;
  }
  std::shared_ptr<RemoteStream> Stream(const std::string& id) {
    std::shared_ptr<RemoteStream> s;
    OnSdk([&] {
      auto it = client_->remote_streams().find(id);
      // The shared pointer is copied on the SDK thread, so the result stays valid even if the map
      // changes later. An unknown id gives null.
      if (it != client_->remote_streams().end()) s = it->second;
    });
    return s;
  }
  int32_t StreamType(const std::string& id) {
    // Zero means that no type is stored. The tests below see 1 for a forwarded stream, 2 for a
    // screen cast and 3 for a mixed stream.
    int32_t type = 0;
    OnSdk([&] {
      auto it = client_->remote_stream_types().find(id);
      if (it != client_->remote_stream_types().end()) type = it->second;
    });
    return type;
  }
  void EnableAudioSfu(const std::string& local_id = "me") {
    // Both switches are set before the join, and the room record then adds
    // "audioSelectiveEnableV1". The local id matters to tests that compare it with the owner of a
    // stream.
    WithConfig([](vela::media::MvxConfig& c) {
      c.audio_sfu_config_.enable = true;
      c.audio_transport_config_.send_side_bwe = true;
    });
    Outcome join;
    JoinAndAnswer(R"({"id":")" + local_id + R"(","user":"u","role":"r","room":{"id":"r","audioSelectiveEnableV1":true}})",
                  &join);
    OnSdk([&] { ASSERT_TRUE(client_->audio_sfu_enabled()); });
  }
  bool Logged(const std::string& text) { return sink_->Contains(text); }

  using Outcome = test::Outcome;
  std::shared_ptr<RecordingObserver> observer_;
  std::unique_ptr<CapturingLogSink> sink_;
  std::unique_ptr<ScopedLogSink> scoped_sink_;
};

// ---- ParseUser --------------------------------------------------------------------------

TEST_F(ConferenceClientRecordsTest, ParseUserTable) {
  // Rows for refused records stop after the accepted flag. The remaining members are then null,
  // false or zero, and the loop moves on before it uses them.
  struct Case {
    const char* name;
    const char* record;
    bool accepted;
    const char* nickname;
    bool b_frame;
    bool high;
    int64_t version;
  } cases[] = {
      {"plain", R"({"id":"a","user":"ua","role":"r"})", true, "", false, false, 0},
      {"outer properties",
       R"({"id":"a","user":"ua","role":"r","ver":12,
           "properties":{"__nick":"Al","supportBFrameDecode":true,"supportHighProfileDecode":false}})",
       true, "Al", true, false, 12},
      {"inner properties win",
       R"({"id":"a","user":"ua","role":"r","properties":{"__nick":"outer","supportBFrameDecode":true,
           "properties":{"__nick":"inner","supportHighProfileDecode":true}}})",
       true, "inner", false, true, 0},
      {"inner properties not an object",
       R"({"id":"a","user":"ua","role":"r","properties":{"__nick":"outer","properties":"x"}})", true, "outer", false,
       false, 0},
      {"kinds of the properties checked",
       R"({"id":"a","user":"ua","role":"r","ver":"3","properties":{"__nick":5,"supportBFrameDecode":"yes"}})", true,
       "", false, false, 0},
      {"properties not an object", R"({"id":"a","user":"ua","role":"r","properties":[1]})", true, "", false, false,
       0},
      {"integer id", R"({"id":1,"user":"ua","role":"r"})", false},
      {"no user", R"({"id":"a","role":"r"})", false},
      {"no role", R"({"id":"a","user":"ua"})", false},
      {"null role", R"({"id":"a","user":"ua","role":null})", false},
      {"not an object", R"(["a","ua","r"])", false},
  };
  // An inner "properties" object replaces the outer one as a whole instead of being merged with
  // it: in the "inner properties win" row the outer B-frame flag is true, the inner object lacks
  // it, and the result is false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Reset();
    std::shared_ptr<ParticipantImpl> p = User(c.record);
    EXPECT_EQ(p != nullptr, c.accepted);
    if (!c.accepted) {
      // A refused record returns before the summary line is logged, so the absence of that line
      // shows that parsing stopped early. The sink is reset for each row to keep older lines out.
      EXPECT_FALSE(Logged("ConferenceClientImpl::ParseUser"));
      continue;
    }
    EXPECT_EQ(p->Id(), "a");
    EXPECT_EQ(p->UserId(), "ua");
    EXPECT_EQ(p->Role(), "r");
    EXPECT_EQ(p->Nickname(), c.nickname);
    // Optional members of the wrong kind fall back to their defaults without refusing the record:
    // "ver" given as the string "3" yields 0, and a numeric nickname yields an empty one. Id, user
    // and role have to be strings.
    EXPECT_EQ(p->Version(), c.version);
    // Seeded with the opposite of the expected value, so the check passes only if GetCapability
    // really writes the result. The capability is present even when the record does not mention
    // it.
    bool value = !c.b_frame;
    ASSERT_TRUE(p->GetCapability("supportBFrameDecode", &value));
    EXPECT_EQ(value, c.b_frame);
    value = !c.high;
    ASSERT_TRUE(p->GetCapability("supportHighProfileDecode", &value));
    EXPECT_EQ(value, c.high);
    EXPECT_TRUE(Logged(std::string("ConferenceClientImpl::ParseUser, pid:a, userid:ua, nickname:") + c.nickname +
                       ", role:r, support b frame:" + (c.b_frame ? "1" : "0") +
                       ", support high:" + (c.high ? "1" : "0")));
  }
}

TEST_F(ConferenceClientRecordsTest, ParsingAUserTwiceMakesTwoObjectsAndOverwritesTheUserId) {
  auto first = User(R"({"id":"a","user":"old","role":"r"})");
  auto second = User(R"({"id":"a","user":"new","role":"r"})");
  EXPECT_NE(first, second);
  // The map from participant to user id is filled by parsing alone, without storing the
  // participant, and the latest record wins.
  OnSdk([&] { EXPECT_EQ(client_->participant_user_ids().at("a"), "new"); });
  // A refused record must not touch the map, so it still has its single entry afterwards.
  User(R"({"id":5,"user":"x","role":"r"})");
  OnSdk([&] { EXPECT_EQ(client_->participant_user_ids().size(), 1u); });
}

TEST_F(ConferenceClientRecordsTest, StoredParticipantsAreCountedEvenWhenAlreadyStored) {
  OnSdk([&] {
    client_->StoreParticipant(ParticipantImpl::Create("a", "r", "u", "first", 0));
    client_->StoreParticipant(ParticipantImpl::Create("a", "r", "u", "second", 0));
    // The participant stored first is kept and the second object with the same id is ignored,
    // unlike the user id map, where the later record wins.
    EXPECT_EQ(client_->conference_info()->FindParticipant("a")->Nickname(), "first");
    client_->RemoveStoredParticipant("a");
    // Removing an id that was not stored leaves the store as it is, but the removal is still
    // reported to the statistics.
    client_->RemoveStoredParticipant("never");
    EXPECT_EQ(client_->conference_info()->ParticipantCount(), 0u);
  });
  // The statistics hear about every store call, so storing "a" twice gives two additions against
  // one removal, although the store held just one participant.
  EXPECT_EQ(log_.Count("stats.AddParticipant a"), 2u);
  EXPECT_EQ(log_.Count("stats.RemoveParticipant a"), 1u);
  EXPECT_EQ(log_.Count("stats.RemoveParticipant never"), 1u);
}

// ---- ParseStreamInfo: forwarded streams ----------------------------------------------------

constexpr char kForward[] = R"({
  "id": "s1", "type": "forward", "ver": 6,
  "media": {
    "audio": {"status": "active", "source": "mic", "ssrc": [11, 4294967295],
              "format": {"codec": "opus", "sampleRate": 48000, "channelNum": 2},
              "optional": {"format": [{"codec": "nellymoser", "sampleRate": 8000, "channelNum": 1},
                                      {"codec": "pcmu"}]}},
    "video": {"status": "inactive", "source": "camera", "ssrc": [21],
              "format": {"codec": "h264", "profile": "high"},
              "parameters": {"resolution": {"width": 1280, "height": 720}, "framerate": 30,
                             "bitrate": 1500, "keyFrameInterval": 100},
              "optional": {"format": [{"codec": "vp8"}, {"codec": "vp9", "profile": "p2"}, {"codec": 1}],
                           "parameters": {"resolution": [{"width": 640, "height": 360}, {"width": 320}],
                                          "framerate": [15, 7.5], "bitrate": ["x0.5", "x0.25", "", "xabc", 3],
                                          "keyFrameInterval": [50]}}}
  },
  "info": {"owner": "p1", "attributes": {"a": "b", "t": true, "f": false, "n": 1}}
})";

TEST_F(ConferenceClientRecordsTest, ForwardedStreamCarriesEveryFieldOfItsRecord) {
  // The owner's record has to be parsed first, because the stream gets its user id by looking up
  // its owner.
  User(R"({"id":"p1","user":"user-1","role":"r"})");
  log_.Clear();
  Parse(kForward);
  ASSERT_EQ(made_streams_.size(), 1u);
  const FakeRemoteStream& s = *made_streams_[0];
  EXPECT_EQ(s.params.id, "s1");
  EXPECT_EQ(s.params.owner, "p1");
  EXPECT_EQ(s.params.version, 6);
  // This numbering differs from the one in Source(): a camera is 0 here and 1 there, a screen cast
  // 1 and 2, a file 2 and 3, and an unknown word 3 and 5.
  EXPECT_EQ(s.params.video_source_type, 0);
  EXPECT_EQ(s.params.config, config_);

  PublishedMediaSettings settings;
  // The order is codec, channels, sample rate. "opus" maps to 3, and the other two values are
  // taken over from the record.
  settings.audio = {3, 2, 48000};
  settings.video = {3, "high"};
  settings.resolution = {1280, 720};
  settings.frame_rate = 30;
  settings.bitrate = 1500;
  settings.keyframe_interval = 100;
  EXPECT_EQ(s.Settings(), settings);

  SubscribableMediaOptions options;
  // The main format comes first and the alternatives follow in the order of the record. "pcmu"
  // gives neither rate nor channels, and both become 0.
  options.audio_codecs = {{3, 2, 48000}, {9, 1, 8000}, {1, 0, 0}};
  // The last alternative has the number 1 as its codec. It is kept as the unknown video codec 6
  // with no profile, whereas the same mistake in the main format would refuse the whole stream.
  options.video_codecs = {{3, "high"}, {1, ""}, {2, "p2"}, {6, ""}};
  // An alternative without a height is kept with height 0, so 320 alone becomes {320, 0}. A main
  // resolution that lacks its height is dropped instead.
  options.resolutions = {{1280, 720}, {640, 360}, {320, 0}};
  // Frame rates are read as integers: 30 and 15 pass, while 7.5 is of another kind and turns into
  // 0 instead of being rounded or left out.
  options.frame_rates = {30, 15, 0};
  // A multiplier must be a string made of "x" and a number. The empty string, "xabc" and the plain
  // number 3 are left out, so two of the five entries remain.
  options.bitrate_multipliers = {0.5, 0.25};
  options.keyframe_intervals = {100, 50};
  EXPECT_EQ(s.Capabilities(), options);

  // Strings are kept and booleans become "1" or "0". The integer attribute is skipped with a log
  // line, without affecting the others.
  EXPECT_EQ(s.Attributes(), (StreamAttributes{{"a", "b"}, {"t", "1"}, {"f", "0"}}));
  EXPECT_TRUE(Logged("Incorrect stream info attribute format for n"));
  // Audio comes first and video second. "mic" and "camera" both happen to map to 1.
  EXPECT_EQ(s.Source(), std::make_pair(1, 1));
  EXPECT_EQ(s.AudioStatus(), "active");
  EXPECT_EQ(s.VideoStatus(), "inactive");
  // The second SSRC is the largest unsigned 32-bit value, which would be damaged by a conversion
  // through a signed 32-bit integer.
  EXPECT_EQ(s.AudioSsrcs(), (std::vector<uint32_t>{11, 4294967295u}));
  EXPECT_EQ(s.VideoSsrcs(), (std::vector<uint32_t>{21}));
  EXPECT_TRUE(s.HasAudio());
  EXPECT_TRUE(s.HasVideo());
  EXPECT_EQ(s.UserId(), "user-1");

  EXPECT_EQ(StreamType("s1"), 1);
  // One parse updates several indexes: the owner's latest stream, the owner's set of streams and
  // the conference record. The last one must hold the very object that was created, not a copy.
  OnSdk([&] {
    EXPECT_EQ(client_->participant_latest_stream_ids().at("p1"), "s1");
    EXPECT_EQ(client_->participant_stream_ids().at("p1"), (std::set<std::string>{"s1"}));
    EXPECT_EQ(client_->conference_info()->FindRemoteStream("s1"), made_streams_[0]);
  });
  EXPECT_EQ(log_.Count("stats.RecordStreamAdded s1/p1"), 1u);
  EXPECT_EQ(observer_->Events(), (std::vector<std::string>{"OnStreamAdded s1"}));
  EXPECT_TRUE(Logged("OnStreamAdded, owner_id:p1, stream_id:s1"));
}

TEST_F(ConferenceClientRecordsTest, StreamFieldEdgeCases) {
  struct Case {
    const char* name;
    const char* media;
    std::function<void(const FakeRemoteStream&)> check;
  } cases[] = {
      {"neither audio nor video", R"({})",
       [](const FakeRemoteStream& s) {
         EXPECT_FALSE(s.HasAudio());
         EXPECT_FALSE(s.HasVideo());
         // 5 is the unknown source, used for a missing track as well as for a word that is not
         // recognised.
         EXPECT_EQ(s.Source(), std::make_pair(5, 5));
         EXPECT_EQ(s.AudioStatus(), "unknown");
         EXPECT_EQ(s.VideoStatus(), "unknown");
         EXPECT_EQ(s.Settings(), PublishedMediaSettings{});
       }},
      {"nellymoser only as an alternative", R"({"audio":{"format":{"codec":"nellymoser"}}})",
       [](const FakeRemoteStream& s) { EXPECT_EQ(s.Settings().audio.codec, 10); }},
      {"unknown words", R"({"audio":{"source":"radio","format":{"codec":"AAC"}},
                          "video":{"source":"Camera","format":{"codec":"mpeg2"}}})",
       [](const FakeRemoteStream& s) {
         // The words are matched with their case, so "Camera" is as unknown as "radio".
         EXPECT_EQ(s.Source(), std::make_pair(5, 5));
         // 10 is the unknown audio codec. "nellymoser" as the main format ends up here too,
         // although it maps to 9 in the list of alternatives.
         EXPECT_EQ(s.Settings().audio.codec, 10);
         EXPECT_EQ(s.Settings().video.codec, 6);
         EXPECT_EQ(s.params.video_source_type, 3);
       }},
      {"file sources", R"({"audio":{"source":"raw-file","format":{"codec":"g722"}},
                         "video":{"source":"encoded-file","format":{"codec":"av1"}}})",
       [](const FakeRemoteStream& s) {
         // "raw-file" for audio and "encoded-file" for video give the same source number, so the
         // two kinds of file cannot be told apart afterwards.
         EXPECT_EQ(s.Source(), std::make_pair(3, 3));
         EXPECT_EQ(s.params.video_source_type, 2);
       }},
      {"width without height and a fractional frame rate",
       R"({"video":{"format":{"codec":"vp9"},"parameters":{"resolution":{"width":640},"framerate":29.97}}})",
       [](const FakeRemoteStream& s) {
         // The incomplete main resolution appears neither in the settings nor among the
         // capabilities. The fractional frame rate is treated differently: it becomes 0 and is
         // still listed.
         EXPECT_EQ(s.Settings().resolution, VideoResolution{});
         EXPECT_EQ(s.Settings().frame_rate, 0);
         EXPECT_TRUE(s.Capabilities().resolutions.empty());
         EXPECT_EQ(s.Capabilities().frame_rates, (std::vector<double>{0}));
       }},
      {"status and ssrc of other kinds",
       R"({"audio":{"status":1,"ssrc":"5","format":{"codec":"opus"},"optional":{"format":{}}}})",
       [](const FakeRemoteStream& s) {
         // Values of the wrong kind count as missing: a numeric status is unknown, a string is not
         // a list of SSRCs, and an object in place of the format array adds no alternatives to the
         // main codec.
         EXPECT_EQ(s.AudioStatus(), "unknown");
         EXPECT_TRUE(s.AudioSsrcs().empty());
         EXPECT_EQ(s.Capabilities().audio_codecs.size(), 1u);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets an id of its own, because parsing a known id again would update the stored
    // stream instead of storing and announcing a new one.
    const std::string id = "e" + std::to_string(n++);
    made_streams_.clear();
    Parse(std::string(R"({"id":")") + id + R"(","type":"forward","media":)" + c.media + R"(,"info":{"owner":"o"}})");
    ASSERT_EQ(made_streams_.size(), 1u);
    c.check(*made_streams_[0]);
  }
}

TEST_F(ConferenceClientRecordsTest, ScreenCastStreamsAlwaysHaveVideo) {
  Parse(R"({"id":"sc","type":"forward","media":{"video":{"source":"screen-cast","format":{"codec":"vp8"}}},
            "info":{"owner":"p"}})");
  ASSERT_EQ(made_streams_.size(), 1u);
  EXPECT_TRUE(made_streams_[0]->HasVideo());
  EXPECT_FALSE(made_streams_[0]->HasAudio());
  EXPECT_EQ(made_streams_[0]->params.video_source_type, 1);
  // The record has no audio, so the first number is the unknown source 5. The second, 2, is the
  // screen cast.
  EXPECT_EQ(made_streams_[0]->Source(), std::make_pair(5, 2));
  EXPECT_EQ(StreamType("sc"), 2);
  EXPECT_TRUE(Logged("OnStreamAdded: screen stream. owner_id:p, stream_id:sc"));
  // Screen-cast tracking is off until a protocol-2 join turns it on.
  OnSdk([&] { EXPECT_TRUE(client_->screen_cast_stream_ids().empty()); });
}

TEST_F(ConferenceClientRecordsTest, RejectedStreamRecordsLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* record;
    // Setting of optimize_big_conference for the row. It is off in one row, where a forwarded
    // stream lacks its audio codec, since with it on that record is accepted. A mixed stream is
    // refused for the same gap even with it on.
    bool big_conference;
    const char* error;
  } cases[] = {
      {"no media", R"({"id":"x","type":"forward","info":{"owner":"o"}})", true,
       "Invalid media info from stream x, this stream will be ignored."},
      {"media an array", R"({"id":"x","type":"forward","media":[],"info":{"owner":"o"}})", true,
       "Invalid media info from stream x, this stream will be ignored."},
      {"unknown type", R"({"id":"x","type":"relay","media":{},"info":{"owner":"o"}})", true, "Invalid stream type."},
      {"no type", R"({"id":"x","media":{},"info":{"owner":"o"}})", true, "Invalid stream type."},
      {"forward without info", R"({"id":"x","type":"forward","media":{}})", true,
       "Invalid publication info from stream x, this stream will be ignored"},
      {"audio without format", R"({"id":"x","type":"forward","media":{"audio":{}},"info":{}})", true,
       "Invalid audio format info in media info"},
      {"audio codec missing, no big-conference optimisation",
       R"({"id":"x","type":"forward","media":{"audio":{"format":{}}},"info":{}})", false,
       "codec name in optional audio info invalid."},
      {"mixed audio codec missing", R"({"id":"x","type":"mixed","media":{"audio":{"format":{"codec":3}}}})", true,
       "codec name in optional audio info invalid."},
      {"alternative audio format without codec",
       R"({"id":"x","type":"forward","media":{"audio":{"format":{"codec":"opus"},
           "optional":{"format":[{"codec":"pcma"},{"sampleRate":8000}]}}},"info":{}})",
       true, "codec name in optional audio info invalid."},
      {"video without format", R"({"id":"x","type":"forward","media":{"video":{"format":"vp8"}},"info":{}})", true,
       "Invalid video format info."},
      {"video codec not a string", R"({"id":"x","type":"forward","media":{"video":{"format":{"codec":8}}},"info":{}})",
       true, "codec name in video info invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithConfig([&](vela::media::MvxConfig& m) { m.kSdkTrialConfig.optimize_big_conference = c.big_conference; });
    sink_->Reset();
    // With the call log emptied first, an empty log at the end of the turn shows that the refusal
    // came before any logged call to a collaborator, including the statistics.
    log_.Clear();
    Parse(c.record);
    EXPECT_TRUE(Logged(c.error));
    // The record is refused before a stream object is made, so there is nothing to undo. This
    // covers both kinds, as the table mixes forwarded and mixed records.
    EXPECT_TRUE(made_streams_.empty());
    EXPECT_TRUE(made_mixed_streams_.empty());
    EXPECT_EQ(Stream("x"), nullptr);
    EXPECT_EQ(StreamType("x"), 0);
    EXPECT_TRUE(log_.Entries().empty());
  }
  // Checked once after all rows, since an entry left by any of them would still be there: the
  // per-owner index and the conference record must both be empty.
  OnSdk([&] {
    EXPECT_TRUE(client_->participant_stream_ids().empty());
    EXPECT_EQ(client_->conference_info()->StreamCount(), 0u);
  });
  EXPECT_TRUE(observer_->Events().empty());
}

TEST_F(ConferenceClientRecordsTest, MissingAudioCodecIsToleratedForForwardedStreamsOfBigConferences) {
  WithConfig([](vela::media::MvxConfig& m) { m.kSdkTrialConfig.optimize_big_conference = true; });
  Parse(R"({"id":"x","type":"forward","media":{"audio":{"format":{"sampleRate":16000}}},"info":{"owner":"o"}})");
  ASSERT_EQ(made_streams_.size(), 1u);
  // The codec becomes the unknown value 10 and the missing channel count 0, while the sample rate
  // of 16000 is still taken from the record.
  EXPECT_EQ(made_streams_[0]->Settings().audio, (AudioCodecSpec{10, 0, 16000}));
  // The stream is kept, but the missing codec is still logged, exactly once.
  EXPECT_EQ(sink_->LinesContaining("codec name in optional audio info invalid.").size(), 1u);
}

TEST_F(ConferenceClientRecordsTest, AttributesOfOtherShapes) {
  Parse(R"({"id":"a1","type":"forward","media":{},"info":{"owner":"o"}})");
  // Missing attributes and attributes of the wrong shape are logged with different texts. In both
  // cases the stream is accepted and simply has none.
  EXPECT_TRUE(Logged("Cannot find attributes info."));
  Parse(R"({"id":"a2","type":"forward","media":{},"info":{"owner":"o","attributes":"x"}})");
  EXPECT_TRUE(Logged("Incorrect attribute format."));
  ASSERT_EQ(made_streams_.size(), 2u);
  EXPECT_TRUE(made_streams_[0]->Attributes().empty());
  EXPECT_TRUE(made_streams_[1]->Attributes().empty());
}

TEST_F(ConferenceClientRecordsTest, UncheckedMembersNeverBringTheClientDown) {
  const char* records[] = {
      R"({"type":"forward","media":{},"info":{}})",
      R"({"id":1,"type":"forward","media":{},"info":{"owner":2}})",
      R"({"id":"m","type":"mixed","media":{}})",
      R"({"id":"v","type":"forward","media":{"video":{"format":{"codec":"vp8"},
          "optional":{"format":[{},{"profile":1}],"parameters":{"resolution":[{},{"height":"h"},5],
          "framerate":["x"],"bitrate":[null,"x","x1e999","5x"],"keyFrameInterval":[{}]}}}},"info":{}})",
      R"({"id":"g","type":"forward","media":{"audio":{"format":{"codec":"opus"},"ssrcGroup":[{},5]}},"info":{}})",
      R"({"id":"h","type":"forward","media":{"audio":{"format":{"codec":"opus"},"ssrcGroup":"x"}},"info":{}})",
      R"({"type":"forward","media":{"audio":{"format":{"codec":"opus"},"ssrcGroup":[{"ssrc":1,"rtxSsrc":2}]}},"info":{}})",
      R"(5)",
      R"(null)",
  };
  // SSRC groups are skipped outside audio SFU mode, so the odd "ssrcGroup" records would not get
  // as far as the group handling without this.
  EnableAudioSfu();
  for (const char* record : records) {
    SCOPED_TRACE(record);
    // Nothing is checked per record: getting through all of them without an exception or a crash
    // is the point, and the state they leave is checked afterwards.
    ParseWithGroups(record);
  }
  // The stream without an id is stored under the empty id (once).
  OnSdk([&] {
    EXPECT_EQ(client_->conference_info()->FindRemoteStream("")->Id(), "");
    // The record without an id carries the pair 1 and 2, so its groups are filed under the empty
    // id just like the stream itself.
    EXPECT_EQ(client_->ssrc_groups().count(""), 1u);
  });
  ASSERT_NE(Stream("v"), nullptr);
  const SubscribableMediaOptions options = Stream("v")->Capabilities();
  // "vp8" and the two alternatives without a codec make three. An alternative is kept as unknown
  // even when it has no codec member, and its numeric profile is read as empty.
  EXPECT_EQ(options.video_codecs.size(), 3u);
  EXPECT_EQ(options.video_codecs[1], (VideoCodecSpec{6, ""}));
  // Each alternative yields an entry, even the plain number 5, so the list is as long as the array
  // in the record.
  EXPECT_EQ(options.resolutions.size(), 3u);
  EXPECT_EQ(options.frame_rates, (std::vector<double>{0}));
  // All four entries are dropped: null and a bare "x" hold no number, "x1e999" is beyond the range
  // of a double, and "5x" does not begin with "x".
  EXPECT_TRUE(options.bitrate_multipliers.empty());
  EXPECT_EQ(options.keyframe_intervals, (std::vector<uint64_t>{0}));
}

// ---- Mixed streams ---------------------------------------------------------------------

TEST_F(ConferenceClientRecordsTest, MixedStreamsBelongToTheMixer) {
  struct Case {
    const char* id;
    const char* media;
    const char* owner;
  } cases[] = {
      {"conf_to_live_1", R"({"video":{"format":{"codec":"h264"}}})", "mcu_live"},
      {"conf_to_live_2", R"({"audio":{"format":{"codec":"opus"}}})", "mcu"},
      {"room_mix", R"({"video":{"format":{"codec":"h264"}}})", "mcu"},
  };
  // The owner is worked out from the id and the media, not read from the record. "conf_to_live_1"
  // has video and belongs to "mcu_live". "conf_to_live_2" has audio alone and falls back to "mcu",
  // as does "room_mix", whose id lacks the prefix. The owner in "info" is ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    made_mixed_streams_.clear();
    log_.Clear();
    Parse(std::string(R"({"id":")") + c.id + R"(","type":"mixed","media":)" + c.media +
          R"(,"info":{"label":"common","owner":"ignored","attributes":{"a":"b"}}})");
    ASSERT_EQ(made_mixed_streams_.size(), 1u);
    const FakeMixedStream& s = *made_mixed_streams_[0];
    EXPECT_EQ(s.params.owner, c.owner);
    EXPECT_EQ(s.View(), "common");
    // A mixed stream reports 4 for both tracks, even though each of these records describes just
    // one of them and names no source.
    EXPECT_EQ(s.Source(), std::make_pair(4, 4));
    EXPECT_EQ(s.UserId(), c.owner);
    // The attributes of the record are not taken over for mixed streams, and its label is
    // available through View() instead.
    EXPECT_TRUE(s.Attributes().empty());
    EXPECT_EQ(StreamType(c.id), 3);
    OnSdk([&] { EXPECT_EQ(client_->participant_latest_stream_ids().at(c.owner), c.id); });
    EXPECT_EQ(log_.Count(std::string("stats.RecordMixedStreamAdded ") + c.id + "/" + c.owner), 1u);
    EXPECT_TRUE(Logged(std::string("OnStreamAdded: mixed stream.  owner_id:") + c.owner + ", stream_id:" + c.id));
  }
  EXPECT_EQ(observer_->Events(),
            (std::vector<std::string>{"OnStreamAdded mixed conf_to_live_1 view:common",
                                      "OnStreamAdded mixed conf_to_live_2 view:common",
                                      "OnStreamAdded mixed room_mix view:common"}));
  OnSdk([&] {
    // Streams gather under the derived owner, so "mcu" has two of the three and "conf_to_live_1"
    // is filed under "mcu_live".
    EXPECT_EQ(client_->participant_stream_ids().at("mcu"), (std::set<std::string>{"conf_to_live_2", "room_mix"}));
  });
}

TEST_F(ConferenceClientRecordsTest, MixedStreamViewBecomesAnAttributeWithAudioGroups) {
  // This switch makes the label appear as the attribute "view" as well. Without it a mixed stream
  // has no attributes.
  WithConfig([](vela::media::MvxConfig& m) { m.audiogroup_config_.enable = true; });
  Parse(R"({"id":"m","type":"mixed","media":{},"info":{"label":"grid"}})");
  ASSERT_EQ(made_mixed_streams_.size(), 1u);
  EXPECT_EQ(made_mixed_streams_[0]->Attributes(), (StreamAttributes{{"view", "grid"}}));
}

// ---- Store, re-parse, joining ------------------------------------------------------------

TEST_F(ConferenceClientRecordsTest, ReparsedStreamsKeepOneObject) {
  Parse(R"({"id":"s","type":"forward","media":{"video":{"format":{"codec":"vp8"}}},"info":{"owner":"o"}})");
  Parse(R"({"id":"s","type":"forward","media":{"video":{"format":{"codec":"vp9"},"ssrc":[7]}},
            "info":{"owner":"o","attributes":{"k":"v"}}})");
  // The second parse makes a stream object too, but the one from the first parse stays in the
  // store and takes over the new values. Anyone holding the first pointer therefore sees the
  // update.
  ASSERT_EQ(made_streams_.size(), 2u);
  const FakeRemoteStream& stored = *made_streams_[0];
  EXPECT_EQ(stored.updates, 1);
  // The codec went from "vp8", which is 1, to "vp9", which is 2. SSRCs and attributes missing from
  // the first record are filled in by the second.
  EXPECT_EQ(stored.Settings().video.codec, 2);
  EXPECT_EQ(stored.VideoSsrcs(), (std::vector<uint32_t>{7}));
  EXPECT_EQ(stored.Attributes(), (StreamAttributes{{"k", "v"}}));
  EXPECT_EQ(Stream("s"), made_streams_[0]);
  OnSdk([&] { EXPECT_EQ(client_->conference_info()->StreamCount(), 1u); });
  // Only the first parse was announced.
  EXPECT_EQ(observer_->Events(), (std::vector<std::string>{"OnStreamAdded s"}));

  Parse(R"({"id":"m","type":"mixed","media":{}})");
  Parse(R"({"id":"m","type":"mixed","media":{"video":{"format":{"codec":"vp8"}}}})");
  ASSERT_EQ(made_mixed_streams_.size(), 2u);
  EXPECT_EQ(Stream("m"), made_mixed_streams_[0]);
  // The first record had no media, so the video flag on the first object can come only from the
  // second parse.
  EXPECT_TRUE(made_mixed_streams_[0]->HasVideo());
  // A re-parsed mixed stream is announced again.
  EXPECT_EQ(observer_->Events().size(), 3u);
}

TEST_F(ConferenceClientRecordsTest, JoiningRegistersWithoutAnnouncing) {
  EnableAudioSfu();
  // The join made by the helper has its own calls in the log, so they are cleared before the part
  // under test.
  log_.Clear();
  Parse(R"({"id":"j","type":"forward","media":{"audio":{"format":{"codec":"opus"},
            "ssrcGroup":[{"ssrc":1001,"rtxSsrc":1002}]}},"info":{"owner":"other"}})",
        true);
  EXPECT_NE(Stream("j"), nullptr);
  OnSdk([&] {
    EXPECT_NE(client_->conference_info()->FindRemoteStream("j"), nullptr);
    // The map is keyed by the audio SSRC 1001, not by the retransmission SSRC 1002, and refers to
    // the stored stream object. This works during joining too.
    EXPECT_EQ(client_->sfu_audio_ssrc_streams().at(1001), Stream("j"));
  });
  EXPECT_EQ(log_.Count("stats.RecordStreamAdded"), 0u);
  EXPECT_TRUE(observer_->Events().empty());
}

TEST_F(ConferenceClientRecordsTest, SfuSsrcMapSkipsOwnScreenAndZeroSsrcStreams) {
  EnableAudioSfu("me");
  const std::pair<const char*, bool> cases[] = {
      {R"({"id":"a","type":"forward","media":{"audio":{"format":{"codec":"opus"},"ssrcGroup":[{"ssrc":5}]}},
           "info":{"owner":"other"}})", true},
      {R"({"id":"b","type":"forward","media":{"audio":{"format":{"codec":"opus"},"ssrcGroup":[{"ssrc":6}]}},
           "info":{"owner":"me"}})", false},
      {R"({"id":"c","type":"forward","media":{"audio":{"format":{"codec":"opus"},"ssrcGroup":[{"ssrc":0},{"ssrc":7}]}},
           "info":{"owner":"other"}})", false},
      {R"({"id":"d","type":"forward","media":{"audio":{"format":{"codec":"opus"},"ssrcGroup":[{"ssrc":8}]},
           "video":{"source":"screen-cast","format":{"codec":"vp8"}}},"info":{"owner":"other"}})", false},
      {R"({"id":"e","type":"forward","media":{"audio":{"format":{"codec":"opus"},"ssrcGroup":[]}},
           "info":{"owner":"other"}})", false},
  };
  for (const auto& [record, mapped] : cases) {
    SCOPED_TRACE(record);
    Parse(record);
  }
  OnSdk([&] {
    const auto& map = client_->sfu_audio_ssrc_streams();
    // Just stream "a" is mapped. "b" belongs to the local participant "me", "d" is a screen cast
    // and "e" has no groups. "c" starts with SSRC 0 and is skipped as a whole, so its second SSRC
    // 7 is not tried.
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.count(5), 1u);
  });
}

// ---- SSRC groups ------------------------------------------------------------------------

TEST_F(ConferenceClientRecordsTest, SsrcGroupsGoToAudioSubscriptionsAndAreKept) {
  EnableAudioSfu();
  // The last argument says whether the subscription carries audio, which decides whether it is
  // given the groups.
  auto with_audio = std::make_shared<FakePcChannel>("with-audio", "s1", true);
  auto without_audio = std::make_shared<FakePcChannel>("video-only", "s2", false);
  OnSdk([&] { client_->subscribe_pcs() = {with_audio, without_audio}; });
  ParseWithGroups(R"({"id":"g","type":"forward","media":{"audio":{"format":{"codec":"opus"},"ssrcGroup":[
      {"ssrc":30,"rtxSsrc":31},{"ssrc":10,"rtxSsrc":11},{"ssrc":20},{"ssrc":10,"rtxSsrc":12}]}},"info":{"owner":"o"}})");
  // The entry for 20 has no "rtxSsrc" and is dropped. 10 occurs twice and the later partner 12
  // replaces 11, so four entries become two pairs.
  const std::map<uint32_t, uint32_t> expected = {{10, 12}, {30, 31}};
  OnSdk([&] {
    // All pairs of the stream arrive in one call, keyed by the stream id, rather than in one call
    // per pair.
    ASSERT_EQ(with_audio->applied.size(), 1u);
    EXPECT_EQ(with_audio->applied[0], (std::map<std::string, std::map<uint32_t, uint32_t>>{{"g", expected}}));
    EXPECT_TRUE(without_audio->applied.empty());
    EXPECT_EQ(client_->ssrc_groups().at("g"), expected);
  });
  EXPECT_TRUE(Logged("existed ssrcgroup, ssrc is 10, rtx ssrc is 12"));
  EXPECT_TRUE(Logged("existed ssrcgroup, ssrc is 30, rtx ssrc is 31"));

  // A record without usable groups leaves the kept groups alone.
  ParseWithGroups(R"({"id":"g","type":"forward","media":{"audio":{"format":{"codec":"opus"},
      "ssrcGroup":[{"ssrc":40}]}},"info":{"owner":"o"}})");
  ParseWithGroups(R"({"id":"g","type":"forward","media":{"audio":{"format":{"codec":"opus"}}},"info":{"owner":"o"}})");
  // The first record has an SSRC without a partner and the second has no groups at all, so neither
  // yields a pair. An empty result must not erase what is kept or trigger another call to the
  // subscription.
  OnSdk([&] {
    EXPECT_EQ(client_->ssrc_groups().at("g"), expected);
    EXPECT_EQ(with_audio->applied.size(), 1u);
  });
}

TEST_F(ConferenceClientRecordsTest, SsrcGroupsAreOnlyAppliedInAudioSfuMode) {
  auto channel = std::make_shared<FakePcChannel>("with-audio", "s1", true);
  OnSdk([&] { client_->subscribe_pcs() = {channel}; });
  ParseWithGroups(R"({"id":"g","type":"forward","media":{"audio":{"format":{"codec":"opus"},
      "ssrcGroup":[{"ssrc":1,"rtxSsrc":2}]}},"info":{"owner":"o"}})");
  // The record and the audio subscription would qualify, but the mode was not enabled, so the pair
  // 1 and 2 is neither applied nor remembered.
  OnSdk([&] {
    EXPECT_TRUE(client_->ssrc_groups().empty());
    EXPECT_TRUE(channel->applied.empty());
  });
}

}  // namespace
}  // namespace zuv::conference
