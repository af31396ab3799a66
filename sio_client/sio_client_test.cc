// The socket.io client against the real socket.io 2.x server over TLS.
#include "sio_client/sio_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>

#include "sio_client/sio_test_server.h"
#include "sio_client/sio_test_util.h"
#include "testing/tcp_relay/tcp_relay.h"

namespace sio {
namespace {

using test::Arr;
using test::Bin;
using test::Dump;
using test::Int;
using test::Is;
using test::JsonOf;
using test::LogCollector;
using test::Obj;
using test::SioServer;
using test::Str;
using test::Waitable;

// Waits for things that must happen; generous, as a loaded machine may take
// seconds to start the server or finish a handshake.
constexpr int kWait = 30000;

// A client with every listener recorded, connected to its own server.
class SioClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Skipping in SetUp also skips the test body, but TearDown still runs, with no client or
    // server made.
    if (!SioServer::Available(&why)) GTEST_SKIP() << why;
  }

  void StartServer(SioServer::Options o = {}) {
    server_ = std::make_unique<SioServer>(o);
    // A fatal failure here ends this helper; the log lines of the server are printed with it.
    ASSERT_GT(server_->port(), 0) << server_->lines.All();
  }

  // All listeners are set before any connect, because they run on the I/O thread as soon as there
  // is something to report. They capture the fixture, so the client has to be stopped before the
  // fixture's records go. Calling this again replaces the previous client.
  void MakeClient(int log_level = 0) {
    client_ = std::make_unique<client>(false, log_level);
    client_->set_log_listener(log_.Listener());
    client_->set_open_listener([this] { opened_.Set(true); });
    client_->set_fail_listener([this] { failed_.Set(true); });
    client_->set_reconnecting_listener([this] { reconnecting_.Set(true); });
    client_->set_close_listener([this](client::close_reason r) { closed_.Set(r); });
    client_->set_socket_close_listener([this](const std::string& nsp) { socket_closed_.Set(nsp); });
  }

  // Connects and waits for the default namespace's confirmation.
  void Connect() {
    client_->connect(server_->url());
    ASSERT_TRUE(opened_.Wait(kWait)) << log_.All();
    // The open listener reports the session only; the namespace's confirmation comes in a later
    // packet. The log line may be written before the socket's flag changes, so the flag is then
    // polled for up to 100 x 5 ms.
    ASSERT_TRUE(log_.WaitFor("Received Message type (Connect)", kWait)) << log_.All();
    for (int i = 0; i < 100 && !client_->socket()->connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(client_->socket()->connected());
  }

  // Repeated calls with the same predicate yield successive matching lines. Tests rely on this,
  // for instance to read three emits in the order they reached the server.
  bool ServerSaw(const std::function<bool(const rapidjson::Document&)>& pred, std::string* line = nullptr) {
    return server_->lines.WaitFor(pred, kWait, line);
  }

  // The client goes first: sync_stop joins the I/O thread, after which no listener can touch the
  // records below. The client is null after a skipped SetUp or when a test has reset it itself.
  void TearDown() override {
    if (client_) client_->sync_stop();
    client_.reset();
    server_.reset();
  }

  std::unique_ptr<SioServer> server_;
  std::unique_ptr<client> client_;
  // This and the following records are declared after client_, so they would be destroyed before
  // it. TearDown therefore resets the client explicitly.
  LogCollector log_;
  Waitable<bool> opened_, failed_, reconnecting_;
  Waitable<client::close_reason> closed_;
  Waitable<std::string> socket_closed_;
};

TEST_F(SioClientTest, HandshakeUsesTheServersSessionAndPingSettings) {
  // Interval 400 and time-out 1500 differ from the client's defaults of 25000 and 60000, so
  // finding them in the log proves they came from the server's handshake.
  StartServer({true, "good", 400, 1500});
  MakeClient();
  Connect();
  std::string engine;
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& d) { return Is(d, "engine"); }, &engine));
  rapidjson::Document e;
  e.Parse(engine.c_str());
  // The session id is different on each run, so it is taken from the server's own record and then
  // looked for in the client's log.
  std::string sid = e["sid"].GetString();
  EXPECT_EQ(test::Str(e["query"], "EIO"), "4");
  EXPECT_EQ(test::Str(e["query"], "transport"), "websocket");
  EXPECT_FALSE(test::Str(e["query"], "t").empty());
  EXPECT_EQ(log_.Count("On handshake,sid:" + sid + ",ping interval:400,ping timeout1500"), 1) << log_.All();
  EXPECT_TRUE(client_->opened());
  EXPECT_TRUE(client_->socket()->connected());
  // The client pings every interval and the server answers.
  ASSERT_TRUE(server_->lines.WaitFor(
      [](const rapidjson::Document& d) { return Is(d, "raw_in") && test::Str(d, "type") == "ping"; }, kWait));
  // A second ping shows that the heartbeat goes on after the first answer and isn't sent just
  // once.
  ASSERT_TRUE(server_->lines.WaitFor(
      [](const rapidjson::Document& d) { return Is(d, "raw_in") && test::Str(d, "type") == "ping"; }, kWait));
  EXPECT_TRUE(client_->opened());
}

