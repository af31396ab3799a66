// Reconciling a node-map snapshot of N members against a map that knows them
// all but a tenth (a tenth of the known ones have left). The second argument
// is the log level: 3 is the link client's, with a sink that drops the lines
// (their formatting is part of the cost); 0 writes none.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "link_client/data_sync/ds_logger.h"
#include "link_client/data_sync/node_map.h"
#include "proto/dsmsg.pb.h"

namespace {

dsmsg::Message Snapshot(int first, int count) {
  dsmsg::Message m;
  m.set_type(dsmsg::TYPE_NODE_MAP_SNAPSHOT);
  auto* s = m.mutable_node_map_snapshot();
  s->set_snapshot_start(true);
  s->set_snapshot_end(true);
  for (int i = first; i < first + count; ++i) {
    auto* item = s->add_items();
    item->set_pid("participant-" + std::to_string(i));
    item->set_node_id(0x10140700000ULL + (static_cast<uint64_t>(i) << 8));
    item->set_uid("uid-" + std::to_string(i));
    item->set_user_name("name " + std::to_string(i));
  }
  return m;
}

void BM_ReconcileSnapshot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  velaRtc_ds::dsSetLogCallback([](const char*, int, const char*) {});
  velaRtc_ds::dsSetLogLevel(state.range(1));
  const dsmsg::Message known = Snapshot(0, n);            // members 0 .. n-1
  const dsmsg::Message fresh = Snapshot(n / 10, n);       // a tenth left, a tenth new
  for (auto _ : state) {
    state.PauseTiming();
    auto map = std::make_unique<velaRtc_ds::NodeMap>();
    map->setOwner(101, "room", "participant-0");
    map->handleNodeMapSnapshot(known);
    velaRtc_ds::NodeInfoMap changes;
    state.ResumeTiming();
    changes = map->handleNodeMapSnapshot(fresh);
    state.PauseTiming();
    benchmark::DoNotOptimize(changes);
    map.reset();  // freeing the tables is not part of the reconciliation
    changes.clear();
    state.ResumeTiming();
  }
  velaRtc_ds::dsSetLogCallback({});
}
BENCHMARK(BM_ReconcileSnapshot)->Args({10000, 3})->Args({20000, 3})->Args({10000, 0})->Args({20000, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
