// Post-to-run latency and throughput of tasks posted through a ThreadProxy,
// straight to the thread or through its ThreadDelegate, from 1 and 8 posting
// threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/event.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {
namespace {

// The steady clock never steps back, so the difference of two readings taken on different threads
// is not distorted by wall-clock changes.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A running thread with a proxy on it, shared by all posters of one benchmark run. Only the
// delegate switch varies; both clearing switches stay off.
struct Target {
  explicit Target(bool use_delegate) : thread(rtc::MessageThread::Create()) {
    thread->SetName("bench-target");
    thread->Start();
    proxy = std::make_unique<ThreadProxy>(RTC_FROM_HERE, thread.get(),
                                          ThreadProxySwitches{false, use_delegate, false});
  }
  ~Target() {
    // The proxy goes first, while the thread it points to still exists, since its handler base
    // withdraws leftover messages on destruction.
    proxy.reset();
    thread->Stop();
  }

  std::unique_ptr<rtc::MessageThread> thread;
  std::unique_ptr<ThreadProxy> proxy;
};

// Records its post-to-run latency and wakes its poster.
class PingMessage final : public ThreadProxy::Runnable {
 public:
  // The stamp is taken as the object is constructed, after its memory was allocated, so the
  // latency covers the post, the queueing and the wake-up but not that allocation.
  PingMessage(std::vector<int64_t>* latencies, rtc::Event* ran)
      : posted_ns_(NowNs()), latencies_(latencies), ran_(ran) {}
  void Run() override {
    // No lock is needed: a poster has one ping in flight and touches its vector again only after
    // the event is set, which is why Set() comes last.
    latencies_->push_back(NowNs() - posted_ns_);
    ran_->Set();
  }

 private:
  const int64_t posted_ns_;
  std::vector<int64_t>* const latencies_;
  rtc::Event* const ran_;
};

// Counts down; the last one wakes the waiter.
class CountMessage final : public ThreadProxy::Runnable {
 public:
  CountMessage(std::atomic<int64_t>* remaining, rtc::Event* all_ran)
      : remaining_(remaining), all_ran_(all_ran) {}
  void Run() override {
    // fetch_sub returns the value before the subtraction, so exactly one task sees 1, the one that
    // brings the count to 0, and only it signals.
    if (remaining_->fetch_sub(1, std::memory_order_acq_rel) == 1) all_ran_->Set();
  }

 private:
  std::atomic<int64_t>* const remaining_;
  rtc::Event* const all_ran_;
};

// One round trip at a time per poster: the latency of an idle-ish thread
// with `posters` callers.
void BM_PostToRunLatency(benchmark::State& state) {
  const bool use_delegate = state.range(0) != 0;
  const int posters = static_cast<int>(state.range(1));
  constexpr int kRoundTrips = 200;
  Target target(use_delegate);
  std::vector<int64_t> all;
  for (auto _ : state) {
    // Sized before the threads start and never resized, so the pointers given to the messages stay
    // valid.
    std::vector<std::vector<int64_t>> latencies(posters);
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
      threads.emplace_back([&, p] {
        // Keeps vector growth off the target thread while it is being measured.
        latencies[p].reserve(kRoundTrips);
        // Resets itself when a wait returns, so one event serves all the round trips of its
        // poster.
        rtc::Event ran;
        for (int i = 0; i < kRoundTrips; ++i) {
          target.proxy->Post(RTC_FROM_HERE, new PingMessage(&latencies[p], &ran));
          ran.Wait(rtc::Event::kForever);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  auto percentile_us = [&](double q) {
    // Takes the sample at the rank rounded down: with 1600 sorted samples, q = 0.99 gives 0.99 *
    // 1599 = 1583.01, so index 1583, then converts nanoseconds to microseconds.
    return all.empty() ? 0.0 : all[static_cast<size_t>(q * (all.size() - 1))] / 1000.0;
  };
  double sum = 0;
  for (int64_t v : all) sum += static_cast<double>(v);
  state.counters["mean_us"] = all.empty() ? 0.0 : sum / all.size() / 1000.0;
  state.counters["p50_us"] = percentile_us(0.5);
  state.counters["p99_us"] = percentile_us(0.99);
  state.SetItemsProcessed(state.iterations() * posters * kRoundTrips);
}

// Posters post as fast as they can; an iteration ends when every task ran.
void BM_PostThroughput(benchmark::State& state) {
  const bool use_delegate = state.range(0) != 0;
  const int posters = static_cast<int>(state.range(1));
  constexpr int64_t kTasks = 16000;
  // Rounds down, so the counter below starts from per_poster * posters rather than kTasks; a count
  // above the number of posted tasks would leave the wait hanging. Eight posters send 2000 each.
  const int64_t per_poster = kTasks / posters;
  Target target(use_delegate);
  for (auto _ : state) {
    std::atomic<int64_t> remaining{per_poster * posters};
    rtc::Event all_ran;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
      threads.emplace_back([&] {
        for (int64_t i = 0; i < per_poster; ++i)
          target.proxy->Post(RTC_FROM_HERE, new CountMessage(&remaining, &all_ran));
      });
    }
    for (std::thread& t : threads) t.join();
    // The joins only prove that everything is queued. This wait also keeps the counter and the
    // event alive until the last task has used them.
    all_ran.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * per_poster * posters);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"delegate", "posters"});
  // Yields four runs: (0,1), (0,8), (1,1) and (1,8), in the order that range(0) and range(1) read
  // them.
  for (int delegate : {0, 1})
    for (int posters : {1, 8}) b->Args({delegate, posters});
  // Wall time is used because the work happens on other threads, which the CPU time of the
  // benchmark's own thread would miss.
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PostToRunLatency)->Apply(Args);
BENCHMARK(BM_PostThroughput)->Apply(Args);

}  // namespace
}  // namespace zuv::base

int main(int argc, char** argv) {
  // Keeps the INFO line that each proxy logs on construction and destruction out of the console
  // results.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
