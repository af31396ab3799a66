// Engine: configuration, ALPN registry, stateless resets, and end-to-end
// runs of a client and a server engine in one process. Datagrams travel
// through a queue the test controls (loss, reordering, duplication); time
// is a virtual clock the test advances to the engines' timers.
#include "quic/zqc_engine.h"
#include "quic/zqc_virtual_clock_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_conn.h"
#include "quic/zqc_send_queue.h"
#include "quic/zqc_test_pki.h"

namespace {

using zqc_test::g_now;
constexpr uint64_t kStart = zqc_test::kVirtualStart;
constexpr auto& Now = zqc_test::VirtualNow;
constexpr auto& RealNow = zqc_test::VirtualRealNow;
constexpr auto& Addr = zqc_test::Ipv4Addr;

using zqc_test::Pki;
using zqc_test::TestPki;

constexpr const char* kAlpn = "channel-interop";

struct Net;

// One engine with everything its callbacks saw.
struct Side {
  Net* net = nullptr;
  bool server = false;
  sockaddr_in addr{};
  zqc_engine_t* engine = nullptr;
  uint64_t wake_at = 0;  // 0: no timer armed
  int creates = 0, closes = 0, handshakes = 0, closing_notifies = 0, accepts = 0;
  uint64_t closing_err = UINT64_MAX;
  std::vector<uint64_t> close_errs;
  std::string received;
  bool echo = false;
  int resets_sent = 0;
  std::vector<std::string> sessions, tps;
  std::vector<std::vector<uint8_t>> tokens;
  int cert_verify_calls = 0;
  zqc_conn_t* last_conn = nullptr;
  zqc_stream_t* last_read_stream = nullptr;
  zqc_cid_t handle{};
  // Bytes written but not yet taken by the stream (flow control, full
  // queue), sent again when the stream becomes writable.
  zqc_stream_t* out_stream = nullptr;
  std::string out;
  bool out_fin = false;
  std::function<void(zqc_conn_t*)> on_handshake;  // runs inside handshake_finished

  void Flush() {
    while (out_stream && (!out.empty() || out_fin)) {
      ssize_t n = zqc_stream_send(out_stream, reinterpret_cast<const uint8_t*>(out.data()),
                                  out.size(), out_fin ? 1 : 0);
      if (n < 0 || (n == 0 && !out.empty())) return;
      out.erase(0, size_t(n));
      if (out.empty()) {
        out_fin = false;
        out_stream = nullptr;
      }
    }
  }
};

struct Packet {
  Side* to;
  sockaddr_in from;
  std::vector<uint8_t> data;
};

// The wire between the two sides.
struct Net {
  Side client, server;
  std::deque<Packet> queue;
  std::mt19937 rng{12345};
  double loss = 0, dup = 0, reorder = 0;
  // Datagrams written per side (before impairment).
  std::vector<std::vector<uint8_t>> from_client, from_server;
  std::function<bool(Side* from, const std::vector<uint8_t>&)> drop_if;

  void Send(Side* from, const uint8_t* data, size_t len) {
    std::vector<uint8_t> bytes(data, data + len);
    (from == &client ? from_client : from_server).push_back(bytes);
    if (drop_if && drop_if(from, bytes)) return;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < loss) return;
    Side* to = from == &client ? &server : &client;
    Packet p{to, from->addr, bytes};
    if (u(rng) < dup) queue.push_back(p);
    if (u(rng) < reorder && !queue.empty())
      queue.insert(queue.begin() + std::uniform_int_distribution<size_t>(0, queue.size() - 1)(rng), p);
    else
      queue.push_back(p);
  }

  void Deliver(const Packet& p) {
    zqc_engine_packet_process(p.to->engine, p.data.data(), p.data.size(),
                              reinterpret_cast<const sockaddr*>(&p.to->addr), sizeof(sockaddr_in),
                              reinterpret_cast<const sockaddr*>(&p.from), sizeof(sockaddr_in),
                              g_now, p.to);
    zqc_engine_finish_recv(p.to->engine);
  }

  // Runs until `done` holds or `limit_us` of virtual time passed. Datagrams
  // take 1 ms each way.
  bool Run(const std::function<bool()>& done, uint64_t limit_us = 30000000) {
    uint64_t end = g_now + limit_us;
    for (int guard = 0; guard < 200000; ++guard) {
      if (done()) return true;
      if (!queue.empty()) {
        Packet p = queue.front();
        queue.pop_front();
        g_now += 1000;
        Deliver(p);
        continue;
      }
      if (!zqc_test::FireEarliestTimer(client, server, end)) return done();
    }
    return done();
  }
};

Side* SideOf(void* u) { return static_cast<Side*>(u); }

// Streams opened by the peer carry no user data: the side is the
// connection's transport user data.
Side* SideOfStream(zqc_stream_t* s) {
  auto* conn = static_cast<zqc_conn_t*>(s->stream_conn->user_data);
  return SideOf(zqc_conn_get_transport_user_data(conn));
}

zqc_transport_callbacks_t TransportCallbacks() {
  zqc_transport_callbacks_t t{};
  t.write_socket = [](const uint8_t* data, size_t len, const sockaddr*, socklen_t,
                      void* u) -> ssize_t {
    Side* s = SideOf(u);
    s->net->Send(s, data, len);
    return ssize_t(len);
  };
  t.reset_send = [](const uint8_t* pkt, size_t len, const sockaddr*, socklen_t, const sockaddr*,
                    socklen_t, void* u) -> ssize_t {
    Side* s = SideOf(u);
    s->resets_sent++;
    s->net->Send(s, pkt, len);
    return ssize_t(len);
  };
  t.server_accept = [](zqc_engine_t*, zqc_conn_t* c, const zqc_cid_t*, void* u) {
    SideOf(u)->accepts++;
    SideOf(u)->last_conn = c;
    return 0;
  };
  t.conn_closing_notify = [](zqc_conn_t*, const zqc_cid_t*, uint64_t err, void* u) {
    SideOf(u)->closing_notifies++;
    SideOf(u)->closing_err = err;
  };
  t.session_save = [](const char* s, size_t n, void* u) { SideOf(u)->sessions.emplace_back(s, n); };
  t.tp_save = [](const char* s, size_t n, void* u) { SideOf(u)->tps.emplace_back(s, n); };
  t.token_save = [](const uint8_t* tok, uint32_t n, void* u) {
    SideOf(u)->tokens.emplace_back(tok, tok + n);
  };
  return t;
}

zqc_app_proto_callbacks_t AppCallbacks() {
  zqc_app_proto_callbacks_t a{};
  a.conn_cbs.create_notify = [](zqc_conn_t* c, const zqc_cid_t*, void* u, void*) {
    SideOf(u)->creates++;
    SideOf(u)->last_conn = c;
    return 0;
  };
  a.conn_cbs.close_notify = [](zqc_conn_t* c, const zqc_cid_t*, void* u, void*) {
    SideOf(u)->closes++;
    SideOf(u)->close_errs.push_back(zqc_conn_get_errno(c));
    if (SideOf(u)->last_conn == c) SideOf(u)->last_conn = nullptr;
    return 0;
  };
  a.conn_cbs.handshake_finished = [](zqc_conn_t* c, void* u, void*) {
    SideOf(u)->handshakes++;
    if (SideOf(u)->on_handshake) SideOf(u)->on_handshake(c);
  };
  a.stream_cbs.stream_read_notify = [](zqc_stream_t* s, void*) {
    Side* side = SideOfStream(s);
    uint8_t buf[65536];
    for (;;) {
      int fin = 0;
      ssize_t n = zqc_stream_recv(s, buf, sizeof(buf), &fin);
      if (n <= 0) break;
      if (side) {
        side->last_read_stream = s;
        side->received.append(reinterpret_cast<char*>(buf), size_t(n));
        if (side->echo) {
          side->out_stream = s;
          side->out.append(reinterpret_cast<char*>(buf), size_t(n));
          side->out_fin = fin != 0;
          side->Flush();
        }
      }
      if (fin) break;
    }
    return 0;
  };
  a.stream_cbs.stream_create_notify = [](zqc_stream_t*, void*) { return 0; };
  a.stream_cbs.stream_write_notify = [](zqc_stream_t* s, void*) {
    Side* side = SideOfStream(s);
    if (side->out_stream == s) side->Flush();
    return 0;
  };
  a.stream_cbs.stream_close_notify = [](zqc_stream_t* s, void*) {
    Side* side = SideOfStream(s);
    if (side->out_stream == s) side->out_stream = nullptr;
    return 0;
  };
  return a;
}

struct PairOptions {
  const char* cert = "server.pem";  // the chain the server sends
  const char* ca = "ca.pem";
  const char* host = "quic.test";
  uint64_t server_idle_ms = 0;
  uint64_t client_idle_ms = 0;
  bool retry = false;
  std::vector<uint32_t> server_versions;  // empty: the defaults
  uint32_t client_version = 1;            // 1 QUIC v1, 2 draft-29
};