TEST_F(SioClientTest, EmitWithAcknowledgementRoundTrip) {
  StartServer();
  MakeClient();
  Connect();
  Waitable<std::string> ack;
  // One argument of each JSON kind, with an object whose members are given out of order, so one
  // round trip covers encoding and decoding of them all.
  auto args = message::list{Str("text"), Int(-42), double_message::create(2.5), bool_message::create(true),
                            null_message::create(), Obj({{"b", Int(1)}, {"a", Arr({Str("x")})}})};
  client_->socket()->emit("echo", args, [&](const message::list& reply) {
    std::string s;
    for (auto& m : reply) s += Dump(m) + ";";
    ack.Set(s);
  });
  ASSERT_TRUE(ack.Wait(kWait)) << log_.All();
  // The "d:" mark tells a double from an integer, so 2.5 must return as a double and -42 as an
  // integer. The object was given as b, a and is printed as a, b.
  EXPECT_EQ(ack.Get(), "\"text\";-42;d:2.5;true;null;{a:[\"x\"],b:1};");
  std::string seen;
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& d) { return Is(d, "event") && test::Str(d, "name") == "echo"; },
                        &seen));
  EXPECT_NE(seen.find("\"ack\":true"), std::string::npos) << seen;
}

// The process's TCP socket whose peer is 127.0.0.1:`port` (-1 when none).
int SocketTo(int port) {
  // Finds the descriptor through the process's own descriptor list, since the client offers no
  // access to its socket.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    // The entries "." and ".." turn into 0 and are dropped below together with the standard
    // streams.
    const int fd = atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    // getpeername fails for files, pipes and listening or unconnected sockets, which leaves just
    // the connected ones to compare.
    if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    // The port arrives in network byte order and is converted before the comparison. With several
    // matches the last one listed wins.
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) found = fd;
  }
  closedir(dir);
  return found;
}

// Small frames leave at once: the socket does not hold one back for the
// server's acknowledgement of the one before (up to 40 ms each).
TEST_F(SioClientTest, TheConnectionsSocketSendsWithoutNaglesDelay) {
  StartServer();
  MakeClient();
  Connect();
  // Looked up after Connect, when the TCP connection surely exists.
  const int fd = SocketTo(server_->port());
  ASSERT_GE(fd, 0);
  int on = 0;
  socklen_t length = sizeof(on);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
  EXPECT_EQ(on, 1);
}

TEST_F(SioClientTest, ServerEventsAreAcknowledgedWithTheListenersValues) {
  StartServer();
  MakeClient();
  Waitable<std::string> got;
  // The socket and its listener can be set up before the connection exists, so the first event
  // can't arrive without a listener.
  client_->socket()->on("hello", [&](const std::string& name, const message::ptr& first, bool need_ack,
                                     message::list& ack) {
    got.Set(name + ":" + Dump(first) + ":" + (need_ack ? "ack" : "noack"));
    // The listener only fills the list. The client sends it as the acknowledgement afterwards, one
    // entry for each argument, as the server's record shows below.
    ack.push_back(Str("one"));
    ack.push_back(Obj({{"two", Int(2)}}));
  });
  Connect();
  server_->Command(R"({"cmd":"emit","event":"hello","args":["hi",{"n":1}],"ack":true})");
  ASSERT_TRUE(got.Wait(kWait));
  EXPECT_EQ(got.Get(), "hello:\"hi\":ack");
  std::string ack;
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& d) { return Is(d, "ack"); }, &ack));
  EXPECT_NE(ack.find(R"("args":["one",{"two":2}])"), std::string::npos) << ack;

  // No listener (or after off_all): still acknowledged, with an empty list.
  client_->socket()->off_all();
  server_->Command(R"({"cmd":"emit","event":"hello","args":[1],"ack":true})");
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& d) { return Is(d, "ack"); }, &ack));
  EXPECT_NE(ack.find(R"("args":[])"), std::string::npos) << ack;
  // Still 1: the second "hello" was acknowledged without reaching the removed listener.
  EXPECT_EQ(got.count(), 1);

  // Without an ack id nothing is sent back.
  client_->socket()->on("plain", [&](const std::string&, const message::ptr&, bool need_ack, message::list&) {
    got.Set(need_ack ? "ack" : "noack");
  });
  server_->Command(R"({"cmd":"emit","event":"plain","args":[]})");
  // The first count comes from "hello", so the second one must be the new listener's call.
  ASSERT_TRUE(got.WaitCount(2, kWait));
  EXPECT_EQ(got.Get(), "noack");
}

