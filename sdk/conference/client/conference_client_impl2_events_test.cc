// The one-peer-connection client's server input over the scripted channel:
// stream events (stale rule, protector hand-over), signalling messages
// routed by connection id, sync, stream errors, failover and its summary,
// disconnection and deleted channels, the stream records and their removal
// and update rules, bad records, and the status-event filter.
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_client_streams_test_util.h"
#include "sdk/conference/client/conference_pc_channel2_fake.h"

namespace zuv::conference::test {
namespace {

using vela::media::MvxConfig;
using Strings = std::vector<std::string>;

// A remote stream that also keeps the one-PC fields.
class OnePcRemoteStream : public RecordingRemoteStream {
 public:
  using RecordingRemoteStream::RecordingRemoteStream;
  // The overrides store what the client sets, so a test can compare the values after the record
  // has been parsed.
  void SetAudioTrackId(const std::string& id) override { audio_track_id = id; }
  void SetVideoTrackId(const std::string& id) override { video_track_id = id; }
  void SetAudioTrackLabel(const std::string& label) override { audio_label = label; }
  void SetVideoTrackLabel(const std::string& label) override { video_label = label; }
  void SetMsid(const std::string& id) override { msid = id; }
  // Audio and video groups arrive in one call and replace whatever was kept before.
  void SetSsrcGroups(const std::vector<zuv::base::StreamSsrcGroup>& audio,
                     const std::vector<zuv::base::StreamSsrcGroup>& video) override {
    audio_groups = audio;
    video_groups = video;
  }
  // There is one `msid` although a record can carry one per medium; for a stream made from
  // Record() it ends up as the video one, "vm".
  std::string audio_track_id, video_track_id, audio_label, video_label, msid;
  std::vector<zuv::base::StreamSsrcGroup> audio_groups, video_groups;
};

// Sync values as the protector receives them.
class SyncProtector : public RecordingProtector {
 public:
  // The log is not owned: it has to outlive the protector, which the client may hold until it is
  // torn down.
  SyncProtector(CallLog* log, ConsistencyProtectorArgs args) : RecordingProtector(log, std::move(args)), log_(log) {}
  // Replaces the base method without calling it, so a sync ends as one log line, for example
  // "DoSync 3 4 [p0] [pub1,seed]".
  void DoSync(int64_t participants_ver, int64_t streams_ver, const Ids& participants, const Ids& streams) override {
    log_->Add("DoSync " + std::to_string(participants_ver) + " " + std::to_string(streams_ver) + " " +
              Join(participants) + " " + Join(streams));
  }

