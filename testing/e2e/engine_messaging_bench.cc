// Messaging latency bench: SendData at alice to OnMessage at bob, 60
// messages a second, both engines in peer processes joined over the
// conference-over-link stage, against the same payloads between two bare
// data-sync clients (the link client alone, in peer processes too) through
// the same link server in the same run. Both paths stream at once, their
// messages interleaved half a period apart (which path leads alternates
// from round to round), so that a moment of the host's load falls on
// neighbouring messages of both. Each message carries its sending instant
// (CLOCK_MONOTONIC, one clock for the host's processes); the receiver takes
// the difference on arrival. The engine's p99 must stay within the
// reference's p99 + 5 ms.
//
// Flags: --seconds=N per round (10), --rounds=N (3), --bytes=N (256),
// --load-threads=N busy threads in the bench process for the whole run (0),
// --quic=1 the link server on QUIC instead of WSS (0).
// The messaging client's send rate limit is raised for the run ("qps" 120):
// exactly 60 a second against the default limit of 60 would be refused at
// the window's edge now and then, and the limiter is not what is timed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/engine_messaging_stage.h"

namespace vela::messaging_e2e {
namespace {

int g_seconds = 10;
int g_rounds = 3;
int g_bytes = 256;
int g_load_threads = 0;
int g_quic = 0;

const bool kBenchFlags = vela::e2e::AddFlagReader([](int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* flag, int* out) {
      const std::string prefix = std::string(flag) + "=";
      if (arg.rfind(prefix, 0) == 0) *out = std::max(0, std::atoi(arg.c_str() + prefix.size()));
    };
    value("--seconds", &g_seconds);
    value("--rounds", &g_rounds);
    value("--bytes", &g_bytes);
    value("--load-threads", &g_load_threads);
    value("--quic", &g_quic);
  }
  g_seconds = std::max(g_seconds, 1);
  g_rounds = std::max(g_rounds, 1);
});
// The bench's peers (kQuietPeer): only warnings and errors on the console.
constexpr char kQuietPeer[] = "quiet";
const bool kQuietPeerKind = vela::e2e::AddPeerKind(kQuietPeer, [] {
  WarningsOnlyOnTheConsole();
  return RunPeer();
});
constexpr int kRate = 60;
// The engine's p99 may exceed the reference's by this much.
constexpr double kSlackMs = 5.0;

// Latencies in ms from a peer's "latency" reply.
std::vector<double> ParseLatencies(const std::string& reply, size_t* count) {
  std::istringstream in(reply);
  size_t n = 0;
  in >> n;
  std::vector<double> out;
  for (int64_t us; in >> us;) out.push_back(static_cast<double>(us) / 1000.0);
  *count = n;
  return out;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// CPU time (ns) of a process's threads, from each one's schedstat.
uint64_t ProcessCpuNs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  uint64_t total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(d);
  return total;
}

// CPU of a set of peer processes: their rates at rest, then over the rounds.
class CpuLedger {
 public:
  explicit CpuLedger(std::vector<const MessagingPeer*> peers)
      : peers_(std::move(peers)), idle_(peers_.size(), 0), busy_(peers_.size(), 0) {}
  // Their CPU over `ms` with nothing sent.
  void MeasureIdle(int ms) {
    const std::vector<uint64_t> at = Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const std::vector<uint64_t> now = Now();
    for (size_t i = 0; i < peers_.size(); ++i)
      idle_[i] = now[i] > at[i] ? static_cast<double>(now[i] - at[i]) / (ms * 1e6) : 0;
  }
  void Begin() {
    start_ = std::chrono::steady_clock::now();
    at_ = Now();
  }
  void End() {
    wall_ns_ += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
    const std::vector<uint64_t> now = Now();
    for (size_t i = 0; i < peers_.size(); ++i) busy_[i] += now[i] > at_[i] ? now[i] - at_[i] : 0;
  }
  // µs of CPU per message of peer `i` over the rounds, less its rate at rest.
  double UsPerMessage(size_t i, size_t messages) const {
    if (messages == 0) return -1;
    const double busy = static_cast<double>(busy_[i]) - idle_[i] * static_cast<double>(wall_ns_);
    return busy / 1000.0 / static_cast<double>(messages);
  }

