// 1 KiB unicast between two raw clients over loopback wss, through the
// data-sync service and through the raw relay of the same server with the
// same clients in the same run: messages per second (a window of envelopes
// in flight) and the one-way latency of single messages (p50, p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
      received.fetch_add(1);
    });
    return true;
  }

  std::shared_ptr<RawClient> Attach(const std::string& pid) {
    auto c = std::make_shared<RawClient>();
    c->pid_ = pid;
    if (!c->Open(false, false, server->port(), TokenOf(pid), SharedServerPki().ca_file(), c)) return nullptr;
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

  bool WaitReceived(uint64_t n) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (received.load() < n) {
      if (Clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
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
  vela::testing::DestroyBed();
  benchmark::Shutdown();
  return 0;
}
