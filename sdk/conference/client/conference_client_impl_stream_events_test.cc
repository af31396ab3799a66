// Participant and stream events: the timestamp rule, the hand-over to the
// consistency protector with task names and ids to synchronise, participants
// leaving, stream updates and removal, and the property events.
#include <condition_variable>
#include <future>

#include "gtest/gtest.h"
#include "sdk/conference/client/conference_client_streams_test_util.h"

namespace zuv::conference {
namespace {

using test::FakeConferenceChannel;
using test::RecordingObserver;
using test::RecordingStreamObserver;
using test::StreamsTestBase;
using test::Tree;
using zuv::base::SdkThread;

// Drives the client's participant, stream and property event handlers with JSON-built messages and
// checks what they cause. Messages sent through Event pass the timestamp rule and then the
// recording protector, while tests that call the TriggerOn... and Cleanup... methods directly skip
// both and exercise only the effect. The fakes for the protector, statistics, streams and channels
// write into one shared log_, so the order of its entries is the order of the calls, and tests
// clear it just before the step they examine. Client state is read and changed inside OnSdk, and
// Flush comes before checks on queued work.
class StreamEventsTest : public StreamsTestBase {
 protected:
  // Each test starts with a joined client, which is what gives it a protector; a test that needs
  // another state destroys this client first and makes its own.
  void SetUp() override {
    StreamsTestBase::SetUp();
    Join();
  }
  // Parses the message on the test thread, calls the handler on the SDK thread and then flushes,
  // so the caller can check the results on the next line. It cannot be used while the application
  // queue is held, since the flush would wait for that too.
  void Event(void (ConferenceClientImpl::*handler)(sio::message::ptr), const std::string& json) {
    sio::message::ptr message = Tree(json);
    OnSdk([&] { (client_.get()->*handler)(message); });
    Flush();
  }
  // `ts` is pasted in as a bare JSON number and an empty string leaves the field out: "5" ends the
  // message with ,"ts":5} and "" with a plain brace. The message must keep starting with the eight
  // characters {"data": because MirrorAndWholeRecordUpdates cuts them off by count.
  static std::string Added(const std::string& id, const std::string& owner, const std::string& ts) {
    return R"({"data":{"id":")" + id + R"(","type":"forward","info":{"owner":")" + owner +
           R"("},"media":{"audio":{"status":"active","source":"mic","format":{"codec":"opus"}},)"
           R"("video":{"status":"active","source":"camera","format":{"codec":"vp8"}}}})" +
           (ts.empty() ? "" : R"(,"ts":)" + ts) + "}";
  }
  // Adds a fake channel straight to the client's subscription list, with no subscribe call. `ssrc`
  // is what the statistics entries name when the stream's mute state changes.
  std::shared_ptr<FakeConferenceChannel> Subscription(const std::string& session, const std::string& stream_id,
                                                      uint32_t ssrc = 0) {
    // Channel numbers run from 10 in order of creation, so a test's first subscription logs as
    // "pc10." and its second would log as "pc11.".
    auto channel = std::make_shared<FakeConferenceChannel>(static_cast<int>(extra_.size()) + 10,
                                                           PeerConnectionChannelConfiguration(), &log_);
    channel->session_id = session;
    channel->stream_id = stream_id;
    channel->remote_stream_id = stream_id;
    channel->audio_ssrc = ssrc;
    OnSdk([&] { client_->subscribe_pcs().push_back(channel); });
    extra_.push_back(channel);
    return channel;
  }
  // The client answers 0 for a stream it has no timestamp for, so 0 alone does not tell a missing
  // record from an event that carried 0. The -1 would show only if the read had not run.
  int64_t Timestamp(const std::string& id) {
    int64_t ts = -1;
    OnSdk([&] { ts = client_->GetStreamEventTimestamp(id); });
    return ts;
  }
  // Asks the client's own stream lookup, which loses a stream as soon as it is removed;
  // InConferenceInfo below asks the conference store, which keeps it until the application queue
  // has drained.
  bool Known(const std::string& id) { return Remote(id) != nullptr; }
  bool InConferenceInfo(const std::string& id) {
    bool found = false;
    OnSdk([&] { found = client_->conference_info()->FindRemoteStream(id) != nullptr; });
    return found;
  }
  // Its size also supplies the next channel number, so entries must not be erased during a test.
  std::vector<std::shared_ptr<FakeConferenceChannel>> extra_;
};

// ---- Timestamp rule and hand-over ------------------------------------------------------------

