// The socket.io transport against the real socket.io 2.x server.
#include "sdk/signal/socketio_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/signal/signal_test_util.h"
#include "sio_client/sio_test_server.h"
#include "testing/common/process_counts.h"
#include "testing/socks5/tinyproxy.h"

namespace zuv::signal {
namespace {

using test::MessageBox;
using test::Obj;
using test::OwnerThread;
using test::RecordingTransportListener;
using test::Str;
using test::WaitUntil;

// Fixture around one server shared by the whole suite, with a fresh configuration, listener and
// owner thread for each test. The transport's state is plain data without a lock, so tests create,
// call, inspect and drop it inside owner_.Run() and use the returned value on the test thread.
class SocketIOTransportTest : public ::testing::Test {
 protected:
  // Probes first whether the server can run on this machine. The reason is only stored here;
  // SetUp() turns it into a skip for each test, and server_ then stays null.
  static void SetUpTestSuite() {
    std::string why;
    if (!sio::test::SioServer::Available(&why)) {
      skip_reason_ = new std::string(why);
      return;
    }
    server_ = new sio::test::SioServer(sio::test::SioServer::Options());
  }
  // After a skipped suite server_ is still null, and deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp() and keeps the test body from running, so nothing below
    // touches the null server_. TearDown() still runs, which is why it checks transport_ first.
    if (skip_reason_) GTEST_SKIP() << *skip_reason_;
    ASSERT_GT(server_->port(), 0);
    config_ = vela::media::CreateNewMvxConfig();
    listener_ = std::make_shared<RecordingTransportListener>();
  }
  // Drops the fixture's reference on the owner thread, so that the destructor runs there when this
  // was the last one. Tests that dropped the transport themselves leave null here.
  void TearDown() override {
    if (transport_) owner_.Run([&] { transport_.reset(); });
  }

  // Builds a transport on the owner thread with the listener already attached, so no notification
  // can be missed. A release delay of -1 would select the configured delay; it becomes 0 here,
  // while an explicit value such as 400 is kept.
  std::shared_ptr<SocketIOTransport> Make(SocketIOTransport::TestOptions options = {}) {
    if (options.release_delay_ms < 0) options.release_delay_ms = 0;
    return owner_.Run([&] {
      auto t = SocketIOTransport::Create(config_, options);
      t->AddListener(listener_);
      return t;
    });
  }

  // Connects `transport_` to the suite's server and waits for on_connected.
  // The transport calls on_connected again after every reconnection, so what
  // it writes outlives this call.
  void ConnectTransport(const std::string& url = "") {
    struct Seen {
      std::atomic<bool> connected{false}, on_owner{false};
    };
    // Shared ownership rather than locals captured by reference: the callback stays stored in the
    // transport and may write again long after this function returned. The fields are atomic
    // because the owner thread writes them while the test thread polls.
    auto seen = std::make_shared<Seen>();
    rtc::MessageThread* owner = owner_.get();
    // A result of 0 only says that the attempt started; the outcome arrives through on_connected,
    // which the wait below looks for.
    ASSERT_EQ(owner_.Run([&] {
      return transport_->Connect(
          url.empty() ? server_->url() : url, NetInterfaceInfo(),
          [seen, owner] {
            // Stored before `connected`, so once the wait sees `connected` the thread check
            // already has its final value.
            seen->on_owner = owner->IsCurrent();
            seen->connected = true;
          },
          [](ExceptionPtr) {});
    }), 0);
    ASSERT_TRUE(WaitUntil([&] { return seen->connected.load(); }, 10000));
    EXPECT_TRUE(seen->on_owner.load());
    EXPECT_EQ(owner_.Run([&] { return transport_->GetTransportInfo().status; }), kConnected);
  }