TEST_F(SioClientTest, AckIdsAreProcessWideAndEmitsQueueUntilTheNamespaceIsConfirmed) {
  StartServer();
  MakeClient();
  // Emitted before the connection: queued, then sent in emit order.
  auto s = client_->socket("");
  // Both spellings of the default namespace must give the same socket object, or their queues and
  // listeners would be split.
  EXPECT_EQ(s, client_->socket("/"));
  Waitable<int> acks;
  // Callbacks on the first and third emit but none on the second show that an emit without a
  // callback takes no id.
  s->emit("first", {Int(1)}, [&](const message::list&) { acks.Set(1); });
  s->emit("second", {Int(2)});
  s->emit("third", {Int(3)}, [&](const message::list&) { acks.Set(3); });
  Connect();
  ASSERT_TRUE(acks.WaitCount(2, kWait));
  std::vector<std::string> raw;
  // Reads the three emits one by one in order of arrival, which must be the order in which they
  // were queued.
  for (int i = 0; i < 3; ++i) {
    std::string line;
    ASSERT_TRUE(ServerSaw(
        [](const rapidjson::Document& d) { return Is(d, "raw_in") && test::Str(d, "type") == "message"; }, &line));
    rapidjson::Document d;
    d.Parse(line.c_str());
    raw.push_back(d["data"].GetString());
  }
  // Ids are consecutive, the emit without a callback has none.
  int first_id = std::stoi(raw[0].substr(1));
  // The leading 2 is the packet type for an event and the digits after it are the id. If the first
  // id is 7, the frames read 27["first",1], then 2["second",2] without an id, then 28["third",3].
  EXPECT_EQ(raw[0], "2" + std::to_string(first_id) + "[\"first\",1]");
  EXPECT_EQ(raw[1], "2[\"second\",2]");
  EXPECT_EQ(raw[2], "2" + std::to_string(first_id + 1) + "[\"third\",3]");

  // A socket of another namespace (and another client) draws from the same counter.
  client other(false, 0);
  // This client never connects, yet its emit takes an id at once. That uses up first_id + 2, so
  // the next emit of the connected client gets first_id + 3.
  other.socket("/x")->emit("e", {}, [](const message::list&) {});
  client_->socket()->emit("fourth", {}, [&](const message::list&) { acks.Set(4); });
  ASSERT_TRUE(acks.WaitCount(3, kWait));
  std::string line;
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& d) { return Is(d, "raw_in") && test::Str(d, "type") == "message"; },
                        &line));
  // The search runs over the recorded line as text, where the frame is a JSON string, so its inner
  // quotes appear with a backslash.
  EXPECT_NE(line.find("2" + std::to_string(first_id + 3) + "[\\\"fourth\\\"]"), std::string::npos) << line;
}

TEST_F(SioClientTest, BinaryPayloadsBothWays) {
  StartServer();
  MakeClient();
  Waitable<std::string> got;
  client_->socket()->on("blob", [&](const std::string&, const message::ptr& first, bool, message::list&) {
    got.Set(Dump(first));
  });
  Connect();
  // The length is given explicitly because the first byte is zero and would otherwise end the
  // string at once. The bytes cover zero, a control value, the highest byte and the highest ASCII
  // value.
  std::string bytes("\x00\x04\xff\x7f", 4);
  Waitable<std::string> ack;
  // Binary values at the top level and nested in an object, one of them empty: each must become an
  // attachment and return to its own place.
  client_->socket()->emit("echo", {Bin(bytes), Obj({{"z", Bin("zz")}, {"a", Bin("")}})},
                          [&](const message::list& reply) {
                            std::string s;
                            for (auto& m : reply) s += Dump(m) + ";";
                            ack.Set(s);
                          });
  ASSERT_TRUE(ack.Wait(kWait)) << log_.All();
  // Binary values are printed in hex, so "zz" reads 7a7a. The empty value stays binary and doesn't
  // turn into null or a string.
  EXPECT_EQ(ack.Get(), "bin:0004ff7f;{a:bin:,z:bin:7a7a};");
  std::string line;
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& d) { return Is(d, "event"); }, &line));
  EXPECT_NE(line.find(R"({"_bin":"AAT/fw=="})"), std::string::npos) << line;
  // The wire form: a binary event with three attachments.
  ASSERT_TRUE(ServerSaw(
      [](const rapidjson::Document& d) {
        // Tests for a prefix: 5 is the packet type for a binary event and "3-" the number of
        // attachments, here the four bytes, "zz" and the empty value.
        return Is(d, "raw_in") && d["data"].IsString() && std::string(d["data"].GetString()).rfind("53-", 0) == 0;
      },
      &line));

  // The other direction: the server turns the "_bin" object into a binary argument, and the
  // listener gets it as a binary message.
  server_->Command(R"({"cmd":"emit","event":"blob","args":[{"_bin":"AQID"}]})");
  ASSERT_TRUE(got.Wait(kWait));
  EXPECT_EQ(got.Get(), "bin:010203");
}

TEST_F(SioClientTest, NamespacesConnectEmitAndAreDisconnectedByTheServer) {
  StartServer();
  MakeClient();
  Connect();
  // A name without a leading slash is given one, so "chat" and "/chat" share one socket.
  auto chat = client_->socket("chat");
  EXPECT_EQ(chat, client_->socket("/chat"));
  EXPECT_EQ(chat->get_namespace(), "/chat");
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& d) {
    return Is(d, "connection") && test::Str(d, "nsp") == "/chat";
  }));
  Waitable<std::string> ack;
  // The same "echo" event in another namespace: the reply has to find the callback of this socket,
  // not of the default one.
  chat->emit("echo", {Str("in chat")}, [&](const message::list& reply) { ack.Set(Dump(reply.at(0))); });
  ASSERT_TRUE(ack.Wait(kWait));
  EXPECT_EQ(ack.Get(), "\"in chat\"");
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& d) {
    return Is(d, "event") && test::Str(d, "nsp") == "/chat" && test::Str(d, "name") == "echo";
  }));

  // Only the namespace is disconnected here, not the connection, so the default socket has to stay
  // usable to the end of the test.
  server_->Command(R"({"cmd":"disconnect","nsp":"/chat"})");
  ASSERT_TRUE(socket_closed_.Wait(kWait)) << log_.All();
  EXPECT_EQ(socket_closed_.Get(), "/chat");
  EXPECT_EQ(log_.Count("Received Message type (Disconnect)"), 1);
  EXPECT_FALSE(chat->connected());
  // The closed socket left the map: a new one is made; emits on the old one stay queued.
  for (int i = 0; i < 100 && client_->socket("/chat") == chat; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto again = client_->socket("/chat");
  EXPECT_NE(again, chat);
  // The old object can still be called, but it is no longer connected, so this emit goes no
  // further than its queue.
  chat->emit("lost", {});
  // A second connection line for "/chat": the new socket asked the server for the namespace again.
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& d) {
    return Is(d, "connection") && test::Str(d, "nsp") == "/chat";
  }));
  again->emit("found", {});
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& d) {
    return Is(d, "event") && test::Str(d, "name") == "found";
  }));
  // "found" was emitted after "lost", so with "found" recorded at the server, a "lost" that had
  // been sent would be there too.
  EXPECT_EQ(server_->lines.Count([](const rapidjson::Document& d) {
    return Is(d, "event") && test::Str(d, "name") == "lost";
  }), 0);
  // The default namespace is untouched.
  EXPECT_TRUE(client_->socket()->connected());
}

