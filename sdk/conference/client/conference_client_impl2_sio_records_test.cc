// The one-connection client's stream input through the real socket.io path
// (the conference fixture pushes each event to the client's socket): the
// stream records in the one-connection form, at the join and in events; bad
// records and other bad stream events (one error or warning line, nothing
// changed), and those the signalling layers drop; the stale-event rule; the
// removal and update rules.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sdk/conference/client/conference_client_impl2_sio_test_util.h"
#include "sdk/conference/client/onepc_stream_records_test_util.h"

namespace zuv::conference::test {
namespace {

using vela::media::MvxConfig;
using Fields = std::map<std::string, std::string>;

// Audio SFU on (the room record says the server takes it), both channels made.
SioJoinOptions AudioSfu() {
  SioJoinOptions options;
  // A bare JSON member without braces: it is meant to be placed inside a larger JSON object, so it
  // must stay a valid member with no comma at either end.
  options.room_flags = R"("audioSelectiveEnableV1":true)";
  options.configure = [](MvxConfig& m) {
    m.audio_sfu_config_.enable = true;
    m.audio_transport_config_.send_side_bwe = true;
  };
  return options;
}

// Adds to the socket.io fixture what the tables below share: setting the config switches per row,
// reading the audio-SFU table as text, and comparing a chosen part of a stream's fields.
class OnePcSioRecordsTest : public OnePcSioTest {
 protected:
  // Writes both switches on each call, so a row that leaves them at false also undoes what the row
  // before it turned on. Call it before pushing the record that should be read under them.
  void SetSwitches(bool enable_fec, bool optimize_big_conference) {
    config_->WithLock([&](MvxConfig& m) {
      m.video_fec_config_v2_.enable_fec = enable_fec;
      m.kSdkTrialConfig.optimize_big_conference = optimize_big_conference;
    });
  }
  // "ssrc=stream" of the audio-SFU registrations, markers left out.
  std::string SfuEntries() {
    // The std::map gives the entries a fixed order by ssrc, so the text can be compared whole. The
    // lambda fills this local by reference, which relies on OnSdk having run it to the end before
    // returning.
    std::map<uint32_t, std::string> sorted;
    OnSdk([&] {
      for (const auto& [ssrc, stream] : client_->sfu_audio_ssrc_streams()) sorted[ssrc] = stream->Id();
    });
    Strings items;
    // One entry for ssrc 11 of stream s1 gives "11=s1"; with no entries the text is empty, which
    // is how RemovalRules checks that the table has been emptied.
    for (const auto& [ssrc, id] : sorted) items.push_back(std::to_string(ssrc) + "=" + id);
    return Joined(items);
  }
  // Each expected field is there with its value.
  static void ExpectFields(const Fields& actual, const Fields& expected) {
    // Only the expected keys are looked up: further fields of the stream go unreported, and an
    // empty expectation passes even for a stream that is not there. A missing stream, whose field
    // map is empty, fails on the first expected key.
    for (const auto& [key, value] : expected) {
      auto it = actual.find(key);
      // Has to be an ASSERT, since the next line dereferences the iterator. It leaves this helper
      // only; the calling test goes on with its next check.
      ASSERT_NE(it, actual.end()) << key;
      EXPECT_EQ(it->second, value) << key;
    }
  }
};

// ---- Stream records ----------------------------------------------------------------------------

TEST_F(OnePcSioRecordsTest, RecordTable) {
  // One record and what the client makes of it. The rows run in order on one joined client and no
  // row removes its stream, so the tables grow from row to row.
  struct Case {
    std::string name;
    std::string id;
    std::string record;  // "%OWNER%" stands for the remote participant's id
    // Fields read "audio/video". A missing track id leaves the label empty, a missing source reads
    // 5 and a missing status "unknown". The msid is the video's when there is video ("vm" over
    // "am"), else the audio's ("s3a"). A group is ssrc:rtx:fec, and its fec part is filled only
    // with FEC on: fecSsrc 23 reads 0 in the first row, 41 is kept in the second.
    Fields fields;
    // The channel gets the audio groups under the audio msid, or under the stream id when there is
    // none ("sc{51:52}"). Groups with ssrc 0 or without an rtxSsrc are not passed on, and of two
    // groups with the same ssrc the later one wins: 0:5, 7:8, 7:9 and 6 give "s3a{7:9}", while the
    // stream's own list keeps 7:8, 7:9 and 6.
    Strings calls;          // channel and application lines
    // The whole table, not this row's share. The first row registers ssrc 11 for s1, and no later
    // row adds an entry, so "11=s1" is expected to the end.
    std::string sfu;        // audio-SFU registrations afterwards
    // Compared in full, so a row that leaves this empty also demands that its record is read
    // without an error line.
    Strings errors = {};    // error lines
    bool enable_fec = false;
    bool optimize_big_conference = false;
  };
  // Worked numbers: highestResolutionLevel 16 becomes level 4, while 3, which is not a power of
  // two, becomes 0. The first resolution and frame rate come from "parameters", and those under
  // "optional" are appended: 30 and [15] give [30,15]. The texts "x0.8" and "x1.25" become the
  // multipliers 0.8 and 1.25. An audio codec reads codec/channels/rate, so opus with two channels
  // at 48000 is 3/2/48000.
  const std::vector<Case> cases = {
      {"a full forwarded record",
       "s1",
       R"({"id":"s1","ver":7,"type":"forward","info":{"owner":"%OWNER%","attributes":{"a":"b","on":true}},"media":{
           "audio":{"status":"inactive","trackId":"a1","msid":"am","source":"mic","ssrc":[11,4294967295],
                    "ssrcGroup":[{"ssrc":11,"rtxSsrc":12}],
                    "format":{"codec":"opus","sampleRate":48000,"channelNum":2},
                    "optional":{"format":[{"codec":"nellymoser","sampleRate":8000,"channelNum":1}]}},
           "video":{"status":"active","trackId":"v1","msid":"vm","source":"camera","ssrc":[21,22],
                    "highestResolutionLevel":16,"ssrcGroup":[{"ssrc":21,"rtxSsrc":22,"fecSsrc":23}],
                    "format":{"codec":"h264","profile":"high"},
                    "parameters":{"resolution":{"width":1280,"height":720},"framerate":30,"bitrate":"800"},
                    "optional":{"format":[{"codec":"vp9"}],
                                "parameters":{"resolution":[{"width":640,"height":360}],"framerate":[15],
                                              "bitrate":["x0.8","x1.25"]}}}}})",
       {{"kind", "1"},
        {"owner", "%OWNER%"},
        {"user", "bob"},
        {"has", "av"},
        {"source", "1/1"},
        {"status", "inactive/active"},
        {"track_ids", "a1/v1"},
        {"labels", "s1-a1/s1-v1"},
        {"msid", "vm"},
        {"ssrcs", "[11,4294967295]/[21,22]"},
        {"groups", "[11:12:0]/[21:22:0]"},
        {"attributes", "{a=b,on=1}"},
        {"audio_codecs", "[3/2/48000,9/1/8000]"},
        {"video_codecs", "[3/high,2]"},
        {"resolutions", "[1280x720,640x360]"},
        {"frame_rates", "[30,15]"},
        {"multipliers", "[0.8,1.25]"},
        {"level", "4"},
        {"bitrate", "800"},
        {"version", "7"}},
       {"c2.AddSSRCGroups am{11:12}", "app.OnStreamAdded s1"},
       "11=s1"},
      {"simulcast layers with FEC on",
       "s2",
       R"({"id":"s2","type":"forward","info":{"owner":"%OWNER%"},"media":{"video":{"source":"camera","msid":"s2v",
           "ssrc":[31,33,35],"ssrcGroup":[{"ssrc":31,"rtxSsrc":32,"fecSsrc":41},{"ssrc":33,"rtxSsrc":34},
           {"ssrc":35,"rtxSsrc":36}],"format":{"codec":"vp8"},"highestResolutionLevel":3,
           "optional":{"parameters":{"resolution":[{"width":640,"height":360},{"width":320,"height":180}]}}}}})",
       {{"has", "-v"},
        {"ssrcs", "[]/[31,33,35]"},
        {"groups", "[]/[31:32:41,33:34:0,35:36:0]"},
        {"resolutions", "[640x360,320x180]"},
        {"level", "0"},
        {"msid", "s2v"},
        {"labels", "/"}},
       {"app.OnStreamAdded s2"},
       "11=s1",
       {},
       true},
      {"screen-cast: kind 2, video, no audio-SFU registration",
       "sc",
       R"({"id":"sc","type":"forward","info":{"owner":"%OWNER%"},"media":{
           "audio":{"source":"screen-cast","ssrcGroup":[{"ssrc":51,"rtxSsrc":52}],"format":{"codec":"opus"}},
           "video":{"source":"screen-cast","trackId":"t","format":{"codec":"vp8"}}}})",
       {{"kind", "2"}, {"has", "av"}, {"source", "2/2"}, {"labels", "/sc-t"}, {"msid", ""}},
       {"c2.AddSSRCGroups sc{51:52}", "app.OnStreamAdded sc"},
       "11=s1"},
      {"audio only: the audio msid; the first group's ssrc 0 registers nothing, a later group replaces",
       "s3",
       R"({"id":"s3","type":"forward","info":{"owner":"%OWNER%"},"media":{"audio":{"msid":"s3a",
           "ssrcGroup":[{"ssrc":0,"rtxSsrc":5},{"ssrc":7,"rtxSsrc":8},{"ssrc":7,"rtxSsrc":9},{"ssrc":6}],
           "format":{"codec":"opus"}}}})",
       {{"has", "a-"}, {"msid", "s3a"}, {"groups", "[7:8:0,7:9:0,6:0:0]/[]"}, {"status", "unknown/unknown"},
        {"source", "5/5"}},
       {"c2.AddSSRCGroups s3a{7:9}", "app.OnStreamAdded s3"},
       "11=s1"},
      {"mixed stream of a live conference with video",
       "conf_to_live-1",
       R"({"id":"conf_to_live-1","type":"mixed","info":{"label":"grid"},"media":{
           "audio":{"format":{"codec":"opus"}},"video":{"msid":"mv","format":{"codec":"vp8"}}}})",
       {{"kind", "3"}, {"owner", "mcu_live"}, {"user", "mcu_live"}, {"source", "4/4"}, {"msid", "mv"}},
       {"app.OnStreamAdded mixed conf_to_live-1"},
       "11=s1"},
      {"an owner unknown to the client keeps no user id",
       "s4",
       R"({"id":"s4","type":"forward","info":{"owner":"nobody"},"media":{}})",
       {{"owner", "nobody"}, {"user", ""}, {"has", "--"}},
       {"app.OnStreamAdded s4"},
       "11=s1"},
      {"big conference: forwarded audio without codec",
       "s5",
       R"({"id":"s5","type":"forward","info":{"owner":"%OWNER%"},"media":{"audio":{"format":{"sampleRate":16000}}}})",
       {{"has", "a-"}, {"audio_codecs", "[10/0/16000]"}},
       {"app.OnStreamAdded s5"},
       "11=s1",
       {"codec name in audio info invalid."},
       false,
       true},
  };
  ASSERT_NO_FATAL_FAILURE(JoinClient(AudioSfu()));
  // The channels must exist before the first record arrives, because the rows expect lines from
  // c2.
  MakeChannels();
  // Puts the participant's id in place of each marker; 7 is the length of "%OWNER%". The loop ends
  // when no marker is left, so the id itself must not contain one. The table is built before the
  // join, which is why the ids go in only when a row runs.
  auto replace_owner = [&](std::string text) {
    for (size_t at; (at = text.find("%OWNER%")) != std::string::npos;) text.replace(at, 7, bob_);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the push, so that the record is read with this row's switches.
    SetSwitches(c.enable_fec, c.optimize_big_conference);
    // Two stores need emptying: log_ holds the recorded calls that Lines() returns, the sink holds
    // the log lines behind Errors(), Warnings() and Logged(). Both are cleared before the push, so
    // each check sees this row's output alone.
    log_.Clear();
    ResetSink();
    PushAdded(c.id, replace_owner(c.record));
    // The event crosses the socket and several threads; checks made before it has settled would
    // read the state the previous row left.
    Settle();
    Fields expected;
    // Expected values may name the owner too, so they get the same replacement as the record.
    for (const auto& [key, value] : c.fields) expected[key] = replace_owner(value);
    ExpectFields(StreamFields(c.id), expected);
    // The channel is told on the SDK thread, the application on its own
    // queue: in either order.
    Strings calls = Lines({"c1.", "c2.", "app."}), expected_calls = c.calls;
    // Both sides are sorted copies. Sorting gives up the order but not the count, so a call made
    // twice, or one not listed, still fails.
    std::sort(calls.begin(), calls.end());
    std::sort(expected_calls.begin(), expected_calls.end());
    EXPECT_EQ(calls, expected_calls);
    EXPECT_EQ(SfuEntries(), c.sfu);
    // In the big-conference row the error line and the added stream go together: the missing codec
    // is reported, yet the record is kept with codec value 10.
    EXPECT_EQ(Errors(), c.errors);
  }
}

