// ParseOnePcStreamInfo: a table of records and what they give, and a table of
// bad records, each ignored with exactly one error line.
#include "sdk/conference/client/onepc_stream_info.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/onepc_stream_records_test_util.h"
#include "sdk/conference/client/onepc_units_test_util.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {
namespace {

using test::LinesOf;
using test::Tree;
using vela::base::CapturingLogSink;
using vela::base::ScopedLogSink;
using zuv::base::AudioCodecSpec;
using zuv::base::VideoCodecSpec;
using zuv::base::VideoResolution;

// A forwarded record of stream s1 of owner p1 with the given "media" members.
std::string Forward(const std::string& media, const std::string& extra = "") {
  // The extra text is pasted in as raw JSON, so a caller starts it with its own comma, as the row
  // passing ,"ver":"7" does.
  return test::ForwardRecord(media, extra);
}
// Bare members rather than whole JSON objects, so rows can join them with a comma. They leave out
// status, trackId, msid, source and ssrcGroup, which lets rows built on them see the defaults.
const std::string kVideo = R"("video":{"format":{"codec":"vp8"}})";
const std::string kAudio = R"("audio":{"format":{"codec":"opus","sampleRate":48000,"channelNum":2}})";

// Gives the groups without the surrounding brackets; the caller writes those.
std::string GroupList(int count) { return test::SsrcGroupList(count); }

// One row of the table, filled by position, so the order of the members matters. The check runs
// after the record has been accepted and may read the result freely.
struct RecordCase {
  std::string name;
  std::string record;
  // Rows write this as a pair such as {false, true}: FEC first, big conference second. A swapped
  // pair still compiles.
  OnePcStreamInfoOptions options;
  std::function<void(const OnePcStreamInfo&)> check;
  std::string info_line = "";  // an information line the reading logs
};

std::vector<RecordCase> RecordCases() {
  return {
      {"a full forwarded record",
       R"({"id":"s1","ver":7,"type":"forward","info":{"owner":"p1","attributes":{"a":"b"}},"media":{
           "audio":{"status":"inactive","trackId":"a1","msid":"am","source":"mic","ssrc":[11,4294967295],
                    "ssrcGroup":[{"ssrc":11,"rtxSsrc":12}],
                    "format":{"codec":"opus","sampleRate":48000,"channelNum":2},
                    "optional":{"format":[{"codec":"nellymoser","sampleRate":8000,"channelNum":1},{"codec":"pcmu"}]}},
           "video":{"status":"active","trackId":"v1","msid":"vm","source":"camera","ssrc":[21,22],
                    "highestResolutionLevel":16,"ssrcGroup":[{"ssrc":21,"rtxSsrc":22,"fecSsrc":23}],
                    "format":{"codec":"h264","profile":"high"},
                    "parameters":{"resolution":{"width":1280,"height":720},"framerate":30,"bitrate":"800",
                                  "keyFrameInterval":100},
                    "optional":{"format":[{"codec":"vp9"},{"codec":"av1","profile":"main"}],
                                "parameters":{"resolution":[{"width":640,"height":360}],"framerate":[15],
                                              "bitrate":["x0.8","x1.25"],"keyFrameInterval":[50]}}}}})",
       {},
       [](const OnePcStreamInfo& s) {
         EXPECT_EQ(s.id, "s1");
         EXPECT_EQ(s.version, 7);
         EXPECT_FALSE(s.mixed);
         EXPECT_EQ(s.stream_kind, kRemoteStreamForwarded);
         EXPECT_EQ(s.owner, "p1");
         // A failed ASSERT here leaves this lambda, not the test that calls it; it keeps the next
         // line from reading through a null node.
         ASSERT_TRUE(s.info);
         EXPECT_TRUE(SioIs(s.info, "attributes", sio::message::flag_object));
         EXPECT_TRUE(s.has_audio);
         EXPECT_TRUE(s.has_video);
         EXPECT_EQ(s.audio.status, "inactive");
         EXPECT_EQ(s.audio.track_label, "s1-a1");
         EXPECT_EQ(s.audio.source_kind, 1);
         // 4294967295 is 2^32-1, the largest SSRC allowed, and must come through unchanged.
         EXPECT_EQ(s.audio.ssrcs, (std::vector<uint32_t>{11, 4294967295u}));
         EXPECT_EQ(s.audio.ssrc_groups, (std::vector<SsrcGroup>{{11, 12, 0}}));
         EXPECT_EQ(s.video.status, "active");
         EXPECT_EQ(s.video.track_label, "s1-v1");
         EXPECT_EQ(s.video.source_kind, 1);
         EXPECT_EQ(s.video.ssrcs, (std::vector<uint32_t>{21, 22}));
         // The record does carry fecSsrc 23, but this row's options leave enable_fec false, so the
         // third member stays 0.
         EXPECT_EQ(s.video.ssrc_groups, (std::vector<SsrcGroup>{{21, 22, 0}}));  // FEC off
         // The record names both "am" and "vm"; the video msid wins.
         EXPECT_EQ(s.msid, "vm");
         // The spec holds channels before sample rate, the reverse of the record: sampleRate 48000
         // and channelNum 2 become {3, 2, 48000}.
         EXPECT_EQ(s.settings.audio, (AudioCodecSpec{3, 2, 48000}));
         EXPECT_EQ(s.settings.video, (VideoCodecSpec{3, "high"}));
         EXPECT_EQ(s.settings.resolution, (VideoResolution{1280, 720}));
         EXPECT_EQ(s.settings.frame_rate, 30.0);
         // The bitrate arrives here as the text "800"; a later row gives it as an integer and
         // expects the same value.
         EXPECT_EQ(s.settings.bitrate, 800u);
         EXPECT_EQ(s.settings.keyframe_interval, 100u);
         // The track's own format comes first, then the optional ones in record order. The pcmu
         // entry names neither rate nor channels, so both are 0.
         EXPECT_EQ(s.capabilities.audio_codecs, (std::vector<AudioCodecSpec>{{3, 2, 48000}, {9, 1, 8000}, {1, 0, 0}}));
         EXPECT_EQ(s.capabilities.video_codecs, (std::vector<VideoCodecSpec>{{3, "high"}, {2, ""}, {5, "main"}}));
         EXPECT_EQ(s.capabilities.resolutions, (std::vector<VideoResolution>{{1280, 720}, {640, 360}}));
         EXPECT_EQ(s.capabilities.frame_rates, (std::vector<double>{30, 15}));
         // Unlike the lists around it, this one has no leading entry from the track's own
         // parameters: the bitrate of 800 is absent, and "x0.8" and "x1.25" are read without their
         // x.
         EXPECT_EQ(s.capabilities.bitrate_multipliers, (std::vector<double>{0.8, 1.25}));
         EXPECT_EQ(s.capabilities.keyframe_intervals, (std::vector<uint64_t>{100, 50}));
         EXPECT_EQ(s.capabilities.highest_resolution_level, 4);
         EXPECT_TRUE(s.has_audio_groups);
         EXPECT_EQ(s.first_audio_group_ssrc, 11u);
         EXPECT_EQ(s.audio_sfu_groups, (std::map<uint32_t, uint32_t>{{11, 12}}));
         EXPECT_EQ(s.audio_groups_msid, "am");
       }},
      {"audio only: no video, video codec 6",
       Forward(kAudio),
       {},
       [](const OnePcStreamInfo& s) {
         EXPECT_TRUE(s.has_audio);
         EXPECT_FALSE(s.has_video);
         // A missing track still gives its settings a definite codec value: 6 for video here, 10
         // for audio in the next row.
         EXPECT_EQ(s.settings.video.codec, 6);
         EXPECT_EQ(s.capabilities.highest_resolution_level, 0);
         EXPECT_EQ(s.audio.status, "unknown");
         // The two statuses are "unknown" for different reasons: the audio member has no status,
         // and the video member does not exist. Both keep the struct's default.
         EXPECT_EQ(s.video.status, "unknown");
       },
       "No video info in the media info"},
      {"video only",
       Forward(kVideo),
       {},
       [](const OnePcStreamInfo& s) {
         EXPECT_FALSE(s.has_audio);
         EXPECT_EQ(s.settings.audio.codec, 10);
         EXPECT_FALSE(s.has_audio_groups);
       },
       "No audio in stream s1"},
      {"screen-cast",
       Forward(R"("video":{"source":"screen-cast","format":{"codec":"vp8"}})"),
       {},
       [](const OnePcStreamInfo& s) {
         // The record's type is still "forward"; the video source word alone turns the kind into
         // screen-cast.
         EXPECT_EQ(s.stream_kind, kRemoteStreamScreenCast);
         EXPECT_TRUE(s.has_video);
         EXPECT_EQ(s.video.source_kind, 2);
       }},
      {"big conference: forwarded audio without codec has kind 10",
       Forward(R"("audio":{"format":{"sampleRate":16000}})"),
       {false, true},
       [](const OnePcStreamInfo& s) {
         EXPECT_TRUE(s.has_audio);
         // The missing codec does not discard the rest of the format: the rate 16000 is kept, and
         // the unnamed channel count is 0.
         EXPECT_EQ(s.settings.audio, (AudioCodecSpec{10, 0, 16000}));
       }},
      {"groups with ssrc 0 are dropped, rtx may be 0",
       Forward(R"("audio":{"ssrcGroup":[{"ssrc":0,"rtxSsrc":5},{"ssrc":7}],"format":{"codec":"opus"}})"),
       {},
       [](const OnePcStreamInfo& s) {
         EXPECT_EQ(s.audio.ssrc_groups, (std::vector<SsrcGroup>{{7, 0, 0}}));
         // Taken from the first group as the record lists it, before groups with ssrc 0 are
         // dropped. The value is therefore 0, not the 7 of the group that survives.
         EXPECT_EQ(s.first_audio_group_ssrc, 0u);
         // Tells that the record's array is not empty, whatever its groups hold.
         EXPECT_TRUE(s.has_audio_groups);
         // Neither group gives a pair: the first has media SSRC 0, and the second has no rtxSsrc.
         EXPECT_TRUE(s.audio_sfu_groups.empty());
       }},
      {"FEC on reads fecSsrc",
       Forward(R"("video":{"ssrcGroup":[{"ssrc":1,"rtxSsrc":2,"fecSsrc":3}],"format":{"codec":"vp8"}})"),
       {true, false},
       [](const OnePcStreamInfo& s) {
         EXPECT_EQ(s.video.ssrc_groups, (std::vector<SsrcGroup>{{1, 2, 3}}));
       }},
      {"non-integer group members count as 0",
       Forward(R"("video":{"ssrcGroup":[{"ssrc":1,"rtxSsrc":"2","fecSsrc":"3"}],"format":{"codec":"vp8"}})"),
       {true, false},
       [](const OnePcStreamInfo& s) {
         // The texts "2" and "3" are wrong kinds for these optional members, so each reads as 0
         // and the group stays, instead of the whole record being refused.
         EXPECT_EQ(s.video.ssrc_groups, (std::vector<SsrcGroup>{{1, 0, 0}}));
       }},
      {"level 3 maps to 0",
       Forward(R"("video":{"highestResolutionLevel":3,"format":{"codec":"vp8"}})"),
       {},
       [](const OnePcStreamInfo& s) { EXPECT_EQ(s.capabilities.highest_resolution_level, 0); }},
      {"level 64 maps to 6",
       Forward(R"("video":{"highestResolutionLevel":64,"format":{"codec":"vp8"}})"),
       {},
       [](const OnePcStreamInfo& s) { EXPECT_EQ(s.capabilities.highest_resolution_level, 6); }},
      {"no level maps to 0",
       Forward(kVideo),
       {},
       [](const OnePcStreamInfo& s) { EXPECT_EQ(s.capabilities.highest_resolution_level, 0); }},
      {"integer bitrate",
       Forward(R"("video":{"format":{"codec":"vp8"},"parameters":{"bitrate":800}})"),
       {},
       [](const OnePcStreamInfo& s) {
         EXPECT_EQ(s.settings.bitrate, 800u);
         EXPECT_TRUE(s.capabilities.frame_rates.empty());
       }},
      {"bitrate text: leading digits",
       Forward(R"("video":{"format":{"codec":"vp8"},"parameters":{"bitrate":"+900kbps"}})"),
       {},
       [](const OnePcStreamInfo& s) { EXPECT_EQ(s.settings.bitrate, 900u); }},
      {"unreadable multipliers are skipped",
       Forward(
           R"("video":{"format":{"codec":"vp8"},"optional":{"parameters":{"bitrate":["x","xabc","x0.5","xnan"]}}})"),
       {},
       [](const OnePcStreamInfo& s) { EXPECT_EQ(s.capabilities.bitrate_multipliers, (std::vector<double>{0.5})); }},
      {"mixed stream with video of a live conference",
       R"({"id":"conf_to_live-1","type":"mixed","info":{"label":"grid"},"media":{"video":{"format":{"codec":"vp8"}},
           "audio":{"source":"mic","format":{"codec":"opus"}}}})",
       {},
       [](const OnePcStreamInfo& s) {
         EXPECT_TRUE(s.mixed);
         EXPECT_EQ(s.stream_kind, kRemoteStreamMixed);
         // Needs both conditions: the id contains "conf_to_live" and the stream has video. The
         // next row keeps the id, drops the video and expects "mcu".
         EXPECT_EQ(s.owner, "mcu_live");
         EXPECT_EQ(s.label, "grid");
         // The word "mic" gives 1 in a forwarded stream; a mixed stream gets 4 whatever the word
         // says.
         EXPECT_EQ(s.audio.source_kind, 4);
         EXPECT_EQ(s.video.source_kind, 4);
         // The record has an "info" member, but for a mixed stream just its label is taken over
         // and the node itself is not handed on.
         EXPECT_FALSE(s.info);
       }},
      {"mixed stream of a live conference without video",
       R"({"id":"conf_to_live-1","type":"mixed","info":{"label":5},"media":{"audio":{"format":{"codec":"opus"}}}})",
       {},
       [](const OnePcStreamInfo& s) {
         EXPECT_EQ(s.owner, "mcu");
         // The label is the integer 5, which is not used as text; the record is still accepted.
         EXPECT_EQ(s.label, "");
       }},
      {"mixed stream without info",
       R"({"id":"m1","type":"mixed","media":{}})",
       {},
       [](const OnePcStreamInfo& s) {
         EXPECT_EQ(s.owner, "mcu");
         EXPECT_FALSE(s.has_audio);
         EXPECT_FALSE(s.has_video);
       }},
      {"no track id, no label; only an audio msid",
       Forward(R"("audio":{"msid":"am","format":{"codec":"opus"}},"video":{"format":{"codec":"vp8"}})"),
       {},
       [](const OnePcStreamInfo& s) {
         EXPECT_EQ(s.audio.track_label, "");
         EXPECT_EQ(s.video.track_label, "");
         // The video track has no msid, so the stream falls back to the audio one.
         EXPECT_EQ(s.msid, "am");
       }},
      {"no msid at all",
       Forward(kAudio + "," + kVideo),
       {},
       [](const OnePcStreamInfo& s) {
         EXPECT_EQ(s.msid, "");
         // The audio here has no ssrcGroup, so the fallback to the stream id, which the next row
         // shows, does not apply.
         EXPECT_EQ(s.audio_groups_msid, "");
       }},
      {"audio SFU groups: a later group replaces, one without rtx is skipped, msid defaults to the id",
       Forward(R"("audio":{"ssrcGroup":[{"ssrc":5,"rtxSsrc":6},{"ssrc":5,"rtxSsrc":9},{"ssrc":8}],
                  "format":{"codec":"opus"}})"),
       {},
       [](const OnePcStreamInfo& s) {
         // SSRC 5 is first paired with 6 and then with 9, and the later pair stays. SSRC 8 names
         // no retransmission SSRC and gets no entry.
         EXPECT_EQ(s.audio_sfu_groups, (std::map<uint32_t, uint32_t>{{5, 9}}));
         EXPECT_EQ(s.audio_groups_msid, "s1");
         EXPECT_EQ(s.first_audio_group_ssrc, 5u);
       }},
      {"wrongly typed optional words are not used",
       Forward(R"("audio":{"status":1,"trackId":true,"msid":[],"source":{},"format":{"codec":"opus"}})",
               R"(,"ver":"7")"),
       {},
       [](const OnePcStreamInfo& s) {
         EXPECT_EQ(s.version, 0);
         // Comparing with a default-built track covers every field at once, including status
         // "unknown" and source kind 5, so a wrongly typed word that leaked into any of them would
         // show.
         EXPECT_EQ(s.audio, OnePcTrackInfo{});
       }},
      {"attributes 64 deep are read",
       R"({"id":"s1","type":"forward","info":{"owner":"p1","attributes":)" + std::string(64, '[') +
           std::string(64, ']') + R"(},"media":{}})",
       {},
       [](const OnePcStreamInfo& s) { EXPECT_EQ(s.owner, "p1"); }},
      {"4 video and 16 audio groups are within bounds",
       Forward(R"("audio":{"ssrcGroup":[)" + GroupList(16) + R"(],"format":{"codec":"opus"}},)" +
               R"("video":{"ssrcGroup":[)" + GroupList(4) + R"(],"format":{"codec":"vp8"}})"),
       {},
       [](const OnePcStreamInfo& s) {
         // 16 and 4 equal kMaxAudioSsrcGroups and kMaxVideoSsrcGroups, so the bounds are
         // inclusive. The numbers are written out in this row and must follow if the constants
         // change.
         EXPECT_EQ(s.audio.ssrc_groups.size(), 16u);
         EXPECT_EQ(s.video.ssrc_groups.size(), 4u);
       }},
  };
}

