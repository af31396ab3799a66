// The contract of IClient/IConnection, run over every transport and address
// family: each case below must hold unchanged for all of them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mvx_common/connection.h"
#include "mvx_common/quic_client.h"
#include "mvx_common/test_util.h"
#include "mvx_common/worker.h"
#include "testing/https_server/test_server.h"
#include "testing/quic_server/quic_test_server.h"
#include "testing/tcp_relay/tcp_relay.h"
#include "testing/udp_relay/udp_relay.h"
#include "testing/ws_server/ws_test_server.h"

namespace mvx_common {
namespace {

using std::chrono::milliseconds;
using test::waitUntil;
using Clock = std::chrono::steady_clock;

// The cast truncates, so 299.9 ms reads as 299. Lower bounds in the tests leave a little room for
// this.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// The count takes in the entries "." and "..", and the descriptor opendir() itself holds during
// the scan, so it stands above the true number by a fixed amount. That cancels out because results
// are only compared with each other. If the directory can't be opened the result is 0.
int openFdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A loopback port nothing listens on (TCP or UDP).
uint16_t deadPort(bool ipv6, bool udp) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  // Zeroing the storage leaves the port at 0 in either family, which makes bind() pick a free
  // port. getsockname() below then tells which one it was.
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  }
  bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The two families keep the port in different structures, so the same storage is read through
  // the one that was filled above. The port is in network byte order until ntohs().
  const uint16_t port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Closing gives the port back, so a later attempt on it finds no listener. The number is read
  // before this, while the socket still holds it.
  close(fd);
  return port;
}

// Makes repeatable bytes: the same size and seed give the same string, and another seed gives
// another stream, so swapped or repeated chunks show up in a comparison. With seed 0, x starts at
// 1, the first step makes it 1103527590, and its top byte is 65, so pattern(1, 0) is "A".
std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator, counting modulo a power of
    // two, repeat after very few steps.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Records every callback; checks that each runs on the worker thread.
class Recorder : public IConnectionHandler {
 public:
  // Only a reference is kept, and check() uses it in each callback, so the worker object must
  // outlive the recorder.
  explicit Recorder(WorkerThread& worker) : worker_(worker) {}

  void onConnected(IConnection&) override { add("connected"); }
  // Data is counted apart from the events and does not move lastAt_, so waitEvents() and events()
  // see state changes only. Appending drops the borders between calls: the tests compare a byte
  // stream and do not depend on how it was cut up.
  void onData(IConnection&, const uint8_t* data, size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    check();
    data_.append(reinterpret_cast<const char*>(data), size);
    ++dataCalls_;
  }
  void onClosed(IConnection&, CloseReason reason) override { add(std::string("closed:") + toString(reason)); }
  void onConnectFailed(IConnection&, ConnectFailure failure) override {
    add(std::string("failed:") + toString(failure));
  }

  // Returns a copy made under the lock, since the worker may add to the list while the test thread
  // looks at it.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  size_t received() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_.size();
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }
  // Sums both kinds of callback. Tests that must show silence after a release take this number
  // once and compare it again later.
  int callbacks() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(events_.size()) + dataCalls_;
  }
  bool offWorker() const { return offWorker_.load(); }
  // Waits for at least n events and does not fail on more. Tests therefore compare the whole list
  // afterwards, often after a short sleep, to catch a callback that came twice or too late.
  bool waitEvents(size_t n, int timeoutMs = 3000) {
    return waitUntil([&] { return events().size() >= n; }, timeoutMs);
  }
  Clock::time_point lastEventAt() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastAt_;
  }

 private:
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    check();
    events_.push_back(std::move(e));
    // The time is stamped inside the callback, so a test that measures a delay does not also
    // measure how long its own polling took to notice.
    lastAt_ = Clock::now();
  }
  // The flag latches: one callback on a wrong thread sets it for the rest of the test, whatever
  // thread the later ones use.
  void check() {
    if (!worker_.isCurrent()) offWorker_ = true;
  }

  WorkerThread& worker_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::string data_;
  int dataCalls_ = 0;
  Clock::time_point lastAt_;
  std::atomic<bool> offWorker_{false};
};

// Holds its first data callback until open() and tells when it returned.
class GatedRecorder : public Recorder {
 public:
  using Recorder::Recorder;
  void onData(IConnection& connection, const uint8_t* data, size_t size) override {
    // exchange() lets exactly one call take the gate branch. That call blocks the worker thread
    // itself, so nothing else runs there until open(), and later data goes straight to the base
    // class.
    if (!entered_.exchange(true)) {
      std::unique_lock<std::mutex> lock(gateMu_);
      // The predicate covers an open() that came before the wait: open_ is already true then, and
      // the call passes without sleeping.
      gateCv_.wait(lock, [&] { return open_; });
      lock.unlock();
      Recorder::onData(connection, data, size);
      // Set after the base class has recorded the data, so whoever sees returned() as true also
      // finds this call in callbacks().
      returned_ = true;
      return;
    }
    Recorder::onData(connection, data, size);
  }
  bool entered() const { return entered_.load(); }
  bool returned() const { return returned_.load(); }
  void open() {
    std::lock_guard<std::mutex> lock(gateMu_);
    open_ = true;
    gateCv_.notify_all();
  }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> returned_{false};
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool open_ = false;
};

