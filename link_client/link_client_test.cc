// The link client's contract over a real link server (the loopback fixture)
// on every transport: connection lifecycle and its codes, rpc in both
// directions, listener delivery, the data-sync transport and relay, and the
// reliable mode's reaction to an unplanned loss.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link_client/data_sync/ds_logger.h"
#include "link_client/ds_channel_impl.h"
#include "link_client/link_client_impl.h"
#include "link_client/link_frame.h"
#include "media_engine/rtc_base/log.h"
#include "mvx_common/quic_client.h"
#include "mvx_common/test_util.h"
#include "testing/common/process_counts.h"
#include "testing/https_server/test_server.h"
#include "testing/link_server/link_test_server.h"
#ifdef VELA_LINK_SERVER_QUIC
#include "mvx_common/worker.h"
#include "testing/quic_embedder/quic_embedder.h"
#endif

namespace mvx {
namespace {

using mvx_common::test::waitUntil;
using vela::testing::LinkTestServer;

vela::testing::TestPki& Pki() { return vela::testing::SharedServerPki(); }

struct TransportCase {
  const char* name;
  int32_t type;
  bool ipv6;
  LinkTestServer::Transport server = LinkTestServer::Transport::kWebSocket;
  // The connection-layer client comes from the environment's factory (the
  // seam for other transports): here a WebSocket client serves connection
  // type 0.
  bool injected = false;
};

const TransportCase kTransports[] = {
    {"Wss4", kSignalConnectionWebSocket, false},
    {"Wss6", kSignalConnectionWebSocket, true},
#ifdef VELA_LINK_SERVER_QUIC
    {"Quic4", kSignalConnectionQuic, false, LinkTestServer::Transport::kQuic},
    {"Quic6", kSignalConnectionQuic, true, LinkTestServer::Transport::kQuic},
#endif
    {"InjectedType0", kSignalConnectionQuic, false, LinkTestServer::Transport::kWebSocket, true},
};

// Records the listener calls with the thread they came on.
class Listener : public SignalChannelListener {
 public:
  void OnConnected() override { Add("connected"); }
  void OnDisConnect(int32_t reason) override { Add("down:" + std::to_string(reason)); }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool Wait(size_t n, int ms = 5000) {
    return waitUntil([&] { return events().size() >= n; }, ms);
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    threads_.insert(std::this_thread::get_id());
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::set<std::thread::id> threads_;
};

class ClientListener : public LinkClientListener {
 public:
  void OnReady() override { ++ready; }
  void OnError(int32_t code) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(code);
  }
  void OnSessionCreate(const DsSessionKey&, const std::string&) override { ++sessions; }
  void OnSessionClose(const DsSessionKey&, int32_t) override { ++sessions; }
  std::vector<int32_t> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
  std::atomic<int> ready{0};
  std::atomic<int> sessions{0};  // creations and closes
  std::mutex mutex;
  std::vector<int32_t> errors;
};

// A data-sync switcher standing in for the data-sync client: it is the
// transport's data handler, reports ready on its first attach confirmation
// (a later one, after a rebuilt binding, raises none, as the data-sync
// client's switcher does) and records what else arrives.
class FakeSwitcher : public velaRtc_ds::ClientSwitcher,
                     public velaRtc_link::DataTransport::DataHandler,
                     public std::enable_shared_from_this<FakeSwitcher> {
 public:
  FakeSwitcher(std::string pid, std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback> callback)
      : pid_(std::move(pid)), callback_(std::move(callback)) {}

  std::shared_ptr<velaRtc_ds::Session> getSession(int, const std::string&) override { return nullptr; }
  int destroySession(int, const std::string&) override { return 0; }
  int updateTransport(std::shared_ptr<velaRtc_link::DataTransport> transport) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++updates_;
    transport_ = transport;
    transport->setDataHandler(shared_from_this());
    return 0;
  }
  // As the data-sync client does: it stops being the transport's handler and
  // lets go of the transport, which held it (the two referred to each other).
  int cleanup() override {
    std::shared_ptr<velaRtc_link::DataTransport> transport;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      transport = std::move(transport_);
    }
    if (transport) transport->resetDataHandler();
    cleaned_ = true;
    return 0;
  }
  void onRecvData(int, const std::string& bytes) override {
    if (bytes == vela::testing::AttachUserConfirmEnvelope(pid_)) {
      if (++attaches_ == 1) {
        if (auto cb = callback_) cb->onReady();
      }
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(bytes);
  }
  int Send(std::string bytes) {
    std::shared_ptr<velaRtc_link::DataTransport> transport;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      transport = transport_;
    }
    return transport->sendData(3, std::move(bytes));
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  int updates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
  }

  std::atomic<int> attaches_{0};
  std::atomic<bool> cleaned_{false};
  std::shared_ptr<velaRtc_link::DataTransport> transport_;

 private:
  const std::string pid_;
  const std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback> callback_;
  std::mutex mutex_;
  int updates_ = 0;
  std::vector<std::string> received_;
};

// A handle of `channel` whose release clears the channel's listener first,
// as the engine's owner of a channel does. The link thread may still be
// delivering (a keepalive answer, the close that a Destroy started) when a
// test lets go of the channel, and the test's listener goes out of scope
// right after; clearing waits for a delivery under way.
std::shared_ptr<SignalChannel> ClearingListenerOnRelease(std::shared_ptr<SignalChannel> channel) {
  SignalChannel* const raw = channel.get();
  return std::shared_ptr<SignalChannel>(raw, [channel = std::move(channel)](SignalChannel* c) mutable {
    c->SetListener(nullptr);
    channel.reset();
  });
}

class LinkClientContractTest : public ::testing::TestWithParam<TransportCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Pki().ok());
    server_ = StartServer("server");
    ASSERT_TRUE(server_);
  }

  // Every switcher is gone once its client is: the client cleaned it up and
  // kept no reference to it.
  void TearDown() override {
    std::vector<std::weak_ptr<FakeSwitcher>> made;
    {
      std::lock_guard<std::mutex> lock(switchers_mutex_);
      for (auto& s : switchers_) made.push_back(s);
      switchers_.clear();
    }
    for (size_t i = 0; i < made.size(); ++i) EXPECT_TRUE(made[i].expired()) << "switcher " << i;
  }

  // A server of this row's transport with the PKI's leaf `leaf`.
  std::unique_ptr<LinkTestServer> StartServer(const std::string& leaf) {
    LinkTestServer::Options so;
    so.transport = GetParam().server;
    so.tls = true;
    so.ipv6 = GetParam().ipv6;
    so.cert_file = Pki().dir() + "/" + leaf + ".pem";
    so.key_file = Pki().dir() + "/" + leaf + ".key";
    return LinkTestServer::Start(so);
  }

  LinkClientEnvironment Environment() {
    LinkClientEnvironment env;
    env.ca_file = Pki().ca_file();
    env.timing.connect_timeout_ms = 3000;
    env.timing.hello_timeout_ms = 1000;
    env.timing.keepalive_interval_ms = 100;
    env.timing.keepalive_misses = 3;
    if (GetParam().injected) {
      env.make_transport_client = [ca = Pki().ca_file()](int32_t type, std::shared_ptr<mvx_common::WorkerThread> worker)
          -> std::unique_ptr<mvx_common::IClient> {
        if (type != kSignalConnectionQuic) return nullptr;
        mvx_common::WebSocketClientOptions o;
        o.ca_file = ca;
        return mvx_common::createWebSocketClient(std::move(worker), o);
      };
    }
    env.make_switcher = [this](uint64_t id, const std::string& pid,
                               std::shared_ptr<velaRtc_link::DataTransport> transport,
                               std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback> callback,
                               const velaRtc_ds::SwitcherOptions& options) {
        EXPECT_EQ(id, 2u);
        last_timeout_ = options.msgTimeoutInMs;
        auto made = std::make_shared<FakeSwitcher>(pid, callback);
        made->transport_ = transport;
        transport->setDataHandler(made);
        std::lock_guard<std::mutex> lock(switchers_mutex_);
        switchers_.push_back(made);
        return made;
      };
    return env;
  }

  std::shared_ptr<LinkClientImpl> MakeClient(LinkClientOptions options = {}, LinkClientEnvironment env = {}) {
    if (!env.make_switcher) env = Environment();
    return LinkClientImpl::Create(options, env);
  }

  SignalChannelOptions ChannelOptions(uint16_t port = 0) {
    SignalChannelOptions o;
    o.connection_type = GetParam().type;
    o.is_ipv6 = GetParam().ipv6;
    o.address = GetParam().ipv6 ? "::1" : "127.0.0.1";
    o.port = port ? port : server_->port();
    o.transport_option = "token-123";
    return o;
  }

  // A connected channel with its listener (cleared when the handle goes).
  std::shared_ptr<SignalChannel> Connect(LinkClient& client, Listener& listener) {
    return Connect(client, listener, ChannelOptions());
  }
  std::shared_ptr<SignalChannel> Connect(LinkClient& client, Listener& listener, const SignalChannelOptions& options) {
    auto channel = client.CreateSignalChannel(options);
    if (!channel) return nullptr;
    channel->SetListener(&listener);
    EXPECT_EQ(channel->Init(), 0);
    EXPECT_TRUE(listener.Wait(1));
    EXPECT_EQ(listener.events().at(0), "connected");
    return ClearingListenerOnRelease(std::move(channel));
  }

  std::thread::id LinkThread(LinkClientImpl& client) {
    std::thread::id id;
    client.worker().sync([&] { id = std::this_thread::get_id(); });
    return id;
  }

  std::shared_ptr<FakeSwitcher> Switcher(size_t i) {
    std::lock_guard<std::mutex> lock(switchers_mutex_);
    return i < switchers_.size() ? switchers_[i] : nullptr;
  }

  std::unique_ptr<LinkTestServer> server_;
  std::mutex switchers_mutex_;
  std::vector<std::shared_ptr<FakeSwitcher>> switchers_;
  std::atomic<int32_t> last_timeout_{0};
};

// How the connection ends for each server behaviour, and whether it came up
// before; reliable mode maps an unplanned loss to -50 and raises -1001.
struct EndCase {
  const char* name;
  bool reliable;
  std::function<void(LinkTestServer::Script&)> script;
  // Done by the server once the client is up (may be empty).
  std::function<void(LinkTestServer&)> act;
  bool comes_up;
  int32_t code;
  bool reliable_error;
};

