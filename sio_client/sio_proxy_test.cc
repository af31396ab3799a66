// Proxy tunnelling: the URL table and message bytes, scripted proxies on
// loopback for every failure, and the real proxies (Dante as SOCKS5 with
// RFC 1929 authentication, tinyproxy as HTTP CONNECT with basic
// authentication) carrying a whole TLS session.
#include "sio_client/sio_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "sio_client/sio_client.h"
#include "sio_client/sio_test_server.h"
#include "sio_client/sio_test_util.h"
#include "testing/socks5/dante_proxy.h"
#include "testing/socks5/scripted_proxy.h"
#include "testing/socks5/tinyproxy.h"

namespace sio {
namespace {

using test::Is;
using test::LogCollector;
using test::SioServer;
using test::Waitable;

constexpr int kProxyWait = 5000;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string Vec(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(SioProxyUrl, Table) {
  struct Case {
    const char* url;
    bool valid;
    const char* scheme;
    const char* host;
    int port;
    const char* resource;
  };
  const Case cases[] = {
      {"socks5://proxy.example", true, "socks5", "proxy.example", 1080, "/"},
      {"socks5://10.0.0.1:1085", true, "socks5", "10.0.0.1", 1085, "/"},
      {"https://proxy:8443", true, "https", "proxy", 8443, "/"},
      {"https://proxy", true, "https", "proxy", 443, "/"},
      {"http://proxy", true, "http", "proxy", 80, "/"},
      {"http://proxy:", true, "http", "proxy", 80, "/"},
      {"wss://h/path?q=1", true, "wss", "h", 443, "/path?q=1"},
      {"ws://h:1/x", true, "ws", "h", 1, "/x"},
      {"socks5://[::1]:1081", true, "socks5", "::1", 1081, "/"},
      {"https://[2001:db8::7]", true, "https", "2001:db8::7", 443, "/"},
      {"socks5://[fe80::1]/r", true, "socks5", "fe80::1", 1080, "/r"},
      {"socks5://host:65535", true, "socks5", "host", 65535, "/"},
      {"socks5://host:0", false, "socks5", "", 0, ""},
      {"socks5://host:65536", false, "socks5", "", 0, ""},
      {"socks5://host:99999999", false, "socks5", "", 0, ""},
      {"socks5://host:12a", false, "socks5", "", 0, ""},
      {"socks5://host:-1", false, "socks5", "", 0, ""},
      {"socks5://", false, "socks5", "", 0, ""},
      {"socks5://:1080", false, "socks5", "", 0, ""},
      {"socks5://[::1", false, "socks5", "", 0, ""},
      {"socks5://[::1]x", false, "socks5", "", 0, ""},
      {"socks4://host:1080", false, "", "", 0, ""},
      {"ftp://host", false, "", "", 0, ""},
      {"host:1080", false, "", "", 0, ""},
      {"", false, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    proxy::url u = proxy::parse_url(c.url);
    EXPECT_EQ(u.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.resource, c.resource);
  }
  EXPECT_TRUE(proxy::parse_url("https://p").secure);
  EXPECT_FALSE(proxy::parse_url("socks5://p").secure);
}

TEST(SioProxyMessages, Socks5RequestsAreByteExact) {
  std::vector<uint8_t> out;
  proxy::socks5_method_request(false, out);
  EXPECT_EQ(Vec(out), Bytes({5, 1, 0}));
  proxy::socks5_method_request(true, out);
  EXPECT_EQ(Vec(out), Bytes({5, 2, 0, 2}));
  ASSERT_TRUE(proxy::socks5_auth_request("user", "pw", out));
  EXPECT_EQ(Vec(out), Bytes({1, 4}) + "user" + Bytes({2}) + "pw");
  ASSERT_TRUE(proxy::socks5_auth_request("", "", out));
  EXPECT_EQ(Vec(out), Bytes({1, 0, 0}));
  ASSERT_TRUE(proxy::socks5_connect_request("signal.ex", 443, out));
  EXPECT_EQ(Vec(out), Bytes({5, 1, 0, 3, 9}) + "signal.ex" + Bytes({0x01, 0xBB}));
  // IP literals go as names, without brackets.
  ASSERT_TRUE(proxy::socks5_connect_request("::1", 8443, out));
  EXPECT_EQ(Vec(out), Bytes({5, 1, 0, 3, 3}) + "::1" + Bytes({0x20, 0xFB}));
  // One-byte length fields.
  EXPECT_TRUE(proxy::socks5_auth_request(std::string(255, 'u'), std::string(255, 'p'), out));
  EXPECT_FALSE(proxy::socks5_auth_request(std::string(256, 'u'), "p", out));
  EXPECT_FALSE(proxy::socks5_auth_request("u", std::string(256, 'p'), out));
  EXPECT_FALSE(proxy::socks5_connect_request(std::string(256, 'h'), 1, out));
  EXPECT_FALSE(proxy::socks5_connect_request("", 1, out));

  EXPECT_EQ(proxy::socks5_reply_rest(1, 0), 5);
  EXPECT_EQ(proxy::socks5_reply_rest(4, 0), 17);
  EXPECT_EQ(proxy::socks5_reply_rest(3, 11), 13);
  EXPECT_EQ(proxy::socks5_reply_rest(7, 0), -1);
  EXPECT_EQ(proxy::hex(2), "2");
  EXPECT_EQ(proxy::hex(0x0a), "a");
  EXPECT_EQ(proxy::hex(0xff), "ff");
  EXPECT_EQ(proxy::hex(0), "0");
}

TEST(SioProxyMessages, ConnectRequestAndAnswerLine) {
  // RFC 4648 test vectors, then the RFC 7617 example.
  const std::pair<const char*, const char*> b64[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                     {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                     {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : b64) EXPECT_EQ(proxy::base64(in), out);
  EXPECT_EQ(proxy::basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  EXPECT_EQ(proxy::authority("::1", 443), "[::1]:443");
  EXPECT_EQ(proxy::authority("h.example", 80), "h.example:80");
  std::string r = proxy::connect_request("[::1]:443", "Basic dTpw");
  EXPECT_EQ(r, "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(proxy::connect_request_for_log(r), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
  EXPECT_EQ(proxy::connect_request("h:1", ""), "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\n\r\n");

  int code = 0;
  std::string reason;
  ASSERT_TRUE(proxy::parse_status_line("HTTP/1.1 407 Proxy Authentication Required\r\nX: y\r\n\r\n", code, reason));
  EXPECT_EQ(code, 407);
  EXPECT_EQ(reason, "Proxy Authentication Required");
  ASSERT_TRUE(proxy::parse_status_line("HTTP/1.0 200\r\n\r\n", code, reason));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(reason, "");
  for (const char* bad : {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                          "HTTP/1.1 abc OK\r\n\r\n", "HTTP/ 200 OK\r\n\r\n", "HTTP/1.1 200 OK"}) {
    EXPECT_FALSE(proxy::parse_status_line(bad, code, reason)) << bad;
  }
}

// ---------------------------------------------------------------------------
// A scripted proxy: accepts one connection on 127.0.0.1 and runs a script
// over the blocking socket.
using FakeProxy = vela::testing::ScriptedProxy;

class SioProxyFailureTest : public ::testing::Test {
 protected:
  // A client that gives up after one failed attempt, with the library's
  // lines in its log.
  void MakeClient(const std::string& proxy_url, const std::string& user = "", const std::string& password = "") {
    client_ = std::make_unique<client>(false, 1);
    client_->set_log_listener(log_.Listener());
    client_->set_reconnect_attempts(0);
    client_->set_fail_listener([this] { failed_.Set(true); });
    client_->set_proxy_url(proxy_url);
    client_->set_proxy_credentials(user, password);
    client::delays d;
    d.proxy_step_timeout_ms = 300;
    client_->set_delays(d);
  }
  void ExpectFailure(const std::string& error_line, const std::string& transport_error) {
    ASSERT_TRUE(failed_.Wait(kProxyWait)) << log_.All();
    EXPECT_EQ(log_.Count(error_line), 1) << log_.All();
    EXPECT_TRUE(log_.WaitFor(transport_error, kProxyWait)) << log_.All();
    EXPECT_EQ(log_.Count("Connection failed."), 1);
  }
  void TearDown() override {
    if (client_) client_->sync_stop();
    // Credentials never reach a log line.
    EXPECT_EQ(log_.All().find("s3cret"), std::string::npos) << log_.All();
  }
  std::unique_ptr<client> client_;
  LogCollector log_;
  Waitable<bool> failed_;
};

const char kTarget[] = "https://127.0.0.1:9443";

TEST_F(SioProxyFailureTest, Socks5NoAcceptableMethod) {
  FakeProxy proxy([](FakeProxy& p) {
    p.Record(p.Read(3));
    p.Write(Bytes({5, 0xFF}));
    p.Drain();
  });
  MakeClient("socks5://127.0.0.1:" + std::to_string(proxy.port()));
  client_->connect(kTarget);
  ExpectFailure("[E] [info] asio handle_socks5_proxy_read error: no method available",
                "handle_transport_init received error: Generic asio transport policy error");
  EXPECT_EQ(proxy.Received(), std::vector<std::string>{Bytes({5, 1, 0})});
}

TEST_F(SioProxyFailureTest, Socks5AuthenticationRefused) {
  FakeProxy proxy([](FakeProxy& p) {
    p.Record(p.Read(4));
    p.Write(Bytes({5, 2}));
    p.Record(p.Read(1 + 1 + 4 + 1 + 6));
    p.Write(Bytes({1, 1}));
    p.Drain();
  });
  MakeClient("socks5://127.0.0.1:" + std::to_string(proxy.port()), "user", "s3cret");
  client_->connect(kTarget);
  ExpectFailure("[E] [info] asio handle_socks5_proxy_read error: basic authentication failed",
                "handle_transport_init received error: Generic asio transport policy error");
  EXPECT_EQ(proxy.Received(), (std::vector<std::string>{Bytes({5, 2, 0, 2}), Bytes({1, 4}) + "user" + Bytes({6}) + "s3cret"}));
}

TEST_F(SioProxyFailureTest, Socks5ConnectRefusedWithItsCode) {
  for (int code : {0x05, 0x0a}) {
    SCOPED_TRACE(code);
    FakeProxy proxy([code](FakeProxy& p) {
      p.Record(p.Read(3));
      p.Write(Bytes({5, 2}));  // asks for authentication that was not offered
      p.Record(p.Read(3));
      p.Write(Bytes({1, 0}));
      p.Record(p.Read(5 + 9 + 2));
      p.Write(Bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}));
      p.Drain();
    });
    log_.Reset();
    failed_.Reset();
    MakeClient("socks5://127.0.0.1:" + std::to_string(proxy.port()));
    client_->connect(kTarget);
    ExpectFailure("[E] [info] asio handle_socks5_proxy_read error: connect failed: reply status: 0x" +
                      proxy::hex(static_cast<unsigned>(code)),
                  "handle_transport_init received error: Generic asio transport policy error");
    EXPECT_EQ(proxy.Received(), (std::vector<std::string>{Bytes({5, 1, 0}), Bytes({1, 0, 0}),
                                                          Bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + Bytes({0x24, 0xE3})}));
    client_->sync_stop();
  }
}

TEST_F(SioProxyFailureTest, Socks5TenByteReplyOpensTheTunnel) {
  Waitable<std::string> after;
  FakeProxy proxy([&](FakeProxy& p) {
    p.Read(3);
    p.Write(Bytes({5, 0}));
    p.Read(16);
    p.Write(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x24, 0xE3}));
    after.Set(p.Read(3));  // the TLS ClientHello follows at once
  });
  MakeClient("socks5://127.0.0.1:" + std::to_string(proxy.port()));
  client_->connect(kTarget);
  ASSERT_TRUE(after.Wait(kProxyWait)) << log_.All();
  ASSERT_EQ(after.Get().size(), 3u);
  EXPECT_EQ(after.Get()[0], '\x16');  // handshake record
  EXPECT_EQ(after.Get()[1], '\x03');
}

TEST_F(SioProxyFailureTest, SilentProxyTimesOut) {
  for (const char* scheme : {"socks5", "https"}) {
    SCOPED_TRACE(scheme);
    FakeProxy proxy([](FakeProxy& p) { p.Drain(); });
    log_.Reset();
    failed_.Reset();
    MakeClient(std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port()));
    auto t0 = std::chrono::steady_clock::now();
    client_->connect(kTarget);
    ExpectFailure("Connection failed.", "handle_transport_init received error: Timer Expired");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    client_->sync_stop();
  }
}

TEST_F(SioProxyFailureTest, HttpConnectRequestAndRefusal) {
  // "https://" still speaks plain TCP to the proxy.
  FakeProxy proxy([](FakeProxy& p) {
    p.Record(p.ReadUntil("\r\n\r\n"));
    p.Write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");
    p.Drain();
  });
  MakeClient("https://127.0.0.1:" + std::to_string(proxy.port()), "user", "s3cret");
  client_->connect(kTarget);
  ExpectFailure("[E] [info] Proxy connection error: 407 (Proxy Authentication Required)", "handle_transport_init received error: Proxy connection failed");
  EXPECT_EQ(proxy.Received(),
            std::vector<std::string>{"CONNECT 127.0.0.1:9443 HTTP/1.1\r\nHost: 127.0.0.1:9443\r\n"
                                     "Proxy-Authorization: Basic " + proxy::base64("user:s3cret") + "\r\n\r\n"});
}

TEST_F(SioProxyFailureTest, HttpAnswerThatIsNotHttp) {
  FakeProxy proxy([](FakeProxy& p) {
    p.ReadUntil("\r\n\r\n");
    p.Write("SSH-2.0-OpenSSH_9.2\r\n\r\n");
    p.Drain();
  });
  MakeClient("http://127.0.0.1:" + std::to_string(proxy.port()));
  client_->connect(kTarget);
  ExpectFailure("[E] [library] assertion failed: exception in res.consume", "handle_transport_init received error: Generic asio transport policy error");
}

TEST_F(SioProxyFailureTest, HttpAnswerWithoutEndIsBounded) {
  FakeProxy proxy([](FakeProxy& p) {
    p.ReadUntil("\r\n\r\n");
    p.Write("HTTP/1.1 200 OK\r\n");
    std::string header = "X-Filler: " + std::string(1000, 'x') + "\r\n";
    for (int i = 0; i < 40; ++i) p.Write(header);
    p.Drain();
  });
  MakeClient("http://127.0.0.1:" + std::to_string(proxy.port()));
  client_->connect(kTarget);
  ExpectFailure("[E] [info] asio handle_proxy_read error: ", "handle_transport_init received error: Underlying Transport Error");
}

TEST_F(SioProxyFailureTest, InvalidProxyUrlFailsBeforeAnyConnection) {
  FakeProxy unused([](FakeProxy&) {});
  for (std::string url : {"socks5://127.0.0.1:0", "socks5://127.0.0.1:70000", "gopher://127.0.0.1:1"}) {
    SCOPED_TRACE(url);
    log_.Reset();
    failed_.Reset();
    MakeClient(url);
    client_->connect(kTarget);
    ExpectFailure("Connection failed.", "handle_connect error: Invalid proxy URI");
    client_->sync_stop();
  }
  EXPECT_FALSE(unused.accepted());
}

// ---------------------------------------------------------------------------
// Real proxies on loopback.

using vela::testing::FreeLoopbackTcpPort;
using vela::testing::WaitLoopbackListening;

constexpr char kProxyUser[] = "velaproxy";
constexpr char kProxyPassword[] = "s3cret";

class SioRealProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!SioServer::Available(&why)) {
      skip_ = why;
      return;
    }
    server_ = new SioServer(SioServer::Options{});
    dir_ = test::TestPki::Get().dir();
    StartDante();
    if (test::HaveProgram("tinyproxy")) StartTinyproxy();
  }
  static void TearDownTestSuite() {
    delete dante_;
    delete tinyproxy_;
    delete server_;
    dante_ = nullptr;
    tinyproxy_ = nullptr;
    server_ = nullptr;
  }

