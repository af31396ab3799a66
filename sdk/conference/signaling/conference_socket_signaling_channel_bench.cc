// Figures of the socket.io signalling channel against the scripted server:
// server event to observer latency (p50/p99) at 1k and 10k events per
// second, emit-to-acknowledgement round trips per second, and the time from
// a server restart to a successful relogin.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/time_utils.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_test_util.h"
#include "sio_client/sio_proxy.h"
#include "sio_client/sio_test_server.h"

namespace zuv::conference {
namespace {

using sio::test::SioServer;
using zuv::base::SdkThread;

// Measures the channel end to end by logging in to a scripted server and timing what comes back. A
// shared setup starts the SDK thread, server and channel, waits for the login, and takes
// everything down in order. The benchmarks then flood an observer with stamped events, wait for
// one acknowledgement at a time, or replace the server and poll the statistics for the relogin.
// Times come from the steady clock, so changes of the wall clock do not distort them.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Observer that measures "sync" events carrying their send time.
class LatencyObserver : public channel_test::RecordingObserver {
 public:
  LatencyObserver() : RecordingObserver(&log_) {}
  void OnSync(sio::message::ptr m) override {
    // The stamp was written by SteadyNs in this same process and merely echoed by the server, so
    // the difference needs no clock matching. Dividing by 1000 turns nanoseconds into
    // microseconds.
    const int64_t sent = SioInt(m, "t", 0);
    std::lock_guard<std::mutex> lock(mutex_);
    latencies_us_.push_back((SteadyNs() - sent) / 1000);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_us_.size();
  }
  // Moving out of the vector leaves it empty, so count() starts again from zero after each take.
  std::vector<int64_t> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(latencies_us_);
  }

 private:
  channel_test::CallLog log_;
  std::mutex mutex_;
  std::vector<int64_t> latencies_us_;
};

struct Setup {
  std::unique_ptr<SioServer> server;
  std::shared_ptr<ConferenceSocketSignalingChannel> channel;
  std::shared_ptr<LatencyObserver> observer = std::make_shared<LatencyObserver>();
  channel_test::CallLog log;
  std::shared_ptr<ConferenceStatistics> stats;
  // Remembered so that a restarted server can listen where the channel will try to reconnect.
  int port = 0;