 private:
  static std::string Join(const Ids& ids) {
    std::string text = "[";
    // The comma goes before every id but the first, so an empty list reads "[]" and two ids read
    // "[pub1,seed]".
    for (size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + ids[i];
    return text + "]";
  }
  CallLog* log_;
};

// Failover notifications, status events and stream updates, as lines.
class EventObserver : public ConferenceClientObserver {
 public:
  // `name` prefixes each line, which lets two observers share one log and still be told apart,
  // such as "app." and "second.".
  explicit EventObserver(CallLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  void OnStreamAdded(std::shared_ptr<RemoteStream> stream) override { Add("OnStreamAdded " + stream->Id()); }
  void OnStreamUpdated(std::shared_ptr<RemoteStream> stream) override {
    // The level is read back from the stream's capabilities, so the line shows what an application
    // would find at the time of the callback.
    Add("OnStreamUpdated " + stream->Id() + " level:" +
        std::to_string(stream->Capabilities().highest_resolution_level));
  }
  void OnFailoverQuit(int32_t code) override { Add("OnFailoverQuit " + std::to_string(code)); }
  void OnFailoverSummary(int32_t code, const std::vector<std::string>& ids) override {
    std::string text = "OnFailoverSummary " + std::to_string(code);
    for (const std::string& id : ids) text += " " + id;
    Add(text);
  }
  // `extra` is logged because events with the same code can be distinguished only by it in the
  // filter test.
  void OnMvxEvent(const vela::media::StatsItem& event) override {
    Add("OnMvxEvent " + std::to_string(event.code) + " " + event.extra);
  }
  void OnServerDeletedChannel(const std::string& id) override { Add("OnServerDeletedChannel " + id); }

 private:
  void Add(const std::string& line) { log_->Add(name_ + "." + line); }
  CallLog* log_;
  std::string name_;
};

// Builds a "forward" record as JSON text. `audio_extra` is pasted between two members of the audio
// object, so it must be empty or a fragment that ends in a comma, such as "ssrcGroup":[...],
std::string Record(const std::string& id, const std::string& owner, const std::string& audio_extra = "",
                   const std::string& video_source = "camera") {
  // Audio and video get different msids ("am", "vm") and both differ from the stream id, so a
  // lookup under the wrong key shows. The video has ssrc 11 with retransmission ssrc 12.
  return R"({"id":")" + id + R"(","type":"forward","info":{"owner":")" + owner +
         R"("},"media":{"audio":{"status":"active","source":"mic","trackId":"a1","msid":"am",)" + audio_extra +
         R"("format":{"codec":"opus"}},"video":{"status":"active","source":")" + video_source +
         R"(","trackId":"v1","msid":"vm","ssrc":[11],"ssrcGroup":[{"ssrc":11,"rtxSsrc":12}],)"
         R"("format":{"codec":"vp8"}}}})";
}

// Runs a real client over fake channels. A test joins with JoinOnePc, creates both links with
// MakeChannels where it needs them, feeds server JSON through On and compares the lines in `log_`.
// The channel, protector and stream fakes write to that one log, so the order between them can be
// checked too.
class OnePcEventsTest : public StreamsTestBase {
 protected:
  // `client2_` shares ownership with the base's `client_`, so it is released before the base tears
  // down; otherwise it would keep the client alive past that point. The fake channels are let go
  // last.
  void TearDown() override {
    kept_.clear();
    client2_.reset();
    StreamsTestBase::TearDown();
    fakes_.clear();
  }
  ConferenceClientServices Services() {
    ConferenceClientServices s = StreamServices();
    // One protector is stored under two pointers: the typed one lets tests switch `pass_through`
    // and reach the queued tasks, while the client receives the other.
    s.make_consistency_protector = [this](ConsistencyProtectorArgs args) {
      recording_protector_ = std::make_shared<SyncProtector>(&log_, std::move(args));
      protector_ = recording_protector_;
      return protector_;
    };
    // Streams are kept in the order they are made, which Made() relies on to find the latest one
    // for an id.
    s.make_remote_stream = [this](const RemoteStreamParams& p) {
      auto stream = std::make_shared<OnePcRemoteStream>(p, &log_);
      made_.push_back(stream);
      return stream;
    };
    s.streams->make_onepc_channel = [this](const PeerConnectionChannelConfiguration& c,
                                           const std::shared_ptr<ConferenceClientStatistics>&,
                                           const std::shared_ptr<ConferenceSignalingChannelInterface>&,
                                           const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                                           const MvxConfigPtr&) -> ConferencePcChannel2Ptr {
      // Names follow the order of creation over the whole test. MakeChannels creates the uplink
      // first, so "c1" is the uplink and "c2" the downlink after its first call, and a second call
      // gives "c3" and "c4".
      auto fake = std::make_shared<FakeOnePcChannel>("c" + std::to_string(fakes_.size() + 1), c, &log_);
      fakes_.push_back(fake);
      return fake;
    };
    return s;
  }
  // Joins a one-PC client; `configure` runs after the join (which replaces
  // the configuration's sections).
  void JoinOnePc(std::function<void(MvxConfig&)> configure = nullptr, bool onepc = true,
                 const std::string& room = R"({"id":"room-1"})") {
    // A new client is created on each call, so a test can join several times if it ends the
    // earlier client first.
    client2_ = ConferenceClientImpl2::CreateWithServices({}, nullptr, config_, nullptr, Services());
    ASSERT_TRUE(client2_);
    // The same object under the base's pointer, which the inherited helpers work with; `client2_`
    // gives access to the members of the one-PC class.
    client_ = client2_;
    observer_ = std::make_shared<RecordingObserver>();
    client_->AddObserver(observer_);
    events_ = std::make_shared<EventObserver>(&log_, "app");
    client_->AddObserver(events_);
    Outcome outcome;
    // `room` is pasted in as raw JSON, so a test can add room members that the client reads while
    // joining.
    JoinAndAnswer(R"({"id":"me","user":"u-me","role":"presenter","room":)" + room + "}", &outcome);
    ASSERT_EQ(outcome.successes, 1);
    // The common values are set first and `configure` runs last, so a test can override them.
    WithConfig([&](MvxConfig& c) {
      c.one_pc_config_v1_.enable = onepc;
      c.one_pc_config_v1_.track_pub_api = false;
      if (configure) configure(c);
    });
    // Announces the new configuration to the client. The log is cleared afterwards, so tests see
    // only the lines they cause themselves.
    OnSdk([&] { client_->OnMvxConfigReady(); });
    log_.Clear();
  }
  // Reads the member on the SDK thread, where the client changes it. The result is null when the
  // direction has no channel, which is how the tests detect a reset.
  ConferencePcChannel2Ptr Link(bool uplink) {
    ConferencePcChannel2Ptr channel;
    OnSdk([&] { channel = uplink ? client2_->uplink_pcc() : client2_->downlink_pcc(); });
    return channel;
  }
  // The cast gives null for a missing channel as well, so this can be compared with null directly.
  std::shared_ptr<FakeOnePcChannel> Uplink() { return std::dynamic_pointer_cast<FakeOnePcChannel>(Link(true)); }
  std::shared_ptr<FakeOnePcChannel> Downlink() { return std::dynamic_pointer_cast<FakeOnePcChannel>(Link(false)); }
  // Both channels (not ready yet), with connection ids.
  void MakeChannels(const std::string& up = "up-1", const std::string& down = "down-1") {
    OnSdk([&] {
      // A failed ASSERT here leaves only the lambda, not the helper, which is why the links are
      // checked again below.
      ASSERT_TRUE(client2_->InitUplinkPCChannel(PublishParameters{}));
      ASSERT_TRUE(client2_->InitDownlinkPCChannel(SubscribeOptions{}));
    });
    ASSERT_TRUE(Uplink() && Downlink());
    OnSdk([&] {
      // Uplink() and Downlink() call OnSdk themselves, so this is a nested call and OnSdk has to
      // run at once when it is already on the SDK thread.
      Uplink()->connection_id = up;
      Downlink()->connection_id = down;
    });
    log_.Clear();
  }
  // The parameter type also selects the message overload of OnStreamError, which has a second one
  // for streams. Flush lets the steps that the handler posted finish before the test reads the
  // log.
  void On(void (ConferenceClientImpl2::*handler)(sio::message::ptr), const std::string& json) {
    sio::message::ptr message = Tree(json);
    OnSdk([&] { (client2_.get()->*handler)(message); });
    Flush();
  }
  Strings Lines(const Strings& prefixes) { return log_.Matching(prefixes); }
  // Leaves the client joined but without links, so the next round of a table can call MakeChannels
  // again.
  void EndChannels() {
    OnSdk([&] { client2_->ResetPCChannels(); });
    Flush();
    log_.Clear();
  }
  int64_t Timestamp(const std::string& id) {
    // -100 stands for "no time stamp recorded". It differs from 0, which an event without "ts"
    // records, and from the -1 that the stale table sends.
    int64_t ts = -100;
    OnSdk([&] {
      auto it = client_->stream_event_timestamps().find(id);
      if (it != client_->stream_event_timestamps().end()) ts = it->second;
    });
    return ts;
  }
  size_t StreamCount() {
    size_t n = 0;
    OnSdk([&] { n = client_->remote_streams().size(); });
    return n;
  }
  std::shared_ptr<OnePcRemoteStream> Made(const std::string& id) {
    // Searches from the newest, because a stream id may have been made more than once in a test.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if ((*it)->Id() == id) return *it;
    }
    return nullptr;
  }

  std::shared_ptr<ConferenceClientImpl2> client2_;
  std::vector<std::shared_ptr<FakeOnePcChannel>> fakes_;
  std::vector<std::shared_ptr<OnePcRemoteStream>> made_;
  std::shared_ptr<EventObserver> events_;
  std::vector<std::shared_ptr<void>> kept_;
};

// ---- Stream events ---------------------------------------------------------------------------

