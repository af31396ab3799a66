// Conference signalling over the link client and a loopback link server:
// the signalling client joins over a link transport, the link transport's
// requests and server requests at the protocol's edges, its failure texts,
// and the port-based choice of link transports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_client/link_client_impl.h"
#include "mvx_common/connection.h"
#ifdef VELA_LINK_SERVER_QUIC
#include "mvx_common/quic_client.h"
#include "quic/tls/boringssl_loader.h"
#endif
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/message_thread.h"
#include "proto/signal_response.pb.h"
#include "rtc_base/third_party/base64/base64.h"
#include "sdk/conference/signaling/conference_signaling_channel_maker.h"
#include "sdk/conference/signaling/quiet_signaling_observer_test_util.h"
#include "sdk/signal/link_client_transport.h"
#include "sdk/signal/protobuf_message_helper.h"
#include "sdk/signal/signal_client.h"
#include "sdk/signal/signal_test_util.h"
#include "sdk/signal/sio_message_json.h"
#include "sdk/signal/transport_factory.h"
#include "sdk/signal/transport_pool_port.h"
#include "testing/https_server/test_server.h"
#include "testing/link_server/link_test_server.h"
#ifdef VELA_LINK_CONFERENCE_BRIDGE
#include "testing/common/log_lines.h"
#include "testing/link_server/conference_bridge.h"
#include "testing/signal_fixture/conference_fixture.h"
#endif

