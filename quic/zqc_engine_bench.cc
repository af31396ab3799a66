// Engine benchmarks: full handshakes (client and server engines in one
// process, datagrams handed over at once, certificates from a throw-away
// CA) with their p50/p99, and one stream's bulk transfer after a handshake.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_engine.h"

namespace {

// Both engines register this name and zqc_connect asks for it, so the two sides have a protocol in
// common.
constexpr const char* kAlpn = "channel-interop";

struct Files {
  std::string dir, ca, cert, key;
};

// The first call builds the files and later calls return the same object. Nothing deletes it, so
// the c_str() pointers that Build puts in the TLS configurations stay valid. An empty dir means
// the TLS library could not be loaded, and Build turns that into a failure.
const Files& TestFiles() {
  static Files* f = [] {
#ifdef VELA_QUIC_TLS_SHIM_PATH
    zqc_bssl_set_library_path(VELA_QUIC_TLS_SHIM_PATH);
#endif
    auto* files = new Files();
    const zqc_bssl_api* api = zqc_bssl_api_get();
    if (!api) return files;
    char tmpl[] = "/tmp/zqc_engine_bench_XXXXXX";
    files->dir = mkdtemp(tmpl);
    char *ca_c = nullptr, *ca_k = nullptr, *c = nullptr, *k = nullptr;
    // The CA comes first because its certificate and key are inputs to the server certificate
    // below.
    api->cert_generate("bench ca", nullptr, 1, 30, nullptr, nullptr, &ca_c, &ca_k);
    api->cert_generate("quic.test", "quic.test", 0, 30, ca_c, ca_k, &c, &k);
    auto write = [&](const char* name, const std::string& text) {
      std::string p = files->dir + "/" + name;
      FILE* fp = fopen(p.c_str(), "wb");
      if (fp) {
        fwrite(text.data(), 1, text.size(), fp);
        fclose(fp);
      }
      return p;
    };
    files->ca = write("ca.pem", ca_c);
    // A PEM chain file lists the leaf first and then its issuer.
    files->cert = write("server.pem", std::string(c) + ca_c);
    files->key = write("server.key", k);
    api->free(ca_c);
    api->free(ca_k);
    api->free(c);
    api->free(k);
    return files;
  }();
  return *f;
}

struct Side;
// Datagrams in flight, oldest first, each with the side that is to receive it. Both directions
// share the one queue.
struct Wire {
  std::deque<std::pair<Side*, std::vector<uint8_t>>> q;
};

// One endpoint. Its address is the user data given to the engine, to zqc_connect and with each
// datagram, and callbacks cast it back through S. Since wire and peer point into the enclosing
// Pair, a Pair must stay where it is once Build has run.
struct Side {
  Wire* wire = nullptr;
  Side* peer = nullptr;
  sockaddr_in addr{};
  zqc_engine_t* engine = nullptr;
  int handshakes = 0, closes = 0;
  size_t received = 0;
};

Side* S(void* u) { return static_cast<Side*>(u); }

zqc_transport_callbacks_t Transport() {
  zqc_transport_callbacks_t t{};
  // Only queues a copy of the bytes; Pump delivers it later, so the peer engine is not run from
  // inside the sender's callback. Returning n reports the whole datagram as written.
  t.write_socket = [](const uint8_t* d, size_t n, const sockaddr*, socklen_t, void* u) -> ssize_t {
    Side* s = S(u);
    s->wire->q.emplace_back(s->peer, std::vector<uint8_t>(d, d + n));
    return ssize_t(n);
  };
  return t;
}

zqc_app_proto_callbacks_t App() {
  zqc_app_proto_callbacks_t a{};
  a.conn_cbs.handshake_finished = [](zqc_conn_t*, void* u, void*) { S(u)->handshakes++; };
  a.conn_cbs.close_notify = [](zqc_conn_t*, const zqc_cid_t*, void* u, void*) {
    S(u)->closes++;
    return 0;
  };
  // Streams opened by the peer carry no user data, so the side is reached through the connection.
  // The bytes are counted and dropped, which lets every stream share one static buffer as long as
  // everything runs on one thread.
  a.stream_cbs.stream_read_notify = [](zqc_stream_t* s, void*) {
    auto* conn = static_cast<zqc_conn_t*>(s->stream_conn->user_data);
    Side* side = S(zqc_conn_get_transport_user_data(conn));
    static uint8_t buf[1 << 16];
    for (;;) {
      int fin = 0;
      ssize_t n = zqc_stream_recv(s, buf, sizeof(buf), &fin);
      if (n <= 0) break;
      side->received += size_t(n);
      if (fin) break;
    }
    return 0;
  };
  a.stream_cbs.stream_write_notify = [](zqc_stream_t*, void*) { return 0; };
  a.stream_cbs.stream_create_notify = [](zqc_stream_t*, void*) { return 0; };
  a.stream_cbs.stream_close_notify = [](zqc_stream_t*, void*) { return 0; };
  return a;
}

struct Pair {
  Wire wire;
  Side client, server;

