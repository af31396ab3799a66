// Cost of a source's queue against a plain priority queue of the same events,
// and of ReportEvent from 8 threads into an observer that spends about 1 us
// per item, with the lock optimisation on and off. Checks that pushing and
// draining costs at most twice the plain queue's CPU, and that with the
// optimisation on the 8 threads report at least 4 times as many items a
// second as with it off, where 8 CPUs let them run at once: on fewer, at
// most that many threads contend for the lock at any time, and the check
// says it was not made ("needs 8 CPUs, has N"). Under a sanitizer the 1/4
// is the plain build's: ThreadSanitizer makes every atomic operation on a
// word take that word's lock of its own (to merge the threads' clocks), so
// the optimisation's gate, four atomic operations on two words shared by
// the eight threads, becomes a lock there: 0.418-0.539 under
// ThreadSanitizer against 0.145 plain, and a copy of the gate alone around
// the 1 us spin, eight threads, takes 1.03-1.14 us an item there against
// 0.19-0.23 us plain, where the spin alone takes 0.19-0.20 us in both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "media_engine/stats/stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/bench_main.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"
#include "media_engine/rtc_base/usable_cores.h"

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

// The reference: the events pushed into a plain priority queue and drained
// into another.
void PriorityQueuePushAndDrain(const std::vector<StatsEvent>& events) {
  std::priority_queue<StatsEvent, std::vector<StatsEvent>, Later> queue;
  for (const StatsEvent& e : events) queue.push(e);
  std::priority_queue<StatsEvent, std::vector<StatsEvent>, Later> out;
  while (!queue.empty()) {
    out.push(queue.top());
    queue.pop();
  }
  benchmark::DoNotOptimize(out);
}

void BM_PriorityQueuePushAndDrain(benchmark::State& state) {
  const std::vector<StatsEvent> events = FullQueue();
  for (auto _ : state) PriorityQueuePushAndDrain(events);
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

// Nanoseconds the calling thread spent waiting on a run queue for a CPU
// (the second field of its schedstat), -1 when the kernel does not say.
int64_t RunQueueWaitNs() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (!f) return -1;
  long long run = 0, wait = -1;
  if (std::fscanf(f, "%lld %lld", &run, &wait) != 2) wait = -1;
  std::fclose(f);
  return wait;
}

// Eight threads that report into one registry for a window of wall time
// per Run. What the lock decides is how long a reporter waits for the
// others, not how much CPU the machine has left for eight spinning threads:
// each thread's time is its wall time less what it waited on a run queue
// (other processes' load), and the figure is the time per item of the eight
// at their summed rate. A lock that serialises the calls keeps its waiting
// threads off the CPU, so its wait stays in the figure.
class Reporters {
 public:
  static constexpr int kThreads = 8;
  Reporters() {
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this, i] { Work(i); });
  }
  ~Reporters() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  struct Figures {
    double seconds_per_item = 0;       // off the run queues
    double wall_seconds_per_item = 0;  // as the window's items came
  };
  Figures Run(WebrtcStatistics* registry, std::chrono::microseconds window) {
    std::unique_lock<std::mutex> lock(mutex_);
    registry_ = registry;
    running_ = kThreads;
    stop_.store(false);
    ++generation_;
    const auto start = std::chrono::steady_clock::now();
    start_.notify_all();
    lock.unlock();
    std::this_thread::sleep_until(start + window);
    stop_.store(true);
    lock.lock();
    done_.wait(lock, [this] { return running_ == 0; });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double rate = 0;
    uint64_t items = 0;
    for (const Share& s : shares_) {
      if (s.seconds > 0) rate += static_cast<double>(s.items) / s.seconds;
      items += s.items;
    }
    Figures f;
    f.seconds_per_item = rate > 0 ? 1 / rate : wall;
    f.wall_seconds_per_item = wall / static_cast<double>(std::max<uint64_t>(items, 1));
    return f;
  }

 private:
  struct Share {
    uint64_t items = 0;
    double seconds = 0;
  };
  void Work(int index) {
    const StatsItem item("audio", 1, 18102, "volume", "");
    uint64_t seen = 0;
    for (;;) {
      WebrtcStatistics* registry = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        registry = registry_;
      }
      const int64_t waited = RunQueueWaitNs();
      const auto start = std::chrono::steady_clock::now();
      uint64_t items = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        registry->ReportEvent(item);
        ++items;
      }
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const int64_t waited_after = RunQueueWaitNs();
      Share share{items, wall};
      if (waited >= 0 && waited_after >= waited) share.seconds -= static_cast<double>(waited_after - waited) * 1e-9;
      std::lock_guard<std::mutex> lock(mutex_);
      shares_[index] = share;
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_, done_;
  WebrtcStatistics* registry_ = nullptr;
  uint64_t generation_ = 0;
  int running_ = 0;
  bool quit_ = false;
  std::atomic<bool> stop_{false};
  Share shares_[kThreads];
  std::vector<std::thread> threads_;
};

}  // namespace
}  // namespace vela::media