TEST(OnePcStreamInfoTest, Records) {
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.name);
    // A new sink for each row keeps one record's lines from counting against the next. It is
    // declared before the object that holds its address and so outlives it.
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
    std::optional<OnePcStreamInfo> info = ParseOnePcStreamInfo(Tree(c.record), c.options);
    // Must be an ASSERT, since the next line dereferences the optional. A failure ends the whole
    // test, and the rows after it do not run.
    ASSERT_TRUE(info.has_value());
    c.check(*info);
    const std::vector<std::string> errors = LinesOf(sink, rtc::LS_ERROR);
    // Such a record is accepted and still logs one error. The option stands for "audio without
    // codec" here, so a new row that sets it must also leave out the audio codec.
    if (c.options.optimize_big_conference) {
      EXPECT_EQ(errors, std::vector<std::string>{"codec name in audio info invalid."});
    } else {
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty vector.
      EXPECT_TRUE(errors.empty()) << errors.front();
    }
    if (!c.info_line.empty()) {
      const std::vector<std::string> infos = LinesOf(sink, rtc::LS_INFO);
      EXPECT_NE(std::find(infos.begin(), infos.end(), c.info_line), infos.end()) << c.info_line;
    }
  }
}

// A chain of `depth` nested objects.
sio::message::ptr Nested(int depth) {
  // The root counts as the first level and the loop adds depth - 1 more: Nested(65) is 65 objects,
  // one beyond kMaxAttributesDepth.
  sio::message::ptr root = sio::object_message::create();
  sio::message::ptr node = root;
  for (int i = 1; i < depth; ++i) {
    sio::message::ptr child = sio::object_message::create();
    node->get_map()["k"] = child;
    node = child;
  }
  return root;
}

