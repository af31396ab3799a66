// Cost of a source's queue against a plain priority queue of the same events,
// and of ReportEvent from 8 threads into an observer that spends about 1 us
// per item, with the lock optimisation on and off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <queue>
#include <vector>

#include "media_engine/stats/stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

// A periodic report's shape: a few attributes, times out of order.
std::vector<StatsEvent> FullQueue() {
  std::vector<StatsEvent> events;
  for (int i = 0; i < static_cast<int>(StatsSource::kMaxQueuedEvents); ++i) {
    StatsEvent e((i * 7919) % 1000, "network", "stats", 2);
    e.SetAttribute("rtt", int32_t{80});
    e.SetAttribute("s_b", uint32_t{1200000});
    e.SetAttribute("network_type", "wifi");
    events.push_back(std::move(e));
  }
  return events;
}

class PlainSource : public StatsSource {
 public:
  explicit PlainSource(WebrtcStatistics* r) : StatsSource("network", r) {}
};

void BM_SourcePushAndDrain(benchmark::State& state) {
  WebrtcStatistics registry;
  PlainSource source(&registry);
  const std::vector<StatsEvent> events = FullQueue();
  for (auto _ : state) {
    for (const StatsEvent& e : events) source.PushEvent(e);
    StatsEventList out;
    source.DrainEvents(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_SourcePushAndDrain);

struct Later {
  bool operator()(const StatsEvent& a, const StatsEvent& b) const { return a.time_ms > b.time_ms; }
};

void BM_PriorityQueuePushAndDrain(benchmark::State& state) {
  const std::vector<StatsEvent> events = FullQueue();
  for (auto _ : state) {
    std::priority_queue<StatsEvent, std::vector<StatsEvent>, Later> queue;
    for (const StatsEvent& e : events) queue.push(e);
    std::priority_queue<StatsEvent, std::vector<StatsEvent>, Later> out;
    while (!queue.empty()) {
      out.push(queue.top());
      queue.pop();
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_PriorityQueuePushAndDrain);

class SpinningObserver : public StatsEventObserver {
 public:
  void OnMvxEvent(const StatsItem& item) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
    while (std::chrono::steady_clock::now() < until) {
    }
    benchmark::DoNotOptimize(item.code);
  }
};

WebrtcStatistics* shared_registry = nullptr;
SpinningObserver shared_observer;

// Argument: 1 with the optimisation on, 0 off.
void BM_ReportEventFromThreads(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared_registry = new WebrtcStatistics();
    shared_registry->ApplyStatsSwitches(state.range(0) != 0, false);
    shared_registry->SetEventObserver(&shared_observer);
  }
  const StatsItem item("audio", 1, 18102, "volume", "");
  for (auto _ : state) shared_registry->ReportEvent(item);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    shared_registry->SetEventObserver(nullptr);
    delete shared_registry;
    shared_registry = nullptr;
  }
}
BENCHMARK(BM_ReportEventFromThreads)->Arg(1)->Arg(0)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vela::media

BENCHMARK_MAIN();
