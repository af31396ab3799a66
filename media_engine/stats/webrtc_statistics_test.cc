/*
 * Drives the registry through its public calls and checks what arrives at sources and observers
 * that record each hook reached. A source is built on a registry, registered under an id and
 * reached by a walk of its module; its hooks append to a string, so one comparison shows both
 * which hooks ran and in which order. The threaded tests keep reporters running while an observer
 * is swapped or a source comes and goes, and wait on counters, not on time, before the step under
 * test. Locals are destroyed in reverse order, so most tests declare the registry first to let it
 * outlive its sources, and deregister or clear whatever it still points to before the scope ends.
 */
#include "media_engine/stats/webrtc_statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "media_engine/stats/stats_sample_counter.h"
#include "media_engine/stats/stats_source.h"
#include "testing/common/log_lines.h"

namespace vela::media {
namespace {

// A source that records which hooks reached it.
class RecordingSource : public StatsSource {
 public:
  // The interval is what Tick goes by: with 3, every third Tick calls OnTick; with the default 0,
  // none does.
  RecordingSource(const std::string& module, WebrtcStatistics* statistics, int64_t tick_interval = 0)
      : StatsSource(module, statistics), tick_interval_(tick_interval) {}
  // The list may be null, and is handed on as it is: DrainEvents(nullptr) leaves the queue
  // untouched.
  void CollectStats(StatsEventList* out) override {
    calls += "collect;";
    DrainEvents(out);
  }
  void Report() override { calls += "report;"; }
  // The key names the source that wrote it, for example "audio_send_stream:5", so a test can tell
  // from the record alone who was asked.
  void QueryAttr(StatsAttr* attr) override {
    calls += "attr;";
    attr->value[module() + ":" + id()] = true;
  }
  void SetStatus(const std::string& status) override { calls += "status " + status + ";"; }
  // Appending, not assigning, makes the array's size the number of sources asked through one
  // record.
  void QueryInfo(StatsAttr* attr) override {
    calls += "info;";
    attr->value["from"].append(id());
  }
  void QueryAudioLevel(StatsAttr* attr) override { calls += "level;"; }
  int64_t GetTickInterval() override { return tick_interval_; }
  void OnTick() override { calls += "tick;"; }

  // Has no lock of its own. Hooks append to it on the walking thread under the module's slot lock;
  // a test reads it on that same thread between walks.
  std::string calls;

