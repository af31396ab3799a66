// Multipath between a client and a server engine in one process: the
// client has two addresses (127.0.0.1 and 127.0.0.2), the wire routes each
// datagram by its addresses, and any address can go dark. Time is a
// virtual clock advanced to the engines' timers.
#include "quic/zqc_multipath.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quic/zqc_conn.h"
#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_engine.h"
#include "quic/zqc_virtual_clock_test_util.h"
#include "quic/zqc_test_pki.h"

namespace {

using zqc_test::g_now;
constexpr uint64_t kStart = zqc_test::kVirtualStart;
constexpr auto& Now = zqc_test::VirtualNow;
constexpr auto& RealNow = zqc_test::VirtualRealNow;
constexpr auto& Addr = zqc_test::Ipv4Addr;

constexpr const char* kAlpn = "channel-interop";

bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

struct Net;

// One endpoint. A pointer to it is the user data handed to its engine, so the callbacks reach all
// their state through it and need no globals apart from the clock.
struct Side {
  Net* net = nullptr;
  bool server = false;
  std::vector<sockaddr_in> addrs;  // addrs[0]: the connection's own
  zqc_engine_t* engine = nullptr;
  // Absolute virtual time: timer_update is given a delay and stores g_now plus that delay here.
  uint64_t wake_at = 0;
  zqc_cid_t handle{};
  // Set by server_accept and cleared by close_notify, so it serves the server side only. The
  // client leaves it null and goes through handle instead.
  zqc_conn_t* conn = nullptr;
  int handshakes = 0, ready = 0, creates_refused = 0;
  std::vector<uint64_t> created, closed;
  // Any nonzero value is handed back to the engine as the callback's result, and the path then
  // goes into creates_refused rather than created.
  int refuse_paths = 0;  // path_created_notify result
  std::string received;
  zqc_stream_t* out_stream = nullptr;
  std::string out;
  bool out_fin = false;

  // The client looks its connection up by handle on each call instead of keeping a pointer. Either
  // side can yield null, for example before the server has accepted, and Path and State pass that
  // on.
  zqc_conn_t* Conn() {
    if (server) return conn;
    return engine ? zqc_engine_find_conn_by_scid(engine, &handle) : nullptr;
  }
  zqc_path_t* Path(uint64_t id) {
    zqc_conn_t* c = Conn();
    return c ? zqc_conn_find_path_by_path_id(c, id) : nullptr;
  }
  // A missing path reads as UINT32_MAX, which compares above the path states. An equality wait
  // therefore stays false for it, while a comparison such as >= ZQC_PATH_STATE_CLOSING holds for a
  // missing path too.
  uint32_t State(uint64_t id) {
    zqc_path_t* p = Path(id);
    return p ? p->path_state : UINT32_MAX;
  }
  // Offers the pending bytes until the stream takes no more. If 10 bytes wait and the stream takes
  // 6, the 4 left are offered again with the fin flag still set. Once out is empty the fin has
  // gone with the last call, and clearing out_stream ends the loop.
  void Flush() {
    while (out_stream && (!out.empty() || out_fin)) {
      ssize_t n = zqc_stream_send(out_stream, reinterpret_cast<const uint8_t*>(out.data()),
                                  out.size(), out_fin ? 1 : 0);
      // A negative result must leave before the cast to size_t below. Zero means blocked only
      // while bytes are pending; with out empty it is the normal result of sending a bare fin.
      // What stays in out is resumed from stream_write_notify.
      if (n < 0 || (n == 0 && !out.empty())) return;
      out.erase(0, size_t(n));
      if (out.empty()) {
        out_fin = false;
        out_stream = nullptr;
      }
    }
  }
};

struct Datagram {
  sockaddr_in from, to;
  std::vector<uint8_t> data;
};

// The wire: datagrams to or from a dark address vanish; a failing address
// makes write_socket_ex report a broken socket.
struct Net {
  Side client, server;
  std::deque<Datagram> queue;
  // Client addresses (address and port) that are dark or whose socket fails.
  std::vector<sockaddr_in> dark, failing;
  // Filled before the loss rules are applied, so a vanished datagram is counted here too; one
  // refused by a failing address is not.
  std::vector<Datagram> sent;        // every datagram written
  // Asked once for each datagram that no dark address has already swallowed, so a predicate may
  // keep a count between calls.
  std::function<bool(const Datagram&)> drop_if;

  static bool In(const std::vector<sockaddr_in>& v, const sockaddr_in& a) {
    for (const auto& x : v)
      if (SameAddr(x, a)) return true;
    return false;
  }
  bool IsDark(const sockaddr_in& a) const { return In(dark, a); }

  // Finds the side by its full address list, which is how datagrams for the client's second
  // address reach the same engine as those for its first. Null means nobody listens there, and
  // Deliver then discards the datagram.
  Side* Owner(const sockaddr_in& a) {
    for (Side* s : {&client, &server})
      for (const auto& x : s->addrs)
        if (SameAddr(x, a)) return s;
    return nullptr;
  }

  ssize_t Send(Side* from, const sockaddr_in& src, const uint8_t* data, size_t len,
               const sockaddr* peer) {
    // A failing source is tested first: the engine sees the error and nothing is recorded or
    // queued. The losses further down report full length instead, as UDP does, so the engine can
    // notice them only through missing acknowledgements.
    if (In(failing, src)) return -1;
    // The bytes are copied because the datagram waits in the queue after this callback has
    // returned its buffer to the engine.
    Datagram d{src, *reinterpret_cast<const sockaddr_in*>(peer), {data, data + len}};
    sent.push_back(d);
    if (IsDark(d.from) || IsDark(d.to)) return ssize_t(len);
    if (drop_if && drop_if(d)) return ssize_t(len);
    (void)from;
    queue.push_back(std::move(d));
    return ssize_t(len);
  }

  // Hands one datagram to the engine that owns its destination. Local and peer are seen from the
  // receiver, so d.to is passed as the local address and d.from as the peer. Nonce calls this
  // directly to inject a packet that was never queued.
  void Deliver(const Datagram& d) {
    Side* to = Owner(d.to);
    if (!to || !to->engine) return;
    zqc_engine_packet_process(to->engine, d.data.data(), d.data.size(),
                              reinterpret_cast<const sockaddr*>(&d.to), sizeof(sockaddr_in),
                              reinterpret_cast<const sockaddr*>(&d.from), sizeof(sockaddr_in),
                              g_now, to);
    zqc_engine_finish_recv(to->engine);
  }