namespace zuv::signal {
namespace {

using test::MessageBox;
using test::OwnerThread;
using vela::testing::LinkTestServer;

// Made on the first call and shared by the tests of the process; the pointer is never deleted. The
// leaf covers both loopback addresses, so the IPv4 and IPv6 rows can use the same certificate.
vela::testing::TestPki& Pki() {
  static auto* p = [] {
    auto* made = new vela::testing::TestPki();
    made->MakeLeaf("server", {"vela.test"}, {"127.0.0.1", "::1"});
    return made;
  }();
  return *p;
}

std::string B64(const std::string& text) {
  std::string out;
  rtc::Base64::EncodeFromArray(text.data(), text.size(), &out);
  return out;
}

// The login answer of the link server: a signal_msg response with the
// participant id.
std::string LoginAnswer(const std::string& id) {
  signal_msg::Response response;
  response.set_status(signal_msg::Ok);
  // The id set here is what Join hands back to a test, so an expected "participant-7" proves that
  // this answer made the whole way to the success callback.
  response.mutable_join_response()->set_id(id);
  response.mutable_join_response()->set_role("presenter");
  return response.SerializeAsString();
}

// Turns observer callbacks into texts that a test can wait for and compare. The mutex guards the
// list because callbacks and the waiting test may run on different threads.
class Observer : public zuv::conference::test::QuietSignalingChannelObserver {
 public:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(s);
    cv_.notify_all();
  }
  // Searches the whole history, so a call that was noted before the wait began still counts.
  // Returns false once the timeout passes without a match.
  bool WaitFor(const std::string& call, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (auto& c : calls_)
        if (c == call) return true;
      return false;
    });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void OnServerDisconnected(const std::string& r) override { Note("Disconnected(" + r + ")"); }
  // Hosts are joined with commas and no trailing separator: reason "reauth_error" with hosts a and
  // b is noted as "Migration(reauth_error:a,b)".
  void OnServerMigration(const std::string& reason, const std::vector<std::string>& hosts) override {
    std::string joined;
    for (auto& h : hosts) joined += (joined.empty() ? "" : ",") + h;
    Note("Migration(" + reason + ":" + joined + ")");
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// One link transport: the server's transport and the link transport kind
// the signalling client uses over it, on IPv4 or IPv6 loopback (the server
// leaf names both addresses).
struct LinkCase {
  const char* name;
  LinkTestServer::Transport server;
  int32_t kind;
  // Defaults to false, so the IPv4 rows can leave it out.
  bool ipv6 = false;
};

// The names become test name suffixes and have to stay unique. The QUIC rows exist only in builds
// whose link server can speak QUIC.
const LinkCase kLinkCases[] = {
    {"Wss", LinkTestServer::Transport::kWebSocket, kTransportWebSocket},
    {"Wss6", LinkTestServer::Transport::kWebSocket, kTransportWebSocket, true},
#ifdef VELA_LINK_SERVER_QUIC
    {"Quic", LinkTestServer::Transport::kQuic, kTransportQuic},
    {"Quic6", LinkTestServer::Transport::kQuic, kTransportQuic, true},
#endif
};

// The file names follow from the leaf name "server" given in Pki(). Callers check the returned
// pointer before they use the server.
std::unique_ptr<LinkTestServer> StartServer(LinkTestServer::Transport transport, bool ipv6 = false) {
  LinkTestServer::Options so;
  so.transport = transport;
  so.ipv6 = ipv6;
  so.cert_file = Pki().dir() + "/server.pem";
  so.key_file = Pki().dir() + "/server.key";
  return LinkTestServer::Start(so);
}

// The link client's connection-layer clients, each creation of a connection
// recorded by its kind before it is handed on.
class RecordingClient : public mvx_common::IClient {
 public:
  // The log and its mutex are shared pointers, so the test can read the same list that several
  // wrapped clients write to.
  RecordingClient(std::unique_ptr<mvx_common::IClient> inner, std::shared_ptr<std::vector<std::string>> log,
                  std::shared_ptr<std::mutex> mutex)
      : inner_(std::move(inner)), log_(std::move(log)), mutex_(std::move(mutex)) {}
  std::shared_ptr<mvx_common::IConnection> createConnection(
      const mvx_common::ConnectOptions& options, std::weak_ptr<mvx_common::IConnectionHandler> handler) override {
    {
      // The inner scope releases the lock before the inner client is called, so creating a
      // connection never runs under the log mutex. The entry is written first and thus records an
      // attempt, whether or not a connection comes of it.
      std::lock_guard<std::mutex> lock(*mutex_);
      log_->push_back(inner_->kind() == mvx_common::TransportKind::kQuic ? "quic" : "ws");
    }
    return inner_->createConnection(options, std::move(handler));
  }
  mvx_common::TransportKind kind() const override { return inner_->kind(); }
  mvx_common::WorkerThread& worker() override { return inner_->worker(); }

 private:
  std::unique_ptr<mvx_common::IClient> inner_;
  std::shared_ptr<std::vector<std::string>> log_;
  std::shared_ptr<std::mutex> mutex_;
};

// Joins with `token` (by default one naming `host`); the joined
// participant's id, or the failure text prefixed with "failed: ".
std::string Join(OwnerThread& owner, const std::shared_ptr<SignalClient>& client, const std::string& host,
                 std::string token = "") {
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  std::string result;
  if (token.empty()) token = B64(R"({"tokenId":"tok-1","relayServerHosts":[")" + host + "\"]}");
  const int r = owner.Run([&] {
    return client->Join(
        token,
        [&](sio::message::ptr m) {
          std::lock_guard<std::mutex> lock(mutex);
          result = conference::SioText(m, "id");
          ++done;
          cv.notify_all();
        },
        [&](ExceptionPtr e) {
          std::lock_guard<std::mutex> lock(mutex);
          result = "failed: " + e->Message();
          ++done;
          cv.notify_all();
        });
  });
  // A non-zero result is reported at once instead of waiting for a callback.
  if (r != 0) return "join returned " + std::to_string(r);
  std::unique_lock<std::mutex> lock(mutex);
  // Waiting on the counter rather than on the text means an empty id still ends the wait and is
  // returned as it is.
  if (!cv.wait_for(lock, std::chrono::seconds(15), [&] { return done > 0; })) return "no answer";
  return result;
}

std::shared_ptr<SignalClient> MakeSignalClient(OwnerThread& owner, const std::shared_ptr<vela::media::MvxConfig>& config,
                                               const std::shared_ptr<Observer>& observer,
                                               const std::shared_ptr<mvx::LinkClient>& link) {
  // The client is created and wired up on the owner thread, where Join is later called too. The
  // observer and the link are set before the client is handed out, so no join can start without
  // them.
  return owner.Run([&] {
    auto c = SignalClient::Create(MakeTransportPoolFactory(config), config);
    c->AddObserver(observer);
    c->SetLinkClient(link);
    return c;
  });
}

// Each test runs once per row of kLinkCases against a fresh server, config and link client.
class SignalLinkTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    // The certificates are checked first because the server's start needs their files.
    ASSERT_TRUE(Pki().ok());
    server_ = StartServer(GetParam().server, GetParam().ipv6);
    ASSERT_TRUE(server_);
    LinkTestServer::Script script;
    // The relogin branch answers with a different text when a payload arrives, so a wrongly filled
    // request shows up in the acknowledgement that the client sees.
    script.responder = [](const std::string& method, const std::string& payload) -> std::string {
      if (method == "login") return LoginAnswer("participant-7");
      if (method == "relogin") return payload.empty() ? "ok" : "unexpected payload";
      // The length is given because the bytes end in a zero, at which a plain C string constructor
      // would stop.
      return std::string("\x8a\x02\x00", 3);  // a plain ["ok"]
    };
    server_->SetScript(script);