 private:
  const int64_t tick_interval_;
};

// The count is atomic because with the lock optimisation on several ReportEvent calls may be
// inside the observer at once.
class CountingObserver : public StatsEventObserver {
 public:
  void OnMvxEvent(const StatsItem& item) override { count.fetch_add(1); }
  std::atomic<int> count{0};
};

// Events from here differ in their time alone, so time_ms is enough to say which ones survived a
// queue.
StatsEvent At(int64_t t) { return StatsEvent(t, "network", "e", 2); }

TEST(WebrtcStatisticsTest, RegistrationKeepsOneEntryPerIdAndSourceAndIgnoresUnknownModules) {
  WebrtcStatistics registry;
  RecordingSource a("network", &registry), b("network", &registry), unknown("no_such_module", &registry);
  a.RegisterStatsSource("shared");
  // The same id and source again: the entry is kept once, so the count below is 2 (a and b), not
  // 3.
  a.RegisterStatsSource("shared");
  b.RegisterStatsSource("shared");
  unknown.RegisterStatsSource("1");
  EXPECT_EQ(registry.SourceCount("network"), 2u);
  EXPECT_EQ(registry.SourceCount("no_such_module"), 0u);
  registry.RegisterStatsSource("network", "x", nullptr);
  EXPECT_EQ(registry.SourceCount("network"), 2u);

  // One call is enough although `a` registered twice, since the second registration added no
  // entry.
  a.DeregisterStatsSource();
  EXPECT_EQ(registry.SourceCount("network"), 1u);
  // A null list still reaches the hooks. `a` shares the id but has left, so only `b` records the
  // walk.
  registry.CollectStats(nullptr, "network", "shared");
  EXPECT_EQ(a.calls, "");
  EXPECT_EQ(b.calls, "collect;");
  a.DeregisterStatsSource();  // absent: nothing happens
  b.DeregisterStatsSource();
  EXPECT_EQ(registry.SourceCount("network"), 0u);
}

// Which hook each walking operation reaches, by module and id.
TEST(WebrtcStatisticsTest, WalksSelectByModuleAndIdAndServeOnlyTheirModules) {
  WebrtcStatistics registry;
  // Interval 1 makes a single walk tick a source at once, so an empty result for audio_mos comes
  // from the module not being served and not from an interval still running.
  RecordingSource mos("audio_mos", &registry, 1), video1("video_recv_stream", &registry, 1),
      video2("video_recv_stream", &registry, 1), quality("video_quality", &registry), send("audio_send_stream", &registry);
  mos.RegisterStatsSource("7");
  video1.RegisterStatsSource("1");
  video2.RegisterStatsSource("2");
  quality.RegisterStatsSource("1");
  send.RegisterStatsSource("5");

  // `source` is the one whose record is compared, and `expected` is what this one operation must
  // add to it. The cases run in table order on the same sources, so the totals checked after the
  // loop depend on all of them.
  struct Case {
    const char* what;
    std::function<void()> run;
    RecordingSource* source;
    std::string expected;
  };
  StatsEventList out;
  // The key held by the record, not the id argument, decides how far a summary reaches: `keyed`
  // asks the sources of id "1", while `all` has an empty key and asks every source of the module,
  // even though the id passed with it, "9", matches none.
  StatsAttr keyed("1"), all, level;
  const std::vector<Case> cases = {
      {"collect reaches audio_mos", [&] { registry.CollectStats(&out, "audio_mos", "7"); }, &mos, "collect;"},
      {"report skips audio_mos", [&] { registry.StartSources("audio_mos", "7"); }, &mos, ""},
      {"tick skips audio_mos", [&] { registry.TickSources("audio_mos", "7"); }, &mos, ""},
      {"tick reaches the id only", [&] { registry.TickSources("video_recv_stream", "1"); }, &video1, "tick;"},
      {"the other id is not ticked", [] {}, &video2, ""},
      {"state goes to quality then receive", [&] { registry.UpdateSourceState("1", "inactive"); }, &quality,
       "status inactive;"},
      {"keyed summary asks the id only",
       [&] { registry.UpdateModuleSources("video_recv_stream", "1", &keyed); }, &video2, ""},
      {"empty key asks every source", [&] { registry.UpdateModuleSources("video_recv_stream", "9", &all); },
       &video2, "info;"},
      {"summary does not serve video_quality", [&] { registry.UpdateModuleSources("video_quality", "1", &all); },
       &quality, ""},
      {"volume serves the audio streams", [&] { registry.QueryVolume("audio_send_stream", "", &level); }, &send,
       "level;"},
      {"values by id", [&] { registry.SetSourcesValue(&level, "audio_send_stream", "5"); }, &send, "attr;"},
  };
  // Each case: what the operation added to the source's calls.
  for (const Case& c : cases) {
    // Remembering the length isolates one operation's effect. `send` already holds "level;" (6
    // characters) when the last case starts, so the comparison begins at 6 and sees just "attr;".
    const size_t before = c.source->calls.size();
    c.run();
    EXPECT_EQ(c.source->calls.substr(before), c.expected) << c.what;
  }
  // The whole history of id "1": one tick, one state change, then one info from the keyed summary
  // and one from the summary of every source.
  EXPECT_EQ(video1.calls, "tick;status inactive;info;info;");
  EXPECT_EQ(keyed.value["from"].size(), 1u);
  EXPECT_EQ(all.value["from"].size(), 2u);
  // The level hook writes nothing into the record, so this key can come only from SetSourcesValue.
  EXPECT_TRUE(level.value["audio_send_stream:5"].asBool());
  // A source destroyed while still registered logs an error and removes itself; leaving first
  // keeps the log quiet.
  for (RecordingSource* s : {&mos, &video1, &video2, &quality, &send}) s->DeregisterStatsSource();
}

TEST(WebrtcStatisticsTest, CollectMergesEverySourcesEventsInTimeOrder) {
  WebrtcStatistics registry;
  RecordingSource a("network", &registry), b("network", &registry);
  a.RegisterStatsSource("shared");
  b.RegisterStatsSource("shared");
  // The times are out of order within `a` and across the two sources. Walking `a` before `b` would
  // give 30, 20, 10 or 20, 30, 10 if the list kept arrival order; 10, 20, 30 shows that it orders
  // by time.
  a.PushEvent(At(30));
  b.PushEvent(At(10));
  a.PushEvent(At(20));
  StatsEventList out;
  registry.CollectStats(&out, "network", "shared");
  std::vector<int64_t> times;
  while (!out.empty()) times.push_back(out.PopFront().time_ms);
  EXPECT_EQ(times, (std::vector<int64_t>{10, 20, 30}));
  // Collecting moves the events out of the sources' queues, so a second walk adds nothing.
  registry.CollectStats(&out, "network", "shared");
  EXPECT_TRUE(out.empty());
  a.DeregisterStatsSource();
  b.DeregisterStatsSource();
}

TEST(StatsSourceTest, QueueKeepsTheLatestEventsAndTicksEveryNth) {
  WebrtcStatistics registry;
  RecordingSource s("network", &registry, 3), never("network", &registry, 0);
  // The queue holds 500, so the push at 501 drops the event at 1 and leaves 2 to 501. The event at
  // 0 that follows is then the earliest itself and goes, which is why the front below is 2.
  for (int i = 1; i <= 501; ++i) s.PushEvent(At(i));
  s.PushEvent(At(0));  // older than every queued one: dropped itself
  StatsEventList out;
  // Draining into null must not consume anything: the next call still finds all 500 events.
  s.DrainEvents(nullptr);
  s.DrainEvents(&out);
  ASSERT_EQ(out.size(), StatsSource::kMaxQueuedEvents);
  EXPECT_EQ(out.Front().time_ms, 2);

  // Nine ticks at interval 3 reach OnTick on the 3rd, 6th and 9th; interval 0 reaches it on none.
  for (int i = 0; i < 9; ++i) {
    s.Tick();
    never.Tick();
  }
  EXPECT_EQ(s.calls, "tick;tick;tick;");
  EXPECT_EQ(never.calls, "");
}

TEST(WebrtcStatisticsTest, ExchangeValues) {
  WebrtcStatistics registry;
  registry.SetRtt(0, 80);
  // Kind 1 is ignored: it neither overwrites the 80 of kind 0 nor becomes readable under its own
  // number.
  registry.SetRtt(1, 90);
  EXPECT_EQ(registry.GetRtt(0), 80);
  EXPECT_EQ(registry.GetRtt(1), 0);

  // Step "a" averages to (10 + 20) / 2 = 15. The zero sample of "c" and the sample with an empty
  // name leave no trace in the string, and taking it clears the steps.
  registry.AddVideoProcessTaskTime("a", 10);
  registry.AddVideoProcessTaskTime("a", 20);
  registry.AddVideoProcessTaskTime("b", 5);
  registry.AddVideoProcessTaskTime("c", 0);
  registry.AddVideoProcessTaskTime("", 7);
  EXPECT_EQ(registry.TakeStageProcessingTimes(), "a:15;b:5;");
  EXPECT_EQ(registry.TakeStageProcessingTimes(), "");

  // (4 + 7) / 2 is 5.5 and integer division gives 5. The take resets the counter, so the next one
  // reads 0.
  registry.AddVideoProcessTime(4);
  registry.AddVideoProcessTime(7);
  EXPECT_EQ(registry.TakeProcessingTime(), 5);
  EXPECT_EQ(registry.TakeProcessingTime(), 0);

  // Kinds 0 and 1 have separate counts, and a take clears just the kind asked for. Kind 2 is out
  // of range: it is dropped when counted and reads 0.
  registry.CountDroppedFrame(1);
  registry.CountDroppedFrame(1);
  registry.CountDroppedFrame(2);
  EXPECT_EQ(registry.TakeDroppedFrames(1), 2u);
  EXPECT_EQ(registry.TakeDroppedFrames(1), 0u);
  EXPECT_EQ(registry.TakeDroppedFrames(0), 0u);
  EXPECT_EQ(registry.TakeDroppedFrames(2), 0u);
}

// Reporters on several threads while the observer is swapped: once
// SetEventObserver returns, the old observer is never called again.
TEST(WebrtcStatisticsTest, ObserverSwapUnderConcurrentReports) {
  WebrtcStatistics registry;
  CountingObserver first, second;
  registry.SetEventObserver(&first);
  std::atomic<bool> stop{false};
  std::atomic<int> reported{0};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&] {
      // Each thread reports without pause until `stop`. `reported` grows after the call returns,
      // so it counts finished reports whether or not an observer was set.
      while (!stop.load()) {
        registry.ReportEvent(StatsItem("m", 1, 1, "n", ""));
        reported.fetch_add(1);
      }
    });
  }
  while (reported.load() < 2000) std::this_thread::yield();
  registry.SetEventObserver(&second);
  // Read right after the setter returns: from here on the old observer's count must stand still,
  // so any later increase is a call made too late.
  const int first_after_swap = first.count.load();
  while (second.count.load() < 2000) std::this_thread::yield();
  registry.SetEventObserver(nullptr);
  const int second_after_clear = second.count.load();
  // A further 2000 reports have to finish after the clear. That shows reporting goes on without an
  // observer, and gives a late call to `second` ample chance to show up in its count.
  const int reported_at_clear = reported.load();
  while (reported.load() < reported_at_clear + 2000) std::this_thread::yield();
  stop = true;
  // The threads hold references to the locals above, so they are joined before the final counts
  // are compared and before those locals go.
  for (std::thread& t : reporters) t.join();
  EXPECT_EQ(first.count.load(), first_after_swap);
  EXPECT_EQ(second.count.load(), second_after_clear);
  // Guards against an empty pass: a first observer that was never called would satisfy the
  // equality above as well.
  EXPECT_GT(first_after_swap, 0);
}