TEST_F(SioClientTest, UnknownNamespaceTimesOut) {
  StartServer();
  MakeClient();
  client::delays d;
  // Replaces the default of 20 s, which would make the test wait that long for an answer that
  // never confirms the namespace.
  d.namespace_connect_timeout_ms = 300;
  client_->set_delays(d);
  Connect();
  auto nope = client_->socket("/nope");
  ASSERT_TRUE(socket_closed_.Wait(kWait)) << log_.All();
  EXPECT_EQ(socket_closed_.Get(), "/nope");
  // The server does answer, with an error packet, but that alone doesn't close the socket; the
  // time-out logged below does.
  EXPECT_EQ(log_.Count("Received Message type (ERROR)"), 1) << log_.All();
  EXPECT_EQ(log_.Count("Connection timeout,close socket."), 1);
  // The socket leaves the map right after reporting.
  for (int i = 0; i < 100 && client_->socket("/nope") == nope; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(client_->socket("/nope"), nope);
}

TEST_F(SioClientTest, SocketCloseLeavesTheNamespaceAfterTheDelay) {
  StartServer();
  MakeClient();
  client::delays d;
  d.socket_close_ms = 300;  // the 2.x server does not confirm a client's leave
  client_->set_delays(d);
  Connect();
  auto chat = client_->socket("/chat");
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& e) { return Is(e, "connection") && test::Str(e, "nsp") == "/chat"; }));
  // Waits for the client's own view of the connection. The server records it before the
  // confirmation reaches the client, and close on a socket that isn't connected yet does nothing.
  for (int i = 0; i < 500 && !chat->connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(chat->connected());
  // Taken before close, so that the measured time includes the whole wait.
  auto start = std::chrono::steady_clock::now();
  chat->close();
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& e) { return Is(e, "disconnect") && test::Str(e, "nsp") == "/chat"; }));
  ASSERT_TRUE(socket_closed_.Wait(kWait)) << log_.All();
  // With no confirmation from the server, the socket reports its close only when the 300 ms are
  // over.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(socket_closed_.Get(), "/chat");
  for (int i = 0; i < 100 && client_->socket("/chat") == chat; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(client_->socket("/chat"), chat);
  // The second close on the same object must neither report again nor disturb the new "/chat"
  // socket.
  chat->close();  // closed: nothing more
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(socket_closed_.count(), 1);
  // A socket that is not connected does nothing on close.
  client other(false, 0);
  other.set_socket_close_listener([&](const std::string&) { socket_closed_.Set("other"); });
  other.socket("/idle")->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(socket_closed_.count(), 1);
}

TEST_F(SioClientTest, ServerClosingTheConnectionIsANormalClose) {
  StartServer();
  MakeClient();
  // Short enough that a reconnect made by mistake would show within the 200 ms sleep below; the
  // default first delay of 5 s would hide it.
  client_->set_reconnect_delay(50);
  Connect();
  server_->Command(R"({"cmd":"disconnect","close":true})");
  ASSERT_TRUE(closed_.Wait(kWait)) << log_.All();
  EXPECT_EQ(closed_.Get(), client::close_reason_normal);
  EXPECT_TRUE(log_.WaitFor("Client Disconnected, code:1000", kWait)) << log_.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Code 1000 from the server counts as a wanted end, so the close listener is told and no
  // reconnect is scheduled.
  EXPECT_EQ(reconnecting_.count(), 0);
  EXPECT_FALSE(client_->opened());
}