TEST_P(LinkClientContractTest, ConnectionEndsWithItsCode) {
  const EndCase cases[] = {
      {"hello refused", false, [](auto& s) { s.hello_code = 401; }, nullptr, false, kLinkAuthFailed, false},
      {"bind refused", false, [](auto& s) { s.bind_signal_code = 403; }, nullptr, false, kLinkChannelBindFailed,
       false},
      {"no hello answer", false, [](auto& s) { s.answer_hello = false; }, nullptr, false, link::kCodeConnectFailed,
       false},
      {"server close code", false, nullptr, [](LinkTestServer& s) { s.CloseAll(4001, "kicked"); }, true, -4001,
       false},
      {"server close other code", false, nullptr, [](LinkTestServer& s) { s.CloseAll(1000, "bye"); }, true,
       link::kCodeClosedByServer, false},
      {"killed", false, nullptr, [](LinkTestServer& s) { s.KillAll(); }, true, link::kCodeTransportLost, false},
      {"killed reliable", true, nullptr, [](LinkTestServer& s) { s.KillAll(); }, true, kLinkReliableBroken, true},
      {"keepalive lost", false, [](auto& s) { s.answer_pings = false; }, nullptr, true, link::kCodeKeepaliveLost,
       false},
      {"keepalive lost reliable", true, [](auto& s) { s.answer_pings = false; }, nullptr, true, kLinkReliableBroken,
       true},
      {"malformed frame", false, nullptr, [](LinkTestServer& s) { s.SendRawAll(std::string("\0\0\0\0", 4)); }, true,
       link::kCodeProtocolError, false},
      {"undecodable frame", false, nullptr, [](LinkTestServer& s) { s.SendRawAll(std::string("\0\0\0\2\x0a\xff", 6)); },
       true, link::kCodeProtocolError, false},
      {"frame out of order", false, nullptr,
       [](LinkTestServer& s) { s.SendRawAll(std::string("\0\0\0\6\x12\x04\x12\x02s1", 10)); }, true,
       link::kCodeProtocolError, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTestServer::Script script;
    if (c.script) c.script(script);
    server_->SetScript(script);
    LinkClientOptions options;
    options.enable_reliable = c.reliable;
    auto client = MakeClient(options);
    ClientListener client_listener;
    client->SetListener(&client_listener);
    Listener listener;
    auto channel = client->CreateSignalChannel(ChannelOptions());
    ASSERT_TRUE(channel);
    channel->SetListener(&listener);
    ASSERT_EQ(channel->Init(), 0);
    if (c.comes_up) {
      ASSERT_TRUE(listener.Wait(1));
      ASSERT_EQ(listener.events()[0], "connected");
      if (c.act) c.act(*server_);
    }
    ASSERT_TRUE(listener.Wait(c.comes_up ? 2 : 1));
    std::vector<std::string> expected;
    if (c.comes_up) expected.push_back("connected");
    expected.push_back("down:" + std::to_string(c.code));
    // Exactly once, and nothing after it (not even for a later Disconnect).
    channel->Disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(listener.events(), expected);
    EXPECT_EQ(listener.threads(), std::set<std::thread::id>{LinkThread(*client)});
    EXPECT_EQ(client_listener.Errors(), c.reliable_error ? std::vector<int32_t>{kLinkErrorReliableBroken}
                                                         : std::vector<int32_t>{});
    client->SetListener(nullptr);
  }
}

TEST_P(LinkClientContractTest, UpOnlyAfterHelloAndBindAndClosedByClientOnce) {
  auto client = MakeClient();
  Listener listener;
  auto channel = client->CreateSignalChannel(ChannelOptions());
  ASSERT_TRUE(channel);
  channel->SetListener(&listener);
  // Not connected yet: nothing can be sent.
  EXPECT_NE(channel->Emit("login", "x", [](const std::string&, const std::string&) {}), 0);
  ASSERT_EQ(channel->Init(), 0);
  EXPECT_NE(channel->Init(), 0);  // once
  ASSERT_TRUE(listener.Wait(1));
  EXPECT_EQ(listener.events(), std::vector<std::string>{"connected"});
  // The server saw the hello with the token and the bind before the client
  // reported the connection.
  ASSERT_EQ(server_->hellos().size(), 1u);
  EXPECT_EQ(server_->hellos()[0].token, "token-123");
  EXPECT_FALSE(server_->hellos()[0].migrating);
  EXPECT_EQ(server_->signal_bound(), 1);
  EXPECT_EQ(server_->ds_bound(), 0);  // data sync off

  // Keepalive pings flow while up.
  EXPECT_TRUE(waitUntil([&] { return server_->pings() >= 2; }));

  channel->Disconnect();
  channel->Disconnect();
  ASSERT_TRUE(listener.Wait(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listener.events(), (std::vector<std::string>{"connected", "down:-1"}));
  EXPECT_TRUE(waitUntil([&] { return server_->client_closes() == std::vector<uint32_t>{1}; }));
  EXPECT_TRUE(waitUntil([&] { return server_->open() == 0; }));
}

TEST_P(LinkClientContractTest, InitFailsForAnUnusableConnection) {
  // An environment without a connection-layer client for the row's type.
  LinkClientEnvironment none = Environment();
  none.make_transport_client = [](int32_t, std::shared_ptr<mvx_common::WorkerThread>) { return nullptr; };
  auto unusable = MakeClient({}, none);
  auto without = unusable->CreateSignalChannel(ChannelOptions());
  ASSERT_TRUE(without);
  EXPECT_NE(without->Init(), 0);
  unusable->Destroy();

  auto client = MakeClient();
  SignalChannelOptions bad = ChannelOptions();
  bad.connection_type = 7;
  auto channel = client->CreateSignalChannel(bad);
  ASSERT_TRUE(channel);
  EXPECT_NE(channel->Init(), 0);

  // A port nobody listens on: Init succeeds, the failure comes as a code.
  Listener listener;
  auto refused = client->CreateSignalChannel(ChannelOptions(1));
  refused->SetListener(&listener);
  ASSERT_EQ(refused->Init(), 0);
  ASSERT_TRUE(listener.Wait(1));
  EXPECT_EQ(listener.events(), std::vector<std::string>{"down:" + std::to_string(link::kCodeConnectFailed)});
}

// The QUIC client (its engine and TLS context) is made on the link thread as
// the link client starts, before any channel asks for it, and the
// connections of that type share it; a WebSocket client is made at its
// first connection.
TEST_P(LinkClientContractTest, TheQuicClientIsMadeAheadOnTheLinkThreadAndShared) {
  struct Made {
    int32_t type;
    std::thread::id thread;
  };
  auto mutex = std::make_shared<std::mutex>();
  auto made = std::make_shared<std::vector<Made>>();
  LinkClientEnvironment env = Environment();
  env.make_transport_client = [mutex, made, row = env.make_transport_client, ca = env.ca_file](
                                  int32_t type, std::shared_ptr<mvx_common::WorkerThread> worker)
      -> std::unique_ptr<mvx_common::IClient> {
    {
      std::lock_guard<std::mutex> lock(*mutex);
      made->push_back({type, std::this_thread::get_id()});
    }
    if (row) return row(type, std::move(worker));
    if (type == kSignalConnectionQuic) return mvx_common::createQuicClient(std::move(worker), {ca});
    mvx_common::WebSocketClientOptions o;
    o.ca_file = ca;
    return mvx_common::createWebSocketClient(std::move(worker), o);
  };
  auto taken = [&] {
    std::lock_guard<std::mutex> lock(*mutex);
    return *made;
  };
  auto client = MakeClient({}, env);
  ASSERT_TRUE(waitUntil([&] { return !taken().empty(); }));
  EXPECT_EQ(taken()[0].type, kSignalConnectionQuic);
  EXPECT_EQ(taken()[0].thread, LinkThread(*client));

  Listener first, second;
  auto one = Connect(*client, first);
  auto two = Connect(*client, second);
  ASSERT_TRUE(one && two);
  const std::vector<Made> all = taken();
  // QUIC rows: the one made ahead; WebSocket rows: that one and theirs.
  ASSERT_EQ(all.size(), GetParam().type == kSignalConnectionQuic ? 1u : 2u);
  if (all.size() == 2) {
    EXPECT_EQ(all[1].type, kSignalConnectionWebSocket);
  }
  client->Destroy();
}

// A client released while its link thread makes the QUIC client ahead
// waits for that making: the thread goes with its owner, instead of going on
// into the making after the owner (and, at a process's end, its globals) had
// gone.
TEST_P(LinkClientContractTest, AClientReleasedWhileItsQuicClientIsMadeWaitsForTheMaking) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, open = false, left = false;
  };
  auto gate = std::make_shared<Gate>();
  LinkClientEnvironment env = Environment();
  env.make_transport_client = [gate](int32_t, std::shared_ptr<mvx_common::WorkerThread>)
      -> std::unique_ptr<mvx_common::IClient> {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
    gate->left = true;
    return nullptr;
  };
  const size_t threads = vela::testing::CountThreads();
  auto client = MakeClient({}, env);
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate->entered; }));
  }
  std::atomic<bool> released{false};
  bool left_at_release = false;
  std::thread releaser([&] {
    client.reset();
    std::lock_guard<std::mutex> lock(gate->mutex);
    left_at_release = gate->left;
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released) << "the release did not wait for the making";
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }
  releaser.join();
  EXPECT_TRUE(left_at_release);
  EXPECT_EQ(vela::testing::CountThreads(), threads) << "the link thread outlived its client";
}

TEST_P(LinkClientContractTest, UntrustedCertificateIsRefused) {
  auto rogue = StartServer("rogue");
  ASSERT_TRUE(rogue);
  auto client = MakeClient();
  Listener listener;
  auto channel = client->CreateSignalChannel(ChannelOptions(rogue->port()));
  channel->SetListener(&listener);
  ASSERT_EQ(channel->Init(), 0);
  ASSERT_TRUE(listener.Wait(1));
  EXPECT_EQ(listener.events(), std::vector<std::string>{"down:" + std::to_string(link::kCodeConnectFailed)});
  EXPECT_TRUE(rogue->hellos().empty());
}

TEST_P(LinkClientContractTest, EmitIdsAreUniqueUnderEightThreadsAndEachHandlerRunsOnce) {
  LinkTestServer::Script script;
  script.duplicate_responses = true;  // every answer twice: the second is ignored
  script.responder = [](const std::string& method, const std::string& payload) { return method + ":" + payload; };
  server_->SetScript(script);
  auto client = MakeClient();
  Listener listener;
  auto channel = Connect(*client, listener);
  ASSERT_TRUE(channel);
  const auto link_thread = LinkThread(*client);

  constexpr int kThreads = 8, kPerThread = 40;
  std::mutex mutex;
  std::map<std::string, int> calls;
  std::atomic<int> off_thread{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string payload = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_EQ(channel->Emit("m" + std::to_string(t), payload,
                                [&, expect = "m" + std::to_string(t) + ":" + payload](const std::string& method,
                                                                                      const std::string& body) {
                                  if (std::this_thread::get_id() != link_thread) ++off_thread;
                                  std::lock_guard<std::mutex> lock(mutex);
                                  ++calls[body];
                                  EXPECT_EQ(body, expect);
                                  EXPECT_EQ(method.substr(0, 1), "m");
                                }),
                  0);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size() == size_t{kThreads * kPerThread};
  }, 10000));
  // Unknown ids are ignored as well.
  vela::link::Frame stray;
  stray.mutable_rpc()->mutable_response()->set_id(1u << 30);
  server_->SendRawAll(link::EncodeFrame(stray));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::set<uint64_t> ids;
  for (const auto& r : server_->requests()) ids.insert(r.id);
  EXPECT_EQ(ids.size(), size_t{kThreads * kPerThread});
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [body, n] : calls) EXPECT_EQ(n, 1) << body;
  EXPECT_EQ(off_thread.load(), 0);
  EXPECT_EQ(listener.events(), std::vector<std::string>{"connected"});
}