 private:
  std::vector<uint64_t> Now() const {
    std::vector<uint64_t> v;
    for (const MessagingPeer* p : peers_) v.push_back(p->process ? ProcessCpuNs(p->process->pid()) : 0);
    return v;
  }
  std::vector<const MessagingPeer*> peers_;
  std::vector<double> idle_;  // ns of CPU per ns at rest
  std::vector<uint64_t> busy_;
  std::chrono::steady_clock::time_point start_;
  std::vector<uint64_t> at_;
  uint64_t wall_ns_ = 0;
};

// Spins `n` threads until destroyed.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~Load() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(MessagingBench, SendDataToOnMessageAgainstBareDataSync) {
  MessagingStage::Options options;
  options.quic = g_quic != 0;
  options.server_settings = R"("rtmConfig":{"qps":120})";
  options.peer_kind = kQuietPeer;
  MessagingStage stage(options);
  if (!stage.ok()) GTEST_SKIP() << stage.why();
  MessagingPeer& alice = stage.alice;
  MessagingPeer& bob = stage.bob;
  MessagingPeer& ref_a = stage.AddPeer("bench-ref-a");
  MessagingPeer& ref_b = stage.AddPeer("bench-ref-b");
  ASSERT_TRUE(stage.Start(alice));
  ASSERT_TRUE(stage.Start(bob));
  for (MessagingPeer* p : {&alice, &bob}) {
    ASSERT_EQ(p->Call("autojoin s1"), "0");
    ASSERT_TRUE(stage.Join(*p));
    ASSERT_TRUE(p->Heard("rtm-join:s1:0")) << p->events.All();
  }
  ASSERT_TRUE(alice.Heard("rtm-ujoin:s1:bob")) << alice.events.All();
  ASSERT_TRUE(stage.Start(ref_a, PeerMode::kBare));
  ASSERT_TRUE(stage.Start(ref_b, PeerMode::kBare));
  ASSERT_EQ(ref_a.Call("ds-join ref"), "0");
  ASSERT_EQ(ref_b.Call("ds-join ref"), "0");
  ASSERT_EQ(bob.Call("bench-rx 1"), "0");
  ASSERT_EQ(ref_b.Call("bench-rx 1"), "0");

  Load load(g_load_threads);
  const int count = g_seconds * kRate;
  const int timeout_ms = g_seconds * 1000 + 20000;
  // One second of each path first: connections, caches and threads warm.
  auto engine_round = [&](int n) {
    return alice.Call("rtm-stream s1 bob " + std::to_string(n) + " " + std::to_string(kRate) + " " +
                          std::to_string(g_bytes),
                      timeout_ms);
  };
  auto ref_round = [&](int n) {
    return ref_a.Call("ds-stream ref " + ref_b.pid + " " + std::to_string(n) + " " + std::to_string(kRate) + " " +
                          std::to_string(g_bytes),
                      timeout_ms);
  };
  // The receiver's figures of a round once every accepted message came (or
  // the wait is over); `sent`: the sender's reply.
  auto collect = [&](MessagingPeer& receiver, const std::string& sent, std::vector<double>* all) {
    std::istringstream in(sent);
    int accepted = -1, refused = -1, first_refusal = 0;
    in >> accepted >> refused >> first_refusal;
    EXPECT_EQ(refused, 0) << receiver.user << " round refused " << refused << " (first " << first_refusal << ")";
    std::vector<double> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (static_cast<int>(got.size()) < accepted && std::chrono::steady_clock::now() < deadline) {
      size_t n = 0;
      const std::vector<double> more = ParseLatencies(receiver.Call("latency"), &n);
      got.insert(got.end(), more.begin(), more.end());
      if (static_cast<int>(got.size()) < accepted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(static_cast<int>(got.size()), accepted) << receiver.user << " lost messages";
    // The slow deliveries of the round (above 5 ms), by position.
    std::string slow;
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] > 5) slow += " #" + std::to_string(i) + "=" + std::to_string(static_cast<int>(got[i])) + "ms";
    if (!slow.empty()) std::printf("%s slow:%s\n", receiver.user.c_str(), slow.c_str());
    if (all) all->insert(all->end(), got.begin(), got.end());
  };
  collect(bob, engine_round(kRate), nullptr);
  collect(ref_b, ref_round(kRate), nullptr);

  std::vector<double> engine, reference;
  CpuLedger cpu({&alice, &bob, &ref_a, &ref_b});
  cpu.MeasureIdle(1000);
  // Half a period: the trailing path's messages fall between the leading
  // one's.
  const auto half_period = std::chrono::microseconds(500000 / kRate);
  for (int round = 0; round < g_rounds; ++round) {
    const bool engine_leads = round % 2 == 0;
    std::string engine_sent, ref_sent;
    cpu.Begin();
    std::thread trailing([&] {
      std::this_thread::sleep_for(half_period);
      (engine_leads ? ref_sent : engine_sent) = engine_leads ? ref_round(count) : engine_round(count);
    });
    (engine_leads ? engine_sent : ref_sent) = engine_leads ? engine_round(count) : ref_round(count);
    trailing.join();
    collect(bob, engine_sent, &engine);
    collect(ref_b, ref_sent, &reference);
    cpu.End();
  }
  const double e50 = Percentile(engine, 0.5), e99 = Percentile(engine, 0.99);
  const double r50 = Percentile(reference, 0.5), r99 = Percentile(reference, 0.99);
  std::printf(
      "messaging latency, %d B at %d/s a path, both at once, %d rounds of %d s, %d load threads: engine SendData->OnMessage p50 %.2f ms "
      "p99 %.2f ms (%zu messages); bare data-sync p50 %.2f ms p99 %.2f ms (%zu messages)\n",
      g_bytes, kRate, g_rounds, g_seconds, g_load_threads, e50, e99, engine.size(), r50, r99, reference.size());
  const double cpu_es = cpu.UsPerMessage(0, engine.size()), cpu_er = cpu.UsPerMessage(1, engine.size());
  const double cpu_rs = cpu.UsPerMessage(2, reference.size()), cpu_rr = cpu.UsPerMessage(3, reference.size());
  std::printf(
      "CPU per message: engine sender %.0f us, receiver %.0f us; bare data-sync sender %.0f us, receiver %.0f us\n",
      cpu_es, cpu_er, cpu_rs, cpu_rr);
  RecordProperty("engine_sender_cpu_us", std::to_string(cpu_es));
  RecordProperty("engine_receiver_cpu_us", std::to_string(cpu_er));
  RecordProperty("reference_sender_cpu_us", std::to_string(cpu_rs));
  RecordProperty("reference_receiver_cpu_us", std::to_string(cpu_rr));
  RecordProperty("engine_p50_ms", std::to_string(e50));
  RecordProperty("engine_p99_ms", std::to_string(e99));
  RecordProperty("reference_p50_ms", std::to_string(r50));
  RecordProperty("reference_p99_ms", std::to_string(r99));
  ASSERT_FALSE(engine.empty());
  ASSERT_FALSE(reference.empty());
  EXPECT_LE(e99, r99 + kSlackMs) << "engine p99 " << e99 << " ms against the bare data-sync p99 " << r99 << " ms";
  EXPECT_TRUE(stage.QuitAll());
  if (HasFailure()) stage.KeepWorkDir();
}

}  // namespace
}  // namespace vela::messaging_e2e