sio::message::ptr WithAttributes(sio::message::ptr attributes) {
  sio::message::ptr record = Tree(Forward(kAudio));
  // Sets the tree in place after parsing, so the depth is not subject to the parser's own limit.
  // The record must already have an "info" object, because indexing a missing key would insert a
  // null pointer that is then followed.
  record->get_map()["info"]->get_map()["attributes"] = std::move(attributes);
  return record;
}

struct BadCase {
  std::string name;
  sio::message::ptr record;
  std::string error;
  OnePcStreamInfoOptions options = {};
};

// The shared bad texts, and the bad trees no JSON text gives.
std::vector<BadCase> BadCases() {
  // The route decides which line is expected at depth 1001: a tree built in memory reaches the
  // depth check, while the same depth sent as text ends with the line of an absent record.
  std::vector<BadCase> cases = {
      {"not an object", Tree(R"("s1")"), "Invalid stream id, this stream will be ignored."},
      {"no record", nullptr, "Invalid stream id, this stream will be ignored."},
      {"attributes 65 deep", WithAttributes(Nested(65)),
       "Attributes of stream s1 nested deeper than 64, this stream will be ignored."},
      {"attributes 1001 deep", WithAttributes(Nested(1001)),
       "Attributes of stream s1 nested deeper than 64, this stream will be ignored."},
      {"attributes 1001 deep through the socket.io parser",
       Tree(R"({"id":"s1","type":"forward","info":{"owner":"p1","attributes":)" + std::string(1001, '[') +
            std::string(1001, ']') + R"(},"media":{}})"),
       "Invalid stream id, this stream will be ignored."},
  };
  for (const test::BadRecordText& t : test::BadRecordTexts()) {
    // The two switches are passed by position and must keep the order of OnePcStreamInfoOptions.
    cases.push_back({t.name, Tree(t.record), t.error, {t.enable_fec, t.optimize_big_conference}});
  }
  return cases;
}