TEST_P(LinkClientContractTest, NoResponseHandlerRunsAfterTheClose) {
  LinkTestServer::Script script;
  script.answer_requests = false;
  server_->SetScript(script);
  auto client = MakeClient();
  Listener listener;
  auto channel = Connect(*client, listener);
  ASSERT_TRUE(channel);
  std::atomic<int> called{0};
  ASSERT_EQ(channel->Emit("login", "p", [&](const std::string&, const std::string&) { ++called; }), 0);
  ASSERT_TRUE(waitUntil([&] { return server_->requests().size() == 1; }));
  channel->Disconnect();
  ASSERT_TRUE(listener.Wait(2));
  // A late answer to the request finds nobody.
  vela::link::Frame late;
  late.mutable_rpc()->mutable_response()->set_id(server_->requests()[0].id);
  server_->SendRawAll(link::EncodeFrame(late));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(called.load(), 0);
  EXPECT_NE(channel->Emit("login", "p", [&](const std::string&, const std::string&) { ++called; }), 0);
}

TEST_P(LinkClientContractTest, ServerRequestsReachTheirHandlerAndAreAnsweredWhenAsked) {
  auto client = MakeClient();
  Listener listener;
  auto channel = Connect(*client, listener);
  ASSERT_TRUE(channel);
  const auto link_thread = LinkThread(*client);
  std::mutex mutex;
  std::vector<std::string> seen;
  std::atomic<int> off_thread{0};
  ASSERT_EQ(channel->RegisterEvent("reauth-error",
                                   [&](const std::shared_ptr<IEvent>& e) {
                                     if (std::this_thread::get_id() != link_thread) ++off_thread;
                                     std::lock_guard<std::mutex> lock(mutex);
                                     seen.push_back(e->GetMethod() + "=" + e->GetPayload() +
                                                    (e->NeedResponse() ? "?" : ""));
                                     e->SetResponse("ack-" + e->GetPayload());
                                   }),
            0);
  EXPECT_EQ(channel->RegisterEvent("reauth-error", [](const std::shared_ptr<IEvent>&) {}), -1);

  server_->RequestAll(7, "reauth-error", "1", true);
  server_->RequestAll(8, "reauth-error", "2", false);
  server_->RequestAll(9, "nobody", "x", true);
  ASSERT_TRUE(waitUntil([&] { return server_->answers().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"reauth-error=1?", "reauth-error=2"}));
  }
  const auto answers = server_->answers();
  ASSERT_EQ(answers.size(), 2u);  // none for the request that asked for none
  EXPECT_EQ(answers[0].id, 7u);
  EXPECT_EQ(answers[0].method, "reauth-error");
  EXPECT_EQ(answers[0].payload, "ack-1");
  EXPECT_EQ(answers[1].id, 9u);  // no handler: an empty answer
  EXPECT_EQ(answers[1].payload, "");
  EXPECT_EQ(off_thread.load(), 0);

  channel->UnregisterAllEvents();
  server_->RequestAll(10, "reauth-error", "0", false);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen.size(), 2u);
}

// A listener whose OnConnected holds the delivery until released.
class SlowListener : public SignalChannelListener {
 public:
  void OnConnected() override {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
  }
  void OnDisConnect(int32_t) override { ++downs; }
  std::atomic<bool> entered{false}, finished{false};
  std::atomic<int> downs{0};
};

// A channel of `client` whose listener is inside its OnConnected delivery.
std::shared_ptr<SignalChannel> ChannelInADelivery(LinkClientImpl& client, SlowListener& listener,
                                                  const SignalChannelOptions& options) {
  auto channel = client.CreateSignalChannel(options);
  channel->SetListener(&listener);
  EXPECT_EQ(channel->Init(), 0);
  EXPECT_TRUE(waitUntil([&] { return listener.entered.load(); }));
  return channel;
}

TEST_P(LinkClientContractTest, SetListenerNullWaitsForARunningDelivery) {
  auto client = MakeClient();
  SlowListener listener;
  auto channel = ChannelInADelivery(*client, listener, ChannelOptions());
  ASSERT_FALSE(HasFailure());
  channel->SetListener(nullptr);
  EXPECT_TRUE(listener.finished.load());
  channel->Disconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(listener.downs.load(), 0);
}

// A client and its channel released while the link thread is inside a
// delivery to the channel's listener: the release returns once the delivery
// is over and the link thread and the transport's threads have ended,
// instead of them ending afterwards on their own (a process's exit beside
// them).
TEST_P(LinkClientContractTest, AClientReleasedInADeliveryEndsItsThreadsWithTheRelease) {
  const size_t threads = vela::testing::CountThreads();
  auto client = MakeClient();
  SlowListener listener;
  auto channel = ChannelInADelivery(*client, listener, ChannelOptions());
  ASSERT_FALSE(HasFailure());
  channel.reset();
  client.reset();
  EXPECT_TRUE(listener.finished.load()) << "the release did not wait for the delivery";
  // A thread just joined may be listed for a moment.
  EXPECT_TRUE(waitUntil([&] { return vela::testing::CountThreads() == threads; }, 50))
      << vela::testing::CountThreads() << " threads, " << threads << " before the client";
  // The listener outlives a delivery that goes on.
  EXPECT_TRUE(waitUntil([&] { return listener.finished.load(); }));
}

TEST_P(LinkClientContractTest, DataSyncAttachesAndRelaysBetweenTwoClients) {
  LinkTestServer::Script script;
  script.attach_pids = {"alice", "bob"};
  server_->SetScript(script);
  LinkClientOptions options;
  options.enable_ds = true;
  options.ds_msg_timeout_in_ms = 0;
  auto a = MakeClient(options), b = MakeClient(options);
  ClientListener la, lb;
  a->SetListener(&la);
  b->SetListener(&lb);
  a->InitDS("alice");
  EXPECT_EQ(last_timeout_.load(), 15000);  // below 1: the default
  Listener l1, l2;
  auto c1 = Connect(*a, l1);
  ASSERT_TRUE(waitUntil([&] { return server_->ds_bound() == 1; }));
  b->InitDS("bob");
  auto c2 = Connect(*b, l2);
  ASSERT_TRUE(waitUntil([&] { return server_->ds_bound() == 2; }));
  auto sa = Switcher(0), sb = Switcher(1);
  ASSERT_TRUE(sa && sb);
  // Each got its attach confirmation; ready is raised once, by the
  // switcher after its attach (the bind itself raises none).
  ASSERT_TRUE(waitUntil([&] { return sa->attaches_ == 1 && sb->attaches_ == 1; }));
  EXPECT_TRUE(waitUntil([&] { return la.ready == 1 && lb.ready == 1; }));

  ASSERT_EQ(sa->Send("from-alice"), 0);
  ASSERT_EQ(sb->Send("from-bob"), 0);
  ASSERT_TRUE(waitUntil([&] { return sb->received().size() == 1 && sa->received().size() == 1; }));
  EXPECT_EQ(sb->received()[0], "from-alice");
  EXPECT_EQ(sa->received()[0], "from-bob");

  // A second signal channel of the same client does not bind data sync again.
  Listener l3;
  auto c3 = Connect(*a, l3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server_->ds_bound(), 2);

  a->SetListener(nullptr);
  b->SetListener(nullptr);
  a->Destroy();
  EXPECT_TRUE(sa->cleaned_.load());
  EXPECT_TRUE(l1.Wait(2));
  EXPECT_EQ(l1.events().back(), "down:-1");
  EXPECT_EQ(la.ready.load(), 1);
  EXPECT_EQ(lb.ready.load(), 1);
}

// A new participant of a client whose connection carries data sync is bound
// on that connection (the server's attach follows each data-sync bind), and
// its switcher gets ready there.
TEST_P(LinkClientContractTest, ANewParticipantIsBoundOnTheSameConnection) {
  LinkTestServer::Script script;
  script.attach_pids = {"alice", "bob"};
  server_->SetScript(script);
  LinkClientOptions options;
  options.enable_ds = true;
  auto a = MakeClient(options);
  ClientListener la;
  a->SetListener(&la);
  a->InitDS("alice");
  Listener l1;
  auto c1 = Connect(*a, l1);
  ASSERT_TRUE(waitUntil([&] { return Switcher(0) && Switcher(0)->attaches_ == 1; }));
  ASSERT_TRUE(waitUntil([&] { return la.ready == 1; }));
  a->InitDS("bob");
  ASSERT_TRUE(waitUntil([&] { return Switcher(1) && Switcher(1)->attaches_ == 1; }));
  EXPECT_TRUE(Switcher(0)->cleaned_.load());
  EXPECT_TRUE(waitUntil([&] { return la.ready == 2; }));
  EXPECT_EQ(server_->hellos().size(), 1u);
  EXPECT_EQ(server_->open(), 1);
  EXPECT_EQ(server_->ds_bound(), 1);
  EXPECT_EQ(l1.events(), std::vector<std::string>{"connected"});
  EXPECT_EQ(la.Errors(), std::vector<int32_t>{kLinkErrorDataSyncRebound});
  a->SetListener(nullptr);
}

