// TURN management figures: a batch of 8 addresses against a single request
// (the reference, same run) while the service takes its time to answer, and
// with the service answering at once (the client's own cost per transfer, a
// figure only); the time from an answer's arrival to the first Binding
// request on the wire, and from the first Binding success to the hand-over
// to the network manager.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "media_engine/api/mvx_config.h"
#include "media_engine/turn/turn_https_fetcher.h"
#include "media_engine/turn/turn_manager.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "p2p/base/stun_server.h"
#include "rtc_base/async_udp_socket.h"
#include "testing/common/bench_ratio.h"
#include "testing/https_server/test_server.h"
#include "testing/test_pki/test_pki.h"

namespace vela::media {
namespace {

using Clock = std::chrono::steady_clock;

// The selection service's time to answer, counted from the request: a real
// service is a round trip of tens of milliseconds away and then does its own
// work, while on loopback the connect and handshake round trips cost nothing,
// so this one wait stands for all of them; a batch's transfers must overlap it.
constexpr int kServiceMs = 50;

void BM_RequestBatch(benchmark::State& state) {
  static testing::TestPki pki;
  static std::unique_ptr<testing::HttpsTestServer> server = [] {
    pki.MakeLeaf("turn", {}, {"127.0.0.1"});
    testing::HttpsTestServer::Options options;
    options.listeners = {{"turn"}};
    return testing::HttpsTestServer::Start(pki, options);
  }();
  if (!server) {
    state.SkipWithError("no HTTPS server");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const int delay_ms = static_cast<int>(state.range(1));
  TurnRequestBatch batch;
  batch.url = "https://127.0.0.1:" + std::to_string(server->port(0)) + "/select";
  batch.body = BuildTurnRequestBody(1, {});
  batch.authorization = SignTurnTimestamp("k", 1);
  batch.timeout_ms = 2000;
  for (int i = 1; i <= n; ++i) batch.ips.push_back("127.0.0." + std::to_string(i));
  TurnHttpsOptions options;
  options.ca_file = pki.ca_file();
  const TurnFetcher fetch = MakeTurnHttpsFetcher(options);
  for (auto _ : state) {
    state.PauseTiming();
    server->Clear();
    testing::ScriptedResponse answer{200, R"({"statusCode":200})"};
    answer.delay_ms = delay_ms;
    server->Script(0, "/select", std::vector<testing::ScriptedResponse>(n, answer));
    state.ResumeTiming();
    const auto responses = fetch(batch);
    if (static_cast<int>(responses.size()) != n) state.SkipWithError("missing answers");
  }
}
// Arguments: addresses, the service's time before it answers (ms).
BENCHMARK(BM_RequestBatch)
    ->ArgsProduct({{1, 2, 4, 8}, {0, kServiceMs}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3);

// A STUN server that stamps the first Binding request and its answer.
class StampingStunServer : public cricket::StunServer {
 public:
  using cricket::StunServer::StunServer;
  std::atomic<int64_t> first_request_ns{0};
  std::atomic<int64_t> answered_ns{0};

 protected:
  void OnBindingRequest(cricket::StunMessage* msg, const ::rtc::SocketAddress& addr) override {
    int64_t zero = 0;
    first_request_ns.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
    int64_t none = 0;
    answered_ns.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    cricket::StunServer::OnBindingRequest(msg, addr);
  }
};

class OneNetwork : public TurnNetworkAdditions {
 public:
  OneNetwork() : network_("lo", "lo", ::rtc::IPAddress(INADDR_LOOPBACK), 8) {
    network_.AddIP(::rtc::IPAddress(INADDR_LOOPBACK));
  }
  std::vector<const ::rtc::Network*> TurnNetworks() const override { return {&network_}; }
  const ::rtc::Network* GetAnyAddressNetwork(int) override { return nullptr; }

 private:
  ::rtc::Network network_;
};

void BM_AnswerToBindingAndHandOver(benchmark::State& state) {
  const bool hand_over = state.range(0) == 1;
  auto thread = ::rtc::Thread::CreateWithSocketServer();
  thread->Start();
  std::unique_ptr<::rtc::BasicPacketSocketFactory> factory;
  std::unique_ptr<StampingStunServer> stun;
  uint16_t port = 0;
  thread->BlockingCall([&] {
    factory = std::make_unique<::rtc::BasicPacketSocketFactory>(thread->socketserver());
    auto* socket = ::rtc::AsyncUDPSocket::Create(thread->socketserver(), ::rtc::SocketAddress("127.0.0.1", 0));
    port = socket->GetLocalAddress().port();
    stun = std::make_unique<StampingStunServer>(socket);
  });
  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig(R"({"turnRequestConfig":{"combineDefault":false},"userIceConfig":{"uis":{"filter":1,"port":)" +
                       std::to_string(port) + "}}}");
  std::atomic<int64_t> answered_ns{0};
  TurnManager::Options options;
  options.fetcher = [&](const TurnRequestBatch& batch) {
    TurnResponse r;
    r.ip = batch.ips[0];
    r.code = 200;
    r.data = R"({"statusCode":200,"iceConfig":{"uisList":[{"iceServerList":["127.0.0.1"],"username":"u","password":"p"}]}})";
    answered_ns = Clock::now().time_since_epoch().count();
    return std::vector<TurnResponse>{r};
  };
  OneNetwork network;
  std::mutex mutex;
  std::condition_variable changed;
  int64_t changed_ns = 0;
  struct Slot : sigslot::has_slots<> {
    std::function<void()> f;
    void On(const std::string&) { f(); }
  } slot;
  slot.f = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    changed_ns = Clock::now().time_since_epoch().count();
    changed.notify_all();
  };
  network.SignalTurnServersChanged.connect(&slot, &Slot::On);
  TurnManager manager(config, &network, factory.get(), thread.get(), options);
  for (auto _ : state) {
    manager.ClearTurnServers();
    stun->first_request_ns = 0;
    stun->answered_ns = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      changed_ns = 0;
    }
    std::vector<cricket::RelayServerConfig> servers;
    thread->BlockingCall([&] { network.GetTurnServers("127.0.0.1", &servers); });
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(2), [&] { return changed_ns != 0; })) {
      state.SkipWithError("no hand-over");
      break;
    }
    const int64_t from = hand_over ? stun->answered_ns.load() : answered_ns.load();
    const int64_t to = hand_over ? changed_ns : stun->first_request_ns.load();
    state.SetIterationTime(static_cast<double>(to - from) * 1e-9);
  }
  thread->BlockingCall([&] {
    stun.reset();
  });
  network.SignalTurnServersChanged.disconnect_all();
  (void)0;
}
// 0: answer arrival → first Binding request at the server; 1: Binding
// answered → relay list handed to the network manager.
BENCHMARK(BM_AnswerToBindingAndHandOver)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) {
      std::vector<double> s = v;
      std::sort(s.begin(), s.end());
      return s[s.size() / 2];
    });

}  // namespace
}  // namespace vela::media