// Owns its connection and lets it go inside its first data callback.
class DroppingRecorder : public Recorder {
 public:
  using Recorder::Recorder;
  // The recorder owns the connection here, while ConnectionCore holds its handler through a weak
  // pointer, so the two do not keep each other alive.
  void hold(std::shared_ptr<IConnection> connection) {
    std::lock_guard<std::mutex> lock(holdMu_);
    connection_ = std::move(connection);
  }
  void onData(IConnection& connection, const uint8_t* data, size_t size) override {
    Recorder::onData(connection, data, size);
    // The reference is moved out under holdMu_ and let go after the lock is dropped, so the
    // release does not run with the mutex held. Data that arrives before hold(), or after the
    // drop, finds connection_ empty and is only recorded.
    std::shared_ptr<IConnection> last;
    {
      std::lock_guard<std::mutex> lock(holdMu_);
      last = std::move(connection_);
    }
    if (last) {
      // The connection may be gone after this, so its parameter is not touched again. The release
      // happens on the worker inside a callback of the same connection, where waiting for the
      // running callback would mean waiting for itself.
      last.reset();
      // This call was recorded at the top, so the count includes it, and one more callback would
      // make callbacks() larger. The count is stored before dropped_, so a thread that sees
      // dropped() can read it at once.
      callsAtDrop_ = callbacks();
      dropped_ = true;
    }
  }
  // Runs `f` on the held connection under the lock the drop takes, so that
  // no other thread holds a reference when the callback releases it (a
  // caller's own strong reference would make that release not the last);
  // false once it is dropped. `f` must not wait for the worker.
  template <typename F>
  bool withHeld(F&& f) {
    // onData() needs this mutex on the worker to take the connection out. If f waited for the
    // worker while holding it, the two would block each other.
    std::lock_guard<std::mutex> lock(holdMu_);
    if (!connection_) return false;
    f(*connection_);
    return true;
  }
  bool dropped() const { return dropped_.load(); }
  int callsAtDrop() const { return callsAtDrop_.load(); }

 private:
  std::mutex holdMu_;
  std::shared_ptr<IConnection> connection_;
  std::atomic<bool> dropped_{false};
  std::atomic<int> callsAtDrop_{0};
};

// One parameter set of the suites. The name becomes the end of the test's name, so it must be
// unique in its suite and made of letters and digits.
struct TransportCase {
  const char* name;
  TransportKind kind;
  bool secure;
  bool ipv6;
};

// The order counts: the certificate suite picks entries 2 and 3 as the secure ones by index, so a
// new row belongs at the end or the indices must follow.
const TransportCase kTransports[] = {
    {"Ws4", TransportKind::kWebSocket, false, false},
    {"Ws6", TransportKind::kWebSocket, false, true},
    {"Wss4", TransportKind::kWebSocket, true, false},
    {"Wss6", TransportKind::kWebSocket, true, true},
};

// Both rows are secure, since QUIC has no mode without TLS. They are kept apart so that
// QuicClientTest can run on them alone and WsCloseTest can leave them out.
const TransportCase kQuicTransports[] = {
    {"Quic4", TransportKind::kQuic, true, false},
    {"Quic6", TransportKind::kQuic, true, true},
};

vela::testing::TestPki& pki() { return vela::testing::SharedServerPki(); }

// A relay between client and server: TCP for WebSocket, UDP for QUIC.
class Relay {
 public:
  // Tests own a relay through a pointer to this base, so the destructor has to be virtual for the
  // adapter's relay to be destroyed.
  virtual ~Relay() = default;
  virtual uint16_t port() const = 0;
  virtual void SetBlackHole(bool on) = 0;
  virtual void SetDelayMs(int ms) = 0;
  // Clients that reached the relay.
  virtual int accepted() const = 0;
};

class TcpRelayAdapter : public Relay {
 public:
  explicit TcpRelayAdapter(std::unique_ptr<vela::testing::TcpRelay> relay) : relay_(std::move(relay)) {}
  uint16_t port() const override { return relay_->port(); }
  void SetBlackHole(bool on) override { relay_->SetBlackHole(on); }
  void SetDelayMs(int ms) override { relay_->SetDelayMs(ms); }
  int accepted() const override { return relay_->accepted(); }

 private:
  std::unique_ptr<vela::testing::TcpRelay> relay_;
};

class UdpRelayAdapter : public Relay {
 public:
  explicit UdpRelayAdapter(std::unique_ptr<vela::testing::UdpRelay> relay) : relay_(std::move(relay)) {}
  uint16_t port() const override { return relay_->port(); }
  void SetBlackHole(bool on) override { relay_->SetBlackHole(on); }
  // The delay is set for both directions, so 30 here adds 60 ms to a round trip.
  void SetDelayMs(int ms) override {
    vela::testing::UdpRelay::Impairment delayed;
    delayed.delay_ms = ms;
    relay_->Set(vela::testing::UdpRelay::kBoth, delayed);
  }
  // UDP has no accept, so the relay's count of flows stands in for the clients that reached it.
  int accepted() const override { return static_cast<int>(relay_->flows()); }