// Registration from an engine thread while the SDK thread walks the module.
TEST(WebrtcStatisticsTest, RegistrationDuringWalksIsSafe) {
  WebrtcStatistics registry;
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    while (!stop.load()) {
      // A new source on the engine thread's stack in each lap, so a hook called on one that has
      // already left would touch a dead object.
      RecordingSource s("video_recv_stream", &registry, 1);
      s.RegisterStatsSource("1");
      s.PushEvent(At(1));
      // Has to run before the closing brace. It waits for a walk of this module in progress, and
      // by the time the base class destructor ran, the derived part that holds the hooks' data
      // would be gone.
      s.DeregisterStatsSource();
    }
  });
  StatsEventList out;
  // Whether a given walk meets the source is a matter of timing, so nothing is asserted per round.
  // The outcome is that no call fails and no entry is left after the join.
  for (int i = 0; i < 20000; ++i) {
    registry.TickSources("video_recv_stream", "1");
    registry.CollectStats(&out, "video_recv_stream", "1");
  }
  stop = true;
  engine.join();
  EXPECT_EQ(registry.SourceCount("video_recv_stream"), 0u);
}


// A source whose collect hook runs a test's action (deregistering itself or
// another source, registering a new one) before draining.
class ActingSource : public StatsSource {
 public:
  ActingSource(const std::string& module, WebrtcStatistics* statistics) : StatsSource(module, statistics) {}
  // Counts before acting, so the call is recorded even when the action takes this very source out.
  // The action runs inside the walk with the slot lock held; its registry calls take that
  // recursive lock again on the same thread.
  void CollectStats(StatsEventList* out) override {
    ++collected;
    if (action) action();
    DrainEvents(out);
  }
  // Empty means a plain collect. It is set after construction because the actions refer to the
  // other sources.
  std::function<void()> action;
  int collected = 0;
};