    config_ = vela::media::CreateNewMvxConfig();
    // Exactly one of the two link transports is enabled, so a join can't quietly succeed over the
    // kind that the row does not mean to test.
    config_->WithLock([quic = GetParam().kind == kTransportQuic](vela::media::MvxConfig& m) {
      m.link_client_config_.enable = true;
      m.link_client_config_.enable_websocket = !quic;
      m.link_client_config_.enable_quic = quic;
      // The four intervals add up to the life time below: 4 x 500 = 2000.
      m.kSignalConfig.client_transaction_options.intervals = {500, 500, 500, 500};
      m.kSignalConfig.client_transaction_options.life_time = 2000;
      m.kSignalConfig.client_transaction_options.wait_finish_time = 100;
    });
    link_ = mvx::LinkClientImpl::Create({}, Environment());
    ASSERT_TRUE(link_);
  }

  // The shipped transports, trusting the test CA, with short delays.
  mvx::LinkClientEnvironment Environment() {
    mvx::LinkClientEnvironment env;
    env.ca_file = Pki().ca_file();
    env.timing.hello_timeout_ms = 3000;
    env.timing.connect_timeout_ms = 3000;
    return env;
  }

  // The loopback address of the row, bare and as a uri host.
  std::string Address() const { return GetParam().ipv6 ? "::1" : "127.0.0.1"; }
  std::string Host() const { return GetParam().ipv6 ? "[::1]" : "127.0.0.1"; }
  std::string Url() const { return "http://" + Host() + ":" + std::to_string(server_->port()); }

  // Members are destroyed in reverse order: the owner thread goes first, then the link client and
  // the config, and the server last.
  std::unique_ptr<LinkTestServer> server_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<mvx::LinkClientImpl> link_;
  OwnerThread owner_;
};

// Covers a full round: the client logs in through the link, then the server sends a request of its
// own and the client must report it to the observer as a migration.
TEST_P(SignalLinkTest, JoinOverTheLinkTransportAndReauthErrorOneIsAMigration) {
  auto observer = std::make_shared<Observer>();
  auto client = MakeSignalClient(owner_, config_, observer, link_);
  EXPECT_EQ(Join(owner_, client, Host() + ":" + std::to_string(server_->port())), "participant-7");
  // The login went as an rpc request named by the event, with signal_msg
  // bytes that carry the conference token.
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "login");
  EXPECT_FALSE(requests[0].payload.empty());
  EXPECT_EQ(server_->signal_bound(), 1);

  // The event name has a hyphen, while the reason reported to the observer has an underscore. The
  // reported host is the bare address without port or brackets, so the IPv6 rows expect
  // "Migration(reauth_error:::1)".
  server_->RequestAll(1, "reauth-error", "1", false);
  EXPECT_TRUE(observer->WaitFor("Migration(reauth_error:" + Address() + ")", 5000)) << ::testing::PrintToString(observer->calls());
  // The last reference held by the test is dropped on the owner thread, the thread the client was
  // created and used on.
  owner_.Run([&] { client.reset(); });
}