// The room's streams at the join are recorded in the one-connection form
// with the join's time stamp, and the application is not told of them.
TEST_F(OnePcSioRecordsTest, StreamsOfTheRoomAtJoinAreRecordedQuietly) {
  SioJoinOptions options;
  // The lambda captures nothing, so fixture_ has to be reachable without an object. Its ASSERTs
  // leave the lambda only; the ASSERT_NO_FATAL_FAILURE around JoinClient is what ends the test,
  // provided the hook runs on the test's thread.
  options.before_join = [](const std::string& room) {
    const std::string carol = fixture_->AddParticipant(room, "carol");
    ASSERT_FALSE(carol.empty());
    ASSERT_EQ(fixture_->AddStream(room, carol, "pre",
                                  R"({"id":"pre","type":"forward","info":{"owner":")" + carol +
                                      R"(","attributes":{}},"media":{"video":{"status":"active","trackId":"v9",)"
                                      R"("msid":"pm","ssrc":[61],"ssrcGroup":[{"ssrc":61,"rtxSsrc":62}],)"
                                      R"("format":{"codec":"vp8"}}}})"),
              "pre");
  };
  ASSERT_NO_FATAL_FAILURE(JoinClient(options));
  const Fields fields = StreamFields("pre");
  // A stream that was not recorded gives an empty map, and the at() calls below would then throw
  // instead of reporting a plain failure.
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields.at("user"), "carol");
  EXPECT_EQ(fields.at("ssrcs"), "[]/[61]");
  EXPECT_EQ(fields.at("labels"), "/pre-v9");
  EXPECT_EQ(fields.at("msid"), "pm");
  EXPECT_EQ(fields.at("groups"), "[]/[61:62:0]");
  // Timestamp() gives -100 when there is no entry, so this also shows that the join made one.
  EXPECT_GT(Timestamp("pre"), 0) << "the join's time stamp";
  // log_ has not been cleared since the join, so the count covers everything the application was
  // told so far.
  EXPECT_EQ(log_.Count("app.OnStreamAdded pre"), 0u);
  // A later event for it with an older time stamp is stale.
  ResetSink();
  // Time stamp 1 must lie below the join's stamp for the event to count as stale; an equal stamp
  // would be applied.
  PushUpdated("pre", R"({"field":"video.status","value":"inactive"})", "1");
  Settle();
  EXPECT_TRUE(Logged("ignore stream updated event, id:pre, remote_ts:1"));
  // The record has no audio, which reads "unknown"; the video stays active because the update was
  // refused.
  EXPECT_EQ(StreamFields("pre").at("status"), "unknown/active");
}