  // Tells the server how to acknowledge the event `name`. `args_json` is pasted in unquoted and
  // must be valid JSON, for example ["ok",{}]; `name` is quoted but not escaped. With `drop` set
  // the request stays unacknowledged.
  void AckRule(const std::string& name, const std::string& args_json, int delay_ms = 0, bool drop = false) {
    server_->Command("{\"cmd\":\"ack_rule\",\"name\":\"" + name + "\",\"args\":" + args_json +
                     ",\"delay_ms\":" + std::to_string(delay_ms) + ",\"drop\":" + (drop ? "true" : "false") + "}");
    // Waits until the server has reported the rule, otherwise a request sent right afterwards
    // could overtake it. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(server_->lines.WaitFor(
        [&](const rapidjson::Document& d) { return sio::test::Is(d, "ack_rule") && sio::test::Str(d, "name") == name; },
        5000));
  }

  // The next event line of `name` the server received.
  std::string ServerEvent(const std::string& name, int timeout_ms = 5000) {
    // Starts empty, and tests read an empty result as "no such event within the timeout".
    // Successive calls are expected to yield successive events, so each one uses up the line it
    // found.
    std::string line;
    server_->lines.WaitFor(
        [&](const rapidjson::Document& d) { return sio::test::Is(d, "event") && sio::test::Str(d, "name") == name; },
        timeout_ms, &line);
    return line;
  }

  static sio::test::SioServer* server_;
  static std::string* skip_reason_;
  OwnerThread owner_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<RecordingTransportListener> listener_;
  std::shared_ptr<SocketIOTransport> transport_;
};

sio::test::SioServer* SocketIOTransportTest::server_ = nullptr;
std::string* SocketIOTransportTest::skip_reason_ = nullptr;

// Follows one request to the server and its acknowledgement back, checking the wire format, the
// callback thread, the bookkeeping and the masking of credentials in the log. The sink is
// installed first so that it sees the connection's log lines too.
TEST_F(SocketIOTransportTest, RequestCarriesTheEnvelopeAndTheAckComesBackAsStatusAndPayload) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  // Three elements: status, payload and the tid. The transport strips the last one, so the
  // callback below gets two.
  AckRule("login", R"(["ok",{"id":"room-1","reconnectionTicket":"TICKET-SECRET"},"$tid"])");
  transport_ = Make();
  ConnectTransport();

  MessageBox acks;
  SignalMessage login{"tid-1", "login",
                      WrapArgsWithTraceId({Obj({{"token", Str("TOKEN-SECRET")}, {"user", Str("u1")}})}, "trace-1")};
  // The callback is told which thread to expect, which is what makes wrong_thread() meaningful
  // further down.
  ASSERT_EQ(owner_.Run([&] { return transport_->Send(login, acks.Callback(owner_.get())); }), 0);

  const std::string wire = ServerEvent("login");
  // The user's object has to end up under "data", next to the trace id and the tid. The tid was
  // given only in the message, not in its arguments, so finding it inside the arguments shows that
  // sending added it.
  EXPECT_NE(wire.find(R"("args":[{)"), std::string::npos) << wire;
  EXPECT_NE(wire.find(R"("trace-id":"trace-1")"), std::string::npos) << wire;
  EXPECT_NE(wire.find(R"("tid":"tid-1")"), std::string::npos) << wire;
  EXPECT_NE(wire.find(R"("data":{"token":"TOKEN-SECRET","user":"u1"})"), std::string::npos) << wire;

  ASSERT_TRUE(acks.WaitFor(1, 5000));
  EXPECT_FALSE(acks.wrong_thread());
  SignalMessage ack = acks.at(0);
  EXPECT_EQ(ack.tid, "tid-1");
  EXPECT_EQ(ack.event, "login");
  ASSERT_EQ(ack.args.size(), 2u);  // the tid object is not passed up
  EXPECT_EQ(ack.args[0]->get_string(), "ok");
  EXPECT_EQ(ack.args[1]->get_map().at("id")->get_string(), "room-1");
  ASSERT_TRUE(listener_->WaitFor("ack_or_event", 1, 2000));
  EXPECT_EQ(listener_->calls().back().a, "tid-1");
  EXPECT_GT(owner_.Run([&] { return transport_->GetTransportInfo().last_recv_ack_ms; }), 0);
  // The acknowledgement must also remove the request from the cache, or it would be sent again
  // after a reconnection.
  EXPECT_EQ(owner_.Run([&] { return transport_->cached_count(); }), 0u);

  // The two negative checks alone would also pass if nothing had been logged. The masked forms
  // after them prove that both fields did reach the log with their values replaced.
  EXPECT_FALSE(sink.Contains("TOKEN-SECRET"));
  EXPECT_FALSE(sink.Contains("TICKET-SECRET"));
  EXPECT_TRUE(sink.Contains(R"("token":"******")"));
  EXPECT_TRUE(sink.Contains(R"("reconnectionTicket":"******")"));
}

