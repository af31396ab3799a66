// 1 KiB unicast between two raw clients over loopback wss, through the
// data-sync service and through the raw relay of the same server with the
// same clients in the same run: messages per second (a window of envelopes
// in flight) and the one-way latency of single messages (p50, p99). Then
// both again in alternating rounds, checking that the service carries at
// least 80 % of the raw relay's messages per second and that its p50 is
// within the raw relay's p50 + 1 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/common/paired_ratio.h"
#include "testing/link_server/ds_test_client.h"
#include "testing/link_server/link_test_server.h"
#include "testing/test_pki/test_pki.h"

namespace vela::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Two attached clients in one session; b counts what reaches it.
struct Bed {
  std::unique_ptr<LinkTestServer> server;
  std::shared_ptr<RawClient> a, b;
  uint32_t endpoint = 0;
  std::atomic<uint64_t> received{0};
  std::mutex mutex;
  std::vector<double> latencies_us;
  std::atomic<bool> timing{false};
  std::mutex count_mutex;
  std::condition_variable arrived;

  bool Start() {
    if (!SharedServerPki().ok()) return false;
    LinkTestServer::Options o;
    o.cert_file = SharedServerPki().cert_file("server");
    o.key_file = SharedServerPki().key_file("server");
    server = LinkTestServer::Start(o);
    if (!server) return false;
    LinkTestServer::Script script;
    script.ds_service = true;
    server->SetScript(script);
    a = Attach("bench-a");
    b = Attach("bench-b");
    if (!a || !b) return false;
    endpoint = Join(*a);
    if (endpoint == 0 || Join(*b) != endpoint) return false;
    // From here on b only counts its data frames.
    b->SetOnData([this](const vela::link::Frame& f) {
      if (timing) {
        // The payload's first 8 bytes: the send time in nanoseconds.
        hxmsg::Message hx;
        dsmsg::Message m;
        if (hx.ParseFromString(f.data().payload()) && m.ParseFromString(hx.data().payload()) &&
            m.session_common_data().data().size() >= sizeof(int64_t)) {
          int64_t sent = 0;
          memcpy(&sent, m.session_common_data().data().data(), sizeof(sent));
          const double us = (Clock::now().time_since_epoch().count() - sent) / 1000.0;
          std::lock_guard<std::mutex> lock(mutex);
          latencies_us.push_back(us);
        }
      }
      {
        std::lock_guard<std::mutex> lock(count_mutex);
        received.fetch_add(1);
      }
      arrived.notify_all();
    });
    return true;
  }

  std::shared_ptr<RawClient> Attach(const std::string& pid) {
    auto c = std::make_shared<RawClient>();
    c->pid_ = pid;
    if (!c->Open(false, false, server->port(), TokenOf(pid), SharedServerPki().ca_file())) return nullptr;
    if (c->Bind(pid) != 0) return nullptr;
    DsIn in;
    if (!c->Take(dsmsg::TYPE_ATTACH_USER_CONFIRM, &in)) return nullptr;
    c->node_ = in.msg.attach_user_confirm().node_id();
    return c;
  }

  uint32_t Join(RawClient& c) {
    dsmsg::Message m = Msg(dsmsg::TYPE_JOIN_SESSION);
    m.mutable_join_session()->set_session_type(1);
    m.mutable_join_session()->set_session_key("bench");
    m.mutable_join_session()->set_pid(c.pid_);
    m.mutable_join_session()->set_node_id(c.node_);
    c.Request(m);
    DsIn in;
    if (!c.Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM, &in)) return 0;
    return static_cast<uint32_t>(in.msg.join_session_confirm().endpoint_id());
  }

  void Mode(bool service) {
    LinkTestServer::Script script;
    script.ds_service = service;
    server->SetScript(script);
  }

  // The unicast envelope a sends to b, stamped with the time now.
  std::string Envelope(std::string* payload) const {
    const int64_t now = Clock::now().time_since_epoch().count();
    memcpy(&(*payload)[0], &now, sizeof(now));
    dsmsg::Message m = Msg(dsmsg::TYPE_SESSION_DATA);
    m.mutable_session_common_data()->set_data(*payload);
    return a->Envelope(m, endpoint, Ep(b->node_, endpoint));
  }

  // Blocks (the waiting thread's CPU stays out of the figures) until b has
  // counted `n` frames; false after 10 s.
  bool WaitReceived(uint64_t n) {
    std::unique_lock<std::mutex> lock(count_mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received.load() >= n; });
  }
};