#ifdef VELA_LINK_CONFERENCE_BRIDGE
// The conference fixture behind the link server's bridge: its notification
// reaches the signalling client as the link carries one, one-way, with
// nothing for the transport to answer or find missing.
TEST_P(SignalLinkTest, ABridgedNotificationReachesTheClientWithoutAParseError) {
  std::string why;
  // Skips rather than fails where the fixture can't run, and prints the reason.
  if (!test::ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
  test::ConferenceFixture fixture;
  ASSERT_GT(fixture.port(), 0);
  LinkTestServer::Script script;
  script.conference = std::make_shared<vela::testing::ConferenceBridge>(fixture.host());
  // Replaces the script from SetUp, so the login is now answered by the bridge and not by the
  // fixed responder.
  server_->SetScript(script);
  // Created before the client, so that lines logged while joining are recorded as well.
  vela::testing::LineRecorder lines;
  auto observer = std::make_shared<Observer>();
  auto client = MakeSignalClient(owner_, config_, observer, link_);
  const std::string host = Host() + ":" + std::to_string(server_->port());
  // The token has to serve two readers: the fixture needs its room and user, and the client needs
  // relayServerHosts to find the link server. The id expected back is the fixture's token id for
  // alice, not a participant id from LoginAnswer.
  EXPECT_EQ(Join(owner_, client, host,
                 fixture.Token("r1", "alice", R"("tokenIdIsParticipantId":true,"relayServerHosts":[")" + host + "\"]")),
            "fixture-token-alice");
  fixture.Push("participant", R"({"action":"join","data":{"id":"bob","user":"bob"}})", "ev-1", true,
               "fixture-token-alice");
  // The signalling client's handler took it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 10 ms for up to 5 seconds. Only after the handler's line has been seen do the zero
  // counts below mean something; checked earlier, they would hold simply because nothing had
  // arrived.
  while (lines.Count("Received user join/leave message(participant)") == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // An exact count, so a notification that is delivered twice fails the test.
  EXPECT_EQ(lines.Count("Received user join/leave message(participant)"), 1u);
  EXPECT_EQ(lines.Count("need ack without tid"), 0u) << ::testing::PrintToString(lines.Matching("parse event"));
  EXPECT_EQ(lines.Count("Unsupport request event"), 0u);
  owner_.Run([&] { client.reset(); });
}
#endif

// Drives the transport directly, without a SignalClient on top, so that the raw request and its
// acknowledgement can be checked.
TEST_P(SignalLinkTest, ReloginSendsAnEmptyPayloadAndReceivesOk) {
  auto listener = std::make_shared<test::RecordingTransportListener>();
  auto transport = owner_.Run([&] {
    auto t = LinkClientTransport::Create(GetParam().kind, config_, link_, 1);
    t->AddListener(listener);
    // Has to be set before Connect, because the hello that opens the link carries it as its token.
    t->SetTransportOption("ticket-9");
    return t;
  });
  // Atomic because the callback and the test body need not run on the same thread.
  std::atomic<int> connected{0};
  // A result of 0 says only that the attempt was started; success is reported later through the
  // callback, hence the wait that follows.
  ASSERT_EQ(owner_.Run([&] {
              return transport->Connect(Url(), NetInterfaceInfo(), [&] { ++connected; },
                                        [](ExceptionPtr e) { ADD_FAILURE() << e->Message(); });
            }),
            0);
  ASSERT_TRUE(owner_.WaitOn([&] { return connected.load() == 1; }, 5000));
  ASSERT_EQ(server_->hellos().size(), 1u);
  EXPECT_EQ(server_->hellos()[0].token, "ticket-9");

  MessageBox acks;
  // The message has no arguments, which must reach the server as an empty payload and not as an
  // encoded empty list.
  ASSERT_EQ(owner_.Run([&] { return transport->Send(SignalMessage{"t1", "relogin", {}}, acks.Callback(owner_.get())); }),
            0);
  ASSERT_TRUE(acks.WaitFor(1, 5000));
  // The acknowledgement has to arrive on the owner thread, which was given to the callback for
  // this check.
  EXPECT_FALSE(acks.wrong_thread());
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].method, "relogin");
  EXPECT_EQ(server_->requests()[0].payload, "");
  // The server's bare "ok" is expected to come back as an argument list with one string.
  EXPECT_EQ(RenderArgs("relogin", acks.at(0).args, true), R"(["ok"])");
  owner_.Run([&] { transport.reset(); });
}