TEST(StatsSourceTest, OverflowDropsTheEarliestAndWarnsOnlyWithTheSwitch) {
  for (bool warn : {false, true}) {
    SCOPED_TRACE(warn ? "eventOverflow on" : "eventOverflow off");
    WebrtcStatistics registry;
    registry.ApplyStatsSwitches(true, warn);
    RecordingSource s("network", &registry);
    vela::testing::LineRecorder log;
    // Exactly 500 events fill the queue without overflowing it, so nothing is logged yet even with
    // the switch on.
    for (int i = 1; i <= 500; ++i) s.PushEvent(StatsEvent(i, "network", "stats", 2));
    EXPECT_EQ(log.Count("Source event overflow"), 0u);
    s.PushEvent(StatsEvent(0, "network", "old_one", 2));  // older than all: drops itself
    s.PushEvent(StatsEvent(600, "network", "newest", 2));  // drops the event at 1
    const std::vector<std::string> lines = log.Matching("Source event overflow");
    // Two events were dropped in both rounds; the switch decides only whether they are logged. The
    // size and the times checked at the end are the same for either setting.
    ASSERT_EQ(lines.size(), warn ? 2u : 0u);
    if (warn) {
      EXPECT_NE(lines[0].find("Source event overflow, module:network, event:old_one"), std::string::npos);
      // The line names the event that was dropped, not the one pushed: "newest" arrived, and the
      // "stats" event at 1 had to leave.
      EXPECT_NE(lines[1].find("Source event overflow, module:network, event:stats"), std::string::npos);
    }
    StatsEventList out;
    s.DrainEvents(&out);
    ASSERT_EQ(out.size(), 500u);
    EXPECT_EQ(out.Front().time_ms, 2);
    int64_t last = 0;
    while (!out.empty()) last = out.PopFront().time_ms;
    EXPECT_EQ(last, 600);
  }
}

TEST(StatsEventSinkTest, ForwardsWhileTheSourceLivesAndDropsAfter) {
  WebrtcStatistics registry;
  StatsEventSink sink;
  sink.ForwardEvent(At(1));  // no source yet: dropped
  auto first = std::make_shared<RecordingSource>("network", &registry);
  // The sink keeps a weak reference, so the shared pointer here stays the source's only owner.
  sink.SetStatsSource(first);
  sink.ForwardEvent(At(2));
  {
    // A source that is already gone does not replace the live one.
    std::weak_ptr<StatsSource> dead;
    {
      auto gone = std::make_shared<RecordingSource>("network", &registry);
      dead = gone;
    }
    // `dead` has expired at the brace above. Setting it is ignored, and the event at 3 therefore
    // still reaches `first`.
    sink.SetStatsSource(dead);
  }
  sink.ForwardEvent(At(3));
  StatsEventList out;
  first->DrainEvents(&out);
  // Two of the three events forwarded so far: the one at 1 came before any source and was not kept
  // for later.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.PopFront().time_ms, 2);
  EXPECT_EQ(out.PopFront().time_ms, 3);

  first->PushEvent(At(4));
  first.reset();  // the sink held no strong reference
  sink.ForwardEvent(At(5));  // after the source died: nothing, no fault
}

TEST(WebrtcStatisticsTest, ResolutionNoteIsStoredWhole) {
  WebrtcStatistics registry;
  WebrtcStatistics::ResolutionNote empty = registry.GetResolutionNote();
  EXPECT_EQ(empty.value, 0);
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.flag);
  registry.SetResolutionNote(-7, "640x360", true);
  // The second note replaces all three fields of the first. The value goes in as int32 and is kept
  // as int64; the smallest int32 shows that the widening keeps the sign.
  registry.SetResolutionNote(std::numeric_limits<int32_t>::min(), "1280x720", true);
  WebrtcStatistics::ResolutionNote note = registry.GetResolutionNote();
  EXPECT_EQ(note.value, int64_t{std::numeric_limits<int32_t>::min()});
  EXPECT_EQ(note.text, "1280x720");
  EXPECT_TRUE(note.flag);
}

// The end-to-end delay face, recording the two calls the registry makes.
class RecordingDelayObserver : public zuv::base::EndToEndDelayObserver {
 public:
  void OnSendMediaInfo(uint32_t, int32_t, uint32_t) override {}
  void OnPeriodicallySendMediaInfo(uint32_t, int32_t, uint32_t) override {}
  void OnReceiveMediaInfo(uint32_t, int64_t, uint32_t) override {}
  void MarkMediaTime(int32_t kind) override {
    // Notifications may arrive from several threads at once, so the list is guarded here and in
    // the packet call.
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("captured " + std::to_string(kind));
  }
  void OnReceivePayloadType(uint32_t ssrc, int32_t value) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("packet " + std::to_string(ssrc) + " " + std::to_string(value));
  }
  std::optional<int64_t> GetEndToEndDelay(uint32_t, uint32_t) override { return std::nullopt; }
  void OnReceiveRtpTimestamp(uint32_t, uint32_t) override {}
  std::optional<TimestampOffset> GetTimestampOffset(uint32_t, uint32_t) override { return std::nullopt; }

  std::mutex mutex;
  std::vector<std::string> calls;
};

