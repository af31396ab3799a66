// The per-packet calls of the end-to-end delay statistics with 50 received
// SSRCs: OnReceiveRtpTimestamp then GetEndToEndDelay, as the receive paths
// make them. Reports the median cost of one call pair ("p50_ns", from
// batches of 50 packets) and the allocations per pair, counted by the
// operator new of this binary.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <vector>

#include "sdk/base/delay/end_to_end_delay_stats.h"

namespace {
// Counts allocations from any thread of the process. Relaxed order is enough, since the value
// guards no other data.
std::atomic<int64_t> g_allocations{0};

// A zero size becomes 1, because malloc(0) may return null and that would be taken for exhausted
// memory.
void* CountedAllocation(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return CountedAllocation(size); }
void* operator new[](size_t size) { return CountedAllocation(size); }
// The nothrow forms count too, but hand malloc's null to the caller instead of throwing.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return malloc(size ? size : 1);
}
// Memory from the replaced operator new comes from malloc, so each matching delete must use free.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

constexpr int kSsrcs = 50;
constexpr int32_t kPayloadType = 96;

// 50 received video SSRCs, each with a sender report and a first packet.
std::shared_ptr<zuv::base::EndToEndDelayStats> ReadyStats() {
  using zuv::base::EndToEndDelayStats;
  auto stats = EndToEndDelayStats::Create();
  // One reading serves all three stamps, so the answer itself shows no transit or server time.
  const int64_t now = EndToEndDelayStats::NtpNowMs();
  sio::message::ptr answer = sio::object_message::create();
  answer->get_map()["clientSendTime"] = sio::int_message::create(now);
  answer->get_map()["serverReceivedTime"] = sio::int_message::create(now);
  answer->get_map()["serverSendTime"] = sio::int_message::create(now);
  stats->OnLoginResponse(answer);
  stats->UpdatePayloadTypes({{kPayloadType, {"VP8", 90000}}}, false);
  std::map<uint32_t, int32_t> kinds;
  for (int i = 0; i < kSsrcs; ++i) kinds[0x80000000u + 7919u * i] = 1;
  stats->UpdateRemoteStreamInfo("sub", kinds);
  // Report and first packet share RTP time 1000, so the timestamps the benchmark feeds, from 4000
  // on, are newer than both.
  for (const auto& [ssrc, kind] : kinds) {
    stats->OnReceivePayloadType(ssrc, kPayloadType);
    stats->OnReceiveMediaInfo(ssrc, now, 1000);
    stats->OnReceiveRtpTimestamp(ssrc, 1000);
  }
  return stats;
}

void BM_PerPacketDelayCalls(benchmark::State& state) {
  auto stats = ReadyStats();
  std::vector<uint32_t> ssrcs;
  // Must repeat the formula of ReadyStats, or the lookups would miss.
  for (int i = 0; i < kSsrcs; ++i) ssrcs.push_back(0x80000000u + 7919u * i);
  std::vector<double> batch_ns;
  // Reserved before the first count is read, so storing results does not show up as allocations.
  batch_ns.reserve(1 << 20);
  uint32_t ts = 1000;
  int64_t found = 0;
  const int64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    // 3000 ticks at 90000 Hz are about 33 ms, one frame at 30 fps. The unsigned value may wrap on
    // a very long run.
    ts += 3000;
    // Timing 50 pairs together spreads the cost of reading the clock, which could otherwise swamp
    // a single pair.
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t ssrc : ssrcs) {
      stats->OnReceiveRtpTimestamp(ssrc, ts);
      found += stats->GetEndToEndDelay(ssrc, ts).has_value();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A full vector drops further samples; growing it would allocate inside the counted span and
    // fail the run.
    if (batch_ns.size() < batch_ns.capacity()) {
      batch_ns.push_back(std::chrono::duration<double, std::nano>(elapsed).count() / kSsrcs);
    }
  }
  // Read before the counters below are filled, since inserting into them may allocate.
  const int64_t allocations = g_allocations.load() - allocations_before;
  state.SetItemsProcessed(state.iterations() * kSsrcs);
  // Each pair must yield a delay; otherwise the figures would describe an early return instead of
  // the full path.
  if (found != state.iterations() * kSsrcs) state.SkipWithError("a delay was not found");
  // Only the middle element needs its sorted place; with 4 batches that is index 2, the upper of
  // the two middle ones.
  std::nth_element(batch_ns.begin(), batch_ns.begin() + batch_ns.size() / 2, batch_ns.end());
  state.counters["p50_ns"] = batch_ns.empty() ? 0 : batch_ns[batch_ns.size() / 2];
  state.counters["allocs_per_pair"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kSsrcs);
  // A single allocation in the whole run is reported as an error, however small the average per
  // pair.
  if (allocations != 0) state.SkipWithError("the per-packet calls allocated");
}
BENCHMARK(BM_PerPacketDelayCalls);

}  // namespace

BENCHMARK_MAIN();
