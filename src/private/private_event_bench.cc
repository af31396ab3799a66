// Engine event to private listener: the round trip of one handler call
// beside the bare dispatcher task it rides on, and the latency of each event
// when the handlers are called at 10 000 events per second. The program
// fails when that latency's 99th percentile reaches 1 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts calls; broadcast messages carry their posting time.
class TimingListener : public RtcPrivateEventListener {
 public:
  void OnRemoteControlStopped() override { Count(); }
  void OnChannelBroadcastMessage(const char*, const uint8_t* data, int64_t length) override {
    if (length == sizeof(int64_t)) {
      int64_t posted;
      memcpy(&posted, data, sizeof(posted));
      latencies_ns.push_back(NowNs() - posted);  // callback thread only
    }
    Count();
  }
  uint64_t count() const { return count_.load(std::memory_order_acquire); }
  void WaitFor(uint64_t target) {
    for (uint64_t seen = count(); seen < target; seen = count()) count_.wait(seen, std::memory_order_acquire);
  }
  std::vector<int64_t> latencies_ns;

 private:
  void Count() {
    count_.fetch_add(1, std::memory_order_release);
    count_.notify_one();
  }
  std::atomic<uint64_t> count_{0};
};

struct Fixture {
  Fixture() {
    base::SetConsoleSeverity(base::LogSeverity::kNone);
    RtcPrivateInterfaceImpl::Host host;
    host.dispatcher = [d = dispatcher] { return d; };
    impl = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, std::move(host));
    impl->SetPrivateEventListener(&listener);
  }
  ~Fixture() { dispatcher->Stop(); }
  TimingListener listener;
  std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
  std::shared_ptr<RtcPrivateInterfaceImpl> impl;
};

std::atomic<int64_t> g_worst_p99_ns{0};

// The bare dispatcher task, posted and waited for.
void BM_DispatcherTaskRoundTrip(benchmark::State& state) {
  Fixture f;
  std::atomic<uint64_t> done{0};
  uint64_t expected = 0;
  for (auto _ : state) {
    f.dispatcher->PostTask(::rtc::Location("Bench", "bench"), [&done] {
      done.fetch_add(1, std::memory_order_release);
      done.notify_one();
    });
    ++expected;
    for (uint64_t seen = done.load(); seen < expected; seen = done.load()) done.wait(seen);
  }
}
BENCHMARK(BM_DispatcherTaskRoundTrip)->UseRealTime();

// One engine event through the private interface to its listener.
void BM_HandlerToListenerRoundTrip(benchmark::State& state) {
  Fixture f;
  uint64_t expected = 0;
  for (auto _ : state) {
    f.impl->HandleOnRemoteControlStopped();
    f.listener.WaitFor(++expected);
  }
}
BENCHMARK(BM_HandlerToListenerRoundTrip)->UseRealTime();

// 10 000 events per second for one second, each timed from its handler call
// to its listener call.
void BM_HandlerToListenerAt10kPerSecond(benchmark::State& state) {
  constexpr int kEvents = 10000;
  constexpr int64_t kPeriodNs = 100000;  // 10 000 per second
  for (auto _ : state) {
    Fixture f;
    f.listener.latencies_ns.reserve(kEvents);
    const int64_t start = NowNs();
    for (int i = 0; i < kEvents; ++i) {
      const int64_t due = start + i * kPeriodNs;
      while (NowNs() < due) {
        if (due - NowNs() > 60000) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      const int64_t now = NowNs();
      uint8_t bytes[sizeof(int64_t)];
      memcpy(bytes, &now, sizeof(now));
      f.impl->HandleOnChannelBroadcastMessage("pid", bytes, sizeof(bytes));
    }
    f.listener.WaitFor(kEvents);
    std::vector<int64_t> latencies = f.listener.latencies_ns;
    std::sort(latencies.begin(), latencies.end());
    const int64_t p50 = latencies[latencies.size() / 2];
    const int64_t p99 = latencies[latencies.size() * 99 / 100];
    state.counters["p50_us"] = static_cast<double>(p50) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(p99) / 1000.0;
    state.counters["max_us"] = static_cast<double>(latencies.back()) / 1000.0;
    int64_t worst = g_worst_p99_ns.load();
    while (p99 > worst && !g_worst_p99_ns.compare_exchange_weak(worst, p99)) {
    }
  }
}
BENCHMARK(BM_HandlerToListenerAt10kPerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vela::rtc::priv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int64_t p99 = vela::rtc::priv::g_worst_p99_ns.load();
  if (p99 >= 1000000) {
    fprintf(stderr, "FAIL: handler to listener p99 %.1f us at 10 000 events/s (limit 1000 us)\n", p99 / 1000.0);
    return 1;
  }
  return 0;
}