// Counterpart to the three-element case: with only status and payload there is no trailing tid to
// strip, so both elements must arrive. Stripping the last element blindly would lose {"a":1}.
TEST_F(SocketIOTransportTest, ShortAcknowledgementsPassUnchanged) {
  AckRule("short", R"(["ok",{"a":1}])");
  transport_ = Make();
  ConnectTransport();
  MessageBox acks;
  owner_.Run([&] { return transport_->Send(SignalMessage{"t-short", "short", {}}, acks.Callback()); });
  ASSERT_TRUE(acks.WaitFor(1, 5000));
  EXPECT_EQ(RenderArgs("short", acks.at(0).args, true), R"(["ok", {"a":1}])");
}

TEST_F(SocketIOTransportTest, ServerRequestsAreAnsweredAtOnceAndDelivered) {
  transport_ = Make();
  MessageBox events;
  // Registers twice for the same event before connecting. The second handler replaces the first,
  // whose only action is to fail the test.
  owner_.Run([&] {
    transport_->RegistReceivedEvent("participant", [](const SignalMessage&) { ADD_FAILURE() << "replaced"; });
    transport_->RegistReceivedEvent("participant", events.Callback(owner_.get()));
  });
  ConnectTransport();
  // "ack":true makes the server ask for an answer and report it as an "ack" line, so the reply is
  // checked from the server's side and independently of the handler.
  server_->Command(R"({"cmd":"emit","event":"participant","args":[{"tid":"S1","action":"join"}],"ack":true})");
  std::string line;
  ASSERT_TRUE(server_->lines.WaitFor([](const rapidjson::Document& d) { return sio::test::Is(d, "ack"); }, 5000, &line));
  // The answer repeats the request's tid, here S1, behind the status "ok".
  EXPECT_NE(line.find(R"("args":["ok",{"tid":"S1"}])"), std::string::npos) << line;
  ASSERT_TRUE(events.WaitFor(1, 5000));
  EXPECT_FALSE(events.wrong_thread());
  EXPECT_EQ(events.at(0).tid, "S1");
  EXPECT_EQ(events.at(0).event, "participant");
  ASSERT_EQ(events.at(0).args.size(), 1u);
  EXPECT_EQ(events.at(0).args[0]->get_map().at("action")->get_string(), "join");
  EXPECT_GT(owner_.Run([&] { return transport_->GetTransportInfo().last_recv_notification_ms; }), 0);

  // Without a tid the answer still goes out, with an empty tid.
  server_->Command(R"({"cmd":"emit","event":"participant","args":[{"action":"leave"}],"ack":true})");
  ASSERT_TRUE(server_->lines.WaitFor([](const rapidjson::Document& d) { return sio::test::Is(d, "ack"); }, 5000, &line));
  EXPECT_NE(line.find(R"("args":["ok",{"tid":""}])"), std::string::npos) << line;
  ASSERT_TRUE(events.WaitFor(2, 5000));
  EXPECT_EQ(events.at(1).tid, "");
  owner_.Run([&] { transport_.reset(); });  // before `events` goes
}