TEST_F(OnePcEventsTest, StaleStreamEventsTable) {
  // One server event of a row; `ts` is kept as text so that the member can be left out altogether.
  struct Event {
    const char* kind;  // "added", "removed", "updated"
    const char* ts;    // member text, "" for none
  };
  // Time stamps are compared per stream id and across kinds: in row c a removal at 3 loses to an
  // addition at 9, and in row e an addition at 8 loses to a removal at 9.
  struct Case {
    const char* id;
    std::vector<Event> events;
    // Equal time stamps are not stale, so row b hands over both of its events.
    size_t handed_over;  // events that reached the protector
    // The newest accepted value. Row d records nothing: its -1 is below the 0 assumed for an
    // unseen stream, so the lookup gives -100. Row f has no "ts", which counts as 0 and is
    // accepted.
    int64_t final_ts;
    const char* ignored_line;  // "" when none
  } cases[] = {
      {"a", {{"added", "7"}, {"added", "5"}}, 1, 7, "ignore stream added event, id:a, remote_ts:5, local_ts:7"},
      {"b", {{"added", "7"}, {"added", "7"}}, 2, 7, ""},
      {"c", {{"added", "9"}, {"removed", "3"}}, 1, 9, "ignore stream removed event, id:c, remote_ts:3, local_ts:9"},
      {"d", {{"removed", "-1"}}, 0, -100, "ignore stream removed event, id:d, remote_ts:-1, local_ts:0"},
      {"e", {{"removed", "9"}, {"added", "8"}}, 1, 9, "ignore stream added event, id:e, remote_ts:8, local_ts:9"},
      {"f", {{"updated", ""}}, 1, 0, ""},
      {"g", {{"updated", "4"}, {"updated", "3"}}, 1, 4,
       "ignore stream updated event, id:g, remote_ts:3, local_ts:4"},
  };
  JoinOnePc();
  // The protector then records events without running them, so the result shows the stale rule
  // alone and no stream is created or removed on the way.
  recording_protector_->pass_through = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    log_.Clear();
    for (const Event& e : c.events) {
      const std::string ts = *e.ts ? std::string(R"("ts":)") + e.ts + "," : std::string();
      const std::string kind = e.kind;
      // The id goes where the handler of that kind looks for it: inside "data" for an addition, at
      // the top level for the other two.
      if (kind == "added") {
        On(&ConferenceClientImpl2::OnStreamAdded, "{" + ts + R"("data":)" + Record(c.id, "p1") + "}");
      } else if (kind == "removed") {
        On(&ConferenceClientImpl2::OnStreamRemoved, "{" + ts + R"("id":")" + c.id + R"("})");
      } else {
        On(&ConferenceClientImpl2::OnStreamUpdated,
           "{" + ts + R"("id":")" + c.id + R"(","data":{"field":"video.status","value":"inactive"}})");
      }
    }
    // The protector writes one "protect." line per event it receives, so refused events are
    // missing from the count.
    EXPECT_EQ(Lines({"protect."}).size(), c.handed_over);
    EXPECT_EQ(Timestamp(c.id), c.final_ts);
    if (*c.ignored_line) {
      EXPECT_TRUE(Logged(c.ignored_line));
    }
  }
}

TEST_F(OnePcEventsTest, ProtectedIdsAndEntryChoiceTable) {
  // No channels are created in this test, so there are no other ids to sync and the brackets show
  // just what the event itself adds.
  struct Case {
    const char* name;
    bool v2, v3, regular, protocol_v2;
    const char* event;  // "added" or "removed"
    // The line names the entry (Stream or Stream2), the tag with the stream id, the protected ids,
    // and "stale:1" when a skip step came along, which only removals have.
    const char* expected;
  } cases[] = {
      {"added, v2 on: own id", true, true, false, false, "added", "protect.Stream doAddStream:s1 [s1] stale:0"},
      {"added, v2 off: empty", false, true, false, false, "added", "protect.Stream doAddStream:s1 [] stale:0"},
      {"removed, v2 off: own id", false, true, false, false, "removed", "protect.Stream doRemoveStream:s1 [s1] stale:1"},
      {"v3 and protocol 2: second entry", true, true, false, true, "added", "protect.Stream2 doAddStream:s1 [s1] stale:0"},
      {"v3 off, protocol 2: first entry", true, false, false, true, "added", "protect.Stream doAddStream:s1 [s1] stale:0"},
      {"regular conference: second entry", true, false, true, false, "removed",
       "protect.Stream2 doRemoveStream:s1 [s1] stale:1"},
  };
  JoinOnePc();
  // With the work held back, "s1" is never really added or removed, so the rows cannot influence
  // each other through stream records.
  recording_protector_->pass_through = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithConfig([&](MvxConfig& m) {
      m.kSdkTrialConfig.optimize_big_conference_v2 = c.v2;
      m.kSdkTrialConfig.optimize_big_conference_v3 = c.v3;
      m.kSdkTrialConfig.optimize_regular_conference = c.regular;
    });
    OnSdk([&] {
      client_->conference_info()->conf_protocol_v2.store(c.protocol_v2);
      client2_->CleanupOnStreamRemoved("s1");  // forget the time stamp
    });
    log_.Clear();
    if (std::string(c.event) == "added") {
      On(&ConferenceClientImpl2::OnStreamAdded, R"({"ts":1,"data":)" + Record("s1", "p1") + "}");
    } else {
      On(&ConferenceClientImpl2::OnStreamRemoved, R"({"ts":1,"id":"s1"})");
    }
    // Compares the whole list, so a call to both entries would fail as well.
    EXPECT_EQ(Lines({"protect."}), Strings{c.expected});
  }
}