// ---- Bad input ---------------------------------------------------------------------------------

TEST_F(OnePcSioRecordsTest, BadRecordsChangeNothingAndLogOneErrorLine) {
  ASSERT_NO_FATAL_FAILURE(JoinClient(AudioSfu()));
  MakeChannels();
  // A stream the bad records must leave as it is.
  PushAdded("kept", R"({"id":"kept","type":"forward","info":{"owner":")" + bob_ +
                        R"("},"media":{"audio":{"ssrcGroup":[{"ssrc":3,"rtxSsrc":4}],"format":{"codec":"opus"}}}})");
  Settle();
  // Taken once, ahead of the loop: whatever one bad record changes shows up in that row and,
  // unless undone, in the rows after it.
  const std::string before = Tables();
  // Without this, a kept stream that failed to arrive would leave little for the comparisons below
  // to protect, and they could pass for the wrong reason.
  ASSERT_NE(before.find("stream kept"), std::string::npos) << before;
  for (const BadRecordText& c : BadRecordTexts()) {
    SCOPED_TRACE(c.name);
    SetSwitches(c.enable_fec, c.optimize_big_conference);
    log_.Clear();
    ResetSink();
    sio::message::ptr tree = Tree(c.record);
    // The order of the tests matters. The tree may be null and may hold something other than an
    // object, and count() has to come before operator[], which would insert a null entry for a
    // missing "id".
    const bool named = tree && tree->get_flag() == sio::message::flag_object && tree->get_map().count("id") &&
                       tree->get_map()["id"]->get_flag() == sio::message::flag_string;
    // The event needs an id of its own to get as far as the client, so a record without a usable
    // one is sent under "s1".
    PushAdded(named ? tree->get_map()["id"]->get_string() : "s1", c.record);
    Settle();
    // A record without a string "id" names no stream: the event stops
    // before the record is read.
    const std::string error =
        named ? c.error
              : "ConferenceClientImpl2::OnStreamAdded, no object \"data\" with a string \"id\", event ignored";
    // Equality with a one-element list: a second error line for the same record fails as well.
    EXPECT_EQ(Errors(), Strings{error});
    EXPECT_EQ(Tables(), before);
    // Called without prefixes, Lines() is not narrowed to channel or application calls: no
    // recorded call of any kind is allowed.
    EXPECT_EQ(Lines(), Strings{});
  }
}