// The link's keepalive answers reach the transport's record as they come;
// the transport whose connection carries the bound data sync says so (the
// pool keeps it however idle its signalling), a second one of the same link
// client does not, nor one of a link client without data sync.
TEST_P(SignalLinkTest, KeepaliveAnswersAndTheDataSyncCarrierShowOnTheTransport) {
  // With data sync on, the first transport must become the carrier; with it off, neither may.
  const struct {
    bool enable_ds;
    bool first_carries;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enable_ds ? "data sync" : "no data sync");
    mvx::LinkClientEnvironment env = Environment();
    // At one keepalive every 50 ms, a 5000 ms wait leaves room for about a hundred, so a slow
    // machine does not make the test fail.
    env.timing.keepalive_interval_ms = 50;
    mvx::LinkClientOptions options;
    options.enable_ds = c.enable_ds;
    // A link client of its own for each row, since the data sync option is passed at creation. It
    // hides nothing of link_, which this test leaves unused.
    auto link = mvx::LinkClientImpl::Create(options, env);
    ASSERT_TRUE(link);
    std::vector<std::shared_ptr<LinkClientTransport>> transports;
    for (uint32_t i = 1; i <= 2; ++i) {
      auto t = owner_.Run([&] { return LinkClientTransport::Create(GetParam().kind, config_, link, i); });
      std::atomic<int> connected{0};
      ASSERT_EQ(owner_.Run([&] {
                  return t->Connect(Url(), NetInterfaceInfo(), [&] { ++connected; },
                                    [](ExceptionPtr e) { ADD_FAILURE() << e->Message(); });
                }),
                0);
      // The first transport is connected before the second is created, which settles which of them
      // is first to carry the data sync.
      ASSERT_TRUE(owner_.WaitOn([&] { return connected.load() == 1; }, 5000));
      transports.push_back(t);
    }
    // On the owner thread.
    auto keepalive = [&](size_t i) { return transports[i]->GetTransportInfo().last_keepalive_ms; };
    // Takes two steps: a time above 0 shows that an answer was recorded, and a later time above
    // the first shows that the record is refreshed and not just set once.
    ASSERT_TRUE(owner_.WaitOn([&] { return keepalive(0) > 0; }, 5000));
    const int64_t first = owner_.Run([&] { return keepalive(0); });
    EXPECT_TRUE(owner_.WaitOn([&] { return keepalive(0) > first; }, 5000));
    // Keepalive answers must not count as notifications, so this time stays at 0.
    EXPECT_EQ(owner_.Run([&] { return transports[0]->GetTransportInfo().last_recv_notification_ms; }), 0);
    // Waits because the carrier may be settled only after the connect callback. In the row without
    // data sync the condition already holds at the first look.
    EXPECT_TRUE(owner_.WaitOn([&] { return transports[0]->CarriesDataSync() == c.first_carries; }, 5000));
    EXPECT_FALSE(owner_.Run([&] { return transports[1]->CarriesDataSync(); }));
    owner_.Run([&] {
      for (auto& t : transports) t->Disconnect();
    });
    // Disconnecting must give up the carrier role. The transports are kept until this has been
    // seen, because the condition still reads the first one.
    EXPECT_TRUE(owner_.WaitOn([&] { return !transports[0]->CarriesDataSync(); }, 5000));
    owner_.Run([&] { transports.clear(); });
  }
}

