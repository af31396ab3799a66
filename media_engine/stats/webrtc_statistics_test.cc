#include "media_engine/stats/webrtc_statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/stats/stats_source.h"

namespace vela::media {
namespace {

// A source that records which hooks reached it.
class RecordingSource : public StatsSource {
 public:
  RecordingSource(const std::string& module, WebrtcStatistics* statistics, int64_t tick_interval = 0)
      : StatsSource(module, statistics), tick_interval_(tick_interval) {}
  void CollectStats(StatsEventList* out) override {
    calls += "collect;";
    DrainEvents(out);
  }
  void Report() override { calls += "report;"; }
  void QueryAttr(StatsAttr* attr) override {
    calls += "attr;";
    attr->value[module() + ":" + id()] = true;
  }
  void SetStatus(const std::string& status) override { calls += "status " + status + ";"; }
  void QueryInfo(StatsAttr* attr) override {
    calls += "info;";
    attr->value["from"].append(id());
  }
  void QueryAudioLevel(StatsAttr* attr) override { calls += "level;"; }
  int64_t GetTickInterval() override { return tick_interval_; }
  void OnTick() override { calls += "tick;"; }

  std::string calls;

 private:
  const int64_t tick_interval_;
};

class CountingObserver : public StatsEventObserver {
 public:
  void OnMvxEvent(const StatsItem& item) override { count.fetch_add(1); }
  std::atomic<int> count{0};
};

StatsEvent At(int64_t t) { return StatsEvent(t, "network", "e", 2); }

TEST(WebrtcStatisticsTest, RegistrationKeepsOneEntryPerIdAndSourceAndIgnoresUnknownModules) {
  WebrtcStatistics registry;
  RecordingSource a("network", &registry), b("network", &registry), unknown("no_such_module", &registry);
  a.RegisterStatsSource("shared");
  a.RegisterStatsSource("shared");
  b.RegisterStatsSource("shared");
  unknown.RegisterStatsSource("1");
  EXPECT_EQ(registry.SourceCount("network"), 2u);
  EXPECT_EQ(registry.SourceCount("no_such_module"), 0u);
  registry.RegisterStatsSource("network", "x", nullptr);
  EXPECT_EQ(registry.SourceCount("network"), 2u);

  a.DeregisterStatsSource();
  EXPECT_EQ(registry.SourceCount("network"), 1u);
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
  RecordingSource mos("audio_mos", &registry, 1), video1("video_recv_stream", &registry, 1),
      video2("video_recv_stream", &registry, 1), quality("video_quality", &registry), send("audio_send_stream", &registry);
  mos.RegisterStatsSource("7");
  video1.RegisterStatsSource("1");
  video2.RegisterStatsSource("2");
  quality.RegisterStatsSource("1");
  send.RegisterStatsSource("5");

  struct Case {
    const char* what;
    std::function<void()> run;
    RecordingSource* source;
    std::string expected;
  };
  StatsEventList out;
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
    const size_t before = c.source->calls.size();
    c.run();
    EXPECT_EQ(c.source->calls.substr(before), c.expected) << c.what;
  }
  EXPECT_EQ(video1.calls, "tick;status inactive;info;info;");
  EXPECT_EQ(keyed.value["from"].size(), 1u);
  EXPECT_EQ(all.value["from"].size(), 2u);
  EXPECT_TRUE(level.value["audio_send_stream:5"].asBool());
  for (RecordingSource* s : {&mos, &video1, &video2, &quality, &send}) s->DeregisterStatsSource();
}

TEST(WebrtcStatisticsTest, CollectMergesEverySourcesEventsInTimeOrder) {
  WebrtcStatistics registry;
  RecordingSource a("network", &registry), b("network", &registry);
  a.RegisterStatsSource("shared");
  b.RegisterStatsSource("shared");
  a.PushEvent(At(30));
  b.PushEvent(At(10));
  a.PushEvent(At(20));
  StatsEventList out;
  registry.CollectStats(&out, "network", "shared");
  std::vector<int64_t> times;
  while (!out.empty()) times.push_back(out.PopFront().time_ms);
  EXPECT_EQ(times, (std::vector<int64_t>{10, 20, 30}));
  registry.CollectStats(&out, "network", "shared");
  EXPECT_TRUE(out.empty());
  a.DeregisterStatsSource();
  b.DeregisterStatsSource();
}

TEST(StatsSourceTest, QueueKeepsTheLatestEventsAndTicksEveryNth) {
  WebrtcStatistics registry;
  RecordingSource s("network", &registry, 3), never("network", &registry, 0);
  for (int i = 1; i <= 501; ++i) s.PushEvent(At(i));
  s.PushEvent(At(0));  // older than every queued one: dropped itself
  StatsEventList out;
  s.DrainEvents(nullptr);
  s.DrainEvents(&out);
  ASSERT_EQ(out.size(), StatsSource::kMaxQueuedEvents);
  EXPECT_EQ(out.Front().time_ms, 2);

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
  registry.SetRtt(1, 90);
  EXPECT_EQ(registry.GetRtt(0), 80);
  EXPECT_EQ(registry.GetRtt(1), 0);

  registry.AddVideoProcessTaskTime("a", 10);
  registry.AddVideoProcessTaskTime("a", 20);
  registry.AddVideoProcessTaskTime("b", 5);
  registry.AddVideoProcessTaskTime("c", 0);
  registry.AddVideoProcessTaskTime("", 7);
  EXPECT_EQ(registry.TakeStageProcessingTimes(), "a:15;b:5;");
  EXPECT_EQ(registry.TakeStageProcessingTimes(), "");

  registry.AddVideoProcessTime(4);
  registry.AddVideoProcessTime(7);
  EXPECT_EQ(registry.TakeProcessingTime(), 5);
  EXPECT_EQ(registry.TakeProcessingTime(), 0);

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
      while (!stop.load()) {
        registry.ReportEvent(StatsItem("m", 1, 1, "n", ""));
        reported.fetch_add(1);
      }
    });
  }
  while (reported.load() < 2000) std::this_thread::yield();
  registry.SetEventObserver(&second);
  const int first_after_swap = first.count.load();
  while (second.count.load() < 2000) std::this_thread::yield();
  registry.SetEventObserver(nullptr);
  const int second_after_clear = second.count.load();
  const int reported_at_clear = reported.load();
  while (reported.load() < reported_at_clear + 2000) std::this_thread::yield();
  stop = true;
  for (std::thread& t : reporters) t.join();
  EXPECT_EQ(first.count.load(), first_after_swap);
  EXPECT_EQ(second.count.load(), second_after_clear);
  EXPECT_GT(first_after_swap, 0);
}

// Registration from an engine thread while the SDK thread walks the module.
TEST(WebrtcStatisticsTest, RegistrationDuringWalksIsSafe) {
  WebrtcStatistics registry;
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    while (!stop.load()) {
      RecordingSource s("video_recv_stream", &registry, 1);
      s.RegisterStatsSource("1");
      s.PushEvent(At(1));
      s.DeregisterStatsSource();
    }
  });
  StatsEventList out;
  for (int i = 0; i < 20000; ++i) {
    registry.TickSources("video_recv_stream", "1");
    registry.CollectStats(&out, "video_recv_stream", "1");
  }
  stop = true;
  engine.join();
  EXPECT_EQ(registry.SourceCount("video_recv_stream"), 0u);
}

}  // namespace
}  // namespace vela::media