TEST_F(StreamEventsTest, TimestampRuleDropsOlderEventsOfAStream) {
  // The stream's record goes to 5 here; the update with 3 is then dropped and the one with 5
  // accepted, so only a strictly lower timestamp counts as old.
  Event(&ConferenceClientImpl::OnStreamAdded, Added("s1", "p1", "5"));
  Event(&ConferenceClientImpl::OnStreamUpdated,
        R"({"id":"s1","ts":3,"data":{"field":"video.status","value":"inactive"}})");
  Event(&ConferenceClientImpl::OnStreamUpdated,
        R"({"id":"s1","ts":5,"data":{"field":"video.status","value":"inactive"}})");
  // Two entries for three events: the update with timestamp 3 never reached the protector.
  EXPECT_EQ(log_.Matching({"protect."}),
            (std::vector<std::string>{"protect.Stream doAddStream:s1 [s1] stale:0",
                                      "protect.Stream doUpdateStream:s1 [s1] stale:0"}));
  EXPECT_TRUE(Logged("ignore stream updated event, id:s1, remote_ts:3, local_ts:5"));
  EXPECT_TRUE(Known("s1"));
  EXPECT_EQ(Remote("s1")->VideoStatus(), "inactive");

  // A removal older than the last accepted event is dropped before the protector.
  Event(&ConferenceClientImpl::OnStreamRemoved, R"({"id":"s1","ts":4})");
  EXPECT_TRUE(Logged("ignore stream removed event, id:s1, remote_ts:4, local_ts:5"));
  EXPECT_EQ(log_.Count("protect.Stream doRemoveStream"), 0u);
  EXPECT_TRUE(Known("s1"));
}

TEST_F(StreamEventsTest, MissingTimestampReadsAsZero) {
  // With no ts field the event counts as 0, which is not below the 0 of an unknown stream, so the
  // first add is still accepted.
  Event(&ConferenceClientImpl::OnStreamAdded, Added("s1", "p1", ""));
  EXPECT_TRUE(Logged("not found ts field"));
  EXPECT_EQ(Timestamp("s1"), 0);
  EXPECT_EQ(log_.Count("protect.Stream doAddStream:s1"), 1u);
  // An update records its timestamp even for a stream that was never added. The add that follows
  // reads as 0, is below 7 and is dropped.
  Event(&ConferenceClientImpl::OnStreamUpdated, R"({"id":"s2","ts":7,"data":{"field":"x"}})");
  Event(&ConferenceClientImpl::OnStreamAdded, Added("s2", "p1", ""));
  EXPECT_TRUE(Logged("ignore stream added event, id:s2, remote_ts:0, local_ts:7"));
  EXPECT_EQ(log_.Count("protect.Stream doAddStream:s2"), 0u);
}

// Stream ids must be strings: an integer, a missing field and an array are all refused before the
// protector. For OnUserLeft the data field must itself be the id string, so an object holding an
// id does not count.
TEST_F(StreamEventsTest, EventsWithoutIdsAreIgnored) {
  Event(&ConferenceClientImpl::OnStreamAdded, R"({"data":{"id":5},"ts":1})");
  Event(&ConferenceClientImpl::OnStreamRemoved, R"({"ts":1})");
  Event(&ConferenceClientImpl::OnStreamUpdated, R"({"id":["x"],"ts":1})");
  Event(&ConferenceClientImpl::OnUserLeft, R"({"data":{"id":"p1"}})");
  Event(&ConferenceClientImpl::OnUserLeft, R"({})");
  EXPECT_TRUE(log_.Matching({"protect."}).empty());
}

TEST_F(StreamEventsTest, EventsBeforeTheProtectorKeepOnlyTheirTimestamp) {
  client_->DestroyClient();
  client_ = MakeClient(StreamServices());  // not joined: no protector yet
  Event(&ConferenceClientImpl::OnStreamAdded, Added("s1", "p1", "9"));
  Event(&ConferenceClientImpl::OnUserJoined, R"({"data":{"id":"p1","user":"u","role":"r"}})");
  // The timestamp is stored before the hand-over to the protector, so it stays at 9 although the
  // stream was never added.
  EXPECT_EQ(Timestamp("s1"), 9);
  EXPECT_FALSE(Known("s1"));
  EXPECT_TRUE(log_.Matching({"protect."}).empty());
}

// The id appears in the task name and in the ids to synchronise only when
// optimize_big_conference_v2 is on and the id is a string; in every other row the name is bare and
// the list empty. The task is handed over in all four rows.
TEST_F(StreamEventsTest, UserJoinedTaskNamesAndIds) {
  struct Case {
    const char* name;
    const char* message;
    bool v2;
    const char* expected;
  } cases[] = {
      {"string id", R"({"data":{"id":"p1","user":"u1","role":"r"}})", true,
       "protect.Participant doRemoveParticipant:p1 [p1] stale:0"},
      {"integer id", R"({"data":{"id":5,"user":"u1","role":"r"}})", true,
       "protect.Participant doRemoveParticipant [] stale:0"},
      {"no data", R"({})", true, "protect.Participant doRemoveParticipant [] stale:0"},
      {"switch off", R"({"data":{"id":"p1","user":"u1","role":"r"}})", false,
       "protect.Participant doRemoveParticipant [] stale:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithConfig([&](vela::media::MvxConfig& m) { m.kSdkTrialConfig.optimize_big_conference_v2 = c.v2; });
    log_.Clear();
    Event(&ConferenceClientImpl::OnUserJoined, c.message);
    EXPECT_EQ(log_.Matching({"protect."}), std::vector<std::string>{c.expected});
  }
  // The task ran: the participant joined and was announced.
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& e : observer_->Events()) {
      if (e == "OnParticipantJoined p1") return true;
    }
    return false;
  }));
}