 private:
  std::unique_ptr<vela::testing::UdpRelay> relay_;
};

// One transport's client and server: the only place that knows the transport.
class Peer {
 public:
  // Starts one server and leaves the other pointer null; the methods below choose their branch by
  // whether quic_ is set. The leaf picks the certificate and key by file name, so "rogue" reads
  // rogue.pem and rogue.key from the PKI's directory. If the start fails both pointers stay null,
  // so ok() must be checked before port() and the calls built on it.
  Peer(const TransportCase& tc, const std::string& leaf = "server") : tc_(tc) {
    const std::string cert = pki().dir() + "/" + leaf + ".pem";
    const std::string key = pki().dir() + "/" + leaf + ".key";
    if (tc.kind == TransportKind::kQuic) {
      vela::testing::QuicTestServer::Options so;
      so.ipv6 = tc.ipv6;
      so.cert_file = cert;
      so.key_file = key;
      quic_ = vela::testing::QuicTestServer::Start(so);
      return;
    }
    vela::testing::WsTestServer::Options so;
    so.tls = tc.secure;
    so.ipv6 = tc.ipv6;
    so.cert_file = cert;
    so.key_file = key;
    server_ = vela::testing::WsTestServer::Start(so);
  }
  bool ok() const { return server_ != nullptr || quic_ != nullptr; }
  std::unique_ptr<IClient> makeClient(std::shared_ptr<WorkerThread> worker, const std::string& caFile) {
    if (quic_) {
      QuicClientOptions o;
      o.ca_file = caFile;
      return createQuicClient(std::move(worker), o);
    }
    WebSocketClientOptions o;
    o.ca_file = caFile;
    return createWebSocketClient(std::move(worker), o);
  }
  std::unique_ptr<Relay> startRelay() const {
    // The relay matches the transport's protocol and forwards to this server's port. The result is
    // null if it did not start, and callers assert on that first.
    if (quic_) {
      auto relay = vela::testing::UdpRelay::Start(tc_.ipv6, port());
      return relay ? std::make_unique<UdpRelayAdapter>(std::move(relay)) : nullptr;
    }
    auto relay = vela::testing::TcpRelay::Start(tc_.ipv6, port());
    return relay ? std::make_unique<TcpRelayAdapter>(std::move(relay)) : nullptr;
  }
  // The port is probed with the protocol the client will use, since TCP and UDP ports are
  // separate: a port free in one may be taken in the other.
  uint16_t deadPort() const { return mvx_common::deadPort(tc_.ipv6, quic_ != nullptr); }
  ConnectOptions options(uint16_t port = 0) const {
    ConnectOptions o;
    o.host = tc_.ipv6 ? "::1" : "127.0.0.1";
    // Port 0 stands for the server's own port. A relay's port or a dead one is passed in to send
    // the same options elsewhere.
    o.port = port ? port : this->port();
    o.secure = tc_.secure;
    o.path = "/echo";
    return o;
  }
  uint16_t port() const { return quic_ ? quic_->port() : server_->port(); }
  int open() const { return quic_ ? quic_->open() : server_->open(); }
  uint64_t received() const { return quic_ ? quic_->bytes_received() : server_->bytes_received(); }
  void closeAll() { quic_ ? quic_->CloseAll() : server_->CloseAll(); }

 private:
  TransportCase tc_;
  std::unique_ptr<vela::testing::WsTestServer> server_;
  std::unique_ptr<vela::testing::QuicTestServer> quic_;
};

class ContractTest : public ::testing::TestWithParam<TransportCase> {
 protected:
  // The worker is started before the client is made, because createQuicClient() gives null for a
  // worker that is not running.
  void SetUp() override {
    ASSERT_TRUE(pki().ok());
    worker_ = std::make_shared<WorkerThread>("mvx-test");
    ASSERT_TRUE(worker_->start());
    peer_ = std::make_unique<Peer>(GetParam());
    ASSERT_TRUE(peer_->ok());
    client_ = peer_->makeClient(worker_, pki().ca_file());
    ASSERT_NE(client_, nullptr);
    EXPECT_EQ(client_->kind(), GetParam().kind);
  }
  // The client goes first and the worker stops last, since the client and its connections run on
  // it. GoogleTest calls TearDown() even when SetUp() gave up early, so worker_ may still be null.
  void TearDown() override {
    client_.reset();
    peer_.reset();
    if (worker_) worker_->stop();
  }

  // A connected connection with its recorder.
  std::pair<std::shared_ptr<IConnection>, std::shared_ptr<Recorder>> connectOk(
      ConnectOptions o, std::shared_ptr<Recorder> rec = nullptr) {
    // A test that needs a special recorder passes its own. The checks here are EXPECT because
    // ASSERT works only in functions returning void; callers therefore assert on the returned
    // connection.
    if (!rec) rec = std::make_shared<Recorder>(*worker_);
    auto conn = client_->createConnection(o, rec);
    EXPECT_NE(conn, nullptr);
    if (!conn) return {nullptr, rec};
    EXPECT_EQ(conn->connect(), kConnOk);
    EXPECT_TRUE(rec->waitEvents(1));
    EXPECT_EQ(rec->events(), std::vector<std::string>{"connected"});
    EXPECT_TRUE(conn->connected());
    return {conn, rec};
  }