Bed* g_bed = nullptr;

Bed& TheBed() {
  if (!g_bed) {
    g_bed = new Bed;
    if (!g_bed->Start()) g_bed->server.reset();
  }
  return *g_bed;
}

constexpr int kWindow = 64;

// Arg 0: the raw relay; 1: the data-sync service.
void BM_Unicast1KiB(benchmark::State& state) {
  Bed& bed = TheBed();
  if (!bed.server) return state.SkipWithError("no test bed");
  bed.Mode(state.range(0) == 1);
  bed.timing = false;
  std::string payload(1024, 'x');
  for (auto _ : state) {
    const uint64_t target = bed.received.load() + kWindow;
    for (int i = 0; i < kWindow; ++i) bed.a->SendEnvelope(bed.Envelope(&payload));
    if (!bed.WaitReceived(target)) return state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
  state.SetLabel(state.range(0) == 1 ? "service" : "raw relay");
}
BENCHMARK(BM_Unicast1KiB)->Arg(0)->Arg(1)->UseRealTime();

void BM_Latency1KiB(benchmark::State& state) {
  Bed& bed = TheBed();
  if (!bed.server) return state.SkipWithError("no test bed");
  bed.Mode(state.range(0) == 1);
  {
    std::lock_guard<std::mutex> lock(bed.mutex);
    bed.latencies_us.clear();
  }
  bed.timing = true;
  std::string payload(1024, 'x');
  for (auto _ : state) {
    const uint64_t target = bed.received.load() + 1;
    bed.a->SendEnvelope(bed.Envelope(&payload));
    if (!bed.WaitReceived(target)) return state.SkipWithError("message lost");
  }
  bed.timing = false;
  std::vector<double> l;
  {
    std::lock_guard<std::mutex> lock(bed.mutex);
    l = bed.latencies_us;
  }
  if (l.empty()) return;
  std::sort(l.begin(), l.end());
  state.counters["p50_us"] = l[l.size() / 2];
  state.counters["p99_us"] = l[l.size() * 99 / 100];
  state.SetLabel(state.range(0) == 1 ? "service" : "raw relay");
}
BENCHMARK(BM_Latency1KiB)->Arg(0)->Arg(1)->UseRealTime();

double WallSeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Nanoseconds each thread of this process has run, by thread id (the first
// field of its schedstat).
std::map<int, int64_t> ThreadRunNs() {
  std::map<int, int64_t> run;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return run;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      long long ns = 0;
      if (std::fscanf(f, "%lld", &ns) == 1) run[std::atoi(e->d_name)] = ns;
      std::fclose(f);
    }
  }
  closedir(dir);
  return run;
}

// The most any one thread ran between two readings, in seconds: the server
// and the clients each run on threads of this process, and with a core
// each, their pipeline carries messages at the pace of its busiest thread.
double BusiestThreadSeconds(const std::map<int, int64_t>& before, const std::map<int, int64_t>& after) {
  int64_t most = 0;
  for (const auto& [tid, ns] : after) {
    auto it = before.find(tid);
    most = std::max(most, ns - (it == before.end() ? 0 : it->second));
  }
  return static_cast<double>(most) * 1e-9;
}