// Stream ids follow the subscription channels one for one, so two channels on "fwd" give it twice,
// while the mixed stream and the unknown "gone" give nothing. A publishing channel adds its
// session id. Participant ids are the owners of the subscribed streams without repeats: p1 once,
// and p2 not at all because nothing subscribes to "scr".
TEST_F(StreamEventsTest, IdsToSynchroniseComeFromTheChannels) {
  AddStream("fwd", "p1");
  AddStream("scr", "p2", "screen-cast");
  sio::message::ptr mixed =
      Tree(R"({"id":"mix","type":"mixed","info":{"label":"c"},"media":{"audio":{"format":{"codec":"opus"}}}})");
  OnSdk([&] { client_->ParseStreamInfo(mixed, true); });
  Subscription("a", "fwd");
  Subscription("b", "fwd");
  Subscription("c", "mix");
  Subscription("d", "gone");
  auto pub = std::make_shared<FakeConferenceChannel>(99, PeerConnectionChannelConfiguration(), &log_);
  pub->session_id = "pub-1";
  auto unanswered = std::make_shared<FakeConferenceChannel>(98, PeerConnectionChannelConfiguration(), &log_);
  // `unanswered` has no session id, so only "pub-1" may show up in the list.
  OnSdk([&] { client_->publish_pcs() = {pub, unanswered}; });
  std::vector<std::string> streams;
  std::vector<std::string> participants;
  OnSdk([&] {
    streams = client_->GetStreamIdsToSync();
    participants = client_->GetParticipantIdsToSync();
  });
  EXPECT_EQ(streams, (std::vector<std::string>{"fwd", "fwd", "pub-1"}));
  EXPECT_EQ(participants, std::vector<std::string>{"p1"});

  log_.Clear();
  // The id of the event's own stream is appended to the collected ones even though no such stream
  // is known. stale:1 marks a task handed over together with a second one for the stale case,
  // which the adds, updates and participant events go without.
  Event(&ConferenceClientImpl::OnStreamRemoved, R"({"id":"x","ts":1})");
  EXPECT_EQ(log_.Matching({"protect."}),
            std::vector<std::string>{"protect.Stream doRemoveStream:x [fwd,fwd,pub-1,x] stale:1"});
  Event(&ConferenceClientImpl::OnUserLeft, R"({"data":"p7"})");
  EXPECT_EQ(log_.Count("protect.Participant doRemoveParticipant:p7 [p1,p7] stale:0"), 1u);
}

// "Stream2 " needs optimize_big_conference_v3 together with either optimize_regular_conference or
// the conference's protocol flag. The first row has v3 alone and the last has the protocol flag
// alone, and both stay at "Stream ".
TEST_F(StreamEventsTest, VersionTwoOperationsFollowTheSwitches) {
  struct Case {
    bool regular;
    bool v3;
    bool protocol_v2;
    const char* op;
  } cases[] = {{false, true, false, "Stream "}, {true, true, false, "Stream2 "}, {false, true, true, "Stream2 "},
               {false, false, true, "Stream "}};
  // Rises across the cases because they share the client and the stream id "s": a timestamp that
  // started over would fall below the recorded one and the event would be dropped.
  int ts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + std::to_string(c.regular) + std::to_string(c.v3) + std::to_string(c.protocol_v2));
    WithConfig([&](vela::media::MvxConfig& m) {
      m.kSdkTrialConfig.optimize_regular_conference = c.regular;
      m.kSdkTrialConfig.optimize_big_conference_v3 = c.v3;
    });
    OnSdk([&] { client_->conference_info()->conf_protocol_v2.store(c.protocol_v2); });
    log_.Clear();
    Event(&ConferenceClientImpl::OnStreamUpdated,
          R"({"id":"s","ts":)" + std::to_string(++ts) + R"(,"data":{"field":"x"}})");
    // The space that ends `op` is part of the match: it keeps "Stream " from also matching
    // "Stream2 ".
    EXPECT_EQ(log_.Count(std::string("protect.") + c.op + "doUpdateStream:s"), 1u);
  }
}

// ---- Participants leaving ----------------------------------------------------------------------

TEST_F(StreamEventsTest, ParticipantLeftKeepsItsStreams) {
  // The participant has to be in the conference store first, or the check after the leave event
  // would pass without anything having been removed.
  Event(&ConferenceClientImpl::OnUserJoined, R"({"data":{"id":"p1","user":"u1","role":"r"}})");
  AddStream("s1", "p1");
  AddStream("s2", "p1");
  // ASSERT_TRUE inside a lambda returns from the lambda only, so a failure here is reported but
  // the test goes on.
  OnSdk([&] { ASSERT_TRUE(client_->conference_info()->FindParticipant("p1")); });
  Event(&ConferenceClientImpl::OnUserLeft, R"({"data":"p1"})");
  OnSdk([&] {
    EXPECT_FALSE(client_->conference_info()->FindParticipant("p1"));
    EXPECT_EQ(client_->participant_user_ids().count("p1"), 0u);
  });
  EXPECT_EQ(log_.Count("stats.RecordParticipantLeave p1"), 1u);
  // Leaving removes the participant and its user id but not its streams, which go with their own
  // removal events or through CleanupOnUserLeft.
  EXPECT_TRUE(Known("s1"));
  EXPECT_TRUE(Known("s2"));
}

