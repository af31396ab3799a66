// Figures of the signalling transports against the real socket.io server:
// emit-plus-acknowledgement round trips per second with 1 kB and 20 kB
// payloads, and the time the pool takes to drain 1000 cached messages once a
// transport is available.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/signal/signal_test_util.h"
#include "sdk/signal/socketio_transport.h"
#include "sdk/signal/transport_pool.h"
#include "sio_client/sio_test_server.h"

namespace zuv::signal {
namespace {

sio::test::SioServer* Server() {
  static sio::test::SioServer* server = [] {
    std::string why;
    if (!sio::test::SioServer::Available(&why)) return static_cast<sio::test::SioServer*>(nullptr);
    auto* s = new sio::test::SioServer(sio::test::SioServer::Options());
    s->Command(R"({"cmd":"ack_rule","name":"bench","args":["ok",{"r":1},"$tid"]})");
    s->Command(R"({"cmd":"ack_rule","name":"login","args":["ok",{},"$tid"]})");
    return s;
  }();
  return server;
}

class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return n_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int n_ = 0;
};

void BM_EmitAckRoundTrip(benchmark::State& state) {
  auto* server = Server();
  if (!server) {
    state.SkipWithError("socket.io server not available");
    return;
  }
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  test::OwnerThread owner;
  auto config = vela::media::CreateNewMvxConfig();
  auto transport = owner.Run([&] { return SocketIOTransport::Create(config, {0, 2000}); });
  Counter connected;
  owner.Run([&] {
    return transport->Connect(server->url(), NetInterfaceInfo(), [&] { connected.Add(); }, [](ExceptionPtr) {});
  });
  if (!connected.WaitFor(1, 10000)) {
    state.SkipWithError("connect failed");
    return;
  }
  auto data = sio::object_message::create();
  data->get_map()["blob"] = sio::string_message::create(std::string(static_cast<size_t>(state.range(0)), 'x'));
  int n = 0;
  Counter acks;
  for (auto _ : state) {
    ++n;
    SignalMessage m{"b" + std::to_string(n), "bench", WrapArgsWithTraceId({data}, "trace")};
    owner.Run([&] { return transport->Send(m, [&](const SignalMessage&) { acks.Add(); }); });
    if (!acks.WaitFor(n, 5000)) {
      state.SkipWithError("acknowledgement missing");
      break;
    }
  }
  state.SetItemsProcessed(n);
  owner.Run([&] { transport.reset(); });
}
BENCHMARK(BM_EmitAckRoundTrip)->Arg(1024)->Arg(20 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PoolDrain1000Cached(benchmark::State& state) {
  auto* server = Server();
  if (!server) {
    state.SkipWithError("socket.io server not available");
    return;
  }
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  for (auto _ : state) {
    state.PauseTiming();
    test::OwnerThread owner;
    auto config = vela::media::CreateNewMvxConfig();
    auto options = TransportPool::OptionsFromConfig(config);
    options.signal.disable_transport_pool_send_list = false;
    Counter acks;
    auto pool = owner.Run([&] {
      return TransportPool::Create(options, std::make_shared<SocketIOTransportFactory>(), nullptr, nullptr, nullptr,
                                   config);
    });
    for (int i = 0; i < 1000; ++i)
      pool->Send(SignalMessage{"c" + std::to_string(i), "bench", {}}, [&](const SignalMessage&) { acks.Add(); }, "");
    class Added : public TransportPoolListener {
     public:
      void OnTransportAdded(const std::string& id, const std::string&) override {
        this->id = id;
        up.Add();
      }
      void OnTransportRemoved(const std::string&, const std::string&) override {}
      void OnReceiveAckOrEvent(const std::string&, const std::string&, const std::string&) override {}
      std::string id;
      Counter up;
    };
    auto listener = std::make_shared<Added>();
    pool->AddListener(listener);
    pool->Connect({server->url()}, NetInterfaceInfo());
    if (!listener->up.WaitFor(1, 10000)) {
      state.SkipWithError("connect failed");
      break;
    }
    state.ResumeTiming();
    // The login acknowledgement makes the transport available; the cache drains.
    pool->Send(SignalMessage{"login", "login", {}}, [&](const SignalMessage&) { acks.Add(); }, listener->id);
    if (!acks.WaitFor(1001, 20000)) {
      state.SkipWithError("drain incomplete");
      break;
    }
    state.PauseTiming();
    owner.Run([&] { pool.reset(); });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PoolDrain1000Cached)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuv::signal

BENCHMARK_MAIN();