TEST_F(OnePcSioRecordsTest, BadStreamEventsChangeNothing) {
  struct Case {
    std::string name;
    std::string payload;  // the "stream" event
    std::string line;     // the one error or warning line
    // Picks the list that the line is looked for in: Errors() for LS_ERROR, otherwise Warnings().
    rtc::LoggingSeverity severity;
  };
  const std::string ignored = ", this stream will be ignored.";
  // 4294967296 is one more than the largest 32-bit value, 4294967295, which RecordTable shows
  // being accepted. The events carry time stamp 1, so "kept" must not be stored with a later one,
  // or its updates would be ignored as stale before their values are looked at.
  const std::vector<Case> cases = {
      {"update without an object \"data\"", R"({"id":"kept","status":"update","data":"x","ts":1})",
       "ConferenceClientImpl2::OnStreamUpdated, no string \"id\" or object \"data\", event ignored", rtc::LS_ERROR},
      {"update without \"field\"", R"({"id":"kept","status":"update","data":{"value":"inactive"},"ts":1})",
       "Invalid stream update event", rtc::LS_WARNING},
      {"update with a number \"field\"", R"({"id":"kept","status":"update","data":{"field":5},"ts":1})",
       "Invalid stream update event", rtc::LS_WARNING},
      {"status not a text", R"({"id":"kept","status":"update","data":{"field":"audio.status","value":1},"ts":1})",
       "Invalid stream update data value", rtc::LS_WARNING},
      {"record update not an object", R"({"id":"kept","status":"update","data":{"field":".","value":[1]},"ts":1})",
       "Invalid VideoInfo update value", rtc::LS_WARNING},
      {"record update of another stream",
       R"({"id":"kept","status":"update","data":{"field":".","value":{"id":"other","type":"forward",
           "info":{"owner":"x"},"media":{}}},"ts":1})",
       "Invalid VideoInfo update value, record of another stream for kept", rtc::LS_ERROR},
      {"record update with ssrc 2^32",
       R"({"id":"kept","status":"update","data":{"field":".","value":{"id":"kept","type":"forward",
           "info":{"owner":"x"},"media":{"audio":{"ssrc":[4294967296],"format":{"codec":"opus"}}}}},"ts":1})",
       "Invalid \"ssrc\" in audio info of stream kept" + ignored, rtc::LS_ERROR},
      {"removal of a stream the client does not have", R"({"id":"none","status":"remove","ts":1})",
       "Invalid stream or type. stream_id:none", rtc::LS_WARNING},
  };
  ASSERT_NO_FATAL_FAILURE(JoinClient(AudioSfu()));
  MakeChannels();
  PushAdded("kept", R"({"id":"kept","type":"forward","info":{"owner":")" + bob_ +
                        R"("},"media":{"audio":{"status":"active","format":{"codec":"opus"}}}})");
  Settle();
  const std::string before = Tables();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ResetSink();
    Push("stream", c.payload);
    Settle();
    EXPECT_EQ(c.severity == rtc::LS_ERROR ? Errors() : Warnings(), Strings{c.line});
    // A row expecting a warning must not log an error besides. For a row expecting an error, the
    // warnings are left unchecked.
    if (c.severity != rtc::LS_ERROR) { EXPECT_EQ(Errors(), Strings{}); }
    EXPECT_EQ(Tables(), before);
    EXPECT_EQ(Lines(), Strings{});
  }
}