// Silencing the callbacks must not silence the protocol: the server still gets its answer, while
// the event handler, the pending acknowledgement and the listener all stay quiet.
TEST_F(SocketIOTransportTest, DisabledCallbacksReachNobodyButServerRequestsAreStillAnswered) {
  AckRule("slow", R"(["ok",{},"$tid"])", 300);
  transport_ = Make();
  MessageBox events, acks;
  owner_.Run([&] { transport_->RegistReceivedEvent("text", events.Callback()); });
  ConnectTransport();
  // Both calls run in one task on the owner thread, so no acknowledgement can be handled between
  // them. The 300 ms rule keeps the answer outstanding well past this point.
  owner_.Run([&] {
    transport_->Send(SignalMessage{"t-slow", "slow", {}}, acks.Callback());
    transport_->DisableEventCallback();
  });
  server_->Command(R"({"cmd":"emit","event":"text","args":[{"tid":"S2"}],"ack":true})");
  std::string line;
  ASSERT_TRUE(server_->lines.WaitFor([](const rapidjson::Document& d) { return sio::test::Is(d, "ack"); }, 5000, &line));
  EXPECT_NE(line.find("S2"), std::string::npos);
  // Twice the 300 ms acknowledgement delay. The zero counts below say something only once the late
  // acknowledgement has had time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(events.size(), 0u);
  EXPECT_EQ(acks.size(), 0u);
  EXPECT_EQ(listener_->Count("ack_or_event"), 0);
}

TEST_F(SocketIOTransportTest, RefusedAndDuplicateSendsNeverAcknowledge) {
  // Dropping the acknowledgement keeps the request cached, which the duplicate check and the cache
  // counts below depend on.
  AckRule("held", "[]", 0, /*drop=*/true);
  transport_ = Make();
  MessageBox acks;
  // Before Connect() both ways of sending are refused with -1. The refused request is not cached
  // either: the count below is 1 after t1 alone.
  EXPECT_EQ(owner_.Run([&] { return transport_->Send(SignalMessage{"t0", "held", {}}, acks.Callback()); }), -1);
  EXPECT_EQ(owner_.Run([&] { return transport_->SendWithoutAck(SignalMessage{"", "held", {}}); }), -1);
  ConnectTransport();
  EXPECT_EQ(owner_.Run([&] { return transport_->Send(SignalMessage{"t1", "held", {}}, acks.Callback()); }), 0);
  // A tid that is still cached is accepted with 0 but not sent a second time, so the return value
  // does not tell the caller about the duplicate.
  EXPECT_EQ(owner_.Run([&] { return transport_->Send(SignalMessage{"t1", "held", {}}, acks.Callback()); }), 0);
  EXPECT_FALSE(ServerEvent("held").empty());
  EXPECT_TRUE(ServerEvent("held", 300).empty());  // the duplicate never left
  EXPECT_EQ(owner_.Run([&] { return transport_->cached_count(); }), 1u);
  // Forgets the request without running its callback; the empty `acks` at the end confirms it.
  owner_.Run([&] { transport_->ClearCachedMessage("t1"); });
  EXPECT_EQ(owner_.Run([&] { return transport_->cached_count(); }), 0u);
  // Without acknowledgement: the arguments go out unchanged.
  EXPECT_EQ(owner_.Run([&] { return transport_->SendWithoutAck(SignalMessage{"", "note", {Str("raw")}}); }), 0);
  EXPECT_NE(ServerEvent("note").find(R"("args":["raw"])"), std::string::npos);
  EXPECT_EQ(acks.size(), 0u);
}