// Against the link server's data-sync service with the data-sync client's
// own switcher: the service attaches the pid a bind names when the hello's
// token allows it and refuses another with 403; the next allowed
// participant is bound on the same connection and its switcher gets ready.
// The switcher's lines reach the engine's log through the link client's
// sink.
TEST_P(LinkClientContractTest, TheServiceAttachesTheNamedParticipantAndRefusesAnother) {
  vela::base::CapturingLogSink engine;
  vela::base::ScopedLogSink scoped(&engine, vela::base::LogSeverity::kInfo);
  LinkTestServer::Script script;
  script.ds_service = true;
  server_->SetScript(script);
  LinkTestServer::DsScript ds;
  ds.extra_pids = {"bob"};
  server_->SetDsScript(ds);
  LinkClientEnvironment env = Environment();
  env.make_switcher = velaRtc_ds::ClientSwitcher::create;
  LinkClientOptions options;
  options.enable_ds = true;
  auto a = MakeClient(options, env);
  ClientListener la;
  a->SetListener(&la);
  a->InitDS("alice");
  SignalChannelOptions o = ChannelOptions();
  o.transport_option = "alice";  // the service's identity of the connection
  Listener l1;
  auto c1 = Connect(*a, l1, o);
  ASSERT_TRUE(c1);
  ASSERT_TRUE(waitUntil([&] { return la.ready == 1; }, 5000));
  EXPECT_EQ(server_->ds_attached(), std::vector<std::string>{"alice"});

  a->InitDS("mallory");
  const int32_t rebound = kLinkErrorDataSyncRebound;
  ASSERT_TRUE(waitUntil([&] { return la.Errors() == std::vector<int32_t>{rebound, 403}; }, 5000));
  a->InitDS("bob");
  ASSERT_TRUE(waitUntil([&] { return la.ready == 2; }, 5000));
  EXPECT_EQ(server_->ds_attached(), std::vector<std::string>{"bob"});
  EXPECT_EQ(la.Errors(), (std::vector<int32_t>{rebound, 403, rebound}));
  EXPECT_EQ(server_->hellos().size(), 1u);
  EXPECT_EQ(server_->open(), 1);
  EXPECT_EQ(l1.events(), std::vector<std::string>{"connected"});
  EXPECT_TRUE(engine.Contains("velaRtc_ds.ClientSwitcherImpl, "));
  a->SetListener(nullptr);
  a->Destroy();
}

TEST_P(LinkClientContractTest, ReliableLossRebuildsTheDataSyncBinding) {
  LinkTestServer::Script script;
  script.attach_pids = {"alice"};
  server_->SetScript(script);
  LinkClientOptions options;
  options.enable_ds = true;
  options.enable_reliable = true;
  auto a = MakeClient(options);
  ClientListener la;
  a->SetListener(&la);
  a->InitDS("alice");
  Listener l1;
  auto c1 = Connect(*a, l1);
  auto sa = Switcher(0);
  ASSERT_TRUE(sa);
  ASSERT_TRUE(waitUntil([&] { return sa->attaches_ == 1; }));
  ASSERT_TRUE(waitUntil([&] { return la.ready == 1; }));
  auto first = a->data_transport();

  server_->KillAll();
  ASSERT_TRUE(l1.Wait(2));
  EXPECT_EQ(l1.events()[1], "down:-50");
  EXPECT_EQ(la.Errors(), std::vector<int32_t>{kLinkErrorReliableBroken});
  // A data-sync-only connection comes back: a new hello, only the data-sync
  // bind, a new transport handed to the switcher, and a new attach.
  ASSERT_TRUE(waitUntil([&] { return sa->attaches_ == 2; }));
  EXPECT_EQ(server_->hellos().size(), 2u);
  EXPECT_TRUE(waitUntil([&] { return server_->open() == 1; }));
  EXPECT_EQ(server_->signal_bound(), 0);
  EXPECT_EQ(server_->ds_bound(), 1);
  EXPECT_EQ(sa->updates(), 1);
  EXPECT_NE(a->data_transport(), first);
  // Ready again once, for the rebind of the ready switcher.
  EXPECT_TRUE(waitUntil([&] { return la.ready == 2; }));
  // The lost connection's transport passes an envelope on to the new one
  // (a switcher that has not switched yet still reaches the rebuilt
  // binding), and the server answers the pings written with both.
  EXPECT_EQ(first->sendData(3, "after-the-loss"), 0);
  EXPECT_EQ(sa->Send("after-the-rebuild"), 0);
  EXPECT_TRUE(waitUntil([&] { return a->data_transport()->kept() == 0; })) << a->data_transport()->kept();
  EXPECT_EQ(first->kept(), 0u);
  EXPECT_EQ(la.Errors(), std::vector<int32_t>{kLinkErrorReliableBroken});
  a->SetListener(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkClientContractTest, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef VELA_LINK_SERVER_QUIC
// The QUIC link server seen from our engine's bare client role: the frames
// of one stream are answered on that stream, and only a verified handshake
// reaches the server.
TEST(LinkQuicServerTest, AnswersHelloAndBindOnTheClientsStream) {
  ASSERT_TRUE(Pki().ok());
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    const std::string host = ipv6 ? "::1" : "127.0.0.1";
    LinkTestServer::Options so;
    so.transport = LinkTestServer::Transport::kQuic;
    so.ipv6 = ipv6;
    so.cert_file = Pki().dir() + "/server.pem";
    so.key_file = Pki().dir() + "/server.key";
    auto server = LinkTestServer::Start(so);
    ASSERT_TRUE(server);
    LinkTestServer::Script script;
    script.attach_pids = {"alice"};
    server->SetScript(script);

    mvx_common::WorkerThread worker("link-quic-probe");
    ASSERT_TRUE(worker.start());
    vela::testing::QuicEmbedder::Options co;
    co.host = host;
    co.ca_file = Pki().ca_file();
    auto client = vela::testing::QuicEmbedder::Create(worker, co);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Connect(host, server->port(), "vela.test"));
    ASSERT_TRUE(client->Wait([](const auto& c) { return c.size() == 1 && c[0].handshake; }));
    std::string out;
    vela::link::Frame f;
    f.mutable_hello()->set_version(link::kProtocolVersion);
    f.mutable_hello()->set_token("tk");
    out += link::EncodeFrame(f);
    f.mutable_bind()->set_channel(link::kChannelSignal);
    out += link::EncodeFrame(f);
    f.mutable_bind()->set_channel(link::kChannelDataSync);
    out += link::EncodeFrame(f);
    f.mutable_ping()->set_seq(5);
    out += link::EncodeFrame(f);
    ASSERT_TRUE(client->SendStream(out));

    std::vector<std::string> kinds;
    std::string attach;
    const bool all = client->Wait(
        [&](const auto& conns) {
          if (conns.empty()) return false;
          link::FrameDecoder decoder;
          decoder.Feed(conns[0].data.data(), conns[0].data.size());
          kinds.clear();
          vela::link::Frame in;
          while (decoder.Next(&in) == link::FrameDecoder::Result::kFrame) {
            kinds.push_back(link::FrameKind(in));
            if (in.has_data()) attach = in.data().payload();
          }
          return kinds.size() >= 5;
        },
        10000);
    ASSERT_TRUE(all) << kinds.size();
    EXPECT_EQ(kinds, (std::vector<std::string>{"hello_ack", "bind_ack", "bind_ack", "data", "pong"}));
    EXPECT_EQ(attach, vela::testing::AttachUserConfirmEnvelope("alice"));
    EXPECT_EQ(server->hellos().size(), 1u);
    EXPECT_EQ(server->signal_bound(), 1);
    EXPECT_EQ(server->ds_bound(), 1);
    EXPECT_EQ(server->open(), 1);

    // Server requests sent one after another arrive in order, each once.
    for (uint64_t id : {7, 8, 9}) server->RequestAll(id, "reauth-error", std::to_string(id), true);
    std::vector<uint64_t> ids;
    ASSERT_TRUE(client->Wait(
        [&](const auto& conns) {
          link::FrameDecoder decoder;
          decoder.Feed(conns[0].data.data(), conns[0].data.size());
          ids.clear();
          vela::link::Frame in;
          while (decoder.Next(&in) == link::FrameDecoder::Result::kFrame)
            if (in.has_rpc()) ids.push_back(in.rpc().request().id());
          return ids.size() >= 3;
        },
        10000))
        << ids.size();
    EXPECT_EQ(ids, (std::vector<uint64_t>{7, 8, 9}));

    // The server's close: its close frame first, then the connection ends.
    server->CloseAll(4001, "kicked");
    ASSERT_TRUE(client->Wait([](const auto& conns) { return conns[0].closed; }));
    link::FrameDecoder decoder;
    const std::string got = client->Conns()[0].data;
    decoder.Feed(got.data(), got.size());
    vela::link::Frame last;
    while (decoder.Next(&f) == link::FrameDecoder::Result::kFrame) last = f;
    ASSERT_TRUE(last.has_close());
    EXPECT_EQ(last.close().code(), 4001u);
    EXPECT_TRUE(waitUntil([&] { return server->open() == 0; }));
    client.reset();
  }
}
#endif

// ---- Data-sync adaptors ------------------------------------------------------

class FakeGroup : public velaRtc_ds::Session::MessageGroup {
 public:
  int setCallback(std::shared_ptr<Callback> callback) override {
    callback_ = callback;
    return 0;
  }
  int join() override { return 0; }
  int leave() override { return 8; }
  int broadcast(std::string, bool, bool) override { return 0; }
  std::string getGroupId() override { return "g1"; }
  std::weak_ptr<Callback> callback_;
};

class FakeSession : public velaRtc_ds::Session {
 public:
  void initUserData(const std::string& userData) override { user_data = userData; }
  void setCallback(std::shared_ptr<Callback> callback) override { callback_ = callback; }
  int join() override { return 0; }
  int leave() override { return 11; }
  int close() override { return 0; }
  int send(const std::string& to, std::string data, bool uniform) override {
    calls.push_back("send " + to + " " + data + (uniform ? " u" : ""));
    return 12;
  }
  int broadcast(std::string data, bool echo, bool uniform) override {
    calls.push_back("broadcast " + data + (echo ? " e" : "") + (uniform ? " u" : ""));
    return 0;
  }
  int sendCmdData(velaRtc_ds::CmdDataType type, std::string cmd, const std::string& to, std::string data,
                  unsigned req) override {
    calls.push_back("cmd " + std::to_string(type) + " " + cmd + " " + to + " " + data + " " + std::to_string(req));
    return 8;
  }
  int broadcastCmdData(velaRtc_ds::CmdDataType type, std::string cmd, std::string data, unsigned req,
                       bool echo) override {
    calls.push_back("bcmd " + std::to_string(type) + " " + cmd + " " + data + " " + std::to_string(req) +
                    (echo ? " e" : ""));
    return 0;
  }
  int setResource(const std::string& id, velaRtc_ds::ResourceAction action, std::string data,
                  unsigned req) override {
    calls.push_back("rsc " + id + " " + std::to_string(action) + " " + data + " " + std::to_string(req));
    return 0;
  }
  int subscribeSubject(const std::string&, unsigned, unsigned) override { return 0; }
  int unsubscribeSubject(const std::string&, unsigned) override { return 0; }
  int publishMessage(const std::string&, std::string, unsigned) override { return 0; }
  int setMaxQueueSize(const std::string&, int, unsigned) override { return 0; }
  std::shared_ptr<MessageGroup> getMessageGroup(const std::string& id) override {
    return id.empty() ? nullptr : group;
  }
  velaRtc_ds::SessionKey getSessionKey() override { return {101, "room"}; }

  std::string user_data;
  std::weak_ptr<Callback> callback_;
  std::vector<std::string> calls;
  std::shared_ptr<FakeGroup> group = std::make_shared<FakeGroup>();
};