// Stream events that name no stream or no action: the signalling client
// drops them before the conference client sees them, and nothing changes.
TEST_F(OnePcSioRecordsTest, StreamEventsWithoutIdOrStatusChangeNothing) {
  // In order: a number as id, no id, a number as status, an unknown status word, and an "add"
  // whose "data" is a text instead of a record.
  const std::vector<std::string> payloads = {
      R"({"id":5,"status":"add","data":{"id":"n1","type":"forward","info":{"owner":"x"},"media":{}},"ts":1})",
      R"({"status":"remove","ts":1})",
      R"({"id":"kept","status":3,"ts":1})",
      R"({"id":"kept","status":"gone","ts":1})",
      R"({"id":"n2","status":"add","data":"record","ts":1})",
  };
  ASSERT_NO_FATAL_FAILURE(JoinClient());
  // Gives the payloads that name "kept" a real stream, so that acting on one of them would show in
  // the tables.
  PushAdded("kept", R"({"id":"kept","type":"forward","info":{"owner":")" + bob_ + R"(","attributes":{}},"media":{}})");
  Settle();
  const std::string before = Tables();
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    log_.Clear();
    Push("stream", payload);
    Settle();
    EXPECT_EQ(Tables(), before);
    EXPECT_EQ(Lines(), Strings{});
    // The id n1 stands only inside the record, beside a bad event id, so an entry here would mean
    // the id was taken from the record. Both checks also show that a dropped event leaves no time
    // stamp behind; -100 means no entry.
    EXPECT_EQ(Timestamp("n1"), -100);
    EXPECT_EQ(Timestamp("n2"), -100);
  }
}

// Deeper than the socket.io client reads (512 levels): the event never
// reaches the client, which changes nothing; the socket.io client logs the
// drop as an error.
TEST_F(OnePcSioRecordsTest, AttributesNestedPastTheParserLimitChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(JoinClient());
  const std::string before = Tables();
  // 1001 nested objects are well past the 512 levels, and the rest of the record is well formed,
  // so depth alone decides the outcome.
  PushAdded("deep", R"({"id":"deep","type":"forward","info":{"owner":")" + bob_ + R"(","attributes":)" +
                        NestedObjects(1001) + R"(},"media":{}})");
  Settle();
  EXPECT_EQ(Tables(), before);
  EXPECT_EQ(Lines(), Strings{});
  EXPECT_EQ(Timestamp("deep"), -100);
  EXPECT_TRUE(Logged("socketio log:Error: event dropped, its payload is not an array"));
}

// ---- Stale events ------------------------------------------------------------------------------

