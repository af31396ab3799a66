// Throughput of the consistency protector: versioned events in order and
// reordered within the hold window, and a refresh of a large picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/protector/consistency_protector.h"
#include "sdk/conference/protector/participant.h"

namespace zuv::conference {
namespace {

using zuv::base::SdkThread;
using Impl = ConferenceInfoConsistencyProtectorImpl;

void FlushQueue() {
  std::promise<void> done;
  SdkThread::PostToConsistencyProtector(RTC_FROM_HERE, [&] { done.set_value(); });
  done.get_future().wait();
}

std::shared_ptr<Impl> MakeProtector(std::shared_ptr<ConferenceInfo> info,
                                    Impl::SendMessageFunction send,
                                    std::shared_ptr<size_t> applied) {
  std::shared_ptr<Impl> protector;
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    protector = std::make_shared<Impl>(
        info, std::move(send), [applied](sio::message::ptr) { ++*applied; },
        [applied](const std::string&) { ++*applied; }, nullptr, nullptr, nullptr, nullptr, nullptr,
        vela::media::CreateNewMvxConfig());
  });
  return protector;
}

sio::message::ptr VersionData(int64_t v) {
  sio::message::ptr data = sio::object_message::create();
  data->get_map()["total_ver"] = sio::int_message::create(v);
  return data;
}

// Events 1..N; `window` > 1 shuffles each block of that many versions.
void RunEvents(benchmark::State& state, int window) {
  SdkThread::Init();
  const int kEvents = 10000;
  std::vector<int64_t> order(kEvents);
  for (int i = 0; i < kEvents; ++i) order[i] = i + 1;
  std::mt19937 random(7);
  if (window > 1) {
    for (int i = 0; i < kEvents; i += window)
      std::shuffle(order.begin() + i, order.begin() + std::min(kEvents, i + window), random);
  }
  std::vector<sio::message::ptr> data;
  for (int64_t v : order) data.push_back(VersionData(v));
  auto applied = std::make_shared<size_t>(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto info = std::make_shared<ConferenceInfo>();
    auto protector = MakeProtector(info, nullptr, applied);
    state.ResumeTiming();
    for (const auto& d : data)
      protector->ProtectForParticipantEvent2([applied] { ++*applied; }, "bench", d, {});
    FlushQueue();
    if (info->participant_version != kEvents) state.SkipWithError("events were not all applied");
    state.PauseTiming();
    protector.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  SdkThread::Uninit();
}

void BM_EventsInOrder(benchmark::State& state) {
  RunEvents(state, 1);
}
BENCHMARK(BM_EventsInOrder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventsReorderedWithin64(benchmark::State& state) {
  RunEvents(state, 64);
}
BENCHMARK(BM_EventsReorderedWithin64)->Unit(benchmark::kMillisecond)->UseRealTime();

// A refresh of N participants, every one of them changed, half of the local
// ones gone from the server.
void BM_RefreshParticipants(benchmark::State& state) {
  SdkThread::Init();
  const int n = static_cast<int>(state.range(0));
  sio::message::ptr versions = sio::object_message::create();
  sio::message::ptr entries = sio::array_message::create();
  sio::message::ptr datas = sio::array_message::create();
  for (int i = 0; i < n; ++i) {
    sio::message::ptr entry = sio::object_message::create();
    entry->get_map()["id"] = sio::string_message::create("p" + std::to_string(i));
    entry->get_map()["ver"] = sio::int_message::create(2);
    entries->get_vector().push_back(entry);
    sio::message::ptr element = sio::object_message::create();
    element->get_map()["data"] = entry;
    datas->get_vector().push_back(element);
  }
  versions->get_map()["total_ver"] = sio::int_message::create(5);
  versions->get_map()["participants"] = entries;
  sio::message::ptr data_answer = sio::object_message::create();
  data_answer->get_map()["total_ver"] = sio::int_message::create(5);
  data_answer->get_map()["participants"] = datas;
  Impl::SendMessageFunction send = [&](const std::string& name, sio::message::ptr,
                                       Impl::MessageCallback ok, Impl::FailureCallback) {
    ok(name == "query-participants-ver" ? versions : data_answer);
  };
  auto applied = std::make_shared<size_t>(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto info = std::make_shared<ConferenceInfo>();
    // Local: the odd half at version 1 and as many ids the server no longer has.
    for (int i = 0; i < n; ++i) {
      std::string id = i % 2 ? "p" + std::to_string(i) : "gone" + std::to_string(i);
      auto p = ParticipantImpl::Create(id, "r", "u", "n", 1);
      info->participants.push_back(p);
      info->participants_by_id[id] = p;
    }
    auto protector = MakeProtector(info, send, applied);
    state.ResumeTiming();
    protector->DoSync(5, 0, {}, {});
    FlushQueue();
    if (info->participant_version != 5) state.SkipWithError("refresh failed");
    state.PauseTiming();
    protector.reset();
    info.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  SdkThread::Uninit();
}
BENCHMARK(BM_RefreshParticipants)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zuv::conference

int main(int argc, char** argv) {
  // Object and version lines would dominate the timings.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