  // Datagrams take 1 ms; timers fire in virtual time.
  bool Run(const std::function<bool()>& done, uint64_t limit_us = 30000000) {
    // The limit is in virtual microseconds, so the default of 30000000 is 30 seconds. It is passed
    // to the timer step only; queued datagrams are delivered without being checked against it.
    uint64_t end = g_now + limit_us;
    // Bounds the number of steps in case the engines keep exchanging datagrams and done never
    // holds, which virtual time alone would not stop.
    for (int guard = 0; guard < 400000; ++guard) {
      if (done()) return true;
      // The wire is emptied before any timer gets its turn. Datagrams travel one after the other,
      // so ten queued together take 10 ms of virtual time, not 1 ms.
      if (!queue.empty()) {
        // Taken off the queue before delivery, since handling it can make the engine send and so
        // push replies onto the same queue.
        Datagram d = queue.front();
        queue.pop_front();
        g_now += 1000;
        Deliver(d);
        continue;
      }
      // With the wire empty only a timer can make progress. When none fires before the end, the
      // outcome is whatever done says at that point.
      if (!zqc_test::FireEarliestTimer(client, server, end)) return done();
    }
    return done();
  }
};

Side* SideOf(void* u) { return static_cast<Side*>(u); }

// Stream callbacks ignore their own user pointer. The way back leads from the stream to its
// connection, and from there to the transport user data, which is the Side.
Side* SideOfStream(zqc_stream_t* s) {
  auto* conn = static_cast<zqc_conn_t*>(s->stream_conn->user_data);
  return SideOf(zqc_conn_get_transport_user_data(conn));
}

// The source address of a path: what the library holds for it.
sockaddr_in PathSource(Side* s, uint64_t path_id) {
  // Starts from the side's first address and replaces it only when the library returns a complete
  // IPv4 address. A path created without a local address, or a connection that cannot be found
  // yet, therefore sends from addrs[0].
  sockaddr_in a = s->addrs[0];
  zqc_conn_t* c = s->Conn();
  socklen_t len = 0;
  sockaddr_in tmp{};
  if (c && zqc_conn_get_path_local_addr(c, path_id, reinterpret_cast<sockaddr*>(&tmp),
                                        sizeof(tmp), &len) == 0 &&
      len == sizeof(sockaddr_in))
    a = tmp;
  return a;
}

// The lambdas capture nothing, as they must to convert to plain function pointers. Both engines
// share this one table and are told apart by the user pointer.
zqc_transport_callbacks_t TransportCallbacks() {
  zqc_transport_callbacks_t t{};
  // Has no path id to go by, so it sends from the connection's own address. write_socket_ex below
  // picks the source by path, which is what lets one path go dark while the other works.
  t.write_socket = [](const uint8_t* data, size_t len, const sockaddr* peer, socklen_t,
                      void* u) -> ssize_t {
    Side* s = SideOf(u);
    return s->net->Send(s, s->addrs[0], data, len, peer);
  };
  t.write_socket_ex = [](uint64_t path_id, const uint8_t* data, size_t len, const sockaddr* peer,
                         socklen_t, void* u) -> ssize_t {
    Side* s = SideOf(u);
    return s->net->Send(s, PathSource(s, path_id), data, len, peer);
  };
  t.server_accept = [](zqc_engine_t*, zqc_conn_t* c, const zqc_cid_t*, void* u) {
    SideOf(u)->conn = c;
    return 0;
  };
  t.path_ready_notify = [](const zqc_cid_t*, void* u) { SideOf(u)->ready++; };
  t.path_created_notify = [](zqc_conn_t*, const zqc_cid_t*, uint64_t id, void* u) {
    Side* s = SideOf(u);
    // A refused path leaves before created is touched, so a test can tell the two outcomes apart
    // by which record grew.
    if (s->refuse_paths) {
      s->creates_refused++;
      return s->refuse_paths;
    }
    s->created.push_back(id);
    return 0;
  };
  t.path_closed_notify = [](const zqc_cid_t*, uint64_t id, void* u) {
    SideOf(u)->closed.push_back(id);
  };
  return t;
}

// Application callbacks for both engines: they count handshakes, gather what arrives and continue
// a blocked send. Streams need no setup of their own, so the create callbacks just accept.
zqc_app_proto_callbacks_t AppCallbacks() {
  zqc_app_proto_callbacks_t a{};
  a.conn_cbs.create_notify = [](zqc_conn_t*, const zqc_cid_t*, void*, void*) { return 0; };
  a.conn_cbs.close_notify = [](zqc_conn_t* c, const zqc_cid_t*, void* u, void*) {
    // Only the connection currently remembered is forgotten. After this Conn() gives null on the
    // server instead of a pointer to a closed connection.
    if (SideOf(u)->conn == c) SideOf(u)->conn = nullptr;
    return 0;
  };
  a.conn_cbs.handshake_finished = [](zqc_conn_t*, void* u, void*) { SideOf(u)->handshakes++; };
  // Reads until the stream is dry, fails or delivers its fin. Everything goes into one string per
  // side, so data from several streams in one test ends up joined together.
  a.stream_cbs.stream_read_notify = [](zqc_stream_t* s, void*) {
    Side* side = SideOfStream(s);
    uint8_t buf[65536];
    for (;;) {
      int fin = 0;
      ssize_t n = zqc_stream_recv(s, buf, sizeof(buf), &fin);
      if (n <= 0) break;
      side->received.append(reinterpret_cast<char*>(buf), size_t(n));
      if (fin) break;
    }
    return 0;
  };
  a.stream_cbs.stream_create_notify = [](zqc_stream_t*, void*) { return 0; };
  a.stream_cbs.stream_write_notify = [](zqc_stream_t* s, void*) {
    Side* side = SideOfStream(s);
    // Write notifications for other streams are ignored, because out belongs to out_stream alone.
    if (side->out_stream == s) side->Flush();
    return 0;
  };
  a.stream_cbs.stream_close_notify = [](zqc_stream_t* s, void*) {
    Side* side = SideOfStream(s);
    // Dropping the pointer makes a later Flush do nothing instead of writing to a closed stream.
    if (side->out_stream == s) side->out_stream = nullptr;
    return 0;
  };
  return a;
}

// The parameter tables fill this by position: client and server switch, client and server version,
// client cid length. {1, 0, 4, 4, 8} is thus multipath on at the client and off at the server. A
// new field belongs at the end, or those lists shift their meaning.
struct MpOptions {
  uint64_t client_mp = 1, server_mp = 1;
  uint32_t client_version = 4, server_version = 4;
  uint8_t client_cid_len = 8;
};

const sockaddr_in kServer = Addr("127.0.0.1", 4433);
const sockaddr_in kClientA = Addr("127.0.0.1", 50000);
const sockaddr_in kClientB = Addr("127.0.0.2", 50001);

// Owns the wire and both engines for one test. The helpers build on each other: TwoPaths runs
// Handshake, which runs Build and then Connect. A test enters at the stage it needs and afterwards
// drives everything through net_.Run.
class Multipath : public ::testing::Test {
 protected:
  void SetUp() override {
    zqc_test::InstallVirtualClock();
  }
  // The engines go first, while the sides and the virtual clock that their callbacks use still
  // exist. The server's connection settings are set without naming an engine and so are shared by
  // the process; resetting them keeps one test's version or switch out of the next.
  void TearDown() override {
    zqc_engine_destroy(net_.client.engine);
    zqc_engine_destroy(net_.server.engine);
    net_.client.engine = net_.server.engine = nullptr;
    zqc_server_reset_conn_settings();
    zqc_test::RemoveVirtualClock();
  }

