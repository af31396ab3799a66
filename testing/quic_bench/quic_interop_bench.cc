// Our QUIC engine against ngtcp2, each talking to itself over real UDP on
// 127.0.0.1, in one run: handshake times, single-stream bulk transfer through
// a relay adding 25 ms each way and loss (both directions) with CUBIC and
// BBR, CPU per GiB moved, and server memory per idle connection. Both sides
// are child processes (vela_quic_bench_node for ours, vela_quic_peer for
// ngtcp2) driven through the same command line and status lines; a table of
// ratios ours/ngtcp2 ends the run.
//
// Sizes come from the environment (defaults in brackets):
//   VELA_QUIC_BENCH_HANDSHAKES [1000]   handshakes per implementation
//   VELA_QUIC_BENCH_BYTES      [1 GiB]  bulk payload
//   VELA_QUIC_BENCH_SECONDS    [30]     cap of one transfer: a transfer not
//                                       done by then is measured as the
//                                       receiver's goodput over that time
//   VELA_QUIC_BENCH_CONNS      [200]    idle connections for memory
//   VELA_QUIC_BENCH_PACING     [0]      1: our sender paces (ngtcp2 always does)
//   VELA_QUIC_BENCH_PMTUD      [1]      0: ours keeps 1200-byte packets (ngtcp2
//                                       always probes the path MTU)
//   VELA_QUIC_BENCH_BATCH      [1]      0: ours sends one datagram per call
//   VELA_QUIC_BENCH_GSO        [1]      0: ours neither segments nor coalesces
//                                       datagrams in the kernel (UDP_SEGMENT/GRO)
//   VELA_QUIC_BENCH_ACK_GROUPS [1]      groups our receiver hands one socket read
//                                       to its engine in (1: all at once)
//   VELA_QUIC_BENCH_ACK_FREQUENCY [2]   ack-eliciting packets our receiver lets
//                                       pass before an ACK is due (the library's
//                                       default) until our sender's ACK_FREQUENCY
//                                       request replaces it (a setting of 1 stays)
//   VELA_QUIC_BENCH_TRACE      [0]      1: both clients write "trace" lines of
//                                       their window (ours: and loss counts) to
//                                       stderr
//   VELA_QUIC_BENCH_DATAGRAM_LOG [unset] a file name: each transfer's datagrams
//                                       through the relay, one line each, in
//                                       that name plus ".ours" or ".ngtcp2"
// The exit status is 1 when a scenario failed (a handshake or transfer that
// did not complete, a process that could not start, our receiver sending more
// than a quarter datagram back per datagram at 0% loss with the default ACK
// settings).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/common/loopback_util.h"
#include "testing/quic_peer/quic_peer.h"
#include "testing/test_pki/test_pki.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::testing {
namespace {

struct Impl {
  const char* name;
  std::string binary;
};

const std::vector<Impl>& Impls() {
  static const std::vector<Impl> impls = {{"ours", VELA_QUIC_BENCH_NODE_BIN},
                                          {"ngtcp2", QuicPeer::Binary()}};
  return impls;
}

uint64_t EnvU64(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? strtoull(v, nullptr, 0) : fallback;
}

std::unique_ptr<TestPki> g_pki;  // made in main, removed at the end

TestPki& Pki() { return *g_pki; }

std::string LoadAverage() {
  char buf[128] = {0};
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
    fclose(f);
  }
  std::string s = buf;
  // The three averages only.
  size_t cut = 0;
  for (int spaces = 0; cut < s.size() && spaces < 3; ++cut) spaces += s[cut] == ' ';
  return s.substr(0, cut ? cut - 1 : 0);
}

// Figures of one scenario and implementation, for the closing table.
struct Figures {
  std::map<std::string, double> values;
  std::string note;
  bool ok = false;
};
std::map<std::string, std::map<std::string, Figures>>& Results() {  // scenario → impl
  static auto* r = new std::map<std::string, std::map<std::string, Figures>>();
  return *r;
}
bool g_failed = false;

