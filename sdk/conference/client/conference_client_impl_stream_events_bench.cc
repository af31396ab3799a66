// Stream events through the conference client's handlers: each round adds a
// stream, updates its video status and removes it (three server events with
// rising timestamps), with a consistency protector that runs every task at
// once, and waits until the SDK thread and the application queue are idle.
// The figure is events per second; the target is at least 10k.
#include <benchmark/benchmark.h>

#include <future>
#include <string>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_quiet_fakes.h"

namespace zuv::conference {
namespace {

using test::AnsweringChannel;
using test::NullStatistics;

using zuv::base::SdkThread;
using Node = sio::message::ptr;

Node Str(const std::string& s) {
  return sio::string_message::create(s);
}
Node Int(int64_t v) {
  return sio::int_message::create(v);
}
Node Object(std::initializer_list<std::pair<const char*, Node>> members) {
  Node o = sio::object_message::create();
  for (const auto& [k, v] : members) o->get_map()[k] = v;
  return o;
}

Node StreamRecord(const std::string& id, const std::string& owner) {
  return Object({{"id", Str(id)},
                 {"type", Str("forward")},
                 {"info", Object({{"owner", Str(owner)}})},
                 {"media", Object({{"audio", Object({{"status", Str("active")},
                                                       {"source", Str("mic")},
                                                       {"format", Object({{"codec", Str("opus")}})}})},
                                   {"video", Object({{"status", Str("active")},
                                                     {"source", Str("camera")},
                                                     {"format", Object({{"codec", Str("vp8")}})}})}})}});
}

// Runs every event task at once (its work is posted to the SDK thread).
class PassThroughProtector : public ConferenceInfoConsistencyProtector {
 public:
  void DoSync(int64_t, int64_t, const Ids&, const Ids&) override {}
  void DoSyncData(int32_t, int64_t, const std::string&, bool, bool) override {}
  void DoSyncDataByIds(int32_t, const std::map<std::string, int64_t>&, bool, bool) override {}
  void ProtectForParticipantEvent(Callback c, const std::string&, sio::message::ptr, const Ids&) override { c(); }
  void ProtectForStreamEvent(Callback c, const std::string&, sio::message::ptr, const Ids&, Callback) override {
    c();
  }
  void ProtectForParticipantEvent2(Callback c, const std::string&, sio::message::ptr, const Ids&) override { c(); }
  void ProtectForStreamEvent2(Callback c, const std::string&, sio::message::ptr, const Ids&, Callback) override {
    c();
  }
  void Stop() override {}
};

// Waits until what was queued on the SDK thread, then on the app queue, ran.
void Drain() {
  for (int round = 0; round < 2; ++round) {
    std::promise<void> sdk;
    SdkThread::Post(RTC_FROM_HERE, [&sdk] { sdk.set_value(); });
    sdk.get_future().wait();
    std::promise<void> app;
    SdkThread::Post2App("drain", [&app] { app.set_value(); });
    app.get_future().wait();
  }
}

void BM_StreamEventsThroughHandlers(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  SdkThread::Init();
  ConferenceClientServices services;
  services.make_statistics = [](const MvxConfigPtr&) { return std::make_shared<NullStatistics>(); };
  const Node answer =
      Object({{"id", Str("me")}, {"user", Str("u")}, {"role", Str("r")}, {"room", Object({{"id", Str("room")}})}});
  services.make_signaling_channel = [answer](bool, const auto&, bool, const auto&) {
    return std::make_shared<AnsweringChannel>(answer);
  };
  services.make_consistency_protector = [](ConsistencyProtectorArgs) {
    return std::make_shared<PassThroughProtector>();
  };
  services.make_remote_stream = [](const RemoteStreamParams& p) { return std::make_shared<test::QuietRemoteStream>(p, 0, std::make_pair(1, 1), true); };
  services.operation_timeout_ms = 600000;
  auto client = ConferenceClientImpl::CreateWithServices({}, nullptr, vela::media::CreateNewMvxConfig(), nullptr,
                                                         services);
  client->Join("dG9rZW4=", "{}", nullptr, nullptr);
  Drain();

  int64_t ts = 0;
  int64_t events = 0;
  for (auto _ : state) {
    SdkThread::Invoke(RTC_FROM_HERE, [&] {
      for (int i = 0; i < rounds; ++i) {
        const std::string id = "stream-" + std::to_string(i);
        client->OnStreamAdded(Object({{"data", StreamRecord(id, "p" + std::to_string(i % 50))}, {"ts", Int(++ts)}}));
        client->OnStreamUpdated(Object(
            {{"id", Str(id)},
             {"ts", Int(++ts)},
             {"data", Object({{"field", Str("video.status")}, {"value", Str(i % 2 ? "active" : "inactive")}})}}));
        client->OnStreamRemoved(Object({{"id", Str(id)}, {"ts", Int(++ts)}}));
      }
    });
    Drain();
    events += 3 * rounds;
  }
  state.SetItemsProcessed(events);
  client->DestroyClient();
  client.reset();
  SdkThread::Uninit();
}
// The events run on the SDK thread and the app queue: wall time is what counts.
BENCHMARK(BM_StreamEventsThroughHandlers)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zuv::conference

int main(int argc, char** argv) {
  // Benchmarks measure the work, not the log output.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