TEST_F(OnePcSioRecordsTest, StaleEventTable) {
  struct Event {
    const char* kind;  // "add", "remove", "update" (video.status inactive), "active" (video.status active)
    // Pasted into the event as it stands, so "7" is a number while R"("9")" is a JSON text. A text
    // and a missing member both read as 0, as the remote_ts:0 in the rows for h and i shows.
    const char* ts;    // the "ts" member's JSON, "" for none
  };
  // The events are sent in order under the row's own id; the other members describe the state
  // after the last of them.
  struct Case {
    const char* id;
    std::vector<Event> events;
    bool present;
    const char* video_status;  // "" when absent
    int64_t ts;                // -100: no entry
    const char* line;          // the ignore line, "" for none
  };
  // An event is ignored when its stamp is below the stored one; an equal stamp passes (b). With no
  // entry the stored stamp counts as 0, so -1 is stale (d). Accepted events raise the stamp and
  // ignored ones leave it: in g, 1 then 4 makes 3 too old. A removal keeps its stamp, so in e the
  // "add" with 8 after the "remove" with 9 does not bring the stream back.
  const std::vector<Case> cases = {
      {"a", {{"add", "7"}, {"update", "5"}}, true, "active", 7,
       "ignore stream updated event, id:a, remote_ts:5, local_ts:7"},
      {"b", {{"add", "7"}, {"update", "7"}}, true, "inactive", 7, ""},
      {"c", {{"add", "9"}, {"remove", "3"}}, true, "active", 9,
       "ignore stream removed event, id:c, remote_ts:3, local_ts:9"},
      {"d", {{"remove", "-1"}}, false, "", -100, "ignore stream removed event, id:d, remote_ts:-1, local_ts:0"},
      {"e", {{"add", "1"}, {"remove", "9"}, {"add", "8"}}, false, "", 9,
       "ignore stream added event, id:e, remote_ts:8, local_ts:9"},
      {"f", {{"add", "0"}, {"update", ""}}, true, "inactive", 0, ""},
      {"g", {{"add", "1"}, {"update", "4"}, {"active", "3"}}, true, "inactive", 4,
       "ignore stream updated event, id:g, remote_ts:3, local_ts:4"},
      {"h", {{"add", "5"}, {"update", ""}}, true, "active", 5,
       "ignore stream updated event, id:h, remote_ts:0, local_ts:5"},
      {"i", {{"add", "5"}, {"update", R"("9")"}}, true, "active", 5,
       "ignore stream updated event, id:i, remote_ts:0, local_ts:5"},
      {"j", {{"add", "1"}, {"add", "6"}, {"add", "2"}}, true, "active", 6,
       "ignore stream added event, id:j, remote_ts:2, local_ts:6"},
  };
  ASSERT_NO_FATAL_FAILURE(JoinClient());
  // The rows share one client but each has its own stream id, so no row's time stamps affect
  // another's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ResetSink();
    const std::string id = c.id;
    // The events go out back to back with a single Settle() after the last, so the rows rely on
    // the client handling them in the order they were pushed.
    for (const Event& e : c.events) {
      const std::string kind = e.kind;
      if (kind == "add") {
        PushAdded(id, R"({"id":")" + id + R"(","type":"forward","info":{"owner":")" + bob_ +
                          R"("},"media":{"video":{"status":"active","format":{"codec":"vp8"}}}})",
                  e.ts);
      } else if (kind == "remove") {
        PushRemoved(id, e.ts);
      } else {
        // The parentheses around the conditional are needed, since + binds tighter than ?: and
        // would otherwise become part of the condition.
        PushUpdated(id, std::string(R"({"field":"video.status","value":")") +
                            (kind == "update" ? "inactive" : "active") + "\"}",
                    e.ts);
      }
    }
    Settle();
    const Fields fields = StreamFields(id);
    EXPECT_EQ(!fields.empty(), c.present);
    // Checked only for a present stream: at() on the empty map of a removed one would throw.
    if (c.present) { EXPECT_EQ(fields.at("status"), std::string("unknown/") + c.video_status); }
    EXPECT_EQ(Timestamp(id), c.ts);
    if (*c.line) { EXPECT_TRUE(Logged(c.line)) << c.line; }
    // The ignore lines for added, removed and updated events all begin with these words, so this
    // one check rules out the three of them.
    if (!*c.line) { EXPECT_FALSE(Logged("ignore stream")); }
  }
}

// ---- Removal -----------------------------------------------------------------------------------