  bool Start(const std::string& ticket = "") {
    std::string why;
    if (!SioServer::Available(&why)) return false;
    SdkThread::Init();
    server = std::make_unique<SioServer>(SioServer::Options{});
    port = server->port();
    // The login answer has to be in place before Connect is called. With a ticket the second
    // element also carries "reconnectionTicket"; without one it is just {"id":"p1"}.
    Reply("login", "[\"ok\",{\"id\":\"p1\"" +
                       (ticket.empty() ? std::string() : ",\"reconnectionTicket\":\"" + ticket + "\"") + "}]");
    SdkThread::Invoke(RTC_FROM_HERE, [&] { stats = ConferenceStatistics::Create(nullptr); });
    SocketSignalingChannelTiming timing;
    timing.reconnect_delay_ms = 100;
    channel = ConferenceSocketSignalingChannel::Create(stats, false, nullptr, timing);
    const std::string token =
        sio::proxy::base64("{\"host\":\"127.0.0.1:" + std::to_string(port) + "\",\"tokenId\":\"b\"}");
    // Invoke blocks until the lambda has run, so capturing locals by reference is fine. The
    // observer is added before connecting, so it is registered before any event can arrive.
    SdkThread::Invoke(RTC_FROM_HERE, [&] {
      channel->AddObserver(observer);
      channel->Connect(token, channel_test::LogAnswer(&log, "c"), channel_test::LogFailure(&log, "c"), {});
    });
    // False also covers a login that failed or took longer than ten seconds, not just a server
    // that could not be started.
    return log.WaitFor("c.ok", 10000);
  }
  // `args` is pasted in as raw JSON, so it must already be a valid, escaped array. The wait for
  // "reply_set" keeps a request from overtaking its scripted answer.
  void Reply(const std::string& event, const std::string& args) {
    server->Command("{\"cmd\":\"reply\",\"event\":\"" + event + "\",\"args\":" + args + "}");
    server->lines.WaitFor([](const rapidjson::Document& d) { return sio::test::Is(d, "reply_set"); }, 5000);
  }
  ~Setup() {
    // The channel goes first, while statistics, server and SDK thread still exist; the SDK thread
    // is stopped last.
    channel.reset();
    stats.reset();
    server.reset();
    SdkThread::Uninit();
  }
};

void BM_ServerEventToObserver(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  Setup s;
  if (!s.Start()) {
    state.SkipWithError("no server");
    return;
  }
  std::vector<int64_t> all;
  for (auto _ : state) {
    // One second of events at the rate, in 1 ms slices.
    const int per_ms = std::max(1, rate / 1000);
    const auto start = std::chrono::steady_clock::now();
    for (int ms = 0; ms < 1000; ++ms) {
      std::string batch;
      for (int i = 0; i < per_ms; ++i) {
        // Every event gets its own stamp while the batch is being built, so time spent building
        // and sending the batch counts as latency.
        batch += "{\"cmd\":\"emit\",\"event\":\"sync\",\"args\":[{\"t\":" + std::to_string(SteadyNs()) + "}]}\n";
      }
      batch.pop_back();
      s.server->Command(batch);
      // Sleeps until a point measured from the start, not for a fixed time, so a late slice does
      // not push back the ones after it.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
    }
    // Total due after this round: at 10000 per second that is 10 * 1000 * (0 + 1) = 10000 in the
    // first round, when nothing has been collected yet.
    const size_t expected = static_cast<size_t>(per_ms) * 1000 * (all.size() / (per_ms * 1000) + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (s.observer->count() + all.size() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto got = s.observer->Take();
    all.insert(all.end(), got.begin(), got.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]);
    // With 1000 samples this is index 990 of the sorted list. The index stays below the size for
    // any non-empty list.
    state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]);
    state.counters["events"] = static_cast<double>(all.size());
  }
}
BENCHMARK(BM_ServerEventToObserver)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmitToAckRoundTrips(benchmark::State& state) {
  Setup s;
  if (!s.Start()) {
    state.SkipWithError("no server");
    return;
  }
  s.Reply("query", "[\"ok\",{}]");
  for (auto _ : state) {
    std::promise<void> done;
    SdkThread::Invoke(RTC_FROM_HERE, [&] {
      // Both callbacks fulfil the promise, so a failed request ends the wait too and counts as a
      // round trip. Exactly one may run, as a second set_value would throw.
      s.channel->SendMessage("query", nullptr, [&done](sio::message::ptr) { done.set_value(); },
                             [&done](ExceptionPtr) { done.set_value(); });
    });
    // Waits outside the Invoke, which leaves the SDK thread free to handle the acknowledgement.
    done.get_future().wait();
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmitToAckRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ServerRestartToRelogin(benchmark::State& state) {
  // The ticket expires one hour from now (3600000 ms), well beyond the length of the run.
  const std::string ticket = sio::proxy::base64("{\"notAfter\":" + std::to_string(rtc::TimeUTCMillis() + 3600000) + "}");
  Setup s;
  if (!s.Start(ticket)) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state) {
    // The old server has to be gone before the new one is created, because both use the same port.
    s.server.reset();
    SioServer::Options options;
    options.port = s.port;
    s.server = std::make_unique<SioServer>(options);
    const auto start = std::chrono::steady_clock::now();
    s.Reply("relogin", "[\"ok\",\"" + ticket + "\"]");
    s.server->lines.WaitFor(
        [](const rapidjson::Document& d) { return sio::test::Is(d, "event") && sio::test::Str(d, "name") == "relogin"; },
        20000);
    // relogin_success is recorded when the acknowledgement is handled.
    bool ok = false;
    while (!ok && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      SdkThread::Invoke(RTC_FROM_HERE, [&] {
        // PopFront consumes the list, so a copy is drained, and this happens on the SDK thread
        // through Invoke.
        vela::media::StatsEventList copy = s.stats->conference_events();
        int successes = 0;
        while (!copy.empty()) successes += copy.PopFront().event == "relogin_success";
        ok = successes > 0;
      });
      // Polling every 2 ms limits the resolution of the measured time to about that much.
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
// Success events are counted from the start of the setup, so a second iteration would find the
// first one's success at once; the single iteration keeps the count meaningful.
BENCHMARK(BM_ServerRestartToRelogin)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuv::conference

BENCHMARK_MAIN();
