// Connection-layer transports on loopback: bulk throughput (100 MB sent and
// echoed back) and connect time (handshake until onConnected, median of 100)
// for QUIC, WSS and WS.
//
//   mvx_connection_bench                       # full figures
//   mvx_connection_bench --mvx_quick           # 4 MB / 10 connects (smoke run)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mvx_common/connection.h"
#include "mvx_common/quic_client.h"
#include "mvx_common/worker.h"
#include "quic/tls/boringssl_loader.h"
#include "testing/quic_server/quic_test_server.h"
#include "testing/test_pki/test_pki.h"
#include "testing/ws_server/ws_test_server.h"

namespace mvx_common {
namespace {

using Clock = std::chrono::steady_clock;

bool g_quick = false;
// The quick size is 4 * 2^20 = 4194304 bytes, which is below the 8 MiB window of BM_Throughput, so
// a quick run never pauses for the echo between pieces. The full size is decimal, 100000000 bytes.
size_t totalBytes() { return g_quick ? (4u << 20) : 100u * 1000 * 1000; }
int connectCount() { return g_quick ? 10 : 100; }

// The values serve as benchmark arguments and as indexes into kNames, so the enum, the names and
// the DenseRange bounds at the end have to change together.
enum Transport { kQuicT = 0, kWssT = 1, kWsT = 2 };
const char* const kNames[] = {"quic", "wss", "ws"};

// Counts what arrives and wakes the sender.
class Sink : public IConnectionHandler {
 public:
  void onConnected(IConnection&) override { signal([&] { connected_ = true; }); }
  void onData(IConnection&, const uint8_t*, size_t size) override { signal([&] { received_ += size; }); }
  void onClosed(IConnection&, CloseReason) override { signal([&] { ended_ = true; }); }
  void onConnectFailed(IConnection&, ConnectFailure) override { signal([&] { ended_ = true; }); }

  // True once onConnected has arrived, even if the connection ended since. An end before that
  // wakes the wait early and gives false, so a refused connect does not cost the full 10 seconds.
  bool waitConnected() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return connected_ || ended_; });
    return connected_;
  }
  // Waits until at least `bytes` came back; false on an end or after 60 s.
  bool waitReceived(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait also stops on an end, so the count is compared again: bytes that all arrived before
    // the end still give true, while an end with too few gives false.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return received_ >= bytes || ended_; }) &&
           received_ >= bytes;
  }
  bool waitEnded() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
  }

 private:
  // Changes the state under the lock, so a waiter cannot miss the change between testing its
  // condition and going to sleep. The notify comes after the unlock, so that a woken waiter does
  // not run straight into a held mutex.
  template <typename F>
  void signal(F&& f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false, ended_ = false;
  uint64_t received_ = 0;
};

// One transport's server and client on loopback IPv4.
struct Setup {
  explicit Setup(Transport t) : transport(t) {
#ifdef VELA_QUIC_TLS_SHIM_PATH
    zqc_bssl_set_library_path(VELA_QUIC_TLS_SHIM_PATH);
#endif
    vela::testing::TestPki& pki = vela::testing::SharedServerPki();
    worker = std::make_shared<WorkerThread>("mvx-bench");
    worker->start();
    if (t == kQuicT) {
      vela::testing::QuicTestServer::Options so;
      so.cert_file = pki.dir() + "/server.pem";
      so.key_file = pki.dir() + "/server.key";
      quic = vela::testing::QuicTestServer::Start(so);
      QuicClientOptions co;
      co.ca_file = pki.ca_file();
      client = createQuicClient(worker, co);
      port = quic ? quic->port() : 0;
    } else {
      vela::testing::WsTestServer::Options so;
      so.tls = t == kWssT;
      so.cert_file = pki.dir() + "/server.pem";
      so.key_file = pki.dir() + "/server.key";
      ws = vela::testing::WsTestServer::Start(so);
      WebSocketClientOptions co;
      co.ca_file = pki.ca_file();
      client = createWebSocketClient(worker, co);
      port = ws ? ws->port() : 0;
    }
  }
  ~Setup() {
    // The client goes first, since its callbacks run on the worker and it must not outlive it; the
    // worker stops last, when neither client nor server is left.
    client.reset();
    quic.reset();
    ws.reset();
    worker->stop();
  }
  bool ok() const { return client && port; }
  ConnectOptions options() const {
    ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    // Only plain WebSocket turns this off. QUIC uses TLS whatever the value.
    o.secure = transport != kWsT;
    o.path = "/echo";
    return o;
  }