TEST_F(StreamEventsTest, ParticipantRemovedBySynchronisationKeepsItsStreams) {
  Event(&ConferenceClientImpl::OnUserJoined, R"({"data":{"id":"p1","user":"u1","role":"r"}})");
  AddStream("s1", "p1");
  // Calls the callback the client gave to the protector, the path by which a synchronisation
  // reports a participant gone. It must have the same outcome as the leave event: the participant
  // goes, its streams stay.
  recording_protector_->args.on_participant_removed("p1");
  Flush();
  OnSdk([&] { EXPECT_FALSE(client_->conference_info()->FindParticipant("p1")); });
  EXPECT_EQ(log_.Count("stats.RecordParticipantLeave p1"), 1u);
  EXPECT_TRUE(Known("s1"));
}

TEST_F(StreamEventsTest, CleanupOnUserLeftRemovesStreamsInAscendingOrder) {
  Event(&ConferenceClientImpl::OnUserJoined, R"({"data":{"id":"p1","user":"u1","role":"r"}})");
  // Added in descending order on purpose: the expected s1, s2 then shows that the removal follows
  // the sorted id set and not the order of arrival.
  AddStream("s2", "p1");
  AddStream("s1", "p1");
  log_.Clear();
  OnSdk([&] { client_->CleanupOnUserLeft("p1", true); });
  Flush();
  // The streams end before the participant's leave is recorded.
  EXPECT_EQ(log_.Matching({"stream.Ended", "stats.RecordParticipantLeave"}),
            (std::vector<std::string>{"stream.Ended s1", "stream.Ended s2", "stats.RecordParticipantLeave p1"}));
  EXPECT_FALSE(Known("s1"));
  EXPECT_FALSE(Known("s2"));
  OnSdk([&] {
    EXPECT_EQ(client_->participant_stream_ids().count("p1"), 0u);
    EXPECT_EQ(client_->participant_latest_stream_ids().count("p1"), 0u);
    EXPECT_FALSE(client_->conference_info()->FindParticipant("p1"));
  });
}

// ---- Stream updates ------------------------------------------------------------------------------

TEST_F(StreamEventsTest, TrackStatusUpdateReachesStatisticsChannelsAndObservers) {
  AddStream("s1", "p1");
  // 4242 is set as the channel's audio SSRC, yet it is the one reported for the video change below
  // as well.
  Subscription("sub-1", "s1", 4242);
  auto observer = std::make_shared<RecordingStreamObserver>(&log_);
  OnSdk([&] { client_->AddStreamObserver(observer); });
  log_.Clear();
  OnSdk([&] { client_->TriggerOnStreamUpdated("s1", Tree(R"({"field":"video.status","value":"inactive"})")); });
  EXPECT_EQ(Remote("s1")->VideoStatus(), "inactive");
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{"stats.RecordMuteEvent s1 2 1",
                                                      "stats.OnStreamActiveChange s1 2 1",
                                                      "stats.OnSourceMuteOrUnmute 4242 2 1",
                                                      "observer.OnStreamMuteOrUnmute s1 2 1",
                                                      "stream.MuteOrUnmute s1 2 inactive"}));
  EXPECT_TRUE(Logged("source stream:s1,muted1,2"));

  log_.Clear();
  OnSdk([&] { client_->TriggerOnStreamUpdated("s1", Tree(R"({"field":"audio.status","value":"active"})")); });
  EXPECT_EQ(log_.Count("stream.MuteOrUnmute s1 1 active"), 1u);
  EXPECT_EQ(log_.Count("observer.OnStreamMuteOrUnmute s1 1 0"), 1u);
}