namespace {

// Also keeps each run's lowest time, for the ratio that is printed only, and
// whether a run failed (a failed run has no time to check).
class BatchRecorder : public vela::testing::RatioRecorder {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed_ = true;
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "p50") p50_us_[name] = run.GetAdjustedRealTime();
      if (run.run_type != Run::RT_Iteration) continue;
      const double time = run.GetAdjustedRealTime();
      if (!times_.count(name) || time < times_[name]) times_[name] = time;
    }
    RatioRecorder::ReportRuns(runs);
  }
  void PrintRatio(const std::string& numerator, const std::string& denominator, const char* label) {
    if (times_.count(numerator) && times_.count(denominator))
      std::printf("%s: %.2f\n", label, times_[numerator] / times_[denominator]);
  }
  bool failed() const { return failed_; }
  // The latency rows are in microseconds (their unit); a missing row fails.
  int CheckP50(const std::string& name, const char* label, double limit_us) {
    if (!p50_us_.count(name)) {
      std::printf("%s: no p50\n", label);
      return 1;
    }
    const double us = p50_us_[name];
    std::printf("%s: p50 %.0f us (limit %.0f us)%s\n", label, us, limit_us, us <= limit_us ? "" : " MISSED");
    return us <= limit_us ? 0 : 1;
  }

 private:
  std::map<std::string, double> p50_us_;
  std::map<std::string, double> times_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BatchRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  const std::string service = "/" + std::to_string(vela::media::kServiceMs);
  // Without a service time the ratio is the client's and the loopback
  // server's cost per transfer, not the batch's overlap: printed only.
  recorder.PrintRatio("BM_RequestBatch/8/0", "BM_RequestBatch/1/0",
                      "batch of 8 addresses over one request, service answering at once (a figure)");
  const std::string label = "batch of 8 addresses over one request, service answering after " +
                            std::to_string(vela::media::kServiceMs) + " ms";
  int status = recorder.CheckP50("BM_AnswerToBindingAndHandOver/0", "answer to first Binding request", 2000);
  status |= recorder.CheckP50("BM_AnswerToBindingAndHandOver/1", "first Binding success to the hand-over", 1000);
  status |=
      recorder.CheckRatio("BM_RequestBatch/8" + service, "BM_RequestBatch/1" + service, label.c_str(), 1.3);
  if (recorder.failed()) std::printf("a benchmark run failed\n");
  return status | (recorder.failed() ? 1 : 0);
}