TEST(WebrtcStatisticsTest, SharedObserverGetsTheNotificationsUntilCleared) {
  // The two settings take different paths to the observer, so each one has to pass the same
  // sequence.
  for (bool optimised : {true, false}) {
    SCOPED_TRACE(optimised ? "optStatsLock on" : "optStatsLock off");
    WebrtcStatistics registry;
    registry.ApplyStatsSwitches(optimised, false);
    registry.NotifyMediaCaptured(0);  // no observer: nothing
    EXPECT_EQ(registry.GetSharedObserver(), nullptr);
    auto observer = std::make_shared<RecordingDelayObserver>();
    registry.SetSharedObserver(observer);
    EXPECT_EQ(registry.GetSharedObserver(), observer);
    registry.NotifyMediaCaptured(0);
    // Both values sit at the upper end of their types: the ssrc must print as 4294967294 and the
    // byte as 255, not as negative numbers.
    registry.NotifyPacketReceived(0xfffffffe, 255);
    registry.NotifyMediaCaptured(1);
    registry.SetSharedObserver(nullptr);
    EXPECT_EQ(registry.GetSharedObserver(), nullptr);
    registry.NotifyMediaCaptured(0);
    registry.NotifyPacketReceived(5, 96);
    EXPECT_EQ(observer->calls,
              (std::vector<std::string>{"captured 0", "packet 4294967294 255", "captured 1"}));
  }
}

// Every module name against every walking operation: which ones reach a
// source registered under that name. "audio_end_to_end" is collected but
// never reported; a name outside the table is served by none.
TEST(WebrtcStatisticsTest, WalkTableOverEveryModule) {
  // C collect, N notify, R report, A attribute query, T tick, I info,
  // L level, S state.
  const std::map<std::string, std::string> served = {
      {"audio_device_buffer", "CNRAT"},    {"network", "CNRATI"},
      {"peerconnection", "CNRAT"},         {"connection", "CNRAT"},
      {"video_send_stream", "CNRATI"},     {"video_recv_stream", "CNRATIS"},
      {"video_quality", "CNRATS"},         {"audio_send_stream", "CNRATIL"},
      {"audio_recv_stream", "CNRATIL"},    {"audio_neteq", "CNRAT"},
      {"bwe", "CNRAT"},                    {"audio_processing", "CNRATI"},
      {"audio_processing_shared", "CNRATI"}, {"audio_mos", "CN"},
      {"audio_end_to_end", "CNAT"},        {"audio_device_info", "CNRAT"},
      {"screen_capture", "CNRAT"},         {"video_capture", "CNRAT"},
      {"render", "CNRAT"},                 {"gpu_encoder_info", "CNRAT"},
      {"system_info", "CNRAT"},            {"video_codec_state", "CNRAT"},
      {"recv_transport_seq", "CNRATI"},    {"audio_speaker_capturer_module", "CN"},
      {"audio_end_to_end_x", ""},          {"", ""},
  };
  // 24 modules plus the two names that are none. Together with the lookup of each name below, this
  // leaves no room for a module without a row. The longer name, "audio_end_to_end_x", shows that
  // names match whole and not by prefix.
  ASSERT_EQ(served.size(), WebrtcStatistics::kModuleCount + 2);
  for (const char* name : WebrtcStatistics::ModuleNames()) EXPECT_EQ(served.count(name), 1u) << name;

  // Each hook adds one letter, so `hit` spells the operations that got through, in the order they
  // are called below.
  class Probe : public StatsSource, public StatsSourceObserver {
   public:
    // The probe is its own observer, which is how NotifySources comes to leave an N.
    Probe(const std::string& module, WebrtcStatistics* r) : StatsSource(module, r) { SetObserver(this); }
    void CollectStats(StatsEventList*) override { hit += 'C'; }
    void OnStatsSourceNotify() override { hit += 'N'; }
    void Report() override { hit += 'R'; }
    void QueryAttr(StatsAttr*) override { hit += 'A'; }
    // With interval 1 the single TickSources call below is enough to reach OnTick.
    int64_t GetTickInterval() override { return 1; }
    void OnTick() override { hit += 'T'; }
    void QueryInfo(StatsAttr*) override { hit += 'I'; }
    void QueryAudioLevel(StatsAttr*) override { hit += 'L'; }
    void SetStatus(const std::string&) override { hit += 'S'; }
    std::string hit;
  };
  for (const auto& [module, expected] : served) {
    WebrtcStatistics registry;
    Probe probe(module, &registry);
    probe.RegisterStatsSource("9");
    StatsEventList out;
    StatsAttr attr, keyed("9");
    // The order of these calls is the order of letters in the table. For "video_recv_stream" the
    // volume query is the one operation not served, which leaves "CNRATIS".
    registry.CollectStats(&out, module, "9");
    registry.NotifySources(module, "9");
    registry.StartSources(module, "9");
    registry.SetSourcesValue(&attr, module, "9");
    registry.TickSources(module, "9");
    registry.UpdateModuleSources(module, "9", &keyed);
    registry.QueryVolume(module, "9", &keyed);
    // Takes no module: it looks for the id in the modules that follow a state, so the S appears in
    // the rows of video_quality and video_recv_stream alone.
    registry.UpdateSourceState("9", "active");
    // A different id reaches nothing.
    registry.CollectStats(&out, module, "8");
    // A match here would append a second C or R and break the comparison.
    registry.StartSources(module, "8");
    EXPECT_EQ(probe.hit, expected) << "module \"" << module << "\"";
    probe.DeregisterStatsSource();
  }
}

