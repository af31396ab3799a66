// The registry's SSRC lookup over a large channel: 500 users with 3 streams
// each, the SSRC found at the last stream or nowhere (the whole walk).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "sdk/base/streams/stream.h"
#include "src/publish/engine_remote_manager.h"
#include "src/publish/publish_test_fakes.h"

namespace vela::rtc {
namespace {

constexpr int kUsers = 500;
constexpr int kStreams = 3;

void Fill(EngineRemoteManager& manager) {
  for (int u = 0; u < kUsers; ++u) {
    const std::string uid = "user-" + std::to_string(u);
    EngineRemoteUser user = manager.GetOrAddRemoteUser(uid);
    user.uid = uid;
    user.online = true;
    for (int s = 0; s < kStreams; ++s) {
      EngineRemoteStreamInfo info;
      info.stream_id = uid + "-stream-" + std::to_string(s);
      info.video_type = s == 2 ? 2 : 1;
      const uint32_t ssrc = static_cast<uint32_t>(10 + (u * kStreams + s) * 2);
      info.stream = PublishTestStream::WithSsrcs(std::vector<uint32_t>{ssrc, ssrc + 1});
      user.streams[info.stream_id] = info;
    }
    manager.UpdateRemoteUser(uid, user);
  }
}

// "user-99" is the last user id in byte order; its last stream's SSRC.
void BM_FindUserIdBySsrcLast(benchmark::State& state) {
  EngineRemoteManager manager;
  Fill(manager);
  const uint32_t ssrc = static_cast<uint32_t>(10 + (99 * kStreams + 2) * 2 + 1);
  if (manager.FindUserIdBySsrc(ssrc) != "user-99")
    state.SkipWithError("lookup found the wrong user");
  for (auto _ : state)
    benchmark::DoNotOptimize(manager.FindUserIdBySsrc(ssrc));
}
BENCHMARK(BM_FindUserIdBySsrcLast)->Unit(benchmark::kMicrosecond);

void BM_FindUserIdBySsrcMiss(benchmark::State& state) {
  EngineRemoteManager manager;
  Fill(manager);
  if (!manager.FindUserIdBySsrc(1).empty())
    state.SkipWithError("lookup found a user for an unknown SSRC");
  for (auto _ : state)
    benchmark::DoNotOptimize(manager.FindUserIdBySsrc(1));
}
BENCHMARK(BM_FindUserIdBySsrcMiss)->Unit(benchmark::kMicrosecond);

// One whole-record read of a user with 3 streams.
void BM_GetRemoteUser(benchmark::State& state) {
  EngineRemoteManager manager;
  Fill(manager);
  for (auto _ : state)
    benchmark::DoNotOptimize(manager.GetRemoteUser("user-250"));
}
BENCHMARK(BM_GetRemoteUser)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vela::rtc

BENCHMARK_MAIN();