// A client and a server engine joined by a Net.
class EnginePair : public ::testing::Test {
 protected:
  void SetUp() override {
    zqc_test::InstallVirtualClock();
  }
  void TearDown() override {
    zqc_engine_destroy(net_.client.engine);
    zqc_engine_destroy(net_.server.engine);
    net_.client.engine = net_.server.engine = nullptr;
    zqc_server_reset_conn_settings();
    zqc_test::RemoveVirtualClock();
  }

  static zqc_engine_callbacks_t EngineCallbacks() {
    zqc_engine_callbacks_t e{};
    e.timer_update = [](uint64_t after, void* u) { SideOf(u)->wake_at = g_now + after; };
    // ZQC_TEST_LOG=1 shows the engines' lines while debugging a test.
    if (getenv("ZQC_TEST_LOG")) {
      zqc_log_switch_set(true);
      e.log_write = [](uint32_t, const char* t, size_t n, void* u) {
        fprintf(stderr, "%s %.*s\n", SideOf(u)->server ? "S" : "C", int(n), t);
      };
    }
    e.monotonic_now = Now;
    e.realtime_now = RealNow;
    return e;
  }

  void Build(const PairOptions& o = PairOptions()) {
    const Pki& pki = TestPki();
    std::string cert = pki.Path(o.cert), key = pki.Path("server.key"),
                ca = pki.Path(o.ca);
    auto tcb = TransportCallbacks();
    auto ecb = EngineCallbacks();
    auto app = AppCallbacks();

    Side& s = net_.server;
    s.net = &net_;
    s.server = true;
    s.addr = Addr("127.0.0.1", 4433);
    zqc_tls_config_t scfg{};
    scfg.cert_file = cert.c_str();
    scfg.private_key_file = key.c_str();
    static const uint8_t kTicketKey[48] = {1, 2, 3, 4, 5, 6, 7, 8};
    scfg.session_ticket_key = kTicketKey;
    scfg.session_ticket_key_len = sizeof(kTicketKey);
    zqc_config_t sconf;
    zqc_engine_get_default_config(&sconf, ZQC_ENGINE_SERVER);
    memcpy(sconf.reset_token_key, kResetKey, sizeof(kResetKey));
    sconf.reset_token_key_len = sizeof(kResetKey);
    if (!o.server_versions.empty()) {
      sconf.support_version_count = uint32_t(o.server_versions.size());
      for (size_t i = 0; i < o.server_versions.size(); ++i)
        sconf.support_versions[i] = o.server_versions[i];
    }
    server_cert_ = cert;
    server_key_ = key;
    if (getenv("ZQC_TEST_LOG")) sconf.log_level = ZQC_LOG_DEBUG;
    s.engine = zqc_engine_create(ZQC_ENGINE_SERVER, &sconf, &scfg, &ecb, &tcb, &s);
    ASSERT_NE(s.engine, nullptr);
    ASSERT_EQ(zqc_engine_register_alpn(s.engine, kAlpn, strlen(kAlpn), &app), 0);
    zqc_conn_settings_t st = zqc_server_get_conn_settings();
    if (o.server_idle_ms) st.idle_time_out = o.server_idle_ms;
    st.stateless_retry = o.retry ? 1 : 0;
    zqc_server_set_conn_settings(&st);

    Side& c = net_.client;
    c.net = &net_;
    c.addr = Addr("127.0.0.1", 50000);
    zqc_tls_config_t ccfg{};
    ccfg.ca_file = ca.c_str();
    zqc_config_t cconf;
    zqc_engine_get_default_config(&cconf, ZQC_ENGINE_CLIENT);
    if (getenv("ZQC_TEST_LOG")) cconf.log_level = ZQC_LOG_DEBUG;
    c.engine = zqc_engine_create(ZQC_ENGINE_CLIENT, &cconf, &ccfg, &ecb, &tcb, &c);
    ASSERT_NE(c.engine, nullptr);
    ASSERT_EQ(zqc_engine_register_alpn(c.engine, kAlpn, strlen(kAlpn), &app), 0);
    client_settings_ = zqc_conn_get_settings_template(0);
    if (o.client_idle_ms) client_settings_.idle_time_out = o.client_idle_ms;
    client_settings_.proto_version = o.client_version;
    host_ = o.host;
  }

  const zqc_cid_t* Connect(const std::string& session = "", const std::string& tp = "",
                           const std::vector<uint8_t>& token = {}) {
    zqc_tls_conn_config_t cc{};
    cc.verify_flag = ZQC_TLS_VERIFY_PEER;
    session_ = session;
    tp_ = tp;
    cc.session_data = session_.empty() ? nullptr : session_.data();
    cc.session_len = session_.size();
    cc.trans_params = tp_.empty() ? nullptr : reinterpret_cast<const uint8_t*>(tp_.data());
    cc.trans_params_len = tp_.size();
    sockaddr_in peer = net_.server.addr;
    const zqc_cid_t* cid =
        zqc_connect(net_.client.engine, &client_settings_, token.empty() ? nullptr : token.data(),
                    uint32_t(token.size()), host_.c_str(), 0, &cc,
                    reinterpret_cast<const sockaddr*>(&peer), sizeof(peer), kAlpn, &net_.client);
    if (cid) net_.client.handle = *cid;
    return cid;
  }

  zqc_conn_t* ClientConn() {
    return zqc_engine_find_conn_by_scid(net_.client.engine, &net_.client.handle);
  }

  bool Handshaken() { return net_.client.handshakes == 1 && net_.server.handshakes == 1; }
  // A table's next row: the engines made again, connected, and run until the
  // client's handshake is confirmed.
  bool FreshPairConfirmed() {
    TearDown();
    SetUp();
    net_ = Net();
    Build();
    return Connect() != nullptr &&
           net_.Run([&] { return Handshaken() && zqc_conn_is_handshake_confirmed(ClientConn()); });
  }

  // Opens a bidirectional stream on the client and sends `data` with FIN.
  // by_cid: opened the embedder's way, by the connection's source cid.
  zqc_stream_t* ClientSend(const std::string& data, bool by_cid = false) {
    zqc_conn_t* c = ClientConn();
    if (!c) return nullptr;
    zqc_stream_t* st =
        by_cid ? zqc_stream_create(net_.client.engine, &net_.client.handle, nullptr, &net_.client)
               : zqc_stream_create_with_direction(&c->stream_conn, false, &net_.client);
    if (!st) return nullptr;
    net_.client.out_stream = st;
    net_.client.out = data;
    net_.client.out_fin = true;
    net_.client.Flush();
    zqc_engine_main_logic(net_.client.engine);
    return st;
  }

  static constexpr uint8_t kResetKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  Net net_;
  zqc_conn_settings_t client_settings_{};
  std::string host_, session_, tp_, server_cert_, server_key_;
};

// ---------------------------------------------------------------------------
// Engine behaviour that needs no peer.

TEST_F(EnginePair, CreationRulesAndAlpnRegistry) {
  zqc_tls_config_t ccfg{};
  zqc_transport_callbacks_t t = TransportCallbacks();
  zqc_config_t cfg;
  zqc_engine_get_default_config(&cfg, 1);
  cfg.batch_send = 1;
  EXPECT_EQ(zqc_engine_create(ZQC_ENGINE_CLIENT, &cfg, &ccfg, nullptr, &t, nullptr), nullptr);
  cfg.batch_send = 0;
  cfg.cid_len = 21;
  EXPECT_EQ(zqc_engine_create(ZQC_ENGINE_CLIENT, &cfg, &ccfg, nullptr, &t, nullptr), nullptr);
  EXPECT_EQ(zqc_engine_create(ZQC_ENGINE_CLIENT, nullptr, nullptr, nullptr, &t, nullptr), nullptr);

  zqc_engine_t* e = zqc_engine_create(ZQC_ENGINE_CLIENT, nullptr, &ccfg, nullptr, &t, nullptr);
  ASSERT_NE(e, nullptr);
  // The engine drew its own reset-token key.
  EXPECT_EQ(e->config->reset_token_key_len, 32u);
  zqc_app_proto_callbacks_t a = AppCallbacks(), out{};
  EXPECT_EQ(zqc_engine_register_alpn(e, nullptr, 3, &a), ZQC_EPARAM);
  EXPECT_EQ(zqc_engine_register_alpn(e, "x", 0, &a), ZQC_EPARAM);
  std::string long_alpn(256, 'a');
  EXPECT_EQ(zqc_engine_register_alpn(e, long_alpn.data(), long_alpn.size(), &a), ZQC_EPARAM);
  EXPECT_EQ(zqc_engine_get_alpn_callbacks(e, kAlpn, strlen(kAlpn), &out), ZQC_EALPN_NOT_REG);
  ASSERT_EQ(zqc_engine_register_alpn(e, kAlpn, strlen(kAlpn), &a), 0);
  ASSERT_EQ(zqc_engine_get_alpn_callbacks(e, kAlpn, strlen(kAlpn), &out), 0);
  EXPECT_EQ(out.conn_cbs.create_notify, a.conn_cbs.create_notify);
  // Registering again replaces the callbacks.
  zqc_app_proto_callbacks_t b{};
  ASSERT_EQ(zqc_engine_register_alpn(e, kAlpn, strlen(kAlpn), &b), 0);
  ASSERT_EQ(zqc_engine_get_alpn_callbacks(e, kAlpn, strlen(kAlpn), &out), 0);
  EXPECT_EQ(out.conn_cbs.create_notify, nullptr);
  EXPECT_EQ(zqc_engine_unregister_alpn(e, kAlpn, strlen(kAlpn)), 0);
  EXPECT_EQ(zqc_engine_unregister_alpn(e, kAlpn, strlen(kAlpn)), ZQC_EALPN_UNREG);
  // Main logic with nothing queued arms nothing.
  bool called = false;
  e->eng_callback.timer_update = [](uint64_t, void* u) { *static_cast<bool*>(u) = true; };
  e->user_data = &called;
  zqc_engine_main_logic(e);
  EXPECT_FALSE(called);
  // A wake-up asks for a run now, not a timer of the shortest time.
  uint64_t asked = 99;
  e->eng_callback.timer_update = [](uint64_t after, void* u) { *static_cast<uint64_t*>(u) = after; };
  e->user_data = &asked;
  zqc_engine_wakeup_once(e);
  EXPECT_EQ(asked, 0u);
  zqc_engine_destroy(e);
}