int main(int argc, char** argv) {
  using namespace vela::media;
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;
  int failed = 0;

  WebrtcStatistics registry;
  PlainSource source(&registry);
  const std::vector<StatsEvent> events = FullQueue();
  auto source_side = [&] {
    for (const StatsEvent& e : events) source.PushEvent(e);
    StatsEventList out;
    source.DrainEvents(&out);
    benchmark::DoNotOptimize(out);
  };
  auto plain_side = [&] { PriorityQueuePushAndDrain(events); };
  failed |= vela::testing::CheckPairedRatio("source push and drain / priority queue, 500 events",
                                            vela::testing::MeasurePairedRatio(41, 10, source_side, plain_side), 2.0);

  // Time per item with the optimisation on over off (the promise is how
  // many items the threads get through): at most 1/4. Rounds alternate
  // which goes first. The wall clock's ratio, which the machine's load
  // moves, is printed beside it.
  WebrtcStatistics on, off;
  on.ApplyStatsSwitches(true, false);
  off.ApplyStatsSwitches(false, false);
  SpinningObserver observer;
  on.SetEventObserver(&observer);
  off.SetEventObserver(&observer);
  // On one or two CPUs the lock's holder rarely meets a waiter (0.23-0.26
  // on two, 0.09-0.10 on fifteen under load): the gain needs the threads
  // running at once.
  const unsigned cores = vela::base::UsableCores();
  if (cores < static_cast<unsigned>(Reporters::kThreads)) {
    std::printf("ReportEvent from 8 threads, lock optimisation on / off: not checked, needs %d CPUs, has %u\n",
                Reporters::kThreads, cores);
  } else {
    Reporters reporters;
    constexpr std::chrono::milliseconds kWindow(20);
    std::vector<double> on_costs, off_costs, on_walls, off_walls;
    auto run = [&](WebrtcStatistics* r, std::vector<double>* costs, std::vector<double>* walls) {
      const Reporters::Figures f = reporters.Run(r, kWindow);
      costs->push_back(f.seconds_per_item);
      walls->push_back(f.wall_seconds_per_item);
    };
    reporters.Run(&on, kWindow);
    reporters.Run(&off, kWindow);
    for (int round = 0; round < 31; ++round) {
      if (round % 2 == 0) {
        run(&on, &on_costs, &on_walls);
        run(&off, &off_costs, &off_walls);
      } else {
        run(&off, &off_costs, &off_walls);
        run(&on, &on_costs, &on_walls);
      }
    }
    const vela::testing::PairedRatio wall = vela::testing::SummarizePairs(std::move(on_walls), std::move(off_walls), 1);
    std::printf("ReportEvent from 8 threads, on / off on the wall clock: %.3f (quartiles %.3f-%.3f)\n", wall.median,
                wall.low_quartile, wall.high_quartile);
    const int over = vela::testing::CheckPairedRatio(
        "ReportEvent from 8 threads, time per item with the lock optimisation on / off",
        vela::testing::SummarizePairs(std::move(on_costs), std::move(off_costs), 1), 0.25);
    if (vela::testing::JudgesPlainLimit("the limit of 0.25", "the sanitizer serialises the gate's atomic operations "
                                                             "on a shared word under a lock of its own"))
      failed |= over;
  }
  on.SetEventObserver(nullptr);
  off.SetEventObserver(nullptr);
  return failed;
}