// Here the protector passes the work through, so the addition runs all the way to the application.
TEST_F(OnePcEventsTest, AddedStreamCarriesTheOnePcFieldsAndActiveIdsLeaveMixedOut) {
  JoinOnePc();
  On(&ConferenceClientImpl2::OnStreamAdded, R"({"ts":1,"data":)" + Record("s1", "p1") + "}");
  // The application callback is awaited because it need not have arrived when On returns.
  ASSERT_TRUE(WaitFor([&] { return Lines({"app.OnStreamAdded"}) == Strings{"app.OnStreamAdded s1"}; }));
  std::shared_ptr<OnePcRemoteStream> s1 = Made("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->audio_track_id, "a1");
  // The label is the stream id and the track id joined by a dash: "s1" and "v1" give "s1-v1".
  EXPECT_EQ(s1->video_label, "s1-v1");
  EXPECT_EQ(s1->msid, "vm");
  // Comes from the record's "ssrcGroup" entry with ssrc 11 and rtxSsrc 12; the last field stays 0
  // because the record gives no value for it.
  EXPECT_EQ(s1->video_groups, (std::vector<zuv::base::StreamSsrcGroup>{{11, 12, 0}}));
  On(&ConferenceClientImpl2::OnStreamAdded,
     R"({"ts":1,"data":{"id":"mix","type":"mixed","media":{"audio":{"format":{"codec":"opus"}}}}})");

  MakeChannels();
  OnSdk([&] {
    Uplink()->published_ids = {"pub1"};
    Downlink()->subscribed_ids = {"mix", "s1", "unknown"};
  });
  Strings ids;
  OnSdk([&] { ids = client2_->GetStreamIdsToSync(); });
  // Published ids come first, then the subscribed ones. "mix" is left out as a mixed stream and
  // "unknown" because the client has no record of it, while "pub1" needs no remote record.
  EXPECT_EQ(ids, (Strings{"pub1", "s1"}));
}

TEST_F(OnePcEventsTest, QueuedStreamEventDoesNothingAfterDestroyClient) {
  JoinOnePc();
  recording_protector_->pass_through = false;
  On(&ConferenceClientImpl2::OnStreamAdded, R"({"ts":1,"data":)" + Record("s1", "p1") + "}");
  // Makes sure the addition is waiting in the protector; without a queued task the rest of the
  // test would prove nothing.
  ASSERT_EQ(recording_protector_->tasks.size(), 1u);
  client_->DestroyClient();
  // The late task is run by hand after the client was destroyed. `client2_` still owns the object,
  // so an expired weak pointer is not what stops the step here.
  OnSdk([&] { recording_protector_->tasks.front()(); });
  Flush();
  EXPECT_EQ(StreamCount(), 0u);
  EXPECT_TRUE(Lines({"app.OnStreamAdded"}).empty());
}

// ---- Messages about a connection ---------------------------------------------------------------

TEST_F(OnePcEventsTest, SignalingMessagesRouteByConnectionId) {
  // Rows cover the choice of id, the three accepted statuses and the refusals. "c1" is the uplink
  // ("up-1") and "c2" the downlink ("down-1").
  struct Case {
    const char* name;
    const char* message;
    // Channel calls in order: "ready" makes two, OnReadyMessage before the success, while "error"
    // makes one. A "soac" needs an object as its data, so the text "x" reaches no channel.
    Strings calls;
    const char* warning;
  } cases[] = {
      {"ready", R"({"peerId":"down-1","status":"ready"})",
       {"c2.OnReadyMessage", "c2.OnSignalingMessage success"}, ""},
      {"peerId wins over id", R"({"peerId":"up-1","id":"down-1","status":"error"})",
       {"c1.OnSignalingMessage failure"}, ""},
      {"empty peerId: id", R"({"peerId":"","id":"up-1","status":"error"})", {"c1.OnSignalingMessage failure"}, ""},
      {"soac object", R"({"id":"down-1","status":"soac","data":{"type":"offer"}})",
       {"c2.OnSignalingMessage <object>"}, ""},
      {"soac text", R"({"id":"down-1","status":"soac","data":"x"})", {},
       "Received signaling message without offer, answer or candidate."},
      {"other status", R"({"id":"down-1","status":"bye"})", {}, "Ignore signaling status except soac/ready/error."},
      {"status a number", R"({"id":"down-1","status":1})", {}, "Ignore signaling status except soac/ready/error."},
      {"unknown sender", R"({"id":"zz","status":"ready"})", {}, "Received signaling message from unknown sender."},
      {"no id", R"({"status":"ready"})", {}, "Received signaling message without a connection id."},
      {"peerId a number", R"({"peerId":5,"status":"ready"})", {}, "member \"peerId\" of the wrong type"},
  };
  JoinOnePc();
  MakeChannels();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    On(&ConferenceClientImpl2::OnSignalingMessage, c.message);
    EXPECT_EQ(Lines({"c1.", "c2."}), c.calls);
    // An empty warning means that the row does not check the log output, not that nothing may be
    // logged.
    if (*c.warning) {
      EXPECT_TRUE(Logged(c.warning));
    }
  }
  // The line comes from the "zz" row, and `log_` was cleared after it, so Logged reads a record of
  // its own that Clear does not touch.
  EXPECT_TRUE(Logged("Cannot find PeerConnectionChannel for specific connection, id:zz"));
  // One connection id on both channels: the downlink takes the message.
  OnSdk([&] { Uplink()->connection_id = "down-1"; });
  log_.Clear();
  On(&ConferenceClientImpl2::OnSignalingMessage, R"({"id":"down-1","status":"error"})");
  EXPECT_EQ(Lines({"c1.", "c2."}), Strings{"c2.OnSignalingMessage failure"});
}

TEST_F(OnePcEventsTest, StreamErrorResetsTheReportedDirection) {
  JoinOnePc();
  // The downlink round answers the close request with success and the uplink round with failure,
  // so both callbacks are covered.
  for (bool uplink : {false, true}) {
    SCOPED_TRACE(uplink ? "uplink" : "downlink");
    // New channels are made in each round, so their names change ("c1" and "c2", then "c3" and
    // "c4"); the check below therefore uses `failed->name`.
    MakeChannels();
    std::shared_ptr<FakeOnePcChannel> failed = uplink ? Uplink() : Downlink();
    std::shared_ptr<FakeOnePcChannel> other = uplink ? Downlink() : Uplink();
    On(&ConferenceClientImpl2::OnStreamError, std::string(R"({"connectionId":")") + (uplink ? "up-1" : "down-1") + "\"}");
    EXPECT_TRUE(Logged(std::string("Reports connection failed: ") + (uplink ? "up-1" : "down-1")));
    EXPECT_EQ(Lines({failed->name + ".SendClosePeerConnection"}).size(), 1u);
    EXPECT_EQ(Link(uplink), failed) << "the channel stays until the close request completes";
    // Success and failure of the close request both reset the direction.
    OnSdk([&] {
      // std::exchange takes the callback out of the fake before it is called, so the fake does not
      // go on holding a callback that has been used.
      if (uplink) {
        std::exchange(failed->close_failure, nullptr)(MakeException(3001, "x"));
      } else {
        std::exchange(failed->close_success, nullptr)();
      }
    });
    // The reset is posted to the SDK thread by the callback, so it has to be awaited.
    EXPECT_TRUE(WaitFor([&] { return Link(uplink) == nullptr; }));
    // Only the reported direction goes; the other link must be the very same channel as before.
    EXPECT_EQ(Link(!uplink), other);
    EndChannels();
  }
  // An id that no channel has produces a log line and no close request, since there is nothing to
  // close.
  On(&ConferenceClientImpl2::OnStreamError, R"({"connectionId":"zz"})");
  EXPECT_TRUE(Logged("Reports connection failed: zz, error: pcc null."));
}

