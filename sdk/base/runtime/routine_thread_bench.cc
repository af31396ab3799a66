// RoutineThread against its same-run reference, a raw rtc::Thread: the cost
// of one PostTask call and the post-to-run latency (p50/p99 over every post
// of the run, and the ratio of the p50s), and the time Clear() takes for
// 10,000 pending tasks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/event.h"
#include "rtc_base/thread.h"
#include "sdk/base/runtime/routine_thread.h"

namespace zuv::base {
namespace {

int64_t BenchNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<int64_t>* values, double q) {
  if (values->empty()) return 0.0;
  std::sort(values->begin(), values->end());
  return static_cast<double>((*values)[static_cast<size_t>(q * (values->size() - 1))]);
}

// A raw rtc::Thread and a routine thread over a message thread, both started.
struct BenchTargets {
  BenchTargets() : raw(rtc::Thread::Create()), wrapped(rtc::MessageThread::Create()) {
    raw->SetName("bench-raw", nullptr);
    raw->Start();
    wrapped->SetName("bench-routine");
    wrapped->Start();
    routine = std::make_unique<RoutineThread>(RTC_FROM_HERE, wrapped.get());
  }
  ~BenchTargets() {
    routine.reset();
    wrapped->Stop();
    raw->Stop();
  }

  // Waits until everything posted before has run.
  void DrainRaw() {
    rtc::Event done;
    raw->PostTask([&done] { done.Set(); });
    done.Wait(rtc::Event::kForever);
  }
  void DrainRoutine() {
    rtc::Event done;
    routine->PostTask(RTC_FROM_HERE, [&done] { done.Set(); });
    done.Wait(rtc::Event::kForever);
  }

  std::unique_ptr<rtc::Thread> raw;
  std::unique_ptr<rtc::MessageThread> wrapped;
  std::unique_ptr<RoutineThread> routine;
};

// Batches of posts alternate between the two targets; each call is timed.
void BM_PostTaskCallVsRaw(benchmark::State& state) {
  constexpr int kBatch = 1000;
  BenchTargets targets;
  std::atomic<int64_t> sink{0};
  std::vector<int64_t> raw_ns, routine_ns;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const int64_t start = BenchNowNs();
      targets.raw->PostTask([&sink] { sink.fetch_add(1, std::memory_order_relaxed); });
      raw_ns.push_back(BenchNowNs() - start);
    }
    targets.DrainRaw();
    for (int i = 0; i < kBatch; ++i) {
      const int64_t start = BenchNowNs();
      targets.routine->PostTask(RTC_FROM_HERE,
                                [&sink] { sink.fetch_add(1, std::memory_order_relaxed); });
      routine_ns.push_back(BenchNowNs() - start);
    }
    targets.DrainRoutine();
  }
  const double raw_p50 = Percentile(&raw_ns, 0.5);
  const double routine_p50 = Percentile(&routine_ns, 0.5);
  state.counters["raw_p50_ns"] = raw_p50;
  state.counters["raw_p99_ns"] = Percentile(&raw_ns, 0.99);
  state.counters["routine_p50_ns"] = routine_p50;
  state.counters["routine_p99_ns"] = Percentile(&routine_ns, 0.99);
  state.counters["p50_ratio"] = raw_p50 > 0 ? routine_p50 / raw_p50 : 0.0;
  state.SetItemsProcessed(state.iterations() * 2 * kBatch);
}

// One round trip at a time, alternating between the two targets.
void BM_PostToRunVsRaw(benchmark::State& state) {
  constexpr int kRoundTrips = 200;
  BenchTargets targets;
  std::vector<int64_t> raw_ns, routine_ns;
  rtc::Event ran;
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      int64_t posted = BenchNowNs();
      targets.raw->PostTask([&] {
        raw_ns.push_back(BenchNowNs() - posted);
        ran.Set();
      });
      ran.Wait(rtc::Event::kForever);
      posted = BenchNowNs();
      targets.routine->PostTask(RTC_FROM_HERE, [&] {
        routine_ns.push_back(BenchNowNs() - posted);
        ran.Set();
      });
      ran.Wait(rtc::Event::kForever);
    }
  }
  const double raw_p50 = Percentile(&raw_ns, 0.5);
  const double routine_p50 = Percentile(&routine_ns, 0.5);
  state.counters["raw_p50_us"] = raw_p50 / 1000.0;
  state.counters["routine_p50_us"] = routine_p50 / 1000.0;
  state.counters["routine_p99_us"] = Percentile(&routine_ns, 0.99) / 1000.0;
  state.counters["p50_ratio"] = raw_p50 > 0 ? routine_p50 / raw_p50 : 0.0;
  state.SetItemsProcessed(state.iterations() * 2 * kRoundTrips);
}

// Clear() of 10,000 pending tasks, half closures (through the proxy), half
// repeating tasks (the routine thread's own messages). Only Clear is timed.
void BM_Clear10000(benchmark::State& state) {
  constexpr int kTasks = 10000;
  BenchTargets targets;
  std::vector<int64_t> clear_ns;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kTasks / 2; ++i) {
      targets.routine->PostTask(RTC_FROM_HERE, [] {}, 60000);
      targets.routine->PostDelayedTask(RTC_FROM_HERE, [] { return false; }, 60000);
    }
    state.ResumeTiming();
    const int64_t start = BenchNowNs();
    targets.routine->Clear();
    clear_ns.push_back(BenchNowNs() - start);
  }
  state.counters["clear_p50_ms"] = Percentile(&clear_ns, 0.5) / 1e6;
  state.counters["clear_max_ms"] = clear_ns.empty() ? 0.0 : clear_ns.back() / 1e6;
  state.SetItemsProcessed(state.iterations() * kTasks);
}

BENCHMARK(BM_PostTaskCallVsRaw)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostToRunVsRaw)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clear10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuv::base

int main(int argc, char** argv) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