TEST(WebrtcStatisticsTest, HooksMayDeregisterOrRegisterSourcesOfTheWalkedModule) {
  WebrtcStatistics registry;
  ActingSource a("network", &registry), b("network", &registry), c("network", &registry),
      late("network", &registry);
  // Sources are walked in the order they registered; the checks rely on `a` acting before `b` is
  // due.
  for (ActingSource* s : {&a, &b, &c}) s->RegisterStatsSource("shared");
  a.action = [&] { b.DeregisterStatsSource(); };  // another, later source of this walk
  c.action = [&] { c.DeregisterStatsSource(); late.RegisterStatsSource("shared"); };  // itself, and a new one
  StatsEventList out;
  registry.CollectStats(&out, "network", "shared");
  EXPECT_EQ(a.collected, 1);
  EXPECT_EQ(b.collected, 0);  // gone before the walk reached it
  EXPECT_EQ(c.collected, 1);
  EXPECT_EQ(late.collected, 0);  // appended during the walk: the next walk's
  // `a` and `late` remain. The entries of `b` and `c` were only marked during the walk and erased
  // when it ended.
  EXPECT_EQ(registry.SourceCount("network"), 2u);
  EXPECT_EQ(b.registrations(), 0);
  EXPECT_EQ(c.registrations(), 0);

  a.action = nullptr;
  registry.CollectStats(&out, "network", "shared");
  EXPECT_EQ(a.collected, 2);
  EXPECT_EQ(c.collected, 1);
  // `late` is an ordinary entry by now and is visited by this walk.
  EXPECT_EQ(late.collected, 1);

  // Nested walks of the same slot keep the dead entry until the outer ends.
  a.action = [&] {
    late.DeregisterStatsSource();
    // A second walk of the same slot, starting and ending inside the first. Were the marked entry
    // erased when this inner walk ends, the entries would shift under the outer one, which has not
    // finished.
    registry.StartSources("network", "shared");
  };
  registry.CollectStats(&out, "network", "shared");
  EXPECT_EQ(late.collected, 1);
  EXPECT_EQ(registry.SourceCount("network"), 1u);
  a.action = nullptr;
  a.DeregisterStatsSource();
  EXPECT_EQ(registry.SourceCount("network"), 0u);
}

TEST(StatsSourceTest, DestroyedRegisteredItRemovesItselfWithAnError) {
  WebrtcStatistics registry;
  vela::testing::LineRecorder log;
  {
    // Declared before `tidy` and so destroyed after it, still holding both entries. Its destructor
    // has to remove the two of them, not just the one under the latest id.
    RecordingSource forgotten("video_codec_state", &registry);
    forgotten.RegisterStatsSource("a");
    forgotten.RegisterStatsSource("b");  // re-registered without deregistering: two entries
    EXPECT_EQ(registry.SourceCount("video_codec_state"), 2u);
    RecordingSource tidy("video_codec_state", &registry);
    tidy.RegisterStatsSource("a");
    tidy.DeregisterStatsSource();
  }
  EXPECT_EQ(registry.SourceCount("video_codec_state"), 0u);
  // One line for the source, not one per entry, and it carries the id registered last. The shorter
  // search below also counts 1, so `tidy` logged nothing.
  EXPECT_EQ(log.Count("StatsSource destroyed while registered: video_codec_state, b"), 1u);
  EXPECT_EQ(log.Count("StatsSource destroyed while registered"), 1u);
  StatsEventList out;
  registry.CollectStats(&out, "video_codec_state", "a");  // nothing dangling to walk
  registry.CollectStats(&out, "video_codec_state", "b");
  EXPECT_TRUE(out.empty());

  // A registry that goes first leaves its sources nothing to touch: not
  // their registration calls, reports or the overflow path (ASan sees any).
  auto early = std::make_unique<WebrtcStatistics>();
  // The overflow warning is switched on so that the 501st push below takes the path that would ask
  // the registry about it, after the registry has gone.
  early->ApplyStatsSwitches(true, true);
  RecordingSource outlives("screen_capture", early.get());
  outlives.RegisterStatsSource("shared");
  early.reset();
  for (int i = 0; i < 501; ++i) outlives.PushEvent(At(i));
  outlives.ReportEvent(StatsItem("m", 1, 1, "n", ""));
  outlives.DeregisterStatsSource();
  // Registering with a registry that no longer exists has no effect, so the count stays at 0.
  outlives.RegisterStatsSource("again");
  EXPECT_EQ(outlives.registrations(), 0);
}