TEST_P(SignalLinkTest, RefusedHelloAndFailedInitGiveTheirTexts) {
  // A link client whose environment makes no connection-layer client: every
  // channel's Init fails.
  mvx::LinkClientEnvironment none = Environment();
  // Returning null here makes the link client unable to create any connection, without the need
  // for a broken server.
  none.make_transport_client = [](int32_t, std::shared_ptr<mvx_common::WorkerThread>) { return nullptr; };
  auto unusable = mvx::LinkClientImpl::Create({}, none);
  // The rows fail at different moments. A refused hello is learned only after Connect has returned
  // 0, while a failed init makes Connect itself return -1. Both must still call the error
  // callback.
  struct Case {
    const char* name;
    std::shared_ptr<mvx::LinkClientImpl> link;
    uint32_t hello_code;
    int32_t connect_result;
    const char* text;
  } cases[] = {
      {"refused hello", link_, 401, 0, "linkclient connect failed"},
      {"failed init", unusable, 0, -1, "rpc service init failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTestServer::Script script;
    // The second row sets 0, so the refusal of the first row does not carry over to it.
    script.hello_code = c.hello_code;
    server_->SetScript(script);
    auto transport = owner_.Run([&] { return LinkClientTransport::Create(GetParam().kind, config_, c.link, 1); });
    std::mutex mutex;
    int code = 0;
    std::string text;
    EXPECT_EQ(owner_.Run([&] {
                return transport->Connect(Url(), NetInterfaceInfo(), [] { ADD_FAILURE() << "connected"; },
                                          [&](ExceptionPtr e) {
                                            std::lock_guard<std::mutex> lock(mutex);
                                            code = static_cast<int>(e->Type());
                                            // Set after the code and under the same lock, so once
                                            // the wait below sees a text, the code is valid too.
                                            text = e->Message();
                                          });
              }),
              c.connect_result);
    ASSERT_TRUE(owner_.WaitOn([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !text.empty();
    }, 5000));
    // Both failures share one code, so the message is the only thing that tells them apart.
    EXPECT_EQ(code, 3009);
    EXPECT_EQ(text, c.text);
    owner_.Run([&] { transport.reset(); });
  }
}

// Needs no server: transports are created and asked for their kind but never connected.
TEST(SignalLinkPortTest, PortChoosesTheLinkTransportKinds) {
  auto config = vela::media::CreateNewMvxConfig();
  // Both kinds are enabled, so a missing kind in the result can come only from the port.
  config->WithLock([](vela::media::MvxConfig& m) {
    m.link_client_config_.enable = true;
    m.link_client_config_.enable_websocket = true;
    m.link_client_config_.enable_quic = true;
  });
  auto link = mvx::LinkClientImpl::Create({});
  // Port 10768 gives QUIC alone, 443 and 80 give WebSocket alone, and a port with no fixed meaning
  // such as 8443 gives both.
  struct Case {
    uint16_t port;
    std::vector<int32_t> kinds;
  } cases[] = {{10768, {kTransportQuic}}, {443, {kTransportWebSocket}}, {80, {kTransportWebSocket}},
               {8443, {kTransportQuic, kTransportWebSocket}}};
  OwnerThread owner;
  owner.Run([&] {
    TransportFactoryUnion factories(config, link);
    factories.SetSelectByPort(true);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.port);
      auto transports = factories.CreateTransports(nullptr, config, c.port);
      std::vector<int32_t> kinds;
      for (auto& t : transports) kinds.push_back(t->GetTransportType());
      // Comparing vectors checks the order too, so for 8443 QUIC must come before WebSocket.
      EXPECT_EQ(kinds, c.kinds);
    }
  });
  // The factories and transports are local to the lambda above, so they are already gone when the
  // link client is destroyed.
  link->Destroy();
}