TEST_F(OnePcEventsTest, FailoverActions) {
  // "reoffer" restarts ICE on the channel that has the connection id and on no other, and "quit"
  // tells the application without an ICE restart. An unknown action such as "stay" does neither
  // and has no warning to check.
  struct Case {
    const char* name;
    const char* message;
    Strings calls;  // channel calls and application lines
    const char* warning;
  } cases[] = {
      {"reoffer on the downlink", R"({"actionName":"reoffer","connectionId":"down-1"})", {"c2.IceRestart 0"}, ""},
      {"reoffer on the uplink", R"({"actionName":"reoffer","connectionId":"up-1"})", {"c1.IceRestart 0"}, ""},
      {"reoffer by session id is not read", R"({"actionName":"reoffer","sessionId":"down-1"})", {},
       "NULL connection_id in reoffer action"},
      {"quit ignores the connection id", R"({"actionName":"quit","connectionId":"down-1"})",
       {"app.OnFailoverQuit 21102"}, ""},
      {"no action", R"({"connectionId":"down-1"})", {}, "NULL actionName"},
      {"action a number", R"({"actionName":3})", {}, "member \"actionName\" of the wrong type"},
      {"other action", R"({"actionName":"stay","connectionId":"down-1"})", {}, ""},
  };
  JoinOnePc();
  MakeChannels();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    On(&ConferenceClientImpl2::OnServerFailover, c.message);
    // Restart calls and application lines are compared as one list, so a restart on the wrong
    // channel or an extra notification fails the row.
    EXPECT_EQ(Lines({"c1.IceRestart", "c2.IceRestart", "app."}), c.calls);
    if (*c.warning) {
      EXPECT_TRUE(Logged(c.warning));
    }
  }
}

TEST_F(OnePcEventsTest, FailoverSummaryTable) {
  // Uplink and downlink differ on repeats: t1 and t2 both belong to pubA and give it once, while
  // d1 and d2 both belong to r1 and give it twice.
  struct Case {
    const char* name;
    const char* message;
    Strings lines;
    const char* warning;
  } cases[] = {
      {"uplink items, once each", R"({"connectionId":"up-1","items":["t1","t2","t3","x"]})",
       {"app.OnFailoverSummary 21107 pubA pubB", "second.OnFailoverSummary 21107 pubA pubB"}, ""},
      {"downlink items, repeats kept", R"({"connectionId":"down-1","items":["d1","d2"]})",
       {"app.OnFailoverSummary 21107 r1 r1", "second.OnFailoverSummary 21107 r1 r1"}, ""},
      {"nothing resolves", R"({"connectionId":"down-1","items":["x"]})", {}, ""},
      {"unknown connection", R"({"connectionId":"zz","items":["t1"]})", {}, ""},
      {"no connection id", R"({"items":["t1"]})", {}, "NULL connection id"},
      {"items not an array", R"({"connectionId":"up-1","items":"t1"})", {}, "NULL failoverSummay items"},
      {"an item not a string", R"({"connectionId":"up-1","items":["t1",5]})", {}, "an item that is not a string"},
  };
  JoinOnePc();
  // A second observer shows that a summary reaches each registered observer, in the order they
  // were added.
  auto second = std::make_shared<EventObserver>(&log_, "second");
  client_->AddObserver(second);
  MakeChannels();
  OnSdk([&] {
    // Session ids mapped to stream ids. "x" appears in neither map, so it resolves to nothing and
    // is dropped from the result.
    Uplink()->session_streams = {{"t1", "pubA"}, {"t2", "pubA"}, {"t3", "pubB"}};
    Downlink()->session_streams = {{"d1", "r1"}, {"d2", "r1"}};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    On(&ConferenceClientImpl2::OnServerFailoverSummary, c.message);
    EXPECT_EQ(Lines({"app.", "second."}), c.lines);
    if (*c.warning) {
      EXPECT_TRUE(Logged(c.warning));
    }
  }
  // One connection id on both: the items resolve on the uplink only.
  OnSdk([&] { Downlink()->connection_id = "up-1"; });
  log_.Clear();
  // "d1" is known to the downlink alone, so with the uplink chosen it is lost and pubB from "t3"
  // is all that remains.
  On(&ConferenceClientImpl2::OnServerFailoverSummary, R"({"connectionId":"up-1","items":["d1","t3"]})");
  EXPECT_EQ(Lines({"app."}), Strings{"app.OnFailoverSummary 21107 pubB"});
}

TEST_F(OnePcEventsTest, DisconnectionAndDeletedChannel) {
  // Both events drop the links, but a deleted channel counts only while the optimisation is on.
  // EventObserver does not override a disconnection callback, so the first row expects no
  // application line.
  struct Case {
    const char* name;
    bool deleted;   // else disconnected
    bool optimize;  // "optimizeSignalForBigConference"
    bool channels_stay;
    Strings app;
  } cases[] = {
      {"disconnected", false, true, false, {}},
      {"deleted channel", true, true, false, {"app.OnServerDeletedChannel ch"}},
      {"deleted channel, optimisation off", true, false, true, {}},
  };
  JoinOnePc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithConfig([&](MvxConfig& m) {
      m.kSignalBigConferenceOptimizeConfig.optimize_signal_for_big_conference = c.optimize;
    });
    // Each round needs its own pair of channels because the previous one ended with both reset.
    MakeChannels();
    // A subscribe queued behind one in flight: cancelled by the reset.
    AddStream("r2", "p2");
    std::string failure;
    // The failure is kept as the number of its type and its message, which gives "6003 Operation
    // Cancelled." when the reset drops the request.
    client_->Subscribe(Remote("r2"), [](std::shared_ptr<ConferenceSubscription>) {},
                       [&failure](ExceptionPtr e) { failure = std::to_string(static_cast<int32_t>(e->Type())) + " " + e->Message(); });
    Flush();
    log_.Clear();
    OnSdk([&] {
      if (c.deleted) {
        client2_->OnServerDeletedChannel("ch");
      } else {
        client2_->OnServerDisconnected("on_drop");
      }
    });
    Flush();
    // Both directions are checked, since the reset has to take the uplink and the downlink
    // together.
    EXPECT_EQ(Uplink() != nullptr, c.channels_stay);
    EXPECT_EQ(Downlink() != nullptr, c.channels_stay);
    EXPECT_EQ(Lines({"app."}), c.app);
    if (!c.channels_stay) {
      EXPECT_EQ(failure, "6003 Operation Cancelled.");
    }
    // Has to come before `failure` goes out of scope: in the row where the channels stayed the
    // request is still waiting, and its callback writes to that string by reference.
    EndChannels();
  }
}