TEST_F(OnePcSioRecordsTest, RemovalRules) {
  ASSERT_NO_FATAL_FAILURE(JoinClient(AudioSfu()));
  MakeChannels();
  // The audio text is pasted directly before "format", so it must be empty or end with a comma.
  auto record = [&](const std::string& id, const std::string& audio) {
    return R"({"id":")" + id + R"(","type":"forward","info":{"owner":")" + bob_ + R"("},"media":{"audio":{)" + audio +
           R"("format":{"codec":"opus"}},"video":{"format":{"codec":"vp8"}}}})";
  };
  PushAdded("s1", record("s1", R"("msid":"am","ssrcGroup":[{"ssrc":7,"rtxSsrc":8}],)"), "2");
  PushAdded("s2", record("s2", ""), "2");
  // Must be added last: the later check on the owner's latest stream expects this id, and s1 must
  // not be the latest when it is removed.
  PushAdded("x-group-1", record("x-group-1", ""), "2");
  Settle();
  ASSERT_EQ(SfuEntries(), "7=s1");
  log_.Clear();
  ResetSink();

  // A removal event: the stream and its audio-SFU entries go, the downlink
  // cancels its requests; the other streams of the owner stay; the time
  // stamp stays.
  PushRemoved("s1", "9");
  Settle();
  EXPECT_FALSE(HasStream("s1"));
  EXPECT_TRUE(HasStream("s2"));
  EXPECT_EQ(Timestamp("s1"), 9);
  // Unlike in RecordTable the order counts here: the renderers are detached and the stream ended
  // before the channel hears of the removal, and the ssrc group goes last. The filter includes
  // "app." but no such line is listed, so this removal must not record an application call.
  EXPECT_EQ(Lines({"c1.", "c2.", "stream.", "app."}),
            (Strings{"stream.DetachAllVideoRenderer s1", "stream.Ended s1", "c2.OnStreamRemoved s1",
                     "c2.RemoveSSRCGroups am{7:8}"}));
  EXPECT_EQ(SfuEntries(), "");
  OnSdk([&] {
    // The owner's latest stream is another one: it stays.
    ASSERT_EQ(client_->participant_latest_stream_ids().count(bob_), 1u);
    EXPECT_EQ(client_->participant_latest_stream_ids().at(bob_), "x-group-1");
    ASSERT_EQ(client_->participant_stream_ids().count(bob_), 1u);
    EXPECT_EQ(client_->participant_stream_ids().at(bob_), (std::set<std::string>{"s2", "x-group-1"}));
    EXPECT_EQ(client_->ssrc_groups().count("am"), 0u);
  });

  // The same removal again only logs.
  log_.Clear();
  ResetSink();
  // Stamp 10 is above the stored 9, so the event is not stale and gets as far as the search for
  // the stream. It also moves the stored stamp to 10, which the end of the test checks.
  PushRemoved("s1", "10");
  Settle();
  EXPECT_EQ(Warnings(), Strings{"Invalid stream or type. stream_id:s1"});
  EXPECT_EQ(Lines(), Strings{});

  // A group's stream is not removed by a stream event.
  ResetSink();
  // Stamp 10 is newer than the stream's 2, so it is the group rule and not the stale rule that
  // keeps the stream.
  PushRemoved("x-group-1", "10");
  Settle();
  EXPECT_TRUE(HasStream("x-group-1"));
  EXPECT_EQ(Warnings(), Strings{"TriggerOnStreamRemoved, is group ,returnx-group-1"});

  // The owner leaves: its streams go with their time stamps.
  log_.Clear();
  // The group's stream, which a stream event could not remove, does go with its owner. The owner's
  // set holds s2 and x-group-1 by now; s1 left it earlier, and its time stamp outlives the owner.
  ASSERT_TRUE(fixture_->RemoveParticipant(room_, bob_));
  Settle();
  EXPECT_FALSE(HasStream("s2"));
  EXPECT_FALSE(HasStream("x-group-1"));
  EXPECT_EQ(Timestamp("s2"), -100);
  EXPECT_EQ(Timestamp("s1"), 10) << "a removed stream keeps its time stamp";
  // The expected order is the sorted order of the two ids, the same as in the owner's std::set
  // checked above.
  EXPECT_EQ(Lines({"c2.OnStreamRemoved"}), (Strings{"c2.OnStreamRemoved s2", "c2.OnStreamRemoved x-group-1"}));
  OnSdk([&] { EXPECT_EQ(client_->participant_stream_ids().count(bob_), 0u); });
}

// ---- Updates -----------------------------------------------------------------------------------

