// Engine benchmarks: Create+Destroy of the real engine, and the registry
// lookups by participant id and by SSRC with 200 remote users.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_test_fakes.h"

namespace vela::rtc {
namespace {

void BM_CreateDestroy(benchmark::State& state) {
  if (!GetEngineCoreFactory())
    SetEngineCoreFactory([](const char* extras) -> std::shared_ptr<EngineCore> { return RtcEngineImpl::Create(extras); });
  for (auto _ : state) {
    RtcEngine* engine = RtcEngine::Create(nullptr);
    if (!engine) {
      state.SkipWithError("no engine");
      break;
    }
    RtcEngine::Destroy(engine);
  }
}
BENCHMARK(BM_CreateDestroy)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 users with one camera stream each (audio SSRC 1000 + i, video 5000 + i).
void Fill(EngineRemoteManager& manager) {
  for (int i = 0; i < 200; ++i) {
    std::string uid = "user-" + std::to_string(1000 + i);
    EngineRemoteUser user = manager.GetOrAddRemoteUser(uid);
    user.uid = uid;
    user.participant_id = "pid-" + std::to_string(i);
    user.online = true;
    auto stream = std::make_shared<FakeRemoteStream>("s-" + std::to_string(i), user.participant_id, 1, 1);
    stream->SetSsrcs({static_cast<uint32_t>(1000 + i)}, {static_cast<uint32_t>(5000 + i)});
    EngineRemoteStreamInfo info;
    info.stream_id = stream->Id();
    info.stream = stream;
    user.streams[info.stream_id] = info;
    manager.UpdateRemoteUser(uid, user);
  }
}

void BM_GetRemoteUserByParticipantId(benchmark::State& state) {
  EngineRemoteManager manager;
  Fill(manager);
  int i = 0;
  for (auto _ : state) {
    EngineRemoteUser user = manager.GetRemoteUserByParticipantId("pid-" + std::to_string(i));
    benchmark::DoNotOptimize(user);
    i = (i + 37) % 200;
  }
}
BENCHMARK(BM_GetRemoteUserByParticipantId);

void BM_FindUserIdBySsrc(benchmark::State& state) {
  EngineRemoteManager manager;
  Fill(manager);
  int i = 0;
  for (auto _ : state) {
    std::string uid = manager.FindUserIdBySsrc(static_cast<uint32_t>(1000 + i));
    benchmark::DoNotOptimize(uid);
    i = (i + 37) % 200;
  }
}
BENCHMARK(BM_FindUserIdBySsrc);

}  // namespace
}  // namespace vela::rtc

BENCHMARK_MAIN();