TEST_F(EnginePair, StatelessResetSizeAndRateLimit) {
  Build();
  Side& s = net_.server;
  auto short_header = [](size_t n) {
    std::vector<uint8_t> d(n, 0x5a);
    d[0] = 0x43;
    return d;
  };
  sockaddr_in peer = Addr("127.0.0.9", 7000);
  auto send = [&](const std::vector<uint8_t>& d, const sockaddr_in& from) {
    return zqc_engine_packet_process(s.engine, d.data(), d.size(),
                                     reinterpret_cast<const sockaddr*>(&s.addr), sizeof(s.addr),
                                     reinterpret_cast<const sockaddr*>(&from), sizeof(from), g_now,
                                     &s);
  };
  // 22 bytes: 22 - 2 is not above 20, no reset.
  EXPECT_EQ(send(short_header(22), peer), ZQC_ECONN_NFOUND);
  EXPECT_EQ(s.resets_sent, 0);
  // 50 bytes: a 43-byte reset.
  net_.from_server.clear();
  EXPECT_EQ(send(short_header(50), peer), ZQC_ECONN_NFOUND);
  ASSERT_EQ(s.resets_sent, 1);
  ASSERT_EQ(net_.from_server.size(), 1u);
  EXPECT_EQ(net_.from_server[0].size(), 43u);
  EXPECT_EQ(net_.from_server[0][0] & 0xc0, 0x40);  // looks like a short header
  // At most two per address per 5 s window (the first 22-byte one counted).
  EXPECT_EQ(send(short_header(50), peer), ZQC_ECONN_NFOUND);
  EXPECT_EQ(send(short_header(50), peer), ZQC_ECONN_NFOUND);
  EXPECT_EQ(s.resets_sent, 1);
  // Another address has its own budget; the window reopens after 5 s.
  EXPECT_EQ(send(short_header(50), Addr("127.0.0.10", 7000)), ZQC_ECONN_NFOUND);
  EXPECT_EQ(s.resets_sent, 2);
  g_now += 5000001;
  EXPECT_EQ(send(short_header(50), peer), ZQC_ECONN_NFOUND);
  EXPECT_EQ(s.resets_sent, 3);
  // A small Initial creates no server state and gets no answer.
  std::vector<uint8_t> initial(1100, 0);
  initial[0] = 0xc3;
  initial[4] = 1;
  initial[5] = 8;
  initial[14] = 8;
  EXPECT_EQ(send(initial, peer), ZQC_EPACKET);
  EXPECT_EQ(s.accepts, 0);
  EXPECT_EQ(s.resets_sent, 3);
}

// ---------------------------------------------------------------------------
// End to end.

TEST_F(EnginePair, HandshakeWithAlpnThenDataBothWays) {
  Build();
  ASSERT_NE(Connect(), nullptr);
  net_.server.echo = true;
  ASSERT_TRUE(net_.Run([&] { return Handshaken(); }));
  EXPECT_EQ(net_.client.creates, 1);
  EXPECT_EQ(net_.server.creates, 1);
  EXPECT_EQ(net_.server.accepts, 1);
  zqc_conn_t* c = ClientConn();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(zqc_conn_is_handshake_done(c));
  zqc_conn_stats_t st = zqc_conn_get_stats(net_.client.engine, &net_.client.handle);
  EXPECT_STREQ(st.alpn, kAlpn);
  // The client confirms the handshake once HANDSHAKE_DONE arrives.
  ASSERT_TRUE(net_.Run([&] { return zqc_conn_is_handshake_confirmed(ClientConn()); }));
  ASSERT_NE(net_.server.last_conn, nullptr);
  EXPECT_TRUE(zqc_conn_is_handshake_confirmed(net_.server.last_conn));
  // Initial and Handshake keys are gone on both sides.
  EXPECT_FALSE(zqc_tls_is_key_ready(ClientConn()->tls, ZQC_ENC_LEV_INIT, ZQC_KEY_TYPE_WRITE));
  EXPECT_FALSE(zqc_tls_is_key_ready(ClientConn()->tls, ZQC_ENC_LEV_HSK, ZQC_KEY_TYPE_WRITE));
  EXPECT_FALSE(
      zqc_tls_is_key_ready(net_.server.last_conn->tls, ZQC_ENC_LEV_HSK, ZQC_KEY_TYPE_READ));

  std::string msg(5000, 'x');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('a' + i % 26);
  ASSERT_NE(ClientSend(msg), nullptr);
  ASSERT_TRUE(net_.Run([&] { return net_.client.received.size() >= msg.size(); }));
  EXPECT_EQ(net_.server.received, msg);
  EXPECT_EQ(net_.client.received, msg);
  // The server learnt a token for later connections.
  EXPECT_FALSE(net_.client.tokens.empty());
}

// A client whose address changes under a NAT: the server challenges the new
// address once, keeps serving the connection meanwhile, and moves it there
// when the challenge is answered.
TEST_F(EnginePair, NatRebindingIsChallengedOnceAndFollowedWhenAnswered) {
  Build();
  ASSERT_NE(Connect(), nullptr);
  net_.server.echo = true;
  ASSERT_TRUE(net_.Run([&] { return Handshaken() && zqc_conn_is_handshake_confirmed(ClientConn()); }));
  zqc_conn_t* sconn = net_.server.last_conn;
  ASSERT_NE(sconn, nullptr);
  static int to_new_before_move, moved;
  to_new_before_move = moved = 0;
  sconn->transport_cbs.write_socket_ex = [](uint64_t, const uint8_t* d, size_t n, const sockaddr* to,
                                            socklen_t, void* u) -> ssize_t {
    if (ntohs(reinterpret_cast<const sockaddr_in*>(to)->sin_port) == 50001 && moved == 0)
      ++to_new_before_move;
    SideOf(u)->net->Send(SideOf(u), d, n);
    return ssize_t(n);
  };
  sconn->transport_cbs.peer_addr_changed_notify = [](zqc_conn_t*, void*) { ++moved; };
  net_.client.addr = Addr("127.0.0.1", 50001);
  const std::string msg(3000, 'r');
  ASSERT_NE(ClientSend(msg), nullptr);
  ASSERT_TRUE(net_.Run([&] { return net_.client.received.size() >= msg.size() && moved == 1; }));
  EXPECT_EQ(net_.client.received, msg);
  EXPECT_EQ(to_new_before_move, 1);  // the PATH_CHALLENGE alone
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(sconn->peer_addr)->sin_port), 50001);
  EXPECT_EQ(sconn->rebind_count, 1u);
  EXPECT_EQ(sconn->rebind_valid, 1u);
}

TEST_F(EnginePair, StreamsOpenedBySourceCidAreClientBidirectional) {
  Build();
  zqc_cid_t unknown{};
  unknown.cid_len = 8;
  EXPECT_EQ(zqc_stream_create(net_.client.engine, &unknown, nullptr, nullptr), nullptr);
  ASSERT_NE(Connect(), nullptr);
  net_.server.echo = true;
  ASSERT_TRUE(net_.Run([&] { return Handshaken(); }));
  const std::string first(3000, 'a'), second(2000, 'b');
  zqc_stream_t* s0 = ClientSend(first, true);
  ASSERT_NE(s0, nullptr);
  EXPECT_EQ(s0->stream_id, 0u);
  EXPECT_EQ(s0->user_data, &net_.client);
  ASSERT_TRUE(net_.Run([&] { return net_.client.received.size() >= first.size(); }));
  zqc_stream_t* s4 = ClientSend(second, true);
  ASSERT_NE(s4, nullptr);
  EXPECT_EQ(s4->stream_id, 4u);
  ASSERT_TRUE(net_.Run([&] { return net_.client.received.size() >= first.size() + second.size(); }));
  EXPECT_EQ(net_.server.received, first + second);
  EXPECT_EQ(net_.client.received, first + second);
}