// Leaves two requests unanswered, breaks the connection and checks that they wait for
// OnTransportReady() before going out again in their original order.
TEST_F(SocketIOTransportTest, CachedRequestsAreResentInOrderAfterReconnection) {
  // Automatic reconnection is off by default and has to be allowed before the transport connects.
  config_->WithLock([](vela::media::MvxConfig& c) { c.kSignalConfig.disable_socketio_reconnect = false; });
  AckRule("pending", "[]", 0, /*drop=*/true);
  SocketIOTransport::TestOptions options;
  options.reconnect_delay_ms = 100;
  transport_ = Make(options);
  ConnectTransport();
  // With reconnection allowed and no interface bound, the transport's own default of 10 attempts
  // reaches the client.
  EXPECT_EQ(owner_.Run([&] { return transport_->client_reconnect_attempts(); }), 10);
  MessageBox acks;
  owner_.Run([&] {
    transport_->Send(SignalMessage{"p1", "pending", {}}, acks.Callback());
    transport_->Send(SignalMessage{"p2", "pending", {}}, acks.Callback());
  });
  // Two waits because there are two requests: both must have reached the server before the
  // connection is broken, or a late first delivery could pass for a resend.
  ASSERT_FALSE(ServerEvent("pending").empty());
  ASSERT_FALSE(ServerEvent("pending").empty());

  server_->Command(R"({"cmd":"raw","data":"1"})");  // an engine close frame: the client reconnects
  ASSERT_TRUE(listener_->WaitFor("reconnecting", 1, 5000));
  ASSERT_TRUE(owner_.WaitOn([&] { return transport_->GetTransportInfo().status == kConnected; }, 10000));
  // Being connected again is not enough to resend. The flag stays set and the server sees nothing
  // until OnTransportReady() is called.
  EXPECT_TRUE(owner_.Run([&] { return transport_->resend_pending(); }));
  EXPECT_TRUE(ServerEvent("pending", 300).empty());  // nothing before the server accepted the transport

  // Replaces the dropping rule before the resend, so that this time both requests are answered and
  // leave the cache.
  AckRule("pending", R"(["ok",{},"$tid"])");
  owner_.Run([&] { transport_->OnTransportReady(); });
  const std::string first = ServerEvent("pending");
  const std::string second = ServerEvent("pending");
  EXPECT_NE(first.find(R"("tid":"p1")"), std::string::npos) << first;
  EXPECT_NE(second.find(R"("tid":"p2")"), std::string::npos) << second;
  ASSERT_TRUE(acks.WaitFor(2, 5000));
  EXPECT_EQ(acks.at(0).tid, "p1");
  EXPECT_EQ(acks.at(1).tid, "p2");
  EXPECT_FALSE(owner_.Run([&] { return transport_->resend_pending(); }));
  // The flag was cleared by the first call, so a repeated call must not send anything again.
  owner_.Run([&] { transport_->OnTransportReady(); });  // nothing pending: nothing sent
  EXPECT_TRUE(ServerEvent("pending", 300).empty());
}

// Reconnection settings: attempts told to the client and when on_failed runs
// for a server that is not there.
struct ReconnectCase {
  const char* name;
  bool disable_reconnect;
  bool reconnection_optimize;
  bool bound;
  // Attempts the socket.io client is told to make by itself; 0 leaves it without any.
  int client_attempts;
  // Whether on_failed runs. The listeners hear "disconnect" in either case.
  bool failed_reported;
};

TEST_F(SocketIOTransportTest, ReconnectionMatrix) {
  // Each row ends with 0 client attempts: the first because reconnection is disabled, the others
  // although it is allowed, with an interface bound. Compare the resend test, where reconnection
  // is allowed without a bound interface and the client gets 10. Only the first row reports
  // through on_failed.
  const ReconnectCase cases[] = {
      {"defaults", true, true, false, 0, true},
      {"bound interface", false, true, true, 0, false},  // attempts made 0 < 10: only the listeners hear it
      {"reconnect without optimisation", false, false, true, 0, false},
  };
  // A port nobody listens on.
  int dead_port;
  {
    // Starting a server yields a port that was free a moment ago. It is destroyed at the closing
    // brace, before the first connection attempt, so the port is no longer served.
    sio::test::SioServer gone{sio::test::SioServer::Options()};
    dead_port = gone.port();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_->WithLock([&](vela::media::MvxConfig& cfg) {
      cfg.kSignalConfig.disable_socketio_reconnect = c.disable_reconnect;
      cfg.signal_transport_pool_config_.reconnection_optimize = c.reconnection_optimize;
    });
    auto listener = std::make_shared<RecordingTransportListener>();
    std::atomic<int> failed{0};
    auto t = owner_.Run([&] {
      // Release delay 0 and reconnect delay 50 ms, in the order in which TestOptions declares
      // them.
      auto t = SocketIOTransport::Create(config_, {0, 50});
      t->AddListener(listener);
      NetInterfaceInfo net;
      if (c.bound) net.name = "eth9";
      t->Connect("https://127.0.0.1:" + std::to_string(dead_port), net, [] {},
                 [&](ExceptionPtr e) {
                   EXPECT_EQ(static_cast<int>(e->Type()), 3009);
                   EXPECT_EQ(e->Message(), "transport connect failed");
                   ++failed;
                 });
      return t;
    });
    EXPECT_EQ(owner_.Run([&] { return t->client_reconnect_attempts(); }), c.client_attempts);
    ASSERT_TRUE(listener->WaitFor("disconnect", 1, 10000));
    // Leaves time for an on_failed that comes after the listener's notification. In the rows that
    // expect none, it also gives a wrong call the chance to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(failed.load(), c.failed_reported ? 1 : 0);
    EXPECT_EQ(owner_.Run([&] { return t->GetTransportInfo().status; }), kDisconnected);
    // Dropped on the owner thread before the loop body ends, because the on_failed callback refers
    // to `failed`, which lives only for this round.
    owner_.Run([&] { t.reset(); });
  }
}

