// Reconciling a node-map snapshot of N members against a map that knows them
// all but a tenth (a tenth of the known ones have left), as one message or
// in fragments of 1,000 items. As in a running client, the map is cold (the
// caches are flushed after it is built) and the snapshot hot (parsed from
// its bytes just before, as the switcher parses an envelope and hands it
// on); a warm map would favour the smaller size, whose map and snapshot
// stay in the cache together. The log level is 3, the link client's, with a
// sink that drops the lines (their formatting is part of the cost), or 0.
//
// Before the benchmarks, a paired check: 10,000 and 20,000 members are
// reconciled alternately in the same run, and the program fails when, at the
// link client's log level (3), the median 10,000-member time is above 20 ms
// or the median of the paired 20,000/10,000 ratios is above 2.5. Pairing and
// the median keep a loaded machine from failing the ratio: a slow moment
// slows both sides of a pair. The same figures without logging are shown,
// not checked: there the reconciliation is little more than reading the
// snapshot, and the larger one's share of a busy machine's cache decides.
// Under a sanitizer the 20 ms is printed, not judged (it bounds our code's
// own time, which the sanitizer multiplies); the ratio, ours over ours, is.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "link_client/data_sync/ds_logger.h"
#include "link_client/data_sync/node_map.h"
#include "proto/dsmsg.pb.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace {

// Members first .. first + count - 1, in `fragments` messages.
std::vector<dsmsg::Message> Snapshot(int first, int count, int fragments) {
  std::vector<dsmsg::Message> out(static_cast<size_t>(fragments));
  for (int f = 0; f < fragments; ++f) {
    dsmsg::Message& m = out[static_cast<size_t>(f)];
    m.set_version(1);
    m.set_type(dsmsg::TYPE_NODE_MAP_SNAPSHOT);
    auto* s = m.mutable_node_map_snapshot();
    s->set_snapshot_start(f == 0);
    s->set_snapshot_end(f == fragments - 1);
    const int begin = first + count * f / fragments;
    const int end = first + count * (f + 1) / fragments;
    for (int i = begin; i < end; ++i) {
      auto* item = s->add_items();
      item->set_pid("participant-" + std::to_string(i));
      item->set_node_id(0x10140700000ULL + (static_cast<uint64_t>(i) << 8));
      item->set_uid("uid-" + std::to_string(i));
      item->set_user_name("name " + std::to_string(i));
    }
  }
  return out;
}

struct Case {
  int members = 0;
  std::vector<dsmsg::Message> known;  // members 0 .. n-1
  std::vector<std::string> wire;      // a tenth left, a tenth new

  Case(int n, int fragments) : members(n), known(Snapshot(0, n, 1)) {
    for (const auto& m : Snapshot(n / 10, n, fragments)) wire.push_back(m.SerializeAsString());
  }

  std::unique_ptr<velaRtc_ds::NodeMap> KnownMap() const {
    auto map = std::make_unique<velaRtc_ds::NodeMap>();
    map->setOwner(101, "room", "participant-0");
    map->handleNodeMapSnapshot(known[0]);
    return map;
  }
  // The snapshot as the switcher hands it over: just parsed from the wire.
  std::vector<dsmsg::Message> Received() const {
    std::vector<dsmsg::Message> out(wire.size());
    for (size_t i = 0; i < wire.size(); ++i) out[i].ParseFromString(wire[i]);
    return out;
  }
  static velaRtc_ds::NodeInfoMap Reconcile(velaRtc_ds::NodeMap& map, const std::vector<dsmsg::Message>& fresh) {
    velaRtc_ds::NodeInfoMap changes;
    for (const auto& m : fresh) changes = map.handleNodeMapSnapshot(m);
    return changes;
  }
};

void SilentSink(int level) {
  velaRtc_ds::dsSetLogCallback([](const char*, int, const char*) {});
  velaRtc_ds::dsSetLogLevel(level);
}

// Reads more memory than the caches hold, so the map is as cold as between
// two snapshots of a running client, whatever was reconciled before.
void EvictCaches() {
  static std::vector<uint64_t> junk(size_t{64} << 20 >> 3, 1);
  uint64_t sum = 0;
  for (size_t i = 0; i < junk.size(); i += 8) sum += junk[i];
  benchmark::DoNotOptimize(sum);
}