// Reporters on 8 threads while the observer is cleared, under each lock form
// and with the form switched while they run: once SetEventObserver(nullptr)
// returns the old observer is never entered again.
TEST(WebrtcStatisticsTest, ClearedObserverIsNeverCalledAfterUnderEveryLockForm) {
  enum Mode { kOn, kOff, kSwitched };
  for (Mode mode : {kOn, kOff, kSwitched}) {
    SCOPED_TRACE(mode == kOn ? "on" : mode == kOff ? "off" : "switched");
    WebrtcStatistics registry;
    registry.ApplyStatsSwitches(mode != kOff, false);
    struct Observer : StatsEventObserver {
      void OnMvxEvent(const StatsItem&) override {
        // Looked at twice. This check catches a call that enters after the clear has returned; the
        // one after the sleep catches a call that was already running and that the setter failed
        // to wait for.
        if (cleared.load()) late.fetch_add(1);
        calls.fetch_add(1);
        // Keeps each call open for a while, so that the clear is likely to find some in progress.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        if (cleared.load()) late.fetch_add(1);
      }
      std::atomic<bool> cleared{false};
      std::atomic<int> late{0}, calls{0};
    } observer;
    registry.SetEventObserver(&observer);
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 8; ++t) {
      reporters.emplace_back([&] {
        while (!stop.load()) registry.ReportEvent(StatsItem("m", 1, 1, "n", ""));
      });
    }
    while (observer.calls.load() < 200) std::this_thread::yield();
    // Waits for 200 more calls after each switch, so reports have run under both forms, and across
    // the change, before the observer is cleared.
    if (mode == kSwitched) {
      registry.ApplyStatsSwitches(false, false);
      while (observer.calls.load() < 400) std::this_thread::yield();
      registry.ApplyStatsSwitches(true, false);
      while (observer.calls.load() < 600) std::this_thread::yield();
    }
    registry.SetEventObserver(nullptr);
    // Set as soon as the setter has returned and while the reporters still run; earlier, a call
    // that is allowed to finish would count as late.
    observer.cleared = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (std::thread& t : reporters) t.join();
    EXPECT_EQ(observer.late.load(), 0);
  }
}

// Media threads notify while the client clears the shared observer and drops
// its own reference: the registry's is then the last, so releasing it while
// a call still ran would be a use after free (the ASan build sees it), and a
// call after the clear returned would count as late.
TEST(WebrtcStatisticsTest, SharedObserverIsReleasedOnlyAfterItsLastCall) {
  for (bool optimised : {true, false}) {
    SCOPED_TRACE(optimised ? "optStatsLock on" : "optStatsLock off");
    WebrtcStatistics registry;
    registry.ApplyStatsSwitches(optimised, false);
    struct Observer : RecordingDelayObserver {
      // The flag and the late count live outside the object, since the test reads them after it
      // has been destroyed.
      ~Observer() override { destroyed->store(true); }
      void MarkMediaTime(int32_t) override {
        if (destroyed->load()) late->fetch_add(1);
        calls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(10));
      }
      // Hides the inherited list of the same name. Only capture notifications count here; packet
      // notifications still go to the base class and its list.
      std::atomic<int> calls{0};
      std::atomic<bool>* destroyed = nullptr;
      std::atomic<int>* late = nullptr;
    };
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    auto observer = std::make_shared<Observer>();
    observer->destroyed = &destroyed;
    observer->late = &late;
    // Needed for the wait below, because the shared pointer is moved away next. It must not be
    // used once the observer has been cleared.
    Observer* raw = observer.get();
    registry.SetSharedObserver(std::move(observer));
    std::atomic<bool> stop{false};
    std::vector<std::thread> media;
    for (int t = 0; t < 8; ++t) {
      // `t` is copied because the loop changes it; the rest is shared by reference. Odd threads
      // send captures and even ones packets, four of each.
      media.emplace_back([&, t] {
        while (!stop.load()) {
          if (t % 2) {
            registry.NotifyMediaCaptured(0);
          } else {
            registry.NotifyPacketReceived(1, 111);
          }
        }
      });
    }
    while (raw->calls.load() < 100) std::this_thread::yield();
    registry.SetSharedObserver(nullptr);  // the last reference goes here
    // Destruction has to be complete when the setter returns. This caller is outside any
    // notification, so the setter can wait for running calls and release the object itself.
    EXPECT_TRUE(destroyed.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (std::thread& t : media) t.join();
    EXPECT_EQ(late.load(), 0);
  }
}