TEST_F(EnginePair, CertificateVerificationRightAndWrongCaAndHost) {
  struct Case {
    const char* ca;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"ca.pem", "quic.test", true},
      {"other_ca.pem", "quic.test", false},
      {"ca.pem", "other.test", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.ca) + " " + k.host);
    TearDown();
    net_.client = Side();
    net_.server = Side();
    net_.queue.clear();
    SetUp();
    PairOptions o;
    o.ca = k.ca;
    o.host = k.host;
    Build(o);
    ASSERT_NE(Connect(), nullptr);
    net_.Run([&] { return Handshaken() || net_.client.closes > 0; }, 20000000);
    EXPECT_EQ(net_.client.handshakes == 1, k.ok);
    if (!k.ok) {
      EXPECT_EQ(net_.client.closes, 1);
      EXPECT_EQ(net_.client.closing_notifies, 1);
      // A TLS failure is a CRYPTO_ERROR (0x100 + alert).
      ASSERT_FALSE(net_.client.close_errs.empty());
      EXPECT_GE(net_.client.close_errs[0], 0x100u);
      EXPECT_LT(net_.client.close_errs[0], 0x200u);
      EXPECT_EQ(net_.server.handshakes, 0);
    }
  }
}

TEST_F(EnginePair, CloseNotifiesOnceWritesAtMostThreeClosesAndDrains) {
  Build();
  ASSERT_NE(Connect(), nullptr);
  ASSERT_TRUE(net_.Run([&] { return Handshaken(); }));
  ASSERT_TRUE(net_.Run([&] { return zqc_conn_is_handshake_confirmed(ClientConn()); }));
  zqc_conn_t* c = ClientConn();
  // Closing again and again writes a CONNECTION_CLOSE each time, three at most.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(zqc_conn_close(net_.client.engine, &net_.client.handle), 0);
  EXPECT_EQ(c->conn_close_count, 3u);
  EXPECT_EQ(c->conn_state, uint32_t(ZQC_CONN_STATE_CLOSING));
  ASSERT_TRUE(net_.Run([&] { return net_.client.closes == 1 && net_.server.closes == 1; }));
  // The closing notification comes once at most; the server answered the
  // close with one of its own (RFC 9000 §10.2.2) and both ended without error.
  EXPECT_LE(net_.client.closing_notifies, 1);
  EXPECT_EQ(net_.server.closing_notifies, 1);
  EXPECT_EQ(net_.server.closing_err, 0u);
  ASSERT_EQ(net_.client.close_errs.size(), 1u);
  EXPECT_EQ(net_.client.close_errs[0], 0u);
  // Nothing later notifies again, and the handles are gone.
  net_.Run([] { return false; }, 5000000);
  EXPECT_EQ(net_.client.closes, 1);
  EXPECT_EQ(net_.server.closes, 1);
  EXPECT_EQ(ClientConn(), nullptr);
  EXPECT_EQ(zqc_conn_close(net_.client.engine, &net_.client.handle), ZQC_ECONN_NFOUND);
}

// The client closes as soon as its handshake is complete, before HANDSHAKE_DONE
// came: the server, which confirms on the client's Finished and drops its
// Handshake keys, must still read the close.
TEST_F(EnginePair, CloseBeforeTheClientConfirmedReachesAServerThatHas) {
  Build();
  ASSERT_NE(Connect(), nullptr);
  ASSERT_TRUE(net_.Run([&] { return net_.client.handshakes == 1; }));
  ASSERT_FALSE(zqc_conn_is_handshake_confirmed(ClientConn()));
  ASSERT_EQ(zqc_conn_close(net_.client.engine, &net_.client.handle), 0);
  // Well before any idle time-out: the server heard the close.
  ASSERT_TRUE(net_.Run([&] { return net_.server.closes == 1; }, 2000000));
  EXPECT_EQ(net_.server.handshakes, 1);
  EXPECT_EQ(net_.server.closing_notifies, 1);
  EXPECT_EQ(net_.server.closing_err, 0u);
}

TEST_F(EnginePair, IdleTimeoutIsTheSmallerOfBothSides) {
  PairOptions o;
  o.client_idle_ms = 2000;
  o.server_idle_ms = 60000;
  Build(o);
  ASSERT_NE(Connect(), nullptr);
  ASSERT_TRUE(net_.Run([&] { return Handshaken(); }));
  uint64_t start = g_now;
  ASSERT_TRUE(net_.Run([&] { return net_.client.closes == 1 && net_.server.closes == 1; },
                       30000000));
  uint64_t took = g_now - start;
  EXPECT_GE(took, 1900000u);  // the handshake ran for part of the 2 s
  EXPECT_LT(took, 10000000u);  // not the server's 60 s
}

TEST_F(EnginePair, GarbageForTheConnectionDoesNotKeepItAlive) {
  PairOptions o;
  o.client_idle_ms = 3000;
  Build(o);
  ASSERT_NE(Connect(), nullptr);
  ASSERT_TRUE(net_.Run([&] { return Handshaken(); }));
  uint64_t start = g_now;
  zqc_cid_t scid = ClientConn()->scid_set.current;
  // Every 500 ms a short-header datagram with the client's cid that does not
  // decrypt.
  std::vector<uint8_t> junk(60, 0x33);
  junk[0] = 0x41;
  memcpy(&junk[1], scid.cid_buf, scid.cid_len);
  while (net_.client.closes == 0 && g_now - start < 20000000) {
    net_.queue.push_back(Packet{&net_.client, net_.server.addr, junk});
    uint64_t until = g_now + 500000;
    net_.Run([&] { return g_now >= until || net_.client.closes > 0; }, 500000);
    if (g_now < until) g_now = until;
  }
  EXPECT_EQ(net_.client.closes, 1);
  EXPECT_LT(g_now - start, 6000000u);
}

TEST_F(EnginePair, RetryRoundTrip) {
  PairOptions o;
  o.retry = true;
  Build(o);
  ASSERT_NE(Connect(), nullptr);
  ASSERT_TRUE(net_.Run([&] { return Handshaken(); }));
  zqc_conn_t* c = ClientConn();
  EXPECT_TRUE(c->conn_flag & ZQC_CONN_FLAG_RETRY_RECVD);
  EXPECT_EQ(net_.server.accepts, 1);  // the first Initial made no state
  ASSERT_NE(net_.server.last_conn, nullptr);
  EXPECT_TRUE(net_.server.last_conn->retry_scid_present);
  EXPECT_TRUE(net_.server.last_conn->conn_flag & ZQC_CONN_FLAG_TOKEN_OK);
}

TEST_F(EnginePair, VersionNegotiationWithoutCommonVersionFails) {
  PairOptions o;
  o.server_versions = {ZQC_VERSION_DRAFT29};
  Build(o);
  ASSERT_NE(Connect(), nullptr);
  net_.Run([&] { return net_.client.closes > 0; }, 20000000);
  EXPECT_EQ(net_.client.handshakes, 0);
  EXPECT_EQ(net_.client.closes, 1);
  // The server answered with a Version Negotiation packet (version 0).
  bool vn = false;
  for (const auto& d : net_.from_server)
    if (d.size() > 5 && (d[0] & 0x80) && zqc_get_u32(&d[1]) == 0) vn = true;
  EXPECT_TRUE(vn);
}

// ---------------------------------------------------------------------------
// Coalesced packets (RFC 9000 §12.2).

// One packet of a datagram: its type and where it lies.
struct WirePacket {
  uint32_t type;  // ZQC_PTYPE_*
  size_t offset, size;
};

// Splits a datagram by the long headers' Length fields; a short header runs
// to the end.
std::vector<WirePacket> SplitDatagram(const std::vector<uint8_t>& d) {
  std::vector<WirePacket> out;
  size_t off = 0;
  while (off < d.size()) {
    const uint8_t* p = d.data() + off;
    size_t left = d.size() - off;
    if (!(p[0] & 0x80)) {
      out.push_back({ZQC_PTYPE_SHORT_HEADER, off, left});
      break;
    }
    uint32_t type = (p[0] >> 4) & 3;
    size_t q = 5;
    q += 1 + p[q];  // dcid
    q += 1 + p[q];  // scid
    uint64_t v = 0;
    if (type == ZQC_PTYPE_INIT) q += size_t(zqc_vint_decode(p + q, p + left, &v)) + v;
    int n = zqc_vint_decode(p + q, p + left, &v);
    if (n < 0 || q + n + v > left) break;
    out.push_back({type, off, q + n + v});
    off += q + n + v;
  }
  return out;
}

