// What the client's benches against the loopback store share: a client with
// the store's long-term key over clear HTTP, timing, child processes (curl)
// that must all succeed, and rounds registered in pairs.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "object_storage/yorb_client.h"
#include "testing/common/child_process.h"
#include "testing/object_store/object_store_fixture.h"

namespace NimbusCloud::YORB::bench {

inline std::unique_ptr<YorbClient> StoreClient(const vela::testing::ObjectStoreServer& store) {
  ClientConfiguration config;
  return std::make_unique<YorbClient>(store.http_endpoint(), store.long_term().id, store.long_term().secret,
                                      config);
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Waits for every child; true when each exited with 0.
inline bool WaitAll(const std::vector<pid_t>& pids) {
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

inline bool RunChild(const std::vector<std::string>& args) {
  pid_t pid = -1;
  if (!vela::testing::SpawnChild(args, {}, &pid)) return false;
  return WaitAll({pid});
}

using Bench = void (*)(benchmark::State&);

// Each pair's two sides run `rounds` times side by side, the pair's order
// turning each round, so that both meet the same load from the rest of the
// machine; each side's fastest round counts.
inline void RegisterPairedRounds(const std::pair<const char*, Bench> (&pairs)[2][2], int rounds) {
  for (const auto& pair : pairs) {
    for (int round = 0; round < rounds; ++round) {
      for (int side = 0; side < 2; ++side) {
        const auto& [name, fn] = pair[(side + round) % 2];
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace NimbusCloud::YORB::bench