TEST(OnePcStreamInfoTest, BadRecordsAreIgnoredWithOneErrorLine) {
  for (const BadCase& c : BadCases()) {
    SCOPED_TRACE(c.name);
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
    EXPECT_FALSE(ParseOnePcStreamInfo(c.record, c.options).has_value());
    // Comparing with a one-element list checks the wording and the count together; a second error
    // line fails the row too.
    EXPECT_EQ(LinesOf(sink, rtc::LS_ERROR), std::vector<std::string>{c.error});
  }
}

// A record reaching the client through the socket.io parser is capped at its
// nesting limit; a deeper "attributes" text arrives cut, and is still
// refused here without any recursion over the tree.
TEST(OnePcStreamInfoTest, VeryDeepAttributesAreMeasuredWithoutRecursion) {
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
  sio::message::ptr record = WithAttributes(Nested(200000));
  // EXPECT rather than ASSERT matters here: an early return would skip the loop below and leave
  // the deep chain to nested destructors.
  EXPECT_FALSE(ParseOnePcStreamInfo(record, {}).has_value());
  EXPECT_EQ(LinesOf(sink, rtc::LS_ERROR).size(), 1u);
  // The deep chain is released iteratively so the test itself stays safe.
  sio::message::ptr node = record->get_map()["info"]->get_map()["attributes"];
  // The local pointer already holds the top of the chain, so dropping the record frees the nodes
  // around it without starting down the 200000 levels.
  record.reset();
  while (node) {
    auto it = node->get_map().find("k");
    // The child is held before the map is cleared. Clearing then removes the parent's reference
    // without destroying the child, and the parent is already empty when it is released. The
    // innermost node has no "k", which ends the loop.
    sio::message::ptr next = it == node->get_map().end() ? nullptr : it->second;
    node->get_map().clear();
    node = next;
  }
}

TEST(OnePcStreamInfoTest, HighestResolutionLevelCodes) {
  // From 2 to 64 the level is the exponent of the power of two, as 16 = 2^4 gives 4. Other codes
  // are neither rounded nor clamped: 3 gives 0, not 1, and 128 gives 0, not 6.
  const std::vector<std::pair<int64_t, int32_t>> table = {{-1, 0}, {0, 0},  {1, 0},  {2, 1},  {3, 0},  {4, 2},
                                                          {8, 3},  {16, 4}, {32, 5}, {64, 6}, {128, 0}};
  for (const auto& [code, level] : table)
    EXPECT_EQ(HighestResolutionLevelFromCode(code), level) << code;
}

}  // namespace
}  // namespace zuv::conference
