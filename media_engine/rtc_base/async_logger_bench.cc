// What the bound costs a logging thread: queuing a finished line into the
// writer's bounded queue against pushing it into a plain std::deque, both
// under one mutex, the writer taking the whole queue every 1000 lines on
// both sides. The program fails when the bounded queue costs more than 1.1x
// (judged in a plain build).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "media_engine/rtc_base/log_line_queue.h"
#include "testing/common/bench_main.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::base {
namespace {

constexpr int kTakeEvery = 1000;
const std::string kText =
    "2026-12-30 09:30:00.123456[12345] [I] (video_stream_encoder.cc:1234): a typical line of text\n";

struct Bounded {
  void operator()() {
    LogLineEntry entry;
    entry.text = kText;
    std::lock_guard<std::mutex> lock(mutex);
    benchmark::DoNotOptimize(queue.Push(std::move(entry)));
    if (++count == kTakeEvery) {
      count = 0;
      std::deque<LogLineEntry> taken = queue.TakeAll();
      size_t bytes = 0;
      for (const LogLineEntry& e : taken) bytes += e.text.size();
      queue.Release(taken.size(), bytes);
    }
  }
  std::mutex mutex;
  LogLineQueue queue;
  int count = 0;
};

struct Unbounded {
  void operator()() {
    LogLineEntry entry;
    entry.text = kText;
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(entry));
    if (++count == kTakeEvery) {
      count = 0;
      std::deque<LogLineEntry> taken;
      taken.swap(queue);
      size_t bytes = 0;
      for (const LogLineEntry& e : taken) bytes += e.text.size();
      benchmark::DoNotOptimize(bytes);
    }
  }
  std::mutex mutex;
  std::deque<LogLineEntry> queue;
  int count = 0;
};

void BM_BoundedQueuePush(benchmark::State& state) {
  Bounded push;
  for (auto _ : state) push();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoundedQueuePush);

void BM_DequePush(benchmark::State& state) {
  Unbounded push;
  for (auto _ : state) push();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequePush);

}  // namespace
}  // namespace vela::base

int main(int argc, char** argv) {
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;

  vela::base::Bounded bounded;
  vela::base::Unbounded unbounded;
  // Each ratio over two rounds, one with each side first: the side that
  // runs first in a round often reads a few per cent slower, and single
  // rounds' ratios spread over 0.89-1.16.
  const vela::testing::PairedRatio ratio =
      vela::testing::MeasureOrderBalancedRatio(202, 2 * vela::base::kTakeEvery, bounded, unbounded);
  if (bounded.queue.dropped() != 0) {
    std::printf("the bounded queue dropped lines\n");
    return 1;
  }
  const int over = vela::testing::CheckPairedRatio("bounded queue push / std::deque push", ratio, 1.1);
  // Under ThreadSanitizer each of the bound's six counter accesses a push
  // is a call into its runtime, a plain build's a load or a store: 1.104
  // and 1.108 in a thread tree.
  if (!vela::testing::JudgesPlainLimit("the limit of 1.1", "every access of the bound's counters is instrumented"))
    return 0;
  return over;
}