  static void StartDante() {
    dante_ = vela::testing::DanteProxy::Start(dir_, kProxyUser, kProxyPassword).release();
    dante_port_ = dante_ ? dante_->port() : 0;
  }

  static void StartTinyproxy() {
    tinyproxy_ = vela::testing::Tinyproxy::Start(dir_, kProxyUser, kProxyPassword).release();
    tinyproxy_port_ = tinyproxy_ ? tinyproxy_->port() : 0;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  void TearDown() override {
    if (client_) client_->sync_stop();
    EXPECT_EQ(log_.All().find(kProxyPassword), std::string::npos) << log_.All();
  }

  void MakeClient(const std::string& proxy_url, const std::string& user, const std::string& password) {
    client_ = std::make_unique<client>(false, 1);
    client_->set_log_listener(log_.Listener());
    client_->set_reconnect_attempts(0);
    client_->set_open_listener([this] { opened_.Set(true); });
    client_->set_fail_listener([this] { failed_.Set(true); });
    client_->set_proxy_url(proxy_url);
    client_->set_proxy_credentials(user, password);
  }

  // A whole session through the proxy: handshake, emit with acknowledgement.
  void ExpectSession() {
    client_->connect(server_->url());
    ASSERT_TRUE(opened_.Wait(kProxyWait)) << log_.All();
    Waitable<std::string> ack;
    client_->socket()->emit("echo", {test::Str("through the proxy")},
                            [&](const message::list& r) { ack.Set(test::Dump(r.at(0))); });
    ASSERT_TRUE(ack.Wait(kProxyWait)) << log_.All();
    EXPECT_EQ(ack.Get(), "\"through the proxy\"");
    EXPECT_EQ(log_.Count("On handshake,sid:"), 1);
  }

  void ExpectFailure(const std::string& line, const std::string& transport_error) {
    ASSERT_TRUE(failed_.Wait(kProxyWait)) << log_.All();
    EXPECT_TRUE(log_.WaitFor(line, kProxyWait)) << log_.All();
    EXPECT_TRUE(log_.WaitFor(transport_error, kProxyWait)) << log_.All();
    EXPECT_EQ(opened_.count(), 0);
  }

  std::string Socks() {
    if (dante_port_ == 0) return std::string();
    return "socks5://127.0.0.1:" + std::to_string(dante_port_);
  }
  std::string Http() {
    if (tinyproxy_port_ == 0) return std::string();
    return "https://127.0.0.1:" + std::to_string(tinyproxy_port_);
  }

  static inline std::string skip_;
  static inline std::string dir_;
  static inline SioServer* server_ = nullptr;
  static inline vela::testing::DanteProxy* dante_ = nullptr;
  static inline vela::testing::Tinyproxy* tinyproxy_ = nullptr;
  static inline int dante_port_ = 0;
  static inline int tinyproxy_port_ = 0;

  std::unique_ptr<client> client_;
  LogCollector log_;
  Waitable<bool> opened_, failed_;
};

#define REQUIRE_PROXY(url) \
  if ((url).empty()) GTEST_SKIP() << "proxy not available (scripts/install-deps installs dante-server and tinyproxy)"

TEST_F(SioRealProxyTest, Socks5SessionWithAuthentication) {
  REQUIRE_PROXY(Socks());
  MakeClient(Socks(), kProxyUser, kProxyPassword);
  ExpectSession();
}

TEST_F(SioRealProxyTest, Socks5WrongPassword) {
  REQUIRE_PROXY(Socks());
  MakeClient(Socks(), kProxyUser, "wrong");
  client_->connect(server_->url());
  ExpectFailure("[E] [info] asio handle_socks5_proxy_read error: basic authentication failed",
                "handle_transport_init received error: Generic asio transport policy error");
}

TEST_F(SioRealProxyTest, Socks5WithoutCredentialsFindsNoMethod) {
  REQUIRE_PROXY(Socks());
  MakeClient(Socks(), "", "");
  client_->connect(server_->url());
  ExpectFailure("[E] [info] asio handle_socks5_proxy_read error: no method available",
                "handle_transport_init received error: Generic asio transport policy error");
}

TEST_F(SioRealProxyTest, Socks5RefusedTarget) {
  REQUIRE_PROXY(Socks());
  MakeClient(Socks(), kProxyUser, kProxyPassword);
  client_->connect("https://127.0.0.1:" + std::to_string(FreeLoopbackTcpPort()));
  ExpectFailure("[E] [info] asio handle_socks5_proxy_read error: connect failed: reply status: 0x",
                "handle_transport_init received error: Generic asio transport policy error");
}

TEST_F(SioRealProxyTest, HttpConnectSessionWithAuthentication) {
  REQUIRE_PROXY(Http());
  MakeClient(Http(), kProxyUser, kProxyPassword);
  ExpectSession();
}

TEST_F(SioRealProxyTest, HttpConnectWrongPassword) {
  REQUIRE_PROXY(Http());
  MakeClient(Http(), kProxyUser, "wrong");
  client_->connect(server_->url());
  ExpectFailure("[E] [info] Proxy connection error: 401 (Unauthorized)", "handle_transport_init received error: Proxy connection failed");
}

TEST_F(SioRealProxyTest, HttpConnectWithoutCredentials) {
  REQUIRE_PROXY(Http());
  MakeClient(Http(), "", "");
  client_->connect(server_->url());
  ExpectFailure("[E] [info] Proxy connection error: 407 (Proxy Authentication Required)", "handle_transport_init received error: Proxy connection failed");
}

TEST_F(SioRealProxyTest, HttpConnectRefusedTarget) {
  REQUIRE_PROXY(Http());
  MakeClient(Http(), kProxyUser, kProxyPassword);
  client_->connect("https://127.0.0.1:" + std::to_string(FreeLoopbackTcpPort()));
  ExpectFailure("[E] [info] Proxy connection error: 500 (Unable to connect)", "handle_transport_init received error: Proxy connection failed");
}

}  // namespace
}  // namespace sio