// A shared observer clearing itself from inside its notification: no
// deadlock, no further call, and the object lives until a setter outside any
// call releases it.
TEST(WebrtcStatisticsTest, SharedObserverMayClearItselfInItsCall) {
  for (bool optimised : {true, false}) {
    SCOPED_TRACE(optimised ? "optStatsLock on" : "optStatsLock off");
    WebrtcStatistics registry;
    registry.ApplyStatsSwitches(optimised, false);
    struct SelfClearing : RecordingDelayObserver {
      void MarkMediaTime(int32_t kind) override {
        RecordingDelayObserver::MarkMediaTime(kind);
        // The object is still executing this method when the registry lets go of it, so the
        // registry must keep it alive until the call has returned.
        registry->SetSharedObserver(nullptr);
      }
      WebrtcStatistics* registry = nullptr;
    };
    auto observer = std::make_shared<SelfClearing>();
    observer->registry = &registry;
    std::weak_ptr<SelfClearing> weak = observer;
    // Moving leaves the registry as the sole owner; the weak pointer watches the lifetime without
    // extending it.
    registry.SetSharedObserver(std::move(observer));
    registry.NotifyMediaCaptured(0);
    // Finds no observer any more, hence the single "captured 0" in the list.
    registry.NotifyMediaCaptured(0);
    ASSERT_FALSE(weak.expired());  // kept past its own call
    EXPECT_EQ(weak.lock()->calls, std::vector<std::string>{"captured 0"});
    // There is no observer left to clear, yet the call matters: made from outside any
    // notification, it can wait and release the one set aside.
    registry.SetSharedObserver(nullptr);
    EXPECT_TRUE(weak.expired());
  }
}

TEST(WebrtcStatisticsTest, ObserverMayClearOrReplaceItselfInItsCall) {
  for (bool optimised : {true, false}) {
    SCOPED_TRACE(optimised ? "optStatsLock on" : "optStatsLock off");
    WebrtcStatistics registry;
    registry.ApplyStatsSwitches(optimised, false);
    CountingObserver next;
    struct SelfClearing : StatsEventObserver {
      void OnMvxEvent(const StatsItem& item) override {
        calls.fetch_add(1);
        // The item's code picks the case: 1 clears the observer, any other value hands over to
        // `replacement`.
        registry->SetEventObserver(item.code == 1 ? nullptr : replacement);
      }
      WebrtcStatistics* registry = nullptr;
      StatsEventObserver* replacement = nullptr;
      std::atomic<int> calls{0};
    } once;
    once.registry = &registry;
    once.replacement = &next;
    registry.SetEventObserver(&once);
    registry.ReportEvent(StatsItem("m", 1, 1, "n", ""));  // clears itself
    registry.ReportEvent(StatsItem("m", 1, 1, "n", ""));
    EXPECT_EQ(once.calls.load(), 1);
    registry.SetEventObserver(&once);
    registry.ReportEvent(StatsItem("m", 1, 2, "n", ""));  // hands over to `next`
    registry.ReportEvent(StatsItem("m", 1, 2, "n", ""));
    // One call from the clearing case and one from the handover. The report after the handover
    // went to `next`.
    EXPECT_EQ(once.calls.load(), 2);
    EXPECT_EQ(next.count.load(), 1);
    // The registry keeps a plain pointer, and `next` is destroyed before it, so it is cleared
    // first.
    registry.SetEventObserver(nullptr);
  }
}

// Counters take any int32 sample without aborting or wrapping.
TEST(WebrtcStatisticsTest, CountersSaturateOnExtremeSamples) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  WebrtcStatistics registry;
  registry.AddVideoProcessTime(kMin);
  EXPECT_EQ(registry.TakeProcessingTime(), kMin);
  // The sum is about 2.1e13, far beyond int32, and the average must still come out as exactly
  // kMax. The squares pass the int64 range at the third sample already, which must not disturb the
  // average.
  for (int i = 0; i < 10000; ++i) registry.AddVideoProcessTime(kMax);
  EXPECT_EQ(registry.TakeProcessingTime(), kMax);
  // 5000 samples of each extreme sum to -5000; divided by 10000 that is -0.5, which truncates to
  // 0.
  for (int i = 0; i < 10000; ++i) registry.AddVideoProcessTime(i % 2 ? kMax : kMin);
  EXPECT_EQ(registry.TakeProcessingTime(), 0);  // (max + min) / 2 truncated
  for (int i = 0; i < 10000; ++i) registry.AddVideoProcessTaskTime("encode", kMax);
  EXPECT_EQ(registry.TakeStageProcessingTimes(), "encode:" + std::to_string(kMax) + ";");

  // Beyond the int64 range the figures clamp instead of wrapping.
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  StatsSampleCounter huge;
  huge.Add(kMax64);
  huge.Add(kMax64);
  EXPECT_EQ(huge.sum(), kMax64);
  EXPECT_EQ(huge.sum_squares(), kMax64);
  // The average is taken from the clamped sum, so two samples of kMax64 give half of it and not
  // kMax64.
  EXPECT_EQ(huge.Average(), kMax64 / 2);
  EXPECT_EQ(huge.max(), kMax64);
  StatsSampleCounter low;
  low.Add(kMin64);
  // Steps below the smallest int64, so the sum stays at that limit; the squares clamp at the upper
  // one.
  low.Add(-1);
  EXPECT_EQ(low.sum(), kMin64);
  EXPECT_EQ(low.sum_squares(), kMax64);
  // The largest of negative samples is itself negative. The 0 of an empty counter, checked below,
  // is a reading for "no samples" and not a floor for the maximum.
  EXPECT_EQ(low.max(), -1);
  StatsSampleCounter none;
  EXPECT_EQ(none.Average(), 0);
  EXPECT_EQ(none.max(), 0);
}

}  // namespace
}  // namespace vela::media