// A refused update must leave no trace in the log and no change in the stored status. Rows with a
// null warning are fields that are passed over, such as mirror on a screen-cast stream or an
// unknown field name.
TEST_F(StreamEventsTest, InvalidUpdatesChangeNothing) {
  AddStream("s1", "p1");
  AddStream("scr", "p2", "screen-cast");
  struct Case {
    const char* id;
    const char* data;
    const char* warning;
  } cases[] = {
      {"s1", R"({"field":"video.status","value":"paused"})", "Invalid stream update status"},
      {"s1", R"({"field":"video.status","value":1})", "Invalid stream update data value"},
      {"s1", R"({"value":"inactive"})", "Invalid stream update event"},
      {"nope", R"({"field":"video.status","value":"inactive"})", "Invalid stream or type."},
      {"s1", R"({"field":".","value":"x"})", "Invalid VideoInfo update value"},
      {"s1", R"({"field":"properties","value":true})", "Invalid stream properties"},
      {"scr", R"({"field":"properties","value":{"mirror":true}})", nullptr},
      {"s1", R"({"field":"unknown","value":{}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // Without this reset a warning left by an earlier row could satisfy the check of a later one.
    sink_->Reset();
    log_.Clear();
    OnSdk([&] { client_->TriggerOnStreamUpdated(c.id, Tree(c.data)); });
    if (c.warning) {
      EXPECT_TRUE(Logged(c.warning));
    }
    EXPECT_TRUE(log_.Entries().empty());
    EXPECT_EQ(Remote("s1")->VideoStatus(), "active");
  }
  // A null data message must be tolerated as well.
  OnSdk([&] { client_->TriggerOnStreamUpdated("s1", nullptr); });
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(StreamEventsTest, MirrorAndWholeRecordUpdates) {
  AddStream("s1", "p1");
  log_.Clear();
  OnSdk([&] { client_->TriggerOnStreamUpdated("s1", Tree(R"({"field":"properties","value":{"mirror":true}})")); });
  EXPECT_EQ(log_.Entries(), std::vector<std::string>{"stream.SetStreamMirror s1 10"});
  // Dropping the first eight characters leaves the record followed by the outer closing brace; the
  // next line cuts that brace off and wraps the bare record as the value of a "." update, which
  // replaces the whole record.
  const std::string record = Added("s1", "p1", "").substr(8);  // the stream record itself
  sio::message::ptr update = Tree(R"({"field":".","value":)" + record.substr(0, record.size() - 1) + "}");
  auto stored = std::dynamic_pointer_cast<test::FakeRemoteStream>(Remote("s1"));
  ASSERT_TRUE(stored);
  // Compared as a difference, so updates counted before this point do not matter.
  const int updates = stored->updates;
  OnSdk([&] { client_->TriggerOnStreamUpdated("s1", update); });
  EXPECT_EQ(stored->updates, updates + 1) << "the stored stream takes the new record";
}

// Layout and active input events go to the mixed stream's observers. The active inputs are `value`
// followed by the non-empty entries of `extra_value`, so "x" with ["y",""] becomes [x,y], and only
// `value` becomes the client's active stream id.
TEST_F(StreamEventsTest, MixedStreamLayoutAndActiveInputs) {
  sio::message::ptr mixed =
      Tree(R"({"id":"mix","type":"mixed","info":{"label":"c"},"media":{"audio":{"format":{"codec":"opus"}}}})");
  OnSdk([&] { client_->ParseStreamInfo(mixed, true); });
  // The channel's stream id is the mixed stream's id plus "-vad_logic"; that is how the client
  // finds the channels to tell about the active speaker's mute state.
  Subscription("vad", "mix-vad_logic", 777);
  log_.Clear();
  OnSdk([&] {
    client_->TriggerOnStreamUpdated("mix", Tree(R"({"field":"video.layout"})"));
    client_->TriggerOnStreamUpdated("mix", Tree(R"({"field":"activeInput","value":"x","extra_value":["y",""]})"));
  });
  // "x" is not a known stream, so besides the warning the VAD channel is told it is muted: 777 2
  // 1.
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{"mixed.OnVideoLayoutChanged mix",
                                                      "stats.OnSourceMuteOrUnmute 777 2 1",
                                                      "mixed.OnActiveAudioInputChange mix [x,y]"}));
  EXPECT_TRUE(Logged("activeInput not find stream x"));
  OnSdk([&] { EXPECT_EQ(client_->vad_active_stream_id(), "x"); });

  log_.Clear();
  // An empty value gives the observers an empty list but leaves the remembered active stream at
  // "x", and the VAD channel hears nothing.
  OnSdk([&] { client_->TriggerOnStreamUpdated("mix", Tree(R"({"field":"activeInput","value":""})")); });
  EXPECT_EQ(log_.Entries(), std::vector<std::string>{"mixed.OnActiveAudioInputChange mix []"});
  OnSdk([&] { EXPECT_EQ(client_->vad_active_stream_id(), "x"); });

  // A known active stream reports its video status as the mute state.
  AddStream("s1", "p1");
  log_.Clear();
  OnSdk([&] { client_->TriggerOnStreamUpdated("mix", Tree(R"({"field":"activeInput","value":"s1"})")); });
  EXPECT_EQ(log_.Count("stats.OnSourceMuteOrUnmute 777 2 0"), 1u);
  // A status change of the active stream reaches the VAD channels as kind 2.
  log_.Clear();
  // s1's video is still active here, so the flag 1 comes from the audio status in this event and
  // not from the stream's video state.
  OnSdk([&] { client_->TriggerOnStreamUpdated("s1", Tree(R"({"field":"audio.status","value":"inactive"})")); });
  EXPECT_EQ(log_.Count("stats.OnSourceMuteOrUnmute 777 2 1"), 1u);
}