  Transport transport;
  std::shared_ptr<WorkerThread> worker;
  std::unique_ptr<vela::testing::QuicTestServer> quic;
  std::unique_ptr<vela::testing::WsTestServer> ws;
  std::unique_ptr<IClient> client;
  uint16_t port = 0;
};

// A failed case makes the run exit non-zero, so the short CTest run catches it.
bool g_failed = false;
// Callers return right after this, because SkipWithError only marks the state and does not leave
// the benchmark function.
void Fail(benchmark::State& state, const char* why) {
  g_failed = true;
  state.SkipWithError(why);
}

// Sends totalBytes() in 64 KiB pieces, at most 8 MiB ahead of the echo, and
// waits for the last echoed byte.
void BM_Throughput(benchmark::State& state) {
  const Transport t = static_cast<Transport>(state.range(0));
  Setup setup(t);
  if (!setup.ok()) {
    Fail(state, "server or client did not start");
    return;
  }
  const size_t total = totalBytes();
  const size_t chunk = 64 * 1024, window = 8u << 20;
  std::string piece(chunk, '\0');
  // The pattern repeats every 256 bytes. The sink counts the echoed bytes and does not compare
  // them with this pattern.
  for (size_t i = 0; i < chunk; ++i) piece[i] = char(i * 31);
  for (auto _ : state) {
    // The connection holds its handler weakly, so this reference has to live until the last wait
    // is over; without it no callback would arrive.
    auto sink = std::make_shared<Sink>();
    auto conn = setup.client->createConnection(setup.options(), sink);
    conn->connect();
    if (!sink->waitConnected()) {
      Fail(state, "no connection");
      return;
    }
    // The clock starts once the connection is up and is read again before close(), so neither
    // handshake nor shutdown enters the throughput.
    const auto t0 = Clock::now();
    size_t sent = 0;
    while (sent < total) {
      // Makes room for one more piece. At sent = 8388608 it waits until 65536 bytes are back, so
      // after the next send again at most 8 MiB are outstanding. An end or a time-out leaves the
      // loop with sent below total, which fails the case below.
      if (sent >= window && !sink->waitReceived(sent - window + chunk)) break;
      // The last piece may be short: 100000000 bytes make 1525 full pieces and one of 57600 bytes.
      const size_t n = std::min(chunk, total - sent);
      if (conn->send(piece.data(), n) != kConnOk) break;
      sent += n;
    }
    const bool all = sent == total && sink->waitReceived(total);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    conn->close();
    sink->waitEnded();
    if (!all) {
      Fail(state, "the echo did not come back whole");
      return;
    }
    state.SetIterationTime(seconds);
    // Counts the payload once although it travels both ways: 100000000 bytes echoed in 0.5 s give
    // 200 MB/s.
    state.counters["MB_per_s"] = double(total) / 1e6 / seconds;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
  state.SetLabel(kNames[t]);
}

// Connect time from connect() to onConnected, over connectCount() fresh
// connections of one client (QUIC resumes its session after the first).
void BM_ConnectTime(benchmark::State& state) {
  const Transport t = static_cast<Transport>(state.range(0));
  Setup setup(t);
  if (!setup.ok()) {
    Fail(state, "server or client did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < connectCount(); ++i) {
      auto sink = std::make_shared<Sink>();
      auto conn = setup.client->createConnection(setup.options(), sink);
      const auto t0 = Clock::now();
      conn->connect();
      // The measured time includes the hop through the worker thread and the wake-up of this one,
      // besides the handshake itself.
      if (!sink->waitConnected()) {
        Fail(state, "no connection");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      conn->close();
      // Waiting for onClosed, outside the measured time, keeps the end of this connection from
      // overlapping the next connect.
      sink->waitEnded();
    }
    std::sort(ms.begin(), ms.end());
    // An even count averages the two middle values: with 100 samples ms[49] and ms[50], with 10
    // samples ms[4] and ms[5].
    const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    state.counters["median_ms"] = median;
    // Index 90 of 100 samples; with the 10 of a quick run it is index 9, the slowest connect.
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    // Reports the median as the time of the iteration, in seconds as the library expects, and not
    // the sum over all connects.
    state.SetIterationTime(median / 1000);
  }
  state.SetLabel(kNames[t]);
}

// One iteration is already a whole transfer or a whole series of connects, so the library must not
// repeat it to gain precision. Manual time makes it use the values given to SetIterationTime.
BENCHMARK(BM_Throughput)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectTime)->DenseRange(0, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mvx_common

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Taken out of the arguments handed to the benchmark library, and set before the benchmarks
    // run, since they read g_quick for their sizes.
    if (std::strcmp(argv[i], "--mvx_quick") == 0) {
      mvx_common::g_quick = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return mvx_common::g_failed ? 1 : 0;
}