  bool Build() {
    const Files& f = TestFiles();
    if (f.dir.empty()) return false;
    client.wire = server.wire = &wire;
    client.peer = &server;
    server.peer = &client;
    // No socket is opened: the addresses only tell the engines which endpoint a datagram came from
    // and went to.
    client.addr.sin_family = server.addr.sin_family = AF_INET;
    client.addr.sin_port = htons(50000);
    server.addr.sin_port = htons(4433);
    inet_pton(AF_INET, "127.0.0.1", &client.addr.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &server.addr.sin_addr);
    auto t = Transport();
    auto a = App();
    zqc_tls_config_t scfg{};
    scfg.cert_file = f.cert.c_str();
    scfg.private_key_file = f.key.c_str();
    server.engine = zqc_engine_create(ZQC_ENGINE_SERVER, nullptr, &scfg, nullptr, &t, &server);
    zqc_tls_config_t ccfg{};
    ccfg.ca_file = f.ca.c_str();
    client.engine = zqc_engine_create(ZQC_ENGINE_CLIENT, nullptr, &ccfg, nullptr, &t, &client);
    if (!server.engine || !client.engine) return false;
    zqc_engine_register_alpn(server.engine, kAlpn, strlen(kAlpn), &a);
    zqc_engine_register_alpn(client.engine, kAlpn, strlen(kAlpn), &a);
    return true;
  }
  ~Pair() {
    zqc_engine_destroy(client.engine);
    zqc_engine_destroy(server.engine);
  }

  // Delivers until the wire is empty. Replies written while a datagram is processed join the same
  // queue, so one call can carry a whole handshake. Each datagram counts as a batch of its own,
  // hence zqc_engine_finish_recv after each.
  void Pump() {
    while (!wire.q.empty()) {
      // Moved into locals first, because pop_front destroys the queue's element.
      auto [to, data] = std::move(wire.q.front());
      wire.q.pop_front();
      Side* from = to->peer;
      zqc_engine_packet_process(to->engine, data.data(), data.size(),
                                reinterpret_cast<const sockaddr*>(&to->addr), sizeof(sockaddr_in),
                                reinterpret_cast<const sockaddr*>(&from->addr),
                                sizeof(sockaddr_in), zqc_monotonic_now(), to);
      zqc_engine_finish_recv(to->engine);
    }
  }