TEST_F(SioClientTest, EngineCloseFrameReconnectsAfterTheDelay) {
  StartServer();
  MakeClient();
  client_->set_reconnect_delay(100);
  Connect();
  auto t0 = std::chrono::steady_clock::now();
  // A bare "1" is the Engine.IO close packet. It ends the session without a WebSocket close code
  // from the server.
  server_->Command(R"({"cmd":"raw","data":"1"})");
  ASSERT_TRUE(reconnecting_.Wait(kWait)) << log_.All();
  auto waited = std::chrono::steady_clock::now() - t0;
  // The reconnecting listener runs when the delay is over, not when the connection drops, so at
  // least the 100 ms have passed.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_EQ(log_.Count("Close by reason:End by server"), 1) << log_.All();
  // The client treats this end as a drop under code 1006, which leads to a reconnect, unlike the
  // 1000 of a normal close.
  EXPECT_EQ(log_.Count("Client Disconnected, code:1006, reason:End by server"), 1) << log_.All();
  // Attempts are numbered from 0, so the first reconnect uses the delay without growth.
  EXPECT_EQ(log_.Count("Reconnect for attempt:0"), 1);
  ASSERT_TRUE(opened_.WaitCount(2, kWait)) << log_.All();
  EXPECT_EQ(log_.Count("Reconnecting..."), 1);
  // Waits for the second such line: the default namespace must be confirmed anew in the new
  // session before it can carry emits.
  ASSERT_TRUE(log_.WaitFor("Received Message type (Connect)", kWait, 2));
  // The close listener stays quiet while a reconnect is still to come.
  EXPECT_EQ(closed_.count(), 0);
  // The new session works.
  Waitable<bool> ack;
  // The same socket object carries on in the new session, so callers needn't fetch it again after
  // a reconnect.
  client_->socket()->emit("echo", {}, [&](const message::list&) { ack.Set(true); });
  EXPECT_TRUE(ack.Wait(kWait));
}

TEST_F(SioClientTest, SilentServerIsClosedByPongTimeout) {
  StartServer({true, "good", 100, 400});
  MakeClient();
  // Without reconnects the drop reaches the close listener, where the reason can be checked.
  client_->set_reconnect_attempts(0);
  Connect();
  // The server keeps the connection open but stops answering, so nothing except the missing pong
  // can end the session.
  server_->Command(R"({"cmd":"silence","on":true})");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(closed_.Wait(kWait)) << log_.All();
  // A ping that goes unanswered is given its full 400 ms before the client gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(closed_.Get(), client::close_reason_drop);
  // Needs the exact count, as the words "Pong timeout" are also part of the close and disconnect
  // lines.
  EXPECT_EQ(log_.CountExact("Pong timeout"), 1);
  EXPECT_EQ(log_.CountExact("Close by reason:Pong timeout"), 1);
  EXPECT_EQ(log_.Count("Client Disconnected, code:1008, reason:Pong timeout"), 1) << log_.All();
  EXPECT_EQ(log_.Count("Reconnect for attempt:"), 0);
}

TEST_F(SioClientTest, PongTimeoutReconnects) {
  StartServer({true, "good", 100, 300});
  // Level 1 also sends the WebSocket layer's lines through the log listener, so this reconnect
  // runs with that path in use.
  MakeClient(1);
  client_->set_reconnect_delay(50);
  Connect();
  server_->Command(R"({"cmd":"silence","on":true})");
  ASSERT_TRUE(reconnecting_.Wait(kWait)) << log_.All();
  // Lifted once the reconnect has begun, so that the new session gets its answers and doesn't time
  // out like the first.
  server_->Command(R"({"cmd":"silence","on":false})");
  ASSERT_TRUE(opened_.WaitCount(2, kWait)) << log_.All();
  EXPECT_EQ(closed_.count(), 0);
}

TEST_F(SioClientTest, CertificateForAnotherHostIsRefused) {
  // The server is secure, but its certificate doesn't match the host, so the TLS handshake is the
  // step that has to fail.
  StartServer({true, "wrong"});
  MakeClient();
  client_->set_reconnect_attempts(0);
  client_->connect(server_->url());
  ASSERT_TRUE(failed_.Wait(kWait)) << log_.All();
  EXPECT_EQ(log_.Count("Connection failed."), 1);
  // The open listener must not run, and the server must see no Engine.IO session: the refusal
  // comes before any request is sent.
  EXPECT_EQ(opened_.count(), 0);
  EXPECT_EQ(server_->lines.Count([](const rapidjson::Document& d) { return Is(d, "engine"); }), 0);
}

TEST_F(SioClientTest, PlainServerFailsTheSecureConnection) {
  StartServer({false});
  MakeClient();
  // One allowed reconnect makes two failures in all. The fail listener waits for the last of them,
  // so both log lines exist when it runs.
  client_->set_reconnect_attempts(1);
  client_->set_reconnect_delay(20);
  // The "http" scheme doesn't turn TLS off: the client still starts a TLS handshake, which this
  // plain server can't answer.
  client_->connect(server_->url("http"));
  ASSERT_TRUE(failed_.Wait(kWait)) << log_.All();
  // One reconnect attempt, then the fail listener.
  EXPECT_EQ(log_.Count("Connection failed."), 2);
  EXPECT_EQ(log_.Count("Reconnect for attempt:0"), 1);
  EXPECT_EQ(reconnecting_.count(), 1);
}

TEST_F(SioClientTest, CloseIsNormalAndWithoutSessionReportsIt) {
  StartServer();
  MakeClient();
  Connect();
  client_->close();
  ASSERT_TRUE(closed_.Wait(kWait)) << log_.All();
  EXPECT_EQ(closed_.Get(), client::close_reason_normal);
  EXPECT_EQ(log_.Count("Close by reason:End by user"), 1);
  // The server has to see the session end too, not just the client.
  ASSERT_TRUE(ServerSaw([](const rapidjson::Document& d) { return Is(d, "engine_close"); }));

  // Closed already: the request finds no session once the loop runs again.
  client_->close();
  // The I/O loop has stopped after the close, so the second close request waits. This connect
  // starts the loop again, the request runs first and finds no session, and the new connection
  // still opens.
  client_->connect(server_->url());
  ASSERT_TRUE(log_.WaitFor("Error: No active session", kWait)) << log_.All();
  ASSERT_TRUE(opened_.WaitCount(2, kWait)) << log_.All();
}