TEST_F(SocketIOTransportTest, DisconnectReportsTheEndWithoutWaitingForThePeer) {
  transport_ = Make();
  ConnectTransport();
  // Times the call itself. It must come back within 500 ms, while the end of the connection is
  // reported later through the listener.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(owner_.Run([&] { return transport_->Disconnect(); }), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(owner_.Run([&] { return transport_->Disconnect(); }), 0);  // already disconnecting
  ASSERT_TRUE(listener_->WaitFor("disconnect", 1, 5000));
  EXPECT_EQ(owner_.Run([&] { return transport_->GetTransportInfo().status; }), kDisconnected);
  // A third call, made after the end was reported, still returns 0 and must not produce a second
  // "disconnect".
  EXPECT_EQ(owner_.Run([&] { return transport_->Disconnect(); }), 0);
  EXPECT_EQ(listener_->Count("disconnect"), 1);

  // A transport disconnected while still connecting reports its end too.
  auto listener = std::make_shared<RecordingTransportListener>();
  // Connect() and Disconnect() share one owner task, so the connection cannot be reported as
  // established in between. Disconnect() returns -1 here, yet the listener must still be told.
  auto early = owner_.Run([&] {
    auto t = SocketIOTransport::Create(config_, {0, 2000});
    t->AddListener(listener);
    t->Connect(server_->url(), NetInterfaceInfo(), [] {}, [](ExceptionPtr) {});
    EXPECT_EQ(t->Disconnect(), -1);
    return t;
  });
  EXPECT_TRUE(listener->WaitFor("disconnect", 1, 5000));
  owner_.Run([&] { early.reset(); });
}

TEST_F(SocketIOTransportTest, ClientIsDeletedAfterTheReleaseDelay) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  // The count of pending deletions is process-wide. Clients left over from earlier tests are
  // cleared first, otherwise the exact 1 below could be wrong.
  SocketIOTransport::FlushClientDeletions();
  auto t = Make({400, 2000});
  const std::string id = owner_.Run([&] { return t->GetTransportId(); });
  owner_.Run([&] { t.reset(); });
  EXPECT_EQ(SocketIOTransport::PendingClientDeletions(), 1);
  // 150 ms is well inside the 400 ms release delay, so the client must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(SocketIOTransport::PendingClientDeletions(), 1);
  EXPECT_TRUE(WaitUntil([] { return SocketIOTransport::PendingClientDeletions() == 0; }, 5000));
  // Ties the deletion to this transport by its id, and waits because the line may be logged after
  // the count has dropped.
  EXPECT_TRUE(sink.WaitFor("Delete socket client done, transport id:" + id, 5000));
}

// Without the process-wide clear thread each released client waits on a
// thread of its own. Those threads are joined once done: an exited thread
// left joinable keeps its stack mapped (8 MiB each), so a process that
// joined and left 64 times held 512 MiB more address space. The stacks are
// counted, not the address space: the allocator reserves 64 MiB for each
// arena it adds as threads contend, which a loaded machine makes it do
// (72 MiB more mapped after the 64 releases, none of it stacks).
TEST_F(SocketIOTransportTest, WaitingThreadsOfReleasedClientsAreJoinedOnceDone) {
  config_->WithLock([](vela::media::MvxConfig& c) { c.kSignalConfig.enable_global_transport_clear_thread = false; });
  SocketIOTransport::FlushClientDeletions();
  // One round first: the thread library's cache of stacks reaches its size.
  const auto release = [&](int n) {
    // One release at a time: each round waits until its client is gone, so the stacks counted
    // later are leftovers and not threads still at work.
    for (int i = 0; i < n; ++i) {
      auto t = Make({0, 2000});
      owner_.Run([&] { t.reset(); });
      ASSERT_TRUE(WaitUntil([] { return SocketIOTransport::PendingClientDeletions() == 0; }, 5000));
    }
  };
  release(8);
  const int before = vela::testing::CountThreadStacks();
  release(64);
  const int after = vela::testing::CountThreadStacks();
  // The owner thread's stack at least (the main thread's has another shape).
  ASSERT_GE(before, 1);
  // The margin of 16 allows for noise but lies far below 64. With 10 stacks before, up to 25 pass,
  // while one leftover for each release would give 74.
  EXPECT_LT(after, before + 16) << after - before << " more thread stacks mapped after 64 releases";
}

