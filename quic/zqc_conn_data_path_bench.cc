// Data-path throughput: one stream between two keyed connections through an
// in-memory pipe (write path, protection, receive path, ACKs, flow control).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_conn_test_util.h"
#include "quic/zqc_engine.h"

namespace {

// Measures how fast one stream of a fixed size crosses two connections living in the same process.
// An End's socket callback appends outgoing datagrams to a vector, and Deliver feeds that vector
// to the other connection. A round writes, ticks the client, delivers, reads, ticks the server and
// delivers back, so data and the acknowledgements that release more data travel in turn. Time is
// g_now, moved by hand, so timers follow rounds and not the wall clock.
uint64_t g_now = 1000000;
uint64_t FakeNow() { return g_now; }

struct End {
  zqc_engine_t* engine = nullptr;
  zqc_conn_t* conn = nullptr;
  std::vector<std::vector<uint8_t>> out;

  // The two ends need each other's connection ids and the same two secrets in swapped order, or
  // neither could decrypt what the other sends. The callbacks keep this as a raw pointer, so an
  // End must stay where it was constructed.
  End(bool server, const zqc_cid_t& dcid, const zqc_cid_t& scid, const uint8_t* tx,
      const uint8_t* rx) {
    zqc_transport_callbacks_t tcb = {};
    tcb.write_socket = [](const uint8_t* d, size_t len, const sockaddr*, socklen_t, void* u) {
      static_cast<End*>(u)->out.emplace_back(d, d + len);
      return ssize_t(len);
    };
    engine = CreateTestEngine(tcb, this);
    zqc_conn_settings_t s = zqc_conn_get_settings_template(0);
    conn = zqc_conn_create(engine, &dcid, &scid, &s, this,
                           server ? ZQC_CONN_TYPE_SERVER : ZQC_CONN_TYPE_CLIENT);
    conn->version = ZQC_VERSION_INDEX_V1;
    conn->conn_state = ZQC_CONN_STATE_ESTABED;
    conn->conn_flag |= ZQC_CONN_FLAG_CAN_SEND_1RTT | ZQC_CONN_FLAG_HSK_DONE |
                       ZQC_CONN_FLAG_HSK_CONFIRMED | ZQC_CONN_FLAG_DCID_OK |
                       ZQC_CONN_FLAG_ADDR_VALIDATED;
    auto* tls = static_cast<zqc_tls_conn_t*>(calloc(1, sizeof(zqc_tls_conn_t)));
    tls->log = &conn->log;
    zqc_crypto_t* c = zqc_crypto_create(ZQC_CIPHER_AES_128_GCM_SHA256, &conn->log);
    zqc_crypto_derive_keys(c, tx, 32, ZQC_KEY_TYPE_WRITE);
    zqc_crypto_derive_keys(c, rx, 32, ZQC_KEY_TYPE_READ);
    tls->crypto[ZQC_ENC_LEV_1RTT] = c;
    conn->tls = tls;
    for (zqc_transport_params_t* tp : {&conn->local_settings, &conn->remote_settings}) {
      // 16 << 20 is four times the 4 << 20 bytes of the registered run, so the initial windows
      // alone cover the transfer.
      tp->initial_max_data = 16 << 20;
      tp->initial_max_stream_data_bidi_local = 16 << 20;
      tp->initial_max_stream_data_bidi_remote = 16 << 20;
      tp->initial_max_streams_bidi = 100;
    }
    zqc_conn_init_data_path(conn);
    zqc_stream_conn_t& sc = conn->stream_conn;
    sc.ops.wake = nullptr;
    sc.peer_tp = &conn->remote_settings;
    zqc_stream_conn_apply_peer_tp(&sc);
    sc.fc_max_data_can_recv = sc.conn_fc_win = conn->local_settings.initial_max_data;
    sc.max_streams_bidi_can_recv = conn->local_settings.initial_max_streams_bidi;
  }
  ~End() { zqc_engine_destroy(engine); }
  void Tick() {
    zqc_timer_expire(conn, g_now);
    zqc_conn_write_acks(conn);
    zqc_conn_transmit_pkts(conn);
  }
};

void Deliver(End& from, End& to) {
  for (auto& d : from.out) zqc_conn_process_packet(to.conn, d.data(), d.size(), g_now);
  from.out.clear();
}

void BM_StreamThroughput(benchmark::State& state) {
#ifdef VELA_QUIC_TLS_SHIM_PATH
  zqc_bssl_set_library_path(VELA_QUIC_TLS_SHIM_PATH);
#endif
  zqc_set_monotonic_now(FakeNow);
  const uint8_t a[32] = {1}, b[32] = {2};
  const size_t kBytes = size_t(state.range(0));
  std::vector<uint8_t> data(kBytes, 0x5a), buf(65536);
  for (auto _ : state) {
    // Engines, keys and streams are built outside the measured time.
    state.PauseTiming();
    g_now = 1000000;
    zqc_cid_t cc = TestCid(0xc1), sc = TestCid(0x5e);
    End client(false, sc, cc, a, b), server(true, cc, sc, b, a);
    zqc_stream_t* s = zqc_stream_create_with_direction(&client.conn->stream_conn, false, nullptr);
    state.ResumeTiming();
    size_t sent = 0, got = 0;
    bool fin = false;
    // The round limit turns a stalled transfer into the error below instead of an endless loop.
    for (int i = 0; i < 200000 && !fin; ++i) {
      if (sent < kBytes) {
        ssize_t n = zqc_stream_send(s, data.data() + sent, kBytes - sent, 1);
        if (n > 0) sent += size_t(n);
      }
      client.Tick();
      Deliver(client, server);
      zqc_stream_t* ss = zqc_find_stream_by_id(s->stream_id, &server.conn->stream_conn.streams);
      // The server has no stream until the first frame arrives, and a null ss skips the loop. The
      // end flag is tested before the break because it can come with a read of zero bytes.
      for (int f = 0; ss;) {
        ssize_t n = zqc_stream_recv(ss, buf.data(), buf.size(), &f);
        if (n > 0) got += size_t(n);
        if (f) fin = true;
        if (n <= 0) break;
      }
      server.Tick();
      Deliver(server, client);
      g_now += 1000;
    }
    if (got != kBytes) state.SkipWithError("transfer incomplete");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
  zqc_set_monotonic_now(nullptr);
}
BENCHMARK(BM_StreamThroughput)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