void Fail(benchmark::State& state, Figures& f, const std::string& why) {
  g_failed = true;
  f.ok = false;
  f.note = why;
  fprintf(stderr, "FAILED: %s\n", why.c_str());
  state.SkipWithError(why.c_str());
}

// The last status lines of a process, for a failure's report.
void DumpEvents(QuicPeer* p, const char* who) {
  if (!p) return;
  std::vector<Json::Value> events = p->Events();
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  size_t from = events.size() > 12 ? events.size() - 12 : 0;
  for (size_t i = from; i < events.size(); ++i)
    fprintf(stderr, "  %s: %s\n", who, Json::writeString(w, events[i]).c_str());
}

std::vector<std::string> ServerArgs(const char* cc) {
  return {"--server", "--host", "127.0.0.1", "--cert", Pki().cert_file("server"),
          "--key", Pki().key_file("server"), "--sink", "--cc", cc};
}

std::vector<std::string> ClientArgs(uint16_t port, const char* cc) {
  return {"--client", "--host", "127.0.0.1", "--port", std::to_string(port), "--ca",
          Pki().ca_file(), "--server-name", "localhost", "--cc", cc};
}

std::unique_ptr<QuicPeer> StartNode(const Impl& impl, std::vector<std::string> args) {
  if (impl.name == std::string("ours") && EnvU64("VELA_QUIC_BENCH_PACING", 0))
    args.push_back("--pacing");
  if (impl.name == std::string("ours") && EnvU64("VELA_QUIC_BENCH_PMTUD", 1))
    args.push_back("--pmtud");
  if (impl.name == std::string("ours") && !EnvU64("VELA_QUIC_BENCH_BATCH", 1))
    args.push_back("--no-batch");
  if (impl.name == std::string("ours") && !EnvU64("VELA_QUIC_BENCH_GSO", 1))
    args.push_back("--no-segmentation");
  // The receiver's ACK settings go to the receiver alone: grouping the
  // sender's reads would let it send between the ACKs of one read, before a
  // later ACK of the same read declares a loss.
  bool server = std::find(args.begin(), args.end(), "--server") != args.end();
  if (impl.name == std::string("ours") && server && getenv("VELA_QUIC_BENCH_ACK_GROUPS"))
    args.insert(args.end(), {"--ack-groups", std::to_string(EnvU64("VELA_QUIC_BENCH_ACK_GROUPS", 1))});
  if (impl.name == std::string("ours") && server && getenv("VELA_QUIC_BENCH_ACK_FREQUENCY"))
    args.insert(args.end(),
                {"--ack-frequency", std::to_string(EnvU64("VELA_QUIC_BENCH_ACK_FREQUENCY", 2))});
  // The sender's window as stderr lines (--trace of either client; ours adds
  // its loss counts).
  if (EnvU64("VELA_QUIC_BENCH_TRACE", 0) &&
      std::find(args.begin(), args.end(), "--client") != args.end())
    args.push_back("--trace");
  // Our engine's log lines at this level to stderr (3 warnings, 6 debug).
  if (impl.name == std::string("ours") && EnvU64("VELA_QUIC_BENCH_LOG_LEVEL", 0))
    args.insert(args.end(), {"--log-level", std::to_string(EnvU64("VELA_QUIC_BENCH_LOG_LEVEL", 0))});
  return QuicPeer::StartProgram(impl.binary, args);
}