// Messages per second and p50 latency of both modes in alternating rounds;
// 0 when both limits hold.
int CheckServiceAgainstRelay() {
  Bed& bed = TheBed();
  if (!bed.server) {
    std::printf("FAIL: no test bed\n");
    return 1;
  }
  std::string payload(1024, 'x');
  bool lost = false;
  // 16 windows in flight in one mode: the busiest thread's seconds per
  // message (what other processes' load does not change), and the wall
  // clock's, printed beside it.
  constexpr int kMessages = 16 * kWindow;
  std::vector<double> service_walls, relay_walls;
  auto windows = [&](bool service) {
    bed.Mode(service);
    bed.timing = false;
    const std::map<int, int64_t> before = ThreadRunNs();
    const double start = WallSeconds();
    for (int w = 0; w < 16 && !lost; ++w) {
      const uint64_t target = bed.received.load() + kWindow;
      for (int i = 0; i < kWindow; ++i) bed.a->SendEnvelope(bed.Envelope(&payload));
      lost = !bed.WaitReceived(target);
    }
    (service ? service_walls : relay_walls).push_back((WallSeconds() - start) / kMessages);
    return BusiestThreadSeconds(before, ThreadRunNs()) / kMessages;
  };
  // One message's one-way latency in microseconds, in one mode.
  auto single = [&](bool service) {
    bed.Mode(service);
    {
      std::lock_guard<std::mutex> lock(bed.mutex);
      bed.latencies_us.clear();
    }
    bed.timing = true;
    const uint64_t target = bed.received.load() + 1;
    bed.a->SendEnvelope(bed.Envelope(&payload));
    lost = lost || !bed.WaitReceived(target);
    bed.timing = false;
    std::lock_guard<std::mutex> lock(bed.mutex);
    return bed.latencies_us.empty() ? 0.0 : bed.latencies_us.back();
  };

  windows(true);  // warm-up of both paths
  windows(false);
  service_walls.clear();
  relay_walls.clear();
  std::vector<double> service_costs, relay_costs;
  for (int round = 0; round < 31 && !lost; ++round) {
    if (round % 2 == 0) {
      service_costs.push_back(windows(true));
      relay_costs.push_back(windows(false));
    } else {
      relay_costs.push_back(windows(false));
      service_costs.push_back(windows(true));
    }
  }
  std::vector<double> service_us, relay_us;
  for (int i = 0; i < 2000 && !lost; ++i) {
    if (i % 2 == 0) {
      service_us.push_back(single(true));
      relay_us.push_back(single(false));
    } else {
      relay_us.push_back(single(false));
      service_us.push_back(single(true));
    }
  }
  if (lost) {
    std::printf("FAIL: messages lost\n");
    return 1;
  }
  // At least 80 % of the relay's messages per second: at most 1.25 times its
  // time per message.
  const vela::testing::PairedRatio wall =
      vela::testing::SummarizePairs(std::move(service_walls), std::move(relay_walls), kMessages);
  std::printf("service / raw relay, wall time per message: %.3f (quartiles %.3f-%.3f; %.0f against %.0f messages/s)\n",
              wall.median, wall.low_quartile, wall.high_quartile, 1 / wall.numerator, 1 / wall.denominator);
  int failed = vela::testing::CheckPairedRatio(
      "service / raw relay, busiest thread's time per message (16 windows of 64 x 1 KiB)",
      vela::testing::SummarizePairs(std::move(service_costs), std::move(relay_costs), kMessages), 1.25);
  const double service_p50 = Quantile(service_us, 0.5), relay_p50 = Quantile(relay_us, 0.5);
  std::printf("one-way latency p50: service %.1f us, raw relay %.1f us (limit: relay + 1000 us); p99 %.1f and %.1f us\n",
              service_p50, relay_p50, Quantile(service_us, 0.99), Quantile(relay_us, 0.99));
  if (service_p50 > relay_p50 + 1000) failed = 1;
  return failed;
}

}  // namespace

void DestroyBed() {
  if (!g_bed) return;
  g_bed->a.reset();
  g_bed->b.reset();
  g_bed->server.reset();
  delete g_bed;
  g_bed = nullptr;
}

}  // namespace vela::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const int failed = vela::testing::CheckServiceAgainstRelay();
  vela::testing::DestroyBed();
  benchmark::Shutdown();
  return failed;
}
