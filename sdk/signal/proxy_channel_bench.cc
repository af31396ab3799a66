// Proxy relay against a direct loopback connection, same run: bulk
// throughput (proxy at least 70 % of direct) and the round trip of 1 KiB
// through an echo (proxy p50 at most 0.5 ms above direct; p99 printed).
// Exits 1 when either limit is missed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/signal/proxy_channel_test_peer.h"
#include "sdk/signal/proxy_listen_server.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/usable_cores.h"

namespace zuv::signal {
namespace {

using testing::ConnectLoopback;
using testing::OutsidePeer;

constexpr size_t kBulkBytes = 32 << 20;
constexpr size_t kWriteSize = 256 << 10;
constexpr size_t kRoundTripBytes = 1024;

// The peers, the proxy and one connection of each kind, made once.
class Rig {
 public:
  Rig() : sink_(Discard()), echo_({}) {
    thread_ = rtc::MessageThread::CreateWithSocketServer();
    thread_->Start();
    thread_->Invoke<void>(RTC_FROM_HERE, [this] { server_ = std::make_unique<ProxyListenServer>("127.0.0.1", 0, 0); });
    bulk_[0] = ConnectLoopback(sink_.port());
    bulk_[1] = Through(sink_);
    echo_fd_[0] = ConnectLoopback(echo_.port());
    echo_fd_[1] = Through(echo_);
  }
  ~Rig() {
    for (int fd : {bulk_[0], bulk_[1], echo_fd_[0], echo_fd_[1]}) close(fd);
    thread_->Invoke<void>(RTC_FROM_HERE, [this] { server_.reset(); });
    thread_->Stop();
  }
  bool ok() const { return bulk_[0] >= 0 && bulk_[1] >= 0 && echo_fd_[0] >= 0 && echo_fd_[1] >= 0; }
  int bulk(int proxied) const { return bulk_[proxied]; }
  int echo(int proxied) const { return echo_fd_[proxied]; }
  const OutsidePeer& sink() const { return sink_; }

 private:
  static OutsidePeer::Options Discard() {
    OutsidePeer::Options o;
    o.mode = OutsidePeer::Mode::kDiscard;
    return o;
  }
  int Through(const OutsidePeer& peer) {
    rtc::SocketAddress listen;
    thread_->Invoke<void>(RTC_FROM_HERE, [&] {
      ProxyConnectRequest r;
      r.ips = {rtc::IPAddress(INADDR_LOOPBACK)};
      r.proxy_uri = "tcp://127.0.0.1:" + std::to_string(peer.port());
      r.transport_id = "bench";
      server_->AddProxyConnectRequest(r);
      listen = server_->ListenAddress();
    });
    return ConnectLoopback(listen.port());
  }

  OutsidePeer sink_;
  OutsidePeer echo_;
  std::unique_ptr<rtc::MessageThread> thread_;
  std::unique_ptr<ProxyListenServer> server_;
  int bulk_[2] = {-1, -1};
  int echo_fd_[2] = {-1, -1};
};

Rig* g_rig = nullptr;
std::vector<double> g_round_trip_ms[2];

// Arg 0: direct, 1: through the proxy.
void BM_Throughput(benchmark::State& state) {
  const int fd = g_rig->bulk(static_cast<int>(state.range(0)));
  const std::string chunk(kWriteSize, 'b');
  for (auto _ : state) {
    const uint64_t target = g_rig->sink().received() + kBulkBytes;
    for (size_t sent = 0; sent < kBulkBytes; sent += chunk.size()) {
      if (!testing::WriteAll(fd, chunk.data(), chunk.size())) {
        state.SkipWithError("write failed");
        return;
      }
    }
    while (g_rig->sink().received() < target) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Iterations(8)->Repetitions(9)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RoundTrip1KiB(benchmark::State& state) {
  const int proxied = static_cast<int>(state.range(0));
  const int fd = g_rig->echo(proxied);
  const std::string message(kRoundTripBytes, 'r');
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!testing::WriteAll(fd, message.data(), message.size()) ||
        testing::ReadUpTo(fd, message.size()).size() != message.size()) {
      state.SkipWithError("echo failed");
      return;
    }
    g_round_trip_ms[proxied].push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_RoundTrip1KiB)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace
}  // namespace zuv::signal

int main(int argc, char** argv) {
  using namespace zuv::signal;
  // The relay logs every read; the bench measures the relay, not the sink.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  // Repetitions of the direct and the proxied runs interleaved, so a burst of
  // load from other processes does not fall on one side only.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Rig rig;
  if (!rig.ok()) {
    std::fprintf(stderr, "rig failed\n");
    return 1;
  }
  g_rig = &rig;
  vela::testing::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  int status =
      recorder.CheckRatio("BM_Throughput/1", "BM_Throughput/0", "proxy time over direct for bulk data", 1.0 / 0.7);
  // The relay needs a core of its own beside the sender and the receiver:
  // with fewer the comparison measures the scheduler, so it is only printed.
  if (status != 0 && vela::testing::UsableCores() < 3) {
    std::printf("fewer than 3 cores: the bulk limit is not enforced\n");
    status = 0;
  }
  const double direct50 = Percentile(g_round_trip_ms[0], 0.5), proxy50 = Percentile(g_round_trip_ms[1], 0.5);
  std::printf(
      "1 KiB round trip p50 direct %.3f ms, proxy %.3f ms (limit +0.5 "
      "ms); p99 direct %.3f ms, proxy %.3f ms\n",
      direct50, proxy50, Percentile(g_round_trip_ms[0], 0.99), Percentile(g_round_trip_ms[1], 0.99));
  if (!g_round_trip_ms[0].empty() && !g_round_trip_ms[1].empty() && proxy50 > direct50 + 0.5) status = 1;
  g_rig = nullptr;
  benchmark::Shutdown();
  return status;
}