std::vector<uint32_t> TypesOf(const std::vector<uint8_t>& d) {
  std::vector<uint32_t> types;
  for (const WirePacket& p : SplitDatagram(d)) types.push_back(p.type);
  return types;
}

// With a chain that fits one Handshake packet (the leaf alone), the server's
// first datagram holds its Initial and Handshake packets, padded to 1200
// bytes; the client's second flight puts its Handshake packet and the 1-RTT
// data written before the keys existed in one datagram.
TEST_F(EnginePair, HandshakePacketsOfSeveralLevelsShareDatagrams) {
  PairOptions o;
  o.cert = "leaf.pem";
  Build(o);
  // Data written as the handshake completes leaves with the client's Finished.
  net_.client.on_handshake = [this](zqc_conn_t* c) {
    Side& side = net_.client;
    side.out_stream = zqc_stream_create_with_direction(&c->stream_conn, false, &side);
    side.out = "early words";
    side.out_fin = true;
    side.Flush();
  };
  ASSERT_NE(Connect(), nullptr);
  ASSERT_TRUE(net_.Run([&] { return Handshaken() && net_.server.received == "early words"; }));
  ASSERT_FALSE(net_.from_server.empty());
  const auto& first = net_.from_server[0];
  EXPECT_EQ(TypesOf(first), (std::vector<uint32_t>{ZQC_PTYPE_INIT, ZQC_PTYPE_HSK}));
  EXPECT_GE(first.size(), 1200u);
  bool hsk_and_1rtt = false;
  for (const auto& d : net_.from_client)
    hsk_and_1rtt |= TypesOf(d) == std::vector<uint32_t>{ZQC_PTYPE_HSK, ZQC_PTYPE_SHORT_HEADER};
  EXPECT_TRUE(hsk_and_1rtt);
  // Every client datagram with an Initial is at least 1200 bytes.
  for (const auto& d : net_.from_client) {
    if (!TypesOf(d).empty() && TypesOf(d)[0] == ZQC_PTYPE_INIT) {
      EXPECT_GE(d.size(), 1200u);
    }
  }
}

// The server's first datagram reaches the client in another shape.
class CoalescedReceive : public EnginePair {
 protected:
  // Runs until the server's first datagram is on the wire and takes it off.
  std::vector<uint8_t> TakeServersFirstDatagram() {
    PairOptions o;
    o.cert = "leaf.pem";
    Build(o);
    EXPECT_NE(Connect(), nullptr);
    EXPECT_TRUE(net_.Run([&] { return !net_.from_server.empty(); }));
    EXPECT_FALSE(net_.queue.empty());
    if (net_.queue.empty()) return {};
    std::vector<uint8_t> d = net_.queue.front().data;
    net_.queue.pop_front();
    EXPECT_EQ(TypesOf(d), (std::vector<uint32_t>{ZQC_PTYPE_INIT, ZQC_PTYPE_HSK}));
    return d;
  }
  void DeliverToClient(const std::vector<uint8_t>& d) {
    net_.Deliver(Packet{&net_.client, net_.server.addr, d});
  }
};

// Handshake packet first: its keys come only with the Initial behind it. The
// Handshake packet is kept, the Initial processed at once, and the kept
// packet then completes the handshake with no retransmission.
TEST_F(CoalescedReceive, PacketWithoutKeysIsKeptAndThePacketsAfterItRun) {
  std::vector<uint8_t> d = TakeServersFirstDatagram();
  auto parts = SplitDatagram(d);
  ASSERT_EQ(parts.size(), 2u);
  std::vector<uint8_t> swapped(d.begin() + parts[1].offset, d.end());
  swapped.insert(swapped.end(), d.begin(), d.begin() + parts[1].offset);
  DeliverToClient(swapped);
  EXPECT_EQ(net_.client.handshakes, 1);
  ASSERT_TRUE(net_.Run([&] { return Handshaken(); }, 200000));  // well before any PTO
}

// A packet after the first with another destination cid is dropped before
// it reaches the packet pipeline; the Initial before it is processed.
TEST_F(CoalescedReceive, PacketWithAnotherDestinationCidIsDropped) {
  std::vector<uint8_t> d = TakeServersFirstDatagram();
  auto parts = SplitDatagram(d);
  ASSERT_EQ(parts.size(), 2u);
  d[parts[1].offset + 6] ^= 0x01;  // first byte of the Handshake packet's dcid
  zqc_conn_t* c = ClientConn();
  ASSERT_NE(c, nullptr);
  uint64_t before = c->rcv_pkt_cnt;
  DeliverToClient(d);
  c = ClientConn();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rcv_pkt_cnt, before + 1);  // the Initial only
  EXPECT_TRUE(c->conn_flag & ZQC_CONN_FLAG_DCID_OK);
  EXPECT_EQ(net_.client.handshakes, 0);
  // The server's Handshake data comes again and the handshake completes.
  ASSERT_TRUE(net_.Run([&] { return Handshaken(); }));
}

// Each seed is another random sequence of losses, duplicates and reorderings;
// stalls in loss recovery show only under some of them.
class EnginePairImpaired : public EnginePair, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EnginePairImpaired, HandshakeAndDataUnderLossReorderingAndDuplication) {
  Build();
  net_.rng.seed(GetParam());
  net_.loss = 0.1;
  net_.dup = 0.1;
  net_.reorder = 0.2;
  net_.server.echo = true;
  ASSERT_NE(Connect(), nullptr);
  ASSERT_TRUE(net_.Run([&] { return Handshaken(); }, 60000000));
  std::string msg(40000, 'q');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('A' + (i * 7) % 26);
  ASSERT_NE(ClientSend(msg), nullptr);
  ASSERT_TRUE(net_.Run([&] { return net_.client.received.size() >= msg.size(); }, 60000000))
      << "server got " << net_.server.received.size() << ", client got "
      << net_.client.received.size() << ", unsent " << net_.client.out.size() << "/"
      << net_.server.out.size() << " at " << (g_now - kStart) / 1000 << " ms";
  EXPECT_EQ(net_.server.received, msg);
  EXPECT_EQ(net_.client.received, msg);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EnginePairImpaired, ::testing::Range(0u, 41u));

TEST_F(EnginePair, StatelessResetClosesAClientWhoseServerForgotIt) {
  Build();
  ASSERT_NE(Connect(), nullptr);
  ASSERT_TRUE(net_.Run([&] { return Handshaken(); }));
  ASSERT_TRUE(net_.Run([&] { return zqc_conn_is_handshake_confirmed(ClientConn()); }));
  // The server restarts with the same reset key and no state.
  zqc_engine_destroy(net_.server.engine);
  net_.server = Side();
  net_.server.net = &net_;
  net_.server.server = true;
  net_.server.addr = Addr("127.0.0.1", 4433);
  zqc_tls_config_t scfg{};
  scfg.cert_file = server_cert_.c_str();
  scfg.private_key_file = server_key_.c_str();
  zqc_config_t sconf;
  zqc_engine_get_default_config(&sconf, ZQC_ENGINE_SERVER);
  memcpy(sconf.reset_token_key, kResetKey, sizeof(kResetKey));
  sconf.reset_token_key_len = sizeof(kResetKey);
  auto tcb = TransportCallbacks();
  auto ecb = EngineCallbacks();
  net_.server.engine = zqc_engine_create(ZQC_ENGINE_SERVER, &sconf, &scfg, &ecb, &tcb, &net_.server);
  ASSERT_NE(net_.server.engine, nullptr);
  ASSERT_NE(ClientSend(std::string(200, 'r')), nullptr);
  ASSERT_TRUE(net_.Run([&] { return net_.client.closes == 1; }));
  EXPECT_GE(net_.server.resets_sent, 1);
  ASSERT_FALSE(net_.client.close_errs.empty());
  EXPECT_EQ(net_.client.close_errs[0], uint64_t(ZQC_CONN_ERR_STATELESS_RESET));
}