TEST_F(SioClientTest, ConnectWhileOpenDoesNothingAndSyncStopEndsEverything) {
  StartServer();
  MakeClient();
  Connect();
  // Ignored while the client is open: neither a second open call nor a second session at the
  // server may follow.
  client_->connect(server_->url());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(opened_.count(), 1);
  EXPECT_EQ(server_->lines.Count([](const rapidjson::Document& d) { return Is(d, "engine"); }), 1);

  std::atomic<int> after{0};
  client_->sync_stop();
  // Set after the stop to catch a late report; the event sent by the server next gives the client
  // something to react to if it were still running.
  client_->set_close_listener([&](client::close_reason) { ++after; });
  server_->Command(R"({"cmd":"emit","event":"x","args":[]})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(after.load(), 0);
  // sync_stop ends the connection without calling the close listener, unlike close().
  EXPECT_EQ(closed_.count(), 0);
  EXPECT_EQ(log_.Count("sync_stop enter"), 1);
  EXPECT_EQ(log_.Count("sync_stop leave"), 1);
  EXPECT_FALSE(client_->socket()->connected());
}

TEST_F(SioClientTest, ConnectionErrorsBeforeAnyAttempt) {
  StartServer();
  // An invalid base URL.
  MakeClient(1);
  // The scheme is refused while the connection is being prepared, so no network attempt is made,
  // and the fail listener still runs.
  client_->connect("ftp://127.0.0.1:1");
  ASSERT_TRUE(failed_.Wait(kWait));
  // With log level 1, the WebSocket layer's own lines come through the log listener, marked with
  // "[A]" and their channel.
  EXPECT_TRUE(log_.WaitFor("[A] [application] Get Connection Error: invalid uri", kWait)) << log_.All();
  // Joins the I/O thread before failed_ is reset, so the first client can't set it again for the
  // second part.
  client_->sync_stop();

  // Proxy credentials without a proxy URL.
  failed_.Reset();
  MakeClient(1);
  client_->set_proxy_credentials("user", "secret");
  client_->connect(server_->url());
  ASSERT_TRUE(failed_.Wait(kWait));
  EXPECT_TRUE(log_.WaitFor("Get Connection Error: invalid state", kWait)) << log_.All();
  // The log is shown to the application, so the password must not appear in it even when the setup
  // fails.
  EXPECT_EQ(log_.All().find("secret"), std::string::npos);
}

TEST_F(SioClientTest, WebSocketLogLevelRoutesLibraryLines) {
  StartServer();
  {
    // The first half shows the library's lines arriving at level 1; the second shows them staying
    // away from the listener at level 0.
    MakeClient(1);
    Connect();
    EXPECT_TRUE(log_.WaitFor("[A] [connect] ", kWait)) << log_.All();
    client_->sync_stop();
  }
  LogCollector quiet;
  client plain(false, 0);
  // A handshake slowed down by a loaded machine must not end in a second
  // attempt: each line is counted once.
  client::delays slow;
  slow.tls_handshake_timeout_ms = kWait;
  plain.set_delays(slow);
  Waitable<bool> open;
  plain.set_log_listener(quiet.Listener());
  plain.set_open_listener([&] { open.Set(true); });
  plain.connect(server_->url());
  ASSERT_TRUE(open.Wait(kWait));
  // Also needed for lifetime: `open` is declared after `plain` and destroyed before it, so its
  // listener must have ended by then.
  plain.sync_stop();
  // At level 0 the library's lines go to standard output and error, while the client's own lines
  // still reach the listener.
  EXPECT_EQ(quiet.Count("[A] "), 0) << quiet.All();
  EXPECT_EQ(quiet.Count("Connected."), 1);
  EXPECT_EQ(quiet.Count("on_tls_init, tlsv1, ctx="), 1);
}

TEST_F(SioClientTest, HostNamesAreVerifiedToo) {
  StartServer();
  MakeClient();
  // The certificate has to match a host name as well as a numeric address. Of the URL only host
  // and port count, so "https" is accepted here.
  client_->connect("https://localhost:" + std::to_string(server_->port()));
  ASSERT_TRUE(opened_.Wait(kWait)) << log_.All();
}

TEST_F(SioClientTest, OddFramesFromTheServer) {
  StartServer();
  MakeClient();
  client_->set_reconnect_delay(50);
  Waitable<std::string> got;
  // The misaddressed frame below carries the same event name with the value 0, so a delivery to
  // the wrong namespace would show up in `got`.
  client_->socket()->on("after", [&](const std::string&, const message::ptr& m, bool, message::list&) {
    got.Set(Dump(m));
  });
  Connect();
  // Refused headers, an unknown type, an unknown namespace and a server ping:
  // dropped without an answer, the connection stays.
  for (const char* raw : {"42abc[1]", "45x-[1]", "49[\"x\"]", "42/nowhere,[\"after\",0]", "2", "6"}) {
    server_->Command(std::string(R"({"cmd":"raw","data":)") + "\"" + raw + "\"}");
  }
  // A well-formed event sent last. Frames arrive in order on one connection, so once it is
  // delivered the frames before it have been dealt with.
  server_->Command(R"({"cmd":"raw","data":"42[\"after\",1]"})");
  ASSERT_TRUE(got.Wait(kWait)) << log_.All();
  EXPECT_EQ(got.Get(), "1");
  EXPECT_EQ(got.count(), 1);
  // In this protocol the client sends the pings, so a ping from the server, the bare "2", gets no
  // pong.
  EXPECT_EQ(server_->lines.Count([](const rapidjson::Document& d) {
    return Is(d, "raw_in") && test::Str(d, "type") == "pong";
  }), 0);

  // A second handshake: a decimal interval and a missing time-out take the defaults.
  server_->Command(R"({"cmd":"raw","data":"0{\"sid\":\"again\",\"pingInterval\":2.5}"})");
  // The new id is taken over although the session is already running, and 2.5 is refused rather
  // than cut to 2.
  ASSERT_TRUE(log_.WaitFor("On handshake,sid:again,ping interval:25000,ping timeout60000", kWait)) << log_.All();
  // A handshake without "sid" closes the connection as dropped: a reconnect follows.
  server_->Command(R"({"cmd":"raw","data":"0{\"pingInterval\":1}"})");
  ASSERT_TRUE(reconnecting_.Wait(kWait)) << log_.All();
  EXPECT_EQ(log_.Count("Close by reason:Handshake error"), 1);
  // Code 1008 counts as a drop, so a reconnect follows although the client itself closed the
  // connection.
  EXPECT_EQ(log_.Count("Client Disconnected, code:1008, reason:Handshake error"), 1) << log_.All();
  ASSERT_TRUE(opened_.WaitCount(2, kWait));
}

TEST_F(SioClientTest, AcknowledgementShapesAndSingleDelivery) {
  StartServer();
  MakeClient();
  Connect();
  auto sock = client_->socket();
  // Emits the server leaves unanswered; returns the ack id seen on the wire.
  auto emit = [&](Waitable<std::string>& result) {
    // The server has no answer for this event, so the acknowledgements come only from the frames
    // the test writes by hand.
    sock->emit("unanswered", {}, [&result](const message::list& r) {
      std::string s = std::to_string(r.size()) + ":";
      for (auto& m : r) s += Dump(m);
      result.Set(s);
    });
    std::string line;
    EXPECT_TRUE(ServerSaw(
        [](const rapidjson::Document& d) { return Is(d, "raw_in") && test::Str(d, "type") == "message"; }, &line));
    rapidjson::Document d;
    d.Parse(line.c_str());
    std::string data = d["data"].GetString();
    // Cuts out the digits between the type and the bracket. For 212["unanswered"] the bracket is
    // at index 3, so two characters from index 1 give "12".
    return data.substr(1, data.find('[') - 1);
  };
  // The frame is placed inside a JSON string, which is why the callers write its quotes with a
  // backslash.
  auto ack = [&](const std::string& text) { server_->Command(R"({"cmd":"raw","data":")" + text + "\"}"); };

  Waitable<std::string> array, scalar, none;
  std::string a = emit(array), b = emit(scalar), c = emit(none);
  // Answers the second emit before the first: replies are matched by id, not by order. The payload
  // is a bare string, not an array, and must arrive as a list of one.
  ack("43" + b + R"(\"only\")");
  ack("43" + c);
  ack("43" + a + R"([1,\"two\",null])");
  ack("43" + a + R"([\"again\"])");  // already delivered: ignored
  ack("43999999[]");                  // unknown id: ignored
  ASSERT_TRUE(array.Wait(kWait) && scalar.Wait(kWait)) << log_.All();
  // The number is the list's size, then come its values: three entries, the last of them null.
  EXPECT_EQ(array.Get(), "3:1\"two\"null");
  EXPECT_EQ(scalar.Get(), "1:\"only\"");
  // Without a message (the namespace-less form "43<id>" carries none) the
  // decoder keeps no id either, so the callback stays waiting.
  EXPECT_FALSE(none.Wait(300));
  Waitable<bool> still;
  // A full round trip after the odd acknowledgements shows that the connection survived them, and
  // it gives the repeated one time to arrive before the count is checked.
  sock->emit("echo", {}, [&](const message::list&) { still.Set(true); });
  ASSERT_TRUE(still.Wait(kWait));
  EXPECT_EQ(array.count(), 1);
}