class RecordingChannelListener : public DsChannelListener, public DsMsgGroupListener {
 public:
  void OnJoinConfirm(int32_t r, const std::string& u) override { Add("join " + std::to_string(r) + " " + u); }
  void OnLeave(int32_t r) override { Add("leave " + std::to_string(r)); }
  void OnNodeInfoUpdate(const std::vector<DsNodeInfo>& nodes) override {
    std::string s = "nodes";
    for (const auto& n : nodes) s += " " + n.pid + "=" + std::to_string(n.state);
    Add(s);
  }
  void OnDataReceived(const std::string& from, bool b, const std::string& d) override {
    Add("data " + from + (b ? " b " : " ") + d);
  }
  void OnCmdDataNotify(const std::string& from, DsCmdDataType t, const std::string& c, const std::string& d) override {
    Add("cmd " + from + " " + std::to_string(static_cast<int>(t)) + " " + c + " " + d);
  }
  void OnCmdDataConfirm(DsCmdDataType t, const std::string& c, uint32_t req, uint32_t r) override {
    Add("cmdack " + std::to_string(static_cast<int>(t)) + " " + c + " " + std::to_string(req) + " " +
        std::to_string(r));
  }
  void OnMessageGroupCreate(const std::string& id) override { Add("group+ " + id); }
  void OnResourceUpdateConfirm(const std::string& id, int32_t req, int32_t r) override {
    Add("rscack " + id + " " + std::to_string(req) + " " + std::to_string(r));
  }
  void OnGroupJoinConfirm(int32_t r, const std::string& id) override { Add("gjoin " + std::to_string(r) + " " + id); }
  void OnGroupLeaveConfirm(int32_t r, const std::string& id) override {
    Add("gleave " + std::to_string(r) + " " + id);
  }
  void OnMessage(const std::string& d, const std::string& from, const std::string& id) override {
    Add("gmsg " + d + " " + from + " " + id);
  }
  std::vector<std::string> events;

 private:
  void Add(std::string e) { events.push_back(std::move(e)); }
};

// Before any connection binds data sync the transport carries nothing:
// an envelope is refused, not answered as sent.
TEST(LinkTransportTest, RefusesAnEnvelopeWhileNoConnectionIsBound) {
  LinkTransport transport;
  EXPECT_FALSE(transport.attached());
  EXPECT_EQ(transport.sendData(3, "unbound"), -1);
}

TEST(DsChannelAdaptorTest, ForwardsOperationsAndNotificationsAndMessageGroups) {
  auto session = std::make_shared<FakeSession>();
  auto channel = DsChannelImpl::Create(session);
  ASSERT_TRUE(channel);
  auto cb = session->callback_.lock();
  ASSERT_TRUE(cb);  // registered itself with the session

  // Results pass through unchanged; command kinds 1 and 2 stay, others 0.
  EXPECT_EQ(channel->Leave(), 11);
  EXPECT_EQ(channel->Send("bob", "hi"), 12);
  EXPECT_EQ(channel->Broadcast("all", true, false), 0);
  EXPECT_EQ(channel->SendCmdData(DsCmdDataType::kType2, "c", "bob", "d", 5), 8);
  EXPECT_EQ(channel->BroadcastCmdData(static_cast<DsCmdDataType>(9), "c", "d", 6, true), 0);
  EXPECT_EQ(channel->SetResource("r", 2, "v", 7), 0);
  EXPECT_EQ(session->calls, (std::vector<std::string>{"send bob hi", "broadcast all e", "cmd 2 c bob d 5",
                                                      "bcmd 0 c d 6 e", "rsc r 2 v 7"}));

  // Nothing reaches a listener before one is set.
  cb->onLeave(1);
  RecordingChannelListener listener;
  EXPECT_EQ(channel->SetListener(&listener), 0);
  cb->onJoinConfirm(0, "ud");
  const velaRtc_ds::NodeInfo nodes[] = {{0, "bob", "u", "n"}, {1, "eve", "", ""}};
  cb->onNodeInfoUpdate(2, nodes);
  cb->onSessionData("bob", true, "payload");
  cb->onSessionCmdData("bob", velaRtc_ds::kCmdData1, "c", "d", false);
  cb->onSessionCmdDataConfirm(velaRtc_ds::kCmdData2, "c", 5, 51);
  cb->onMessageGroupCreate("g1");
  cb->onResourceUpdateConfirm("r", 7, 0);

  auto group = channel->CreateMsgGroup("g1");
  ASSERT_TRUE(group);
  EXPECT_FALSE(channel->CreateMsgGroup(""));
  EXPECT_EQ(group->Leave(), 8);
  auto gcb = session->group->callback_.lock();
  ASSERT_TRUE(gcb);
  gcb->OnGroupData("dropped", "bob", "g1");  // no group listener yet
  group->SetListener(&listener);
  gcb->OnGroupJoinConfirm(0, "g1");
  gcb->OnGroupData("text", "bob", "g1");
  gcb->OnGroupLeaveConfirm(5, "g1");
  group->SetListener(nullptr);
  gcb->OnGroupData("late", "bob", "g1");
  channel->SetListener(nullptr);
  cb->onLeave(30);

  EXPECT_EQ(listener.events,
            (std::vector<std::string>{"join 0 ud", "nodes bob=0 eve=1", "data bob b payload", "cmd bob 1 c d",
                                      "cmdack 2 c 5 51", "group+ g1", "rscack r 7 0", "gjoin 0 g1",
                                      "gmsg text bob g1", "gleave 5 g1"}));
}

// A switcher that hands out one session and records what the link client
// asks of it.
class SessionSwitcher : public velaRtc_ds::ClientSwitcher {
 public:
  explicit SessionSwitcher(std::shared_ptr<FakeSession> session) : session_(std::move(session)) {}
  std::shared_ptr<velaRtc_ds::Session> getSession(int type, const std::string& id) override {
    calls.push_back("get " + std::to_string(type) + " " + id);
    return id == "missing" ? nullptr : session_;
  }
  int destroySession(int type, const std::string& id) override {
    calls.push_back("destroy " + std::to_string(type) + " " + id);
    return 0;
  }
  int updateTransport(std::shared_ptr<velaRtc_link::DataTransport>) override { return 0; }
  int cleanup() override {
    calls.push_back("cleanup");
    return 0;
  }
  std::vector<std::string> calls;

 private:
  std::shared_ptr<FakeSession> session_;
};

TEST(LinkClientDataSyncTest, InitDsRestartsOnlyForANewParticipantAndChannelsWaitForReadiness) {
  auto session = std::make_shared<FakeSession>();
  std::vector<std::string> made;
  std::vector<std::shared_ptr<SessionSwitcher>> switchers;
  std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback> callback;
  LinkClientEnvironment env;
  env.make_switcher = [&](uint64_t, const std::string& pid, std::shared_ptr<velaRtc_link::DataTransport> transport,
                          std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback> cb,
                          const velaRtc_ds::SwitcherOptions& options) {
    EXPECT_TRUE(transport);
    made.push_back(pid + "/" + std::to_string(options.msgTimeoutInMs));
    callback = cb;
    switchers.push_back(std::make_shared<SessionSwitcher>(session));
    return switchers.back();
  };
  LinkClientOptions options;
  options.enable_ds = false;
  auto client = LinkClientImpl::Create(options, env);
  ASSERT_TRUE(client);
  client->InitDS("p1");  // data sync off: nothing
  EXPECT_TRUE(made.empty());

  options.enable_ds = true;
  options.ds_msg_timeout_in_ms = 20000;
  client->SetConfig(options);
  client->InitDS("p1");
  client->InitDS("p1");  // the same participant: no restart
  EXPECT_EQ(made, std::vector<std::string>{"p1/20000"});
  // Not ready yet: no channel, and the switcher is not asked.
  EXPECT_FALSE(client->CreateDsChannel(101, "room", "ud"));
  EXPECT_TRUE(switchers[0]->calls.empty());

  ClientListener listener;
  client->SetListener(&listener);
  callback->onReady();
  EXPECT_EQ(listener.ready.load(), 1);
  callback->onError(7);
  EXPECT_EQ(listener.Errors(), std::vector<int32_t>{7});
  auto channel = client->CreateDsChannel(101, "room", "ud");
  ASSERT_TRUE(channel);
  EXPECT_EQ(session->user_data, "ud");
  // One channel per session while it lives: the second call neither asks the
  // switcher nor sets the user data again.
  EXPECT_EQ(client->CreateDsChannel(101, "room", "other"), channel);
  EXPECT_EQ(session->user_data, "ud");
  EXPECT_NE(client->CreateDsChannel(102, "room", "ud"), channel);
  EXPECT_FALSE(client->CreateDsChannel(101, "missing", "ud"));
  EXPECT_EQ(client->DestroyDsChannel(101, "room"), 0);
  auto again = client->CreateDsChannel(101, "room", "ud");  // destroyed: a new one
  ASSERT_TRUE(again);
  EXPECT_NE(again, channel);
  EXPECT_EQ(switchers[0]->calls, (std::vector<std::string>{"get 101 room", "get 102 room", "get 101 missing",
                                                           "destroy 101 room", "get 101 room"}));

  // A new participant: the old switcher is cleaned up, a new one is made and
  // is not ready until it says so.
  client->InitDS("p2");
  EXPECT_EQ(made, (std::vector<std::string>{"p1/20000", "p2/20000"}));
  EXPECT_EQ(switchers[0]->calls.back(), "cleanup");
  EXPECT_FALSE(client->CreateDsChannel(101, "room", "ud"));
  client->SetListener(nullptr);
  callback->onReady();
  EXPECT_EQ(listener.ready.load(), 1);  // no listener any more
  client->Destroy();
  EXPECT_EQ(switchers[1]->calls.back(), "cleanup");
}

// The data-sync logger's lines reach the engine's log as "tag, text" at one
// level whatever their own, cut to the sink's 2048-byte buffer; InitDS
// installs the sink and the level 3.
TEST(LinkClientDataSyncTest, DataSyncLinesReachTheEngineLogAsTagAndText) {
  vela::base::CapturingLogSink engine;
  vela::base::ScopedLogSink scoped(&engine, vela::base::LogSeverity::kVerbose);
  velaRtc_ds::dsSetLogCallback(velaRtc_ds::DsLogCallback());
  velaRtc_ds::dsSetLogLevel(velaRtc_ds::kDsLogVerbose);
  const std::string tag = "velaRtc_ds.Probe";
  DS_LOG_FREE(tag, velaRtc_ds::kDsLogError, "before the sink");

  LinkClientEnvironment env;
  env.make_switcher = [](uint64_t, const std::string&, std::shared_ptr<velaRtc_link::DataTransport>,
                         std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback>,
                         const velaRtc_ds::SwitcherOptions&) { return std::make_shared<SessionSwitcher>(nullptr); };
  LinkClientOptions options;
  options.enable_ds = true;
  auto client = LinkClientImpl::Create(options, env);
  ASSERT_TRUE(client);
  client->InitDS("p1");
  EXPECT_EQ(velaRtc_ds::dsLogLevel(), velaRtc_ds::kDsLogInfo);

  const std::string long_text(5000, 'x');
  DS_LOG_FREE(tag, velaRtc_ds::kDsLogError, "an error line");
  DS_LOG_FREE(tag, velaRtc_ds::kDsLogInfo, "an info line " << 42);
  DS_LOG_FREE(tag, velaRtc_ds::kDsLogDebug, "a debug line");  // above level 3
  DS_LOG_FREE(tag, velaRtc_ds::kDsLogWarn, long_text);
  std::vector<std::string> messages;
  for (const auto& r : engine.records()) {
    if (r.message.find(tag) == std::string::npos) continue;
    messages.push_back(r.message);
    EXPECT_EQ(r.severity, rtc::LS_INFO) << r.message.substr(0, 40);
  }
  const std::string cut = (tag + ", " + long_text).substr(0, 2047);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], tag + ", an error line");
  EXPECT_EQ(messages[1], tag + ", an info line 42");
  EXPECT_EQ(messages[2].size(), cut.size());
  EXPECT_EQ(messages[2], cut);
  client->Destroy();
}