  static zqc_engine_callbacks_t EngineCallbacks() {
    zqc_engine_callbacks_t e{};
    // Turns the engine's delay into a point in time. A delay of 5000 at g_now 1000000 gives a
    // wake_at of 1005000.
    e.timer_update = [](uint64_t after, void* u) { SideOf(u)->wake_at = g_now + after; };
    if (getenv("ZQC_TEST_LOG")) {
      zqc_log_switch_set(true);
      // The text comes with a length, so it is printed with a precision rather than as a
      // terminated string. The letter in front tells server lines from client lines.
      e.log_write = [](uint32_t, const char* t, size_t n, void* u) {
        fprintf(stderr, "%s %.*s\n", SideOf(u)->server ? "S" : "C", int(n), t);
      };
    }
    e.monotonic_now = Now;
    e.realtime_now = RealNow;
    return e;
  }

  // Creates both engines and registers the protocol on each, but opens no connection. The client's
  // settings stay in settings_ until Connect passes them on.
  void Build(const MpOptions& o = MpOptions()) {
    const zqc_test::Pki& pki = zqc_test::TestPki();
    // The TLS configs below take bare c_str() pointers, so the strings are members and outlive the
    // engines that TearDown destroys.
    cert_ = pki.Path("server.pem");
    key_ = pki.Path("server.key");
    ca_ = pki.Path("ca.pem");
    auto tcb = TransportCallbacks();
    auto ecb = EngineCallbacks();
    auto app = AppCallbacks();

    Side& s = net_.server;
    s.net = &net_;
    s.server = true;
    s.addrs = {kServer};
    zqc_tls_config_t scfg{};
    scfg.cert_file = cert_.c_str();
    scfg.private_key_file = key_.c_str();
    zqc_config_t sconf;
    zqc_engine_get_default_config(&sconf, ZQC_ENGINE_SERVER);
    if (getenv("ZQC_TEST_LOG")) sconf.log_level = ZQC_LOG_DEBUG;
    s.engine = zqc_engine_create(ZQC_ENGINE_SERVER, &sconf, &scfg, &ecb, &tcb, &s);
    ASSERT_NE(s.engine, nullptr);
    ASSERT_EQ(zqc_engine_register_alpn(s.engine, kAlpn, strlen(kAlpn), &app), 0);
    // Reads the current server settings, changes the two multipath fields and writes the whole
    // structure back. This has to happen before a client connects, so that the accepted connection
    // is created with them.
    zqc_conn_settings_t st = zqc_server_get_conn_settings();
    st.enable_multipath = o.server_mp;
    st.multipath_version = o.server_version;
    zqc_server_set_conn_settings(&st);

    Side& c = net_.client;
    c.net = &net_;
    c.addrs = {kClientA, kClientB};
    zqc_tls_config_t ccfg{};
    ccfg.ca_file = ca_.c_str();
    zqc_config_t cconf;
    zqc_engine_get_default_config(&cconf, ZQC_ENGINE_CLIENT);
    cconf.cid_len = o.client_cid_len;
    if (getenv("ZQC_TEST_LOG")) cconf.log_level = ZQC_LOG_DEBUG;
    c.engine = zqc_engine_create(ZQC_ENGINE_CLIENT, &cconf, &ccfg, &ecb, &tcb, &c);
    ASSERT_NE(c.engine, nullptr);
    ASSERT_EQ(zqc_engine_register_alpn(c.engine, kAlpn, strlen(kAlpn), &app), 0);
    settings_ = zqc_conn_get_settings_template(0);
    settings_.enable_multipath = o.client_mp;
    settings_.multipath_version = o.client_version;
  }

  void Connect() {
    zqc_tls_conn_config_t cc{};
    cc.verify_flag = ZQC_TLS_VERIFY_PEER;
    const zqc_cid_t* cid =
        zqc_connect(net_.client.engine, &settings_, nullptr, 0, "quic.test", 0, &cc,
                    reinterpret_cast<const sockaddr*>(&kServer), sizeof(kServer), kAlpn,
                    &net_.client);
    ASSERT_NE(cid, nullptr);
    // The cid is copied because every later client call, including Side::Conn, finds the
    // connection by this value.
    net_.client.handle = *cid;
    // The connection's own local address is the first client address.
    zqc_conn_t* conn = net_.client.Conn();
    // There is no real socket to ask for a local address, so the test writes it into the
    // connection. Address and length must both be in place before the path address is initialised
    // from the connection in the last call.
    memcpy(conn->local_addr, &kClientA, sizeof(kClientA));
    conn->local_addrlen = sizeof(kClientA);
    zqc_conn_client_init_path_addr(conn);
  }

  // Waits for both handshake callbacks and for the server's connection pointer, since tests go on
  // to use the connections of both sides. The counts must equal 1, so a repeated callback would
  // make the wait fail.
  void Handshake(const MpOptions& o = MpOptions()) {
    Build(o);
    Connect();
    ASSERT_TRUE(net_.Run([&] {
      return net_.client.handshakes == 1 && net_.server.handshakes == 1 && net_.server.conn;
    }));
  }

  // Multipath up and a second path from 127.0.0.2 validated on both sides.
  void TwoPaths(int status = 2, const MpOptions& o = MpOptions()) {
    // The status is 2 for available and 1 for standby. A path may be created only after
    // path_ready_notify has come to the client, hence the wait in between. The last wait covers
    // both sides because the client and the server validate the path separately.
    Handshake(o);
    ASSERT_TRUE(net_.Run([&] { return net_.client.ready > 0; }));
    ASSERT_EQ(CreatePath(status, &path1_), 0);
    ASSERT_TRUE(net_.Run([&] {
      return net_.client.State(path1_) == ZQC_PATH_STATE_ACTIVE &&
             net_.server.State(path1_) == ZQC_PATH_STATE_ACTIVE;
    }));
  }

  // Creates a path that sends from the second client address. Running the engine's main logic
  // straight away sends the first packets now instead of at the next timer, so tests may look at
  // the path's state directly after this call.
  int CreatePath(int status, uint64_t* id) {
    int r = zqc_conn_create_path_ex(net_.client.engine, &net_.client.handle,
                                    reinterpret_cast<const sockaddr*>(&kClientB),
                                    sizeof(kClientB), id, status);
    zqc_engine_main_logic(net_.client.engine);
    return r;
  }

  // Waits until both sides have a spare cid for one more path.
  bool WaitSpareCids() {
    // Each new path uses up cids, and fresh ones arrive from the peer in frames, so the wire has
    // to run for the condition to come true.
    return net_.Run([&] {
      zqc_conn_t* c = net_.client.Conn();
      return c && zqc_conn_check_unused_cids(c);
    });
  }

  // Opens a new stream for each call and ends it with a fin. Flush hands over what the stream
  // accepts at once and the write callback supplies the rest during net_.Run, so a large string is
  // not fully sent when this returns.
  void SendFromClient(const std::string& data) {
    zqc_conn_t* c = net_.client.Conn();
    ASSERT_NE(c, nullptr);
    zqc_stream_t* st = zqc_stream_create_with_direction(&c->stream_conn, false, &net_.client);
    ASSERT_NE(st, nullptr);
    net_.client.out_stream = st;
    net_.client.out = data;
    net_.client.out_fin = true;
    net_.client.Flush();
    zqc_engine_main_logic(net_.client.engine);
  }

  // Counts attempts, including datagrams lost on the way. Tests take the count before and after a
  // step and compare the difference.
  size_t SentFrom(const sockaddr_in& a) const {
    size_t n = 0;
    for (const auto& d : net_.sent) n += SameAddr(d.from, a);
    return n;
  }