// A close this client starts ends its connection when the server's close
// frame comes, whether the server then ends TLS and TCP, keeps TCP open, or
// keeps the whole connection open; a server that never answers is dropped at
// the close time-out. Timed at a relay, which sees the client's end of TCP.
TEST_F(SioClientTest, ALocalCloseEndsWhenTheServerAnswersOrAtTheCloseTimeOut) {
  constexpr int kCloseTimeoutMs = 400;
  struct Case {
    const char* name;
    bool keepTcpOpen;  // the server's TCP end does not reach the client
    bool linger;       // the server answers, then sends nothing more (no close_notify, no TCP end)
    bool mute;         // the server answers nothing from the close on
    int64_t minMs;
    int64_t maxMs;
  };
  // An answered close must end within 200 ms, well below the 400 ms time-out, so a pass can't come
  // from the time-out itself. Without an answer the end must fall between 380 and 900 ms.
  const Case cases[] = {
      {"the server ends TLS and TCP after its answer", false, false, false, 0, 200},
      {"the server keeps TCP open after its answer", true, false, false, 0, 200},
      {"the server keeps the connection open after its answer", false, true, false, 0, 200},
      {"the server never answers", false, false, true, kCloseTimeoutMs - 20, kCloseTimeoutMs + 500},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case, so its count of ended clients starts at zero. The server behind
    // it is shared.
    auto relay = vela::testing::TcpRelay::Start(false, static_cast<uint16_t>(server_->port()));
    ASSERT_NE(relay, nullptr);
    relay->SetKeepClientsOpen(c.keepTcpOpen);
    // The records belong to the fixture and outlast a case; left as they were, the waits below
    // would return at once on the last case's results.
    opened_.Reset();
    closed_.Reset();
    log_.Reset();
    MakeClient();
    client::delays d;
    d.close_timeout_ms = kCloseTimeoutMs;
    client_->set_delays(d);
    client_->connect("https://127.0.0.1:" + std::to_string(relay->port()));
    ASSERT_TRUE(opened_.Wait(kWait)) << log_.All();
    ASSERT_TRUE(log_.WaitFor("Received Message type (Connect)", kWait)) << log_.All();
    if (c.linger) {
      server_->Command(R"({"cmd":"linger"})");
      // The server confirms the command, so the setting is in force before the close frame reaches
      // it.
      ASSERT_TRUE(ServerSaw([](const rapidjson::Document& e) { return Is(e, "linger"); }));
    }
    // Set only now, because the handshake and the namespace's confirmation had to pass through the
    // relay.
    relay->SetMute(c.mute);
    const auto at = std::chrono::steady_clock::now();
    client_->close();
    // Polls every millisecond, which keeps the measured time close to the moment the client ended
    // its TCP connection.
    for (int i = 0; i < 5000 && relay->clients_ended() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
    ASSERT_EQ(relay->clients_ended(), 1) << ms << " ms";
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    ASSERT_TRUE(closed_.Wait(kWait)) << log_.All();
    // Normal in all four cases: the application asked for the close, whether or not the server
    // answered it.
    EXPECT_EQ(closed_.Get(), client::close_reason_normal);
    EXPECT_EQ(closed_.count(), 1);
    // Stops the client before this case's relay is destroyed and before the next case resets the
    // records.
    client_->sync_stop();
    client_.reset();
  }
}

// A close with a terminal code ends right after its close frame: the pong
// time-out's connection to a server gone silent goes at the time-out, without
// the wait for the server's TLS goodbye that never comes.
TEST_F(SioClientTest, APongTimeOutEndsTheConnectionAtTheTimeOut) {
  constexpr int kPingIntervalMs = 100, kPingTimeoutMs = 300;
  StartServer({true, "good", kPingIntervalMs, kPingTimeoutMs});
  auto relay = vela::testing::TcpRelay::Start(false, static_cast<uint16_t>(server_->port()));
  ASSERT_NE(relay, nullptr);
  MakeClient();
  // Without a reconnect the relay sees exactly one client end, and the close listener gets the
  // drop.
  client_->set_reconnect_attempts(0);
  client_->connect("https://127.0.0.1:" + std::to_string(relay->port()));
  ASSERT_TRUE(opened_.Wait(kWait)) << log_.All();
  ASSERT_TRUE(log_.WaitFor("Received Message type (Connect)", kWait)) << log_.All();
  // The relay holds back the server's answers while TCP stays up, so the client can learn of the
  // silence only from the missing pong.
  relay->SetMute(true);
  const auto at = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000 && relay->clients_ended() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
  ASSERT_EQ(relay->clients_ended(), 1) << ms << " ms";
  // The next ping leaves within an interval; its pong is due a time-out later.
  EXPECT_GE(ms, kPingTimeoutMs - 20);
  // The upper bound is 100 ms to the next ping, 300 ms for its pong and 200 ms of slack, 600 ms in
  // all. A wait for the server's close frame, 5 s by default, would go far past it.
  EXPECT_LE(ms, kPingIntervalMs + kPingTimeoutMs + 200);
  ASSERT_TRUE(closed_.Wait(kWait)) << log_.All();
  EXPECT_EQ(closed_.Get(), client::close_reason_drop);
  EXPECT_EQ(log_.Count("Client Disconnected, code:1008, reason:Pong timeout"), 1) << log_.All();
}

TEST(SioReconnect, DelaysGrowByHalfUpToTheMaximum) {
  struct Case {
    unsigned delay, max;
    std::vector<unsigned> expected;
  };
  // The fifth value of the first row would be 5000 x 1.5^4 = 25312 and is held at 25000. In the
  // second row 2000 x 1.5^5 = 15187.5 becomes 15187, as fractions are cut off. A first delay equal
  // to the maximum never grows, and a delay of 0 stays 0.
  const Case cases[] = {
      {5000, 25000, {5000, 7500, 11250, 16875, 25000, 25000}},
      {2000, 25000, {2000, 3000, 4500, 6750, 10125, 15187, 22781, 25000}},
      {30000, 30000, {30000, 30000, 30000}},
      {0, 25000, {0, 0}},
  };
  for (const auto& c : cases) {
    // The position in the row is the number of attempts already made, so the first entry is the
    // delay without growth.
    for (unsigned made = 0; made < c.expected.size(); ++made) {
      EXPECT_EQ(client::next_reconnect_delay(c.delay, c.max, made), c.expected[made]) << c.delay << " #" << made;
    }
  }
  // Past 32 attempts the factor stops growing (no overflow to infinity).
  EXPECT_EQ(client::next_reconnect_delay(1, 0xFFFFFFFFu, 1000), client::next_reconnect_delay(1, 0xFFFFFFFFu, 32));
}

}  // namespace
}  // namespace sio
