// Event dispatcher: latency from a posting operation to the listener call,
// and delivery throughput, with information-level logging off.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {
namespace {

const ::rtc::Location kFrom = RTC_FROM_HERE_WITH_FUNCTION("Bench");

// Counts deliveries and wakes a waiting poster.
class CountingListener : public RtcEngineEventListener {
 public:
  void OnBye(RtcEngineOnByeType) override { Count(); }
  void OnStats(const RtcEngineStats&) override { Count(); }
  void OnRemoteUserOnLineNotify(const char*, int) override { Count(); }

  uint64_t count() const { return count_.load(std::memory_order_acquire); }
  void WaitFor(uint64_t target) {
    for (uint64_t seen = count(); seen < target; seen = count()) count_.wait(seen, std::memory_order_acquire);
  }

 private:
  void Count() {
    count_.fetch_add(1, std::memory_order_release);
    count_.notify_one();
  }
  std::atomic<uint64_t> count_{0};
};

struct Fixture {
  explicit Fixture(bool delegate) : dispatcher(zuv::base::ThreadProxySwitches{false, delegate, false}) {
    base::SetConsoleSeverity(base::LogSeverity::kNone);
    dispatcher.SetEventListener(&listener);
  }
  ~Fixture() { dispatcher.Stop(); }
  CountingListener listener;
  EventDispatcher dispatcher;
};

// One traced callback posted, then waited for: a full round trip.
void BM_PostToCallbackLatency(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  uint64_t expected = 0;
  for (auto _ : state) {
    f.dispatcher.OnBye(kFrom, RtcEngineOnByeKickedByServer);
    f.listener.WaitFor(++expected);
  }
  state.SetLabel(state.range(0) ? "delegate" : "raw");
}
BENCHMARK(BM_PostToCallbackLatency)->Arg(0)->Arg(1)->UseRealTime();

// Batches of untraced statistics callbacks: deliveries per second.
void BM_StatsThroughput(benchmark::State& state) {
  Fixture f(false);
  const int batch = static_cast<int>(state.range(0));
  RtcEngineStats stats;
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) f.dispatcher.OnStats(kFrom, stats);
    expected += batch;
    f.listener.WaitFor(expected);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_StatsThroughput)->Arg(1000)->UseRealTime();

// Traced callbacks with a text argument: copy, post, trace check, deliver.
void BM_TracedTextThroughput(benchmark::State& state) {
  Fixture f(false);
  const int batch = static_cast<int>(state.range(0));
  const std::string uid = "remote-user-0123456789";
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) f.dispatcher.OnRemoteUserOnLineNotify(kFrom, uid, i);
    expected += batch;
    f.listener.WaitFor(expected);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_TracedTextThroughput)->Arg(1000)->UseRealTime();

// The poster's side only: the cost of one posting operation (the dispatcher
// thread delivers concurrently).
void BM_PostingCost(benchmark::State& state) {
  Fixture f(false);
  uint64_t posted = 0;
  for (auto _ : state) {
    f.dispatcher.OnBye(kFrom, RtcEngineOnByeKickedByServer);
    ++posted;
  }
  f.listener.WaitFor(posted);
}
BENCHMARK(BM_PostingCost);

}  // namespace
}  // namespace vela::rtc

BENCHMARK_MAIN();
