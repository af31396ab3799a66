// The stream-update rules: the reading of update events as a table, the
// voice-activity reports, the level rule, the owner tables and the per-stream
// SSRC registry.
#include "sdk/conference/client/onepc_stream_update.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/onepc_stream_info.h"
#include "sdk/conference/client/onepc_units_test_util.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {
namespace {

using test::LinesOf;
using test::Tree;
using vela::base::CapturingLogSink;
using vela::base::LogRecord;
using vela::base::ScopedLogSink;
using Action = StreamUpdateAction;

// One row of the event table. An empty `warning` is itself an expectation: the event must log no
// warning at all. Rows that care only about the action leave `check` out.
struct UpdateCase {
  std::string name;
  std::optional<int32_t> kind;
  std::string event;
  Action action;
  std::string warning;  // the one warning logged, if any
  std::function<void(const StreamUpdate&)> check = nullptr;
};

// Several events appear under more than one stream kind to pin which kinds accept them:
// "properties" and "highestResolutionLevel" act on a forwarded stream but give kNone on a
// screen-cast one, and "video.status" gives kNone on a mixed stream. The silent kNone rows matter
// as much as the warning rows, since they fix which events are ignored without a log line.
std::vector<UpdateCase> UpdateCases() {
  constexpr int32_t kForward = kRemoteStreamForwarded;
  constexpr int32_t kScreen = kRemoteStreamScreenCast;
  constexpr int32_t kMixed = kRemoteStreamMixed;
  return {
      {"not an object", kForward, R"("x")", Action::kNone, ""},
      {"unknown stream", std::nullopt, R"({"field":"audio.status","value":"active"})", Action::kNone,
       "Invalid stream or type."},
      {"no field", kForward, R"({"value":"active"})", Action::kNone, "Invalid stream update event"},
      {"field not a string", kForward, R"({"field":1,"value":"active"})", Action::kNone, "Invalid stream update event"},
      {"audio inactive", kForward, R"({"field":"audio.status","value":"inactive"})", Action::kStatus, "",
       [](const StreamUpdate& u) {
         // The track kinds are written as the numbers 1 and 2 rather than as the constants, so a
         // changed constant value would fail here.
         EXPECT_EQ(u.track_kind, 1);
         EXPECT_TRUE(u.muted);
         EXPECT_EQ(u.status, "inactive");
         EXPECT_FALSE(u.vad_logic);  // voice activity follows video status only
       }},
      {"video active on a screen-cast stream", kScreen, R"({"field":"video.status","value":"active"})", Action::kStatus,
       "",
       [](const StreamUpdate& u) {
         // The screen-cast row proves that status events, unlike properties and levels, are not
         // limited to forwarded streams.
         EXPECT_EQ(u.track_kind, 2);
         EXPECT_FALSE(u.muted);
         EXPECT_TRUE(u.vad_logic);
       }},
      {"status not a string", kForward, R"({"field":"video.status","value":0})", Action::kNone,
       "Invalid stream update data value"},
      {"status neither active nor inactive", kForward, R"({"field":"video.status","value":"paused"})", Action::kNone,
       "Invalid stream update status"},
      {"whole record", kScreen, R"({"field":".","value":{"id":"s1"}})", Action::kReplace, "",
       [](const StreamUpdate& u) { EXPECT_EQ(SioText(u.record, "id"), "s1"); }},
      {"whole record not an object", kForward, R"({"field":".","value":"s1"})", Action::kNone,
       "Invalid VideoInfo update value"},
      {"mirror", kForward, R"({"field":"properties","value":{"mirror":true}})", Action::kMirror, "",
       [](const StreamUpdate& u) { EXPECT_EQ(u.mirror, std::optional<bool>(true)); }},
      {"properties without a boolean mirror", kForward, R"({"field":"properties","value":{"mirror":1}})",
       Action::kMirror, "", [](const StreamUpdate& u) { EXPECT_FALSE(u.mirror.has_value()); }},
      {"properties not an object", kForward, R"({"field":"properties","value":true})", Action::kNone,
       "Invalid stream properties"},
      {"properties of a screen-cast stream", kScreen, R"({"field":"properties","value":{"mirror":true}})",
       Action::kNone, ""},
      {"level 16", kForward, R"({"field":"highestResolutionLevel","value":16})", Action::kHighestLevel, "",
       [](const StreamUpdate& u) { EXPECT_EQ(u.level, 4); }},
      {"level 3", kForward, R"({"field":"highestResolutionLevel","value":3})", Action::kHighestLevel, "",
       [](const StreamUpdate& u) { EXPECT_EQ(u.level, 0); }},
      {"level not an integer", kForward, R"({"field":"highestResolutionLevel","value":"16"})", Action::kNone, ""},
      {"level of a screen-cast stream", kScreen, R"({"field":"highestResolutionLevel","value":16})", Action::kNone, ""},
      {"other field", kForward, R"({"field":"video.layout"})", Action::kNone, ""},
      {"layout of a mixed stream", kMixed, R"({"field":"video.layout","value":[]})", Action::kVideoLayout, ""},
      {"status of a mixed stream", kMixed, R"({"field":"video.status","value":"active"})", Action::kNone, ""},
      {"active input with extra inputs", kMixed,
       R"({"field":"activeInput","value":"s2","extra_value":["s3","",4,"s4"]})", Action::kActiveInput, "",
       [](const StreamUpdate& u) {
         EXPECT_EQ(u.active_input, "s2");
         // Of the extras "s3", "", 4 and "s4", the empty text and the number are dropped without a
         // warning, and the order of the rest is kept.
         EXPECT_EQ(u.active_inputs, (std::vector<std::string>{"s2", "s3", "s4"}));
       }},
      {"empty active input keeps its place", kMixed, R"({"field":"activeInput","value":"","extra_value":["a",""]})",
       Action::kActiveInput, "",
       [](const StreamUpdate& u) {
         EXPECT_EQ(u.active_input, "");
         // The leading "" is the active input itself, kept in its place; the "" from the extras is
         // gone.
         EXPECT_EQ(u.active_inputs, (std::vector<std::string>{"", "a"}));
       }},
      {"active input not a string", kMixed, R"({"field":"activeInput","value":["s2"]})", Action::kNone,
       "Invalid stream update data value"},
  };
}

TEST(OnePcStreamUpdateTest, UpdateEvents) {
  for (const UpdateCase& c : UpdateCases()) {
    SCOPED_TRACE(c.name);
    // A fresh sink for each row, so that a warning from one row cannot satisfy or spoil the next.
    CapturingLogSink sink;
    // Declared after the sink and therefore destroyed before it, so the registration never
    // outlives the object it points to.
    ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
    const StreamUpdate u = ReadStreamUpdate(c.kind, Tree(c.event));
    EXPECT_EQ(u.action, c.action);
    // Compares the complete list of warnings, so a second line or an unexpected one fails as
    // surely as a missing one.
    EXPECT_EQ(LinesOf(sink, rtc::LS_WARNING),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // An empty std::function throws when called, and many rows have none.
    if (c.check)
      c.check(u);
  }
}

TEST(OnePcStreamUpdateTest, VadLogicReportsCoverOnlyVadLogicStreamsInOrder) {
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
  // 4294967295 is the largest 32-bit value; its text would come out as -1 if it passed through a
  // signed type on the way. "b-vad_logic" is left out on purpose, so its lookup answers 0.
  const std::map<std::string, uint32_t> ssrcs = {{"a-vad_logic", 11}, {"c-vad_logic-2", 4294967295u}};
  auto ssrc_of = [&](const std::string& id) {
    auto it = ssrcs.find(id);
    return it == ssrcs.end() ? 0u : it->second;
  };
  // The order differs from the map's sorted order, so reports in the expected sequence can only
  // have followed this list.
  const std::vector<std::string> subscribed = {"c-vad_logic-2", "plain", "a-vad_logic", "b-vad_logic"};
  // "plain" yields no report, while "b-vad_logic" yields one with the text "0": a stream without a
  // video SSRC is still reported.
  EXPECT_EQ(VadLogicReports(subscribed, ssrc_of, true, "video.status find vad muted:", true),
            (std::vector<VadLogicReport>{{"4294967295", 2, true}, {"11", 2, true}, {"0", 2, true}}));
  // With the flag off, the log text must stand alone, without a trailing 0 for the unmuted state.
  EXPECT_EQ(VadLogicReports(subscribed, ssrc_of, false, "vad active stream removed", false).size(), 3u);
  std::vector<std::string> lines;
  // The sink has gathered both calls, three lines each. The first three end in 1 for muted, the
  // last three carry no digit.
  for (const LogRecord& r : sink.records())
    lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"video.status find vad muted:1", "video.status find vad muted:1",
                                             "video.status find vad muted:1", "vad active stream removed",
                                             "vad active stream removed", "vad active stream removed"}));
  EXPECT_TRUE(VadLogicReports({"plain"}, ssrc_of, true, "x", true).empty());
}

