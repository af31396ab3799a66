#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "api/units/time_delta.h"
#include "gtest/gtest.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/socket_server.h"
#include "sdk/signal/proxy_listen_server.h"
#include "testing/common/log_lines.h"
#include "testing/common/loopback_util.h"

namespace zuv::signal {
namespace {

// A loopback TCP echo server on its own thread.
class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    port_ = vela::testing::BindLoopbackAnyPort(fd_);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      while (!stop_) {
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted;
        char buf[65536];
        ssize_t n;
        while ((n = read(c, buf, sizeof(buf))) > 0) {
          if (write(c, buf, static_cast<size_t>(n)) != n) break;
        }
        close(c);
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int ConnectTo(const rtc::SocketAddress& address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(address.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `size` bytes arrived, the peer closed (returns what came) or 5 s passed.
std::string ReadSome(int fd, size_t size) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  while (out.size() < size && poll(&p, 1, 5000) > 0) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ProxyListenServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = rtc::MessageThread::CreateWithSocketServer();
    thread_->Start();
    thread_->Invoke<void>(RTC_FROM_HERE, [this] { server_ = std::make_unique<ProxyListenServer>("127.0.0.1", 0, 0); });
  }
  void TearDown() override {
    thread_->Invoke<void>(RTC_FROM_HERE, [this] { server_.reset(); });
    thread_->Stop();
  }
  rtc::SocketAddress Add(const std::string& uri, std::vector<rtc::IPAddress> ips) {
    rtc::SocketAddress listen;
    thread_->Invoke<void>(RTC_FROM_HERE, [&] {
      ProxyConnectRequest r;
      r.ips = std::move(ips);
      r.proxy_uri = uri;
      r.transport_id = "7";
      EXPECT_TRUE(server_->AddProxyConnectRequest(r));
      listen = server_->ListenAddress();
    });
    return listen;
  }
  size_t Pending() {
    size_t n = 0;
    thread_->Invoke<void>(RTC_FROM_HERE, [&] { n = server_->pending_requests(); });
    return n;
  }

  std::unique_ptr<rtc::MessageThread> thread_;
  std::unique_ptr<ProxyListenServer> server_;
};

// A system-assigned loopback port from construction on, closed with the
// server; the listening socket logs its own creation and end.
TEST_F(ProxyListenServerTest, ListensFromConstructionUntilDestroyed) {
  vela::testing::LineRecorder lines;
  std::unique_ptr<ProxyListenServer> server;
  rtc::SocketAddress listen;
  thread_->Invoke<void>(RTC_FROM_HERE, [&] {
    server = std::make_unique<ProxyListenServer>("127.0.0.1", 0, 0);
    listen = server->ListenAddress();
  });
  ASSERT_FALSE(listen.IsNil());
  EXPECT_EQ(listen.ipaddr().ToString(), "127.0.0.1");
  EXPECT_NE(listen.port(), 0);
  EXPECT_EQ(lines.Count("SocketDispatcherMonitor::cttor"), 1u);
  EXPECT_EQ(lines.Count("bind socket address"), 0u);  // no port range tried
  int fd = ConnectTo(listen);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadSome(fd, 1), "");  // nothing queued: closed by the server
  close(fd);
  EXPECT_EQ(lines.Count("SocketDispatcherMonitor::~dtor"), 0u);
  thread_->Invoke<void>(RTC_FROM_HERE, [&] { server.reset(); });
  EXPECT_EQ(lines.Count("SocketDispatcherMonitor::~dtor"), 1u);
  fd = ConnectTo(listen);
  EXPECT_EQ(fd, -1) << "still listening";
  if (fd >= 0) close(fd);
}

TEST_F(ProxyListenServerTest, RelaysBothWays) {
  EchoServer echo;
  const rtc::SocketAddress listen =
      Add("http://127.0.0.1:" + std::to_string(echo.port()), {rtc::IPAddress(INADDR_LOOPBACK)});
  ASSERT_FALSE(listen.IsNil());
  EXPECT_EQ(listen.ipaddr().ToString(), "127.0.0.1");
  int fd = ConnectTo(listen);
  ASSERT_GE(fd, 0);
  const std::string payload(200000, 'x');
  ASSERT_EQ(write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  EXPECT_EQ(ReadSome(fd, payload.size()), payload);
  EXPECT_EQ(Pending(), 0u);
  close(fd);
}

TEST_F(ProxyListenServerTest, RejectedConnections) {
  EchoServer echo;
  struct Case {
    const char* name;
    std::string uri;
    std::vector<rtc::IPAddress> ips;
  } cases[] = {
      {"ipv6 server", "http://[::1]:" + std::to_string(echo.port()), {rtc::IPAddress(INADDR_LOOPBACK)}},
      {"no address of the family", "http://127.0.0.1:" + std::to_string(echo.port()), {rtc::IPAddress(in6addr_loopback)}},
      {"unreadable uri", "http://nohost", {rtc::IPAddress(INADDR_LOOPBACK)}},
  };
  for (const auto& c : cases) {
    const rtc::SocketAddress listen = Add(c.uri, c.ips);
    int fd = ConnectTo(listen);
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(ReadSome(fd, 1), "") << c.name;  // closed by the server
    EXPECT_EQ(Pending(), 0u) << c.name;        // the request was consumed
    close(fd);
  }
  // Empty queue: closed, nothing consumed.
  rtc::SocketAddress listen;
  thread_->Invoke<void>(RTC_FROM_HERE, [&] { listen = server_->ListenAddress(); });
  int fd = ConnectTo(listen);
  EXPECT_EQ(ReadSome(fd, 1), "");
  close(fd);
  EXPECT_EQ(echo.accepted, 0);
}

TEST_F(ProxyListenServerTest, SendLimit) {
  EchoServer echo;
  thread_->Invoke<void>(RTC_FROM_HERE, [&] {
    rtc::Socket* raw = thread_->socketserver()->CreateSocket(AF_INET, SOCK_STREAM);
    std::unique_ptr<ProxySocket> s(ProxySocket::Create(raw, rtc::SocketAddress("127.0.0.1", 0),
                                                       rtc::SocketAddress("127.0.0.1", echo.port())));
    ASSERT_TRUE(s);
    std::string big(ProxySocket::kBufferLimit + 1, 'a');
    EXPECT_EQ(s->Send(big.data(), big.size(), rtc::PacketOptions()), -1);
    EXPECT_EQ(s->GetError(), 90);
    // Kept in the buffer while connecting: reported as sent.
    EXPECT_EQ(s->Send(big.data(), ProxySocket::kBufferLimit, rtc::PacketOptions()),
              static_cast<int>(ProxySocket::kBufferLimit));
  });
}

TEST(MaskProxyUriTest, SecretsMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://127.0.0.1:443/socket.io/", "wss://127.0.0.1:443/socket.io/"},
      {"wss://user:pass@host:443/p?token=abc&x=1#f", "wss://******@host:443/p?token=******&x=******#f"},
      {"http://host:80?flag&key=", "http://host:80?flag&key=******"},
      {"host:1/a@b", "host:1/a@b"},  // an '@' in the path is not user information
  };
  for (const auto& [uri, masked] : cases) EXPECT_EQ(MaskProxyUri(uri), masked) << uri;
}

TEST_F(ProxyListenServerTest, LogLinesMaskTheUri) {
  vela::testing::LineRecorder lines;
  const rtc::SocketAddress listen = Add("http://user:secret@nohost?token=t0ps3cret", {rtc::IPAddress(INADDR_LOOPBACK)});
  int fd = ConnectTo(listen);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadSome(fd, 1), "");  // rejected: the uri is unreadable
  close(fd);
  EXPECT_EQ(lines.Count("uri:http://******@nohost?token=******"), 1u);
  EXPECT_EQ(lines.Count("secret"), 0u);
}

// A connection rejected just before the server goes: its socket, whose
// delete was deferred past the signal that brought it, goes with the server
// (LeakSanitizer tells when it does not). The listen socket's event is
// served inside the server thread's task, so the deferred delete is still
// queued when the server goes.
TEST_F(ProxyListenServerTest, ARejectedConnectionIsFreedWhenTheServerGoesFirst) {
  const rtc::SocketAddress listen = Add("http://nohost", {rtc::IPAddress(INADDR_LOOPBACK)});
  ASSERT_FALSE(listen.IsNil());
  int fd = -1;
  thread_->Invoke<void>(RTC_FROM_HERE, [&] {
    fd = ConnectTo(listen);  // the kernel completes it; the accept waits for this thread
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 200 && server_->pending_requests() > 0; ++i)
      thread_->socketserver()->Wait(webrtc::TimeDelta::Millis(10), /*process_io=*/true);
    EXPECT_EQ(server_->pending_requests(), 0u) << "the connection was not taken";
    server_.reset();
  });
  EXPECT_EQ(ReadSome(fd, 1), "");  // rejected: the uri is unreadable
  close(fd);
}

}  // namespace
}  // namespace zuv::signal