double CpuMs(const Json::Value& v) { return v["user_ms"].asDouble() + v["sys_ms"].asDouble(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Client start to handshake confirmed, one client process per handshake
// (the time is taken inside the client; process start-up is not in it).
void Handshakes(benchmark::State& state, const Impl& impl) {
  Figures& f = Results()["handshake"][impl.name];
  int count = int(EnvU64("VELA_QUIC_BENCH_HANDSHAKES", 1000));
  for (auto _ : state) {
    auto server = StartNode(impl, ServerArgs("cubic"));
    uint16_t port = server ? server->Port() : 0;
    if (!port) return Fail(state, f, std::string(impl.name) + " server did not start");
    std::vector<double> ms;
    std::vector<std::unique_ptr<QuicPeer>> ending;
    int64_t t0 = NowMs();
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> args = ClientArgs(port, "cubic");
      args.push_back("--until-confirmed");
      auto client = StartNode(impl, args);
      Json::Value e;
      if (!client || !client->WaitFor("confirmed", 10000, &e)) {
        DumpEvents(server.get(), "server");
        DumpEvents(client.get(), "client");
        return Fail(state, f, std::string(impl.name) + " handshake " + std::to_string(i) +
                                  " not confirmed");
      }
      ms.push_back(e["ms"].asDouble());
      server->Poll();  // the server's status lines must not fill its pipe
      // The finished client closes and ends by itself; reap it later.
      ending.push_back(std::move(client));
      if (ending.size() >= 8) ending.erase(ending.begin());
    }
    ending.clear();
    state.SetIterationTime(double(NowMs() - t0) / 1e3);
    f.values["p50_ms"] = Percentile(ms, 0.50);
    f.values["p99_ms"] = Percentile(ms, 0.99);
    f.ok = true;
    state.counters["p50_ms"] = f.values["p50_ms"];
    state.counters["p99_ms"] = f.values["p99_ms"];
    state.counters["handshakes"] = double(ms.size());
  }
}

// One stream of BYTES from client to a sinking server through the relay.
void Bulk(benchmark::State& state, const Impl& impl, const char* cc, double loss) {
  char scenario[64];
  snprintf(scenario, sizeof scenario, "bulk %s %g%%", cc, loss * 100);
  Figures& f = Results()[scenario][impl.name];
  uint64_t bytes = EnvU64("VELA_QUIC_BENCH_BYTES", 1ull << 30);
  int cap_ms = int(EnvU64("VELA_QUIC_BENCH_SECONDS", 30) * 1000);
  for (auto _ : state) {
    auto server = StartNode(impl, ServerArgs(cc));
    uint16_t port = server ? server->Port() : 0;
    if (!port) return Fail(state, f, std::string(impl.name) + " server did not start");
    auto relay = UdpRelay::Start(false, port, 7);
    if (!relay) return Fail(state, f, "relay did not start");
    relay->Set(UdpRelay::kBoth, {.loss = loss, .delay_ms = 25});
    // Datagram sizes towards the server: the loss is per datagram, so the
    // payload each one carries sets the goodput at a given loss rate.
    auto up_bytes = std::make_shared<std::atomic<uint64_t>>(0);
    auto up_count = std::make_shared<std::atomic<uint64_t>>(0);
    // With VELA_QUIC_BENCH_DATAGRAM_LOG every datagram reaching the relay is a
    // line "ms direction(1 up, 2 down) bytes" in that file plus ".ours" or
    // ".ngtcp2", for reading the senders' burst patterns and ACK rates.
    std::shared_ptr<FILE> timeline;
    if (const char* path = getenv("VELA_QUIC_BENCH_DATAGRAM_LOG"))
      timeline.reset(fopen((std::string(path) + "." + impl.name).c_str(), "w"),
                     [](FILE* f) { if (f) fclose(f); });
    auto t0 = std::chrono::steady_clock::now();
    relay->SetFilter([up_bytes, up_count, timeline, t0](UdpRelay::Direction d, uint64_t,
                                                        const uint8_t*, size_t len) {
      if (d == UdpRelay::kToServer) {
        *up_bytes += len;
        ++*up_count;
      }
      if (timeline)
        fprintf(timeline.get(), "%.3f %d %zu\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count(),
                int(d), len);
      return UdpRelay::kPass;
    });
    Json::Value before;
    server->Command("stats");
    if (!server->WaitFor("stats", 5000, &before)) return Fail(state, f, "no server stats");

    std::vector<std::string> args = ClientArgs(relay->port(), cc);
    args.insert(args.end(), {"--payload", std::to_string(bytes), "--sink", "--commands",
                             "--timeout-ms", std::to_string(cap_ms + 60000)});
    auto client = StartNode(impl, args);
    if (!client) return Fail(state, f, "client did not start");
    // The sender's start-up (libraries, TLS set-up) is not part of the transfer.
    Json::Value sender_before;
    client->Command("stats");
    if (!client->WaitFor("stats", 5000, &sender_before)) return Fail(state, f, "no client stats");

    Json::Value done, after, sender;
    bool complete = server->WaitFor("sink_done", cap_ms, &done);
    server->Command("stats");
    client->Command("stats");
    if (!server->WaitFor("stats", 5000, &after)) return Fail(state, f, "no server stats");
    if (!client->WaitFor("stats", 3000, &sender) && !client->WaitFor("usage", 3000, &sender))
      return Fail(state, f, "no client usage");
    double moved = complete ? done["bytes"].asDouble() : after["bytes"].asDouble();
    double ms = complete ? done["ms"].asDouble() : after["ms"].asDouble();
    if (complete && moved != double(bytes))
      return Fail(state, f, "transfer ended short: " + std::to_string(uint64_t(moved)));
    if (moved <= 0 || ms <= 0) {
      DumpEvents(server.get(), "server");
      DumpEvents(client.get(), "client");
    }
    if (moved <= 0 || ms <= 0)
      return Fail(state, f, std::string(impl.name) + " moved nothing in " +
                                std::to_string(cap_ms) + " ms");
    double recv_cpu = CpuMs(after) - CpuMs(before);
    double send_cpu = CpuMs(sender) - CpuMs(sender_before);
    double gib = moved / double(1ull << 30);
    state.SetIterationTime(ms / 1e3);
    f.values["MB_per_s"] = moved / 1e6 / (ms / 1e3);
    f.values["cpu_s_per_GiB"] = (recv_cpu + send_cpu) / 1e3 / gib;
    f.values["send_cpu_s_per_GiB"] = send_cpu / 1e3 / gib;
    f.values["recv_cpu_s_per_GiB"] = recv_cpu / 1e3 / gib;
    f.values["MB"] = moved / 1e6;
    f.note = complete ? "complete" : "time-bounded";
    f.ok = true;
    for (auto& [k, v] : f.values) state.counters[k] = v;
    state.SetLabel(f.note);
    UdpRelay::Stats up = relay->stats(UdpRelay::kToServer);
    state.counters["relay_dropped"] = double(up.dropped);
    // The receiver's datagrams (ACKs, mostly) per datagram it received.
    UdpRelay::Stats down = relay->stats(UdpRelay::kToClient);
    if (up.received) {
      f.values["return_per_datagram"] = double(down.received) / double(up.received);
      state.counters["return_per_datagram"] = f.values["return_per_datagram"];
    }
    // Without loss our receiver acknowledges a read's flight once, and reads
    // of a datagram or two (a loaded receiver's) about every quarter window
    // as our sender asks (ACK_FREQUENCY); a quarter of a datagram back per
    // datagram means it acknowledges packets one by one or in pairs (0.5 and
    // more), each an extra trip through the kernel.
    if (impl.name == std::string("ours") && loss == 0 && !getenv("VELA_QUIC_BENCH_ACK_GROUPS") &&
        !getenv("VELA_QUIC_BENCH_ACK_FREQUENCY") && f.values["return_per_datagram"] > 0.25)
      return Fail(state, f, "our receiver sent " + std::to_string(f.values["return_per_datagram"]) +
                                " datagrams per datagram received");
    if (*up_count) state.counters["datagram_bytes"] = double(*up_bytes) / double(*up_count);
    state.counters["datagrams_up"] = double(up.received);
    // The sender's loss recovery, where it reports it (ours does).
    for (const char* k : {"sent", "lost", "spurious", "resent"})
      if (sender.isMember(k)) state.counters[std::string("sender_") + k] = sender[k].asDouble();
  }
}

// Server resident memory per idle established connection: our client opens
// CONNS connections to either server (ngtcp2's client makes one per process).
void Memory(benchmark::State& state, const Impl& impl) {
  Figures& f = Results()["memory"][impl.name];
  int conns = int(EnvU64("VELA_QUIC_BENCH_CONNS", 200));
  for (auto _ : state) {
    auto server = StartNode(impl, ServerArgs("cubic"));
    uint16_t port = server ? server->Port() : 0;
    if (!port) return Fail(state, f, std::string(impl.name) + " server did not start");
    Json::Value before, after;
    server->Command("stats");
    if (!server->WaitFor("stats", 5000, &before)) return Fail(state, f, "no server stats");
    std::vector<std::string> args = ClientArgs(port, "cubic");
    args.insert(args.end(), {"--connections", std::to_string(conns), "--commands"});
    auto client = QuicPeer::StartProgram(VELA_QUIC_BENCH_NODE_BIN, args);
    int64_t t0 = NowMs();
    if (!client || !client->WaitFor("all_confirmed", 60000))
      return Fail(state, f, std::string(impl.name) + ": not every connection was confirmed");
    state.SetIterationTime(double(NowMs() - t0) / 1e3);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last ACKs settle
    server->Command("stats");
    if (!server->WaitFor("stats", 5000, &after)) return Fail(state, f, "no server stats");
    if (after["conns"].asInt() < conns)
      return Fail(state, f, "server holds " + after["conns"].asString() + " connections");
    f.values["kB_per_conn"] =
        (after["rss_kb"].asDouble() - before["rss_kb"].asDouble()) / double(conns);
    f.ok = true;
    state.counters["kB_per_conn"] = f.values["kB_per_conn"];
    state.counters["conns"] = double(conns);
  }
}

void PrintTable(const std::string& load_start, const std::string& load_end) {
  printf("\nours vs ngtcp2 (same run; load average %s at start, %s at end)\n",
         load_start.c_str(), load_end.c_str());
  printf("%-22s %-20s %12s %12s %8s  %s\n", "scenario", "figure", "ours", "ngtcp2", "ratio",
         "note (ours / ngtcp2)");
  for (auto& [scenario, impls] : Results()) {
    auto o = impls.find("ours");
    auto n = impls.find("ngtcp2");
    std::map<std::string, int> keys;
    for (auto& [impl, fig] : impls)
      for (auto& [k, v] : fig.values) keys[k] = 1;
    for (auto& [k, unused] : keys) {
      double ov = o != impls.end() && o->second.ok ? o->second.values[k] : 0;
      double nv = n != impls.end() && n->second.ok ? n->second.values[k] : 0;
      char ratio[32] = "-";
      if (ov > 0 && nv > 0) snprintf(ratio, sizeof ratio, "%.2f", ov / nv);
      printf("%-22s %-20s %12.3f %12.3f %8s  %s / %s\n", scenario.c_str(), k.c_str(), ov, nv,
             ratio, o != impls.end() ? o->second.note.c_str() : "", 
             n != impls.end() ? n->second.note.c_str() : "");
    }
  }
}

}  // namespace
}  // namespace vela::testing

