// Request latency and throughput of the signalling client through the whole
// path: client, transaction, transport pool, socket.io transport, the
// loopback conference fixture and back with the acknowledgement.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "benchmark/benchmark.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/third_party/base64/base64.h"
#include "sdk/signal/signal_client.h"
#include "sdk/signal/transport_pool_port.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::signal {
namespace {

struct Env {
  std::unique_ptr<test::ConferenceFixture> fixture;
  std::unique_ptr<rtc::MessageThread> thread;
  std::shared_ptr<SignalClient> client;
  bool ok = false;

  Env() {
    std::string why;
    if (!test::ConferenceFixture::Available(&why)) return;
    fixture = std::make_unique<test::ConferenceFixture>();
    auto config = vela::media::CreateNewMvxConfig();
    thread = rtc::MessageThread::CreateWithSocketServer();
    thread->Start();
    thread->Invoke<void>(RTC_FROM_HERE, [&] { client = SignalClient::Create(MakeTransportPoolFactory(config), config); });
    std::string token, json = R"({"tokenId":"bench","host":")" + fixture->host() + "\"}";
    rtc::Base64::EncodeFromArray(json.data(), json.size(), &token);
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    client->Join(
        token,
        [&](sio::message::ptr) {
          std::lock_guard<std::mutex> l(m);
          done = 1;
          cv.notify_all();
        },
        [&](ExceptionPtr) {
          std::lock_guard<std::mutex> l(m);
          done = -1;
          cv.notify_all();
        });
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return done != 0; });
    ok = done == 1;
  }
  ~Env() {
    if (thread) {
      thread->Invoke<void>(RTC_FROM_HERE, [&] { client.reset(); });
      thread->Stop();
    }
  }
};

Env& Shared() {
  static Env* env = new Env();
  return *env;
}

// One request at a time: the time of a full round trip.
void BM_RequestLatency(benchmark::State& state) {
  Env& env = Shared();
  if (!env.ok) {
    state.SkipWithError("fixture or join unavailable");
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  for (auto _ : state) {
    bool answered = false;
    env.client->Send(
        "bench", nullptr,
        [&](sio::message::ptr) {
          std::lock_guard<std::mutex> l(m);
          answered = true;
          cv.notify_all();
        },
        [&](ExceptionPtr) {
          std::lock_guard<std::mutex> l(m);
          answered = true;
          cv.notify_all();
        });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return answered; });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

// `range(0)` requests in flight: requests per second.
void BM_RequestThroughput(benchmark::State& state) {
  Env& env = Shared();
  if (!env.ok) {
    state.SkipWithError("fixture or join unavailable");
    return;
  }
  const int64_t batch = state.range(0);
  std::mutex m;
  std::condition_variable cv;
  for (auto _ : state) {
    int64_t answered = 0;
    for (int64_t i = 0; i < batch; ++i) {
      env.client->Send(
          "bench", nullptr,
          [&](sio::message::ptr) {
            std::lock_guard<std::mutex> l(m);
            ++answered;
            cv.notify_all();
          },
          [&](ExceptionPtr) {
            std::lock_guard<std::mutex> l(m);
            ++answered;
            cv.notify_all();
          });
    }
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return answered == batch; });
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RequestThroughput)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zuv::signal

BENCHMARK_MAIN();
