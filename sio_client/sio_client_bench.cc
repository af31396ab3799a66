// socket.io client figures: decoding a 10 kB JSON event, acknowledged emits
// per second and received 10 kB events against the socket.io 2.x server on
// loopback (TLS).
#include <benchmark/benchmark.h>

#include <atomic>

#include "sio_client/sio_client.h"
#include "sio_client/sio_packet.h"
#include "sio_client/sio_test_server.h"

namespace sio {
namespace {

// "42[\"big\",{\"items\":[{...},...]}]" of at least 10 kB.
std::string Event10k() {
  // The loop stops once the item list alone holds 10240 characters, so the event name and brackets
  // come on top of the 10 kB. The comma goes before each item but the first, which keeps the list
  // valid JSON.
  std::string items;
  for (int i = 0; items.size() < 10240; ++i) {
    if (i) items += ",";
    items += "{\"id\":" + std::to_string(i) + ",\"name\":\"participant-" + std::to_string(i) +
             "\",\"volume\":" + std::to_string(0.25 + i / 1000.0) + ",\"muted\":" + (i % 2 ? "false" : "true") + "}";
  }
  return "42[\"big\",{\"items\":[" + items + "]}]";
}

void BM_DecodeEvent10k(benchmark::State& state) {
  const std::string payload = Event10k();
  packet_manager m;
  size_t elements = 0;
  // The callback reads into the decoded message and the sum is handed to DoNotOptimize, so the
  // decoding has a result that is used.
  m.set_decode_callback([&](const packet& p) { elements += p.get_message()->get_vector().size(); });
  for (auto _ : state) {
    m.put_payload(payload);
  }
  benchmark::DoNotOptimize(elements);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_DecodeEvent10k);

void BM_EncodeEvent10k(benchmark::State& state) {
  // Decoding happens once, before the timed loop, to get a realistic message tree. The loop then
  // measures building a packet around that shared message and encoding it.
  packet_manager decoder;
  message::ptr msg;
  decoder.set_decode_callback([&](const packet& p) { msg = p.get_message(); });
  decoder.put_payload(Event10k());
  size_t bytes = 0;
  for (auto _ : state) {
    packet p("/", msg, 7);
    std::string text;
    std::vector<buffer_ptr> buffers;
    p.encode(text, buffers);
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeEvent10k);

// One server and one connected client for the network figures.
struct Session {
  // Leaves the reason in error when the server can't run or the connection doesn't open. In the
  // first case server and c stay null, so a benchmark must check error before it uses either.
  Session() {
    std::string why;
    if (!test::SioServer::Available(&why)) {
      error = why;
      return;
    }
    server = std::make_unique<test::SioServer>(test::SioServer::Options{});
    c = std::make_unique<client>(false, 0);
    test::Waitable<bool> open;
    c->set_open_listener([&] { open.Set(true); });
    c->connect(server->url());
    if (!open.Wait(5000)) error = "no connection";
    // The open listener fires before the default namespace is confirmed. Polling 500 times at 5 ms
    // gives the confirmation up to 2.5 s, so that queued emits don't enter the figures.
    for (int i = 0; i < 500 && !c->socket()->connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stops the client while the server still runs. c is null when the constructor returned early.
  ~Session() {
    if (c) c->sync_stop();
  }
  std::string error;
  std::unique_ptr<test::SioServer> server;
  std::unique_ptr<client> c;
};

Session& GetSession() {
  // Made by the first benchmark that asks and shared by both network benchmarks, so the server
  // start and the TLS handshake stay outside their timed loops.
  static Session s;
  return s;
}

// Acknowledged emits, `window` in flight at a time.
void BM_AckedEmits(benchmark::State& state) {
  Session& s = GetSession();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const int window = static_cast<int>(state.range(0));
  auto sock = s.c->socket();
  message::list args{string_message::create("ping"), int_message::create(42)};
  for (auto _ : state) {
    std::atomic<int> left{window};
    std::mutex mutex;
    std::condition_variable cv;
    for (int i = 0; i < window; ++i) {
      sock->emit("echo", args, [&](const message::list&) {
        if (--left == 0) {
          std::lock_guard<std::mutex> lock(mutex);
          cv.notify_all();
        }
      });
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return left.load() == 0; })) {
      state.SkipWithError("acknowledgements missing");
      return;
    }
  }
  // One iteration counts as `window` items: with 64 in flight, 10 iterations report 640
  // acknowledged emits.
  state.SetItemsProcessed(state.iterations() * window);
}
// Window 1 measures single round trips, window 64 overlapping ones. Real time is used because the
// calling thread mostly waits while other threads and the server work.
BENCHMARK(BM_AckedEmits)->Arg(1)->Arg(64)->UseRealTime();

// 10 kB JSON events sent by the server, received and decoded by the client.
void BM_ReceiveEvents10k(benchmark::State& state) {
  Session& s = GetSession();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const int count = 200;
  auto sock = s.c->socket();
  std::atomic<int64_t> bytes{0};
  std::atomic<int> events{0};
  test::Waitable<int> done;
  sock->on("big", [&](const std::string&, const message::ptr& m, bool, message::list&) {
    ++events;
    bytes += static_cast<int64_t>(m->get_map().at("items")->get_vector().size());
  });
  sock->on("flood_done", [&](const std::string&, const message::ptr&, bool, message::list&) { done.Set(1); });
  for (auto _ : state) {
    // Must come before the command: a completion left from the previous flood would end this wait
    // at once.
    done.Reset();
    s.server->Command("{\"cmd\":\"flood\",\"event\":\"big\",\"count\":" + std::to_string(count) + ",\"size\":10240}");
    if (!done.Wait(20000)) {
      state.SkipWithError("flood did not finish");
      return;
    }
  }
  // Counts the events that arrived over all iterations, 200 for each finished flood; the byte
  // figure takes the requested 10240 bytes for each.
  state.SetItemsProcessed(events.load());
  state.SetBytesProcessed(static_cast<int64_t>(events.load()) * 10240);
  sock->off_all();
}
BENCHMARK(BM_ReceiveEvents10k)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sio

BENCHMARK_MAIN();