TEST_F(OnePcSioRecordsTest, UpdateRuleTable) {
  struct Case {
    std::string name;
    std::string id;
    std::string update;  // the event's "data"
    Strings lines;       // stream, mixed-stream and application lines
    // Only the listed fields are compared, so {} leaves the stream's fields unchecked in that row.
    Fields fields;       // of the stream afterwards
    Strings warnings = {};
  };
  // The rows build on each other and must keep their order: "paused" expects the inactive video of
  // the row before it, and the level sent as a text expects the 3 left by level 8. The whole
  // record turns audio from inactive to active without a MuteOrUnmute line and drops the video.
  // For the active input, "value" comes first and stays even when empty, while empty or non-text
  // entries of "extra_value" are left out: "s1" with ["a","",7] gives [s1,a], and "" with ["a",""]
  // gives [,a].
  const std::vector<Case> cases = {
      {"audio inactive", "s1", R"({"field":"audio.status","value":"inactive"})", {"stream.MuteOrUnmute s1 1 inactive"},
       {{"status", "inactive/active"}}},
      {"video inactive", "s1", R"({"field":"video.status","value":"inactive"})", {"stream.MuteOrUnmute s1 2 inactive"},
       {{"status", "inactive/inactive"}}},
      {"another status word", "s1", R"({"field":"video.status","value":"paused"})", {},
       {{"status", "inactive/inactive"}},
       {"Invalid stream update status"}},
      {"mirror", "s1", R"({"field":"properties","value":{"mirror":true}})", {"stream.SetStreamMirror s1 10"}, {}},
      {"properties not an object", "s1", R"({"field":"properties","value":"mirror"})", {}, {},
       {"Invalid stream properties"}},
      {"properties without a boolean mirror", "s1", R"({"field":"properties","value":{"mirror":1}})", {}, {}},
      {"level 8 is 3", "s1", R"({"field":"highestResolutionLevel","value":8})", {"app.OnStreamUpdated s1 level:3"},
       {{"level", "3"}}},
      {"level as a text does nothing", "s1", R"({"field":"highestResolutionLevel","value":"16"})", {},
       {{"level", "3"}}},
      {"level of a screen-cast stream does nothing", "sc", R"({"field":"highestResolutionLevel","value":16})", {},
       {{"level", "0"}}},
      {"a whole record replaces the stream's fields", "s1",
       R"({"field":".","value":{"id":"s1","type":"forward","info":{"owner":"%OWNER%","attributes":{}},"media":{
           "audio":{"status":"active","msid":"new","format":{"codec":"opus"}}}}})",
       {},
       {{"has", "a-"}, {"msid", "new"}, {"status", "active/unknown"}}},
      {"an unknown field does nothing", "s1", R"({"field":"video.layout"})", {}, {}},
      {"a stream the client does not have", "none", R"({"field":"audio.status","value":"inactive"})", {}, {},
       {"Invalid stream or type."}},
      {"mixed layout", "m1", R"({"field":"video.layout","value":{}})", {"mixed.OnVideoLayoutChanged m1"}, {}},
      {"mixed active input", "m1", R"({"field":"activeInput","value":"s1","extra_value":["a","",7]})",
       {"mixed.OnActiveAudioInputChange m1 [s1,a]"}, {}},
      {"empty active input", "m1", R"({"field":"activeInput","value":"","extra_value":["a",""]})",
       {"mixed.OnActiveAudioInputChange m1 [,a]"}, {}},
      {"active input not a text", "m1", R"({"field":"activeInput","value":5})", {}, {},
       {"Invalid stream update data value"}},
      {"mixed status does nothing", "m1", R"({"field":"audio.status","value":"inactive"})", {}, {}},
  };
  ASSERT_NO_FATAL_FAILURE(JoinClient());
  auto replace_owner = [&](std::string text) {
    for (size_t at; (at = text.find("%OWNER%")) != std::string::npos;) text.replace(at, 7, bob_);
    return text;
  };
  // Ends with a comma, so a further member has to follow it; both streams that use it go on with
  // "video".
  const std::string media = R"("audio":{"status":"active","format":{"codec":"opus"}},)";
  PushAdded("s1", R"({"id":"s1","type":"forward","info":{"owner":")" + bob_ + R"("},"media":{)" + media +
                      R"("video":{"status":"active","format":{"codec":"vp8"}}}})");
  PushAdded("sc", R"({"id":"sc","type":"forward","info":{"owner":")" + bob_ +
                      R"("},"media":{"video":{"source":"screen-cast","format":{"codec":"vp8"}}}})");
  // The mixed stream is sent without "info", so it names no owner.
  PushAdded("m1", R"({"id":"m1","type":"mixed","media":{)" + media + R"("video":{"format":{"codec":"vp8"}}}})");
  // The three streams must be in place before the first update; the calls their arrival records
  // are then cleared at the top of the loop.
  Settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ResetSink();
    PushUpdated(c.id, replace_owner(c.update));
    Settle();
    // Compared in order and in full, so an empty list demands that the update reaches neither a
    // stream, a mixed stream nor the application.
    EXPECT_EQ(Lines({"stream.", "mixed.", "app."}), c.lines);
    EXPECT_EQ(Warnings(), c.warnings);
    EXPECT_EQ(Errors(), Strings{});
    // For the row with the unknown stream both maps are empty, so this passes and the warning is
    // what the row tests.
    OnePcSioRecordsTest::ExpectFields(StreamFields(c.id), c.fields);
  }
}

}  // namespace
}  // namespace zuv::conference::test