  std::shared_ptr<WorkerThread> worker_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<IClient> client_;
};

INSTANTIATE_TEST_SUITE_P(Transports, ContractTest,
                         ::testing::Values(kTransports[0], kTransports[1], kTransports[2], kTransports[3],
                                           kQuicTransports[0], kQuicTransports[1]),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ContractTest, ConnectsOnceAndCarriesOneByteToFourMebibytesInOrderBothWays) {
  auto [conn, rec] = connectOk(peer_->options());
  ASSERT_TRUE(conn);
  // connect() works once per connection; a second call is refused and, as the event list at the
  // end shows, causes no second "connected".
  EXPECT_EQ(conn->connect(), kConnErrState);
  // The sizes cross the WebSocket length encodings: up to 125 bytes fit the short form, 126 to
  // 65535 take 16 bits, and 65536 or more take 64 bits. Together they make 5575081 bytes, sent
  // without waiting for the echoes, so sending and receiving overlap.
  const size_t sizes[] = {1, 2, 127, 1000, 65535, 65536, 200000, 1 << 20, 4 << 20};
  std::string sent;
  uint32_t seed = 1;
  for (size_t size : sizes) {
    std::string chunk = pattern(size, seed++);
    ASSERT_EQ(conn->send(chunk.data(), chunk.size()), kConnOk);
    sent += chunk;
  }
  ASSERT_TRUE(waitUntil([&] { return rec->received() >= sent.size(); }, 20000));
  EXPECT_EQ(peer_->received(), sent.size());
  // The strings are compared outside the macro, so that a failure prints the short message and not
  // megabytes of binary data.
  EXPECT_TRUE(rec->data() == sent) << "bytes came back altered or out of order";
  EXPECT_EQ(rec->events(), std::vector<std::string>{"connected"});
  EXPECT_FALSE(rec->offWorker());
  EXPECT_EQ(conn->send(nullptr, 3), kConnErrInvalid);
}

TEST_P(ContractTest, LocalCloseGivesOneClosedCallbackAndNothingAfter) {
  auto [conn, rec] = connectOk(peer_->options());
  ASSERT_TRUE(conn);
  // Echoes still in flight when close() is called must not come through.
  const std::string chunk = pattern(64 * 1024, 9);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(conn->send(chunk.data(), chunk.size()), kConnOk);
  conn->close();
  // Read after close() has returned; the same number is expected at the end, so data reported
  // later than this point fails the test.
  const size_t dataAtClose = rec->received();
  EXPECT_FALSE(conn->connected());
  EXPECT_EQ(conn->send(chunk.data(), chunk.size()), kConnErrState);
  // A second close() has to be harmless: the list below still holds a single "closed:local".
  conn->close();
  ASSERT_TRUE(rec->waitEvents(2));
  ASSERT_TRUE(waitUntil([&] { return peer_->open() == 0; }, 10000));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(rec->events(), (std::vector<std::string>{"connected", "closed:local"}));
  EXPECT_EQ(rec->received(), dataAtClose);
  // An ended connection cannot be used again. A new attempt needs a new connection from the
  // client.
  EXPECT_EQ(conn->connect(), kConnErrState);
}

// The path holds the handshake until the close: straight to the peer, a
// loopback handshake may finish between connect() and close() on a loaded
// machine, and "connected" then rightly comes first. The path opens after
// the close, so a handshake answered late must not report anything either.
TEST_P(ContractTest, CloseWhileConnectingGivesOnlyClosed) {
  auto relay = peer_->startRelay();
  ASSERT_TRUE(relay);
  relay->SetBlackHole(true);
  auto rec = std::make_shared<Recorder>(*worker_);
  auto conn = client_->createConnection(peer_->options(relay->port()), rec);
  ASSERT_EQ(conn->connect(), kConnOk);
  // Gives the handshake time to set out and get stuck at the relay, so that close() meets an
  // attempt under way.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(rec->events().empty());
  conn->close();
  relay->SetBlackHole(false);
  ASSERT_TRUE(rec->waitEvents(1));
  // Leaves time for a late handshake answer to come through the reopened path and, if it were
  // reported, to show up in the list.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(rec->events(), std::vector<std::string>{"closed:local"});
}

TEST_P(ContractTest, PeerCloseIsReportedOnce) {
  auto [conn, rec] = connectOk(peer_->options());
  ASSERT_TRUE(conn);
  // The client may report "connected" before the server has counted the connection. Without this
  // wait closeAll() could run while there is nothing to close yet.
  ASSERT_TRUE(waitUntil([&] { return peer_->open() == 1; }));
  peer_->closeAll();
  ASSERT_TRUE(rec->waitEvents(2));
  conn->close();  // after the end: no second callback
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(rec->events(), (std::vector<std::string>{"connected", "closed:peer"}));
  EXPECT_FALSE(conn->connected());
}