// The ids come from one counter shared by all transports. If `a` gets 7, `b` gets 8, and with the
// link client enabled `c` gets "sio-9": the prefix is added and the counting goes on.
TEST_F(SocketIOTransportTest, IdsCountUpAndCarryThePrefixWithTheLinkClient) {
  auto a = Make();
  auto b = Make();
  const std::string ida = owner_.Run([&] { return a->GetTransportId(); });
  const std::string idb = owner_.Run([&] { return b->GetTransportId(); });
  EXPECT_EQ(std::stoul(idb), std::stoul(ida) + 1);
  config_->WithLock([](vela::media::MvxConfig& c) { c.link_client_config_.enable = true; });
  auto c = Make();
  const std::string idc = owner_.Run([&] { return c->GetTransportId(); });
  EXPECT_EQ(idc, "sio-" + std::to_string(std::stoul(idb) + 1));
  EXPECT_EQ(owner_.Run([&] { return c->GetTransportType(); }), kTransportSocketIO);
  owner_.Run([&] {
    a.reset();
    b.reset();
    c.reset();
  });
}

// The proxy path: an HTTP CONNECT proxy (tinyproxy) with basic
// authentication from the configuration's proxy settings.
TEST_F(SocketIOTransportTest, ConnectsThroughTheConfiguredProxy) {
  const auto proxy = vela::testing::Tinyproxy::Start(sio::test::TestPki::Get().dir(), "signaluser", "pr0xyPass");
  if (!proxy) GTEST_SKIP() << "tinyproxy cannot run here";
  const int port = proxy->port();

  // The proxy has to be in the configuration before the transport connects. The user name and
  // password match those the proxy was started with.
  config_->WithLock([&](vela::media::MvxConfig& c) {
    c.proxy_config_.type = rtc::PROXY_HTTPS;
    c.proxy_config_.address = rtc::SocketAddress("127.0.0.1", port);
    c.proxy_config_.username = "signaluser";
    c.proxy_config_.password = "pr0xyPass";
  });
  vela::base::CapturingLogSink sink;
  // Captures down to the verbose level, so the check that the password is absent covers the most
  // detailed log lines as well.
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
  transport_ = Make();
  ConnectTransport();
  EXPECT_TRUE(sink.Contains("signal enable tcp proxy https://127.0.0.1:" + std::to_string(port)));
  AckRule("proxied", R"(["ok",{"via":"proxy"},"$tid"])");
  MessageBox acks;
  owner_.Run([&] { return transport_->Send(SignalMessage{"px", "proxied", {}}, acks.Callback()); });
  ASSERT_TRUE(acks.WaitFor(1, 5000));
  EXPECT_EQ(acks.at(0).args[1]->get_map().at("via")->get_string(), "proxy");
  EXPECT_FALSE(sink.Contains("pr0xyPass"));

  // With the TCP proxy disabled the transport goes direct.
  owner_.Run([&] { transport_.reset(); });
  transport_ = Make();
  // The configuration still names the proxy, so this setter is the only difference from the first
  // half. It has to be called before Connect().
  owner_.Run([&] { transport_->SetTcpProxyEnabled(false); });
  ConnectTransport();
  // Connecting would succeed with or without the proxy, so the log line is what tells the two
  // paths apart.
  EXPECT_TRUE(sink.Contains("signal disable tcp proxy https://127.0.0.1:" + std::to_string(port)));
}

}  // namespace
}  // namespace zuv::signal