// The generator puts the row's name at the end of the test name, as in "/Wss6", in place of a
// plain index.
INSTANTIATE_TEST_SUITE_P(Transports, SignalLinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef VELA_LINK_SERVER_QUIC
// Both link transports are enabled and the port names neither: QUIC is
// tried first, and with nobody on the QUIC port the join goes over the
// WebSocket transport to the same port.
TEST(SignalLinkFallbackTest, DeadQuicPortFallsBackToWebSocket) {
  ASSERT_TRUE(Pki().ok());
  // No QUIC server in the process points the engine at its TLS library:
  // test binaries do not sit beside libVelaRTC.so, where it is looked for.
#ifdef VELA_QUIC_TLS_SHIM_PATH
  zqc_bssl_set_library_path(VELA_QUIC_TLS_SHIM_PATH);
#endif
  // Only a WebSocket server is started, so a QUIC attempt to the same port number finds no peer
  // there.
  auto wss = StartServer(LinkTestServer::Transport::kWebSocket);
  ASSERT_TRUE(wss);
  LinkTestServer::Script script;
  script.responder = [](const std::string& method, const std::string&) -> std::string {
    return method == "login" ? LoginAnswer("participant-9") : std::string("\x8a\x02\x00", 3);
  };
  wss->SetScript(script);
  auto config = vela::media::CreateNewMvxConfig();
  config->WithLock([](vela::media::MvxConfig& m) {
    m.link_client_config_.enable = true;
    m.link_client_config_.enable_websocket = true;
    m.link_client_config_.enable_quic = true;
  });
  // Shared with each RecordingClient, so the list outlasts whichever of them is released first.
  auto attempts = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  mvx::LinkClientEnvironment env;
  env.ca_file = Pki().ca_file();
  env.timing.hello_timeout_ms = 3000;
  env.timing.connect_timeout_ms = 3000;
  // Builds the connection-layer client for the requested kind and wraps it, so that the order of
  // attempts can be read afterwards. The CA is set in the options of both kinds, as the clients
  // are made here by hand.
  env.make_transport_client = [&](int32_t type, std::shared_ptr<mvx_common::WorkerThread> worker)
      -> std::unique_ptr<mvx_common::IClient> {
    std::unique_ptr<mvx_common::IClient> inner;
    if (type == mvx::kSignalConnectionQuic) {
      mvx_common::QuicClientOptions o;
      o.ca_file = Pki().ca_file();
      inner = mvx_common::createQuicClient(std::move(worker), o);
    } else {
      mvx_common::WebSocketClientOptions o;
      o.ca_file = Pki().ca_file();
      inner = mvx_common::createWebSocketClient(std::move(worker), o);
    }
    // A null must be passed on unwrapped, because RecordingClient calls its inner client without
    // checking it.
    if (!inner) return nullptr;
    return std::make_unique<RecordingClient>(std::move(inner), attempts, mutex);
  };
  auto link = mvx::LinkClientImpl::Create({}, env);
  OwnerThread owner;
  auto client = MakeSignalClient(owner, config, std::make_shared<Observer>(), link);
  EXPECT_EQ(Join(owner, client, "127.0.0.1:" + std::to_string(wss->port())), "participant-9");
  // One hello shows that the fallback connected to the server once and did not open a second link.
  ASSERT_EQ(wss->hellos().size(), 1u);
  {
    std::lock_guard<std::mutex> lock(*mutex);
    // At least two, since further attempts are allowed; only the first two entries and their order
    // are fixed.
    ASSERT_GE(attempts->size(), 2u);
    EXPECT_EQ((*attempts)[0], "quic");
    EXPECT_EQ((*attempts)[1], "ws");
  }
  // The signalling client is released before the link client it uses is destroyed.
  owner.Run([&] { client.reset(); });
  link->Destroy();
}
#endif

TEST(SignalLinkDefaultsTest, TheShippedConferenceServicesMakeTheRealLinkClient) {
  // Has to run before the services are fetched, so that they are the ones a real conference would
  // get.
  conference::InstallConferenceSignalingChannelMaker();
  auto services = conference::GetConferenceClientServices();
  ASSERT_TRUE(services.make_link_client);
  auto link = services.make_link_client(true, false, 65000, 1);
  ASSERT_TRUE(link);
  EXPECT_TRUE(std::dynamic_pointer_cast<mvx::LinkClientImpl>(link));
  link->Destroy();
}

}  // namespace
}  // namespace zuv::signal