TEST_F(EnginePair, ResumptionWithZeroRttAndTokenThenRejectedZeroRtt) {
  Build();
  net_.server.echo = true;
  ASSERT_NE(Connect(), nullptr);
  ASSERT_TRUE(net_.Run([&] {
    return Handshaken() && !net_.client.sessions.empty() && !net_.client.tokens.empty();
  }));
  ASSERT_FALSE(net_.client.tps.empty());
  std::string session = net_.client.sessions.back(), tp = net_.client.tps.back();
  std::vector<uint8_t> token = net_.client.tokens.back();
  ASSERT_EQ(zqc_conn_close(net_.client.engine, &net_.client.handle), 0);
  ASSERT_TRUE(net_.Run([&] { return net_.client.closes == 1 && net_.server.closes == 1; }));

  // Resumed: early data goes in 0-RTT and is accepted; the token is valid,
  // so the server sends no new one.
  size_t tokens_before = net_.client.tokens.size();
  net_.client.received.clear();
  net_.server.received.clear();
  ASSERT_NE(Connect(session, tp, token), nullptr);
  ASSERT_TRUE(zqc_conn_is_ready_to_send_early_data(ClientConn()));
  ASSERT_NE(ClientSend("early bytes"), nullptr);
  ASSERT_TRUE(net_.Run([&] { return net_.client.received == "early bytes"; }));
  zqc_conn_t* c = ClientConn();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->conn_flag & ZQC_CONN_FLAG_HAS_0RTT);
  EXPECT_TRUE(c->conn_flag & ZQC_CONN_FLAG_0RTT_OK);
  EXPECT_EQ(zqc_conn_get_stats(net_.client.engine, &net_.client.handle).early_data_state, 1);
  ASSERT_NE(net_.server.last_conn, nullptr);
  EXPECT_TRUE(net_.server.last_conn->conn_flag & ZQC_CONN_FLAG_TOKEN_OK);
  net_.Run([] { return false; }, 1000000);
  EXPECT_EQ(net_.client.tokens.size(), tokens_before);
  ASSERT_EQ(zqc_conn_close(net_.client.engine, &net_.client.handle), 0);
  ASSERT_TRUE(net_.Run([&] { return net_.client.closes == 2 && net_.server.closes == 2; }));

  // A server with another ticket key cannot resume: 0-RTT is rejected and
  // the early data arrives in 1-RTT.
  zqc_engine_destroy(net_.server.engine);
  Side fresh;
  fresh.net = &net_;
  fresh.server = true;
  fresh.echo = true;
  fresh.addr = net_.server.addr;
  net_.server = fresh;
  zqc_tls_config_t scfg{};
  scfg.cert_file = server_cert_.c_str();
  scfg.private_key_file = server_key_.c_str();
  static const uint8_t kOtherTicketKey[48] = {42};
  scfg.session_ticket_key = kOtherTicketKey;
  scfg.session_ticket_key_len = sizeof(kOtherTicketKey);
  auto tcb = TransportCallbacks();
  auto ecb = EngineCallbacks();
  auto app = AppCallbacks();
  net_.server.engine = zqc_engine_create(ZQC_ENGINE_SERVER, nullptr, &scfg, &ecb, &tcb, &net_.server);
  ASSERT_NE(net_.server.engine, nullptr);
  ASSERT_EQ(zqc_engine_register_alpn(net_.server.engine, kAlpn, strlen(kAlpn), &app), 0);
  net_.client.received.clear();
  ASSERT_NE(Connect(session, tp, token), nullptr);
  ASSERT_NE(ClientSend("again early"), nullptr);
  ASSERT_TRUE(net_.Run([&] { return net_.client.received == "again early"; }));
  c = ClientConn();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->conn_flag & ZQC_CONN_FLAG_0RTT_REJECT);
  EXPECT_EQ(zqc_conn_get_stats(net_.client.engine, &net_.client.handle).early_data_state, 2);
}

TEST_F(EnginePair, DestroyWhileQueuedAndServerCloseBeforeInitial) {
  Build();
  ASSERT_NE(Connect(), nullptr);
  ASSERT_TRUE(net_.Run([&] { return Handshaken(); }));
  // A connection in the active queue is only marked; main logic destroys it
  // and notifies once.
  zqc_conn_t* c = ClientConn();
  ASSERT_EQ(zqc_engine_push_active(net_.client.engine, c), 0);
  zqc_conn_destroy(c);
  EXPECT_EQ(ClientConn(), c);
  EXPECT_EQ(c->conn_state, uint32_t(ZQC_CONN_STATE_CLOSED));
  EXPECT_EQ(net_.client.closes, 0);
  zqc_engine_main_logic(net_.client.engine);
  EXPECT_EQ(ClientConn(), nullptr);
  EXPECT_EQ(net_.client.closes, 1);

  // A server connection that never received an Initial closes at once,
  // without a CONNECTION_CLOSE.
  zqc_cid_t d{}, s{};
  d.cid_len = s.cid_len = 8;
  memset(d.cid_buf, 0xaa, 8);
  memset(s.cid_buf, 0xbb, 8);
  sockaddr_in peer = Addr("127.0.0.5", 9000);
  zqc_conn_t* sc = zqc_conn_server_create(
      net_.server.engine, reinterpret_cast<const sockaddr*>(&net_.server.addr), sizeof(sockaddr_in),
      reinterpret_cast<const sockaddr*>(&peer), sizeof(peer), &d, &s, nullptr, &net_.server);
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(zqc_engine_find_conn_by_scid(net_.server.engine, &d), sc);
  EXPECT_EQ(zqc_conn_immediate_close(sc), 0);
  EXPECT_EQ(sc->conn_state, uint32_t(ZQC_CONN_STATE_CLOSED));
  EXPECT_EQ(sc->conn_close_count, 0u);
  size_t sent = net_.from_server.size();
  zqc_engine_push_active(net_.server.engine, sc);
  zqc_engine_main_logic(net_.server.engine);
  EXPECT_EQ(zqc_engine_find_conn_by_scid(net_.server.engine, &d), nullptr);
  EXPECT_EQ(net_.from_server.size(), sent);
}

// Stream data that fills the send queue up to its packet limit must not
// starve the ACKs: the sender's data is never acknowledged here (all its
// packets are lost), while the peer's data keeps arriving and must be
// acknowledged without the connection failing.
TEST_F(EnginePair, FullSendQueueStillCarriesAcks) {
  Build();
  client_settings_.sndq_packets_used_max = 64;
  ASSERT_NE(Connect(), nullptr);
  ASSERT_TRUE(net_.Run([&] { return Handshaken() && zqc_conn_is_handshake_confirmed(ClientConn()); }));
  net_.drop_if = [&](Side* from, const std::vector<uint8_t>&) { return from == &net_.client; };
  ASSERT_NE(ClientSend(std::string(400000, 'd')), nullptr);
  zqc_send_queue_t* q = ClientConn()->conn_send_queue;
  ASSERT_GE(q->sndq_packets_used, q->max_used - q->max_used / 8) << "the queue did not fill";

  zqc_conn_t* sc = net_.server.last_conn;
  ASSERT_NE(sc, nullptr);
  zqc_stream_t* st = zqc_stream_create_with_direction(&sc->stream_conn, false, &net_.server);
  ASSERT_NE(st, nullptr);
  std::string reply(6000, 'r');
  ASSERT_EQ(zqc_stream_send(st, reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), 0),
            ssize_t(reply.size()));
  zqc_engine_main_logic(net_.server.engine);
  size_t client_sent = net_.from_client.size();
  ASSERT_TRUE(net_.Run([&] { return net_.client.received.size() >= reply.size(); }));
  // Past the ACK delay: every ACK the client owes has been written.
  uint64_t until = g_now + 100000;
  net_.Run([&] { return g_now >= until; }, 200000);
  ASSERT_NE(ClientConn(), nullptr) << "the client connection failed";
  EXPECT_EQ(zqc_conn_get_errno(ClientConn()), 0u);
  EXPECT_TRUE(net_.client.close_errs.empty());
  EXPECT_GT(net_.from_client.size(), client_sent) << "no ACK went out";
}