// A switcher replaced by InitDS may still be finishing a notification: what
// it reports after the replacement reaches nobody and does not make the new
// switcher ready.
TEST(LinkClientDataSyncTest, AReplacedSwitchersLateEventsAreDropped) {
  auto session = std::make_shared<FakeSession>();
  std::vector<std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback>> callbacks;
  LinkClientEnvironment env;
  env.make_switcher = [&](uint64_t, const std::string&, std::shared_ptr<velaRtc_link::DataTransport>,
                          std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback> cb,
                          const velaRtc_ds::SwitcherOptions&) {
    callbacks.push_back(cb);
    return std::make_shared<SessionSwitcher>(session);
  };
  LinkClientOptions options;
  options.enable_ds = true;
  auto client = LinkClientImpl::Create(options, env);
  ASSERT_TRUE(client);
  ClientListener listener;
  client->SetListener(&listener);
  client->InitDS("p1");
  client->InitDS("p2");
  ASSERT_EQ(callbacks.size(), 2u);
  callbacks[0]->onReady();
  callbacks[0]->onError(7);
  callbacks[0]->onSessionCreate({101, "room"}, "ud");
  callbacks[0]->onSessionClose({101, "room"}, 31);
  EXPECT_EQ(listener.ready.load(), 0);
  // Only the rebind notice; none of the replaced switcher's events.
  EXPECT_EQ(listener.Errors(), std::vector<int32_t>{kLinkErrorDataSyncRebound});
  EXPECT_EQ(listener.sessions.load(), 0);
  EXPECT_FALSE(client->CreateDsChannel(101, "room", "ud"));

  callbacks[1]->onReady();
  callbacks[1]->onSessionCreate({101, "room"}, "ud");
  EXPECT_EQ(listener.ready.load(), 1);
  EXPECT_EQ(listener.sessions.load(), 1);
  EXPECT_TRUE(client->CreateDsChannel(101, "room", "ud"));
  client->SetListener(nullptr);
  client->Destroy();
}

// The shipped link client carries the data-sync client: once InitDS made
// its switcher, removing a channel reaches it (0) instead of finding no
// data-sync client (-1), with data sync enabled and only then.
TEST(LinkClientDataSyncTest, TheShippedLinkClientMakesTheDataSyncSwitcher) {
  for (const bool enabled : {true, false}) {
    LinkClientOptions options;
    options.enable_ds = enabled;
    auto client = LinkClient::Create(options);
    ASSERT_TRUE(client);
    client->InitDS("p1");
    EXPECT_EQ(client->DestroyDsChannel(101, "room"), enabled ? 0 : -1) << "data sync enabled: " << enabled;
    client->Destroy();
  }
}

TEST(LinkClientDataSyncTest, WithoutADataSyncClientThereAreNoChannels) {
  LinkClientOptions options;
  options.enable_ds = true;
  auto client = LinkClientImpl::Create(options);
  ASSERT_TRUE(client);
  client->InitDS("p1");
  EXPECT_FALSE(client->CreateDsChannel(101, "room", "ud"));
  EXPECT_EQ(client->DestroyDsChannel(101, "room"), -1);
  client->Destroy();
}

// ---- The data-sync bind, frame by frame --------------------------------------

// A link server played inside the test behind the connection layer's seam
// (the environment's transport factory): it decodes the client's frames,
// records every bind, and answers the hello, the binds and the pings on the
// link thread. A data-sync bind is answered with its pid's scripted code,
// and when that is 0 followed by the attach confirmation of its pid, as the
// service does. While `hold_ds` is set the data-sync answers wait for
// Release().
class ScriptedPeer : public std::enable_shared_from_this<ScriptedPeer> {
 public:
  struct Bind {
    uint32_t channel = 0;
    std::string pid;
    bool operator==(const Bind& o) const { return channel == o.channel && pid == o.pid; }
  };

  LinkClientEnvironment Environment(LinkClientEnvironment env) {
    std::weak_ptr<ScriptedPeer> weak = weak_from_this();
    env.make_transport_client = [weak](int32_t type, std::shared_ptr<mvx_common::WorkerThread> worker)
        -> std::unique_ptr<mvx_common::IClient> {
      auto peer = weak.lock();
      return peer ? std::make_unique<Client>(peer, std::move(worker), type) : nullptr;
    };
    return env;
  }

  void SetDsCode(const std::string& pid, uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    ds_codes_[pid] = code;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ds_ = true;
  }
  // Sends the held answers in the order of their binds.
  void Release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_ds_ = false;
      held.swap(held_);
    }
    for (auto& answer : held) answer();
  }
  std::vector<Bind> binds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return binds_;
  }
  int connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  // The hello token of the connection of each data-sync bind, in order.
  std::vector<std::string> ds_tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ds_tokens_;
  }
  // The connection type of each data-sync bind, in order.
  std::vector<int32_t> ds_types() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ds_types_;
  }
  // Connections of `type` from now on never connect (a path that drops
  // every datagram); the live ones are dropped as lost.
  void BlackHole(int32_t type) {
    std::vector<std::weak_ptr<Connection>> live;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      black_holed_.insert(type);
      live = live_;
    }
    for (auto& weak : live)
      if (auto c = weak.lock(); c && c->type == type) c->Kill();
  }
  // The live connections' far end is gone from now on: what the client
  // writes there is lost and nothing is answered, until they are killed.
  void Mute() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& weak : live_)
      if (auto c = weak.lock()) c->muted = true;
  }
  // The payload of every data frame read, over all connections, in order.
  std::vector<std::string> data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  // The number (Data.seq) of each of those.
  std::vector<uint64_t> numbers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return numbers_;
  }
  // The epoch of each data-sync bind read, in order.
  std::vector<uint64_t> ds_epochs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ds_epochs_;
  }
  // Drops every connection without a close frame (a lost transport).
  void KillAll() {
    std::vector<std::weak_ptr<Connection>> live;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live = live_;
    }
    for (auto& weak : live)
      if (auto c = weak.lock()) c->Kill();
  }

 private:
  class Connection : public mvx_common::IConnection, public std::enable_shared_from_this<Connection> {
   public:
    Connection(std::shared_ptr<ScriptedPeer> peer, mvx_common::WorkerThread& worker,
               std::weak_ptr<mvx_common::IConnectionHandler> handler, int32_t type)
        : type(type), peer_(std::move(peer)), worker_(worker), handler_(std::move(handler)) {}
    const int32_t type;
    int connect() override {
      auto self = shared_from_this();
      bool blocked = false;
      {
        std::lock_guard<std::mutex> lock(peer_->mutex_);
        blocked = peer_->black_holed_.count(type) != 0;
      }
      worker_.post([self, blocked] {
        auto h = self->handler_.lock();
        if (!h || self->closed_) return;
        if (blocked) {
          self->closed_ = true;
          h->onConnectFailed(*self, mvx_common::ConnectFailure::kTimeout);
        } else {
          h->onConnected(*self);
        }
      });
      return mvx_common::kConnOk;
    }
    int send(const void* data, size_t size) override {
      if (muted) return mvx_common::kConnOk;
      decoder_.Feed(data, size);
      vela::link::Frame frame;
      while (decoder_.Next(&frame) == link::FrameDecoder::Result::kFrame) peer_->OnFrame(shared_from_this(), frame);
      return mvx_common::kConnOk;
    }
    void close() override { closed_ = true; }
    bool connected() const override { return !closed_; }
    mvx_common::TransportKind kind() const override { return mvx_common::TransportKind::kWebSocket; }
    void Kill() {
      auto self = shared_from_this();
      worker_.post([self] {
        auto h = self->handler_.lock();
        if (h && !self->closed_.exchange(true)) h->onClosed(*self, mvx_common::CloseReason::kPeer);
      });
    }
    // Delivers a server frame on the link thread.
    void Answer(const vela::link::Frame& frame) {
      auto self = shared_from_this();
      worker_.post([self, bytes = link::EncodeFrame(frame)] {
        auto h = self->handler_.lock();
        if (h && !self->closed_) h->onData(*self, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      });
    }

   private:
    const std::shared_ptr<ScriptedPeer> peer_;
    mvx_common::WorkerThread& worker_;
    const std::weak_ptr<mvx_common::IConnectionHandler> handler_;
    link::FrameDecoder decoder_;
    std::atomic<bool> closed_{false};

   public:
    std::string token;  // of its hello; under the peer's mutex
    std::atomic<bool> muted{false};
  };

  class Client : public mvx_common::IClient {
   public:
    Client(std::shared_ptr<ScriptedPeer> peer, std::shared_ptr<mvx_common::WorkerThread> worker, int32_t type)
        : peer_(std::move(peer)), worker_(std::move(worker)), type_(type) {}
    std::shared_ptr<mvx_common::IConnection> createConnection(
        const mvx_common::ConnectOptions&, std::weak_ptr<mvx_common::IConnectionHandler> handler) override {
      auto made = std::make_shared<Connection>(peer_, *worker_, std::move(handler), type_);
      std::lock_guard<std::mutex> lock(peer_->mutex_);
      ++peer_->connections_;
      peer_->live_.push_back(made);
      return made;
    }
    mvx_common::TransportKind kind() const override { return mvx_common::TransportKind::kWebSocket; }
    mvx_common::WorkerThread& worker() override { return *worker_; }

   private:
    const std::shared_ptr<ScriptedPeer> peer_;
    const std::shared_ptr<mvx_common::WorkerThread> worker_;
    const int32_t type_;
  };

  void OnFrame(const std::shared_ptr<Connection>& connection, const vela::link::Frame& frame) {
    vela::link::Frame answer;
    if (frame.has_hello()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        connection->token = frame.hello().token();
      }
      answer.mutable_hello_ack()->set_code(0);
      connection->Answer(answer);
    } else if (frame.has_ping()) {
      answer.mutable_pong()->set_seq(frame.ping().seq());
      connection->Answer(answer);
    } else if (frame.has_data()) {
      std::lock_guard<std::mutex> lock(mutex_);
      data_.push_back(frame.data().payload());
      numbers_.push_back(frame.data().seq());
    } else if (frame.has_bind()) {
      const Bind bind{frame.bind().channel(), frame.bind().pid()};
      std::lock_guard<std::mutex> lock(mutex_);
      binds_.push_back(bind);
      answer.mutable_bind_ack()->set_channel(bind.channel);
      if (bind.channel != link::kChannelDataSync) {
        connection->Answer(answer);
        return;
      }
      ds_tokens_.push_back(connection->token);
      ds_types_.push_back(connection->type);
      ds_epochs_.push_back(frame.bind().epoch());
      const auto code = ds_codes_.find(bind.pid);
      answer.mutable_bind_ack()->set_code(code == ds_codes_.end() ? 0 : code->second);
      std::function<void()> send = [connection, answer, pid = bind.pid] {
        connection->Answer(answer);
        if (answer.bind_ack().code() != 0) return;
        vela::link::Frame attach;
        attach.mutable_data()->set_payload(vela::testing::AttachUserConfirmEnvelope(pid));
        connection->Answer(attach);
      };
      if (hold_ds_) {
        held_.push_back(std::move(send));
      } else {
        send();
      }
    }
  }

  std::mutex mutex_;
  std::map<std::string, uint32_t> ds_codes_;
  bool hold_ds_ = false;
  std::vector<std::function<void()>> held_;
  std::vector<Bind> binds_;
  std::vector<std::string> ds_tokens_;
  std::vector<int32_t> ds_types_;
  std::set<int32_t> black_holed_;
  std::vector<std::string> data_;
  std::vector<uint64_t> numbers_;
  std::vector<uint64_t> ds_epochs_;
  int connections_ = 0;
  std::vector<std::weak_ptr<Connection>> live_;
};