  // Copies the connection id into handle, so callers can look up or close the connection later. On
  // failure it returns null and leaves handle untouched.
  const zqc_cid_t* Connect(zqc_cid_t* handle) {
    zqc_conn_settings_t st = zqc_conn_get_settings_template(0);
    zqc_tls_conn_config_t cc{};
    const zqc_cid_t* cid =
        zqc_connect(client.engine, &st, nullptr, 0, "quic.test", 0, &cc,
                    reinterpret_cast<const sockaddr*>(&server.addr), sizeof(sockaddr_in), kAlpn,
                    &client);
    if (cid) *handle = *cid;
    return cid;
  }
};

// One pair of engines serves all iterations, which keeps engine creation and certificate loading
// out of the measured time; each iteration opens a new connection.
void BM_Handshake(benchmark::State& state) {
  Pair p;
  if (!p.Build()) {
    state.SkipWithError("TLS unavailable");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    zqc_cid_t handle;
    int before = p.client.handshakes;
    if (!p.Connect(&handle)) {
      state.SkipWithError("connect failed");
      return;
    }
    p.Pump();
    // The counter runs over all iterations, so success is exactly one more than before.
    if (p.client.handshakes != before + 1) {
      state.SkipWithError("handshake did not finish");
      return;
    }
    // Percentiles need the individual samples, so each is taken here, before the clean-up below.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
    // Closing is untimed. Main logic runs the client after the close, and Pump hands what was
    // written to the server and back.
    state.PauseTiming();
    zqc_conn_close(p.client.engine, &handle);
    zqc_engine_main_logic(p.client.engine);
    p.Pump();
    state.ResumeTiming();
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    // With 1000 samples these are the sorted entries 500 and 1000 * 99 / 100 = 990; a single
    // sample gives entry 0 for both.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
// A fixed count keeps the percentiles resting on 1000 samples instead of a number that varies with
// speed.
BENCHMARK(BM_Handshake)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// One stream carrying `range(0)` bytes from the client to the server,
// lossless and without delay: the per-byte cost of both data paths.
void BM_StreamTransfer(benchmark::State& state) {
  Pair p;
  if (!p.Build()) {
    state.SkipWithError("TLS unavailable");
    return;
  }
  zqc_cid_t handle;
  if (!p.Connect(&handle)) {
    state.SkipWithError("connect failed");
    return;
  }
  p.Pump();
  size_t total = size_t(state.range(0));
  std::vector<uint8_t> chunk(1 << 16, 0x61);
  for (auto _ : state) {
    // The handshake is done once, outside the loop; each iteration opens a fresh stream on that
    // connection. A null lookup means the connection is gone.
    zqc_conn_t* conn = zqc_engine_find_conn_by_scid(p.client.engine, &handle);
    zqc_stream_t* s = conn ? zqc_stream_create_with_direction(&conn->stream_conn, false, nullptr)
                           : nullptr;
    if (!s) {
      state.SkipWithError("no stream");
      return;
    }
    // received keeps growing across iterations, so progress is measured from this start value.
    size_t start = p.server.received, sent = 0;
    int stalls = 0;
    // Ends when the server has read everything. Rounds in which the stream takes no bytes count as
    // stalls, including those after the last byte was handed over, so a transfer that stops moving
    // ends after 10000 of them.
    while (p.server.received - start < total && stalls < 10000) {
      size_t want = std::min(chunk.size(), total - sent);
      // FIN goes with the piece that reaches total. For 1 MiB in 64 KiB chunks that is the
      // sixteenth if each is taken whole; after a partial send the rest is offered again next
      // round, with FIN recomputed. Once all is sent, want is 0 and the stream is not called
      // again.
      ssize_t n = want ? zqc_stream_send(s, chunk.data(), want, sent + want == total) : 0;
      if (n > 0) sent += size_t(n);
      // Build passes no engine callbacks, so no timer drives the engines and the loop runs both
      // itself. The client's packets are delivered first, then the server runs and its answers go
      // back, which can open room for the next send.
      zqc_engine_main_logic(p.client.engine);
      p.Pump();
      zqc_engine_main_logic(p.server.engine);
      p.Pump();
      if (n <= 0) ++stalls;
    }
    if (p.server.received - start < total) {
      state.SkipWithError("transfer stalled");
      return;
    }
  }
  // Every completed iteration moved total bytes, which gives the reported throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_StreamTransfer)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