TEST_P(ContractTest, DeadPortFailsToConnect) {
  auto rec = std::make_shared<Recorder>(*worker_);
  auto conn = client_->createConnection(peer_->options(peer_->deadPort()), rec);
  const auto t0 = Clock::now();
  ASSERT_EQ(conn->connect(), kConnOk);
  ASSERT_TRUE(rec->waitEvents(1));
  // A closed loopback port answers at once, with a reset for TCP and an ICMP error for UDP. The
  // bound and the reason "refused" together tell this from an attempt that merely ran into its
  // time-out.
  EXPECT_LT(msSince(t0), 1000);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(rec->events(), std::vector<std::string>{"failed:refused"});
  EXPECT_FALSE(conn->connected());
}

TEST_P(ContractTest, BlackHoleGivesTheConnectTimeOut) {
  auto relay = peer_->startRelay();
  ASSERT_TRUE(relay);
  relay->SetBlackHole(true);
  ConnectOptions o = peer_->options(relay->port());
  o.connect_timeout_ms = 300;
  auto rec = std::make_shared<Recorder>(*worker_);
  auto conn = client_->createConnection(o, rec);
  const auto t0 = Clock::now();
  ASSERT_EQ(conn->connect(), kConnOk);
  ASSERT_TRUE(rec->waitEvents(1, 3000));
  const int64_t took = std::chrono::duration_cast<milliseconds>(rec->lastEventAt() - t0).count();
  // The time-out is 300 ms; one millisecond is allowed for rounding, and the upper bound leaves
  // 500 ms for a loaded machine.
  EXPECT_GE(took, 299);
  EXPECT_LT(took, 800);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(rec->events(), std::vector<std::string>{"failed:timeout"});
  // The attempt did reach the relay, so silence on the path ended it and not a refusal. It also
  // came only once: the client did not try again by itself.
  EXPECT_EQ(relay->accepted(), 1);
}

TEST_P(ContractTest, DelayedPathStillConnectsAndKeepsOrder) {
  auto relay = peer_->startRelay();
  ASSERT_TRUE(relay);
  relay->SetDelayMs(30);
  ConnectOptions o = peer_->options(relay->port());
  const auto t0 = Clock::now();
  auto [conn, rec] = connectOk(o);
  ASSERT_TRUE(conn);
  EXPECT_GE(msSince(t0), 60);  // at least one delayed round trip
  std::string sent;
  for (uint32_t i = 0; i < 40; ++i) {
    // Sizes grow from 1 byte at i = 0 over 998 at i = 1 to 38884 at i = 39, 777700 bytes in all,
    // so chunks of very different length follow each other on the slow path.
    std::string chunk = pattern(1 + i * 997, i);
    ASSERT_EQ(conn->send(chunk.data(), chunk.size()), kConnOk);
    sent += chunk;
  }
  ASSERT_TRUE(waitUntil([&] { return rec->received() >= sent.size(); }, 5000));
  EXPECT_TRUE(rec->data() == sent);
}

TEST_P(ContractTest, KeepaliveLossIsReportedWithinIntervalTimesMisses) {
  auto relay = peer_->startRelay();
  ASSERT_TRUE(relay);
  ConnectOptions o = peer_->options(relay->port());
  o.keepalive_interval_ms = 100;
  o.keepalive_misses = 3;
  auto [conn, rec] = connectOk(o);
  ASSERT_TRUE(conn);
  // Answered pings keep the connection up well past interval x misses.
  std::this_thread::sleep_for(milliseconds(600));
  ASSERT_EQ(rec->events(), std::vector<std::string>{"connected"});
  relay->SetBlackHole(true);
  const auto t0 = Clock::now();
  ASSERT_TRUE(rec->waitEvents(2, 3000));
  const int64_t took = std::chrono::duration_cast<milliseconds>(rec->lastEventAt() - t0).count();
  // The first unanswered ping leaves at most one interval after the loss;
  // three misses later the loss is reported.
  EXPECT_GE(took, 200);
  // This comes to 550 ms: one interval until the first lost ping, three for the misses, and 150 ms
  // for scheduling.
  EXPECT_LE(took, 100 * (3 + 1) + 150);
  EXPECT_EQ(rec->events(), (std::vector<std::string>{"connected", "closed:keepalive lost"}));
}

TEST_P(ContractTest, HandlerDestroyedFirstIsNotCalled) {
  auto [conn, rec] = connectOk(peer_->options());
  ASSERT_TRUE(conn);
  std::weak_ptr<Recorder> weak = rec;
  const std::string chunk = pattern(32 * 1024, 3);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(conn->send(chunk.data(), chunk.size()), kConnOk);
  // Destroyed on this thread while echoes are being delivered on the worker.
  rec.reset();
  // The connection has only a weak pointer to its handler and must lock it to make a call. A
  // callback running at this moment can thus keep the recorder alive a little longer, hence the
  // wait.
  EXPECT_TRUE(weak.expired() || waitUntil([&] { return weak.expired(); }));
  ASSERT_TRUE(waitUntil([&] { return peer_->open() == 1; }));
  peer_->closeAll();
  // With no handler left to tell, the state still has to follow the peer's close.
  ASSERT_TRUE(waitUntil([&] { return !conn->connected(); }));
  conn->close();
  conn.reset();
  // Runs an empty task on the worker and waits for it, which shows that the worker came through
  // the calls without a handler and still takes work.
  ASSERT_EQ(worker_->sync([] {}), 0);
}