// The link client over the scripted peer; each InitDS makes a fake switcher.
class DataSyncBindTest : public ::testing::Test {
 protected:
  using Bind = ScriptedPeer::Bind;

  void Start(LinkClientOptions options = {}) {
    LinkClientEnvironment env;
    env.timing.keepalive_interval_ms = 0;
    env.make_switcher = [this](uint64_t, const std::string& pid,
                               std::shared_ptr<velaRtc_link::DataTransport> transport,
                               std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback> callback,
                               const velaRtc_ds::SwitcherOptions&) {
      auto made = std::make_shared<FakeSwitcher>(pid, callback);
      made->transport_ = transport;
      transport->setDataHandler(made);
      std::lock_guard<std::mutex> lock(mutex_);
      switchers_.push_back(made);
      return made;
    };
    options.enable_ds = true;
    client_ = LinkClientImpl::Create(options, peer_->Environment(env));
    ASSERT_TRUE(client_);
    client_->SetListener(&listener_);
  }

  void TearDown() override {
    if (!client_) return;
    client_->SetListener(nullptr);
    client_->Destroy();
  }

  std::shared_ptr<SignalChannel> Connect(const std::string& token = "token", Listener* listener = nullptr,
                                         int32_t type = kSignalConnectionWebSocket) {
    SignalChannelOptions o;
    o.connection_type = type;
    o.address = "127.0.0.1";
    o.port = 1;
    o.transport_option = token;
    auto channel = client_->CreateSignalChannel(o);
    if (!channel) return nullptr;
    if (!listener) listener = &channel_listener_;
    channel->SetListener(listener);
    EXPECT_EQ(channel->Init(), 0);
    EXPECT_TRUE(listener->Wait(1));
    return ClearingListenerOnRelease(std::move(channel));
  }

  std::shared_ptr<FakeSwitcher> Switcher(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < switchers_.size() ? switchers_[i] : nullptr;
  }
  bool Attached(size_t i) {
    return waitUntil([&] {
      auto s = Switcher(i);
      return s && s->attaches_ == 1;
    });
  }
  // Waits until exactly `binds` were sent, naming what was sent otherwise.
  ::testing::AssertionResult Sent(const std::vector<Bind>& binds) {
    if (waitUntil([&] { return peer_->binds() == binds; })) return ::testing::AssertionSuccess();
    std::string sent;
    for (const auto& b : peer_->binds()) sent += " {" + std::to_string(b.channel) + ", \"" + b.pid + "\"}";
    return ::testing::AssertionFailure() << "binds sent:" << sent;
  }

  const std::shared_ptr<ScriptedPeer> peer_ = std::make_shared<ScriptedPeer>();
  std::shared_ptr<LinkClientImpl> client_;
  ClientListener listener_;
  Listener channel_listener_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeSwitcher>> switchers_;
};