  Net net_;
  zqc_conn_settings_t settings_{};
  std::string cert_, key_, ca_;
  uint64_t path1_ = 0;
};

// ---------------------------------------------------------------------------
// Negotiation.

struct NegotiationCase {
  const char* name;
  MpOptions opt;
  uint32_t expect_mp;
  uint32_t expect_version;  // on both sides when multipath is on
};

class Negotiation : public Multipath, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(Negotiation, BothSidesAgree) {
  const NegotiationCase& c = GetParam();
  Handshake(c.opt);
  zqc_conn_t* cl = net_.client.Conn();
  zqc_conn_t* sv = net_.server.Conn();
  ASSERT_NE(cl, nullptr);
  ASSERT_NE(sv, nullptr);
  EXPECT_EQ(cl->enable_multipath, c.expect_mp);
  EXPECT_EQ(sv->enable_multipath, c.expect_mp);
  if (c.expect_mp) {
    EXPECT_EQ(cl->conn_settings.multipath_version, c.expect_version);
    EXPECT_EQ(sv->conn_settings.multipath_version, c.expect_version);
  } else {
    // Without multipath the API refuses and the connection stays on path 0.
    uint64_t id = 0;
    // The refusal must be the specific error for missing multipath, not a general failure to
    // create a path.
    EXPECT_EQ(zqc_conn_create_path(net_.client.engine, &net_.client.handle, &id, 2),
              ZQC_EMP_NOT_SUPPORTED);
    char text[256];
    zqc_path_metrics_print(cl, text, sizeof(text));
    // rfind with position 0 can match only at the very start, so this checks a prefix.
    EXPECT_EQ(std::string(text).rfind("mp is not supported in connection scid:", 0), 0u);
  }
  // Data flows either way.
  SendFromClient("hello");
  EXPECT_TRUE(net_.Run([&] { return net_.server.received == "hello"; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Negotiation,
    ::testing::Values(NegotiationCase{"v4", {1, 1, 4, 4, 8}, 1, 4},
                      NegotiationCase{"v5", {1, 1, 5, 5, 8}, 1, 5},
                      NegotiationCase{"v6", {1, 1, 6, 6, 8}, 1, 6},
                      // The server adopts the client's version.
                      NegotiationCase{"ServerAdoptsClientV6", {1, 1, 6, 4, 8}, 1, 6},
                      NegotiationCase{"ServerAdoptsClientV4", {1, 1, 4, 5, 8}, 1, 4},
                      // An unknown version is normalised to 4.
                      NegotiationCase{"ClientV7IsV4", {1, 1, 7, 4, 8}, 1, 4},
                      NegotiationCase{"ServerOff", {1, 0, 4, 4, 8}, 0, 0},
                      NegotiationCase{"ClientOff", {0, 1, 4, 4, 8}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Tests the bare comparison, where 0 means no common version: only equal values of 4, 5 or 6
// agree, and 7 against 7 does not. A server set to 5 still ends on version 4 with a version 4
// client in the handshake cases above, so that adoption takes place outside this function.
TEST(MultipathVersion, NegotiationTable) {
  struct Case {
    uint64_t local, remote;
    uint32_t result;
  } cases[] = {{4, 4, 4}, {5, 5, 5}, {6, 6, 6}, {4, 5, 0}, {5, 4, 0},
               {4, 7, 0}, {7, 7, 0}, {4, 3, 0}, {4, 0, 0}};
  for (const auto& c : cases) {
    zqc_conn_t conn{};
    conn.local_settings.multipath_version = c.local;
    conn.remote_settings.multipath_version = c.remote;
    EXPECT_EQ(zqc_conn_multipath_version_negotiation(&conn), c.result)
        << c.local << " vs " << c.remote;
  }
}

// Both sides enable multipath but one cid is empty: the connection is
// closed with the version's error; with both cids multipath is on.
TEST(MultipathEnable, EmptyCidClosesWithTheVersionsError) {
  // An error of 0 marks the row in which multipath must come up; the others name the code the
  // connection has to be closed with.
  struct Case {
    uint32_t version;
    bool empty_scid, empty_dcid;
    uint64_t error;
  } cases[] = {{4, false, true, 0x08},
               {4, true, false, 0x08},
               {5, false, true, ZQC_TRA_MP_PROTOCOL_VIOLATION},
               {6, true, false, ZQC_TRA_MP_PROTOCOL_VIOLATION},
               {5, false, false, 0}};
  for (const auto& c : cases) {
    // Value-initialised, so every field starts at zero and a cid that is not set below keeps
    // length zero, which is the empty cid being tested.
    auto conn = std::make_unique<zqc_conn_t>();
    conn->local_settings.enable_multipath = 1;
    conn->remote_settings.enable_multipath = 1;
    conn->conn_settings.multipath_version = c.version;
    uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (!c.empty_scid) zqc_cid_set(&conn->scid_set.current, id, sizeof(id));
    if (!c.empty_dcid) zqc_cid_set(&conn->dcid_set.current, id, sizeof(id));
    zqc_conn_enable_multipath(conn.get());
    EXPECT_EQ(conn->conn_err, c.error) << c.version;
    EXPECT_EQ(conn->enable_multipath, c.error ? 0u : 1u) << c.version;
    if (c.error) {
      EXPECT_STREQ(conn->conn_close_msg, "local error");
    }
  }
}

// ---------------------------------------------------------------------------
// Path creation and validation.

TEST_F(Multipath, SecondPathIsValidatedFromItsOwnAddress) {
  TwoPaths();
  // Path 0 is the one the handshake ran on, so the first path created afterwards gets id 1.
  EXPECT_EQ(path1_, 1u);
  zqc_conn_t* cl = net_.client.Conn();
  zqc_conn_t* sv = net_.server.Conn();
  EXPECT_EQ(cl->validated_path_count, 2u);
  EXPECT_EQ(sv->validated_path_count, 2u);
  EXPECT_EQ(cl->active_path_count, 2u);
  EXPECT_EQ(sv->active_path_count, 2u);
  // Comparing the whole list also shows that path 0 is not announced through path_created_notify.
  EXPECT_EQ(net_.server.created, std::vector<uint64_t>{1});
  // The server learnt the second address for its path 1 and answers there.
  sockaddr_in peer{};
  socklen_t len = 0;
  ASSERT_EQ(zqc_conn_get_path_peer_addr(sv, 1, reinterpret_cast<sockaddr*>(&peer), sizeof(peer),
                                        &len),
            0);
  EXPECT_TRUE(SameAddr(peer, kClientB));
  EXPECT_GT(SentFrom(kClientB), 0u);
  bool server_to_b = false;
  for (const auto& d : net_.sent) server_to_b |= SameAddr(d.to, kClientB);
  EXPECT_TRUE(server_to_b);
  // Each path has its own cids on both sides, matched pairwise.
  zqc_path_t* c1 = net_.client.Path(1);
  zqc_path_t* s1 = net_.server.Path(1);
  // The pairs are crossed: what the client writes as destination cid must be what the server knows
  // as its source cid on that path, and the other way round.
  EXPECT_TRUE(zqc_cid_is_equal(&c1->path_dcid, &s1->path_scid));
  EXPECT_TRUE(zqc_cid_is_equal(&c1->path_scid, &s1->path_dcid));
  EXPECT_FALSE(zqc_cid_is_equal(&c1->path_scid, &net_.client.Path(0)->path_scid));
  EXPECT_EQ(zqc_conn_get_stats(net_.client.engine, &net_.client.handle).mp_state, 1);
}

TEST_F(Multipath, LostChallengeIsSentAgain) {
  Handshake();
  ASSERT_TRUE(net_.Run([&] { return net_.client.ready > 0; }));
  // The first datagram from the new address vanishes.
  int dropped = 0;
  net_.drop_if = [&](const Datagram& d) {
    // The first match raises dropped from 0 to 1 and returns true; after that dropped is no longer
    // 0 and everything passes. Exactly one datagram is lost.
    if (SameAddr(d.from, kClientB) && dropped == 0) return ++dropped == 1;
    return false;
  };
  uint64_t id = 0;
  ASSERT_EQ(CreatePath(2, &id), 0);
  ASSERT_TRUE(net_.Run([&] {
    return net_.client.State(id) == ZQC_PATH_STATE_ACTIVE &&
           net_.server.State(id) == ZQC_PATH_STATE_ACTIVE;
  }));
  EXPECT_EQ(dropped, 1);
  // The lost datagram is counted as sent, so a second one from this address shows that the client
  // tried again.
  EXPECT_GE(SentFrom(kClientB), 2u);
}

TEST_F(Multipath, ServerRefusingThePathKeepsTheConnection) {
  Handshake();
  ASSERT_TRUE(net_.Run([&] { return net_.client.ready > 0; }));
  net_.server.refuse_paths = -1;
  uint64_t id = 0;
  // Creation succeeds here because the client does not yet know of the refusal; the server decides
  // when the first packet for the path arrives.
  ASSERT_EQ(CreatePath(2, &id), 0);
  // The result of the wait is not used, as the next line checks the count itself. Two virtual
  // seconds bound the wait should the refusal never come.
  net_.Run([&] { return net_.server.creates_refused > 0; }, 2000000);
  EXPECT_EQ(net_.server.creates_refused, 1);
  // The refusal is the server's error for the datagram; path 0 carries on.
  EXPECT_NE(net_.client.State(id), uint32_t(ZQC_PATH_STATE_ACTIVE));
}

TEST_F(Multipath, SameAddressAsAnActivePathIsAbandonedAtOnce) {
  Handshake();
  ASSERT_TRUE(net_.Run([&] { return net_.client.ready > 0; }));
  uint64_t id = 0;
  // No local address: the new path sends from 127.0.0.1:50000 like path 0.
  ASSERT_EQ(zqc_conn_create_path(net_.client.engine, &net_.client.handle, &id, 2), 0);
  zqc_engine_main_logic(net_.client.engine);
  ASSERT_TRUE(net_.Run([&] { return net_.server.State(id) >= ZQC_PATH_STATE_CLOSING; }));
  EXPECT_EQ(net_.server.State(0), uint32_t(ZQC_PATH_STATE_ACTIVE));
  // The server drops the path without offering it to the application, so path_created_notify is
  // never called for it.
  EXPECT_TRUE(net_.server.created.empty());
  // The client hears PATH_ABANDON and lets the path go too.
  EXPECT_TRUE(net_.Run([&] { return net_.client.State(id) >= ZQC_PATH_STATE_CLOSING; }));
}

// ---------------------------------------------------------------------------
// Status.

struct StatusCase {
  const char* name;
  uint32_t version;
  uint32_t status;       // requested on the client
  uint32_t peer_status;  // what the server then holds for the path
};

class Status : public Multipath, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Status, PeerSeesTheChange) {
  const StatusCase& c = GetParam();
  MpOptions o;
  o.client_version = o.server_version = c.version;
  TwoPaths(2, o);
  // A failed ASSERT inside TwoPaths returns only from TwoPaths. Without this check the test would
  // go on to use a path that may not exist.
  if (HasFatalFailure()) return;
  zqc_path_t* cp = net_.client.Path(path1_);
  uint64_t seq_before = cp->app_path_status_send_seq;
  int r = c.status == 1   ? zqc_conn_mark_path_standby(net_.client.engine, &net_.client.handle, 1)
          : c.status == 3 ? zqc_conn_mark_path_frozen(net_.client.engine, &net_.client.handle, 1)
                          : zqc_conn_mark_path_available(net_.client.engine, &net_.client.handle, 1);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(cp->app_path_status, c.status);
  // In rows where the peer should see no change this holds immediately. The run of 100 ms after it
  // gives a frame that should not have been sent time to arrive and upset the next check.
  net_.Run([&] { return net_.server.Path(1)->app_path_status == c.peer_status; }, 2000000);
  net_.Run([] { return false; }, 100000);
  EXPECT_EQ(net_.server.Path(1)->app_path_status, c.peer_status);
  // Frozen in version 5 gives true and moves the sequence number by one. Frozen in version 6 gives
  // false, yet status_changes still becomes 1, because the change is made locally even when the
  // peer is not told.
  bool frame_expected = c.status != 2 && !(c.status == 3 && c.version >= 6);
  EXPECT_EQ(cp->app_path_status_send_seq, seq_before + (frame_expected ? 1 : 0));
  EXPECT_EQ(cp->stats.status_changes, c.status != 2 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Status,
    ::testing::Values(StatusCase{"StandbyV4", 4, 1, 1}, StatusCase{"StandbyV5", 5, 1, 1},
                      StatusCase{"StandbyV6", 6, 1, 1}, StatusCase{"FrozenV4", 4, 3, 3},
                      StatusCase{"FrozenV5", 5, 3, 3},
                      // Version 6 has no frame for frozen: the peer keeps available.
                      StatusCase{"FrozenV6StaysLocal", 6, 3, 2},
                      // Already available: no frame, nothing changes.
                      StatusCase{"SameStatusNoFrame", 4, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Multipath, StandbyThenAvailableUsesIncreasingSequenceNumbers) {
  TwoPaths();
  zqc_cid_t h = net_.client.handle;
  ASSERT_EQ(zqc_conn_mark_path_standby(net_.client.engine, &h, 1), 0);
  ASSERT_EQ(zqc_conn_mark_path_available(net_.client.engine, &h, 1), 0);
  ASSERT_EQ(zqc_conn_mark_path_standby(net_.client.engine, &h, 1), 0);
  // Whatever order the frames arrive in, the last one wins.
  ASSERT_TRUE(net_.Run([&] {
    // The status alone could not prove that the last frame arrived, since the first and the third
    // both say standby. Only sequence number 3 identifies the third.
    return net_.server.Path(1)->app_path_status_recv_seq == 3;
  }));
  EXPECT_EQ(net_.server.Path(1)->app_path_status, uint32_t(ZQC_APP_PATH_STATUS_STANDBY));
}

TEST_F(Multipath, StandbyPathCarriesItsStatusWithTheChallenge) {
  TwoPaths(1);
  EXPECT_EQ(net_.client.Path(path1_)->app_path_status, uint32_t(ZQC_APP_PATH_STATUS_STANDBY));
  // A path created as standby has used one status frame already. A path created as available has
  // used none, as the test after this one checks.
  EXPECT_EQ(net_.client.Path(path1_)->app_path_status_send_seq, 1u);
  EXPECT_EQ(net_.server.Path(path1_)->app_path_status, uint32_t(ZQC_APP_PATH_STATUS_STANDBY));
  // Data prefers the available path 0.
  size_t before = SentFrom(kClientB);
  SendFromClient(std::string(20000, 'x'));
  ASSERT_TRUE(net_.Run([&] { return net_.server.received.size() == 20000; }));
  // Even at 1500 bytes a datagram, 20000 bytes need 14 of them. Fewer than 5 leaves room for a few
  // control packets but not for the data.
  EXPECT_LT(SentFrom(kClientB) - before, 5u);
}

TEST_F(Multipath, FrozenBeforeValidationWaitsForIt) {
  Handshake();
  ASSERT_TRUE(net_.Run([&] { return net_.client.ready > 0; }));
  uint64_t id = 0;
  ASSERT_EQ(zqc_conn_create_path_ex(net_.client.engine, &net_.client.handle,
                                    reinterpret_cast<const sockaddr*>(&kClientB),
                                    sizeof(kClientB), &id, 2),
            0);
  zqc_path_t* p = net_.client.Path(id);
  zqc_engine_main_logic(net_.client.engine);
  ASSERT_EQ(p->path_state, uint32_t(ZQC_PATH_STATE_VALIDATING));
  // The call reports success although neither the status nor the sequence number moves yet. The
  // request is kept and carried out when the path has been validated, which is why the server is
  // seen to hold frozen further down.
  ASSERT_EQ(zqc_conn_mark_path_frozen(net_.client.engine, &net_.client.handle, id), 0);
  EXPECT_EQ(p->app_path_status, uint32_t(ZQC_APP_PATH_STATUS_AVAILABLE));
  EXPECT_EQ(p->app_path_status_send_seq, 0u);
  ASSERT_TRUE(net_.Run([&] { return net_.server.Path(id) &&
                                    net_.server.Path(id)->app_path_status == ZQC_APP_PATH_STATUS_FROZEN; }));
  EXPECT_EQ(p->path_state, uint32_t(ZQC_PATH_STATE_ACTIVE));
  EXPECT_EQ(p->app_path_status, uint32_t(ZQC_APP_PATH_STATUS_FROZEN));
  // A frozen path carries no data.
  size_t before = SentFrom(kClientB);
  SendFromClient(std::string(30000, 'f'));
  ASSERT_TRUE(net_.Run([&] { return net_.server.received.size() == 30000; }));
  EXPECT_LT(SentFrom(kClientB) - before, 5u);
}

// ---------------------------------------------------------------------------
// API results.

TEST_F(Multipath, OperationResults) {
  TwoPaths();
  zqc_engine_t* e = net_.client.engine;
  zqc_cid_t h = net_.client.handle;
  zqc_cid_t unknown = h;
  // Inverting one byte gives a cid of the same length that differs from the real one.
  unknown.cid_buf[0] ^= 0xff;
  uint64_t id = 0;
  // The calls run while the array is being initialised, with path 1 still active. All of them must
  // fail, so none disturbs the state that the checks below rely on. Path 6 was never created.
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"create, unknown conn", zqc_conn_create_path(e, &unknown, &id, 2), ZQC_ECONN_NFOUND},
      {"close, unknown conn", zqc_conn_close_path(e, &unknown, 1), ZQC_ECONN_NFOUND},
      {"standby, unknown conn", zqc_conn_mark_path_standby(e, &unknown, 1), ZQC_ECONN_NFOUND},
      {"standby, unknown path", zqc_conn_mark_path_standby(e, &h, 6), ZQC_EMP_PATH_NOT_FOUND},
      {"available, unknown path", zqc_conn_mark_path_available(e, &h, 6), ZQC_EMP_PATH_NOT_FOUND},
      {"frozen, unknown path", zqc_conn_mark_path_frozen(e, &h, 6), ZQC_EMP_PATH_NOT_FOUND},
      {"close, unknown path", zqc_conn_close_path(e, &h, 6), ZQC_EMP_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  zqc_conn_t* conn = net_.client.Conn();
  sockaddr_in a{};
  socklen_t len = 0;
  EXPECT_EQ(zqc_conn_get_path_local_addr(conn, 1, reinterpret_cast<sockaddr*>(&a), sizeof(a), &len), 0);
  EXPECT_TRUE(SameAddr(a, kClientB));
  // Four bytes are too few for an IPv4 socket address, so the buffer check has to refuse before
  // anything is copied.
  EXPECT_EQ(zqc_conn_get_path_local_addr(conn, 1, reinterpret_cast<sockaddr*>(&a), 4, &len),
            ZQC_ENOBUF);
  EXPECT_EQ(zqc_conn_get_path_peer_addr(conn, 9, reinterpret_cast<sockaddr*>(&a), sizeof(a), &len),
            ZQC_EMP_PATH_NOT_FOUND);

  // Abandon path 1: afterwards path 0 is the only active one and can be
  // neither frozen nor abandoned.
  ASSERT_EQ(zqc_conn_close_path(e, &h, 1), 0);
  EXPECT_EQ(zqc_conn_mark_path_frozen(e, &h, 0), ZQC_EMP_LAST_ACTIVE);
  EXPECT_EQ(zqc_conn_close_path(e, &h, 0), ZQC_EMP_LAST_ACTIVE);
  // Path 1 still exists while it drains, so the answer is a wrong state and not an unknown path.
  EXPECT_EQ(zqc_conn_mark_path_standby(e, &h, 1), ZQC_EMP_PATH_STATE);
  EXPECT_EQ(net_.client.State(0), uint32_t(ZQC_PATH_STATE_ACTIVE));
  EXPECT_EQ(net_.client.Path(0)->app_path_status, uint32_t(ZQC_APP_PATH_STATUS_AVAILABLE));
}

TEST_F(Multipath, ClosingAValidatingPathSucceeds) {
  Handshake();
  ASSERT_TRUE(net_.Run([&] { return net_.client.ready > 0; }));
  // With the address dark no response can come back, which holds the path in validation for as
  // long as the test needs.
  net_.dark.push_back(kClientB);
  uint64_t id = 0;
  ASSERT_EQ(CreatePath(2, &id), 0);
  ASSERT_EQ(net_.client.State(id), uint32_t(ZQC_PATH_STATE_VALIDATING));
  EXPECT_EQ(zqc_conn_close_path(net_.client.engine, &net_.client.handle, id), 0);
  EXPECT_EQ(net_.client.State(id), uint32_t(ZQC_PATH_STATE_CLOSING));
  EXPECT_TRUE(net_.Run([&] { return net_.client.State(id) == ZQC_PATH_STATE_CLOSED; }));
  EXPECT_EQ(net_.client.closed, std::vector<uint64_t>{id});
}

// ---------------------------------------------------------------------------
// Abandon.

TEST_F(Multipath, AbandonDrainsAndClosesOnBothSides) {
  TwoPaths();
  zqc_path_t* cp = net_.client.Path(1);
  // Copied before the path is closed, so that the test can later look for this cid in the
  // connection's set.
  zqc_cid_t retired_dcid = cp->path_dcid;
  ASSERT_EQ(zqc_conn_close_path(net_.client.engine, &net_.client.handle, 1), 0);
  EXPECT_EQ(cp->path_state, uint32_t(ZQC_PATH_STATE_CLOSING));
  zqc_timer_manager_t* tm = &cp->path_send_ctl->timers;
  ASSERT_TRUE(zqc_timer_is_set(tm, ZQC_TIMER_PATH_DRAINING));
  uint64_t expire = tm->timer[ZQC_TIMER_PATH_DRAINING].expire_time;
  EXPECT_GT(expire, g_now);
  // Abandoning it again changes nothing; the drain timer is armed once.
  g_now += 1000;
  EXPECT_EQ(zqc_path_immediate_close(cp), 0);
  EXPECT_EQ(tm->timer[ZQC_TIMER_PATH_DRAINING].expire_time, expire);

  ASSERT_TRUE(net_.Run([&] { return net_.server.State(1) >= ZQC_PATH_STATE_CLOSING; }));
  ASSERT_TRUE(net_.Run([&] {
    return net_.client.State(1) == ZQC_PATH_STATE_CLOSED &&
           net_.server.State(1) == ZQC_PATH_STATE_CLOSED;
  }));
  EXPECT_EQ(net_.client.closed, std::vector<uint64_t>{1});
  EXPECT_EQ(net_.server.closed, std::vector<uint64_t>{1});
  EXPECT_EQ(net_.client.Conn()->active_path_count, 1u);
  // The cid the path sent to is retired.
  zqc_cid_t probe = retired_dcid;
  EXPECT_EQ(zqc_cid_set_find(&net_.client.Conn()->dcid_set, &probe), nullptr);
  // Path 0 still carries data both ways.
  SendFromClient("after");
  EXPECT_TRUE(net_.Run([&] { return net_.server.received == "after"; }));
}

// ---------------------------------------------------------------------------
// Per-path packet number spaces and ACK_MP.

TEST_F(Multipath, EachPathHasItsOwnNumbersAndAcknowledgements) {
  TwoPaths();
  // Path 0 frozen: new data goes on path 1.
  ASSERT_EQ(zqc_conn_mark_path_frozen(net_.client.engine, &net_.client.handle, 0), 0);
  SendFromClient(std::string(60000, 'a'));
  ASSERT_TRUE(net_.Run([&] { return net_.server.received.size() == 60000; }));
  // Having received everything, the server may still owe acknowledgements. Nothing in flight means
  // the client has processed them, which the checks on largest_acked depend on.
  ASSERT_TRUE(net_.Run([&] {
    return net_.client.Path(1)->path_send_ctl->ctl_bytes_in_flight == 0;
  }));
  zqc_path_t* c0 = net_.client.Path(0);
  zqc_path_t* c1 = net_.client.Path(1);
  const uint32_t app = ZQC_PNS_APP_DATA;
  // Path 1's numbers started at 0 in a space of its own.
  EXPECT_GT(c1->path_pn_ctl->next_pkt_num[app], 40u);
  EXPECT_NE(c1->path_pn_ctl->next_pkt_num[app], c0->path_pn_ctl->next_pkt_num[app]);
  // ACK_MP frames acknowledged what went on each path.
  ASSERT_NE(c1->path_send_ctl->largest_acked[app], UINT64_MAX);
  // Allows a short tail without acknowledgement. If the next number is 50, the last one sent was
  // 49, and a largest acknowledged number of 47 or more passes.
  EXPECT_GE(c1->path_send_ctl->largest_acked[app] + 3, c1->path_pn_ctl->next_pkt_num[app]);
  ASSERT_NE(c0->path_send_ctl->largest_acked[app], UINT64_MAX);
  // The server recorded path 1's packets in path 1's record, not path 0's.
  zqc_path_t* s1 = net_.server.Path(1);
  zqc_path_t* s0 = net_.server.Path(0);
  EXPECT_GE(zqc_recv_record_largest(&s1->path_pn_ctl->recv_record[app]) + 3,
            c1->path_pn_ctl->next_pkt_num[app]);
  // Path 0's record must stay within the numbers path 0 itself has handed out.
  EXPECT_LT(zqc_recv_record_largest(&s0->path_pn_ctl->recv_record[app]),
            c0->path_pn_ctl->next_pkt_num[app]);
  // Statistics per path.
  zqc_path_info_t info{};
  ASSERT_EQ(zqc_conn_get_path_info(net_.client.Conn(), 1, &info), 0);
  EXPECT_GT(info.path_bytes_send, 60000u);
  EXPECT_EQ(info.app_path_status, uint32_t(ZQC_APP_PATH_STATUS_AVAILABLE));
  // No standby path: everything counts for the others.
  zqc_mp_summary_t sum = zqc_conn_mp_summary(net_.client.Conn());
  EXPECT_EQ(sum.usage_state, 3);
  EXPECT_FLOAT_EQ(sum.other_send_ratio, 1.0f);
  EXPECT_FLOAT_EQ(sum.standby_send_ratio, 0.0f);
  // Path 0 standby: both kinds carried traffic, path 1 the most.
  ASSERT_EQ(zqc_conn_mark_path_standby(net_.client.engine, &net_.client.handle, 0), 0);
  // Nothing was sent since the first summary. The same traffic is divided anew by the paths'
  // present status, so path 0's share moves to the standby side.
  sum = zqc_conn_mp_summary(net_.client.Conn());
  EXPECT_EQ(sum.usage_state, 1);
  EXPECT_GT(sum.other_send_ratio, 0.5f);
  EXPECT_GT(sum.standby_send_ratio, 0.0f);
  EXPECT_FLOAT_EQ(sum.other_send_ratio + sum.standby_send_ratio, 1.0f);
  char text[512];
  size_t n = zqc_path_metrics_print(net_.client.Conn(), text, sizeof(text));
  // Searching from position 1 skips the first record's own mark, so the record of path 1 must be
  // the second one in the text.
  EXPECT_EQ(std::string(text, n).find("#1-2-"), std::string(text, n).find('#', 1));
  zqc_conn_stats_t st = zqc_conn_get_stats(net_.client.engine, &net_.client.handle);
  EXPECT_EQ(st.paths_info[1].path_id, 1);
  EXPECT_GT(st.paths_info[1].path_pkt_send_count, 40);
}

// ---------------------------------------------------------------------------
// The per-path nonce.

struct NonceCase {
  const char* name;
  bool other_paths_nonce;
  bool opens;
};

class Nonce : public Multipath, public ::testing::WithParamInterface<NonceCase> {};

// A packet addressed to path 0 (its dcid) but protected with path 1's nonce
// does not open; with path 0's nonce it does.
TEST_P(Nonce, PacketOpensOnlyOnItsPath) {
  TwoPaths();
  zqc_conn_t* conn = net_.client.Conn();
  zqc_path_t* p0 = net_.client.Path(0);
  zqc_path_t* p1 = net_.client.Path(1);
  // The packet is built by hand with a single ping frame, so the test decides which path's values
  // protect it.
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  zqc_packet_out_t* po = zqc_write_new_packet(&pw, ZQC_PTYPE_SHORT_HEADER);
  ASSERT_NE(po, nullptr);
  // Taken off the send queue so that the engine does not send it by itself later.
  zqc_send_queue_remove_send(po);
  int n = zqc_gen_ping_frame(po);
  ASSERT_GT(n, 0);
  po->used_size += uint32_t(n);
  po->path_id = 0;
  // A number well ahead of what path 0 used, so the server's record shows
  // whether this very packet was taken.
  p0->path_pn_ctl->next_pkt_num[ZQC_PNS_APP_DATA] += 1000;
  uint64_t seq0 = p0->path_dcid.seq_num;
  // The nonce depends on the sequence number of the destination cid. Only that number is swapped,
  // while the cid's bytes stay those of path 0, so the server still assigns the packet to path 0.
  // The number is restored right after encryption.
  if (GetParam().other_paths_nonce) p0->path_dcid.seq_num = p1->path_dcid.seq_num;
  // If both paths had the same sequence number, the swap would change nothing and the two cases
  // could not differ.
  ASSERT_NE(seq0, p1->path_dcid.seq_num);
  int r = zqc_enc_packet_with_pn(conn, p0, po);
  p0->path_dcid.seq_num = seq0;
  ASSERT_EQ(r, 0);
  std::vector<uint8_t> bytes(conn->enc_pkt, conn->enc_pkt + conn->enc_pkt_len);

  // Read before the packet goes back to the free list, where it may be reused.
  uint64_t pn = po->pkt_num;
  zqc_send_queue_insert_free(conn->conn_send_queue, po);
  zqc_path_t* s0 = net_.server.Path(0);
  const zqc_recv_record_t* rr = &s0->path_pn_ctl->recv_record[ZQC_PNS_APP_DATA];
  ASSERT_LT(zqc_recv_record_largest(rr), pn);
  net_.Deliver({kClientA, kServer, bytes});
  // The server records a number only for a packet it could open, and the jump of 1000 keeps other
  // packets from reaching this one. A match therefore means that this packet opened.
  EXPECT_EQ(zqc_recv_record_largest(rr) == pn, GetParam().opens);
  // The connection survives either way.
  EXPECT_EQ(net_.server.Conn()->conn_err, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Nonce,
                         ::testing::Values(NonceCase{"OwnNonce", false, true},
                                           NonceCase{"OtherPathsNonce", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A path going dark.

struct DarkCase {
  const char* name;
  uint64_t path;      // the path carrying the data goes dark
  bool socket_error;  // write_socket_ex fails instead of silent loss
};

class Dark : public Multipath, public ::testing::WithParamInterface<DarkCase> {};

// Starts a large transfer on one path, cuts that path off in the middle and expects every byte to
// arrive in order over the other. A silent loss needs the application to close the path; a socket
// error does not.
TEST_P(Dark, DataKeepsFlowingOnTheOtherPath) {
  const DarkCase& c = GetParam();
  TwoPaths();
  // Data prefers the available path: path 0 unless it is standby.
  if (c.path == 1) {
    ASSERT_EQ(zqc_conn_mark_path_standby(net_.client.engine, &net_.client.handle, 0), 0);
  }
  const sockaddr_in addr = c.path == 1 ? kClientB : kClientA;
  const size_t kTotal = 400000;
  std::string blob(kTotal, 0);
  // A repeating alphabet, so that bytes delivered in the wrong place show up in the comparison,
  // which equal bytes would hide.
  for (size_t i = 0; i < kTotal; ++i) blob[i] = char('a' + i % 26);
  size_t before = SentFrom(addr);
  SendFromClient(blob);
  // Stops with at least a tenth of the data delivered, so the path is carrying traffic when it
  // fails. At 1500 bytes a datagram, 40000 bytes take 27, which is why more than 20 are expected
  // from this address.
  ASSERT_TRUE(net_.Run([&] { return net_.server.received.size() >= 40000; }));
  EXPECT_GT(SentFrom(addr) - before, 20u);
  (c.socket_error ? net_.failing : net_.dark).push_back(addr);
  if (!c.socket_error) {
    // A silent path shows in its PTO count; the application abandons it
    // and what was in flight there goes out on the other path.
    ASSERT_TRUE(net_.Run([&] {
      // Two probe timeouts show that packets are outstanding with no answer. Closing the path
      // earlier would not test recovery from silence.
      zqc_path_info_t info{};
      return zqc_conn_get_path_info(net_.client.Conn(), c.path, &info) == 0 &&
             info.pto_cnt >= 2;
    }));
    ASSERT_EQ(zqc_conn_close_path(net_.client.engine, &net_.client.handle, c.path), 0);
  }
  // Gets twice the usual time, since data in flight on the lost path has to be sent again.
  EXPECT_TRUE(net_.Run([&] { return net_.server.received.size() == kTotal; }, 60000000));
  EXPECT_TRUE(net_.server.received == blob) << net_.server.received.size();
  EXPECT_EQ(net_.client.Conn()->conn_err, 0u);
  if (c.socket_error) {
    // A broken socket abandons its path at once.
    EXPECT_GE(net_.client.State(c.path), uint32_t(ZQC_PATH_STATE_CLOSING));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Dark,
                         ::testing::Values(DarkCase{"FirstPathSilent", 0, false},
                                           DarkCase{"SecondPathSilent", 1, false},
                                           DarkCase{"FirstPathSocketError", 0, true},
                                           DarkCase{"SecondPathSocketError", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The limit of eight paths over a connection's life.

TEST_F(Multipath, NinthPathIsRefusedEvenAfterClosingOthers) {
  Handshake();
  // Path 0 counts towards the limit, so the loop creates ids 1 to ZQC_MAX_PATHS - 1. Each path is
  // closed before the next is made: never more than two are in use, and only the total over the
  // connection's life can reach the limit.
  for (uint64_t want = 1; want < ZQC_MAX_PATHS; ++want) {
    ASSERT_TRUE(WaitSpareCids()) << "path " << want;
    uint64_t id = 0;
    ASSERT_EQ(CreatePath(2, &id), 0) << "path " << want;
    ASSERT_EQ(id, want);
    ASSERT_TRUE(net_.Run([&] { return net_.server.State(id) == ZQC_PATH_STATE_ACTIVE; }));
    ASSERT_EQ(zqc_conn_close_path(net_.client.engine, &net_.client.handle, id), 0);
    ASSERT_TRUE(net_.Run([&] { return net_.client.State(id) == ZQC_PATH_STATE_CLOSED; }));
  }
  zqc_conn_t* conn = net_.client.Conn();
  EXPECT_EQ(conn->create_path_count, ZQC_MAX_PATHS);
  // With spare cids at hand, the refusal below can come only from the path limit and not from a
  // shortage of cids.
  ASSERT_TRUE(WaitSpareCids());
  // An arbitrary value that a refused call must leave as it is.
  uint64_t id = 99;
  EXPECT_EQ(zqc_conn_create_path(net_.client.engine, &net_.client.handle, &id, 2),
            ZQC_EMP_CREATE_PATH);
  EXPECT_EQ(id, 99u);
  EXPECT_EQ(conn->create_path_count, ZQC_MAX_PATHS);
  // The connection goes on over path 0.
  SendFromClient("still here");
  EXPECT_TRUE(net_.Run([&] { return net_.server.received == "still here"; }));
}

}  // namespace