// The datagrams of one socket read are acknowledged once, by the pass that
// ends the read, not packet by packet: a receiver that wrote an ACK per
// packet would send a datagram through the kernel for each one it gets.
TEST_F(EnginePair, ReadIsAcknowledgedOnceWhenItEnds) {
  struct Case {
    const char* name;
    uint32_t ack_frequency;
    size_t packets;   // client packets in the read
    int missing;      // index left out of the read (-1: none)
    size_t acks;      // server datagrams once the read ended
    size_t after_delay;  // and once the ACK delay passed as well
  };
  const Case cases[] = {
      {"full read", 2, 8, -1, 1, 1},
      {"read with a gap", 2, 8, 3, 1, 1},
      {"two packets", 2, 2, -1, 1, 1},
      {"one packet waits for the delay", 2, 1, -1, 0, 1},
      {"one packet, frequency 1", 1, 1, -1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(FreshPairConfirmed());
    // Let every ACK of the handshake go out and arrive.
    uint64_t settle = g_now + 200000;
    net_.Run([&] { return g_now >= settle; }, 300000);
    zqc_conn_t* sc = net_.server.last_conn;
    ASSERT_NE(sc, nullptr);
    sc->conn_settings.ack_frequency = c.ack_frequency;

    // The client's stream packets are held back and handed over as one read.
    net_.drop_if = [&](Side* from, const std::vector<uint8_t>&) { return from == &net_.client; };
    size_t first = net_.from_client.size();
    ASSERT_NE(ClientSend(std::string(c.packets * 1200, 'r')), nullptr);
    std::vector<std::vector<uint8_t>> held(net_.from_client.begin() + long(first),
                                           net_.from_client.end());
    ASSERT_GE(held.size(), c.packets);
    size_t before = net_.from_server.size();
    for (size_t i = 0; i < c.packets; ++i) {
      if (int(i) == c.missing) continue;
      g_now += 10;
      zqc_engine_packet_process(net_.server.engine, held[i].data(), held[i].size(),
                                reinterpret_cast<const sockaddr*>(&net_.server.addr),
                                sizeof(sockaddr_in),
                                reinterpret_cast<const sockaddr*>(&net_.client.addr),
                                sizeof(sockaddr_in), g_now, &net_.server);
    }
    EXPECT_EQ(net_.from_server.size(), before) << "written before the read ended";
    zqc_engine_finish_recv(net_.server.engine);
    EXPECT_EQ(net_.from_server.size() - before, c.acks);
    net_.queue.clear();
    net_.drop_if = [](Side*, const std::vector<uint8_t>&) { return true; };
    uint64_t until = g_now + 30000;  // past the 25 ms ACK delay
    net_.Run([&] { return g_now >= until; }, 60000);
    EXPECT_EQ(net_.from_server.size() - before, c.after_delay);
  }
}

// Small messages a few ms apart, one packet each, as a messaging session
// sends them (60 a second): the receiver acknowledges them together after
// its ACK delay, or on its own packets when it sends too, not each one alone
// by return. A bulk transfer first grows the sender's window, so that it has
// asked the peer (ACK_FREQUENCY) for its window-limited policy; once the
// flow is sparse the sender asks for the peer's own delay again. Every
// message still arrives and the sender ends with nothing in flight.
TEST_F(EnginePair, SparseMessagesAreNotAcknowledgedOneByOne) {
  struct Case {
    const char* name;
    bool bulk_first;
    bool both_ways;
    double max_small_per_message;  // datagrams without a message, per message sent
  };
  const Case cases[] = {
      {"one way, fresh connection", false, false, 0.6},
      {"one way, after a bulk transfer", true, false, 0.6},
      {"both ways, fresh connection", false, true, 0.1},
      {"both ways, after a bulk transfer", true, true, 0.1},
  };
  constexpr int kMessages = 120;
  constexpr uint64_t kGapUs = 16667;  // 60 a second
  const std::string msg(256, 'm');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(FreshPairConfirmed());
    zqc_conn_t* cc = ClientConn();
    ASSERT_NE(cc, nullptr);
    if (c.bulk_first) {
      ASSERT_NE(ClientSend(std::string(256 * 1024, 'b')), nullptr);
      ASSERT_TRUE(net_.Run([&] { return net_.server.received.size() >= 256 * 1024; }, 60000000));
      ASSERT_GT(cc->ack_freq_asked, 1u) << "the bulk transfer asked for no ACK frequency";
    }
    uint64_t settle = g_now + 100000;
    net_.Run([&] { return g_now >= settle; }, 200000);
    auto run_until = [&](uint64_t t) {
      net_.Run([&] { return g_now >= t; }, t > g_now ? t - g_now : 0);
      if (g_now < t) g_now = t;
    };
    // One stream each way, opened by the first message.
    zqc_stream_t* up = zqc_stream_create_with_direction(&cc->stream_conn, false, &net_.client);
    ASSERT_NE(up, nullptr);
    const size_t server_had = net_.server.received.size(), client_had = net_.client.received.size();
    auto send = [&](zqc_engine_t* engine, zqc_stream_t* st) {
      ASSERT_EQ(zqc_stream_send(st, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), 0),
                ssize_t(msg.size()));
      zqc_engine_main_logic(engine);
    };
    const size_t from_client = net_.from_client.size(), from_server = net_.from_server.size();
    zqc_stream_t* down = nullptr;
    uint64_t start = g_now;
    for (int i = 0; i < kMessages; ++i) {
      run_until(start + uint64_t(i) * kGapUs);
      send(net_.client.engine, up);
      if (!c.both_ways) continue;
      // The other side sends half a gap later, on the stream it reads.
      run_until(start + uint64_t(i) * kGapUs + kGapUs / 2);
      if (!down) down = net_.server.last_read_stream;
      ASSERT_NE(down, nullptr);
      send(net_.server.engine, down);
    }
    run_until(g_now + 100000);  // past every ACK delay
    EXPECT_EQ(net_.server.received.size() - server_had, kMessages * msg.size());
    if (c.both_ways) {
      EXPECT_EQ(net_.client.received.size() - client_had, kMessages * msg.size());
    }
    EXPECT_EQ(cc->conn_initial_path->path_send_ctl->ctl_bytes_in_flight, 0u)
        << "the client's messages were not all acknowledged";
    if (c.bulk_first) {
      // The sparse flow took back the quarter-RTT delay of the bulk phase:
      // the receiver waits its own advertised max_ack_delay.
      zqc_conn_t* sc = net_.server.last_conn;
      ASSERT_NE(sc, nullptr);
      ASSERT_TRUE(sc->peer_ack_freq_set);
      EXPECT_EQ(sc->peer_ack_freq.max_ack_delay_us, uint64_t(sc->local_settings.max_ack_delay) * 1000);
    }
    size_t small = 0;
    for (size_t i = from_client; i < net_.from_client.size(); ++i) small += net_.from_client[i].size() < msg.size();
    for (size_t i = from_server; i < net_.from_server.size(); ++i) small += net_.from_server[i].size() < msg.size();
    const int sent = c.both_ways ? 2 * kMessages : kMessages;
    printf("%s: %zu datagrams without a message for %d messages\n", c.name, small, sent);
    EXPECT_LE(double(small), c.max_small_per_message * sent);
  }
}

// Every datagram is a read of its own here, as a loaded receiver's reads
// become. With the default policy the receiver acknowledges every second
// packet; once the sender's window has grown, the sender asks (ACK_FREQUENCY)
// for an ACK about every quarter window and the receiver follows, while a
// gap is still acknowledged at once, so loss recovery is not slower.
TEST_F(EnginePair, AckFrequencyRequestThinsOutTheAcksOfSmallReads) {
  struct Case {
    const char* name;
    bool peer_takes_requests;  // the server's min_ack_delay reaches the client
    double loss;
    double min_ratio, max_ratio;  // server datagrams per client datagram
  };
  const Case cases[] = {
      {"default policy", false, 0, 0.45, 0.6},
      {"asked", true, 0, 0, 0.25},
      {"default policy, 2% loss", false, 0.02, 0.45, 0.7},
      {"asked, 2% loss", true, 0.02, 0, 0.5},  // the window, and so the request, stays small
  };
  const size_t kBytes = 1 << 20;
  std::map<std::string, uint64_t> took;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(FreshPairConfirmed());
    zqc_conn_t* cc = ClientConn();
    ASSERT_NE(cc->remote_settings.min_ack_delay, 0u) << "the server did not advertise min_ack_delay";
    if (!c.peer_takes_requests) cc->remote_settings.min_ack_delay = 0;
    net_.loss = c.loss;
    size_t from_client = net_.from_client.size(), from_server = net_.from_server.size();
    uint64_t start = g_now;
    ASSERT_NE(ClientSend(std::string(kBytes, 'b')), nullptr);
    ASSERT_TRUE(net_.Run([&] { return net_.server.received.size() >= kBytes; }, 120000000))
        << "server got " << net_.server.received.size();
    took[c.name] = g_now - start;
    double ratio = double(net_.from_server.size() - from_server) /
                   double(net_.from_client.size() - from_client);
    EXPECT_GE(ratio, c.min_ratio);
    EXPECT_LE(ratio, c.max_ratio);
    zqc_conn_t* sc = net_.server.last_conn;
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->peer_ack_freq_set, c.peer_takes_requests);
    if (c.peer_takes_requests) {
      EXPECT_GT(sc->peer_ack_freq.threshold, 1u);
      // Without loss the newest request has arrived.
      if (c.loss == 0) {
        EXPECT_EQ(sc->peer_ack_freq.threshold, cc->ack_freq_asked);
      }
      EXPECT_GE(sc->peer_ack_freq.max_ack_delay_us, sc->local_settings.min_ack_delay);
      EXPECT_LE(sc->peer_ack_freq.max_ack_delay_us, sc->local_settings.max_ack_delay * 1000);
      EXPECT_EQ(sc->peer_ack_freq.reordering_threshold, 1u);
    }
    printf("%s: %.3f datagrams back per datagram, %.1f ms\n", c.name, ratio, (g_now - start) / 1e3);
  }
  EXPECT_LE(took["asked, 2% loss"], took["default policy, 2% loss"] * 5 / 4);
}

