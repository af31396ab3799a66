// The RTP cache bookkeeping: streams made, updated and marked by id, the
// refusals, the lines each step logs, the manager made on first use.
#include "media_engine/pc/rtp_cache_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace vela::media {
namespace {

// What a row expects once its steps have run: the last step's result, the number of streams and
// the exact log lines.
struct Outcome {
  int32_t result;
  size_t streams;  // in the manager afterwards (none: 0)
  std::vector<std::string> lines;  // what is logged from "[RtpCache" on, in order
};

// Each row runs its steps on new streams with a new log, then checks the result, the manager,
// stream "a" and the lines, so no row depends on an earlier one.
TEST(RtpCacheManagerTest, StreamsAreMadeUpdatedAndMarkedByIdWithTheirLines) {
  const struct Case {
    const char* name;
    std::function<int32_t(RtpCacheStreams&)> steps;  // the last step's result
    Outcome outcome;
    // Whether a manager exists afterwards: true even for the refused sets, which make one first,
    // and false when only a mark was tried.
    bool manager;
    int32_t state;  // of "a", -1 when unknown
    // The SSRCs of "a", empty when it is unknown.
    std::vector<uint32_t> ssrcs;
  } cases[] = {
      {"an empty SSRC list", [](RtpCacheStreams& s) { return s.SetRtpCacheStream("a", {}); }, {-1, 0, {}}, true, -1,
       {}},
      {"an empty id", [](RtpCacheStreams& s) { return s.SetRtpCacheStream("", {1}); }, {-1, 0, {}}, true, -1, {}},
      {"mark before any stream", [](RtpCacheStreams& s) { return s.MarkRtpCacheStream("a"); }, {-1, 0, {}}, false,
       -1, {}},
      {"made",
       [](RtpCacheStreams& s) { return s.SetRtpCacheStream("a", {11, 12}); },
       {0, 1, {"[RtpCacheManager] Create stream_id: a, ssrcs: [11 12 ]", "[RtpCache::ChangeState] old: 0, new: 1"}},
       true,
       1,
       {11, 12}},
      {"made, then updated",
       [](RtpCacheStreams& s) {
         s.SetRtpCacheStream("a", {11});
         return s.SetRtpCacheStream("a", {21, 22});
       },
       {0, 1, {"[RtpCacheManager] Create stream_id: a, ssrcs: [11 ]", "[RtpCache::ChangeState] old: 0, new: 1",
               "[RtpCacheManager] Update stream_id: a, ssrcs: [21 22 ]", "[RtpCache::ChangeState] old: 1, new: 1"}},
       true,
       1,
       {21, 22}},
      {"made, then marked",
       [](RtpCacheStreams& s) {
         s.SetRtpCacheStream("a", {11});
         return s.MarkRtpCacheStream("a");
       },
       {0, 1, {"[RtpCacheManager] Create stream_id: a, ssrcs: [11 ]", "[RtpCache::ChangeState] old: 0, new: 1",
               "[RtpCacheManager] Create stream_id: a", "[RtpCache::ChangeState] old: 1, new: 2"}},
       true,
       2,
       {11}},
      {"another id marked",
       [](RtpCacheStreams& s) {
         // Only "b" is known, so marking "a" logs its own line but no state change, and the count
         // stays at 1.
         s.SetRtpCacheStream("b", {11});
         return s.MarkRtpCacheStream("a");
       },
       {0, 1, {"[RtpCacheManager] Create stream_id: b, ssrcs: [11 ]", "[RtpCache::ChangeState] old: 0, new: 1",
               "[RtpCacheManager] Create stream_id: a"}},
       true,
       -1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::base::CapturingLogSink log;
    // Has to be in place before the steps run, as their lines are compared below.
    vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
    RtpCacheStreams streams;
    EXPECT_EQ(c.steps(streams), c.outcome.result);
    std::shared_ptr<RtpCacheManager> manager = streams.manager();
    // A mismatch here ends the whole test, later rows included.
    ASSERT_EQ(manager != nullptr, c.manager);
    EXPECT_EQ(manager ? manager->size() : 0, c.outcome.streams);
    // Find writes nothing for an unknown stream, so -1 and the empty list remain as the expected
    // values of such rows.
    int32_t state = -1;
    std::vector<uint32_t> ssrcs;
    if (manager) manager->Find("a", &state, &ssrcs);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(ssrcs, c.ssrcs);
    std::vector<std::string> lines;
    for (const vela::base::LogRecord& r : log.records()) {
      // The open bracket text matches the lines of both the manager and the single cache; records
      // without it are skipped.
      const size_t at = r.text.find("[RtpCache");
      if (at == std::string::npos) continue;
      // Cuts off the prefix; the loop below then trims only the end, so the space inside "[11 ]"
      // stays.
      std::string line = r.text.substr(at);
      while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
      lines.push_back(line);
      // Each line is prefixed with the identity of the object logging it.
      EXPECT_EQ(r.text.compare(at - 2, 2, ": "), 0) << r.text;
    }
    // Compares the number and order of the lines as well as their text.
    EXPECT_EQ(lines, c.outcome.lines);
  }
}

// Uses the manager directly, with two streams so that a partial clear would show in the size.
TEST(RtpCacheManagerTest, ClearDropsEveryStream) {
  RtpCacheManager manager;
  ASSERT_EQ(manager.CreateOrUpdate("a", {1}), 0);
  ASSERT_EQ(manager.CreateOrUpdate("b", {2}), 0);
  manager.Clear();
  EXPECT_EQ(manager.size(), 0u);
  EXPECT_FALSE(manager.Find("a", nullptr, nullptr));
  // Marking a dropped stream still gives 0; the -1 for a mark comes only from RtpCacheStreams
  // without a manager.
  EXPECT_EQ(manager.Mark("a"), 0);
}

}  // namespace
}  // namespace vela::media