TEST_P(ContractTest, DestroyedConnectionMakesNoFurtherCallbacks) {
  auto rec = std::make_shared<GatedRecorder>(*worker_);
  auto conn = connectOk(peer_->options(), rec).first;
  ASSERT_TRUE(conn);
  const std::string chunk = pattern(32 * 1024, 4);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(conn->send(chunk.data(), chunk.size()), kConnOk);
  ASSERT_TRUE(waitUntil([&] { return rec->entered(); }));
  // The last reference goes on another thread while a data callback is held
  // on the worker: the release must wait for that callback.
  std::atomic<bool> releaseReturned{false};
  bool callbackReturnedFirst = false;
  int callsAtRelease = -1;
  // The reference is moved into the thread, so the reset there drops the owner's last one; a copy
  // left in the test would make it drop nothing. The two plain variables are read only after
  // join(), while releaseReturned is read during the run and so is atomic.
  std::thread releaser([&, conn = std::move(conn)]() mutable {
    conn.reset();
    callbackReturnedFirst = rec->returned();
    callsAtRelease = rec->callbacks();
    releaseReturned = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  // An EXPECT on purpose of control flow: leaving the test here would destroy a thread that can
  // still be joined, which ends the process, and the gate would stay shut with the worker behind
  // it.
  EXPECT_FALSE(releaseReturned.load()) << "released while its callback was running";
  rec->open();
  releaser.join();
  EXPECT_TRUE(callbackReturnedFirst);
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(rec->callbacks(), callsAtRelease);
  // The wss peer may wait out its close handshake time-out under echoes.
  EXPECT_TRUE(waitUntil([&] { return peer_->open() == 0; }, 10000));
}

TEST_P(ContractTest, ConnectionReleasedInsideItsCallbackMakesNoFurtherCallbacks) {
  auto rec = std::make_shared<DroppingRecorder>(*worker_);
  auto conn = connectOk(peer_->options(), rec).first;
  ASSERT_TRUE(conn);
  // Echoes keep arriving after the first one, small enough that the peer
  // takes them all and closes once the connection goes.
  const std::string chunk = pattern(8 * 1024, 5);
  // A weak reference lets the end of the test check that the connection is gone without being an
  // owner itself, which would keep the drop from being the last release.
  std::weak_ptr<IConnection> weak = conn;
  rec->hold(std::move(conn));
  for (int i = 0; i < 20; ++i) {
    int sent = kConnOk;
    // The first echo may come back while this loop still runs. The connection is then gone,
    // withHeld() returns false, and the remaining sends are left out.
    if (!rec->withHeld([&](IConnection& c) { sent = c.send(chunk.data(), chunk.size()); })) break;
    ASSERT_EQ(sent, kConnOk);
  }
  ASSERT_TRUE(waitUntil([&] { return rec->dropped(); }));
  // The worker goes on: the release did not wait for the callback it ran in.
  ASSERT_EQ(worker_->sync([] {}), 0);
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(rec->callbacks(), rec->callsAtDrop());
  EXPECT_TRUE(weak.expired());
  // The wss peer may wait out its close handshake time-out under echoes.
  EXPECT_TRUE(waitUntil([&] { return peer_->open() == 0; }, 10000));
}

TEST_P(ContractTest, FileDescriptorsReturnToBaselineAfterClose) {
  const int beforeClient = openFdCount();
  {
    // The test makes its own client, apart from the fixture's, so that it can destroy it at the
    // end of the block and count what it leaves behind.
    auto client = peer_->makeClient(worker_, pki().ca_file());
    auto cycle = [&] {
      auto rec = std::make_shared<Recorder>(*worker_);
      auto conn = client->createConnection(peer_->options(), rec);
      ASSERT_EQ(conn->connect(), kConnOk);
      ASSERT_TRUE(rec->waitEvents(1));
      ASSERT_EQ(rec->events(), std::vector<std::string>{"connected"});
      conn->close();
      ASSERT_TRUE(rec->waitEvents(2));
      // The cycle ends only when the server has let go as well, so the next count does not meet a
      // connection that is half closed.
      ASSERT_TRUE(waitUntil([&] { return peer_->open() == 0; }));
    };
    // The first connection starts the client's resolver; measure after it.
    cycle();
    const int baseline = openFdCount();
    for (int i = 0; i < 5; ++i) cycle();
    // Descriptors may be closed shortly after the callback, so the count is polled. Fewer than the
    // baseline is fine; even one kept per cycle would leave five too many.
    EXPECT_TRUE(waitUntil([&] { return openFdCount() <= baseline; }))
        << openFdCount() << " descriptors open, " << baseline << " before";
    // A failed attempt leaves nothing behind either.
    auto rec = std::make_shared<Recorder>(*worker_);
    auto conn = client->createConnection(peer_->options(peer_->deadPort()), rec);
    ASSERT_EQ(conn->connect(), kConnOk);
    ASSERT_TRUE(rec->waitEvents(1));
    EXPECT_TRUE(waitUntil([&] { return openFdCount() <= baseline; }));
  }
  // The client, the last connection and its recorder are gone with the block, so what the client
  // opened for itself, its resolver included, must be closed too.
  EXPECT_TRUE(waitUntil([&] { return openFdCount() <= beforeClient; }))
      << openFdCount() << " descriptors open, " << beforeClient << " before the client";
}

// A close the WebSocket client starts ends its socket when the peer's close
// frame comes, whether the server then closes TCP or not; a peer that never
// answers is dropped at the close time-out. Timed at a relay, which sees the
// client's end of the TCP connection.
class WsCloseTest : public ContractTest {};

// The derived fixture exists to get a parameter list of its own: the same set-up, but only the
// four WebSocket transports.
INSTANTIATE_TEST_SUITE_P(Transports, WsCloseTest, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(WsCloseTest, ALocalCloseEndsWhenThePeerAnswersOrAtTheCloseTimeOut) {
  constexpr int kCloseTimeoutMs = 400;
  struct Case {
    const char* name;
    bool keepOpen;       // the server's end of TCP does not reach the client
    bool mute;           // the peer answers nothing from the close on
    bool destroyClient;  // the client goes right after the close
    int64_t minMs;
    int64_t maxMs;
  };
  // The fast cases must end within 200 ms, half the 400 ms time-out, so that they cannot pass by
  // running into it. The silent peer has to take between 380 and 900 ms, which shows that the
  // time-out was really waited for.
  const Case cases[] = {
      {"the server closes TCP after its answer", false, false, false, 0, 200},
      {"the server keeps TCP open after its answer", true, false, false, 0, 200},
      {"the client is destroyed right after the close", true, false, true, 0, 200},
      {"the peer never answers", false, true, false, kCloseTimeoutMs - 20, kCloseTimeoutMs + 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = vela::testing::TcpRelay::Start(GetParam().ipv6, peer_->port());
    ASSERT_NE(relay, nullptr);
    relay->SetKeepClientsOpen(c.keepOpen);
    WebSocketClientOptions o;
    o.ca_file = pki().ca_file();
    o.close_timeout_ms = kCloseTimeoutMs;
    auto client = createWebSocketClient(worker_, o);
    auto rec = std::make_shared<Recorder>(*worker_);
    auto conn = client->createConnection(peer_->options(relay->port()), rec);
    ASSERT_EQ(conn->connect(), kConnOk);
    ASSERT_TRUE(rec->waitEvents(1));
    ASSERT_EQ(rec->events(), std::vector<std::string>{"connected"});
    // Set only after the connection is up: the opening handshake needs the peer's answers, and
    // just the close is meant to go without one.
    relay->SetMute(c.mute);
    const auto at = Clock::now();
    conn->close();
    // The connection object is still held here, so the case shows that a close already started
    // runs to its end without its client, and that "closed:local" is still reported.
    if (c.destroyClient) client.reset();
    ASSERT_TRUE(waitUntil([&] { return relay->clients_ended() == 1; }, 5000));
    const int64_t ms = msSince(at);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    ASSERT_TRUE(rec->waitEvents(2));
    EXPECT_EQ(rec->events(), (std::vector<std::string>{"connected", "closed:local"}));
    client.reset();
  }
}

TEST_P(ContractTest, UnusableOptionsAreRefused) {
  ConnectOptions o = peer_->options();
  auto rec = std::make_shared<Recorder>(*worker_);
  // Each change is applied to a fresh copy of good options, so a refusal can come only from that
  // change. In the last one the two fields belong together: keepalive is switched on, but with no
  // misses allowed.
  for (auto change : std::vector<void (*)(ConnectOptions&)>{
           [](ConnectOptions& c) { c.host.clear(); },
           [](ConnectOptions& c) { c.port = 0; },
           [](ConnectOptions& c) { c.connect_timeout_ms = 0; },
           [](ConnectOptions& c) {
             c.keepalive_interval_ms = 10;
             c.keepalive_misses = 0;
           }}) {
    ConnectOptions bad = o;
    change(bad);
    // The refusal comes from createConnection() itself as a null result, so there is no connection
    // on which to call connect().
    EXPECT_EQ(client_->createConnection(bad, rec), nullptr);
  }
}

// What only the QUIC client has: resumption of the session a server gave it.
class QuicClientTest : public ::testing::TestWithParam<TransportCase> {
 protected:
  // No client is made here, unlike in ContractTest: sessions are stored per client, so each test
  // decides how many clients there are and which one connects.
  void SetUp() override {
    ASSERT_TRUE(pki().ok());
    worker_ = std::make_shared<WorkerThread>("mvx-quic");
    ASSERT_TRUE(worker_->start());
    peer_ = std::make_unique<Peer>(GetParam());
    ASSERT_TRUE(peer_->ok());
  }
  void TearDown() override {
    peer_.reset();
    worker_->stop();
  }

  // Connects, echoes a little (the session ticket comes with the server's
  // first 1-RTT data), closes; whether the handshake resumed a session.
  bool connectEchoClose(IClient& client, const std::string& serverName = "") {
    ConnectOptions o = peer_->options();
    o.server_name = serverName;
    auto rec = std::make_shared<Recorder>(*worker_);
    auto conn = client.createConnection(o, rec);
    EXPECT_EQ(conn->connect(), kConnOk);
    EXPECT_TRUE(rec->waitEvents(1));
    EXPECT_EQ(rec->events(), std::vector<std::string>{"connected"});
    const std::string hello = pattern(1000, 5);
    EXPECT_EQ(conn->send(hello.data(), hello.size()), kConnOk);
    EXPECT_TRUE(waitUntil([&] { return rec->received() >= hello.size(); }));
    // Asked while the connection is still up. The echo has arrived by then, so the server's data,
    // and the ticket with it, has had its chance to be stored for the next call.
    const bool resumed = quicSessionResumed(*conn);
    conn->close();
    EXPECT_TRUE(rec->waitEvents(2));
    return resumed;
  }

  std::shared_ptr<WorkerThread> worker_;
  std::unique_ptr<Peer> peer_;
};

INSTANTIATE_TEST_SUITE_P(Families, QuicClientTest, ::testing::ValuesIn(kQuicTransports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(QuicClientTest, SecondConnectToTheSameServerResumesItsSession) {
  auto client = peer_->makeClient(worker_, pki().ca_file());
  ASSERT_NE(client, nullptr);
  // The order of the calls is the test: the first finds nothing stored and leaves a session
  // behind, and the next two resume.
  EXPECT_FALSE(connectEchoClose(*client));
  EXPECT_TRUE(connectEchoClose(*client));
  EXPECT_TRUE(connectEchoClose(*client));
  // Stored per server name, and per client.
  EXPECT_FALSE(connectEchoClose(*client, "vela.test"));
  EXPECT_TRUE(connectEchoClose(*client, "vela.test"));
  auto other = peer_->makeClient(worker_, pki().ca_file());
  EXPECT_FALSE(connectEchoClose(*other));
}

TEST(QuicClientOptionsTest, LogLevelsMapOntoTheEngineLevels) {
  const struct {
    int level;
    uint32_t engine;
  } cases[] = {{0, 6}, {1, 5}, {2, 3}, {3, 2}, {4, 5}, {-1, 5}};
  for (const auto& c : cases) EXPECT_EQ(quicEngineLogLevel(c.level), c.engine) << c.level;
}

TEST(QuicClientOptionsTest, NeedsARunningWorker) {
  EXPECT_EQ(createQuicClient(nullptr), nullptr);
  auto idle = std::make_shared<WorkerThread>("mvx-idle");
  // The same worker object is refused before start() and accepted after it, so what counts is that
  // it runs. The accepted client is a temporary, gone at the end of its statement and so before
  // stop().
  EXPECT_EQ(createQuicClient(idle), nullptr);
  ASSERT_TRUE(idle->start());
  EXPECT_NE(createQuicClient(idle), nullptr);
  idle->stop();
}

// Certificate checks of the secure transports.
struct TlsCase {
  const char* name;
  const char* leaf;         // server certificate
  const char* serverName;   // name the client expects ("" : the address)
  bool systemStore;         // the client trusts only the system's CAs
  bool accepted;
};

// The three refused rows each differ from "NameInCertificate" in one input: the expected name, the
// server's certificate, or the store of trusted CAs. A failure thus points to the one check that
// did not work.
const TlsCase kTlsCases[] = {
    {"AddressInCertificate", "server", "", false, true},
    {"NameInCertificate", "server", "vela.test", false, true},
    {"WrongName", "server", "other.vela.test", false, false},
    {"WrongCa", "rogue", "vela.test", false, false},
    {"TestCaNotTrustedByDefault", "server", "vela.test", true, false},
};

class CertificateTest : public ::testing::TestWithParam<std::tuple<TransportCase, TlsCase>> {};

// Four secure transports times five cases make twenty tests, with names like "Wss4_WrongCa". Plain
// WebSocket is left out, as it shows no certificate.
INSTANTIATE_TEST_SUITE_P(
    Secure, CertificateTest,
    ::testing::Combine(::testing::Values(kTransports[2], kTransports[3], kQuicTransports[0], kQuicTransports[1]),
                       ::testing::ValuesIn(kTlsCases)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

TEST_P(CertificateTest, VerifiesChainAndName) {
  const auto& [tc, tls] = GetParam();
  ASSERT_TRUE(pki().ok());
  auto worker = std::make_shared<WorkerThread>("mvx-tls");
  ASSERT_TRUE(worker->start());
  Peer peer(tc, tls.leaf);
  ASSERT_TRUE(peer.ok());
  auto client = peer.makeClient(worker, tls.systemStore ? "" : pki().ca_file());
  ConnectOptions o = peer.options();
  // Only the expected name changes; the host dialled stays the loopback address from options().
  // The name check is thus tested without any name lookup.
  o.server_name = tls.serverName;
  auto rec = std::make_shared<Recorder>(*worker);
  auto conn = client->createConnection(o, rec);
  ASSERT_EQ(conn->connect(), kConnOk);
  ASSERT_TRUE(rec->waitEvents(1));
  // A wrong name and an untrusted chain are reported with the same reason, so one expected string
  // serves all refused rows.
  EXPECT_EQ(rec->events(), std::vector<std::string>{tls.accepted ? "connected" : "failed:tls"});
  EXPECT_TRUE(waitUntil([&] { return peer.open() == (tls.accepted ? 1 : 0); }));
  // The connection goes before its client, and both before the worker they run on is stopped.
  conn.reset();
  client.reset();
  worker->stop();
}

}  // namespace
}  // namespace mvx_common