TEST_F(OnePcEventsTest, SyncHandsTheVersionsAndIdsToTheProtector) {
  // Missing versions sync as 0, while a wrongly typed one stops the event. A bad "ver" inside
  // "group_ver", as for group "g", does not stop it.
  struct Case {
    const char* name;
    bool groups;  // "audiogroupConfig"."enable"
    const char* message;
    // With groups on, the group data reaches the protector before the versions do, and the order
    // of the lines checks that.
    Strings lines;
  } cases[] = {
      {"versions", false, R"({"participants_ver":3,"streams_ver":4,"group_list_ver":9})",
       {"DoSync 3 4 [p0] [pub1,seed]"}},
      {"missing versions give 0", false, R"({})", {"DoSync 0 0 [p0] [pub1,seed]"}},
      {"a wrongly typed version ignores the event", false, R"({"streams_ver":"4"})", {}},
      {"group versions read when groups are on", true,
       R"({"participants_ver":1,"streams_ver":2,"group_list_ver":5,"group_ver":[{"ver":1},{"id":"g","ver":"x"}]})",
       {"protector.DoSyncData 3", "DoSync 1 2 [p0] [pub1,seed]"}},
  };
  JoinOnePc();
  MakeChannels();
  AddStream("seed", "p0");
  OnSdk([&] {
    // The published id and the subscribed "seed" give the stream list [pub1,seed]. The participant
    // list [p0] comes from the downlink's owners.
    Uplink()->published_ids = {"pub1"};
    Downlink()->subscribed_ids = {"seed"};
    Downlink()->owner_ids = {"p0"};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each round, so a row does not inherit the group switch from the one before.
    WithConfig([&](MvxConfig& m) { m.audiogroup_config_.enable = c.groups; });
    log_.Clear();
    On(&ConferenceClientImpl2::OnSync, c.message);
    EXPECT_EQ(Lines({"DoSync", "protector.DoSyncData"}), c.lines);
  }
}

// ---- Removal and update rules through the client ----------------------------------------------

TEST_F(OnePcEventsTest, RemovalRules) {
  JoinOnePc([](MvxConfig& m) { m.kSdkTrialConfig.fix_66073597 = true; });
  MakeChannels();
  auto stream_observer = std::make_shared<RecordingStreamObserver>(&log_, "streams");
  OnSdk([&] { client_->AddStreamObserver(stream_observer); });
  // Both streams belong to p1 and s2 comes last, so s2 is the owner's latest stream when s1 is
  // removed.
  for (const char* id : {"s1", "s2"}) {
    On(&ConferenceClientImpl2::OnStreamAdded, std::string(R"({"ts":5,"data":)") + Record(id, "p1") + "}");
  }
  // Called directly, without the stale rule and the protector, so the test sees only what the
  // removal itself does.
  OnSdk([&] { client2_->TriggerOnStreamRemoved("s1"); });
  Flush();
  OnSdk([&] {
    // The owner's latest stream is another one: it stays.
    EXPECT_EQ(client_->participant_latest_stream_ids().at("p1"), "s2");
    EXPECT_EQ(client_->participant_stream_ids().at("p1"), (std::set<std::string>{"s2"}));
    EXPECT_EQ(client_->remote_streams().count("s1"), 0u);
    EXPECT_EQ(client_->conference_info()->FindRemoteStream("s1"), nullptr);
  });
  // Keeping the 5 means that an addition of s1 with an older time stamp, arriving late, is still
  // refused after the removal.
  EXPECT_EQ(Timestamp("s1"), 5) << "a removal event keeps the time stamp";
  // The order is part of the check: the stream ends first, then the downlink hears of it, then the
  // stream observers.
  EXPECT_EQ(Lines({"c2.OnStreamRemoved", "streams.", "stream.Ended"}),
            (Strings{"stream.Ended s1", "c2.OnStreamRemoved s1", "streams.OnStreamRemoved s1"}));
  // Clean-up differs from a removal event in two ways: it also drops the time stamp, and it does
  // not call the stream observers.
  OnSdk([&] { client2_->CleanupOnStreamRemoved("s2"); });
  EXPECT_EQ(Timestamp("s2"), -100) << "the owner's departure forgets it";
  EXPECT_EQ(Lines({"streams."}).size(), 1u) << "no stream-observer call on clean-up";
  log_.Clear();
  // Removing a stream twice is harmless: the second call finds no record, logs that and stops.
  OnSdk([&] { client2_->TriggerOnStreamRemoved("s1"); });
  EXPECT_TRUE(Logged("Invalid stream or type. stream_id:s1"));
  AddStream("x-group-1", "p1");
  // A group stream is recognised by its id and left in place, so it is the one stream still
  // counted below and the downlink is not called.
  OnSdk([&] { client2_->TriggerOnStreamRemoved("x-group-1"); });
  EXPECT_TRUE(Logged("TriggerOnStreamRemoved, is group ,return"));
  EXPECT_EQ(StreamCount(), 1u) << "the group stream stays";
  EXPECT_TRUE(Lines({"c2.OnStreamRemoved"}).empty());
}

TEST_F(OnePcEventsTest, AudioSfuEntriesGoWithTheirStream) {
  // Three things are set up for audio SFU: this call before the join, the two configuration
  // switches after it, and the room member in the join answer. The check after the join confirms
  // that it is really on.
  EnableAudioSfu();
  JoinOnePc(
      [](MvxConfig& m) {
        m.audio_sfu_config_.enable = true;
        m.audio_transport_config_.send_side_bwe = true;
      },
      true, R"({"id":"room-1","audioSelectiveEnableV1":true})");
  OnSdk([&] { EXPECT_TRUE(client_->audio_sfu_enabled()); });
  MakeChannels();
  // Goes in as `audio_extra`, hence the comma at the end.
  const std::string groups = R"("ssrcGroup":[{"ssrc":7,"rtxSsrc":8},{"ssrc":9,"rtxSsrc":10}],)";
  On(&ConferenceClientImpl2::OnStreamAdded, R"({"ts":1,"data":)" + Record("s1", "p1", groups) + "}");
  // The groups are filed under the audio msid "am", not under "s1", and each pair reads
  // ssrc:rtxSsrc, so 7 with 8 and 9 with 10.
  EXPECT_EQ(Lines({"c2.AddSSRCGroups"}), Strings{"c2.AddSSRCGroups am{7:8,9:10}"});
  OnSdk([&] {
    EXPECT_EQ(client_->sfu_audio_ssrc_streams().count(7), 1u);
    EXPECT_EQ(client_->ssrc_groups().count("am"), 1u);
  });
  // The msid differs from the stream id: the removal still finds the entry.
  OnSdk([&] { client2_->TriggerOnStreamRemoved("s1"); });
  // The removal must hand back exactly the groups that were added; leftovers would stay on the
  // downlink after the stream is gone.
  EXPECT_EQ(Lines({"c2.RemoveSSRCGroups"}), Strings{"c2.RemoveSSRCGroups am{7:8,9:10}"});
  OnSdk([&] {
    EXPECT_EQ(client_->sfu_audio_ssrc_streams().count(7), 0u);
    EXPECT_EQ(client_->ssrc_groups().count("am"), 0u);
    // The client's maps and the registry are checked separately, because an entry could go from
    // one and stay in the other.
    EXPECT_EQ(client2_->ssrc_registry().stream_count(), 0u);
  });
}

TEST_F(OnePcEventsTest, UpdateRules) {
  JoinOnePc();
  MakeChannels();
  On(&ConferenceClientImpl2::OnStreamAdded, R"({"ts":1,"data":)" + Record("s1", "p1") + "}");
  On(&ConferenceClientImpl2::OnStreamAdded,
     R"({"ts":1,"data":{"id":"mix","type":"mixed","media":{"audio":{"format":{"codec":"opus"}}}}})");
  auto stream_observer = std::make_shared<RecordingStreamObserver>(&log_, "streams");
  OnSdk([&] { client_->AddStreamObserver(stream_observer); });
  OnSdk([&] {
    Downlink()->subscribed_ids = {"s1", "x_vad_logic"};
    // Different ssrcs, 11 for s1 and 77 for the VAD stream, show in the log which of the two a
    // mute report is about.
    Downlink()->video_ssrcs = {{"s1", 11}, {"x_vad_logic", 77}};
  });
  // Updates all carry ts 2: equal time stamps pass the stale rule, so the order of the calls alone
  // decides. The log is cleared first, so a check sees one update.
  auto update = [&](const std::string& id, const std::string& data) {
    log_.Clear();
    On(&ConferenceClientImpl2::OnStreamUpdated, R"({"ts":2,"id":")" + id + R"(","data":)" + data + "}");
  };
  // Status of a stream on the downlink, in order.
  update("s1", R"({"field":"audio.status","value":"inactive"})");
  // In these lines the first number is 1 for audio and 2 for video, and the second is 1 for muted
  // and 0 for active. The statistics come before the observers, and the stream itself is told
  // last.
  EXPECT_EQ(Lines({"stats.", "streams.", "stream."}),
            (Strings{"stats.RecordMuteEvent s1 1 1", "stats.OnStreamActiveChange s1 1 1",
                     "stats.OnSourceMuteOrUnmute 11 1 1", "streams.OnStreamMuteOrUnmute s1 1 1",
                     "stream.MuteOrUnmute s1 1 inactive"}));
  EXPECT_EQ(Made("s1")->AudioStatus(), "inactive");
  // A status other than active or inactive is refused before the statistics or the observers hear
  // of it.
  update("s1", R"({"field":"video.status","value":"paused"})");
  EXPECT_TRUE(Logged("Invalid stream update status"));
  EXPECT_TRUE(Lines({"stats.", "streams."}).empty());
  // The active input: its video status decides what the VAD stream reports.
  update("mix", R"({"field":"activeInput","value":"s1","extra_value":["b",""]})");
  // The new active input s1 still has active video, so the VAD stream is reported as unmuted (77 2
  // 0). The empty entry of "extra_value" is dropped, which leaves [s1,b].
  EXPECT_EQ(Lines({"stats.", "mixed."}),
            (Strings{"stats.OnSourceMuteOrUnmute 77 2 0", "mixed.OnActiveAudioInputChange mix [s1,b]"}));
  update("s1", R"({"field":"video.status","value":"inactive"})");
  // One update gives two reports while s1 is the active input: its own ssrc first, then the VAD
  // stream's.
  EXPECT_EQ(Lines({"stats.OnSourceMuteOrUnmute"}),
            (Strings{"stats.OnSourceMuteOrUnmute 11 2 1", "stats.OnSourceMuteOrUnmute 77 2 1"}));
  update("s1", R"({"field":"audio.status","value":"active"})");
  EXPECT_EQ(Lines({"stats.OnSourceMuteOrUnmute"}), Strings{"stats.OnSourceMuteOrUnmute 11 1 0"})
      << "voice activity follows the video status only";
  // Level: a new capabilities record, and the application hears of it.
  update("s1", R"({"field":"highestResolutionLevel","value":16})");
  // The server's 16 reaches the application as level 4, so the value is converted rather than
  // copied.
  EXPECT_TRUE(WaitFor([&] { return Lines({"app.OnStreamUpdated"}) == Strings{"app.OnStreamUpdated s1 level:4"}; }));
  update("s1", R"({"field":"properties","value":{"mirror":true}})");
  EXPECT_EQ(Lines({"stream.SetStreamMirror"}).size(), 1u);
  // A whole record of another stream is refused.
  update("s1", R"({"field":".","value":)" + Record("other", "p9") + "}");
  // Still s1 and the mixed stream: the record's id "other" does not match the "s1" of the event,
  // so no stream is added or replaced.
  EXPECT_EQ(StreamCount(), 2u);
  update("nope", R"({"field":"audio.status","value":"inactive"})");
  EXPECT_TRUE(Logged("Invalid stream or type."));
  // Removing the active input reports the VAD stream muted.
  log_.Clear();
  // s1's own ssrc gets no report on removal; only the VAD stream, which was following it, is
  // reported as muted.
  OnSdk([&] { client2_->TriggerOnStreamRemoved("s1"); });
  EXPECT_EQ(Lines({"stats.OnSourceMuteOrUnmute"}), Strings{"stats.OnSourceMuteOrUnmute 77 2 1"});
}

// ---- Bad input ------------------------------------------------------------------------------

sio::message::ptr Nested(int depth) {
  // Built from the inside out: depth 0 is the bare text, and each round wraps it in one more
  // object.
  sio::message::ptr node = sio::string_message::create("x");
  for (int i = 0; i < depth; ++i) {
    sio::message::ptr object = sio::object_message::create();
    object->get_map()["k"] = node;
    node = object;
  }
  return node;
}

TEST_F(OnePcEventsTest, BadRecordsChangeNothing) {
  // The video object is left open on purpose, so that a row can append a member and close it.
  const std::string video = R"("video":{"format":{"codec":"vp8"})";
  auto forward = [](const std::string& media) {
    return R"({"id":"s1","type":"forward","info":{"owner":"p1"},"media":{)" + media + "}}";
  };
  // Rows fail at different stages: before the protector (no usable id), on the type and owner, and
  // on the media details. "ssrc 2^32" is 4294967296, one more than fits in 32 bits.
  struct Case {
    const char* name;
    // A function rather than a text, because one row needs a tree that is assembled in code. It is
    // run inside the row's own round.
    std::function<sio::message::ptr()> record;
    const char* error;
  } cases[] = {
      {"no id", [] { return Tree(R"({"type":"forward","info":{"owner":"p1"},"media":{}})"); },
       "no object \"data\" with a string \"id\", event ignored"},
      {"id a number", [] { return Tree(R"({"id":5,"type":"forward","info":{"owner":"p1"},"media":{}})"); },
       "no object \"data\" with a string \"id\", event ignored"},
      {"no type", [] { return Tree(R"({"id":"s1","info":{"owner":"p1"},"media":{}})"); }, "Invalid stream type."},
      {"no owner", [] { return Tree(R"({"id":"s1","type":"forward","info":{},"media":{}})"); },
       "Invalid \"owner\" in publication info of stream s1"},
      {"ssrc 2^32", [&] { return Tree(forward(video + R"(,"ssrc":[4294967296]})")); },
       "Invalid \"ssrc\" in video info of stream s1"},
      {"ssrc -1", [&] { return Tree(forward(video + R"(,"ssrc":[-1]})")); },
       "Invalid \"ssrc\" in video info of stream s1"},
      {"bitrate 800.5", [&] { return Tree(forward(video + R"(,"parameters":{"bitrate":800.5}})")); },
       "bitrate in video info invalid."},
      {"attributes 1001 deep",
       [] {
         sio::message::ptr r = Tree(R"({"id":"s1","type":"forward","info":{"owner":"p1"},"media":{}})");
         // The deep value is attached to a record that is otherwise well formed, so the depth is
         // the only thing left to refuse.
         r->get_map()["info"]->get_map()["attributes"] = Nested(1001);
         return r;
       },
       "nested deeper than 64"},
      {"audio format a text", [&] { return Tree(forward(R"("audio":{"format":"opus"})")); },
       "Invalid audio format info in media info"},
      {"ssrc list a number", [&] { return Tree(forward(video + R"(,"ssrc":11})")); },
       "Invalid \"ssrc\" in video info of stream s1"},
      {"media a list", [] { return Tree(R"({"id":"s1","type":"forward","info":{"owner":"p1"},"media":[]})"); },
       "Invalid media info from stream s1"},
  };
  JoinOnePc();
  MakeChannels();
  // Counted in advance because the check is that nothing changes, whatever the join itself may
  // have created.
  const size_t before = StreamCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    sio::message::ptr event = sio::object_message::create();
    // The same time stamp in each row: equal values pass the stale rule, so a record is refused
    // for its content and not for its age.
    event->get_map()["ts"] = sio::int_message::create(1);
    event->get_map()["data"] = c.record();
    OnSdk([&] { client2_->OnStreamAdded(event); });
    Flush();
    EXPECT_EQ(StreamCount(), before);
    // No application line, no statistics entry and no groups on the downlink: a bad record must
    // leave no partial trace.
    EXPECT_TRUE(Lines({"app.", "stats.RecordStreamAdded", "c2.AddSSRCGroups"}).empty());
    if (*c.error) {
      EXPECT_TRUE(Logged(c.error));
    }
  }
  // A well-formed record still goes in afterwards.
  On(&ConferenceClientImpl2::OnStreamAdded, R"({"ts":2,"data":)" + Record("s1", "p1") + "}");
  // Shows that the refused records left nothing behind for "s1" that would block a good one.
  EXPECT_EQ(StreamCount(), before + 1);
}