int main(int argc, char** argv) {
  using namespace vela::testing;
  benchmark::Initialize(&argc, argv);
  g_pki = std::make_unique<TestPki>();
  if (!g_pki->ok() || !g_pki->MakeLocalhostLeaf("server")) {
    fprintf(stderr, "cannot make the test PKI\n");
    return 1;
  }
  auto reg = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (const Impl& impl : Impls()) {
    reg(std::string("Handshakes/") + impl.name,
        [&impl](benchmark::State& s) { Handshakes(s, impl); });
  }
  for (const char* cc : {"cubic", "bbr"}) {
    for (double loss : {0.0, 0.01, 0.05}) {
      for (const Impl& impl : Impls()) {
        char name[64];
        snprintf(name, sizeof name, "Bulk/%s/loss%g/%s", cc, loss * 100, impl.name);
        reg(name, [&impl, cc, loss](benchmark::State& s) { Bulk(s, impl, cc, loss); });
      }
    }
  }
  for (const Impl& impl : Impls()) {
    reg(std::string("MemoryPerConn/") + impl.name,
        [&impl](benchmark::State& s) { Memory(s, impl); });
  }
  std::string load_start = LoadAverage();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable(load_start, LoadAverage());
  g_pki.reset();
  return g_failed ? 1 : 0;
}
