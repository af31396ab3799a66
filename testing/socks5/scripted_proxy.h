// Test support: a scripted proxy on 127.0.0.1. It accepts one connection and
// runs the test's script over the blocking socket: the script reads and
// records what the client sends (a SOCKS5 greeting, the RFC 1929 user name
// and password bytes, a CONNECT line), writes the answers it chooses, and may
// then tunnel the connection to a target so that the client's session goes
// through. Header-only; C++17.
//
//   ScriptedProxy proxy([](ScriptedProxy& p) {
//     p.Record(p.Read(3));            // greeting
//     p.Write(std::string("\x05\x02", 2));
//     ...
//     p.Tunnel("127.0.0.1", port);
//   });
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vela::testing {

class ScriptedProxy {
 public:
  using Script = std::function<void(ScriptedProxy&)>;

  explicit ScriptedProxy(Script script) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd_ < 0) return;
      accepted_ = true;
      script(*this);
    });
  }
  ~ScriptedProxy() {
    stop_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  int port() const { return port_; }
  bool accepted() const { return accepted_; }

  // Reads exactly n bytes (fewer when the peer closes or 5 s pass).
  std::string Read(size_t n) {
    std::string s;
    while (s.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      char buf[4096];
      ssize_t r = ::recv(fd_, buf, std::min(sizeof(buf), n - s.size()), 0);
      if (r <= 0) break;
      s.append(buf, static_cast<size_t>(r));
    }
    return s;
  }
  std::string ReadUntil(const std::string& end) {
    std::string s;
    while (s.find(end) == std::string::npos) {
      std::string c = Read(1);
      if (c.empty()) break;
      s += c;
    }
    return s;
  }
  void Write(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Waits until the client closes the connection.
  void Drain() {
    while (!Read(1).empty()) {
    }
  }

  // Connects to `ip`:`port` and carries bytes both ways until either side
  // closes (or the proxy is destroyed). False when the target refused.
  bool Tunnel(const std::string& ip, uint16_t port) {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (up < 0 || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      if (up >= 0) ::close(up);
      return false;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      if (::poll(p, 2, 100) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t r = ::recv(p[i].fd, buf, sizeof(buf), 0);
        if (r <= 0) {
          closed = true;
          break;
        }
        const int to = i == 0 ? up : fd_;
        for (ssize_t sent = 0; sent < r;) {
          const ssize_t w = ::send(to, buf + sent, static_cast<size_t>(r - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            closed = true;
            break;
          }
          sent += w;
        }
      }
      if (closed) break;
    }
    ::close(up);
    return true;
  }

  std::mutex mutex;
  std::vector<std::string> received;  // what each step read, in order
  void Record(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(s);
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vela::testing