// One reconciliation, in seconds of this thread's CPU time (what other
// processes take is not counted); negative when its result is not the
// expected tenth joined and tenth left (own pid 0 is among the leaves,
// unreported).
double TimedSeconds(const Case& c) {
  auto map = c.KnownMap();
  EvictCaches();
  const auto fresh = c.Received();
  const double start = vela::testing::ThreadCpuSeconds();
  velaRtc_ds::NodeInfoMap changes = Case::Reconcile(*map, fresh);
  const double seconds = vela::testing::ThreadCpuSeconds() - start;
  const size_t expected = static_cast<size_t>(2 * (c.members / 10) - 1);
  const bool right = changes.size() == expected && map->size() == static_cast<size_t>(c.members) + 1;
  map.reset();  // freeing the tables is not part of the reconciliation
  return right ? seconds : -1;
}

constexpr double kMaxSmallMs = 20.0;
constexpr double kMaxRatio = 2.5;
// Each round is one reconciliation of each size, a few milliseconds, and a
// busy machine's phases last seconds: with 21 rounds the median followed
// the phase it fell in (2.11-2.69 in 21 loaded runs), with 81 it spans
// several (2.26-2.41 in 16).
constexpr int kRounds = 81;

bool CheckScaling(const Case& small, const Case& large, int level, bool checked) {
  SilentSink(level);
  TimedSeconds(small);  // warm-up: the allocator's arenas and the code
  TimedSeconds(large);
  std::vector<double> smalls, larges;
  for (int r = 0; r < kRounds; ++r) {
    // Alternate which size goes first, so neither always follows the other.
    double s, l;
    if (r % 2 == 0) {
      s = TimedSeconds(small);
      l = TimedSeconds(large);
    } else {
      l = TimedSeconds(large);
      s = TimedSeconds(small);
    }
    if (s <= 0 || l <= 0) {
      fprintf(stderr, "snapshot scaling, level %d: wrong reconciliation result\n", level);
      return false;
    }
    smalls.push_back(s);
    larges.push_back(l);
  }
  velaRtc_ds::dsSetLogCallback({});
  const vela::testing::PairedRatio r = vela::testing::SummarizePairs(larges, smalls, 1);
  const double smallMs = r.denominator * 1e3;
  const std::string label = "snapshot scaling, level " + std::to_string(level) + ", " +
                            std::to_string(large.members) + " over " + std::to_string(small.members) +
                            " members" + (checked ? "" : " (shown, not checked)");
  const bool ratioOk = vela::testing::CheckPairedRatio(label.c_str(), r, kMaxRatio) == 0;
  printf("snapshot scaling, level %d, %d members: %.3f ms (limit %.0f ms)\n", level, small.members, smallMs,
         kMaxSmallMs);
  const bool timeJudged =
      checked && vela::testing::JudgesPlainLimit("the 20 ms limit", "it bounds our code's own time, which the "
                                                                    "sanitizer multiplies");
  fflush(stdout);
  return !checked || (ratioOk && (smallMs <= kMaxSmallMs || !timeJudged));
}

const Case& CaseFor(int members, int fragments) {
  static const Case* cases[2][2] = {};
  const Case*& c = cases[members == 20000][fragments > 1];
  if (!c) c = new Case(members, fragments);
  return *c;
}

// Args: members, log level, fragments of 1,000 items (0: one message).
void BM_ReconcileSnapshot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int fragments = state.range(2) ? n / 1000 : 1;
  const Case& c = CaseFor(n, fragments);
  SilentSink(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    auto map = c.KnownMap();
    EvictCaches();
    auto fresh = c.Received();
    state.ResumeTiming();
    auto changes = Case::Reconcile(*map, fresh);
    state.PauseTiming();
    benchmark::DoNotOptimize(changes);
    // Freeing the map, the snapshot and the report is not timed.
    map.reset();
    fresh.clear();
    changes.clear();
    state.ResumeTiming();
  }
  velaRtc_ds::dsSetLogCallback({});
}
BENCHMARK(BM_ReconcileSnapshot)
    ->ArgsProduct({{10000, 20000}, {3, 0}, {0, 1}})
    ->ArgNames({"members", "level", "fragments"})
    ->Iterations(30)  // each needs a map built and the caches flushed
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bool ok = true;
  ok = CheckScaling(CaseFor(10000, 1), CaseFor(20000, 1), 3, true) && ok;
  ok = CheckScaling(CaseFor(10000, 1), CaseFor(20000, 1), 0, false) && ok;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