// The level rule hands the stream a new record; the one a reader holds keeps
// its level and everything else is carried over.
TEST(OnePcStreamUpdateTest, LevelRuleMakesANewCapabilitiesRecord) {
  // Several fields get values of their own, so that a new record built without copying them would
  // differ from the expected one.
  zuv::base::SubscribableMediaOptions held;
  held.video_codecs = {{1, ""}, {3, "high"}};
  held.resolutions = {{1280, 720}};
  held.bitrate_multipliers = {0.5};
  held.highest_resolution_level = 2;
  // A separate copy to compare with, since `held` itself is what must be shown not to have
  // changed.
  const zuv::base::SubscribableMediaOptions before = held;
  const zuv::base::SubscribableMediaOptions next = CapabilitiesWithLevel(held, 5);
  EXPECT_EQ(held, before);
  EXPECT_EQ(next.highest_resolution_level, 5);
  // Starting from the old record and changing the level alone makes the comparison cover the other
  // fields too, not just the level.
  zuv::base::SubscribableMediaOptions expected = before;
  expected.highest_resolution_level = 5;
  EXPECT_EQ(next, expected);
}

// Each case removes one stream of owner p1 and states what must be left of that owner in both
// tables. The first two cases use the same starting tables and differ only in which stream goes,
// which separates dropping the latest entry from keeping it.
TEST(OnePcStreamUpdateTest, OwnerTables) {
  struct Case {
    std::string name;
    std::string last;  // the owner's latest stream before the removal
    std::set<std::string> streams;
    std::string removed;
    // An empty optional, here and for the streams, means that the owner must have no entry at all;
    // an entry left with an empty value would fail.
    std::optional<std::string> last_after;
    std::optional<std::set<std::string>> streams_after;
  };
  const std::vector<Case> cases = {
      {"removing the latest stream drops the entry",
       "s2",
       {"s1", "s2"},
       "s2",
       std::nullopt,
       std::set<std::string>{"s1"}},
      {"removing another stream keeps the latest one", "s2", {"s1", "s2"}, "s1", "s2", std::set<std::string>{"s2"}},
      {"the last stream drops both entries", "s1", {"s1"}, "s1", std::nullopt, std::nullopt},
      {"an unknown stream changes nothing", "s1", {"s1"}, "s9", "s1", std::set<std::string>{"s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // p2 is a bystander: its entries are checked after each removal to show that only the named
    // owner is touched.
    std::unordered_map<std::string, std::string> last = {{"p1", c.last}, {"p2", "t1"}};
    std::unordered_map<std::string, std::set<std::string>> streams = {{"p1", c.streams}, {"p2", {"t1"}}};
    RemoveFromOwnerTables(last, streams, "p1", c.removed);
    // count() is asked first because operator[] would insert a missing owner, and a dropped entry
    // would then look like an empty one.
    EXPECT_EQ(last.count("p1") ? std::optional<std::string>(last["p1"]) : std::nullopt, c.last_after);
    EXPECT_EQ(streams.count("p1") ? std::optional<std::set<std::string>>(streams["p1"]) : std::nullopt,
              c.streams_after);
    EXPECT_EQ(last["p2"], "t1");
    EXPECT_EQ(streams["p2"], std::set<std::string>{"t1"});
  }
  // Removal from empty tables must leave them empty; a lookup through operator[] in the function
  // would leave an entry for p9 behind.
  std::unordered_map<std::string, std::string> last;
  std::unordered_map<std::string, std::set<std::string>> streams;
  RemoveFromOwnerTables(last, streams, "p9", "s1");
  EXPECT_TRUE(last.empty());
  EXPECT_TRUE(streams.empty());
}

using Groups = StreamSsrcRegistry::Groups;
using Released = StreamSsrcRegistry::Released;

// Registers one stream in both halves of the registry and removes it. The second removal must
// answer an empty result, so removing a stream twice is harmless to the caller's tables.
TEST(StreamSsrcRegistryTest, RemovalUndoesWhatTheStreamRegistered) {
  StreamSsrcRegistry r;
  EXPECT_EQ(r.RegisterSelective("s1", 7), std::nullopt);
  // Groups under an msid that differs from the stream id: removal still finds them.
  EXPECT_EQ(r.RegisterGroups("s1", "am", {{5, 6}, {7, 8}}), std::nullopt);
  EXPECT_EQ(r.SelectiveStream(7), "s1");
  EXPECT_EQ(r.groups_by_msid().at("am"), (StreamSsrcRegistry::GroupMap{{5, 6}, {7, 8}}));
  // The selective SSRC is the registered one (7), not the smallest group SSRC (5).
  EXPECT_EQ(r.Remove("s1"), (Released{7u, Groups{"am", {{5, 6}, {7, 8}}}}));
  EXPECT_TRUE(r.groups_by_msid().empty());
  EXPECT_EQ(r.SelectiveStream(7), "");
  // The stream's own entry must go too, not just its rows in the owner tables.
  EXPECT_EQ(r.stream_count(), 0u);
  EXPECT_EQ(r.Remove("s1"), Released{});
}

// Runs short sequences of calls against the registry, checking each answer as well as the final
// tables. The answers tell a caller what to undo; the final tables show who holds what.
TEST(StreamSsrcRegistryTest, ReplacementsAndTakeovers) {
  struct Step {
    // Rows fill the members by position and leave trailing ones out, so 9, "", {}, 7u reads as
    // SSRC 9, no msid, no groups, 7 released. Steps that give no released values thereby require
    // that nothing is released.
    enum Kind { kSelective, kGroups, kRemove } kind;
    std::string stream;
    uint32_t ssrc = 0;
    std::string msid;
    StreamSsrcRegistry::GroupMap groups;
    // Expected answers.
    std::optional<uint32_t> released_ssrc;
    std::optional<Groups> released_groups;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // The state expected after the last step: each selective SSRC with the stream that holds it.
    std::map<uint32_t, std::string> selective_after;
    std::map<std::string, StreamSsrcRegistry::GroupMap> groups_after;
  };
  using K = Step::Kind;
  // The takeover cases are the subtle ones. In the msid case s1 registers m, s2 registers m as
  // well, and removing s1 must release nothing because m is now held by s2; s1 can then come back
  // under n. The final table has s2's groups under m and s1's under n.
  const std::vector<Case> cases = {
      {"a new selective SSRC of the same stream releases the old one",
       {{K::kSelective, "s1", 7}, {K::kSelective, "s1", 9, "", {}, 7u}},
       {{9, "s1"}},
       {}},
      {"the same SSRC again releases nothing", {{K::kSelective, "s1", 7}, {K::kSelective, "s1", 7}}, {{7, "s1"}}, {}},
      {"SSRC 0 registers nothing", {{K::kSelective, "s1", 0}, {K::kRemove, "s1"}}, {}, {}},
      {"an SSRC taken over by another stream stays with it",
       {{K::kSelective, "s1", 7}, {K::kSelective, "s2", 7}, {K::kRemove, "s1"}, {K::kSelective, "s1", 8}},
       {{7, "s2"}, {8, "s1"}},
       {}},
      {"a stream moving off an SSRC another stream took over releases nothing",
       {{K::kSelective, "s1", 7}, {K::kSelective, "s2", 7}, {K::kSelective, "s1", 8}},
       {{7, "s2"}, {8, "s1"}},
       {}},
      {"the taker releases it on removal",
       {{K::kSelective, "s1", 7}, {K::kSelective, "s2", 7}, {K::kRemove, "s2", 0, "", {}, 7u}},
       {},
       {}},
      {"groups under a new msid release the old registration",
       {{K::kGroups, "s1", 0, "a", {{1, 2}}},
        {K::kGroups, "s1", 0, "b", {{3, 4}}, std::nullopt, Groups{"a", {{1, 2}}}}},
       {},
       {{"b", {{3, 4}}}}},
      {"groups under the same msid replace in place",
       {{K::kGroups, "s1", 0, "a", {{1, 2}}}, {K::kGroups, "s1", 0, "a", {{1, 5}}}},
       {},
       {{"a", {{1, 5}}}}},
      {"empty groups register nothing and keep the old ones",
       {{K::kGroups, "s1", 0, "a", {{1, 2}}}, {K::kGroups, "s1", 0, "b", {}}},
       {},
       {{"a", {{1, 2}}}}},
      {"an msid taken over by another stream stays with it",
       {{K::kGroups, "s1", 0, "m", {{1, 2}}},
        {K::kGroups, "s2", 0, "m", {{3, 4}}},
        {K::kRemove, "s1"},
        {K::kGroups, "s1", 0, "n", {{5, 6}}}},
       {},
       {{"m", {{3, 4}}}, {"n", {{5, 6}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty registry, so SSRCs and msids can be reused between cases.
    StreamSsrcRegistry r;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Adds the step index to the case name in a failure message, since the same call can occur
      // several times in one case.
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.kind) {
        case K::kSelective:
          EXPECT_EQ(r.RegisterSelective(s.stream, s.ssrc), s.released_ssrc);
          break;
        case K::kGroups:
          // The groups are passed by value, so the row keeps its own copy when the registry moves
          // the argument into its table.
          EXPECT_EQ(r.RegisterGroups(s.stream, s.msid, s.groups), s.released_groups);
          break;
        case K::kRemove:
          // Both halves are compared at once: a removal that frees the right SSRC but also groups
          // the stream no longer holds fails.
          EXPECT_EQ(r.Remove(s.stream), (Released{s.released_ssrc, s.released_groups}));
          break;
      }
    }
    std::map<uint32_t, std::string> selective;
    // The registry offers no list of selective SSRCs, so the test probes 0 to 15. SSRCs used in
    // the cases must stay below 16; a larger one left behind would go unnoticed, and a larger one
    // expected would be reported missing.
    for (uint32_t ssrc = 0; ssrc < 16; ++ssrc) {
      if (!r.SelectiveStream(ssrc).empty())
        selective[ssrc] = r.SelectiveStream(ssrc);
    }
    EXPECT_EQ(selective, c.selective_after);
    EXPECT_EQ(r.groups_by_msid(), c.groups_after);
  }
}

// The record reader and the registry together: what a record registers is
// what its removal undoes, also when the msid is not the stream id.
TEST(StreamSsrcRegistryTest, RegistersWhatAParsedRecordNames) {
  // The msid "other" differs from the stream id, and the group with SSRC 9 is listed before the
  // one with 3, so neither the id nor the smallest SSRC can stand in for the right value.
  std::optional<OnePcStreamInfo> info =
      ParseOnePcStreamInfo(Tree(R"({"id":"s1","type":"forward","info":{"owner":"p1"},"media":{"audio":{"msid":"other",
             "ssrcGroup":[{"ssrc":9,"rtxSsrc":10},{"ssrc":3,"rtxSsrc":4}],"format":{"codec":"opus"}}}})"),
                           {});
  // Stops the test here if the record was refused, because the lines below dereference the result.
  ASSERT_TRUE(info.has_value());
  StreamSsrcRegistry r;
  r.RegisterSelective(info->id, info->first_audio_group_ssrc);
  r.RegisterGroups(info->id, info->audio_groups_msid, info->audio_sfu_groups);
  // The selective SSRC is 9, from the first group listed, not 3, the smallest. The groups compare
  // as {3, 4}, {9, 10} because the map sorts them by media SSRC, whatever their order in the
  // record.
  EXPECT_EQ(r.Remove("s1"), (Released{9u, Groups{"other", {{3, 4}, {9, 10}}}}));
}

}  // namespace
}  // namespace zuv::conference