// PMTU discovery: an acknowledged probe raises the packet size that stream
// data then uses; a path that drops larger datagrams bounds the search.
TEST_F(EnginePair, PmtuDiscoveryRaisesThePacketSizeUpToThePathLimit) {
  struct Case {
    size_t wire_limit;  // datagrams above this are dropped; 0 none
    uint64_t min_size, max_size;
  } cases[] = {{0, ZQC_MAX_PACKET_SIZE, ZQC_MAX_PACKET_SIZE}, {1350, 1280, 1350}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.wire_limit);
    TearDown();
    net_ = Net();
    SetUp();
    Build();
    client_settings_.enable_pmtud = 1;
    ASSERT_NE(Connect(), nullptr);
    net_.server.echo = true;
    if (k.wire_limit)
      net_.drop_if = [&](Side*, const std::vector<uint8_t>& d) { return d.size() > k.wire_limit; };
    ASSERT_TRUE(net_.Run([&] { return Handshaken(); }));
    // Past the whole search (three probes per size, backing off).
    uint64_t until = g_now + 40000000;
    net_.Run([&] { return g_now >= until; }, 41000000);
    zqc_conn_t* c = ClientConn();
    ASSERT_NE(c, nullptr);
    uint64_t size = c->conn_settings.max_pkt_out_size;
    EXPECT_GE(size, k.min_size);
    EXPECT_LE(size, k.max_size);
    EXPECT_EQ(c->conn_send_queue->packet_size, size);

    size_t first = net_.from_client.size();
    std::string msg(200000, 0);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('a' + i % 23);
    ASSERT_NE(ClientSend(msg), nullptr);
    ASSERT_TRUE(net_.Run([&] { return net_.client.received.size() >= msg.size(); }));
    EXPECT_EQ(net_.server.received, msg);
    size_t largest = 0;
    for (size_t i = first; i < net_.from_client.size(); ++i)
      largest = std::max(largest, net_.from_client[i].size());
    EXPECT_GT(largest, size_t(ZQC_PACKET_MIN_INITIAL) + 50) << "stream data kept 1200-byte packets";
    if (k.wire_limit) {
      EXPECT_LE(largest, k.wire_limit);
    }
  }
}

// ---------------------------------------------------------------------------
// The peer's transport parameters and the handshake bytes from TLS, fed to
// a client connection directly.

class PeerParams : public EnginePair {
 protected:
  zqc_conn_t* Client() {
    Build();
    EXPECT_NE(Connect(), nullptr);
    return ClientConn();
  }
  // Parameters as a server would send them to this client.
  static zqc_transport_params_t Good(zqc_conn_t* c) {
    zqc_transport_params_t tp;
    zqc_tp_init(&tp);
    tp.initial_max_data = 1 << 20;
    tp.initial_max_streams_bidi = 10;
    tp.max_idle_timeout = 30000;
    tp.initial_source_connection_id = c->dcid_set.current;
    tp.initial_source_connection_id_present = true;
    tp.original_dest_connection_id = c->original_dcid;
    tp.original_dest_connection_id_present = true;
    return tp;
  }
  static void Feed(zqc_conn_t* c, const zqc_transport_params_t& tp) {
    uint8_t buf[512];
    size_t n = 0;
    ASSERT_EQ(zqc_tp_encode(&tp, ZQC_TP_TYPE_SERVER, buf, sizeof(buf), &n), 0);
    zqc_conn_tls_callbacks()->transport_params(buf, n, c);
  }
};

TEST_F(PeerParams, ChecksOfTheServersParameters) {
  struct Case {
    const char* name;
    bool retried;
    void (*edit)(zqc_transport_params_t*, zqc_conn_t*);
    uint64_t err;
  };
  const Case cases[] = {
      {"valid", false, [](zqc_transport_params_t*, zqc_conn_t*) {}, 0},
      {"stream data above 2^60 is legal", false,
       [](zqc_transport_params_t* t, zqc_conn_t*) {
         t->initial_max_stream_data_bidi_local = (1ull << 61);
         t->initial_max_stream_data_uni = (1ull << 62) - 1;
       },
       0},
      {"streams above 2^60", false,
       [](zqc_transport_params_t* t, zqc_conn_t*) { t->initial_max_streams_uni = (1ull << 60) + 1; },
       ZQC_TRA_TRANSPORT_PARAMETER_ERROR},
      {"retry cid without a Retry", false,
       [](zqc_transport_params_t* t, zqc_conn_t* c) {
         t->retry_source_connection_id = c->dcid_set.current;
         t->retry_source_connection_id_present = true;
       },
       ZQC_TRA_TRANSPORT_PARAMETER_ERROR},
      {"no retry cid after a Retry", true, [](zqc_transport_params_t*, zqc_conn_t*) {},
       ZQC_TRA_TRANSPORT_PARAMETER_ERROR},
      {"initial source cid not the one on the wire", false,
       [](zqc_transport_params_t* t, zqc_conn_t*) { t->initial_source_connection_id.cid_buf[0] ^= 1; },
       ZQC_TRA_TRANSPORT_PARAMETER_ERROR},
      {"original destination cid missing", false,
       [](zqc_transport_params_t* t, zqc_conn_t*) { t->original_dest_connection_id_present = false; },
       ZQC_TRA_TRANSPORT_PARAMETER_ERROR},
      {"original destination cid wrong", false,
       [](zqc_transport_params_t* t, zqc_conn_t*) { t->original_dest_connection_id.cid_buf[1] ^= 1; },
       ZQC_TRA_TRANSPORT_PARAMETER_ERROR},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    net_.client = Side();
    net_.server = Side();
    net_.queue.clear();
    SetUp();
    zqc_conn_t* c = Client();
    ASSERT_NE(c, nullptr);
    if (k.retried) c->conn_flag |= ZQC_CONN_FLAG_RETRY_RECVD;
    zqc_transport_params_t tp = Good(c);
    k.edit(&tp, c);
    Feed(c, tp);
    EXPECT_EQ(c->conn_err, k.err);
    if (!k.err) {
      EXPECT_EQ(c->remote_settings.initial_max_data, uint64_t(1 << 20));
      EXPECT_EQ(zqc_conn_get_idle_timeout(c), 30000u);  // the peer's smaller value
    }
  }
}

TEST_F(PeerParams, HandshakeBytesFromTlsAreCapped) {
  zqc_conn_t* c = Client();
  ASSERT_NE(c, nullptr);
  const zqc_tls_callbacks_t* cb = zqc_conn_tls_callbacks();
  std::vector<uint8_t> chunk(1 << 20, 0x16);
  c->crypto_data_total_len = 0;
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(cb->crypto_data(ZQC_ENC_LEV_HSK, chunk.data(), chunk.size(), c), 0);
  EXPECT_EQ(c->crypto_data_total_len, 10485760u);
  EXPECT_EQ(c->conn_err, 0u);
  EXPECT_EQ(cb->crypto_data(ZQC_ENC_LEV_HSK, chunk.data(), 1, c), ZQC_EPROC_FRAME);
  EXPECT_EQ(c->conn_err, ZQC_TRA_CRYPTO_BUFFER_EXCEEDED);
  // Bytes at the 0-RTT level are impossible.
  EXPECT_EQ(cb->crypto_data(ZQC_ENC_LEV_0RTT, chunk.data(), 1, c), ZQC_EPROC_FRAME);
  zqc_hs_buffer_free_all(&c->stream_conn.hs_pending[1]);
}

TEST_F(PeerParams, TokenLengthAndAddressTokens) {
  Build();
  std::vector<uint8_t> tok(257, 1);
  EXPECT_EQ(Connect("", "", tok), nullptr);
  tok.resize(256);
  ASSERT_NE(Connect("", "", tok), nullptr);
  zqc_conn_t* c = ClientConn();
  EXPECT_EQ(c->conn_token_len, 256u);
  // Address tokens: right address passes, another address or a changed
  // byte fails; close to expiry a new token is asked for.
  uint8_t t[64];
  int n = zqc_conn_gen_token(c, t, sizeof(t));
  ASSERT_EQ(n, 9 + 16);
  EXPECT_EQ(zqc_conn_check_token(c, t, size_t(n)), 0);
  EXPECT_FALSE(c->conn_flag & ZQC_CONN_FLAG_UPDATE_NEW_TOKEN);
  uint8_t bad[64];
  memcpy(bad, t, size_t(n));
  bad[3] ^= 1;
  EXPECT_NE(zqc_conn_check_token(c, bad, size_t(n)), 0);
  EXPECT_NE(zqc_conn_check_token(c, t, size_t(n) - 1), 0);
  EXPECT_NE(zqc_conn_check_token(c, t, 0), 0);
  g_now += (604800ull - 302400ull) * 1000000;  // exactly 302400 s left
  EXPECT_EQ(zqc_conn_check_token(c, t, size_t(n)), 0);
  EXPECT_TRUE(c->conn_flag & ZQC_CONN_FLAG_UPDATE_NEW_TOKEN);
  g_now += (302400ull + 1) * 1000000;  // expired a second ago
  EXPECT_NE(zqc_conn_check_token(c, t, size_t(n)), 0);
  sockaddr_in other = Addr("127.0.0.77", 50000);
  memcpy(c->peer_addr, &other, sizeof(other));
  g_now -= 604800ull * 1000000;
  EXPECT_NE(zqc_conn_check_token(c, t, size_t(n)), 0);
}

}  // namespace