// ---- Status-event filter -------------------------------------------------------------------------

TEST_F(OnePcEventsTest, StatusEventFilterUnderOptNoDelivery) {
  // Two switches have to be on together for the filter to act; turning off either one delivers all
  // four events in order. With the filter on, the result is the same whether the one-PC mode is on
  // or off.
  struct Case {
    const char* name;
    bool no_delivery, weak_check, poor_report, onepc;
    Strings delivered;
  } cases[] = {
      {"filter on", true, true, true, true, {"app.OnMvxEvent 22030 second"}},
      {"filter on, one-PC off", true, true, true, false, {"app.OnMvxEvent 22030 second"}},
      {"not offered", false, true, true, true,
       {"app.OnMvxEvent 22030 first", "app.OnMvxEvent 22030 second", "app.OnMvxEvent 18031 poor",
        "app.OnMvxEvent 22030 late"}},
      {"gate off", true, false, true, true,
       {"app.OnMvxEvent 22030 first", "app.OnMvxEvent 22030 second", "app.OnMvxEvent 18031 poor",
        "app.OnMvxEvent 22030 late"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinOnePc(
        [&](MvxConfig& m) {
          m.kSdkTrialConfig.optimize_no_delivery_event = c.no_delivery;
          m.kSdkTrialConfig.optimize_down_network_weak_check = c.weak_check;
          m.kSdkTrialConfig.enable_smooth_level_poor_report = c.poor_report;
        },
        c.onepc);
    OnSdk([&] {
      // The order matters: with the filter on, the first weak-network event is held back, the
      // second is delivered, and the "poor" report and the late repeat are not.
      client_->OnMvxEvent(vela::media::StatsItem("downlink_network_state", 2, 22030, "downlink_network_weak", "first"));
      client_->OnMvxEvent(vela::media::StatsItem("downlink_network_state", 2, 22030, "downlink_network_weak", "second"));
      client_->OnMvxEvent(
          vela::media::StatsItem("remote_audio_smooth_level", 2, 18031, "remote_audio_smooth_level_poor", "poor"));
      client_->OnMvxEvent(vela::media::StatsItem("downlink_network_state", 2, 22030, "downlink_network_weak", "late"));
    });
    Flush();
    // The last word of each line is the event's `extra`, which shows which of the three events
    // with code 22030 came through.
    EXPECT_EQ(Lines({"app.OnMvxEvent"}), c.delivered);
    // Each row has a client of its own, so what the filter remembers cannot carry over. The client
    // is destroyed first, then both owners are released, and Flush lets posted work finish before
    // the next join.
    client_->DestroyClient();
    client2_.reset();
    client_.reset();
    Flush();
  }
}

}  // namespace
}  // namespace zuv::conference::test