TEST_F(DataSyncBindTest, EachNewParticipantIsNamedByABindOnTheConnectionThatCarriesDataSync) {
  Start();
  client_->InitDS("alice");
  auto channel = Connect();
  ASSERT_TRUE(channel);
  ASSERT_TRUE(Sent({{link::kChannelSignal, ""}, {link::kChannelDataSync, "alice"}}));
  ASSERT_TRUE(Attached(0));
  // One ready: the switcher's own after its attach; the bind raised none.
  EXPECT_TRUE(waitUntil([&] { return listener_.ready == 1; }));

  client_->InitDS("alice");  // the same participant: no bind
  client_->InitDS("bob");
  ASSERT_TRUE(Sent({{link::kChannelSignal, ""}, {link::kChannelDataSync, "alice"}, {link::kChannelDataSync, "bob"}}));
  ASSERT_TRUE(Attached(1));
  EXPECT_TRUE(Switcher(0)->cleaned_.load());
  EXPECT_TRUE(waitUntil([&] { return listener_.ready == 2; }));
  // On the same connection, which stayed up.
  EXPECT_EQ(peer_->connections(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listener_.ready.load(), 2);
  // The replaced client's sessions are over: its owner was told once.
  EXPECT_EQ(listener_.Errors(), std::vector<int32_t>{kLinkErrorDataSyncRebound});
  EXPECT_EQ(channel_listener_.events(), std::vector<std::string>{"connected"});
}

// The service refusing a pid (BindAck{2, 403}) attaches nothing: the owner
// hears the service's code as a switcher error, and the signal connection
// stays up.
TEST_F(DataSyncBindTest, ARefusedFirstBindIsASwitcherErrorAndTheConnectionStaysUp) {
  Start();
  peer_->SetDsCode("mallory", 403);
  client_->InitDS("mallory");
  auto channel = Connect();
  ASSERT_TRUE(channel);
  ASSERT_TRUE(waitUntil([&] { return listener_.Errors() == std::vector<int32_t>{403}; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Switcher(0)->attaches_.load(), 0);
  EXPECT_EQ(listener_.ready.load(), 0);
  EXPECT_EQ(channel_listener_.events(), std::vector<std::string>{"connected"});
  // Without a bound data-sync channel the connection carries no data sync:
  // a next participant is not bound there.
  client_->InitDS("carol");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peer_->binds(), (std::vector<Bind>{{link::kChannelSignal, ""}, {link::kChannelDataSync, "mallory"}}));
}

TEST_F(DataSyncBindTest, ARefusedRebindIsASwitcherErrorAndTheNextParticipantIsBoundThere) {
  Start();
  peer_->SetDsCode("bob", 403);
  client_->InitDS("alice");
  auto channel = Connect();
  ASSERT_TRUE(channel);
  ASSERT_TRUE(Attached(0));
  client_->InitDS("bob");
  ASSERT_TRUE(waitUntil(
      [&] { return listener_.Errors() == std::vector<int32_t>{kLinkErrorDataSyncRebound, 403}; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Switcher(1)->attaches_.load(), 0);
  EXPECT_EQ(listener_.ready.load(), 1);
  // The channel stays bound (the refusal is not a lost connection): the
  // next participant is bound on it and gets ready.
  client_->InitDS("carol");
  ASSERT_TRUE(Attached(2));
  EXPECT_TRUE(waitUntil([&] { return listener_.ready == 2; }));
  EXPECT_EQ(listener_.Errors(),
            (std::vector<int32_t>{kLinkErrorDataSyncRebound, 403, kLinkErrorDataSyncRebound}));
  EXPECT_EQ(peer_->binds(), (std::vector<Bind>{{link::kChannelSignal, ""},
                                               {link::kChannelDataSync, "alice"},
                                               {link::kChannelDataSync, "bob"},
                                               {link::kChannelDataSync, "carol"}}));
  EXPECT_EQ(peer_->connections(), 1);
  EXPECT_EQ(channel_listener_.events(), std::vector<std::string>{"connected"});
}

// A participant named while the first data-sync bind is still unanswered
// is bound right behind it; its switcher is the one that gets ready.
TEST_F(DataSyncBindTest, AParticipantNamedWhileTheBindIsUnansweredIsBoundBehindIt) {
  Start();
  peer_->Hold();
  client_->InitDS("alice");
  auto channel = Connect();
  ASSERT_TRUE(channel);
  ASSERT_TRUE(Sent({{link::kChannelSignal, ""}, {link::kChannelDataSync, "alice"}}));
  client_->InitDS("bob");
  ASSERT_TRUE(Sent({{link::kChannelSignal, ""}, {link::kChannelDataSync, "alice"}, {link::kChannelDataSync, "bob"}}));
  peer_->Release();
  ASSERT_TRUE(Attached(1));
  EXPECT_TRUE(waitUntil([&] { return listener_.ready == 1; }));
  // Alice's confirmation reached bob's switcher, which is not hers.
  EXPECT_TRUE(waitUntil([&] { return Switcher(1)->received().size() == 1; }));
  EXPECT_EQ(Switcher(1)->received()[0], vela::testing::AttachUserConfirmEnvelope("alice"));
  EXPECT_EQ(Switcher(0)->attaches_.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listener_.ready.load(), 1);
  EXPECT_EQ(listener_.Errors(), std::vector<int32_t>{kLinkErrorDataSyncRebound});
}

// The rebuilt binding after a reliable loss names the same participant, and
// its bind makes the ready switcher ready again: one ready for the attach,
// one for the rebind.
TEST_F(DataSyncBindTest, TheRebuiltBindingNamesTheParticipantAndRaisesReadyOnce) {
  LinkClientOptions options;
  options.enable_reliable = true;
  Start(options);
  client_->InitDS("alice");
  auto channel = Connect();
  ASSERT_TRUE(channel);
  ASSERT_TRUE(Attached(0));
  ASSERT_TRUE(waitUntil([&] { return listener_.ready == 1; }));
  peer_->KillAll();
  ASSERT_TRUE(Sent({{link::kChannelSignal, ""}, {link::kChannelDataSync, "alice"}, {link::kChannelDataSync, "alice"}}));
  EXPECT_TRUE(waitUntil([&] { return Switcher(0)->attaches_ == 2; }));
  EXPECT_TRUE(waitUntil([&] { return listener_.ready == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listener_.ready.load(), 2);
  EXPECT_EQ(peer_->connections(), 2);
  EXPECT_EQ(Switcher(0)->updates(), 1);
  EXPECT_EQ(listener_.Errors(), std::vector<int32_t>{kLinkErrorReliableBroken});
}

// Envelopes written to a connection whose far end is gone, before its end
// is seen, get no answer to their pings: in reliable mode the rebuilt
// binding sends them first, in order and once, with what was handed to the
// lost connection's transport since, and gives them up (reported) when it
// is lost too before answering; without it they are given up and reported,
// and a later envelope is refused and reported. Each keeps its number, and
// every bind of the binding names the same epoch.
struct LostEnvelopesCase {
  const char* name;
  bool reliable;
  bool lost_twice;                // the rebuilt binding is lost the same way
  std::vector<std::string> read;  // by the server, in order
  std::vector<uint64_t> numbers;  // of those
  std::vector<int32_t> errors;
};

void PrintTo(const LostEnvelopesCase& c, std::ostream* os) { *os << c.name; }

class LostEnvelopesTest : public DataSyncBindTest, public ::testing::WithParamInterface<LostEnvelopesCase> {};

TEST_P(LostEnvelopesTest, GoToTheRebuiltBindingOrAreReported) {
  const auto& c = GetParam();
  LinkClientOptions options;
  options.enable_reliable = c.reliable;
  Start(options);
  client_->InitDS("alice");
  auto channel = Connect();
  ASSERT_TRUE(channel);
  ASSERT_TRUE(Attached(0));
  auto first = client_->data_transport();
  EXPECT_EQ(Switcher(0)->Send("d1"), 0);
  EXPECT_EQ(Switcher(0)->Send("d2"), 0);
  // Read and answered for: nothing is kept.
  EXPECT_TRUE(waitUntil([&] { return first->kept() == 0; })) << first->kept();
  peer_->Mute();
  EXPECT_EQ(Switcher(0)->Send("d3"), 0);
  EXPECT_EQ(Switcher(0)->Send("d4"), 0);
  EXPECT_EQ(first->kept(), 2u);
  if (c.lost_twice) peer_->Hold();
  peer_->KillAll();
  ASSERT_TRUE(channel_listener_.Wait(2));
  // Handed to the lost connection's transport after the loss.
  EXPECT_EQ(first->sendData(3, "d5"), c.reliable ? 0 : -1);
  if (c.lost_twice) {
    ASSERT_TRUE(
        Sent({{link::kChannelSignal, ""}, {link::kChannelDataSync, "alice"}, {link::kChannelDataSync, "alice"}}));
    // Bound once its far end is gone: d3 and d4 go out again and d5 for the
    // first time, unanswered; d3 and d4 are given up with it.
    peer_->Mute();
    peer_->Release();
    ASSERT_TRUE(waitUntil([&] { return Switcher(0)->attaches_ == 2; }));
    EXPECT_EQ(client_->data_transport()->kept(), 3u);
    peer_->KillAll();
    ASSERT_TRUE(waitUntil([&] { return Switcher(0)->attaches_ == 3; }));
    EXPECT_EQ(client_->data_transport()->sendData(3, "d6"), 0);
  } else if (c.reliable) {
    EXPECT_TRUE(waitUntil([&] { return Switcher(0)->attaches_ == 2; }));
  }
  EXPECT_TRUE(waitUntil([&] { return peer_->data() == c.read; })) << ::testing::PrintToString(peer_->data());
  EXPECT_TRUE(waitUntil([&] { return client_->data_transport()->kept() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return listener_.Errors() == c.errors; }))
      << ::testing::PrintToString(listener_.Errors());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peer_->data(), c.read);
  EXPECT_EQ(peer_->numbers(), c.numbers);
  EXPECT_EQ(listener_.Errors(), c.errors);
  const auto epochs = peer_->ds_epochs();
  ASSERT_FALSE(epochs.empty());
  EXPECT_NE(epochs[0], 0u);
  EXPECT_EQ(epochs, std::vector<uint64_t>(epochs.size(), epochs[0]));
}

const LostEnvelopesCase kLostEnvelopesCases[] = {
    {"reliable", true, false, {"d1", "d2", "d3", "d4", "d5"}, {1, 2, 3, 4, 5}, {kLinkErrorReliableBroken}},
    {"reliable_lost_twice",
     true,
     true,
     {"d1", "d2", "d5", "d6"},  // d5 was first written to the rebuilt binding
     {1, 2, 5, 6},
     {kLinkErrorReliableBroken, kLinkErrorDataUndelivered, kLinkErrorReliableBroken}},
    {"not_reliable", false, false, {"d1", "d2"}, {1, 2}, {kLinkErrorDataUndelivered, kLinkErrorDataUndelivered}},
};
INSTANTIATE_TEST_SUITE_P(Modes, LostEnvelopesTest, ::testing::ValuesIn(kLostEnvelopesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A new participant's binding names a new epoch and numbers its frames
// from 1, and keeps both when it is rebuilt. An envelope of the replaced
// participant that the server had not answered for when the connection was
// lost is given up and reported, not sent under the new participant.
TEST_F(DataSyncBindTest, EachParticipantNumbersItsFramesUnderAnEpochOfItsOwn) {
  LinkClientOptions options;
  options.enable_reliable = true;
  Start(options);
  client_->InitDS("alice");
  auto channel = Connect();
  ASSERT_TRUE(channel);
  ASSERT_TRUE(Attached(0));
  EXPECT_EQ(Switcher(0)->Send("a1"), 0);
  EXPECT_EQ(Switcher(0)->Send("a2"), 0);
  ASSERT_TRUE(waitUntil([&] { return client_->data_transport()->kept() == 0; }));
  peer_->Mute();
  EXPECT_EQ(Switcher(0)->Send("a3"), 0);  // lost unread with the connection
  client_->InitDS("bob");                 // its bind is lost too
  ASSERT_TRUE(waitUntil([&] { return Switcher(1) != nullptr; }));
  peer_->KillAll();
  ASSERT_TRUE(Attached(1));
  EXPECT_EQ(Switcher(1)->Send("b1"), 0);
  ASSERT_TRUE(waitUntil([&] { return client_->data_transport()->kept() == 0; }));
  peer_->KillAll();
  ASSERT_TRUE(waitUntil([&] { return Switcher(1)->attaches_ == 2; }));
  EXPECT_EQ(Switcher(1)->Send("b2"), 0);
  EXPECT_TRUE(waitUntil([&] { return peer_->data().size() == 4; })) << ::testing::PrintToString(peer_->data());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peer_->data(), (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
  EXPECT_EQ(peer_->numbers(), (std::vector<uint64_t>{1, 2, 1, 2}));
  EXPECT_EQ(peer_->binds(), (std::vector<Bind>{{link::kChannelSignal, ""},
                                               {link::kChannelDataSync, "alice"},
                                               {link::kChannelDataSync, "bob"},
                                               {link::kChannelDataSync, "bob"}}));
  const auto epochs = peer_->ds_epochs();
  ASSERT_EQ(epochs.size(), 3u);
  EXPECT_NE(epochs[0], 0u);
  EXPECT_NE(epochs[1], epochs[0]);
  EXPECT_NE(epochs[1], 0u);
  EXPECT_EQ(epochs[2], epochs[1]);
  EXPECT_EQ(listener_.Errors(), (std::vector<int32_t>{kLinkErrorDataSyncRebound, kLinkErrorDataUndelivered,
                                                      kLinkErrorReliableBroken, kLinkErrorReliableBroken}));
}

// A migration brings the signalling up on a new connection (the new token)
// and closes the old one, which carried data sync: the binding moves to the
// up channel's server under its token, naming the current participant, and
// the switcher gets the new transport.
TEST_F(DataSyncBindTest, AClosedDataSyncConnectionMovesTheBindingToAnUpChannel) {
  Start();
  client_->InitDS("alice");
  auto first = Connect("old-token");
  ASSERT_TRUE(first);
  ASSERT_TRUE(Attached(0));
  Listener second_listener;
  auto second = Connect("new-token", &second_listener);
  ASSERT_TRUE(second);
  client_->InitDS("bob");
  ASSERT_TRUE(Sent({{link::kChannelSignal, ""},
                    {link::kChannelDataSync, "alice"},
                    {link::kChannelSignal, ""},
                    {link::kChannelDataSync, "bob"}}));
  ASSERT_TRUE(Attached(1));
  first->Disconnect();
  ASSERT_TRUE(Sent({{link::kChannelSignal, ""},
                    {link::kChannelDataSync, "alice"},
                    {link::kChannelSignal, ""},
                    {link::kChannelDataSync, "bob"},
                    {link::kChannelDataSync, "bob"}}));
  EXPECT_EQ(peer_->ds_tokens(), (std::vector<std::string>{"old-token", "old-token", "new-token"}));
  EXPECT_TRUE(waitUntil([&] { return Switcher(1)->attaches_ == 2; }));
  EXPECT_EQ(Switcher(1)->updates(), 1);
  EXPECT_EQ(peer_->connections(), 3);
  EXPECT_EQ(second_listener.events(), std::vector<std::string>{"connected"});
}

// A reliable loss of the QUIC connection carrying data sync while a
// WebSocket channel to the same server is up (the QUIC path black-holed):
// the binding is rebuilt over WebSocket, not again over the dead QUIC path
// where it would never come up, and the switcher is attached again.
TEST_F(DataSyncBindTest, AReliableLossOfTheQuicPathRebuildsTheBindingOverAnUpWebSocketChannel) {
  LinkClientOptions options;
  options.enable_reliable = true;
  Start(options);
  client_->InitDS("alice");
  auto quic = Connect("token", nullptr, kSignalConnectionQuic);
  ASSERT_TRUE(quic);
  ASSERT_TRUE(Attached(0));
  Listener ws_listener;
  auto ws = Connect("token", &ws_listener, kSignalConnectionWebSocket);
  ASSERT_TRUE(ws);
  peer_->BlackHole(kSignalConnectionQuic);
  ASSERT_TRUE(Sent({{link::kChannelSignal, ""},
                    {link::kChannelDataSync, "alice"},
                    {link::kChannelSignal, ""},
                    {link::kChannelDataSync, "alice"}}));
  EXPECT_EQ(peer_->ds_types(), (std::vector<int32_t>{kSignalConnectionQuic, kSignalConnectionWebSocket}));
  EXPECT_TRUE(waitUntil([&] { return Switcher(0)->attaches_ == 2; }));
  EXPECT_TRUE(waitUntil([&] { return listener_.ready == 2; }));
  EXPECT_EQ(ws_listener.events(), std::vector<std::string>{"connected"});
}

}  // namespace
}  // namespace mvx