// The rows run in order on one stream and build on each other: the audio row expects video
// "inactive" because the first row left it so, and the last two expect the "active" set by the
// third. Reordering them changes the expected statuses.
TEST_F(StreamEventsTest, MixedStreamTrackStatusReachesItsObservers) {
  sio::message::ptr mixed =
      Tree(R"({"id":"mix","type":"mixed","info":{"label":"c"},"media":{"audio":{"format":{"codec":"opus"}}}})");
  OnSdk([&] { client_->ParseStreamInfo(mixed, true); });
  Subscription("sub-mix", "mix", 4343);
  auto observer = std::make_shared<RecordingStreamObserver>(&log_);
  OnSdk([&] { client_->AddStreamObserver(observer); });
  struct Case {
    const char* data;
    std::vector<std::string> entries;
    const char* status;  // the mixed stream's video status after the update
  } cases[] = {
      {R"({"field":"video.status","value":"inactive"})",
       {"stats.RecordMuteEvent mix 2 1", "stats.OnStreamActiveChange mix 2 1", "stats.OnSourceMuteOrUnmute 4343 2 1",
        "observer.OnStreamMuteOrUnmute mix 2 1", "mixed.MuteOrUnmute mix 2 inactive"},
       "inactive"},
      {R"({"field":"audio.status","value":"inactive"})",
       {"stats.RecordMuteEvent mix 1 1", "stats.OnStreamActiveChange mix 1 1", "stats.OnSourceMuteOrUnmute 4343 1 1",
        "observer.OnStreamMuteOrUnmute mix 1 1", "mixed.MuteOrUnmute mix 1 inactive"},
       "inactive"},
      {R"({"field":"video.status","value":"active"})",
       {"stats.RecordMuteEvent mix 2 0", "stats.OnStreamActiveChange mix 2 0", "stats.OnSourceMuteOrUnmute 4343 2 0",
        "observer.OnStreamMuteOrUnmute mix 2 0", "mixed.MuteOrUnmute mix 2 active"},
       "active"},
      // The status check holds for mixed streams as for any other.
      {R"({"field":"video.status","value":"paused"})", {}, "active"},
      // Fields of ordinary streams stay ignored on a mixed one.
      {R"({"field":"properties","value":{"mirror":true}})", {}, "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // Each row lists all entries it causes, so those of the row before have to go; an empty list
    // means the update was ignored.
    log_.Clear();
    OnSdk([&] { client_->TriggerOnStreamUpdated("mix", Tree(c.data)); });
    EXPECT_EQ(log_.Entries(), c.entries);
    EXPECT_EQ(Remote("mix")->VideoStatus(), c.status);
  }
  // Layout and active inputs still go to the mixed stream alone.
  log_.Clear();
  OnSdk([&] { client_->TriggerOnStreamUpdated("mix", Tree(R"({"field":"video.layout"})")); });
  EXPECT_EQ(log_.Entries(), std::vector<std::string>{"mixed.OnVideoLayoutChanged mix"});
}

// ---- Stream removal --------------------------------------------------------------------------------

TEST_F(StreamEventsTest, RemovalTellsObserversAndLeavesTheInfoUntilTheAppQueueDrained) {
  AddStream("s1", "p1");
  AddStream("s2", "p1");
  auto channel = Subscription("sub-1", "s1");
  auto observer = std::make_shared<RecordingStreamObserver>(&log_);
  OnSdk([&] { client_->AddStreamObserver(observer); });
  // Gives the stream timestamp 8, so the removal with 9 below is accepted as newer. The field "x"
  // itself changes nothing.
  Event(&ConferenceClientImpl::OnStreamUpdated, R"({"id":"s1","ts":8,"data":{"field":"x"}})");

  // Hold the application queue.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  // The task blocks the application queue and refers to the test's locals. Up to the release below
  // use only EXPECT checks: an ASSERT that returned early would destroy the mutex and condition
  // variable while the task still waits on them.
  SdkThread::Post2App("gate", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
  });
  log_.Clear();
  sio::message::ptr removed = Tree(R"({"id":"s1","ts":9})");
  OnSdk([&] { client_->OnStreamRemoved(removed); });
  // Only the SDK thread is waited for: the application queue is held.
  std::promise<void> sdk_done;
  // Posted after the removal, so when it runs the SDK thread has also finished whatever the
  // removal had queued there before it.
  SdkThread::Post(RTC_FROM_HERE, [&] { sdk_done.set_value(); });
  sdk_done.get_future().wait();
  // The channel lets go of its receiver observer and the renderers are detached before the stream
  // reports its end, and the client's observers are told last.
  EXPECT_EQ(log_.Matching({"pc10.", "stream.", "observer.", "stats.RecordStreamEnded"}),
            (std::vector<std::string>{"pc10.RemoveRemoteReceiverObserver", "stream.DetachAllVideoRenderer s1",
                                      "stream.Ended s1", "stats.RecordStreamEnded s1", "observer.OnStreamRemoved s1"}));
  EXPECT_FALSE(Known("s1"));
  EXPECT_TRUE(InConferenceInfo("s1")) << "removed only after the application queue drained";
  {
    // Setting the flag under the lock keeps the waiting task from missing it between its test of
    // the flag and its wait.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return !InConferenceInfo("s1"); }));
  OnSdk([&] {
    // The latest-stream record of p1 goes although p1 still owns s2; the full set of its streams
    // loses only s1.
    EXPECT_EQ(client_->participant_latest_stream_ids().count("p1"), 0u);
    EXPECT_EQ(client_->participant_stream_ids().at("p1"), std::set<std::string>{"s2"});
    EXPECT_EQ(client_->subscribe_pcs().size(), 1u) << "the channel itself stays";
  });
  // The last timestamp stays after a removal: an older event is dropped.
  EXPECT_EQ(Timestamp("s1"), 9);
  // Timestamp 2 is below the 9 kept from the removal, so a late add cannot bring the stream back.
  Event(&ConferenceClientImpl::OnStreamAdded, Added("s1", "p1", "2"));
  EXPECT_FALSE(Known("s1"));
}

// CleanupOnStreamRemoved called directly tells no observer and erases the timestamp. The add with
// 2, which would be dropped after an ordinary removal at 9, is therefore accepted.
TEST_F(StreamEventsTest, SilentCleanupForgetsTheTimestamp) {
  Event(&ConferenceClientImpl::OnStreamAdded, Added("s1", "p1", "9"));
  auto observer = std::make_shared<RecordingStreamObserver>(&log_);
  OnSdk([&] {
    client_->AddStreamObserver(observer);
    client_->CleanupOnStreamRemoved("s1");
  });
  Flush();
  EXPECT_EQ(log_.Count("observer.OnStreamRemoved"), 0u);
  EXPECT_EQ(Timestamp("s1"), 0);
  Event(&ConferenceClientImpl::OnStreamAdded, Added("s1", "p1", "2"));
  EXPECT_TRUE(Known("s1"));
}

// The lookup fails before any side effect: no statistics, stream or observer entry, and other
// streams are untouched.
TEST_F(StreamEventsTest, RemovalOfAnUnknownStreamOnlyWarns) {
  AddStream("s1", "p1");
  log_.Clear();
  OnSdk([&] { client_->TriggerOnStreamRemoved("nope"); });
  Flush();
  EXPECT_TRUE(Logged("Invalid stream or type. stream_id:nope"));
  EXPECT_TRUE(log_.Entries().empty());
  EXPECT_TRUE(Known("s1"));
}

TEST_F(StreamEventsTest, StaleRemovalKeepsTheStreamForResynchronisation) {
  client_->DestroyClient();
  // The protocol version "2" in the join answer turns on the tracking of streams to resynchronise,
  // which the assertion below makes sure of.
  Join(R"({"id":"me","user":"u","role":"r","room":{"id":"r","participants":[],"properties":{"confProtocolVersion":"2"}}})");
  OnSdk([&] { ASSERT_TRUE(client_->track_resync_streams()); });
  AddStream("s1", "p1");
  // From here the protector only stores what it is given, so the test can choose to run the stale
  // task and leave the ordinary removal task unrun.
  recording_protector_->pass_through = false;
  Event(&ConferenceClientImpl::OnStreamRemoved, R"({"id":"s1","ts":1})");
  ASSERT_EQ(recording_protector_->stale_tasks.size(), 1u);
  recording_protector_->stale_tasks[0]();  // the protector found the event stale
  Flush();
  std::vector<std::string> ids;
  // The stale removal leaves the stream in place and puts its id among those to synchronise.
  OnSdk([&] { ids = client_->CollectStreamIdsToSync(); });
  EXPECT_EQ(ids, std::vector<std::string>{"s1"});
  EXPECT_TRUE(Known("s1"));
  // An actual removal then clears the pending id, so the stream is no longer tracked for
  // resynchronisation.
  OnSdk([&] { client_->TriggerOnStreamRemoved("s1"); });
  OnSdk([&] { EXPECT_TRUE(client_->resync_removed_stream_ids().empty()); });
}

// A protector may still hold a task when the client is destroyed. The task is copied out, run
// after DestroyClient, and must return without recording the stream.
TEST_F(StreamEventsTest, TasksAfterDestroyDoNothing) {
  recording_protector_->pass_through = false;
  Event(&ConferenceClientImpl::OnStreamAdded, Added("s1", "p1", "1"));
  ASSERT_EQ(recording_protector_->tasks.size(), 1u);
  auto task = recording_protector_->tasks[0];
  client_->DestroyClient();
  task();
  Flush();
  EXPECT_EQ(log_.Count("stats.RecordStreamAdded"), 0u);
}

// ---- Properties ----------------------------------------------------------------------------------

TEST_F(StreamEventsTest, ConferencePropertiesReachTheObservers) {
  auto gone = std::make_shared<RecordingObserver>();
  client_->AddObserver(gone);
  // Drops the test's only reference before any event is sent, so the delivery has to cope with an
  // observer that may no longer exist.
  gone.reset();
  OnSdk([&] { client_->OnPropertiesUpdated("conference", Tree(R"({"properties":{"a":"x","b":3}})")); });
  sio::message::ptr removed = Tree(R"({"properties":["k1","k2",4]})");
  OnSdk([&] { client_->OnPropertiesRemoved("conference", removed); });
  Flush();
  // The integer 3 is delivered as an empty value here, and the removal adds no entry to this
  // observer's list; RemovedKeysObserver covers that overload.
  EXPECT_EQ(observer_->Events(), std::vector<std::string>{"OnPropertiesUpdated a=x b="});
}

// Keeps the two overloads of OnPropertiesUpdated apart: the map form is only counted, the set form
// is stored. `removed` has no lock, so read it only after a Flush.
class RemovedKeysObserver : public ConferenceClientObserver {
 public:
  void OnPropertiesUpdated(const std::map<std::string, std::string>&) override { ++updated; }
  void OnPropertiesUpdated(const std::set<std::string>& keys) override { removed.push_back(keys); }
  std::atomic<int> updated{0};
  std::vector<std::set<std::string>> removed;
};

TEST_F(StreamEventsTest, RemovedConferencePropertiesCarryNamesOnly) {
  auto observer = std::make_shared<RemovedKeysObserver>();
  client_->AddObserver(observer);
  OnSdk([&] { client_->OnPropertiesRemoved("conference", Tree(R"({"properties":["k1","k2",4]})")); });
  Flush();
  EXPECT_EQ(observer->updated, 0);
  ASSERT_EQ(observer->removed.size(), 1u);
  // The 4 in the array is not a string and is left out, while the valid names beside it are still
  // delivered.
  EXPECT_EQ(observer->removed[0], (std::set<std::string>{"k1", "k2"}));
}

// Stores each property map under a mutex, which a reader must hold as well because the callback
// need not run on the test thread.
class PropertiesParticipantObserver : public ParticipantObserver {
 public:
  void OnPropertiesUpdated(const std::map<std::string, std::string>& properties) override {
    std::lock_guard<std::mutex> lock(mutex);
    updates.push_back(properties);
  }
  std::mutex mutex;
  std::vector<std::map<std::string, std::string>> updates;
};

TEST_F(StreamEventsTest, ParticipantPropertiesFollowTheIntegerSwitch) {
  Event(&ConferenceClientImpl::OnUserJoined, R"({"data":{"id":"p1","user":"u1","role":"r"}})");
  std::shared_ptr<ParticipantImpl> participant;
  OnSdk([&] { participant = client_->conference_info()->FindParticipant("p1"); });
  // Checked outside the lambda, so a missing participant ends the test before the pointer is used.
  ASSERT_TRUE(participant);
  auto observer = std::make_shared<PropertiesParticipantObserver>();
  OnSdk([&] { participant->AddObserver(observer); });
  // The order of the values matters: with arcrtc_general on, the integer 3 arrives as "3" in the
  // first update, and with it off as an empty string in the second.
  for (bool general : {true, false}) {
    WithConfig([&](vela::media::MvxConfig& m) { m.kSdkConfig.arcrtc_general = general; });
    OnSdk([&] {
      client_->OnPropertiesUpdated("participant", Tree(R"({"data":{"id":"p1","properties":{"a":"x","b":3}}})"));
    });
    Flush();
  }
  std::lock_guard<std::mutex> lock(observer->mutex);
  ASSERT_EQ(observer->updates.size(), 2u);
  EXPECT_EQ(observer->updates[0], (std::map<std::string, std::string>{{"a", "x"}, {"b", "3"}}));
  EXPECT_EQ(observer->updates[1], (std::map<std::string, std::string>{{"a", "x"}, {"b", ""}}));
}

// Conference events carry properties at the top level and participant events carry them under
// data, next to the id. That is why properties nested in data count as not found for the
// conference.
TEST_F(StreamEventsTest, MalformedPropertyEventsWarn) {
  struct Case {
    bool updated;
    const char* target;
    const char* message;
    const char* warning;
  } cases[] = {
      {true, "conference", R"({})", "OnPropertiesUpdated error, not found properties"},
      {true, "participant", R"({"data":{"id":"p1"}})", "OnPropertiesUpdated error, not found properties"},
      {true, "participant", R"({"data":{"properties":{}}})", "OnPropertiesUpdated error, not found participant id"},
      {true, "room", R"({"properties":{}})", "OnPropertiesUpdated error, unknown target:room"},
      {false, "conference", R"({})", "OnPropertiesRemoved error, not found properties"},
      {false, "conference", R"({"data":{"properties":[]}})", "OnPropertiesRemoved error, not found properties"},
      {false, "participant", R"({"data":{"properties":["a"]}})", "OnPropertiesRemoved error, not found participant id"},
      {false, "room", R"({"properties":[]})", "OnPropertiesRemoved error, unknown target:room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    // Neighbouring rows expect the same warning text, so without the reset the second would pass
    // on the first one's message.
    sink_->Reset();
    OnSdk([&] {
      if (c.updated) {
        client_->OnPropertiesUpdated(c.target, Tree(c.message));
      } else {
        client_->OnPropertiesRemoved(c.target, Tree(c.message));
      }
    });
    EXPECT_TRUE(Logged(c.warning));
  }
  Flush();
  // After all rows, not one malformed event may have reached an observer, not even with an empty
  // set of properties.
  EXPECT_TRUE(observer_->Events().empty());
}

}  // namespace
}  // namespace zuv::conference
